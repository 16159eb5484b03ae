// The library against peers that flood, never read, stall or misbehave, and against an application
// that stops or aborts in the middle of it: every connection's lifetime stays bounded and exact.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "harness.h"

using namespace zrptest;

namespace {

const Bytes kRm = wire_rm(2);

// The application's callback for these tests: it counts every call, notes a call that starts after
// the application was told the library has stopped, can be made slow, and hands everything but
// the flooding connection's DMs to the inbox (a flood would fill it).
struct Calls {
    std::atomic<long> count{0};
    std::atomic<long> flood_dms{0};
    std::atomic<int> flood_conn{-1};
    std::atomic<bool> stopped{false};
    std::atomic<long> after_stop{0};
    std::atomic<int> slow_ms{0};
    std::atomic<bool> hold{false};   // the next call waits inside until released
    std::atomic<bool> held{false};   // a call is waiting inside
    std::atomic<int> end_inside{0};  // the next DM call ends the library: 1 abort, 2 stop
    std::atomic<bool> end_returned{false};
    std::atomic<int> end_result{-1};  // what zrp_stop gave there
    void reset() {
        count = 0;
        flood_dms = 0;
        flood_conn = -1;
        stopped = false;
        after_stop = 0;
        slow_ms = 0;
        hold = false;
        held = false;
        end_inside = 0;
        end_returned = false;
        end_result = -1;
    }
};
Calls g_calls;

void counting_callback(void* message, int length, int conn_id, uint32_t context) {
    ++g_calls.count;
    if (g_calls.stopped) {
        ++g_calls.after_stop;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(message);
    bool dm = length > 0 && bytes[0] == ZRP_MSG_TYPE_DM;
    if (g_calls.hold.exchange(false)) {
        g_calls.held = true;
        while (g_calls.held) {
            std::this_thread::yield();
        }
    }
    if (int how = dm ? g_calls.end_inside.exchange(0) : 0) {
        if (how == 1) {
            zrp_abort();
        } else {
            g_calls.end_result = zrp_stop(1000);
        }
        g_calls.end_returned = true;
    }
    if (int ms = g_calls.slow_ms.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // an application that is slow
    }
    if (dm && conn_id == g_calls.flood_conn) {
        ++g_calls.flood_dms;
        return;
    }
    collect(message, length, conn_id, context);
}

// count one-token DMs in wire order, back to back.
Bytes many_dms(int count) {
    Bytes all;
    for (int i = 0; i < count; ++i) {
        Bytes dm = wire_dm({static_cast<uint16_t>(i)});
        all.insert(all.end(), dm.begin(), dm.end());
    }
    return all;
}

// The threads of this process, as the system lists them (reading the list synchronises with no
// thread of the process).
size_t thread_count() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        count += entry.is_directory();
    }
    return count;
}

// A peer that sends DMs as fast as the connection takes them, from a thread of its own, until it
// is told to stop, its connection fails, or it has sent its bounded number.
class Flooder {
public:
    Flooder(Peer& peer, long max_messages = 2000000) : peer_(peer) {
        thread_ = std::thread([this, max_messages] {
            Bytes burst;
            for (int i = 0; i < 64; ++i) {
                Bytes dm = wire_dm({0x4801, static_cast<uint16_t>(i)});
                burst.insert(burst.end(), dm.begin(), dm.end());
            }
            for (long sent = 0; sent < max_messages && !stop_; sent += 64) {
                if (::send(peer_.fd(), burst.data(), burst.size(), MSG_NOSIGNAL) <= 0) {
                    break;
                }
            }
        });
    }
    ~Flooder() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            shutdown(peer_.fd(), SHUT_RDWR);  // unblocks a send that waits for room
            thread_.join();
        }
    }

private:
    Peer& peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Hostile : public ::testing::Test {
protected:
    void SetUp() override { g_calls.reset(); }
    void start(uint8_t representation = ZRP_REPRESENTATION_HOST_ORDER) {
        ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, representation);
        options.message_callback = counting_callback;
        ASSERT_TRUE(start_server(options, port_, kRm));
        started_ = true;
    }
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(zrp_stop(5000), 1);
        }
        // A thread left running by a stop that timed out has ended once a start succeeds again.
        ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
        EXPECT_TRUE(eventually([&] { return zrp_start(&options) == 1; }, 10000));
        zrp_stop(5000);
    }
    // A peer through the handshake that then floods; returns once the flood is being delivered.
    int start_flood(Peer& peer, std::unique_ptr<Flooder>& flooder) {
        int conn = handshake(peer, port_, kRm);
        g_calls.flood_conn = conn;
        flooder = std::make_unique<Flooder>(peer);
        EXPECT_TRUE(eventually([] { return g_calls.flood_dms > 2000; })) << "the flood is delivered";
        return conn;
    }
    uint16_t port_ = 0;
    bool started_ = false;
};

TEST_F(Hostile, StopDuringAFloodEndsTheThreadAndTheCallbackForGood) {
    start();
    Peer peer;
    std::unique_ptr<Flooder> flooder;
    ASSERT_GT(start_flood(peer, flooder), 0);
    int rc = zrp_stop(1000);
    g_calls.stopped = true;
    started_ = false;
    EXPECT_EQ(rc, 1) << "the stop is seen however busy the flooding socket is";
    // The library's end closes the flooder's connection: the peer sees it.
    flooder->stop();
    EXPECT_EQ(g_calls.after_stop.load(), 0) << "no callback once zrp_stop has returned";
}

