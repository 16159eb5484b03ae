#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "intake_gate.h"

namespace arbitrix::test {
namespace {

using ServerStateTest = AppTest;

TEST_F(ServerStateTest, ResetGivesBackTheStateOfProcessStart) {
    server.settings.press_level = 10;
    server.settings.variant_name = "standard";
    add_client(3, true, true).time_notices.insert(30);
    server.powers[FRA].passcode = 77;
    server.next_departed_id = -4;
    server.game_running = server.game_over = server.draw_declared = true;
    server.now_by_turn[Turn{1902, FAL}] = msg("NOW ( FAL 1902 )");
    server.deadline = 1000;
    QueuedMessage q;
    q.message.reset(new std::uint8_t[4]{});
    q.length = 4;
    ASSERT_TRUE(server.message_queue.push(std::move(q)));
    game.current_year = 1905;
    game.province_count = 75;
    intake_gate.on_library_event(2, LibraryEvent::accepted);
    intake_gate.on_library_event(2, LibraryEvent::closed);

    reset_server_state();

    EXPECT_EQ(server.settings.press_level, 0);
    EXPECT_TRUE(server.settings.variant_name.empty());
    EXPECT_TRUE(server.clients.empty());
    EXPECT_TRUE(server.powers.empty());
    EXPECT_EQ(server.next_departed_id, -1);
    EXPECT_FALSE(server.game_running || server.game_over || server.draw_declared);
    EXPECT_TRUE(server.now_by_turn.empty());
    EXPECT_EQ(server.initial_turn, (Turn{1901, SPR}));
    EXPECT_EQ(server.deadline, 0);
    EXPECT_EQ(server.view, &StatusView::none());
    EXPECT_EQ(server_env().send, nullptr);
    EXPECT_EQ(server.message_queue.size(), 0u);
    EXPECT_EQ(server.message_queue.bytes_of(0), 0u);
    EXPECT_TRUE(intake_gate.is_open(2));
    // The game the server runs goes back with it.
    EXPECT_EQ(game.current_year, 0);
    EXPECT_EQ(game.province_count, 0);

    // Default-made records are all zero and empty.
    const ClientRecord c;
    EXPECT_TRUE(!c.joined && !c.player && !c.map_ready && !c.departed && c.power == Token(0));
    EXPECT_TRUE(c.name.empty() && c.version.empty() && c.time_notices.empty());
    const PowerRecord p;
    EXPECT_TRUE(p.connection_id == 0 && p.passcode == 0 && !p.eliminated && !p.orders_done && !p.go_flag);
    EXPECT_TRUE(p.draw_proposals.empty());
}

TEST_F(ServerStateTest, QueueKeepsOrderAcrossThreads) {
    constexpr int PER_THREAD = 500;
    auto producer = [](int id) {
        for (int i = 0; i < PER_THREAD; ++i) {
            QueuedMessage q;
            q.message.reset(new std::uint8_t[4]{});
            q.length = i;
            q.connection_id = id;
            EXPECT_TRUE(server.message_queue.push(std::move(q)));
        }
    };
    std::thread a(producer, 1);
    std::thread b(producer, 2);
    int next[3] = {0, 0, 0};
    int taken = 0;
    // Take while the producers run; each connection's records come out in the order they went in.
    while (taken < 2 * PER_THREAD) {
        QueuedMessage q;
        if (!server.message_queue.pop(q)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_TRUE(q.connection_id == 1 || q.connection_id == 2);
        EXPECT_EQ(q.length, next[q.connection_id]++);
        ++taken;
    }
    a.join();
    b.join();
    QueuedMessage none;
    EXPECT_FALSE(server.message_queue.pop(none));
}

QueuedMessage queued_of(std::int32_t connection_id, std::int32_t length) {
    QueuedMessage q;
    q.message.reset(new std::uint8_t[static_cast<std::size_t>(length)]{});
    q.length = length;
    q.connection_id = connection_id;
    return q;
}

// The connections popped, in order, until the queue is empty; each record charged what charges says
// for its connection.
std::vector<std::int32_t> drain(MessageQueue& queue, const std::map<std::int32_t, std::size_t>& charges = {},
                                std::int64_t now_ms = 0) {
    std::vector<std::int32_t> order;
    for (QueuedMessage q; queue.pop(q, {}, now_ms);) {
        order.push_back(q.connection_id);
        const auto cost = charges.find(q.connection_id);
        if (cost != charges.end()) queue.charge(q.connection_id, cost->second, now_ms);
    }
    return order;
}

// One client's thousand waiting messages never stand before another's one: the lanes are served in
// turn, each for INTAKE_TURN_BYTES of work, and what a message made the server send counts against
// its sender's turn.
TEST_F(ServerStateTest, QueueServesConnectionsInTurnByTheirCost) {
    MessageQueue& queue = server.message_queue;
    constexpr std::int32_t SMALL = 8;  // 72 bytes held with the record's overhead
    constexpr std::size_t TURN_RECORDS =
        (INTAKE_TURN_BYTES + SMALL + QUEUED_RECORD_OVERHEAD_BYTES - 1) / (SMALL + QUEUED_RECORD_OVERHEAD_BYTES);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(queue.push(queued_of(1, SMALL)));
    ASSERT_TRUE(queue.push(queued_of(2, SMALL)));
    std::vector<std::int32_t> order = drain(queue);
    ASSERT_EQ(order.size(), 1001u);
    // The newcomer's one message comes after no more than a turn of the flooder's.
    const auto newcomer = std::find(order.begin(), order.end(), 2) - order.begin();
    EXPECT_LE(static_cast<std::size_t>(newcomer), TURN_RECORDS);

    // Two busy connections of the same messages, one whose answers cost 64 KiB each: the cheap one
    // is served many messages for each of the other's.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(queue.push(queued_of(3, SMALL)));
        ASSERT_TRUE(queue.push(queued_of(4, SMALL)));
    }
    order = drain(queue, {{3, 64 * 1024}});
    const auto first_hundred_of_4 =
        std::find_if(order.begin(), order.end(), [n = 0](std::int32_t id) mutable { return id == 4 && ++n == 100; }) -
        order.begin();
    const auto expensive_before = std::count(order.begin(), order.begin() + first_hundred_of_4, 3);
    EXPECT_LE(expensive_before, 2);
    EXPECT_EQ(std::count(order.begin(), order.end(), 3), 200);

    // What a connection cost stays with it while nothing of it waits: after an expensive answer its
    // next message steps back behind one that asks little, even when it came first; once its cost has
    // faded (it halves every INTAKE_COST_HALF_LIFE_MS) it is served in the order delivered again. A new
    // connection under the id owes nothing.
    ASSERT_TRUE(queue.push(queued_of(5, SMALL)));
    order = drain(queue, {{5, 1024 * 1024}});
    ASSERT_TRUE(queue.push(queued_of(5, SMALL)));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue.push(queued_of(6, SMALL)));
    order = drain(queue);
    EXPECT_EQ(order.back(), 5);
    ASSERT_TRUE(queue.push(queued_of(5, SMALL)));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue.push(queued_of(6, SMALL)));
    order = drain(queue, {}, 20 * INTAKE_COST_HALF_LIFE_MS);
    EXPECT_EQ(order.front(), 5);
    order = drain(queue, {{5, 1024 * 1024}});
    queue.forget_cost(5);
    ASSERT_TRUE(queue.push(queued_of(5, SMALL)));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue.push(queued_of(6, SMALL)));
    order = drain(queue);
    EXPECT_EQ(order.front(), 5);
    EXPECT_EQ(queue.bytes_of(5), 0u);
    EXPECT_EQ(queue.size(), 0u);
}

