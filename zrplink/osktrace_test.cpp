#include "osktrace.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "win32.h"

namespace {

std::vector<std::string> lines_of(const std::string& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// A trace in a folder of its own, with the calling thread as the network thread.
class OskTrace : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/osktrace_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        name_ = dir_ + "/tcpip_output.txt";
        g_trace_thread_id = GetCurrentThreadId();
        g_trace_indent = 2;
        g_trace_file_filter = "zrp";
    }
    void TearDown() override {
        if (g_trace_file != nullptr) {
            osk_trace_terminate();
        }
        while (g_trace_function_stack != nullptr) {
            osk_trace_pop(g_trace_function_stack->function);
        }
        g_trace_thread_id = 0;
        g_trace_file_filter = "zrp";
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // One statement of the library's convention.
    static void line(const char* file, int at, const char* text) {
        if (osk_trace_check(file, at)) {
            osk_trace_printf("%s", text);
        }
    }
    static void open(const char* file, int at) {
        if (osk_trace_check(file, at)) {
            osk_trace_block_open();
        }
    }
    static void close(const char* file, int at) {
        if (osk_trace_check(file, at)) {
            osk_trace_block_close();
        }
    }

    std::string dir_;
    std::string name_;
};

TEST_F(OskTrace, LinesHaveThePrefixAndTheIndentationOfTheirLevel) {
    ASSERT_EQ(osk_trace_initialise(name_.c_str(), 100), 1);
    EXPECT_EQ(g_trace_file->max_size, 1000000);
    EXPECT_EQ(std::string(g_trace_file->backup_name), name_ + ".bak");

    osk_trace_push("zrp_msg_build_im");
    open("C:\\src\\zrplink\\zrpmsg.cpp", 43);
    line("/work/zrplink/zrpmsg.cpp", 44, "IN     index = 3");
    osk_trace_push("zrp_alloc_message_cb_with_a_rather_long_name");
    open("zrputil.cpp", 7);
    line("zrputil.cpp", 8, "RET - Message CB: 0x1");
    close("zrputil.cpp", 9);
    osk_trace_pop("zrp_alloc_message_cb_with_a_rather_long_name");
    close("zrpmsg.cpp", 12345);
    osk_trace_pop("zrp_msg_build_im");
    EXPECT_EQ(g_trace_indent, 2);
    osk_trace_terminate();
    EXPECT_EQ(g_trace_file, nullptr);

    const std::vector<std::string> expected = {
        "zrpmsg.cpp 0043 zrp_msg_build_im                |  {",
        "zrpmsg.cpp 0044 zrp_msg_build_im                |    IN     index = 3",
        "zrputil.cpp 0007 zrp_alloc_message_cb_with_a_rather_long_name |    {",
        "zrputil.cpp 0008 zrp_alloc_message_cb_with_a_rather_long_name |      RET - Message CB: 0x1",
        "zrputil.cpp 0009 zrp_alloc_message_cb_with_a_rather_long_name |    }",
        "zrpmsg.cpp 12345 zrp_msg_build_im                |  }",
    };
    EXPECT_EQ(lines_of(name_), expected);

    struct stat st;
    ASSERT_EQ(stat(name_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A line's prefix is put together from pieces kept ready (the file's head, the function's column,
// the blanks of the indentation) when they fit their room, and part by part otherwise: on both
// sides of each room's edge, and with an empty stack, the line reads as "%-10s %.4d %-31s |" writes
// it, then the indentation and the body.
TEST_F(OskTrace, PrefixesReadAsTheCLibraryFormatsThemAtEveryLength) {
    ASSERT_EQ(osk_trace_initialise(name_.c_str(), 1), 1);
    // The file names stay where they are for the run, as a statement's __FILE__ does.
    struct Case {
        const char* file;      // the base name
        std::string function;  // empty: nothing on the stack
        int line;
        int levels;  // blocks opened before the line
    };
    const std::vector<Case> cases = {
        {"zrpnevt.cpp", "zrp_net_event_handle_read", 412, 0},
        {"zrp.cpp", "f", 0, 0},
        {"zrpcccccccc.cpp", "f", 1, 0},   // a head of 16 characters, the room kept
        {"zrpccccccccc.cpp", "f", 1, 0},  // 17
        {"zrpbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.cpp", "f", 1, 0},
        {"zrpnevt.cpp", std::string(46, 'g'), 9999, 0},  // a column of 48 characters, the room kept
        {"zrpnevt.cpp", std::string(47, 'g'), 10000, 0},
        {"zrpnevt.cpp", std::string(31, 'g'), 77, 31},  // 64 blanks of indentation, the room kept
        {"zrpnevt.cpp", std::string(30, 'g'), 78, 32},  // 66
        {"zrpnevt.cpp", "", 5, 0},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (!c.function.empty()) {
            osk_trace_push(c.function.c_str());
        }
        for (int i = 0; i < c.levels; ++i) {
            open(c.file, 1);
        }
        line(c.file, c.line, "the body");
        for (int i = 0; i < c.levels; ++i) {
            close(c.file, 2);
        }
        if (!c.function.empty()) {
            osk_trace_pop(c.function.c_str());
        }
        char prefix[256];
        for (int i = 0; i < c.levels; ++i) {
            snprintf(prefix, sizeof prefix, "%-10s %.4d %-31s |", c.file, 1, c.function.c_str());
            expected.push_back(prefix + std::string(2 + 2 * i, ' ') + "{");
        }
        snprintf(prefix, sizeof prefix, "%-10s %.4d %-31s |", c.file, c.line, c.function.c_str());
        expected.push_back(prefix + std::string(2 + 2 * c.levels, ' ') + "the body");
        for (int i = c.levels - 1; i >= 0; --i) {
            snprintf(prefix, sizeof prefix, "%-10s %.4d %-31s |", c.file, 2, c.function.c_str());
            expected.push_back(prefix + std::string(2 + 2 * i, ' ') + "}");
        }
    }
    osk_trace_terminate();
    EXPECT_EQ(lines_of(name_), expected);
}

// The library's bodies are formatted by hand: each comes out as the C library formats it, the
// conversions it does not do by hand (flags, widths, others) included.
TEST_F(OskTrace, BodiesReadAsTheCLibraryFormatsThem) {
    ASSERT_EQ(osk_trace_initialise(name_.c_str(), 1), 1);
    osk_trace_push("zrp_codex_convert");
    std::vector<std::string> expected;
    char buffer[4096];
    const char* volatile none = nullptr;
    void* volatile no_pointer = nullptr;
    const std::string long_text(900, 'L');
    int at = 1;
#define EXPECT_BODY(...)                                                         \
    do {                                                                         \
        if (osk_trace_check("zrpcdx1.cpp", at++)) osk_trace_printf(__VA_ARGS__); \
        snprintf(buffer, sizeof buffer, __VA_ARGS__);                            \
        expected.push_back(buffer);                                              \
    } while (0)
    EXPECT_BODY("IN     codex = %p", (void*)0x7f12abcd0010);
    EXPECT_BODY("OUT    coded = %p", (void*)no_pointer);
    EXPECT_BODY("RET - Length: %u and %u", 0u, 4294967295u);
    EXPECT_BODY("%d %d %d %d", 0, -7, INT_MAX, INT_MIN);
    EXPECT_BODY("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
    // Values wider than h and hh take: both sides cut them as the C library does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    EXPECT_BODY("%hu %hd %hhu %hhd", 70000, 40000, 300, 200);
#pragma GCC diagnostic pop
    EXPECT_BODY("%zu %zd %x %lx %i", (size_t)12345, (ssize_t)-3, 0xBEEFu, 0xFFFFFFFFFFul, 42);
    EXPECT_BODY("Message encoded as %s", "HLO ( ENG ) ");
    EXPECT_BODY("%s and %s", (const char*)none, "");
    EXPECT_BODY("Decoding %.*s|%.*s|%.*s|%.*s", 3, "abcdef", 10, "ab", -1, "whole", 0, "x");
    EXPECT_BODY("100%% of %c%c", 'i', 't');
    EXPECT_BODY("%s", long_text.c_str());
    EXPECT_BODY("%s%s", long_text.c_str(), long_text.c_str());
    EXPECT_BODY("%5d|%-4s|%04x|%+d|%#x|%X|%.3d", 42, "ab", 0x1fu, 3, 255u, 0xABCu, 7);
    EXPECT_BODY("%.*s|%e", 2, (const char*)none, 1.5);
#undef EXPECT_BODY
    osk_trace_pop("zrp_codex_convert");
    osk_trace_terminate();

    std::vector<std::string> bodies;
    for (const std::string& l : lines_of(name_)) bodies.push_back(l.substr(l.find('|') + 3));
    EXPECT_EQ(bodies, expected);
}

// A function's entry and exit in one step each write what the push, the check and the block's line
// write, and keep the stack alike: on the network thread, on another thread, with tracing off, for a
// file the filter leaves out, and with a name that is not on top.
TEST_F(OskTrace, EnterAndLeaveAreThePushAndPopWithTheBlocksLines) {
    const auto run = [&](bool together, uint8_t trace) {
        EXPECT_EQ(osk_trace_initialise(name_.c_str(), trace), 1);
        const auto enter = [&](const char* function, const char* file, int at) {
            if (together) {
                osk_trace_enter(function, file, at);
            } else {
                osk_trace_push(function);
                open(file, at);
            }
        };
        const auto leave = [&](const char* function, const char* file, int at) {
            if (together) {
                osk_trace_leave(function, file, at);
            } else {
                close(file, at);
                osk_trace_pop(function);
            }
        };
        std::vector<std::string> stacks;
        const auto note_stack = [&] {
            std::string names;
            for (const OSK_TRACE_FUNCTION* f = g_trace_function_stack; f != nullptr; f = f->next) {
                names += std::string(f->function) + " ";
            }
            stacks.push_back(names);
        };
        enter("zrp_network_thread_main", "zrpmain.cpp", 10);
        enter("zrp_net_event_handle_read", "zrpnevt.cpp", 20);
        line("zrpnevt.cpp", 21, "IN     index = 4");
        enter("osk_lfile_check_size", "osklfile.cpp", 30);  // not traced, still on the stack
        note_stack();
        leave("osk_lfile_check_size", "osklfile.cpp", 31);
        std::thread app([&] {
            enter("zrp_codex_string_encode", "zrpcdx1.cpp", 40);
            leave("zrp_codex_string_encode", "zrpcdx1.cpp", 41);
        });
        app.join();
        note_stack();
        leave("zrp_not_on_top", "zrpnevt.cpp", 22);  // its line, and the stack stays
        note_stack();
        leave("zrp_net_event_handle_read", "zrpnevt.cpp", 23);
        leave("zrp_network_thread_main", "zrpmain.cpp", 11);
        note_stack();
        stacks.push_back(std::to_string(g_trace_indent));
        osk_trace_terminate();
        g_trace_indent = 2;
        std::vector<std::string> lines = lines_of(name_);
        lines.insert(lines.end(), stacks.begin(), stacks.end());
        return lines;
    };
    for (uint8_t trace : {1, 0}) {
        SCOPED_TRACE(static_cast<int>(trace));
        const std::vector<std::string> apart = run(false, trace);
        EXPECT_EQ(run(true, trace), apart);
        EXPECT_EQ(apart.size(), trace != 0 ? 13u : 5u);
    }
}

TEST_F(OskTrace, TracingOffCreatesAnEmptyFileAndStillKeepsTheStack) {
    {
        std::ofstream old(name_);
        old << "content of an earlier run\n";
    }
    ASSERT_EQ(osk_trace_initialise(name_.c_str(), 0), 1);
    osk_trace_push("zrp_network_thread_main");
    ASSERT_NE(g_trace_function_stack, nullptr);
    EXPECT_STREQ(g_trace_function_stack->function, "zrp_network_thread_main");
    EXPECT_EQ(osk_trace_check("zrpnact.cpp", 1), 0);
    osk_trace_pop("zrp_network_thread_main");
    EXPECT_EQ(g_trace_function_stack, nullptr);
    osk_trace_terminate();
    EXPECT_TRUE(lines_of(name_).empty());
}

TEST_F(OskTrace, NamesUpTo123CharactersAreAccepted) {
    std::string prefix = dir_ + "/";
    std::string n123 = prefix + std::string(123 - prefix.size(), 'a');
    std::string n124 = prefix + std::string(124 - prefix.size(), 'b');
    ASSERT_EQ(n123.size(), 123u);
    EXPECT_EQ(osk_trace_initialise(n124.c_str(), 1), 0);
    EXPECT_EQ(g_trace_file, nullptr);
    EXPECT_NE(access(n124.c_str(), F_OK), 0);
    EXPECT_EQ(osk_trace_initialise(n123.c_str(), 1), 1);
    EXPECT_EQ(std::string(g_trace_file->backup_name), n123 + ".bak");
    // A second start while one file is open is refused.
    EXPECT_EQ(osk_trace_initialise(name_.c_str(), 1), 0);
    osk_trace_terminate();
    EXPECT_EQ(osk_trace_initialise((dir_ + "/missing/t.txt").c_str(), 1), 0);
    EXPECT_EQ(g_trace_file, nullptr);
}

TEST_F(OskTrace, FilterSelectsByBaseNamePrefix) {
    struct Case {
        const char* filter;
        const char* path;
        int selected;
        const char* base;
    };
    const Case cases[] = {
        {"zrp", "C:\\dev\\zrplink\\zrpnact.cpp", 1, "zrpnact.cpp"},
        {"zrp", "/work/main/zrplink/zrpnact.cpp", 1, "zrpnact.cpp"},
        {"zrp", "zrpcdx1.cpp", 1, "zrpcdx1.cpp"},  // no separator: its own base name
        {"zrp", "/work/main/zrplink/osktrace.cpp", 0, "osktrace.cpp"},
        {"zrp", "/zrp/oskhash.cpp", 0, "oskhash.cpp"},  // the folder does not count
        {"zrp,osk", "x\\osklfile.cpp", 1, "osklfile.cpp"},
        {"zrp,osk", "oshash.cpp", 0, "oshash.cpp"},
        {"ZRP", "zrpmsg.cpp", 0, "zrpmsg.cpp"},  // case-sensitive
        {"", "anything.cpp", 1, "anything.cpp"},
        {",zrp", "oskhash.cpp", 1, "oskhash.cpp"},
        {"zrp,,osk", "abc.cpp", 1, "abc.cpp"},
        {"zrp,", "abc.cpp", 1, "abc.cpp"},
        {"zrpmsg.cpp.x", "zrpmsg.cpp", 0, "zrpmsg.cpp"},
        {"zrp", "dir/", 0, ""},
    };
    for (const Case& c : cases) {
        g_trace_file_filter = c.filter;
        const char* file = c.path;
        EXPECT_EQ(osk_trace_file_selected(&file), c.selected) << c.filter << " " << c.path;
        EXPECT_STREQ(file, c.base);
    }
}

TEST_F(OskTrace, OnlyTheLibrarysOwnModulesAreTracedWithTheDefaultFilter) {
    ASSERT_EQ(osk_trace_initialise(name_.c_str(), 1), 1);
    osk_trace_push("f");
    line("zrplink/oskhash.cpp", 1, "not traced");
    line("zrplink/zrpextn.cpp", 2, "traced");
    osk_trace_pop("f");
    osk_trace_terminate();
    ASSERT_EQ(lines_of(name_).size(), 1u);
    EXPECT_NE(lines_of(name_)[0].find("traced"), std::string::npos);
}

TEST_F(OskTrace, FileRollsOverPastItsLimitAndTheNextLineStartsANewFile) {
    ASSERT_EQ(osk_trace_initialise(name_.c_str(), 1), 1);
    {
        std::ofstream old(name_ + ".bak");
        old << "backup of an earlier run\n";
    }
    osk_trace_push("zrp_net_event_handle_read");
    // Lines of 100 bytes: the 10,000th ends exactly at 1,000,000 bytes and keeps the file; the next
    // one passes the limit and is the last line of the backup.
    std::string body(100 - 53, 'x');  // prefix 50, indentation 2, line end 1
    for (int i = 0; i < 10000; ++i) {
        line("zrpnevt.cpp", 100, body.c_str());
    }
    ASSERT_EQ(ftell(g_trace_file->file), 1000000);
    line("zrpnevt.cpp", 101, body.c_str());
    line("zrpnevt.cpp", 102, "first line of the new file");
    osk_trace_pop("zrp_net_event_handle_read");
    osk_trace_terminate();

    std::vector<std::string> backup = lines_of(name_ + ".bak");
    ASSERT_EQ(backup.size(), 10001u);
    EXPECT_EQ(backup.front().substr(0, 16), "zrpnevt.cpp 0100");
    EXPECT_EQ(backup.back().substr(0, 16), "zrpnevt.cpp 0101");
    std::vector<std::string> current = lines_of(name_);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_NE(current[0].find("first line of the new file"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((name_ + ".bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The size check counts the file's bytes itself: lines of every length (short, longer than the
// formatting buffer, longer than a stream buffer, indented) add up to the file's real size, so the
// file rolls over at the very line that takes it past the limit, and the count starts afresh in the
// new file.
TEST_F(OskTrace, TheSizeCheckCountsEveryByteOfLinesOfAnyLength) {
    const std::string long_body(700, 'a');
    const std::string longer_body(5000, 'b');
    const std::string next(30, 'n');
    const long next_line = 50 + 2 + 30 + 1;  // prefix, indentation, body, line end
    for (bool past : {false, true}) {
        SCOPED_TRACE(past ? "one byte past the limit" : "exactly at the limit");
        ASSERT_EQ(osk_trace_initialise(name_.c_str(), 1), 1);
        osk_trace_push("zrp_codex_convert");
        open("zrpcdx1.cpp", 10);
        line("zrpcdx1.cpp", 11, "short");
        line("zrpcdx1.cpp", 12, long_body.c_str());
        std::thread other([&] { line("zrpcdx1.cpp", 13, longer_body.c_str()); });
        other.join();
        close("zrpcdx1.cpp", 14);
        struct stat st;
        ASSERT_EQ(stat(name_.c_str(), &st), 0);
        ASSERT_EQ(st.st_size, 5 * 50 + (2 + 4 + 4 + 4 + 2) + (1 + 5 + 700 + 5000 + 1) + 5);

        g_trace_file->max_size = (long)st.st_size + next_line - (past ? 1 : 0);
        line("zrpcdx1.cpp", 15, next.c_str());
        EXPECT_EQ(access((name_ + ".bak").c_str(), F_OK) == 0, past);
        if (past) {
            EXPECT_EQ(lines_of(name_ + ".bak").size(), 6u);
            EXPECT_TRUE(lines_of(name_).empty());
            // The new file is counted from nothing: two lines of next_line bytes pass a limit one byte
            // below their sum, and the first of them alone does not.
            g_trace_file->max_size = 2 * next_line - 1;
            line("zrpcdx1.cpp", 16, next.c_str());
            EXPECT_EQ(lines_of(name_ + ".bak").size(), 6u);
            line("zrpcdx1.cpp", 17, next.c_str());
            EXPECT_EQ(lines_of(name_ + ".bak").size(), 2u);
            EXPECT_TRUE(lines_of(name_).empty());
        } else {
            EXPECT_EQ(ftell(g_trace_file->file), (long)st.st_size + next_line);
        }
        osk_trace_pop("zrp_codex_convert");
        osk_trace_terminate();
        ASSERT_EQ(system(("rm -f '" + name_ + "' '" + name_ + ".bak'").c_str()), 0);
    }
}

TEST_F(OskTrace, ALostFileEndsTracingQuietly) {
    ASSERT_EQ(osk_trace_initialise(name_.c_str(), 1), 1);
    snprintf(g_trace_file->name, sizeof g_trace_file->name, "%s/missing/t.txt", dir_.c_str());
    g_trace_file->max_size = 10;
    osk_trace_push("f");
    line("zrpa.cpp", 1, "a line long enough to roll the file over");
    EXPECT_EQ(g_trace_file->file, nullptr);
    EXPECT_EQ(osk_trace_check("zrpa.cpp", 2), 1);
    osk_trace_block_open();
    EXPECT_EQ(g_trace_indent, 2);  // nothing written, nothing indented
    osk_trace_printf("lost");
    osk_trace_pop("f");
    osk_trace_terminate();
    EXPECT_EQ(g_trace_file, nullptr);
}

TEST_F(OskTrace, CallsFromOtherThreadsAndWithoutAFileAreSafe) {
    // Before the file exists.
    EXPECT_EQ(osk_trace_check("zrpa.cpp", 1), 0);
    osk_trace_block_open();
    osk_trace_block_close();
    osk_trace_printf("nothing");
    EXPECT_EQ(g_trace_indent, 2);

    ASSERT_EQ(osk_trace_initialise(name_.c_str(), 1), 1);
    // An empty stack names no function.
    line("zrpcdx1.cpp", 5, "from a codec");
    // The application's thread neither pushes nor pops; its lines name the network thread's top.
    osk_trace_push("zrp_network_thread_main");
    std::thread app([] {
        osk_trace_push("zrp_codex_string_encode");
        line("zrpcdx1.cpp", 6, "app line");
        osk_trace_pop("zrp_network_thread_main");
    });
    app.join();
    ASSERT_NE(g_trace_function_stack, nullptr);
    EXPECT_STREQ(g_trace_function_stack->function, "zrp_network_thread_main");
    EXPECT_EQ(g_trace_function_stack->next, nullptr);
    // A pop of a name that is not on top leaves the stack alone.
    osk_trace_pop("zrp_something_else");
    EXPECT_NE(g_trace_function_stack, nullptr);
    osk_trace_pop("zrp_network_thread_main");
    osk_trace_terminate();

    std::vector<std::string> lines = lines_of(name_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "zrpcdx1.cpp 0005                                 |  from a codec");
    EXPECT_EQ(lines[1], "zrpcdx1.cpp 0006 zrp_network_thread_main         |  app line");
}

TEST_F(OskTrace, LinesOfTwoThreadsNeverInterleave) {
    ASSERT_EQ(osk_trace_initialise(name_.c_str(), 1), 1);
    osk_trace_push("zrp_network_thread_main");
    auto writer = [](const char* file, char fill) {
        std::string body(200, fill);
        for (int i = 0; i < 500; ++i) {
            if (osk_trace_check(file, i)) {
                osk_trace_printf("%s", body.c_str());
            }
        }
    };
    std::thread app(writer, "zrpcdx2.cpp", 'a');
    writer("zrpnevt.cpp", 'n');
    app.join();
    osk_trace_pop("zrp_network_thread_main");
    osk_trace_terminate();

    const std::regex whole("(zrpcdx2.cpp|zrpnevt.cpp) \\d{4} zrp_network_thread_main         \\|  (a{200}|n{200})");
    std::vector<std::string> lines = lines_of(name_);
    ASSERT_EQ(lines.size(), 1000u);
    for (const std::string& l : lines) {
        ASSERT_TRUE(std::regex_match(l, whole)) << l;
        EXPECT_EQ(l[3] == 'c', l.back() == 'a') << l;
    }
}

}  // namespace