TEST_F(Hostile, StopThatTimesOutInASlowCallbackStartsNoFurtherCall) {
    start();
    Peer peer;
    std::unique_ptr<Flooder> flooder;
    ASSERT_GT(start_flood(peer, flooder), 0);
    g_calls.hold = true;
    ASSERT_TRUE(eventually([] { return g_calls.held.load(); })) << "a call waits inside the callback";
    EXPECT_EQ(zrp_stop(200), 0) << "still running at the time-out";
    g_calls.stopped = true;
    started_ = false;
    long calls = g_calls.count;
    g_calls.held = false;  // the callback returns; the flood goes on
    // The thread ends by itself once its callback has returned: the next start waits for that.
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    EXPECT_TRUE(eventually([&] { return zrp_start(&options) == 1; }, 10000));
    EXPECT_EQ(zrp_stop(5000), 1);
    flooder->stop();
    EXPECT_EQ(g_calls.count.load(), calls) << "no call started after zrp_stop returned";
    EXPECT_EQ(g_calls.after_stop.load(), 0);
}

// A stop that times out at once while a peer floods hands the library's state over to the thread
// that is still running; the stopping side touches none of it afterwards, however soon the thread
// ends and frees it, and the library starts again once that thread has ended. Round after round,
// so that the thread's end falls on every side of the hand-over (AddressSanitizer and
// ThreadSanitizer see a read of what the thread freed).
TEST_F(Hostile, StopThatTimesOutDuringAFloodTouchesNothingTheThreadFrees) {
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        g_calls.reset();
        ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
        options.message_callback = counting_callback;
        // The previous round's thread may still be ending: a start waits for it, or fails until then.
        ASSERT_TRUE(eventually([&] { return start_server(options, port_, kRm); }, 10000));
        const size_t threads = thread_count() - 1;  // all but the network thread
        Peer peer;
        std::unique_ptr<Flooder> flooder;
        ASSERT_GT(start_flood(peer, flooder), 0);
        int rc = zrp_stop(0);
        EXPECT_TRUE(rc == 0 || rc == 1) << rc;
        // Nothing here synchronises with the library until its thread and the flooder (whose
        // connection the thread's end closes) are gone: a read of the state the thread freed is
        // then a race the sanitizer sees, whenever the thread freed it.
        EXPECT_TRUE(eventually([&] { return thread_count() == threads; }, 10000)) << "the thread ends";
        flooder->stop();
    }
    started_ = false;
}

TEST_F(Hostile, AbortWaitsOnlyForTheCallbackThatRuns) {
    start();
    Peer peer;
    int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    // The first DM's call is held while forty more and the end of the stream arrive; then every
    // call is slow, and the library has all of them to deliver at once.
    const Bytes rest = many_dms(40);
    long before = g_calls.count;
    g_calls.hold = true;
    ASSERT_TRUE(peer.send(wire_dm({0x4444})));
    ASSERT_TRUE(eventually([] { return g_calls.held.load(); }));
    ASSERT_TRUE(peer.send(rest));
    shutdown(peer.fd(), SHUT_WR);
    g_calls.slow_ms = 50;
    g_calls.held = false;
    ASSERT_TRUE(eventually([&] { return g_calls.count >= before + 3; }));
    long at_abort = g_calls.count;
    zrp_abort();
    g_calls.stopped = true;
    started_ = false;
    EXPECT_LE(g_calls.count - at_abort, 1) << "at most the call that was starting as abort began";
    EXPECT_EQ(g_calls.after_stop.load(), 0);
}

TEST_F(Hostile, AbortOrStopFromInsideTheCallbackReturns) {
    start();
    for (int how : {1, 2}) {  // zrp_abort, then zrp_stop
        SCOPED_TRACE(how == 1 ? "abort" : "stop");
        if (how == 2) {
            ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
            options.message_callback = counting_callback;
            // The first library's thread has ended once a new start succeeds.
            ASSERT_TRUE(eventually([&] { return start_server(options, port_, kRm); }, 10000));
            g_calls.reset();
        }
        Peer peer;
        int conn = handshake(peer, port_, kRm);
        ASSERT_GT(conn, 0);
        g_calls.end_inside = how;
        long before = g_calls.count;
        ASSERT_TRUE(peer.send(many_dms(40)));
        ASSERT_TRUE(eventually([] { return g_calls.end_returned.load(); })) << "it did not wait for itself";
        g_calls.stopped = true;
        // The thread ends by itself after the callback: its socket closes.
        EXPECT_EQ(peer.wait_eof(), 0);
        EXPECT_EQ(g_calls.count - before, 1) << "no call after the one that ended the library";
        EXPECT_EQ(g_calls.after_stop.load(), 0);
        if (how == 2) {
            EXPECT_EQ(g_calls.end_result.load(), 0) << "zrp_stop from the callback: the thread still runs";
        }
    }
    started_ = false;
}

}  // namespace

namespace {

// Queues count messages of about 60 KB for conn; the peer is not reading.
void fill(int conn, int count) {
    for (int i = 0; i < count; ++i) {
        Bytes host = host_order(wire(ZRP_MSG_TYPE_DM, Bytes(60000, static_cast<uint8_t>(i))));
        ASSERT_EQ(zrp_server_send_message(host.data(), static_cast<int>(host.size()), conn), 1);
    }
}

TEST_F(Hostile, SlotReportedClosedIsTheNextGivenOutWhileItsErrorMessageWaits) {
    start();
    Peer stuck;
    stuck.set_receive_buffer(4096);
    int conn = handshake(stuck, port_, kRm);
    ASSERT_EQ(conn, 1);
    // More than the socket buffers hold (4 MB at most here), less than the connection's queue limit.
    fill(conn, 100);
    // Data reaches the peer once the thread has taken the messages (all of them in one go).
    ASSERT_FALSE(stuck.quiet(kWaitMs));
    ASSERT_TRUE(stuck.send(wire_rm(1)));  // breaks the rules: closed in error behind its queue
    EXPECT_EQ(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn).err(), 0u);
    reset_inbox();
    for (int round = 0; round < 2; ++round) {
        Peer next;
        EXPECT_EQ(handshake(next, port_, kRm), 1) << "the index reported closed is free, round " << round;
        next.close_now();
        inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, 1);
        reset_inbox();
    }
}

}  // namespace

