// Starting and stopping the library, addresses and format conversion.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace zrptest;

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(Lifecycle, StartsAfterOneSecondStopsAndStartsAgain) {
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    for (int round = 0; round < 2; ++round) {
        Clock::time_point t0 = Clock::now();
        ASSERT_EQ(zrp_start(&options), 1);
        EXPECT_GE(elapsed_ms(t0), 1000);
        EXPECT_EQ(zrp_start(&options), 0) << "already started";
        EXPECT_EQ(zrp_stop(5000), 1);
    }
    // Abort, then a start that works as before.
    ASSERT_EQ(zrp_start(&options), 1);
    zrp_abort();
    ASSERT_EQ(zrp_start(&options), 1);
    // A stop without time-out reads the exit code once; the thread, just asked to end, is usually
    // still running then, and the next start waits for it.
    zrp_stop(0);
    ASSERT_EQ(zrp_start(&options), 1);
    EXPECT_EQ(zrp_stop(5000), 1);
}

// A callback that holds the network thread until released.
std::atomic<int> g_hold{0};
std::atomic<int> g_in_callback{0};
void holding_callback(void*, int, int, uint32_t) {
    g_in_callback = 1;
    while (g_hold.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_in_callback = 0;
}

TEST(Lifecycle, StopThatTimesOutLeavesTheRunningThreadItsState) {
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    options.message_callback = holding_callback;
    uint16_t port = free_port();
    ASSERT_EQ(zrp_start(&options), 1);
    const Bytes rm = wire_rm(1);
    ASSERT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port), 1);
    ASSERT_EQ(zrp_server_set_rm(rm.data()), 1);
    g_hold = 1;
    ASSERT_EQ(zrp_server_listen(), 1);
    Peer peer;
    ASSERT_TRUE(peer.connect_soon(port));
    for (int i = 0; i < 2500 && !g_in_callback; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(g_in_callback) << "the thread is inside the callback";
    EXPECT_EQ(zrp_stop(200), 0) << "still running at the time-out";
    EXPECT_EQ(zrp_start(&options), 0) << "not while the old thread runs";
    g_hold = 0;
    // Once it has ended, the library starts again.
    int started = 0;
    for (int i = 0; i < 50 && !started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        started = zrp_start(&options);
    }
    ASSERT_EQ(started, 1);
    EXPECT_EQ(zrp_stop(5000), 1);
}

TEST(Lifecycle, StartFailsWhenTheNetworkThreadCannotInitialise) {
    // The connection log of slot 0 cannot be created in a directory that no longer exists.
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::path gone = std::filesystem::temp_directory_path() / ("zrpgone_" + std::to_string(getpid()));
    std::filesystem::create_directories(gone);
    std::filesystem::current_path(gone);
    std::string trace = (old / "zrplink_blackbox_trace.txt").string();
    std::filesystem::remove(gone);
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    options.connection_log = 1;
    options.trace_file_name = trace.c_str();
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(zrp_start(&options), 0);
    EXPECT_GE(elapsed_ms(t0), 1000);
    std::filesystem::current_path(old);
    // Cleaned up: a good start follows.
    options.connection_log = 0;
    ASSERT_EQ(zrp_start(&options), 1);
    EXPECT_EQ(zrp_stop(5000), 1);
}

TEST(Lifecycle, StartRefusesOptionsItCannotWorkWith) {
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    std::string name(200, 'a');
    options.trace_file_name = name.c_str();
    EXPECT_EQ(zrp_start(&options), 0) << "trace file name too long";
    options.trace_file_name = "zrplink_blackbox_trace.txt";
    ZRP_OPTIONS bad = options;
    bad.representation = 7;
    EXPECT_EQ(zrp_start(&bad), 0) << "no such representation";
    bad = options;
    bad.message_callback = nullptr;
    EXPECT_EQ(zrp_start(&bad), 0) << "callback mode without a callback";
    bad = options;
    bad.notification = 2;
    EXPECT_EQ(zrp_start(&bad), 0) << "no such notification";
    options.trace_file_name = "zrplink_blackbox_trace.txt";
    ASSERT_EQ(zrp_start(&options), 1);
    EXPECT_EQ(zrp_stop(5000), 1);
}

