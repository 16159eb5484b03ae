/*
 * Tests for the joining handlers. Messages come in through intake (receive) or straight through
 * dispatch_command, and the tests check the recorded sends, the client records and the error log.
 * running_game builds a mid-game state by hand, so the catch-up and late-joiner paths can be
 * tested without running start_game. The table test resets the fixture before each case, so every
 * case starts from a fresh server.
 */
#include <functional>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "commands.h"
#include "connections.h"
#include "game_start.h"
#include "game_state.h"
#include "intake.h"
#include "joining.h"
#include "logs.h"
#include "variant_loader.h"

namespace arbitrix::test {
namespace {

class JoiningTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        server.settings.variant_name = "standard";
        server.powers_in_variant = 7;
        server.mdf_message = msg("MDF ( AUS ) ( ( ( AUS VIE ) ) ( ) ) ( ( VIE ( AMY ) ) )");
    }
    void TearDown() override {
        // A test that scripted the shuffle or the passcodes must not leave that source in place;
        // null restores the default generator.
        set_random_source(server, nullptr);
        AppTest::TearDown();
    }

    // Delivers a message from a client through intake, as the library hands it over.
    void receive(const std::string& text, int id) {
        const TokenSeq m = msg(text);
        // Intake takes a byte count, two bytes per token, so the length in tokens is doubled.
        on_tokens_received(m.data(), m.length() * 2, id);
    }

    // Every send as "id: text".
    std::vector<std::string> sends() {
        std::vector<std::string> out;
        for (const SentMessage& s : sent()) out.push_back(std::to_string(s.conn_id) + ": " + dm_text(s));
        return out;
    }

public:
    // A game in progress as the start leaves it: AUS held by connection 1, the observer HLO, a
    // stored SCO of two turns and the NOW of the current turn.
    void running_game() {
        server.game_running = true;
        ClientRecord& holder = add_client(1, true, true);
        holder.power = AUS;
        holder.map_ready = true;
        // Gives AUS a PowerRecord that names connection 1, which holds_power looks for, so OBS and
        // a repeated YES ( MAP ) from connection 1 are treated as coming from the power's holder.
        server.powers[AUS].connection_id = 1;
        server.observer_hlo = msg("HLO ( UNO ) ( 0 ) ( ( LVL 0 ) )");
        server.sco_by_turn[Turn(1901, SPR)] = msg("SCO ( AUS VIE )");
        server.sco_by_turn[Turn(1902, SPR)] = msg("SCO ( AUS VIE BUD )");
        server.now_by_turn[Turn(1902, SPR)] = msg("NOW ( SPR 1902 ) ( AUS AMY VIE )");
        // The FAL entry is newer than the current turn (1902 SPR). The catch-up must send the NOW
        // found by the current turn, not the last one stored. The SCO, by contrast, is the last
        // stored (1902 SPR).
        server.now_by_turn[Turn(1902, FAL)] = msg("NOW ( FAL 1902 ) ( AUS AMY BUD )");
        game.current_year = 1902;
        game.current_season = SPR;
    }
};

// The "x 'a' 'b' y" case keeps everything between the outermost apostrophes, inner ones included.
// A lone apostrophe leaves last equal to first, so that text is returned unchanged, and so is the
// empty string.
TEST_F(JoiningTest, StripQuotesKeepsTheTextBetweenTheOutermostApostrophes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"'Alpha' ", "Alpha"},        {"x 'a' 'b' y", "a' 'b"},     {"''", ""},
        {"no quotes ", "no quotes "}, {"one ' only", "one ' only"}, {"", ""},
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        strip_quotes(text);
        EXPECT_EQ(text, out) << in;
    }
}