namespace {

TEST_F(Hostile, PeerThatNeverReadsIsClosedAsAWriteErrorOnceItsQueueIsFull) {
    start();
    Peer deaf;
    deaf.set_receive_buffer(4096);
    int conn = handshake(deaf, port_, kRm);
    ASSERT_EQ(conn, 1);
    // The application goes on sending to it; the library keeps no more than its queue limit (8 MiB)
    // and the socket buffers (4 MiB at most here) before it gives the connection up.
    const Bytes host = host_order(wire(ZRP_MSG_TYPE_DM, Bytes(60000, 0x5A)));
    size_t sent = 0;
    Delivered failed;
    while (sent < 64u * 1024u * 1024u && failed.bytes.empty()) {
        ASSERT_EQ(zrp_server_send_message(host.data(), static_cast<int>(host.size()), conn), 1);
        sent += host.size();
        failed = inbox().wait_local(ZRP_LOCAL_EVENT_WRITE, conn, 0);
    }
    if (failed.bytes.empty()) {
        failed = inbox().wait_local(ZRP_LOCAL_EVENT_WRITE, conn);
    }
    ASSERT_FALSE(failed.bytes.empty()) << "no WRITE report after " << sent << " bytes";
    EXPECT_EQ(failed.err(), 10055u) << "no buffer space";
    // The slot is free again for the next connection, and nothing more is reported for the old one.
    Peer next;
    EXPECT_EQ(handshake(next, port_, kRm), 1);
    for (const Delivered& d : inbox().for_conn(1)) {
        EXPECT_FALSE(d.is_local() && d.event() == ZRP_LOCAL_EVENT_CLOSE) << "the WRITE report was its end";
    }
}

// What the library holds for a connection, read from the application's thread while the network
// thread queues and writes: it climbs to the queue limit for a peer that never reads, and falls to
// nothing once the connection is given up, or once a reading peer has taken everything.
TEST_F(Hostile, BytesHeldForAConnectionAreTheChargeOfItsQueueLimit) {
    EXPECT_EQ(zrp_server_queued_bytes(1), 0u) << "not started";
    start();
    for (int bad : {-1, 0, 50}) {
        EXPECT_EQ(zrp_server_queued_bytes(bad), 0u) << bad;
    }
    Peer deaf;
    deaf.set_receive_buffer(4096);
    const int conn = handshake(deaf, port_, kRm);
    ASSERT_GT(conn, 0);
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_bytes(conn) == 0; })) << "the RM has gone";
    const Bytes host = host_order(wire(ZRP_MSG_TYPE_DM, Bytes(60000, 0x5A)));
    constexpr uint64_t kLimit = 8u * 1024u * 1024u;
    uint64_t most = 0;
    size_t sent = 0;
    Delivered failed;
    while (sent < 64u * 1024u * 1024u && failed.bytes.empty()) {
        ASSERT_EQ(zrp_server_send_message(host.data(), static_cast<int>(host.size()), conn), 1);
        sent += host.size();
        most = std::max(most, zrp_server_queued_bytes(conn));
        failed = inbox().wait_local(ZRP_LOCAL_EVENT_WRITE, conn, 0);
    }
    if (failed.bytes.empty()) {
        failed = inbox().wait_local(ZRP_LOCAL_EVENT_WRITE, conn);
    }
    ASSERT_FALSE(failed.bytes.empty()) << "no WRITE report after " << sent << " bytes";
    // Each message is charged a little more than its 60 004 bytes: the last readings before the
    // close were within three messages of the limit.
    EXPECT_GT(most, kLimit - 3 * 64u * 1024u) << "the most read while the queue filled";
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_bytes(conn) == 0; }))
        << "still " << zrp_server_queued_bytes(conn) << " bytes held after the close";

    // A peer that reads: what is held goes as it takes the messages.
    Peer reader;
    const int reading = handshake(reader, port_, kRm);
    ASSERT_GT(reading, 0);
    const Bytes small = host_order(wire_dm({0x4801, 0x4802}));
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(zrp_server_send_message(small.data(), static_cast<int>(small.size()), reading), 1);
    }
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(reader.read_message(), wire_dm({0x4801, 0x4802})) << i;
    }
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_bytes(reading) == 0; }));
}