// Askers that keep a batch or two of questions ahead of their answers, each answer costing more than
// the question: between their batches nothing of theirs waits, and still a probe's one question that
// arrives behind their next batches is served before them, because their answers have cost more than
// their share. While nobody is over its share (answers as cheap as the questions) the probe waits its
// turn in the order delivered.
TEST_F(ServerStateTest, QueueServesOneThatAsksLittleBeforeAskersWhoseAnswersCostMore) {
    constexpr int ASKERS = 8;
    constexpr int BATCH = 20;  // three batches of questions are within a turn
    constexpr std::int32_t PROBE = 20;
    for (const std::size_t answer : {std::size_t{2000}, std::size_t{0}}) {
        MessageQueue queue;
        std::map<std::int32_t, std::size_t> charges;
        for (std::int32_t id = 1; id <= ASKERS; ++id) charges[id] = answer;
        std::int64_t now = 1000;
        std::vector<std::int32_t> order;
        for (int round = 0; round < 3; ++round) {
            for (std::int32_t id = 1; id <= ASKERS; ++id) {
                for (int i = 0; i < BATCH; ++i) ASSERT_TRUE(queue.push(queued_of(id, 8)));
            }
            if (round == 2) {
                ASSERT_TRUE(queue.push(queued_of(PROBE, 8)));
            }
            order = drain(queue, charges, now);
            now += 10;
        }
        const auto probe_at = std::find(order.begin(), order.end(), PROBE) - order.begin();
        if (answer != 0) {
            EXPECT_EQ(probe_at, 0) << "answers of " << answer << " bytes";
        } else {
            EXPECT_EQ(probe_at, ASKERS * BATCH) << "answers that cost nothing";
        }
    }
}