TEST(Addresses, DottedAndHostNames) {
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    ASSERT_EQ(zrp_start(&options), 1);
    EXPECT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, 16713), 1);
    EXPECT_EQ(zrp_convert_address("not an address", ZRP_ADDRESS_FORMAT_DOTTED, 16713), 0);
    EXPECT_EQ(zrp_convert_address("localhost", ZRP_ADDRESS_FORMAT_HOSTNAME, 16713), 1);
    EXPECT_EQ(zrp_convert_address("no-such-host.invalid", ZRP_ADDRESS_FORMAT_HOSTNAME, 16713), 0);
    // The default address is the first IPv4 address of the host's own name, where it has one.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    int resolvable = getaddrinfo(host, nullptr, &hints, &found) == 0;
    if (found != nullptr) {
        freeaddrinfo(found);
    }
    EXPECT_EQ(zrp_server_use_default_address(16713), resolvable);
    EXPECT_EQ(zrp_stop(5000), 1);
}

TEST(Addresses, UnknownHostLeavesTheStoredAddress) {
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    reset_inbox();
    ASSERT_EQ(zrp_start(&options), 1);
    uint16_t port = free_port();
    const Bytes rm = wire_rm(1);
    ASSERT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port), 1);
    ASSERT_EQ(zrp_convert_address("no-such-host.invalid", ZRP_ADDRESS_FORMAT_HOSTNAME, 1), 0);
    ASSERT_EQ(zrp_server_set_rm(rm.data()), 1);
    ASSERT_EQ(zrp_server_listen(), 1);
    Peer peer;
    EXPECT_TRUE(peer.connect_soon(port)) << "it listens on the address stored before";
    EXPECT_EQ(zrp_stop(5000), 1);
}

TEST(Conversion, BetweenRepresentations) {
    const Bytes dm = wire_dm({0x480C, 0x4000, 0x4001});
    uint8_t out[64];
    // Raw to host order and back; the input is never written.
    const Bytes input = dm;
    ASSERT_EQ(zrp_convert_message_format(input.data(), ZRP_REPRESENTATION_RAW, out, ZRP_REPRESENTATION_HOST_ORDER,
                                         sizeof out),
              10);
    EXPECT_EQ(Bytes(out, out + 10), host_order(dm));
    EXPECT_EQ(input, dm);
    const Bytes host = host_order(dm);
    ASSERT_EQ(
        zrp_convert_message_format(host.data(), ZRP_REPRESENTATION_HOST_ORDER, out, ZRP_REPRESENTATION_RAW, sizeof out),
        10);
    EXPECT_EQ(Bytes(out, out + 10), dm);
    EXPECT_EQ(host, host_order(dm));
    // Too small: the length needed, nothing written.
    memset(out, 0xAB, sizeof out);
    EXPECT_EQ(zrp_convert_message_format(host.data(), ZRP_REPRESENTATION_HOST_ORDER, out, ZRP_REPRESENTATION_RAW, 3),
              10);
    EXPECT_EQ(out[0], 0xAB);
    // Raw to raw is refused; an unknown type does not decode.
    EXPECT_EQ(zrp_convert_message_format(dm.data(), ZRP_REPRESENTATION_RAW, out, ZRP_REPRESENTATION_RAW, sizeof out),
              -1);
    const Bytes odd = host_order(wire(7, {1, 2}));
    EXPECT_EQ(
        zrp_convert_message_format(odd.data(), ZRP_REPRESENTATION_HOST_ORDER, out, ZRP_REPRESENTATION_RAW, sizeof out),
        -1);
}