// What the library holds back for a connection because its socket would not take it, beside all it
// holds: what the application has just handed over and the network thread has not written yet is not
// held back, a peer that reads is held nothing back once it has read, and a peer that reads nothing is
// held back everything that stays queued for it, until the connection is given up.
TEST_F(Hostile, BytesHeldBackAreOnlyThoseASocketWouldNotTake) {
    EXPECT_EQ(zrp_server_blocked_bytes(1), 0u) << "not started";
    start();
    for (int bad : {-1, 0, 50}) {
        EXPECT_EQ(zrp_server_blocked_bytes(bad), 0u) << bad;
    }
    Peer reader;
    const int reading = handshake(reader, port_, kRm);
    ASSERT_GT(reading, 0);
    const Bytes burst = host_order(wire(ZRP_MSG_TYPE_DM, Bytes(16000, 0x5A)));
    zrp_hold_sends();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(zrp_server_send_message(burst.data(), static_cast<int>(burst.size()), reading), 1);
    }
    EXPECT_GT(zrp_server_queued_bytes(reading), 10u * burst.size()) << "held for the network thread";
    EXPECT_EQ(zrp_server_blocked_bytes(reading), 0u) << "nothing has been refused by the socket";
    zrp_release_sends();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(reader.read_message().size(), burst.size()) << i;
    }
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_bytes(reading) == 0; }));
    EXPECT_EQ(zrp_server_blocked_bytes(reading), 0u);

    Peer deaf;
    deaf.set_receive_buffer(4096);
    const int conn = handshake(deaf, port_, kRm);
    ASSERT_GT(conn, 0);
    const Bytes host = host_order(wire(ZRP_MSG_TYPE_DM, Bytes(60000, 0x5A)));
    uint64_t most = 0;
    // The system's socket buffers take up to a few MiB before the socket refuses more.
    for (int i = 0; i < 130 && most < 1024u * 1024u; ++i) {
        ASSERT_EQ(zrp_server_send_message(host.data(), static_cast<int>(host.size()), conn), 1);
        if (i % 10 == 9) {
            eventually([&] { return zrp_server_blocked_bytes(conn) > most || zrp_server_queued_bytes(conn) == 0; });
            most = std::max(most, zrp_server_blocked_bytes(conn));
        }
    }
    // The network thread may still be taking what was sent (slowly in a sanitizer's build).
    EXPECT_TRUE(eventually([&] { return zrp_server_blocked_bytes(conn) >= 1024u * 1024u; }))
        << "what stays queued for a peer that reads nothing is held back: " << zrp_server_blocked_bytes(conn) << " of "
        << zrp_server_queued_bytes(conn) << " bytes, " << most << " at most before";
    EXPECT_LE(zrp_server_blocked_bytes(conn), zrp_server_queued_bytes(conn) + host.size() + 4096u);
    EXPECT_EQ(zrp_server_blocked_bytes(reading), 0u) << "the reader is held nothing back meanwhile";
    deaf.close_now();
    EXPECT_TRUE(eventually([&] { return zrp_server_blocked_bytes(conn) == 0; })) << "once given up";
}

// How long what the library holds for a connection has waited: bytes written at once read as young
// (nothing is held once the peer has read them, and what the application has just handed over and
// the network thread has not taken is not the connection's), and bytes behind a peer that stopped
// reading read as old, their age growing with the time since the oldest of them was queued, until
// the connection is given up.
TEST_F(Hostile, QueuedAgeIsThatOfTheOldestUnwrittenByte) {
    EXPECT_EQ(zrp_server_queued_age_ms(1), 0u) << "not started";
    start();
    for (int bad : {-1, 0, 50}) {
        EXPECT_EQ(zrp_server_queued_age_ms(bad), 0u) << bad;
    }
    Peer reader;
    const int reading = handshake(reader, port_, kRm);
    ASSERT_GT(reading, 0);
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_bytes(reading) == 0; })) << "the RM has gone";
    EXPECT_EQ(zrp_server_queued_age_ms(reading), 0u) << "nothing waits";
    const Bytes burst = host_order(wire(ZRP_MSG_TYPE_DM, Bytes(16000, 0x5A)));
    zrp_hold_sends();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(zrp_server_send_message(burst.data(), static_cast<int>(burst.size()), reading), 1);
    }
    EXPECT_EQ(zrp_server_queued_age_ms(reading), 0u) << "handed over, not yet the connection's";
    zrp_release_sends();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(reader.read_message().size(), burst.size()) << i;
    }
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_bytes(reading) == 0; }));
    EXPECT_EQ(zrp_server_queued_age_ms(reading), 0u) << "everything read";

    Peer deaf;
    deaf.set_receive_buffer(4096);
    const int conn = handshake(deaf, port_, kRm);
    ASSERT_GT(conn, 0);
    const auto first_sent = std::chrono::steady_clock::now();
    const Bytes host = host_order(wire(ZRP_MSG_TYPE_DM, Bytes(60000, 0x5A)));
    // Until the system's socket buffers take no more: then some of it stays queued in the library.
    for (int i = 0; i < 130 && zrp_server_blocked_bytes(conn) == 0; ++i) {
        ASSERT_EQ(zrp_server_send_message(host.data(), static_cast<int>(host.size()), conn), 1);
        if (i % 10 == 9) {
            eventually([&] { return zrp_server_blocked_bytes(conn) > 0 || zrp_server_queued_bytes(conn) == 0; }, 500);
        }
    }
    EXPECT_TRUE(eventually([&] { return zrp_server_blocked_bytes(conn) > 0; })) << "the socket is full";
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_age_ms(conn) >= 300u; }, 10000))
        << "what waits for a peer that reads nothing grows old: " << zrp_server_queued_age_ms(conn) << " ms";
    const uint32_t age = zrp_server_queued_age_ms(conn);
    const auto since_first =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_sent).count();
    EXPECT_LE(age, static_cast<uint32_t>(since_first) + 20u) << "no older than the first message sent";
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_age_ms(conn) > age; }, 10000)) << "and older still";
    EXPECT_EQ(zrp_server_queued_age_ms(reading), 0u) << "the reader's bytes are young meanwhile";
    deaf.close_now();
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_age_ms(conn) == 0; })) << "once given up";
}

// The process's resident memory, kB: now (VmRSS) or at its peak (VmHWM).
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