// The replies by message and state, each from a fresh server.
TEST_F(JoiningTest, RepliesByMessageAndState) {
    struct Case {
        const char* name;
        std::function<void(JoiningTest&)> setup;
        const char* message;
        int sender;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"NME before the game",
         [](JoiningTest&) { add_client(4, false, false); },
         "NME ( 'Alpha' ) ( 'beta' )",
         4,
         {"4: YES ( NME ( 'Alpha' ) ( 'beta' ) ) ", "4: MAP ( 'standard' ) "}},
        {"NME in the server's name",
         [](JoiningTest&) { add_client(4, false, false); },
         "NME ( 'Server' ) ( 'x' )",
         4,
         {"4: REJ ( NME ( 'Server' ) ( 'x' ) ) "}},
        {"NME in the server's name, other case and blanks",
         [](JoiningTest&) { add_client(4, false, false); },
         "NME ( ' sERVER ' ) ( 'x' )",
         4,
         {"4: REJ ( NME ( ' sERVER ' ) ( 'x' ) ) "}},
        {"NME in a name that only begins like the server's",
         [](JoiningTest&) { add_client(4, false, false); },
         "NME ( 'Servers' ) ( 'x' )",
         4,
         {"4: YES ( NME ( 'Servers' ) ( 'x' ) ) ", "4: MAP ( 'standard' ) "}},
        {"NME during the game",
         [](JoiningTest& t) {
             // handle_nme rejects any NME while the game runs, before it even looks up the sender.
             t.running_game();
             add_client(4, false, false);
         },
         "NME ( 'Alpha' ) ( 'beta' )",
         4,
         {"4: REJ ( NME ( 'Alpha' ) ( 'beta' ) ) "}},
        {"OBS before the game",
         [](JoiningTest&) { add_client(4, false, false); },
         "OBS",
         4,
         {"4: YES ( OBS ) ", "4: MAP ( 'standard' ) "}},
        {"OBS from an observer during the game",
         [](JoiningTest& t) {
             // A client that never introduced itself holds no power, so it may still become an
             // observer mid-game.
             t.running_game();
             add_client(4, false, false);
         },
         "OBS",
         4,
         {"4: YES ( OBS ) ", "4: MAP ( 'standard' ) "}},
        {"OBS from the power's holder during the game",
         [](JoiningTest& t) { t.running_game(); },
         "OBS",
         1,
         {"1: REJ ( OBS ) "}},
        {"MAP", [](JoiningTest&) { add_client(4, false, false); }, "MAP", 4, {"4: MAP ( 'standard' ) "}},
        {"MDF",
         [](JoiningTest&) { add_client(4, false, false); },
         "MDF",
         4,
         {"4: MDF ( AUS ) ( ( ( AUS VIE ) ) ( ) ) ( ( VIE ( AMY ) ) ) "}},
        {"YES ( MAP ) from an observer during the game",
         [](JoiningTest& t) {
             t.running_game();
             // Here add_client(id, joined, player): joined but not a player is an observer. It
             // gets the observer HLO, the latest SCO and the current NOW, in that order.
             add_client(4, true, false);
         },
         "YES ( MAP ( 'standard' ) )",
         4,
         {"4: HLO ( UNO ) ( 0 ) ( ( LVL 0 ) ) ", "4: SCO ( AUS VIE BUD ) ", "4: NOW ( SPR 1902 ) ( AUS AMY VIE ) "}},
        {"YES ( MAP ) from a client that never introduced itself, during the game",
         [](JoiningTest& t) {
             // handle_yes looks only at the first token, MAP, so the map name 'other' makes no
             // difference.
             t.running_game();
             add_client(4, false, false);
         },
         "YES ( MAP ( 'other' ) )",
         4,
         {"4: HLO ( UNO ) ( 0 ) ( ( LVL 0 ) ) ", "4: SCO ( AUS VIE BUD ) ", "4: NOW ( SPR 1902 ) ( AUS AMY VIE ) "}},
        {"YES ( MAP ) from an observer before the game",
         [](JoiningTest&) { add_client(4, true, false); },
         "YES ( MAP ( 'standard' ) )",
         4,
         {}},
        {"YES ( MAP ) from a late player",
         [](JoiningTest& t) {
             // A joined player with no power, once the game runs, is sent OFF and turned into an
             // observer.
             t.running_game();
             add_client(4, true, true);
         },
         "YES ( MAP ( 'standard' ) )",
         4,
         {"4: OFF "}},
        {"YES ( MAP ) from the power's holder during the game",
         [](JoiningTest& t) { t.running_game(); },
         "YES ( MAP ( 'standard' ) )",
         1,
         {}},
        {"YES ( MAP ) from a player after the game",
         [](JoiningTest&) {
             // With the game over, handle_yes_map marks the player ready and updates the count,
             // then returns before any status line or start.
             server.game_over = true;
             add_client(4, true, true);
         },
         "YES ( MAP ( 'standard' ) )",
         4,
         {}},
        {"REJ", [](JoiningTest&) { add_client(4, true, true); }, "REJ ( MAP ( 'standard' ) )", 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp for the first case and runs the final TearDown; this
        // pair resets the server for each case.
        TearDown();
        SetUp();
        // Without admin lines, only the direct replies are left in the sends.
        server.settings.server_admin_messages = false;  // the status lines have their own test
        c.setup(*this);
        receive(c.message, c.sender);
        EXPECT_EQ(sends(), c.expected);
    }
}

