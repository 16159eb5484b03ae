#include <set>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "commands.h"
#include "deadlines.h"
#include "game_start.h"
#include "game_state.h"
#include "intake.h"
#include "logs.h"
#include "server_tick.h"
#include "status_texts.h"
#include "turn_cycle.h"
#include "variant_loader.h"

namespace arbitrix::test {
namespace {

class DeadlinesTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        server.settings.movement_deadline_on = true;
        server.settings.movement_deadline_seconds = 300;
    }

    // A running game without a board: AUS held by connection 1, ENG by 2, an observer on 3.
    void running_game(Token season = SPR) {
        server.game_running = true;
        game.current_year = 1901;
        game.current_season = season;
        add_client(1, true, true).power = AUS;
        add_client(2, true, true).power = ENG;
        add_client(3, true, false);
        server.powers[AUS].connection_id = 1;
        server.powers[ENG].connection_id = 2;
    }

    // The standard game, started with AUS on connection 1 ... TUR on 7 and an observer on 8.
    void standard_game() {
        load_standard_variant();
        for (int id = 1; id <= 7; ++id) add_client(id, true, true).map_ready = true;
        add_client(8, true, false);
        set_random_source(server, [](std::uint32_t) { return 0u; });
        start_game(server);
        ASSERT_TRUE(server.game_running);
        sent().clear();
    }

    void receive(const std::string& text, int id) {
        const TokenSeq m = msg(text);
        on_tokens_received(m.data(), m.length() * 2, id);
    }

    std::vector<std::string> sends() {
        std::vector<std::string> out;
        for (const SentMessage& s : sent()) out.push_back(std::to_string(s.conn_id) + ": " + dm_text(s));
        return out;
    }

    // The client asked for these notices (before this phase).
    void keep_notices(std::int32_t id, const std::set<std::int32_t>& seconds) {
        server.clients[id].time_notices = seconds;
        replace_time_notices(server, id);
    }

    std::size_t pending_count(std::int32_t seconds) const {
        std::size_t count = 0;
        for (const PendingTimeNotices::Notice& n : server.pending_time_notices.in_order())
            count += n.seconds == seconds;
        return count;
    }

    // Moves the clock so that the running deadline has `remaining` seconds left, then ticks.
    void tick_at(std::int32_t remaining) {
        fake_now = server.deadline - remaining;
        on_deadline_timer();
    }
};