// How much more resident memory a build's allocator and sanitizer runtime take for the same heap:
// the sanitizers keep shadow memory and metadata beside every block, and AddressSanitizer holds
// freed blocks back for a while.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kResidentPerHeapByte = 6;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long kResidentPerHeapByte = 6;
#else
constexpr long kResidentPerHeapByte = 1;
#endif
#else
constexpr long kResidentPerHeapByte = 1;
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ZRPTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZRPTEST_ASAN 1
#endif
#endif
#ifdef ZRPTEST_ASAN
// AddressSanitizer keeps freed blocks back (256 MiB of them by default) to catch their use after
// the free. Every message that has gone out would stay resident there, a million of them when
// small messages leave a few thousand to a send, and be counted against the queue limit below:
// this binary keeps 32 MiB back.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }
#endif

// A peer that never reads is sent messages of one size until the library gives its connection up;
// the process's resident memory grows by the peak of what the library held for it then. The queue
// limit counts every byte a queued message keeps in memory, so the peak stays near the limit
// whatever the size of the messages (4-byte messages held forty times the limit when only their
// wire bytes were counted). One size a test, so that each starts from a heap of its own; the
// figures are printed for the limits document.
class NeverReads : public Hostile, public ::testing::WithParamInterface<size_t> {};

TEST_P(NeverReads, PeerCostsTheQueueLimitWhateverTheMessageSize) {
    const size_t size = GetParam();
    start();
    Peer deaf;
    deaf.set_receive_buffer(4096);
    int conn = handshake(deaf, port_, kRm);
    ASSERT_GT(conn, 0);
    const Bytes host = host_order(wire(ZRP_MSG_TYPE_DM, Bytes(size - ZRP_MSG_HDR_SIZE, 0x5A)));
    // From here the peak is what this connection made the process hold.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before_kb = status_kb("VmRSS");
    // Bounded: 64 times the limit in message bytes, or 4 million messages.
    const size_t most = std::min<size_t>(64u * 8u * 1024u * 1024u / size, 4000000u);
    const size_t look_every = std::max<size_t>(1, 4096 / size);
    size_t sent = 0;
    Delivered failed;
    while (sent < most && failed.bytes.empty()) {
        ASSERT_EQ(zrp_server_send_message(host.data(), static_cast<int>(host.size()), conn), 1);
        if (++sent % look_every == 0) {
            failed = inbox().wait_local(ZRP_LOCAL_EVENT_WRITE, conn, 0);
        }
    }
    if (failed.bytes.empty()) {
        failed = inbox().wait_local(ZRP_LOCAL_EVENT_WRITE, conn);
    }
    const long peak_kb = status_kb("VmHWM") - before_kb;
    printf(
        "[ figures  ] %zu-byte messages to a peer that never reads: %zu messages sent "
        "(%.1f MiB) until its close; resident memory grew by %.1f MiB at the peak\n",
        size, sent, static_cast<double>(sent * size) / (1024.0 * 1024.0), peak_kb / 1024.0);
    ASSERT_FALSE(failed.bytes.empty()) << "no WRITE report after " << sent << " messages";
    EXPECT_EQ(failed.err(), 10055u) << "no buffer space";
    // The limit (8 MiB) and a generous margin for the allocator, the socket layer and what the
    // application had queued but the thread not yet taken when the report came.
    EXPECT_LT(peak_kb, kResidentPerHeapByte * 24L * 1024L) << "resident memory grew by " << peak_kb << " kB";
}

INSTANTIATE_TEST_SUITE_P(Sizes, NeverReads, ::testing::Values(size_t{4}, size_t{12}, size_t{60 * 1024}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return "Bytes" + std::to_string(info.param);
                         });

}  // namespace

namespace {

TEST_F(Hostile, ClientConnectionAfterACloseInErrorStartsClean) {
    Listener listener;
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    options.client = 1;
    options.message_callback = counting_callback;
    reset_inbox();
    ASSERT_EQ(zrp_start(&options), 1);
    started_ = true;
    ASSERT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, listener.port()), 1);
    ASSERT_EQ(zrp_client_connect(), 1);
    Peer old_server;
    ASSERT_TRUE(listener.accept_peer(old_server));
    old_server.set_receive_buffer(4096);
    ASSERT_EQ(old_server.read_message(), wire_im());
    ASSERT_TRUE(old_server.send(wire_rm(2)));
    ASSERT_FALSE(inbox().wait_type(ZRP_MSG_TYPE_RM, 0).bytes.empty());
    // The old server stops reading while the client has far more queued for it than the socket
    // holds; then it breaks the rules, and the client closes in error behind its queue.
    for (int i = 0; i < 100; ++i) {
        Bytes host = host_order(wire(ZRP_MSG_TYPE_DM, Bytes(60000, static_cast<uint8_t>(i))));
        ASSERT_EQ(zrp_client_send_message(host.data(), static_cast<int>(host.size())), 1);
    }
    ASSERT_FALSE(old_server.quiet(kWaitMs)) << "the thread has taken the messages";
    ASSERT_TRUE(old_server.send(wire_im()));
    EXPECT_EQ(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, 0).err(), 0u);
    reset_inbox();

    // A new connection: the IM first and nothing of the old one, the RM delivered, DMs both ways.
    ASSERT_EQ(zrp_client_connect(), 1);
    Peer fresh;
    ASSERT_TRUE(listener.accept_peer(fresh));
    EXPECT_EQ(fresh.read_message(), wire_im());
    EXPECT_EQ(inbox().wait_local(ZRP_LOCAL_EVENT_CONNECTED, 0).err(), 0u);
    ASSERT_TRUE(fresh.send(concat({wire_rm(1), wire_dm({0x4801})})));
    EXPECT_EQ(inbox().wait_type(ZRP_MSG_TYPE_RM, 0).bytes, host_order(wire_rm(1)));
    EXPECT_EQ(inbox().wait_type(ZRP_MSG_TYPE_DM, 0).bytes, host_order(wire_dm({0x4801})));
    Bytes reply = host_order(wire_dm({0x4A00}));
    ASSERT_EQ(zrp_client_send_message(reply.data(), static_cast<int>(reply.size())), 1);
    EXPECT_EQ(fresh.read_message(), wire_dm({0x4A00}));
    EXPECT_TRUE(fresh.quiet(50)) << "nothing else is sent to the new server";
    for (const Delivered& d : inbox().all()) {
        EXPECT_FALSE(d.is_local() && d.event() != ZRP_LOCAL_EVENT_CONNECTED) << "event " << d.event();
    }
}

}  // namespace