// Starts a server with connection logs in a scratch directory, which becomes the current one.
// A conversion on the application's thread while the library stops either finishes with the string
// codec's tables it started with or answers with an error: it never reads them once they are freed.
TEST(Conversion, DuringAStopFinishesOrAnswersWithAnError) {
    const Bytes dm = wire_dm({0x4810, 0x4000, 0x4B61, 0x4B62, 0x4001});
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_STRING);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(zrp_start(&options), 1);
        char reference[256] = {};
        const int reference_length = zrp_convert_message_format(dm.data(), ZRP_REPRESENTATION_RAW, reference,
                                                                ZRP_REPRESENTATION_STRING, sizeof reference - 1);
        ASSERT_GT(reference_length, 0);
        std::atomic<bool> stopped{false};
        std::atomic<long> conversions{0};
        std::atomic<long> wrong{0};
        std::thread converting([&] {
            // Conversions go on through the stop and a while after it.
            for (long after = 0; after < 2000; after += stopped ? 1 : 0) {
                char out[256] = {};
                const int n = zrp_convert_message_format(dm.data(), ZRP_REPRESENTATION_RAW, out,
                                                         ZRP_REPRESENTATION_STRING, sizeof out - 1);
                wrong += n > 0 && (n != reference_length || memcmp(out, reference, static_cast<size_t>(n)) != 0);
                ++conversions;
            }
        });
        while (conversions < 200) {
            std::this_thread::yield();
        }
        EXPECT_EQ(zrp_stop(5000), 1);
        stopped = true;
        converting.join();
        EXPECT_EQ(wrong.load(), 0) << "a conversion gave something other than the message or an error";
    }
}

class ConnectionLogs : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() / ("zrpclogs_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
        options.message_callback = callback_;
        options.connection_log = 1;
        options.trace = 100;
        options.trace_file_name = "tcpip_output.txt";
        ASSERT_TRUE(start_server(options, port_, rm_));
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    // Reads the log of the last connection on slot conn: every byte received and sent, in order,
    // and the bytes of each send apart.
    void read_log(int conn, Bytes& received, Bytes& sent, std::vector<Bytes>* sends = nullptr) {
        // The probe of start_server took slot 1 first; a later connection reusing it wrote a file
        // of its own. Take the slot's files in name order: the last is the last connection's.
        std::vector<std::filesystem::path> slot_logs;
        char suffix[16];
        snprintf(suffix, sizeof suffix, "_%04x.clg", static_cast<unsigned>(conn));
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            std::string name = entry.path().filename().string();
            if (name.size() == 17 && name.substr(8) == suffix) {
                slot_logs.push_back(entry.path());
            }
            slot0_ = slot0_ || (name.size() == 17 && name.substr(8) == "_0000.clg");
        }
        ASSERT_FALSE(slot_logs.empty());
        std::sort(slot_logs.begin(), slot_logs.end());
        std::ifstream in(slot_logs.back(), std::ios::binary);
        Bytes file{std::istreambuf_iterator<char>(in), {}};
        uint32_t last_time = 0;
        size_t at = 0;
        while (at + 10 <= file.size()) {
            uint32_t time;
            uint16_t direction;
            int32_t count;
            memcpy(&time, &file[at], 4);
            memcpy(&direction, &file[at + 4], 2);
            memcpy(&count, &file[at + 6], 4);
            at += 10;
            EXPECT_GE(time, last_time);
            last_time = time;
            ASSERT_TRUE(direction == 5 || direction == 6);
            ASSERT_GE(count, -1);
            size_t n = count > 0 ? static_cast<size_t>(count) : 0;
            ASSERT_LE(at + n, file.size());
            Bytes& into = direction == 5 ? received : sent;
            into.insert(into.end(), file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + n));
            if (direction == 6 && sends != nullptr) {
                sends->emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + n));
            }
            at += n;
        }
        EXPECT_EQ(at, file.size());
    }
    std::filesystem::path old_, dir_;
    uint16_t port_ = 0;
    const Bytes rm_ = wire_rm(2);
    bool slot0_ = false;
    ZRP_MESSAGE_CALLBACK callback_ = collect;
};

