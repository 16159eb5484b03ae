#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app_test_support.h"
#include "logs.h"

namespace arbitrix::test {
namespace {

using LogsTest = AppTest;

std::int64_t fake_ms = 7'000'000;
std::int64_t fake_milliseconds() { return fake_ms; }

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Each log keeps at most its limit in the current file and as much in its backup, however long the
// lines: the line that would pass the limit starts the file afresh.
TEST_F(LogsTest, EachLogIsSizeLimitedWithOneBackup) {
    struct Row {
        std::size_t limit;
        std::size_t line_chars;  // the text, before its line end
        int lines;
    };
    for (const Row& row : std::vector<Row>{{1000, 1, 5000}, {1000, 99, 105}, {1000, 999, 7}, {1000, 3000, 4}}) {
        SetUp();
        server.settings.log_all_messages = true;
        limit_log_files(row.limit);
        const std::string text(row.line_chars, 'x');
        for (int i = 0; i < row.lines; ++i) {
            log_error("%s", text.c_str());
            log_text(1, text);
        }
        for (const char* name : {ERROR_LOG_FILE, MESSAGE_LOG_FILE}) {
            const std::string current = read_log(name);
            const std::string backup = read_log((std::string(name) + LOG_BACKUP_SUFFIX).c_str());
            const std::size_t line = name == ERROR_LOG_FILE ? row.line_chars + 1 : row.line_chars + 8;
            // A line longer than the limit stands alone in its file.
            const std::size_t bound = std::max(row.limit, line);
            EXPECT_LE(current.size(), bound) << name << " " << row.line_chars;
            EXPECT_LE(backup.size(), bound) << name << " " << row.line_chars;
            EXPECT_NE(backup, "<missing>") << name << " " << row.line_chars;
            EXPECT_EQ(current.size() % line, 0u) << "whole lines only";
            EXPECT_EQ(backup.size() % line, 0u) << "whole lines only";
            // The backup was as full as the next line let it be.
            EXPECT_GT(backup.size() + line, bound) << name << " " << row.line_chars;
        }
        limit_log_files(0);
        TearDown();
    }
    SetUp();
}

// What one connection's messages make the server write to the message log is limited in bytes, a burst
// and then so many a second; the summary goes to the message log.
TEST_F(LogsTest, MessageLogLinesOfOneConnectionAreLimitedPerSecond) {
    server.settings.log_all_messages = true;
    server_env().milliseconds = fake_milliseconds;
    const TokenSeq mdf = msg("MDF ( " + std::string(400, '(') + std::string(400, ')') + " )");
    const std::size_t line = 8 + mdf.to_text().size();
    const std::size_t fit = MESSAGE_LOG_BYTE_BURST / line;
    {
        const LoggingConnection logging(5, 0x0100007F);
        for (std::size_t i = 0; i < fit + 10; ++i) log_message(false, false, mdf, 5);
    }
    log_message(false, false, mdf, 6);
    fake_ms += 1000;
    flush_left_out_error_lines();
    const std::string text = read_log(MESSAGE_LOG_FILE);
    EXPECT_EQ(count_of(text, "  5 << MDF"), fit);
    EXPECT_EQ(count_of(text, "  6 << MDF"), 1u);
    EXPECT_NE(text.find("  5 == 10 more lines in one second left out\n"), std::string::npos);
    // Then its rate: a second's worth.
    {
        const LoggingConnection logging(5, 0x0100007F);
        for (std::size_t i = 0; i < fit; ++i) log_message(false, false, mdf, 5);
    }
    EXPECT_EQ(count_of(read_log(MESSAGE_LOG_FILE), "  5 << MDF"),
              fit + MESSAGE_LOG_BYTES_PER_CONNECTION_PER_SECOND / line);
}

std::uint32_t address_of(int last) { return static_cast<std::uint32_t>(127 | (last << 24)); }

// The error lines clients cause count against their address, across their reconnections, and against
// all clients together; the server's own lines are never left out, and one summary a minute at most
// tells what was.
TEST_F(LogsTest, ErrorLinesOfClientsAreBudgetedByAddressAndInTotal) {
    server_env().milliseconds = fake_milliseconds;
    log_error("Listening on 127.0.0.1 port 16713");
    // One address, reconnecting under new ids: one burst for all its connections.
    const int burst = static_cast<int>(ERROR_LINE_ADDRESS_BURST);
    for (int i = 0; i < burst + 100; ++i) {
        const LoggingConnection logging(1 + i % 49, address_of(2));
        log_error("Unhandled message - REJ %d", i);
    }
    log_error("the server's own");
    // Many addresses share the total: it fills, whatever the number of addresses.
    const int addresses = 10;
    for (int a = 0; a < addresses; ++a) {
        for (int i = 0; i < 100; ++i) {
            const LoggingConnection logging(7, address_of(10 + a));
            log_error("address %d: %d", a, i);
        }
    }
    fake_ms += 250;
    flush_left_out_error_lines();
    std::string errors = read_log(ERROR_LOG_FILE);
    const int total = static_cast<int>(ERROR_LINE_CLIENTS_BURST);
    EXPECT_EQ(count_of(errors, "Unhandled message - REJ "), static_cast<std::size_t>(burst));
    EXPECT_EQ(count_of(errors, "address "), static_cast<std::size_t>(total - burst));
    EXPECT_EQ(errors.rfind("Listening on 127.0.0.1 port 16713\n", 0), 0u);
    EXPECT_NE(errors.find("the server's own\n"), std::string::npos);
    const int left_out = burst + 100 + addresses * 100 - total;
    EXPECT_NE(errors.find(std::to_string(left_out) +
                          " error lines of clients left out in 1 s, from 3 addresses; the most, 100, from 127.0.0.2\n"),
              std::string::npos)
        << errors.substr(errors.size() - 200);

    // Within the minute no second summary, however many more are left out; the server's own lines
    // still go.
    for (int i = 0; i < 50; ++i) {
        const LoggingConnection logging(3, address_of(2));
        log_error("later %d", i);
    }
    log_error("the server's own again");
    fake_ms += ERROR_LINES_LEFT_OUT_SUMMARY_MS - 1000;
    flush_left_out_error_lines();
    errors = read_log(ERROR_LOG_FILE);
    EXPECT_EQ(count_of(errors, " error lines of clients left out "), 1u);
    EXPECT_EQ(count_of(errors, "later "), 0u);
    EXPECT_NE(errors.find("the server's own again\n"), std::string::npos);
    fake_ms += 1000;
    flush_left_out_error_lines();
    errors = read_log(ERROR_LOG_FILE);
    EXPECT_NE(errors.find("50 error lines of clients left out in 60 s, from 1 address; the most, 50, from 127.0.0.2\n"),
              std::string::npos)
        << errors.substr(errors.size() - 200);

    // Two minutes on the address has ten lines again (its rate), within the total's forty; a long line
    // counts as one for each part of ERROR_LINE_UNIT_BYTES it takes.
    fake_ms += 60'000;
    const std::string long_text(5 * ERROR_LINE_UNIT_BYTES, 'x');
    {
        const LoggingConnection logging(4, address_of(2));
        log_error("%s", long_text.c_str());  // six parts: fits
        log_error("%s", long_text.c_str());  // six more: left out
        for (int i = 0; i < 5; ++i) log_error("short %d", i);
    }
    errors = read_log(ERROR_LOG_FILE);
    EXPECT_EQ(count_of(errors, long_text), 1u);
    EXPECT_EQ(count_of(errors, "short "), 4u);
    fake_ms += 100;

    // The end tells what was left out since the last summary.
    close_logs();
    errors = read_log(ERROR_LOG_FILE);
    EXPECT_NE(errors.find("2 error lines of clients left out in 1 s, from 1 address; the most, 2, from 127.0.0.2\n"),
              std::string::npos)
        << errors.substr(errors.size() - 200);
    EXPECT_EQ(errors.back(), '\n');
}

TEST_F(LogsTest, LineFormatsOfBothLogs) {
    server.settings.log_all_messages = true;
    const TokenSeq nme = msg("NME ( 'Alpha' ) ( 'beta' )");
    log_message(true, false, nme, 7);
    log_message(false, false, nme, 123);
    log_message(true, true, nme, 9);  // to all: direction and id unused
    log_text(7, "Initial Message received");
    log_text(-2, "x");
    log_error("Error Message Received. Error Code = %d", 9);
    log_error("Failed to send message");

    EXPECT_EQ(read_log(MESSAGE_LOG_FILE),
              "  7 >> NME ( 'Alpha' ) ( 'beta' ) \n"
              "123 << NME ( 'Alpha' ) ( 'beta' ) \n"
              "ALL << NME ( 'Alpha' ) ( 'beta' ) \n"
              "  7 == Initial Message received\n"
              " -2 == x\n");
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Error Message Received. Error Code = 9\nFailed to send message\n");
}

// A line's head holds its connection id as "%3d " writes it, whatever the id's width and sign.
TEST_F(LogsTest, ConnectionIdsStandRightAlignedInThreeColumns) {
    server.settings.log_all_messages = true;
    std::string expected;
    for (const std::int32_t id : {0, 5, 49, 100, 1234, -1, -49, -100, INT32_MAX, INT32_MIN}) {
        log_text(id, "t");
        char head[32];
        std::snprintf(head, sizeof head, "%3d ", static_cast<int>(id));
        expected += std::string(head) + "== t\n";
    }
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), expected);
}