TEST_F(DeadlinesTest, CountdownShowsMinutesAndSecondsTruncatedTowardsZero) {
    const std::vector<std::pair<std::int32_t, std::string>> cases = {
        {605, "10:05"}, {59, "0:59"}, {60, "1:00"}, {0, "0:00"}, {-1, "0:-01"}, {-61, "-1:-01"}, {8191, "136:31"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(countdown_text(seconds), text) << seconds;
}

TEST_F(DeadlinesTest, PhaseStartUsesTheDeadlineOfItsSeason) {
    struct Case {
        Token season;
        bool running;
        std::int32_t seconds;
    };
    for (const Case& c :
         {Case{SPR, true, 300}, Case{SUM, true, 60}, Case{FAL, true, 300}, Case{AUT, true, 60}, Case{WIN, false, 0}}) {
        SCOPED_TRACE(c.seconds);
        reset_server_state();
        server_env().send = &SendRecorder::send;
        server.view = &flow;
        server_env().clock = fake_clock;
        server.settings.movement_deadline_on = true;
        server.settings.movement_deadline_seconds = 300;
        server.settings.retreat_deadline_on = true;
        server.settings.retreat_deadline_seconds = 60;
        server.settings.adjustment_deadline_on = false;
        server.settings.adjustment_deadline_seconds = -1;
        sent().clear();
        flow.countdown = "1:23";
        running_game(c.season);
        start_deadline(server);
        EXPECT_EQ(server.deadline_running, c.running);
        EXPECT_EQ(flow.pause_visible, c.running);
        if (c.running) {
            EXPECT_FALSE(server.deadline_paused);
            EXPECT_EQ(server.deadline, fake_now + c.seconds);
            EXPECT_EQ(flow.caption, "Time to Deadline");
            EXPECT_EQ(flow.countdown, "1:23");  // the next tick shows it
            EXPECT_EQ(flow.pause_text, "&Pause");
            EXPECT_EQ(sends(), (std::vector<std::string>{"1: TME ( " + std::to_string(c.seconds) + " ) ",
                                                         "2: TME ( " + std::to_string(c.seconds) + " ) ",
                                                         "3: TME ( " + std::to_string(c.seconds) + " ) "}));
        } else {
            EXPECT_EQ(flow.caption, "");
            EXPECT_EQ(flow.countdown, "");
            EXPECT_TRUE(sent().empty());
        }
    }
}

TEST_F(DeadlinesTest, PhaseStartsPausedWhileADepartedPowerOwesOrders) {
    running_game();
    server.powers[ENG].connection_id = -1;
    server.powers[ENG].orders_done = false;
    flow.countdown = "2:00";
    start_deadline(server);
    EXPECT_TRUE(server.deadline_running && server.deadline_paused);
    EXPECT_EQ(server.paused_remaining, 300);
    EXPECT_EQ(flow.countdown, "2:00");
    EXPECT_EQ(flow.caption, "Time to Deadline");
    EXPECT_EQ(flow.pause_text, "&Resume");
    EXPECT_EQ(sends(), (std::vector<std::string>{"1: NOT ( TME ( 300 ) ) ", "2: NOT ( TME ( 300 ) ) ",
                                                 "3: NOT ( TME ( 300 ) ) "}));

    // A departed power whose orders are in does not hold the clock.
    server.powers[ENG].orders_done = true;
    sent().clear();
    start_deadline(server);
    EXPECT_FALSE(server.deadline_paused);
    EXPECT_EQ(sends(), (std::vector<std::string>{"1: TME ( 300 ) ", "2: TME ( 300 ) ", "3: TME ( 300 ) "}));
}

TEST_F(DeadlinesTest, NoticeRequestsAreCheckedAgainstEveryEnabledDeadline) {
    struct Case {
        const char* name;
        bool movement_on;
        std::int32_t movement;
        bool retreat_on;
        std::int32_t retreat;
        const char* request;
        bool accepted;
    };
    const Case cases[] = {
        {"shorter than the movement deadline", true, 300, false, -1, "TME ( 60 )", true},
        {"zero", true, 300, false, -1, "TME ( 0 )", true},
        {"as long as the deadline", true, 300, false, -1, "TME ( 300 )", false},
        {"negative", true, 300, false, -1, "TME ( -5 )", false},
        {"only the retreat deadline is longer", true, 30, true, 100, "TME ( 60 )", true},
        {"a longer deadline that is off", false, 600, false, -1, "TME ( 60 )", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.settings.movement_deadline_on = c.movement_on;
        server.settings.movement_deadline_seconds = c.movement;
        server.settings.retreat_deadline_on = c.retreat_on;
        server.settings.retreat_deadline_seconds = c.retreat;
        server.clients.clear();
        add_client(4, true, true);
        sent().clear();
        receive(c.request, 4);
        const std::string echo = std::string(c.accepted ? "YES" : "REJ") + " ( " + msg(c.request).to_text() + ") ";
        EXPECT_EQ(sends(), (std::vector<std::string>{"4: " + echo}));
        EXPECT_EQ(server.clients[4].time_notices.size(), c.accepted ? 1u : 0u);
        EXPECT_TRUE(server.pending_time_notices.empty());  // no deadline runs before the game
    }
}

TEST_F(DeadlinesTest, RemainingTimeOnRequest) {
    add_client(4, true, false);
    receive("TME", 4);
    EXPECT_EQ(sends(), (std::vector<std::string>{"4: REJ ( TME ) "}));

    running_game();
    start_deadline(server);
    sent().clear();
    fake_now += 45;
    receive("TME", 4);
    pause_deadline(server);
    fake_now += 100;
    receive("TME", 4);
    EXPECT_EQ(sends(),
              (std::vector<std::string>{"4: TME ( 255 ) ", "1: NOT ( TME ( 255 ) ) ", "2: NOT ( TME ( 255 ) ) ",
                                        "3: NOT ( TME ( 255 ) ) ", "4: NOT ( TME ( 255 ) ) ", "4: TME ( 255 ) "}));
}

// Notices asked for before the game come in every phase whose deadline is long enough, once each, when
// the remaining time has come down to them; several due at once go largest first.
TEST_F(DeadlinesTest, TimeNoticesComeDueInTheirPhase) {
    running_game();
    keep_notices(1, {60, 300, 400});
    keep_notices(2, {10, 50});
    keep_notices(3, {50});
    start_deadline(server);
    EXPECT_EQ(server.pending_time_notices.in_order().size(), 5u);  // 400 does not fit into 300 seconds
    sent().clear();

    tick_at(300);  // the whole deadline: due at once
    EXPECT_EQ(sends(), (std::vector<std::string>{"1: TME ( 300 ) "}));
    EXPECT_EQ(flow.countdown, "5:00");
    sent().clear();
    tick_at(61);
    EXPECT_TRUE(sent().empty());
    tick_at(60);
    tick_at(60);
    EXPECT_EQ(sends(), (std::vector<std::string>{"1: TME ( 60 ) "}));
    sent().clear();

    server.clients.erase(3);  // gone: its notice is dropped unsent
    tick_at(5);
    EXPECT_EQ(sends(), (std::vector<std::string>{"2: TME ( 50 ) ", "2: TME ( 10 ) "}));
    EXPECT_TRUE(server.pending_time_notices.empty());
}

// Each request is a notice of its own in its phase: two identical ones give two in the same tick, and
// later phases one.
TEST_F(DeadlinesTest, TwoIdenticalRequestsGiveTwoNoticesInTheirPhaseAndOneLater) {
    running_game();
    start_deadline(server);
    receive("TME ( 60 )", 2);
    receive("TME ( 60 )", 2);
    receive("TME ( 60 )", 1);
    EXPECT_EQ(pending_count(60), 3u);
    sent().clear();
    tick_at(60);
    EXPECT_EQ(sends(), (std::vector<std::string>{"1: TME ( 60 ) ", "2: TME ( 60 ) ", "2: TME ( 60 ) "}));
    // A connection that closes with two pending takes both with it.
    receive("TME ( 50 )", 3);
    receive("TME ( 50 )", 3);
    EXPECT_EQ(pending_count(50), 2u);
    drop_time_notices(server, 3);
    EXPECT_EQ(pending_count(50), 0u);
    start_deadline(server);
    EXPECT_EQ(pending_count(60), 2u) << "one each in the next phase";
}

TEST_F(DeadlinesTest, ARepeatedRequestWhileLessTimeIsLeftComesFromTheNextPhase) {
    running_game();
    start_deadline(server);
    // Asked for while less time is left than the notice: it comes from the next phase on.
    tick_at(40);
    sent().clear();
    receive("TME ( 30 )", 3);
    tick_at(20);
    EXPECT_EQ(sends(), (std::vector<std::string>{"3: YES ( TME ( 30 ) ) ", "3: TME ( 30 ) "}));
    receive("TME ( 10 )", 3);
    EXPECT_EQ(server.clients[3].time_notices, (std::set<std::int32_t>{10, 30}));
}

TEST_F(DeadlinesTest, DropsTheNoticesOfAConnection) {
    running_game();
    keep_notices(1, {10, 20});
    keep_notices(2, {20});
    start_deadline(server);
    drop_time_notices(server, 1);
    EXPECT_EQ(server.pending_time_notices.in_order(), (std::vector<PendingTimeNotices::Notice>{{20, 2}}));
}

TEST_F(DeadlinesTest, PauseAndResumeKeepTheRemainingSeconds) {
    running_game();
    keep_notices(1, {200});
    start_deadline(server);
    sent().clear();

    fake_now += 150;  // 150 left
    on_pause_button(server);
    EXPECT_TRUE(server.deadline_paused);
    EXPECT_EQ(flow.pause_text, "&Resume");
    fake_now += 1000;
    on_deadline_timer();  // paused: no countdown, no notice, no processing
    EXPECT_EQ(game.current_season, SPR);
    on_pause_button(server);
    EXPECT_FALSE(server.deadline_paused);
    EXPECT_EQ(flow.pause_text, "&Pause");
    EXPECT_EQ(server.deadline, fake_now + 150);
    EXPECT_EQ(sends(),
              (std::vector<std::string>{"1: NOT ( TME ( 150 ) ) ", "2: NOT ( TME ( 150 ) ) ", "3: NOT ( TME ( 150 ) ) ",
                                        "1: TME ( 150 ) ", "2: TME ( 150 ) ", "3: TME ( 150 ) "}));
    sent().clear();
    on_deadline_timer();
    EXPECT_EQ(sends(), (std::vector<std::string>{"1: TME ( 200 ) "}));  // due since before the pause

    // Without a running clock the button does nothing; stopping the clock for good clears the controls.
    stop_deadline(server);
    EXPECT_FALSE(server.deadline_running);
    EXPECT_FALSE(flow.pause_visible);
    EXPECT_EQ(flow.caption, "");
    sent().clear();
    on_pause_button(server);
    on_deadline_timer();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(server.deadline_paused);
}

// At the deadline the turn is processed with orders missing; the old phase's notices do not go out
// in that tick, and the new phase's come when its own clock reaches them.
TEST_F(DeadlinesTest, DeadlineProcessesTheTurnAndStartsTheNextClock) {
    server.settings.movement_deadline_seconds = 60;
    standard_game();
    keep_notices(1, {10});
    start_deadline(server);  // schedules the notice in this phase too
    sent().clear();

    tick_at(-1);
    EXPECT_EQ(flow.countdown, "0:-01");
    EXPECT_EQ(game.current_season, FAL);
    EXPECT_TRUE(server.deadline_running);
    EXPECT_EQ(server.deadline, fake_now + 60);
    for (const SentMessage& s : sent()) EXPECT_NE(dm_text(s), "TME ( 10 ) ");
    EXPECT_EQ(dm_text(sent().back()), "TME ( 60 ) ");
    EXPECT_EQ(flow.turns, (std::vector<Turn>{Turn(1901, FAL)}));

    sent().clear();
    on_deadline_timer();
    tick_at(11);
    EXPECT_TRUE(sent().empty());
    tick_at(10);
    EXPECT_EQ(sends(), (std::vector<std::string>{"1: TME ( 10 ) "}));
}

// A solo found by a turn the clock processed ends the game at once: summary shown, nothing more
// processed.
TEST_F(DeadlinesTest, SoloFoundAtTheDeadlineEndsTheGame) {
    server.settings.movement_deadline_seconds = 60;
    standard_game();
    for (auto it = game.units_on_board.begin(); it != game.units_on_board.end();) {
        it = it->second.power == 4 ? game.units_on_board.erase(it) : std::next(it);
    }
    for (int p = 0; p < game.province_count; ++p) {
        Province& province = game.province_table[static_cast<std::size_t>(p)];
        if (province.supply_centre && (province.owner == UNO || province.owner == ITA)) province.owner = AUS;
    }
    tick_at(0);  // Spring
    EXPECT_FALSE(server.game_over);
    tick_at(0);  // Fall: the count gives AUS 18 of 34
    EXPECT_TRUE(server.solo_declared);
    EXPECT_TRUE(server.game_over);
    EXPECT_FALSE(server.game_running);
    EXPECT_EQ(flow.summaries, 1);
    EXPECT_EQ(flow.closes, 1);
    EXPECT_FALSE(flow.pause_visible);
    EXPECT_EQ(flow.caption, "");

    sent().clear();
    fake_now += 1000;
    on_deadline_timer();
    on_pause_button(server);
    EXPECT_TRUE(sent().empty());
}

// A game decided by a command, not by the clock, leaves no clock behind either: the caption and the
// Pause button go, and later ticks neither process nor send anything.
TEST_F(DeadlinesTest, DrawDuringThePhaseStopsTheClock) {
    standard_game();
    EXPECT_TRUE(server.deadline_running);
    EXPECT_TRUE(flow.pause_visible);
    for (int id = 1; id <= 7; ++id) receive("DRW", id);
    EXPECT_TRUE(server.draw_declared);
    EXPECT_TRUE(server.game_over);
    EXPECT_EQ(flow.summaries, 1);
    EXPECT_FALSE(server.deadline_running);
    EXPECT_FALSE(flow.pause_visible);
    EXPECT_EQ(flow.caption, "");
    EXPECT_EQ(flow.countdown, "");

    sent().clear();
    fake_now += 1000;
    on_deadline_timer();
    on_pause_button(server);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(game.current_season, SPR);
}

}  // namespace
}  // namespace arbitrix::test