// While no connection has spent more than its turn, the records come out in the order they were
// delivered, across connections too; one that spent more (what its message made the server send)
// steps back behind the others, each connection's own order kept; a held connection keeps its place.
TEST_F(ServerStateTest, QueueKeepsTheOrderOfDeliveryWhileNobodyTakesMoreThanItsShare) {
    struct Case {
        const char* what;
        const char* delivered;  // connection.n, n counting each connection's records from 1
        std::map<std::int32_t, std::size_t> charges;
        std::set<std::int32_t> held;  // for the first pops, until only they wait
        const char* routed;
    };
    const std::vector<Case> cases = {
        {"nobody over its share", "3.1 5.1 3.2 7.1 5.2", {}, {}, "3.1 5.1 3.2 7.1 5.2"},
        {"answers within the share", "3.1 5.1 3.2 7.1 5.2", {{3, 2000}, {5, 3000}}, {}, "3.1 5.1 3.2 7.1 5.2"},
        {"one over its share", "3.1 5.1 3.2 7.1 5.2 3.3", {{3, 64 * 1024}}, {}, "3.1 5.1 7.1 5.2 3.2 3.3"},
        {"a held connection", "3.1 5.1 3.2 7.1 5.2", {}, {5}, "3.1 3.2 7.1 5.1 5.2"},
    };
    for (const Case& c : cases) {
        MessageQueue queue;
        std::map<std::int32_t, std::int32_t> counts;
        std::istringstream in(c.delivered);
        for (std::string item; in >> item;) {
            const std::int32_t id = std::stoi(item.substr(0, item.find('.')));
            ASSERT_TRUE(queue.push(queued_of(id, 8 + ++counts[id]))) << c.what;
        }
        std::string routed;
        std::set<std::int32_t> held = c.held;
        for (QueuedMessage q;;) {
            if (!queue.pop(q, held)) {
                if (held.empty()) break;
                held.clear();
                continue;
            }
            routed +=
                (routed.empty() ? "" : " ") + std::to_string(q.connection_id) + "." + std::to_string(q.length - 8);
            const auto cost = c.charges.find(q.connection_id);
            if (cost != c.charges.end()) queue.charge(q.connection_id, cost->second);
        }
        EXPECT_EQ(routed, c.routed) << c.what;
    }
}