// The connection logs hold, record by record, every byte the connection exchanged.
TEST_F(ConnectionLogs, HoldEveryByteExchanged) {
    Peer peer;
    int conn = handshake(peer, port_, rm_);
    ASSERT_GT(conn, 0);
    const Bytes dm = wire_dm({0x480C, 0x4000, 0x4001});
    ASSERT_TRUE(peer.send(dm));
    inbox().wait_type(ZRP_MSG_TYPE_DM, conn);
    Bytes reply = host_order(wire_dm({0x4A01}));
    ASSERT_EQ(zrp_server_send_message(reply.data(), static_cast<int>(reply.size()), conn), 1);
    ASSERT_EQ(peer.read_message(), wire_dm({0x4A01}));
    ASSERT_TRUE(peer.send(wire(ZRP_MSG_TYPE_FM, {})));
    inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn);
    EXPECT_EQ(zrp_stop(5000), 1);

    Bytes received, sent;
    read_log(conn, received, sent);
    EXPECT_TRUE(slot0_) << "the listening slot has its log";
    EXPECT_EQ(received, concat({wire_im(), dm, wire(ZRP_MSG_TYPE_FM, {})}));
    EXPECT_EQ(sent, concat({rm_, wire_dm({0x4A01})}));
    // With tracing on, the protocol modules wrote their lines.
    EXPECT_GT(std::filesystem::file_size(dir_ / "tcpip_output.txt"), 0u);
}

// The trace of taking the application's messages: after the write signal, a line before each step
// (there may be more work to do) and the result of each message taken, in that order.
TEST_F(ConnectionLogs, TraceMarksEachMessageTakenFromTheApplication) {
    Peer peer;
    int conn = handshake(peer, port_, rm_);
    ASSERT_GT(conn, 0);
    const Bytes reply = host_order(wire_dm({0x4A01}));
    zrp_hold_sends();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(zrp_server_send_message(reply.data(), static_cast<int>(reply.size()), conn), 1);
    }
    zrp_release_sends();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(peer.read_message(), wire_dm({0x4A01})) << i;
    }
    EXPECT_EQ(zrp_stop(5000), 1);

    std::ifstream in(dir_ / "tcpip_output.txt");
    std::vector<std::string> marks;
    for (std::string line; std::getline(in, line);) {
        for (const char* text : {"USER WRITE REQUEST", "Possibly more work to do", "RET - Message handled? 1"}) {
            if (line.size() >= strlen(text) && line.compare(line.size() - strlen(text), std::string::npos, text) == 0) {
                marks.emplace_back(text);
            }
        }
    }
    const std::vector<std::string> three = {
        "USER WRITE REQUEST",       "Possibly more work to do", "RET - Message handled? 1", "Possibly more work to do",
        "RET - Message handled? 1", "Possibly more work to do", "RET - Message handled? 1"};
    EXPECT_NE(std::search(marks.begin(), marks.end(), three.begin(), three.end()), marks.end())
        << "the three messages taken after one write signal";
}

// One trace line split into the function its prefix names and its body (the indentation taken off).
struct TraceLine {
    std::string function;
    std::string body;
};

std::vector<TraceLine> trace_lines(const std::filesystem::path& path) {
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // "%-10s %.4d %-31s |": the file, the line number, the function, then the bar.
        // A name longer than its column is not cut: the fields are told apart by their blanks.
        const size_t bar = line.find(" |");
        if (bar == std::string::npos) {
            continue;
        }
        std::istringstream prefix(line.substr(0, bar));
        std::string file, number, function;
        prefix >> file >> number >> function;
        std::string body = line.substr(bar + 2);
        body.erase(0, body.find_first_not_of(' '));
        lines.push_back({function, body});
    }
    return lines;
}

