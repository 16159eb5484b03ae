/*
 * Tests SND and ADM: sends() runs one message and returns every outgoing message as "id: text", so
 * each test sees who got what and in which order. The fixture sets up four powers on connections 1
 * to 4, an observer and an unjoined connection. A fake clock gives the deadline cases fixed
 * offsets. Refusals and RestrictionsThatDoNotApply are tables of arrange functions; after each
 * case the loop restores the settings and resets by hand the other state those functions touch.
 */
#include "app_test_support.h"
#include "commands.h"
#include "game_state.h"
#include "intake.h"
#include "logs.h"

namespace arbitrix::test {
namespace {

// File-level, so that fake_clock, a plain function, and the capture-less arrange lambdas can both
// reach it; SetUp resets it for every test.
std::time_t fake_now = 1'000'000;
std::time_t fake_clock() { return fake_now; }

// A running game in Spring: AUS (1), ENG (2), FRA (3, named "Alpha"), GER (4); observer 5; connection 6
// has not introduced itself.
class PressTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        game.current_year = 1901;
        game.current_season = SPR;
        int id = 1;
        for (const Token power : {AUS, ENG, FRA, GER}) {
            add_client(id, true, true).power = power;
            server.powers[power].connection_id = id++;
        }
        server.clients[3].name = "Alpha";
        add_client(5, true, false).name = "Observer";
        add_client(6, false, false);
        server.game_running = true;
        // With the clock replaced, the deadline cases can place server.deadline at fixed offsets
        // from fake_now.
        server_env().clock = fake_clock;
        fake_now = 1'000'000;
    }
    void TearDown() override { AppTest::TearDown(); }

    // Every message sent, as "id: text".
    std::vector<std::string> sends(const std::string& text, int id) {
        sent().clear();
        // SND goes through dispatch_command, so its power and running-game checks apply; ADM goes
        // straight to handle_adm, which takes no Sender.
        handle_snd_or_adm(msg(text), id);
        std::vector<std::string> out;
        for (const SentMessage& s : sent()) out.push_back(std::to_string(s.conn_id) + ": " + dm_text(s));
        return out;
    }
    static void handle_snd_or_adm(const TokenSeq& message, int id) {
        if (message.first_token() == SND) {
            dispatch_command(message, id);
        } else {
            handle_adm(server, message, id);
        }
    }
    // The expected text is built through msg and to_text so that its spacing matches the echoed
    // message.
    static std::string rej(const std::string& text) { return "REJ ( " + msg(text).to_text() + ") "; }
    using Texts = std::vector<std::string>;
};

TEST_F(PressTest, RelayedToEveryNamedPowerWithTheListAsGiven) {
    // The sender may name itself; a power named twice gets it twice.
    EXPECT_EQ(sends("SND ( ENG FRA ENG ) ( 'hi' )", 3),
              (Texts{"2: FRM ( FRA ) ( ENG FRA ENG ) ( 'hi' ) ", "3: FRM ( FRA ) ( ENG FRA ENG ) ( 'hi' ) ",
                     "2: FRM ( FRA ) ( ENG FRA ENG ) ( 'hi' ) ", "3: YES ( SND ( ENG FRA ENG ) ( 'hi' ) ) "}));
}

TEST_F(PressTest, ThroughIntakeAtThePressLevel) {
    // Press level 8000 lets the syntax check pass this press; at 0 the intake itself answers HUH,
    // so handle_snd never runs.
    server.settings.press_level = 8000;
    deliver(dm(msg("SND ( AUS ) ( 'hi' )")), 3);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(dm_text(sent()[0]), "FRM ( FRA ) ( AUS ) ( 'hi' ) ");
    EXPECT_EQ(sent()[0].conn_id, 1);

    // Without press the grammar refuses it before the handler sees it.
    server.settings.press_level = 0;
    sent().clear();
    deliver(dm(msg("SND ( AUS ) ( 'hi' )")), 3);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(dm_text(sent()[0]).substr(0, 4), "HUH ");
}