// A copy goes into a buffer that an earlier record gave back: each record carries its own bytes and
// length whatever buffer it came in, small and large, and a lane that never empties keeps its order.
TEST_F(ServerStateTest, QueueCopiesIntoReusedBuffersWithoutMixingMessages) {
    MessageQueue queue;
    const auto bytes_of = [](std::int32_t length, std::uint8_t fill) {
        return std::vector<std::uint8_t>(static_cast<std::size_t>(length), fill);
    };
    const auto copy = [](const QueuedMessage& q) {
        return std::vector<std::uint8_t>(q.message.get(), q.message.get() + q.length);
    };
    // The lengths cross each size of the spare buffers, and one is larger than any.
    const std::vector<std::int32_t> lengths = {22, 128, 129, 6, 700, 2048, 2049, 5000, 12, 300};
    QueuedMessage q;
    for (int round = 0; round < 3; ++round) {
        std::uint8_t fill = 1;
        // Three waiting at a time in one lane: the room of the ones taken is reused in order.
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            ASSERT_EQ(queue.push_copy(bytes_of(lengths[i], static_cast<std::uint8_t>(fill + i)).data(), lengths[i], 4,
                                      77, static_cast<std::size_t>(-1)),
                      MessageQueue::Push::queued);
            if (i < 2) continue;
            ASSERT_TRUE(queue.pop(q));
            EXPECT_EQ(q.connection_id, 4);
            EXPECT_EQ(q.peer_address, 77u);
            ASSERT_EQ(q.length, lengths[i - 2]);
            EXPECT_EQ(copy(q), bytes_of(lengths[i - 2], static_cast<std::uint8_t>(fill + i - 2))) << i;
        }
        for (std::size_t i = lengths.size() - 2; i < lengths.size(); ++i) {
            ASSERT_TRUE(queue.pop(q));
            EXPECT_EQ(copy(q), bytes_of(lengths[i], static_cast<std::uint8_t>(fill + i)));
        }
        EXPECT_FALSE(queue.pop(q));
        EXPECT_EQ(queue.bytes_of(4), 0u);
    }
    // In steady use a small message's buffer is the one the last record gave back.
    ASSERT_EQ(queue.push_copy(bytes_of(20, 9).data(), 20, 5, 0, static_cast<std::size_t>(-1)),
              MessageQueue::Push::queued);
    ASSERT_TRUE(queue.pop(q));
    const std::uint8_t* buffer = q.message.get();
    queue.recycle(q);
    EXPECT_FALSE(q.message);
    ASSERT_EQ(queue.push_copy(bytes_of(30, 8).data(), 30, 5, 0, static_cast<std::size_t>(-1)),
              MessageQueue::Push::queued);
    ASSERT_TRUE(queue.pop(q));
    EXPECT_EQ(q.message.get(), buffer);
    EXPECT_EQ(copy(q), bytes_of(30, 8));
    // A copy over the connection's limit is not queued, and counts nothing.
    EXPECT_EQ(queue.push_copy(bytes_of(40, 7).data(), 40, 6, 0, 40 + QUEUED_RECORD_OVERHEAD_BYTES - 1),
              MessageQueue::Push::over_limit);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.bytes_of(6), 0u);
}

// The callback wakes the GUI thread after it has released the gate, so stop() cannot wait for the
// gate alone: a delivery whose wake-up is still running when stop() is called holds stop() until the
// wake-up has ended (the dialog it posts to may go as soon as stop() returns), and a delivery that
// comes after stop() runs neither part.
TEST_F(ServerStateTest, StopWaitsForADeliveryStillWakingAfterTheGate) {
    std::atomic<bool> in_wake{false};
    std::atomic<bool> wake_may_end{false};
    std::atomic<bool> wake_ended{false};
    std::thread network([&] {
        intake_gate.deliver_unless_stopped([] {},
                                           [&] {
                                               in_wake = true;
                                               while (!wake_may_end) std::this_thread::yield();
                                               wake_ended = true;
                                           });
    });
    while (!in_wake) std::this_thread::yield();
    std::atomic<bool> stop_returned{false};
    std::thread stopper([&] {
        intake_gate.stop();
        stop_returned = true;
        // Whatever the delivery did is over by now.
        EXPECT_TRUE(wake_ended.load());
    });
    // stop() has closed the gate (the delivery holds no mutex by now) but must not return yet.
    while (!intake_gate.stopped()) std::this_thread::yield();
    EXPECT_FALSE(stop_returned.load());
    wake_may_end = true;
    stopper.join();
    network.join();
    EXPECT_TRUE(stop_returned.load());

    bool delivered = false, woken = false;
    EXPECT_FALSE(intake_gate.deliver_unless_stopped([&] { delivered = true; }, [&] { woken = true; }));
    EXPECT_FALSE(delivered);
    EXPECT_FALSE(woken);
}

}  // namespace
}  // namespace arbitrix::test