// The trace of one write signal, step by step: after "USER WRITE REQUEST", each message the thread
// takes is one block of zrp_user_event_handle_write with its lines in order (the message control
// block allocated between "A message exists" and "Allocated a network message CB"), a line of the
// main loop before each step, and the step that finds the queue empty last. No line of the signal's
// turn stands under another function's name than its own.
TEST_F(ConnectionLogs, TraceOfOneWriteSignalIsOneStepPerMessageAndTheEmptyStepLast) {
    Peer peer;
    int conn = handshake(peer, port_, rm_);
    ASSERT_GT(conn, 0);
    const Bytes reply = host_order(wire_dm({0x4A01}));
    for (int messages : {1, 2}) {
        zrp_hold_sends();
        for (int i = 0; i < messages; ++i) {
            ASSERT_EQ(zrp_server_send_message(reply.data(), static_cast<int>(reply.size()), conn), 1);
        }
        zrp_release_sends();
        for (int i = 0; i < messages; ++i) {
            ASSERT_EQ(peer.read_message(), wire_dm({0x4A01})) << messages << " " << i;
        }
    }
    EXPECT_EQ(zrp_stop(5000), 1);

    const char* const MAIN = "zrp_network_thread_main";
    const char* const STEP = "zrp_user_event_handle_write";
    const std::vector<std::string> message_step = {
        "Possibly more work to do",
        "{",
        "IN     data = *",
        "A message exists",
        "Allocated a network message CB",
        "Process the user message",
        "Not a raw message",
        "Network message",
        "Queued - written with the rest of the turn's messages for the connection",
        "RET - Message handled? 1",
        "}"};
    const std::vector<std::string> empty_step = {
        "Possibly more work to do", "{", "IN     data = *", "No message/no resources", "RET - Message handled? 0", "}"};
    const std::vector<TraceLine> lines = trace_lines(dir_ / "tcpip_output.txt");
    // The signals' turns: from "USER WRITE REQUEST" to the main loop's next wait.
    std::vector<std::vector<TraceLine>> turns;
    for (const TraceLine& line : lines) {
        if (line.function == MAIN && line.body == "USER WRITE REQUEST") {
            turns.emplace_back();
        } else if (!turns.empty() && line.function == MAIN && line.body == "Waiting for some work to do...") {
            turns.back().push_back({"", "(end)"});
        } else if (!turns.empty() && (turns.back().empty() || turns.back().back().body != "(end)")) {
            turns.back().push_back(line);
        }
    }
    std::vector<int> matched;
    std::string seen;  // every turn's steps, for the failure's text
    for (const std::vector<TraceLine>& turn : turns) {
        std::vector<std::string> steps;  // the main loop's lines and the steps' own
        bool allocated_inside = true;
        for (size_t i = 0; i < turn.size(); ++i) {
            const TraceLine& line = turn[i];
            if (line.function == MAIN) {
                EXPECT_TRUE(line.body == "Possibly more work to do" ||
                            line.body == "Network event updated used sockets")
                    << "under the main loop: " << line.body;
                if (line.body == "Possibly more work to do") {
                    steps.push_back(line.body);
                }
            } else if (line.function == STEP) {
                steps.push_back(line.body.rfind("IN     data = ", 0) == 0 ? "IN     data = *" : line.body);
                if (line.body == "A message exists") {
                    allocated_inside = allocated_inside && i + 1 < turn.size() &&
                                       turn[i + 1].function == "zrp_alloc_message_cb" && turn[i + 1].body == "{";
                }
            }
        }
        for (const std::string& step : steps) {
            seen += step + "\n";
        }
        seen += "--\n";
        for (int messages : {1, 2}) {
            std::vector<std::string> expected;
            for (int i = 0; i < messages; ++i) {
                expected.insert(expected.end(), message_step.begin(), message_step.end());
            }
            expected.insert(expected.end(), empty_step.begin(), empty_step.end());
            if (steps == expected) {
                matched.push_back(messages);
                EXPECT_TRUE(allocated_inside) << messages << " messages: the allocation's block is not the step's";
            }
        }
    }
    EXPECT_NE(std::find(matched.begin(), matched.end(), 1), matched.end()) << "one message after one signal:\n" << seen;
    EXPECT_NE(std::find(matched.begin(), matched.end(), 2), matched.end()) << "two messages after one signal";
}