TEST_F(LogsTest, MessageLogOffWritesNoMessageLogButErrorsStill) {
    server.settings.log_all_messages = false;
    log_message(true, false, msg("OBS"), 1);
    log_text(1, "Close Message received. Error code 0");
    log_error("Out of Memory");
    EXPECT_FALSE(log_exists(MESSAGE_LOG_FILE));
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Out of Memory\n");
}

TEST_F(LogsTest, ClientTextCannotForgeLinesOrActAsFormat) {
    server.settings.log_all_messages = true;
    // A name carrying a line break, a carriage return, an escape and DEL, and printf directives.
    TokenSeq name;
    name.set_text(std::string("Al\npha\r\x1b\x7f %s %n"));
    const TokenSeq nme = (NME & name) & msg("'v'");
    log_message(true, false, nme, 3);
    log_text(3, "line\nALL << forged");
    log_error("Unhandled message - %s", nme.to_text().c_str());

    EXPECT_EQ(read_log(MESSAGE_LOG_FILE),
              "  3 >> NME ( 'Al\\x0Apha\\x0D\\x1B\\x7F %s %n' ) ( 'v' ) \n"
              "  3 == line\\x0AALL << forged\n");
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Unhandled message - NME ( 'Al\\x0Apha\\x0D\\x1B\\x7F %s %n' ) ( 'v' ) \n");
    // Bytes from 0x80 up are client text like any other and stay as they are.
    EXPECT_EQ(escape_log_text("\xe9t\xe9\t"), "\xe9t\xe9\\x09");
}

