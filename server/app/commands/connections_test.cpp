#include "app_test_support.h"
#include "commands.h"
#include "connections.h"
#include "deadlines.h"
#include "intake.h"
#include "logs.h"

namespace arbitrix::test {
namespace {

class ConnectionsTest : public AppTest {
protected:
    // A running game: FRA held by connection 1 (row 0), ENG by connection 2 (row 1), observer 3 (row 2).
    void start_game() {
        server.game_running = true;
        view.show_game_view();
        server.powers_in_variant = 2;
        ClientRecord& fra = add_client(1, true, true);
        fra.power = FRA;
        fra.name = "Alpha";
        fra.version = "beta";
        fra.map_ready = true;
        fra.time_notices = {10, 60};
        server.powers[FRA].connection_id = 1;
        ClientRecord& eng = add_client(2, true, true);
        eng.power = ENG;
        eng.map_ready = true;
        server.powers[ENG].connection_id = 2;
        add_client(3, true, false).name = "Observer";
        view.rows = {1, 2, 3};
    }
};

std::time_t fixed_clock() { return 1'000'000; }

TEST_F(ConnectionsTest, AcceptedConnectionGetsAFreshRecordAndRow) {
    on_connection_accepted(server, 3);
    ASSERT_EQ(server.clients.count(3), 1u);
    const ClientRecord& c = server.clients[3];
    EXPECT_EQ(c.name, "Connection 3");
    EXPECT_TRUE(!c.joined && !c.player && !c.map_ready && !c.departed && c.power == Token(0));
    EXPECT_TRUE(c.version.empty() && c.time_notices.empty());
    EXPECT_EQ(view.updated, (std::vector<int>{3}));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ConnectionsTest, AcceptedAgainForAnIdWithARecordClosesTheOldOneFirst) {
    // Before the game: the old record goes, the new connection starts blank.
    ClientRecord& old = add_client(4, true, true);
    old.name = "Alpha";
    old.map_ready = true;
    on_connection_accepted(server, 4);
    EXPECT_EQ(server.clients[4].name, "Connection 4");
    EXPECT_FALSE(server.clients[4].player || server.clients[4].map_ready);

    // During the game: the player departs, so its power can be reclaimed; the new connection holds none.
    start_game();
    on_connection_accepted(server, 1);
    ASSERT_EQ(server.clients.count(-1), 1u);
    EXPECT_EQ(server.clients[-1].power, FRA);
    EXPECT_TRUE(server.clients[-1].departed);
    EXPECT_EQ(server.powers[FRA].connection_id, -1);
    EXPECT_EQ(server.clients[1].power, Token(0));
    EXPECT_FALSE(server.clients[1].player);
    EXPECT_EQ(read_log(ERROR_LOG_FILE),
              "Repeated connection message from id 4\nRepeated connection message from id 1\n");
}

TEST_F(ConnectionsTest, CloseBeforeTheGameRemovesTheRecordAndAnnouncesIt) {
    server.settings.server_admin_messages = true;
    server.powers_in_variant = 7;
    ClientRecord& alpha = add_client(1, true, true);
    alpha.name = "Alpha";
    alpha.version = "beta";
    alpha.map_ready = true;
    ClientRecord& ready = add_client(2, true, true);
    ready.map_ready = true;
    add_client(3, true, false);   // observer
    add_client(4, false, false);  // never introduced itself: gets no broadcast
    view.rows = {1, 2, 3, 4, 1};

    on_connection_closed(server, 1);
    on_connection_closed(server, 3);
    EXPECT_EQ(server.clients.count(1) + server.clients.count(3), 0u);
    EXPECT_EQ(view.rows, (std::vector<int>{2, 4}));
    EXPECT_EQ(view.players_required, (std::vector<int>{6, 6}));
    ASSERT_EQ(sent().size(), 3u);  // to 2 and 3, then to 2
    EXPECT_EQ(dm_text(sent()[0]),
              "ADM ( 'Server' ) ( 'Alpha (beta) has disconnected. Have 1 players and 2 observers. Need 6 to start' ) ");
    EXPECT_EQ(dm_text(sent()[2]),
              "ADM ( 'Server' ) ( 'An Observer has disconnected. Have 1 players and 1 observers. Need 6 to start' ) ");

    on_connection_closed(server, 9);
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Connection closed without being open - id 9\n");
}

TEST_F(ConnectionsTest, PlayerLeavingDuringTheGameIsKeptUnderDepartedIds) {
    start_game();
    on_connection_closed(server, 1);
    on_connection_closed(server, 2);
    ASSERT_EQ(server.clients.count(-1) + server.clients.count(-2), 2u);
    EXPECT_EQ(server.clients.count(1) + server.clients.count(2), 0u);
    const ClientRecord& fra = server.clients[-1];
    EXPECT_EQ(fra.power, FRA);
    EXPECT_EQ(fra.name, "Alpha");
    EXPECT_EQ(fra.version, "beta");
    EXPECT_TRUE(fra.departed && fra.joined && fra.player && fra.map_ready);
    EXPECT_EQ(fra.time_notices, (std::set<std::int32_t>{10, 60}));
    EXPECT_EQ(server.clients[-2].power, ENG);
    EXPECT_EQ(server.powers[FRA].connection_id, -1);
    EXPECT_EQ(server.powers[ENG].connection_id, -2);
    EXPECT_EQ(server.next_departed_id, -3);
    EXPECT_EQ(view.rows, (std::vector<int>{-1, -2, 3}));
    EXPECT_EQ(view.updated, (std::vector<int>{-1, -2}));
    // CCD to whoever is still connected and introduced: 2 and 3, then 3.
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(dm_text(sent()[0]), "CCD ( FRA ) ");
    EXPECT_EQ(dm_text(sent()[2]), "CCD ( ENG ) ");
    EXPECT_EQ(sent()[2].conn_id, 3);
    EXPECT_FALSE(server.deadline_paused);  // no deadline runs
}

TEST_F(ConnectionsTest, CloseWhoseRowIsMissingStillMovesTheRecord) {
    start_game();
    view.rows = {2, 3};
    on_connection_closed(server, 1);
    EXPECT_EQ(server.clients.count(1), 0u);
    EXPECT_EQ(server.clients[-1].power, FRA);
    EXPECT_EQ(server.powers[FRA].connection_id, -1);
    EXPECT_EQ(view.rows, (std::vector<int>{2, 3}));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(dm_text(sent()[0]), "CCD ( FRA ) ");
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "ListCtrl entry not found for connection\n");
}

TEST_F(ConnectionsTest, ObserverLeavingDuringTheGameIsRemoved) {
    server.settings.server_admin_messages = true;
    start_game();
    on_connection_closed(server, 3);
    EXPECT_EQ(server.clients.count(3), 0u);
    EXPECT_EQ(view.rows, (std::vector<int>{1, 2}));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(dm_text(sent()[0]), "ADM ( 'Server' ) ( 'An Observer has disconnected. ' ) ");
    EXPECT_EQ(server.next_departed_id, -1);
}

// The rows follow what the view was told of the game, not the server's flags: until the game view is
// shown a client removed takes every row of its id and a missing row is nothing to report; from then
// on one row goes, and a missing one is reported.
TEST_F(ConnectionsTest, RowsFollowTheGameViewTheViewWasShown) {
    server.game_running = true;
    view.rows = {1, 2, 1};
    view.client_removed(1);
    view.client_removed(5);
    EXPECT_EQ(view.rows, (std::vector<int>{2}));

    server.game_running = false;
    view.rows = {1, 2, 1};
    view.show_game_view();
    view.client_removed(1);
    view.client_removed(5);
    EXPECT_EQ(view.rows, (std::vector<int>{1, 2}));
    close_logs();
    // The one line is the game view's.
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "ListCtrl entry not found for connection\n");
}