// What the library takes off a connection it closes in error, and drops, is on record too.
TEST_F(ConnectionLogs, HoldTheBytesDrainedAtAClose) {
    Peer peer;
    ASSERT_TRUE(peer.connect_to(port_));
    // A DM before the IM breaks the rules; a thousand bytes more follow it in the same write.
    const Bytes all = concat({wire_dm({0x4801, 0x4000, 0x4001, 0x4002}), Bytes(1005, 0x33)});
    ASSERT_EQ(all.size(), 1017u);
    ASSERT_TRUE(peer.send(all));
    EXPECT_EQ(peer.read_message(), wire_em(ZRP_PROT_ERR_DM_BEFORE_IM));
    EXPECT_EQ(peer.wait_eof(), 0);
    int conn = inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE).conn;
    ASSERT_GT(conn, 0);
    EXPECT_EQ(zrp_stop(5000), 1);

    Bytes received, sent;
    read_log(conn, received, sent);
    EXPECT_EQ(received, all);
    EXPECT_EQ(sent, wire_em(ZRP_PROT_ERR_DM_BEFORE_IM));
}

// What the application answers each DM with, in host order; sent from the callback itself, so
// that every answer is queued before the network thread writes the first.
std::vector<Bytes> g_answers;

void answer_dms(void* message, int length, int conn_id, uint32_t context) {
    collect(message, length, conn_id, context);
    if (length > 0 && static_cast<const uint8_t*>(message)[0] == ZRP_MSG_TYPE_DM) {
        for (const Bytes& answer : g_answers) {
            zrp_server_send_message(answer.data(), static_cast<int>(answer.size()), conn_id);
        }
    }
}

class AnsweredConnection : public ConnectionLogs {
protected:
    AnsweredConnection() { callback_ = answer_dms; }
    void TearDown() override {
        zrp_stop(5000);  // a test that failed early left the callback running
        g_answers.clear();
        ConnectionLogs::TearDown();
    }
};

// The answers the application queues for a connection together leave in one send, as one
// record of the connection log.
TEST_F(AnsweredConnection, AnswersQueuedTogetherLeaveInOneSend) {
    const Bytes thx = wire_dm({0x4A1D, 0x4000, 0x4001});
    const Bytes mis = wire_dm({0x4A0F, 0x4000});
    g_answers = {host_order(thx), host_order(mis)};
    Peer peer;
    const int conn = handshake(peer, port_, rm_);
    ASSERT_GT(conn, 0);
    ASSERT_TRUE(peer.send(wire_dm({0x480C})));
    EXPECT_EQ(peer.read_n(thx.size() + mis.size()), concat({thx, mis}));
    EXPECT_EQ(zrp_stop(5000), 1);

    Bytes received, sent;
    std::vector<Bytes> sends;
    read_log(conn, received, sent, &sends);
    EXPECT_EQ(sends, (std::vector<Bytes>{rm_, concat({thx, mis})}));
}

// Where the callback's answers go besides the asker: the connections a broadcast reaches.
std::vector<int> g_broadcast_to;

// Answers a DM with a broadcast: every answer to every connection of g_broadcast_to in turn, as
// the server sends a phase's results (the first message to each client, then the second, ...).
void broadcast_answers(void* message, int length, int conn_id, uint32_t context) {
    collect(message, length, conn_id, context);
    if (length > 0 && static_cast<const uint8_t*>(message)[0] == ZRP_MSG_TYPE_DM) {
        for (const Bytes& answer : g_answers) {
            for (int to : g_broadcast_to) {
                zrp_server_send_message(answer.data(), static_cast<int>(answer.size()), to);
            }
        }
    }
}