TEST_F(LogsTest, PasscodesAreMaskedInTheMessageLog) {
    struct Case {
        const char* message;
        const char* logged;
    };
    const Case cases[] = {
        {"HLO ( ENG ) ( 1234 ) ( ( LVL 0 ) ( MTL 60 ) )", "HLO ( ENG ) ( *** ) ( ( LVL 0 ) ( MTL 60 ) ) "},
        {"IAM ( ENG ) ( 1234 )", "IAM ( ENG ) ( *** ) "},
        {"YES ( IAM ( FRA ) ( -5 ) )", "YES ( IAM ( FRA ) ( *** ) ) "},
        {"REJ ( IAM ( FRA ) ( 8191 ) )", "REJ ( IAM ( FRA ) ( *** ) ) "},
        {"HUH ( IAM ( FRA ) ERR ( 77 ) )", "HUH ( IAM ( FRA ) ERR ( *** ) ) "},
        {"IAM 'xy' ( 77 ) ( 78 )", "IAM 'x' *** ( *** ) ( *** ) "},
        {"IAM ( ENG ) 1234 'ab'", "IAM ( ENG ) *** *** *** "},
        {"YES ( IAM ( FRA ) ( 12 ) ) ( 13 )", "YES ( IAM ( FRA ) ( *** ) ) ( 13 ) "},
        {"HLO ( ENG ) 1234", "HLO ( ENG ) *** "},
        // Messages without a passcode keep their text form.
        {"YES ( MAP ( 'standard' ) )", "YES ( MAP ( 'standard' ) ) "},
        {"NME ( 'a b' ) ( '1.0' )", "NME ( 'a b' ) ( '1.0' ) "},
        {"HLO", "HLO "},
        {"IAM ( ENG )", "IAM ( ENG ) "},
        {"IAM", "IAM "},
        {"HUH ( ERR IAM ( ENG ) ( 5 ) )", "HUH ( ERR IAM ( ENG ) ( *** ) ) "},
        {"HUH ( ERR ( 5 ) )", "HUH ( ERR ( 5 ) ) "},
        {"REJ ( ( IAM ) ( 5 ) )", "REJ ( ( IAM ) ( 5 ) ) "},
    };
    server.settings.log_all_messages = true;
    std::string expected;
    for (const Case& c : cases) {
        EXPECT_EQ(masked_message_text(msg(c.message)), c.logged) << c.message;
        log_message(false, false, msg(c.message), 4);
        expected += std::string("  4 << ") + c.logged + "\n";
    }
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), expected);
}