TEST_F(ConnectionsTest, DepartureOfAPowerOwingOrdersPausesTheDeadlineOnce) {
    start_game();
    server_env().clock = fixed_clock;
    server.deadline_running = true;
    server.deadline = fixed_clock() + 42;
    server.powers[ENG].orders_done = true;

    on_connection_closed(server, 2);  // orders complete: announced, no pause
    EXPECT_FALSE(server.deadline_paused);
    on_connection_closed(server, 1);  // owes orders: the deadline stops
    EXPECT_TRUE(server.deadline_paused);
    EXPECT_EQ(server.paused_remaining, 42);
    EXPECT_EQ(view.pause_text, "&Resume");
    add_client(4, true, false);
    on_connection_closed(server, 4);  // an observer; nothing more about the deadline

    std::vector<std::string> to_observer;
    for (const SentMessage& s : sent()) {
        if (s.conn_id == 3) to_observer.push_back(dm_text(s));
    }
    EXPECT_EQ(to_observer, (std::vector<std::string>{"CCD ( ENG ) ", "CCD ( FRA ) ", "NOT ( TME ( 42 ) ) "}));
}

TEST_F(ConnectionsTest, NoticesDueToAClosedConnectionAreDropped) {
    // Its slot may be given to the next connection, which asked for nothing.
    start_game();
    server.settings.movement_deadline_on = true;
    server.settings.movement_deadline_seconds = 300;
    game.current_season = SPR;
    server.clients[2].time_notices = {10};
    server.clients[3].time_notices = {30};
    for (const std::int32_t id : {1, 2, 3}) replace_time_notices(server, id);
    start_deadline(server);
    on_connection_closed(server, 1);
    on_connection_closed(server, 3);
    EXPECT_EQ(server.pending_time_notices.in_order(), (std::vector<PendingTimeNotices::Notice>{{10, 2}}));
    // The slot's next connection asked for nothing: no notice of the old one reaches it, in any phase.
    on_connection_accepted(server, 3);
    start_deadline(server);
    EXPECT_EQ(server.pending_time_notices.in_order(), (std::vector<PendingTimeNotices::Notice>{{10, 2}}));
}