namespace {

TEST_F(Hostile, FloodingPeerHoldsOffNeitherANewcomerNorAReplyToAnother) {
    start();
    Peer other;
    int other_conn = handshake(other, port_, kRm);
    ASSERT_GT(other_conn, 0);
    Peer flooding;
    std::unique_ptr<Flooder> flooder;
    ASSERT_GT(start_flood(flooding, flooder), 0);

    // Another peer's message is delivered and the application's answer reaches it.
    ASSERT_TRUE(other.send(wire_dm({0x4809})));
    ASSERT_FALSE(inbox().wait_type(ZRP_MSG_TYPE_DM, other_conn).bytes.empty()) << "delivered despite the flood";
    Bytes reply = host_order(wire_dm({0x4A01}));
    ASSERT_EQ(zrp_server_send_message(reply.data(), static_cast<int>(reply.size()), other_conn), 1);
    EXPECT_EQ(other.read_message(), wire_dm({0x4A01}));
    // A newcomer gets through its handshake.
    Peer newcomer;
    EXPECT_GT(handshake(newcomer, port_, kRm), 0);
    EXPECT_LT(g_calls.flood_dms.load(), 2000000) << "the flood was still going on";
    flooder->stop();
}

TEST_F(Hostile, ConnectChurnDoesNotStarveTheClosesOfOtherConnections) {
    start();
    Peer leaving;
    int conn = handshake(leaving, port_, kRm);
    ASSERT_GT(conn, 0);
    // Peers that connect and leave at once, as fast as they can, for a bounded number of rounds.
    struct Churn {
        std::atomic<bool> stop{false};
        std::atomic<long> rounds{0};
        std::vector<std::thread> threads;
        ~Churn() {
            stop = true;
            for (std::thread& t : threads) {
                t.join();
            }
        }
    } churn;
    for (int t = 0; t < 3; ++t) {
        churn.threads.emplace_back([&] {
            for (int i = 0; i < 20000 && !churn.stop; ++i) {
                Peer p;
                if (p.connect_to(port_)) {
                    ++churn.rounds;
                }
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return churn.rounds > 20; })) << churn.rounds;
    ASSERT_TRUE(leaving.send(wire(ZRP_MSG_TYPE_FM, {})));
    EXPECT_FALSE(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn).bytes.empty()) << "the close is served";
    Peer newcomer;
    EXPECT_GT(handshake(newcomer, port_, kRm), 0) << "a newcomer is not refused";
    EXPECT_LT(churn.rounds.load(), 60000) << "the churn was still going on";
}

}  // namespace

namespace {

// Takes 30 s: the limit itself.
TEST_F(Hostile, ConnectionsThatNeverFinishTheirHandshakeAreClosedAfterThirtySeconds) {
    start();
    Peer active;
    int active_conn = handshake(active, port_, kRm);
    ASSERT_EQ(active_conn, 1);
    std::vector<Peer> silent(40);
    for (Peer& p : silent) {
        ASSERT_TRUE(p.connect_to(port_));
        ASSERT_TRUE(p.send({0x00}));  // one byte of the IM, and no more
    }
    ASSERT_TRUE(inbox().wait_for([](const std::deque<Delivered>& items) {
        int accepted = 0;
        for (const Delivered& d : items) {
            accepted += d.is_local() && d.event() == ZRP_LOCAL_EVENT_ACCEPTED;
        }
        return accepted == 41;
    }));
    auto t0 = std::chrono::steady_clock::now();
    for (Peer& p : silent) {
        EXPECT_EQ(p.read_message(40000), wire_em(ZRP_PROT_ERR_HANDSHAKE_TIMEOUT));
        EXPECT_EQ(p.wait_eof(), 0);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25)) << "not before the limit";
    for (int conn = 2; conn <= 41; ++conn) {
        EXPECT_EQ(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn).err(), 0u) << conn;
    }
    // Every slot is free again; the connection that finished its handshake is left alone.
    Peer newcomer;
    EXPECT_EQ(handshake(newcomer, port_, kRm), 2);
    ASSERT_TRUE(active.send(wire_dm({0x4807})));
    EXPECT_FALSE(inbox().wait_type(ZRP_MSG_TYPE_DM, active_conn).bytes.empty());
}

}  // namespace