class BroadcastConnections : public AnsweredConnection {
protected:
    BroadcastConnections() { callback_ = broadcast_answers; }
    void TearDown() override {
        zrp_stop(5000);
        g_broadcast_to.clear();
        AnsweredConnection::TearDown();
    }
    // Three peers through their handshakes, and count answers: host order in g_answers, wire order
    // in wire_answers_.
    void connect_peers(Peer (&peers)[3], int (&conns)[3], int count = 5) {
        for (int i = 0; i < 3; ++i) {
            conns[i] = handshake(peers[i], port_, rm_);
            ASSERT_GT(conns[i], 0);
        }
        for (int i = 0; i < count; ++i) {
            const Bytes dm = wire_dm(
                {static_cast<uint16_t>(0x4A01 + i % 16), 0x4000, static_cast<uint16_t>(0x4B41 + i % 26), 0x4001});
            wire_answers_ = concat({wire_answers_, dm});
            g_answers.push_back(host_order(dm));
        }
    }
    // Each peer has every answer in order, in at most most_sends sends after its RM.
    void expect_answers(Peer (&peers)[3], const int (&conns)[3], size_t most_sends) {
        for (Peer& peer : peers) {
            EXPECT_TRUE(peer.read_n(wire_answers_.size()) == wire_answers_) << "answers lost, mixed or late";
        }
        EXPECT_EQ(zrp_stop(5000), 1);
        for (int conn : conns) {
            Bytes received, sent;
            std::vector<Bytes> sends;
            read_log(conn, received, sent, &sends);
            EXPECT_TRUE(sent == concat({rm_, wire_answers_})) << "connection " << conn;
            EXPECT_LE(sends.size(), 1 + most_sends) << "connection " << conn;
        }
    }
    // count answers broadcast from the callback to the three peers, for a DM of the first: each peer
    // has them all, in order, in at most most_sends sends.
    void broadcast_from_the_callback(int count, size_t most_sends) {
        Peer peers[3];
        int conns[3];
        connect_peers(peers, conns, count);
        g_broadcast_to.assign(std::begin(conns), std::end(conns));
        ASSERT_TRUE(peers[0].send(wire_dm({0x480C})));
        expect_answers(peers, conns, most_sends);
    }
    Bytes wire_answers_;
};

// A broadcast queued in one step, each connection's messages between the others', leaves in one
// send to each connection.
TEST_F(BroadcastConnections, ABroadcastQueuedInOneStepLeavesInOneSendAConnection) { broadcast_from_the_callback(5, 1); }

// A broadcast of more messages than the network thread takes in a turn (its share, then the
// sockets' turns, then the rest): every connection still gets every message in order, and the
// messages held over a turn's end leave at the latest with the next turn's.
TEST_F(BroadcastConnections, ABroadcastLongerThanATurnArrivesWholeAndInOrder) {
    broadcast_from_the_callback(300, 4);  // 900 messages: four turns' shares
}

// The same broadcast from the application's own thread, held until it is all queued (a nested
// hold releasing last), leaves the same way.
TEST_F(BroadcastConnections, HeldSendsFromTheApplicationsThreadLeaveTogether) {
    Peer peers[3];
    int conns[3];
    connect_peers(peers, conns);
    zrp_release_sends();  // a release without a hold does nothing
    zrp_hold_sends();
    zrp_hold_sends();
    for (const Bytes& answer : g_answers) {
        for (int conn : conns) {
            ASSERT_EQ(zrp_server_send_message(answer.data(), static_cast<int>(answer.size()), conn), 1);
        }
    }
    zrp_release_sends();
    zrp_release_sends();
    expect_answers(peers, conns, 1);
}