TEST_F(JoiningTest, IntroductionsSetTheRecordsFlagsAndTexts) {
    add_client(4, false, false);
    receive("NME ( 'Alpha' ) ( 'beta' )", 4);
    // NME alone does not make the player ready; only its own YES ( MAP ) does.
    ClientRecord& c = server.clients[4];
    EXPECT_EQ(c.name, "Alpha");
    EXPECT_EQ(c.version, "beta");
    EXPECT_TRUE(c.joined && c.player && !c.map_ready);

    // A player's own acceptance survives a repeated NME.
    receive("YES ( MAP ( 'standard' ) )", 4);
    receive("NME ( 'Gamma' ) ( 'delta' )", 4);
    EXPECT_EQ(c.name, "Gamma");
    // map_ready survives because the record was already a player when NME came again.
    EXPECT_TRUE(c.player && c.map_ready);

    receive("OBS", 4);
    EXPECT_EQ(c.name, "Observer");
    EXPECT_EQ(c.version, "");
    // OBS does not touch map_ready, so the acceptance made as a player stays on the observer.
    EXPECT_TRUE(c.joined && !c.player && c.map_ready);

    // The map accepted as an observer does not count for a player: NME clears it.
    receive("NME ( 'Alpha' ) ( 'beta' )", 4);
    EXPECT_TRUE(c.player && !c.map_ready);
    // The NME from an observer cleared map_ready, so no player is ready and all seven powers are
    // still missing.
    EXPECT_EQ(update_players_required(server), 7);
}

// Tokens that are not text come back in their text form with a trailing blank and no apostrophes,
// so strip_quotes leaves them as they are.
TEST_F(JoiningTest, NameGivenAsOtherTokensKeepsItsTextForm) {
    add_client(4, false, false);
    dispatch_command(msg("NME ( AUS ) ( 1 )"), 4);
    EXPECT_EQ(server.clients[4].name, "AUS ");
    EXPECT_EQ(server.clients[4].version, "1 ");
}

TEST_F(JoiningTest, UnknownSendersAndUnexpectedAcceptancesAreLoggedOnly) {
    // Intake drops messages of unknown connections; the handlers log them when called anyway.
    dispatch_command(msg("NME ( 'Alpha' ) ( 'beta' )"), 9);
    dispatch_command(msg("OBS"), 9);
    dispatch_command(msg("YES ( MAP ( 'standard' ) )"), 9);
    add_client(4, true, true);
    dispatch_command(msg("YES ( SVE ( 'game' ) )"), 4);
    // YES ( SVE ) goes to the unhandled log line; any other token after YES goes to the unexpected
    // one. Neither sends anything.
    dispatch_command(msg("YES ( NOW )"), 4);
    dispatch_command(msg("REJ ( SVE ( 'game' ) )"), 4);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(read_log(ERROR_LOG_FILE),
              "Message from non-existant connection - id 9\nMessage from non-existant connection - id 9\n"
              "Message from non-existant connection - id 9\n"
              "Unhandled message - YES ( SVE ( 'game' ) ) \nUnexpected Yes Message - YES ( NOW ) \n"
              "Unhandled message - REJ ( SVE ( 'game' ) ) \n");
}