TEST_F(PressTest, UnreachableRecipientsAreReportedAndNobodyGetsIt) {
    // A negative connection_id marks GER as departed and gets CCD. The reports follow the list,
    // and ENG, though reachable, gets nothing.
    server.powers[GER].connection_id = -1;  // departed
    server.clients[-1] = server.clients[4];
    server.clients.erase(4);
    server.powers[AUS].eliminated = true;
    EXPECT_EQ(sends("SND ( GER ENG AUS ) ( 'hi' )", 3), (Texts{"3: CCD ( GER ) ", "3: OUT ( AUS ) "}));
    // Eliminated and departed at once: reported as out.
    server.powers[GER].eliminated = true;
    EXPECT_EQ(sends("SND ( GER ) ( 'hi' )", 3), (Texts{"3: OUT ( GER ) "}));
}

TEST_F(PressTest, Refusals) {
    struct Case {
        const char* why;
        // A plain function pointer, so the lambdas capture nothing and change the server and game
        // globals directly.
        void (*arrange)();
        int id;
        const char* text;
    } cases[] = {
        {"before the game", [] { server.game_running = false; }, 3, "SND ( ENG ) ( 'hi' )"},
        {"an observer", [] {}, 5, "SND ( ENG ) ( 'hi' )"},
        {"an eliminated sender", [] { server.powers[FRA].eliminated = true; }, 3, "SND ( ENG ) ( 'hi' )"},
        {"retreats, summer",
         [] {
             server.settings.no_press_during_retreats = true;
             game.current_season = SUM;
         },
         3, "SND ( ENG ) ( 'hi' )"},
        {"retreats, autumn",
         [] {
             server.settings.no_press_during_retreats = true;
             game.current_season = AUT;
         },
         3, "SND ( ENG ) ( 'hi' )"},
        {"adjustments",
         [] {
             server.settings.no_press_during_adjustments = true;
             game.current_season = WIN;
         },
         3, "SND ( ENG ) ( 'hi' )"},
        {"59 seconds before the deadline",
         [] {
             server.settings.no_press_before_deadline_on = true;
             server.settings.no_press_before_deadline_seconds = 60;
             server.deadline_running = true;
             // 59 remaining is below the 60-second limit, so the press is refused.
             server.deadline = fake_now + 59;
         },
         3, "SND ( ENG ) ( 'hi' )"},
        {"paused with 59 seconds left",
         [] {
             server.settings.no_press_before_deadline_on = true;
             server.settings.no_press_before_deadline_seconds = 60;
             server.deadline_running = true;
             server.deadline_paused = true;
             server.deadline = fake_now + 600;
             // Paused, the 59 seconds in paused_remaining count, not the deadline 600 seconds
             // away.
             server.paused_remaining = 59;
         },
         3, "SND ( ENG ) ( 'hi' )"},
        // ITA has no power in this game: nothing at all is sent, not even to ENG.
        {"a recipient that is no power of the game", [] {}, 3, "SND ( ENG ITA ) ( 'hi' )"},
        // A power may be named twice, but the list may not outgrow the game's powers.
        {"more recipients than powers", [] {}, 3, "SND ( ENG ENG ENG ENG ENG ) ( 'hi' )"},
        {"admin messages not allowed", [] {}, 3, "ADM ( 'Alpha' ) ( 'hi' )"},
        {"an admin message in another's name", [] { server.settings.allow_admin_messages = true; }, 3,
         "ADM ( 'Server' ) ( 'hi' )"},
        {"an admin message in the server's name, the sender's own",
         [] {
             server.settings.allow_admin_messages = true;
             // The name now matches the sender's own, so only the server-name check refuses it.
             server.clients.at(3).name = "Server";
         },
         3, "ADM ( 'Server' ) ( 'the game is void, all disconnect' )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Settings are saved and restored around each case; the season and the game and deadline
        // flags are reset by hand.
        const ServerSettings saved_settings = server.settings;
        c.arrange();
        EXPECT_EQ(sends(c.text, c.id), Texts{std::to_string(c.id) + ": " + rej(c.text)});
        server.settings = saved_settings;
        server.game_running = true;
        server.deadline_running = server.deadline_paused = false;
        server.powers[FRA].eliminated = false;
        game.current_season = SPR;
    }
    // Only the observer case logs, because the dispatcher finds no power for connection 5.
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Couldn't find power for connection id\n");
}

TEST_F(PressTest, RestrictionsThatDoNotApply) {
    struct Case {
        const char* why;
        void (*arrange)();
    } cases[] = {
        {"NPR in spring", [] { server.settings.no_press_during_retreats = true; }},
        {"NPR in fall",
         [] {
             server.settings.no_press_during_retreats = true;
             game.current_season = FAL;
         }},
        {"NPR in winter",
         [] {
             server.settings.no_press_during_retreats = true;
             game.current_season = WIN;
         }},
        {"NPB in autumn",
         [] {
             server.settings.no_press_during_adjustments = true;
             game.current_season = AUT;
         }},
        {"60 seconds before the deadline",
         [] {
             server.settings.no_press_before_deadline_on = true;
             server.settings.no_press_before_deadline_seconds = 60;
             server.deadline_running = true;
             // Exactly 60 seconds is not below the limit, so the press is allowed.
             server.deadline = fake_now + 60;
         }},
        {"no deadline in this phase",
         [] {
             server.settings.no_press_before_deadline_on = true;
             server.settings.no_press_before_deadline_seconds = 60;
             // The deadline is not running, so the limit does not apply even though the deadline
             // is now.
             server.deadline = fake_now;
         }},
        {"paused with a long time left",
         [] {
             server.settings.no_press_before_deadline_on = true;
             server.settings.no_press_before_deadline_seconds = 60;
             server.deadline_running = server.deadline_paused = true;
             server.deadline = fake_now;
             // Paused with 300 seconds in paused_remaining, so the deadline time itself does not
             // matter.
             server.paused_remaining = 300;
         }},
        {"after the game has ended",
         [] {
             server.game_running = false;
             // Even after the game has ended, the dispatcher lets SND through and the press is
             // relayed.
             server.game_over = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ServerSettings saved_settings = server.settings;
        c.arrange();
        EXPECT_EQ(sends("SND ( ENG ) ( 'hi' )", 3),
                  (Texts{"2: FRM ( FRA ) ( ENG ) ( 'hi' ) ", "3: YES ( SND ( ENG ) ( 'hi' ) ) "}));
        server.settings = saved_settings;
        server.game_running = true;
        server.game_over = false;
        server.deadline_running = server.deadline_paused = false;
        game.current_season = SPR;
    }
}

TEST_F(PressTest, AdminMessagesGoUnchangedToEveryJoinedClient) {
    server.settings.allow_admin_messages = true;
    // Connections 1 to 5 each get the message unchanged, the sender included; connection 6 has not
    // joined and gets none.
    const Texts expected{"1: ADM ( 'Alpha' ) ( 'hi' ) ", "2: ADM ( 'Alpha' ) ( 'hi' ) ", "3: ADM ( 'Alpha' ) ( 'hi' ) ",
                         "4: ADM ( 'Alpha' ) ( 'hi' ) ", "5: ADM ( 'Alpha' ) ( 'hi' ) "};
    EXPECT_EQ(sends("ADM ( 'Alpha' ) ( 'hi' )", 3), expected);
    // In every game state, and from a client that has not joined (which receives none itself).
    server.game_running = false;
    // Renaming connection 6 makes its name match its own, so its broadcast still reaches all five
    // joined clients while the game is not running.
    server.clients[6].name = "Connection 6";
    EXPECT_EQ(sends("ADM ( 'Connection 6' ) ( 'x' )", 6).size(), 5u);
}

}  // namespace
}  // namespace arbitrix::test