TEST_F(LogsTest, FilesAreOwnerOnlyAndReplaceAnEarlierRun) {
    for (const char* name : {ERROR_LOG_FILE, MESSAGE_LOG_FILE}) {
        const std::string path = log_dir + "/" + name;
        std::ofstream(path) << "earlier run\n";
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    server.settings.log_all_messages = true;
    log_error("first");
    log_text(1, "second");
    for (const char* name : {ERROR_LOG_FILE, MESSAGE_LOG_FILE}) {
        struct stat st {};
        ASSERT_EQ(::stat((log_dir + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "first\n");
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), "  1 == second\n");
}

TEST_F(LogsTest, ARunWithoutLinesLeavesEarlierFilesAndNothingIsWrittenAfterClosing) {
    std::ofstream(log_dir + "/" + ERROR_LOG_FILE) << "earlier run\n";
    server.settings.log_all_messages = true;
    log_text(1, "before close");
    close_logs();
    log_error("after close");
    log_text(1, "after close");
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "earlier run\n");
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), "  1 == before close\n");
}

TEST_F(LogsTest, AnUnopenableLogLosesItsLineAndTriesAgain) {
    reset_logs(log_dir + "/no-such-folder");
    log_error("lost");
    reset_logs(log_dir);
    log_error("kept");
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "kept\n");
}

TEST_F(LogsTest, ErrorLinesFromTwoThreadsStayWhole) {
    constexpr int LINES = 300;
    auto writer = [](char tag) {
        for (int i = 0; i < LINES; ++i) log_error("%c line %d of this thread", tag, i);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    std::istringstream in(read_log(ERROR_LOG_FILE));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        EXPECT_TRUE(line.rfind("a line ", 0) == 0 || line.rfind("b line ", 0) == 0) << line;
        EXPECT_NE(line.find(" of this thread"), std::string::npos) << line;
    }
    EXPECT_EQ(count, 2 * LINES);
}

}  // namespace
}  // namespace arbitrix::test
