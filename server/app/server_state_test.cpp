#include <atomic>
#include <thread>

#include "app_test_support.h"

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
    connection_gate.library_accepted(2);
    connection_gate.library_closed(2);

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
    EXPECT_EQ(server.main_dialog, &StatusView::none());
    EXPECT_EQ(server.send_message, nullptr);
    EXPECT_EQ(server.message_queue.size(), 0u);
    EXPECT_EQ(server.message_queue.bytes_of(0), 0u);
    EXPECT_TRUE(connection_gate.is_open(2));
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

// The callback wakes the GUI thread after it has released the gate, so stop() cannot wait for the
// gate alone: a delivery whose wake-up is still running when stop() is called holds stop() until the
// wake-up has ended (the dialog it posts to may go as soon as stop() returns), and a delivery that
// comes after stop() runs neither part.
TEST_F(ServerStateTest, StopWaitsForADeliveryStillWakingAfterTheGate) {
    std::atomic<bool> in_wake{false};
    std::atomic<bool> wake_may_end{false};
    std::atomic<bool> wake_ended{false};
    std::thread network([&] {
        connection_gate.deliver_unless_stopped([] {},
                                               [&] {
                                                   in_wake = true;
                                                   while (!wake_may_end) std::this_thread::yield();
                                                   wake_ended = true;
                                               });
    });
    while (!in_wake) std::this_thread::yield();
    std::atomic<bool> stop_returned{false};
    std::thread stopper([&] {
        connection_gate.stop();
        stop_returned = true;
        // Whatever the delivery did is over by now.
        EXPECT_TRUE(wake_ended.load());
    });
    // stop() has closed the gate (the delivery holds no mutex by now) but must not return yet.
    while (!connection_gate.stopped()) std::this_thread::yield();
    EXPECT_FALSE(stop_returned.load());
    wake_may_end = true;
    stopper.join();
    network.join();
    EXPECT_TRUE(stop_returned.load());

    bool delivered = false, woken = false;
    EXPECT_FALSE(connection_gate.deliver_unless_stopped([&] { delivered = true; }, [&] { woken = true; }));
    EXPECT_FALSE(delivered);
    EXPECT_FALSE(woken);
}

}  // namespace
}  // namespace arbitrix::test
