// Churn: several peers at once ask for large answers and leave (by reset, close or half-close) while
// those answers are still queued for them, again and again, beside a well-behaved peer whose round
// trips must keep being answered. The application answers from a thread of its own, as a server
// does, so that its answers for a connection keep arriving while that connection ends and its slot
// is taken by the next one.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "harness.h"

using namespace zrptest;

namespace {

const Bytes kRm = wire_rm(2);

constexpr uint16_t kBigRequest = 0x4B01;
constexpr uint16_t kPing = 0x4B02;
constexpr uint16_t kPong = 0x4B03;
constexpr int kRequestsPerConnection = 12;
constexpr int kSlots = 49;  // connection indexes 1 to 49

// What the application's thread still has to answer: a large answer, or the well-behaved peer's
// round trip with its sequence number.
struct Work {
    int conn;
    bool ping;
    uint16_t seq;
};

// The application: its callback hands requests to its own thread, which answers them, and keeps the
// connections' reports in order (every connection accepted is reported ended exactly once).
struct ChurnApp {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Work> work;
    bool stop = false;
    std::thread answering;
    Bytes big_answer;

    std::mutex reports_mutex;
    bool open[kSlots + 1] = {};
    std::atomic<long> accepted{0};
    std::atomic<long> ended{0};
    std::atomic<long> out_of_order{0};  // an ACCEPTED for an open connection, an end for a closed one
    std::atomic<long> answers_sent{0};

    void report(int conn, uint16_t event, uint32_t err) {
        if (conn < 1 || conn > kSlots) {
            return;  // the listener's own reports
        }
        std::lock_guard<std::mutex> lock(reports_mutex);
        if (event == ZRP_LOCAL_EVENT_ACCEPTED && err == 0) {
            out_of_order += open[conn];
            open[conn] = true;
            ++accepted;
        } else if (event == ZRP_LOCAL_EVENT_CLOSE || event == ZRP_LOCAL_EVENT_READ || event == ZRP_LOCAL_EVENT_WRITE) {
            out_of_order += !open[conn];
            open[conn] = false;
            ++ended;
        }
    }

    void start() {
        // A large answer: 32 500 tokens, as a server's refusal of a 64 KiB message is.
        std::vector<uint16_t> tokens(32500, 0x4C00);
        big_answer = host_order(wire_dm(tokens));
        answering = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                changed.wait(lock, [this] { return stop || !work.empty(); });
                if (stop) {
                    return;
                }
                Work w = work.front();
                work.pop_front();
                lock.unlock();
                if (w.ping) {
                    Bytes pong = host_order(wire_dm({kPong, w.seq}));
                    zrp_server_send_message(pong.data(), static_cast<int>(pong.size()), w.conn);
                } else {
                    zrp_server_send_message(big_answer.data(), static_cast<int>(big_answer.size()), w.conn);
                    ++answers_sent;
                }
                lock.lock();
            }
        });
    }

    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        if (answering.joinable()) {
            answering.join();
        }
    }
};
ChurnApp* g_app = nullptr;

uint16_t host16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void churn_callback(void* message, int length, int conn_id, uint32_t /*context*/) {
    const uint8_t* bytes = static_cast<const uint8_t*>(message);
    if (length >= 12 && bytes[0] == ZRP_MSG_TYPE_LM) {
        uint32_t err;
        memcpy(&err, bytes + 4, sizeof err);
        g_app->report(conn_id, host16(bytes + 8), err);
        collect(message, length, conn_id, 0);  // the start's listen and probe are waited for there
        return;
    }
    if (length < 6 || bytes[0] != ZRP_MSG_TYPE_DM) {
        return;
    }
    const uint16_t kind = host16(bytes + 4);
    if (kind != kBigRequest && !(kind == kPing && length >= 8)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_app->mutex);
        g_app->work.push_back({conn_id, kind == kPing, kind == kPing ? host16(bytes + 6) : uint16_t{0}});
    }
    g_app->changed.notify_one();
}

// How a churning peer leaves while its answers are on their way.
enum class Leave { reset, close, half_close };