TEST_F(JoiningTest, StatusLinesCountReadyPlayersAndObservers) {
    server.settings.server_admin_messages = true;
    add_client(1, true, true).map_ready = true;  // a ready player
    add_client(2, true, true);                   // not yet ready: counted nowhere
    // A client that was never introduced counts as an observer but is not joined, so it gets no
    // status line. The line goes to the joined clients 1, 2 and 4 in ascending id.
    add_client(3, false, false);                 // not introduced: counts as an observer, hears nothing
    add_client(4, false, false);
    receive("OBS", 4);
    ASSERT_EQ(sent().size(), 5u);  // YES, MAP, then the line to the three joined clients
    EXPECT_EQ(dm_text(sent()[2]),
              "ADM ( 'Server' ) ( 'An Observer has connected. Have 1 players and 2 observers. Need 6 to start' ) ");
    EXPECT_EQ(sent()[2].conn_id, 1);

    sent().clear();
    running_game();
    // While the game runs, the status line carries only the text, with no counts.
    admin_status(server, "An Observer has disconnected. ");
    EXPECT_EQ(dm_text(sent().at(0)), "ADM ( 'Server' ) ( 'An Observer has disconnected. ' ) ");
}

// The acceptance that completes the players announces it first and then starts the game; a player
// too late gets OFF.
TEST_F(JoiningTest, LastRequiredAcceptanceStartsTheGame) {
    server.settings.server_admin_messages = true;
    server.powers_in_variant = 2;
    server.mdf_message = msg("MDF ( AUS ENG ) ( ( ( AUS VIE ) ( ENG LON ) ) ( ) ) ( ( VIE ( AMY ) ) ( LON ( AMY ) ) )");
    server.sco_by_turn[server.initial_turn] = msg("SCO ( AUS VIE ) ( ENG LON )");
    server.now_by_turn[server.initial_turn] = msg("NOW ( SPR 1901 ) ( AUS AMY VIE ) ( ENG AMY LON )");
    for (int id : {1, 2, 3}) {
        add_client(id, false, false);
        receive("NME ( 'P" + std::to_string(id) + "' ) ( 'v' )", id);
    }
    receive("YES ( MAP ( 'standard' ) )", 1);
    EXPECT_FALSE(server.game_running);
    // view.players_required records each count update: one missing after the first acceptance.
    EXPECT_EQ(view.players_required, (std::vector<int>{1}));

    sent().clear();
    receive("YES ( MAP ( 'standard' ) )", 3);
    ASSERT_TRUE(server.game_running);
    EXPECT_EQ(view.players_required, (std::vector<int>{1, 0}));
    ASSERT_GE(sent().size(), 4u);
    // The status line goes out to the three joined clients (sends 0 to 2) before start_game, so
    // the first HLO is send 3.
    EXPECT_EQ(dm_text(sent()[0]),
              "ADM ( 'Server' ) ( 'P3 (v) has connected. Have 2 players and 0 observers. Need 0 to start' ) ");
    EXPECT_EQ(dm_text(sent()[3]).substr(0, 3), "HLO");
    // The player that had not accepted the map was sent away and stays as an observer.
    EXPECT_FALSE(server.clients[2].player);
    EXPECT_EQ(server.powers.size(), 2u);

    sent().clear();
    receive("NME ( 'P2' ) ( 'v' )", 2);
    // Once the game runs, NME is rejected, so the player sent away cannot rejoin as a player.
    EXPECT_EQ(sends(), (std::vector<std::string>{"2: REJ ( NME ( 'P2' ) ( 'v' ) ) "}));
}

}  // namespace
}  // namespace arbitrix::test