namespace {

// Takes 30 s: the limit itself. Peers that begin a message and never finish it, in three ways, hold
// no slot past the limit; a peer whose every message comes in pieces but whole within it stays.
TEST_F(Hostile, MessagesNotCompleteThirtySecondsAfterTheirFirstByteCloseTheirConnections) {
    start();
    Peer steady;
    const int steady_conn = handshake(steady, port_, kRm);
    ASSERT_EQ(steady_conn, 1);
    struct Way {
        const char* what;
        Bytes first;        // sent once the handshake is done
        bool one_a_second;  // then one more body byte a second
    };
    const Bytes header_65534 = {ZRP_MSG_TYPE_DM, 0, 0xFF, 0xFE};
    const Way ways[] = {
        {"a header announcing 65534 bytes, then a byte a second", header_65534, true},
        {"two bytes of a header", {ZRP_MSG_TYPE_DM, 0}, false},
        {"a header and ten bytes of its body", concat({header_65534, Bytes(10, 0x48)}), false},
    };
    constexpr int kEach = 15;
    std::vector<Peer> tricklers(3 * kEach);
    std::vector<int> conns;
    for (size_t i = 0; i < tricklers.size(); ++i) {
        conns.push_back(handshake(tricklers[i], port_, kRm));
        ASSERT_GT(conns.back(), 1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < tricklers.size(); ++i) {
        ASSERT_TRUE(tricklers[i].send(ways[i % 3].first));
    }
    // The attack's pace: every second one more byte from each peer of the first way, and one DM
    // from the steady peer, split so that it is always in the middle of a message.
    std::atomic<bool> done{false};
    std::thread pace([&] {
        const Bytes dm = wire_dm({0x4809, 0x4000});
        steady.send(Bytes(dm.begin(), dm.begin() + 3));
        while (!done) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            for (size_t i = 0; i < tricklers.size(); i += 3) {
                // Not once the error message has come: the peer has nobody to send to then.
                pollfd ready = {tricklers[i].fd(), POLLIN, 0};
                if (poll(&ready, 1, 0) == 0) {
                    ::send(tricklers[i].fd(), "\x48", 1, MSG_NOSIGNAL);
                }
            }
            steady.send(concat({Bytes(dm.begin() + 3, dm.end()), Bytes(dm.begin(), dm.begin() + 3)}));
        }
    });
    for (size_t i = 0; i < tricklers.size(); ++i) {
        SCOPED_TRACE(ways[i % 3].what);
        // All of them within 40 s of the first bytes.
        const auto left = std::chrono::seconds(40) - (std::chrono::steady_clock::now() - t0);
        const int left_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        EXPECT_EQ(tricklers[i].read_message(std::max(left_ms, 0)), wire_em(ZRP_PROT_ERR_MESSAGE_TIMEOUT));
        // A byte sent just as the library closed makes the end a reset.
        int end = tricklers[i].wait_eof();
        EXPECT_TRUE(end == 0 || (ways[i % 3].one_a_second && end == ECONNRESET)) << end;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25)) << "not before the limit";
    done = true;
    pace.join();
    for (int conn : conns) {
        EXPECT_EQ(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn).err(), 0u) << conn;
    }
    // The steady peer is left alone: it has had a DM delivered every second, and finishes its last.
    const Bytes dm = wire_dm({0x4809, 0x4000});
    ASSERT_TRUE(steady.send(Bytes(dm.begin() + 3, dm.end())));
    EXPECT_TRUE(inbox().wait_for([&](const std::deque<Delivered>& items) {
        int dms = 0;
        for (const Delivered& d : items) {
            dms += d.conn == steady_conn && !d.is_local() && d.bytes[0] == ZRP_MSG_TYPE_DM;
        }
        return dms >= 25;
    }));
    for (const Delivered& d : inbox().for_conn(steady_conn)) {
        EXPECT_FALSE(d.is_local() && d.event() == ZRP_LOCAL_EVENT_CLOSE) << "the steady peer was closed";
    }
    // Every trickler's slot is free again.
    Peer newcomer;
    EXPECT_EQ(handshake(newcomer, port_, kRm), 2);
}

}  // namespace