// The library's end of peer's connection: the descriptor in this process whose peer is it.
int library_end_of(const Peer& peer) {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&mine), &length) != 0) {
        return -1;
    }
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in theirs{};
        length = sizeof theirs;
        if (fd != peer.fd() && getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) == 0 &&
            theirs.sin_port == mine.sin_port && theirs.sin_addr.s_addr == mine.sin_addr.s_addr) {
            return fd;
        }
    }
    return -1;
}

// Answers of every size to a peer that reads only once everything it can hold has come, through
// a small send buffer: sends take part of a message, or of several, and go on where they
// stopped once there is room; the peer gets every byte in order, and the log holds what went out.
TEST_F(AnsweredConnection, AnswersOfEverySizeGoOnWhereAPartSendStopped) {
    Bytes expected;
    std::set<size_t> ends;  // where each message ends in what the connection sends
    ends.insert(rm_.size());
    for (int i = 0; i < 100; ++i) {
        // 1 to 2000 tokens (messages of 6 bytes to 4 KiB, gathered or not), and every seventh of
        // 40 KiB, which the socket takes in parts.
        std::vector<uint16_t> tokens(static_cast<size_t>(i % 7 == 3 ? 20000 : 1 + (i * 397) % 2000));
        for (size_t k = 0; k < tokens.size(); ++k) {
            tokens[k] = static_cast<uint16_t>(0x4000 + (i + k) % 256);
        }
        const Bytes dm = wire_dm(tokens);
        expected.insert(expected.end(), dm.begin(), dm.end());
        ends.insert(rm_.size() + expected.size());
        g_answers.push_back(host_order(dm));
    }
    Peer peer;
    const int conn = handshake(peer, port_, rm_);
    ASSERT_GT(conn, 0);
    const int hold = 64 * 1024;
    peer.set_receive_buffer(hold);
    const int library_end = library_end_of(peer);
    ASSERT_GE(library_end, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(library_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_GT(expected.size(), 4u * static_cast<size_t>(hold));
    ASSERT_TRUE(peer.send(wire_dm({0x480C})));
    // Once the peer's buffer is full, the library's sends find no room.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    int unread = 0;
    while ((ioctl(peer.fd(), FIONREAD, &unread) != 0 || unread < hold / 2) && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_GE(unread, hold / 2);
    const Bytes got = peer.read_n(expected.size(), 60000);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the answers arrived out of order or mixed";
    EXPECT_EQ(zrp_stop(5000), 1);

    Bytes received, sent;
    std::vector<Bytes> sends;
    read_log(conn, received, sent, &sends);
    EXPECT_TRUE(sent == concat({rm_, expected}));
    // How many sends stopped inside a message, and the most messages one send finished: every answer
    // was queued before the first send, so the small ones at the start leave together whatever the
    // peer's pace (which only decides how often a large one is taken in parts).
    size_t at = 0, within = 0, most_finished = 0;
    for (const Bytes& bytes : sends) {
        const size_t from = at;
        at += bytes.size();
        within += ends.count(at) == 0;
        most_finished = std::max<size_t>(
            most_finished, static_cast<size_t>(std::distance(ends.upper_bound(from), ends.upper_bound(at))));
    }
    EXPECT_GT(within, 0u) << "no send stopped inside a message";
    EXPECT_GE(most_finished, 2u) << "small answers were sent one by one";
}

// The network thread runs under the batch policy: a wake-up of it does not preempt the thread
// that woke it. The application's threads keep theirs.
TEST(Lifecycle, TheNetworkThreadAloneRunsAsABatchThread) {
    auto batch_threads = [] {
        int batch = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
            batch += sched_getscheduler(tid) == SCHED_BATCH;
        }
        return batch;
    };
    ASSERT_EQ(batch_threads(), 0);
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    ASSERT_EQ(zrp_start(&options), 1);
    EXPECT_EQ(batch_threads(), 1);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_EQ(zrp_stop(5000), 1);
}

}  // namespace