TEST_F(ConnectionsTest, CloseEventsThroughIntake) {
    start_game();
    deliver(local(7, 0), 1);
    deliver(local(5, 10054), 2);
    EXPECT_EQ(server.powers[FRA].connection_id, -1);
    EXPECT_EQ(server.powers[ENG].connection_id, -2);
    deliver(local(4, 0), 1);  // the slot is reused: a fresh connection
    EXPECT_EQ(server.clients[1].name, "Connection 1");
    EXPECT_EQ(server.clients[1].power, Token(0));
}

TEST_F(ConnectionsTest, StatusLineCountsOnlyBeforeTheGameAndOnlyWhenEnabled) {
    add_client(1, true, true).map_ready = true;
    add_client(2, true, true);  // has not accepted the map: counted nowhere
    add_client(3, false, false);
    server.powers_in_variant = 3;
    admin_status(server, "x. ");
    EXPECT_TRUE(sent().empty());

    server.settings.server_admin_messages = true;
    admin_status(server, "x. ");
    server.game_over = true;
    admin_status(server, "y. ");
    ASSERT_EQ(sent().size(), 4u);
    EXPECT_EQ(dm_text(sent()[0]), "ADM ( 'Server' ) ( 'x. Have 1 players and 1 observers. Need 2 to start' ) ");
    EXPECT_EQ(dm_text(sent()[2]), "ADM ( 'Server' ) ( 'y. ' ) ");
}

TEST_F(ConnectionsTest, EndGameMarksItOverThenShowsTheSummaryThenCloses) {
    server.game_running = true;
    server.solo_declared = true;
    end_game(server);
    EXPECT_FALSE(server.game_running);
    EXPECT_TRUE(server.game_over);
    EXPECT_EQ(view.summaries, 1);
    EXPECT_EQ(view.closes, 1);
}

}  // namespace
}  // namespace arbitrix::test