namespace {

// The hostile peers with connection logs on, in a scratch directory that is the current one.
class HostileWithLogs : public Hostile {
protected:
    void SetUp() override {
        Hostile::SetUp();
        old_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() / ("zrphostile_logs_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        Hostile::TearDown();
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    void start_logging() {
        ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
        options.message_callback = counting_callback;
        options.connection_log = 1;
        options.trace_file_name = "tcpip_output.txt";
        ASSERT_TRUE(start_server(options, port_, kRm));
        started_ = true;
    }
    // The connection logs on disk (of one slot, or of all when slot is -1): current files, backups
    // and their bytes.
    struct Logs {
        size_t files = 0;
        size_t backups = 0;
        uintmax_t bytes = 0;
        uintmax_t largest = 0;
    };
    // Files there before (noted by note_existing) are left out. Of one slot, only its newest log
    // counts (with its backup): that of its last connection. A slot taken again within the same
    // millisecond goes on with the file of the connection before it (the probe's, say), which
    // may have been noted, so a slot's newest log counts whether noted or not.
    Logs logs(int slot = -1) const {
        Logs found;
        char suffix[16];
        snprintf(suffix, sizeof suffix, "_%04x.clg", static_cast<unsigned>(slot));
        std::string newest;
        std::vector<std::filesystem::path> candidates;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            const bool backup = name.size() == 21 && name.substr(17) == ".bak";
            if ((name.size() != 17 && !backup) || name.substr(13, 4) != ".clg" ||
                (slot >= 0 && name.substr(8, 9) != suffix) || (slot < 0 && existing_.count(name.substr(0, 17)) != 0)) {
                continue;
            }
            newest = std::max(newest, name.substr(0, 17));
            candidates.push_back(entry.path());
        }
        for (const auto& path : candidates) {
            const std::string name = path.filename().string();
            const bool backup = name.size() == 21;
            if (slot >= 0 && name.substr(0, 17) != newest) {
                continue;
            }
            std::error_code gone;  // the library may delete a log meanwhile
            const uintmax_t size = std::filesystem::file_size(path, gone);
            if (gone) {
                continue;
            }
            ++(backup ? found.backups : found.files);
            found.bytes += size;
            found.largest = std::max(found.largest, size);
        }
        return found;
    }
    void note_existing() {
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            existing_.insert(entry.path().filename().string());
        }
    }
    std::filesystem::path old_, dir_;
    std::set<std::string> existing_;
};

// A peer that floods with large messages has its log rolled over: current and backup hold at most
// 32 MiB together, however much it sends. Small messages cost the most disk per byte sent (a
// record head for each header and body read); the figures are printed for the limits document.
TEST_F(HostileWithLogs, FloodingPeerWritesAtMostThirtyTwoMiBOfLog) {
    start_logging();
    note_existing();  // the listening socket's and the probe's logs
    Peer peer;
    const int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    g_calls.flood_conn = conn;
    // A trickle first: a header announcing 20 body bytes, then one byte at a time, each read on its
    // own (the peer's pace: one every 20 ms).
    const uintmax_t before_header = logs(conn).bytes;
    ASSERT_TRUE(peer.send({ZRP_MSG_TYPE_DM, 0, 0, 20}));
    ASSERT_TRUE(eventually([&] { return logs(conn).bytes > before_header; }));
    const uintmax_t after_header = logs(conn).bytes;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(peer.send({0x48}));
    }
    ASSERT_TRUE(eventually([] { return g_calls.flood_dms >= 1; }));
    const uintmax_t after_trickle = logs(conn).bytes;
    const uintmax_t at_handshake = logs(conn).bytes;
    // Small messages next: one-token DMs, 6 bytes each.
    const Bytes small = many_dms(20000);
    ASSERT_TRUE(peer.send(small));
    ASSERT_TRUE(eventually([] { return g_calls.flood_dms >= 1 + 20000; }, 30000));
    const uintmax_t after_small = logs(conn).bytes;
    // Then 60 KiB messages, 48 MiB of them.
    Bytes big;
    for (int i = 0; i < 16; ++i) {
        const Bytes dm = wire(ZRP_MSG_TYPE_DM, Bytes(61440 - ZRP_MSG_HDR_SIZE, static_cast<uint8_t>(i)));
        big.insert(big.end(), dm.begin(), dm.end());
    }
    const long big_rounds = 48;
    ASSERT_TRUE(peer.send(big));
    ASSERT_TRUE(eventually([] { return g_calls.flood_dms >= 1 + 20000 + 16; }, 30000));
    const uintmax_t after_first_big = logs(conn).bytes;
    for (long round = 1; round < big_rounds; ++round) {
        ASSERT_TRUE(peer.send(big));
    }
    ASSERT_TRUE(eventually([&] { return g_calls.flood_dms >= 1 + 20000 + 16 * big_rounds; }, 60000));
    const Logs flooded = logs(conn);
    printf(
        "[ figures  ] connection log: %.1f bytes on disk per byte trickled, %.2f per byte of 6-byte messages, "
        "%.3f per byte of 60 KiB messages; after %.0f MiB flooded the log holds %.1f MiB in %zu file(s) and "
        "%zu backup(s)\n",
        static_cast<double>(after_trickle - after_header) / 20.0,
        static_cast<double>(after_small - at_handshake) / static_cast<double>(small.size()),
        static_cast<double>(after_first_big - after_small) / static_cast<double>(big.size()),
        static_cast<double>(big.size() * big_rounds + small.size()) / (1024.0 * 1024.0),
        static_cast<double>(flooded.bytes) / (1024.0 * 1024.0), flooded.files, flooded.backups);
    EXPECT_EQ(flooded.files, 1u);
    EXPECT_EQ(flooded.backups, 1u) << "the log rolled over";
    EXPECT_LE(flooded.largest, 16u * 1024u * 1024u);
    EXPECT_LE(flooded.bytes, 32u * 1024u * 1024u);
}

// A peer that connects and closes again and again leaves the logs of at most the last 49 closed
// connections, and the run leaves no more once it has stopped.
TEST_F(HostileWithLogs, ReconnectingPeerLeavesTheLogsOfTheLastFortyNineConnectionsAtMost) {
    start_logging();
    constexpr int kRounds = 300;
    size_t most_files = 0;
    for (int round = 0; round < kRounds; ++round) {
        reset_inbox();
        Peer p;
        ASSERT_TRUE(p.connect_to(port_));
        const int conn = inbox().wait_local(ZRP_LOCAL_EVENT_ACCEPTED).conn;
        ASSERT_GT(conn, 0);
        p.close_now();
        ASSERT_EQ(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn).conn, conn);
        most_files = std::max(most_files, logs().files);
    }
    const Logs running = logs();
    EXPECT_EQ(zrp_stop(5000), 1);
    started_ = false;
    const Logs stopped = logs();
    printf(
        "[ figures  ] %d connections opened and closed: at most %zu connection logs at a time, %zu left "
        "after the stop (%ju bytes, %.0f a connection)\n",
        kRounds, most_files, stopped.files, stopped.bytes,
        static_cast<double>(stopped.bytes) / static_cast<double>(std::max<size_t>(stopped.files, 1)));
    // The run's closed connections' 49, and the open ones: the listening socket's and, until its
    // slot is freed, the connection just reported closed.
    EXPECT_LE(most_files, 51u);
    EXPECT_LE(running.files, 51u);
    EXPECT_LE(stopped.files, 49u);
    EXPECT_EQ(stopped.backups, 0u);
}

}  // namespace