// One churning connection: the handshake, the requests, the first bytes of an answer, and the end.
// Result: whether it got as far as an answer (a peer closed by the library for any reason gets
// none, which is no failure of the churn itself).
bool churn_once(uint16_t port, Leave leave) {
    Peer peer;
    if (!peer.connect_to(port) || !peer.send(wire_im()) || peer.read_message() != kRm) {
        return false;
    }
    Bytes requests;
    for (int i = 0; i < kRequestsPerConnection; ++i) {
        Bytes request = wire_dm({kBigRequest, static_cast<uint16_t>(i)});
        requests.insert(requests.end(), request.begin(), request.end());
    }
    if (!peer.send(requests)) {
        return false;
    }
    // Until the first answer begins: the rest of the answers are still to come.
    bool answered = !peer.read_n(1, kWaitMs * 2).empty();
    switch (leave) {
        case Leave::reset: {
            linger hard{1, 0};
            setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            break;
        }
        case Leave::close:
            break;
        case Leave::half_close:
            shutdown(peer.fd(), SHUT_WR);
            // The library sees the end of the stream while it still writes the answers.
            peer.read_n(70000, 20);
            break;
    }
    peer.close_now();
    return answered;
}

class Churn : public ::testing::Test {
protected:
    void SetUp() override {
        g_app = &app_;
        app_.start();
        ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
        options.message_callback = churn_callback;
        ASSERT_TRUE(start_server(options, port_, kRm));
        started_ = true;
    }
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(zrp_stop(5000), 1);
        }
        app_.finish();
        g_app = nullptr;
    }
    ChurnApp app_;
    uint16_t port_ = 0;
    bool started_ = false;
};

// The churn runs a bounded number of rounds; the well-behaved peer makes its round trips until the
// churn is over, each answered within the failure bound.
TEST_F(Churn, PeersLeavingWhileTheirLargeAnswersAreQueuedHarmNeitherTheLibraryNorAWellBehavedPeer) {
    // The probe connection of the start is counted out: it was accepted and ended.
    const long accepted_before = app_.accepted;
    const long ended_before = app_.ended;
    Peer steady;
    ASSERT_TRUE(steady.connect_to(port_));
    ASSERT_TRUE(steady.send(wire_im()));
    ASSERT_EQ(steady.read_message(), kRm);

    constexpr int kChurners = 6;
    constexpr int kRounds = 40;
    std::atomic<int> churners_done{0};
    std::atomic<long> rounds{0};
    std::atomic<long> answered{0};
    std::vector<std::thread> churners;
    for (int c = 0; c < kChurners; ++c) {
        churners.emplace_back([&, c] {
            for (int r = 0; r < kRounds; ++r) {
                const Leave leave = static_cast<Leave>((c + r) % 3);
                answered += churn_once(port_, leave);
                ++rounds;
            }
            ++churners_done;
        });
    }

    // The well-behaved peer's round trips, while the churn goes on.
    long round_trips = 0;
    bool steady_ok = true;
    for (uint16_t seq = 1; steady_ok && (churners_done < kChurners || round_trips < 10); ++seq) {
        steady_ok = steady.send(wire_dm({kPing, seq}));
        Bytes pong = steady_ok ? steady.read_message(kWaitMs * 2) : Bytes{};
        steady_ok = pong == wire_dm({kPong, seq});
        round_trips += steady_ok;
    }
    for (std::thread& t : churners) {
        t.join();
    }
    EXPECT_TRUE(steady_ok) << "the well-behaved peer's round trip " << round_trips + 1 << " went unanswered";
    EXPECT_EQ(rounds.load(), kChurners * kRounds);
    EXPECT_GT(answered.load(), kChurners * kRounds / 2) << "the churning peers were answered";
    EXPECT_GT(round_trips, 10);

    // Every churning connection was reported ended once, and the well-behaved one is still open.
    const long churned = kChurners * kRounds;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app_.ended - ended_before < churned && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(app_.accepted - accepted_before, churned + 1);
    EXPECT_EQ(app_.ended - ended_before, churned);
    EXPECT_EQ(app_.out_of_order.load(), 0);
    ASSERT_TRUE(steady.send(wire_dm({kPing, 0xFFFF})));
    EXPECT_EQ(steady.read_message(), wire_dm({kPong, 0xFFFF})) << "answered after the churn";
}

}  // namespace
