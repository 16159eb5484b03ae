// The replies of joining (NME, OBS, MAP, MDF, YES, REJ) and the NOT forms, row by row, each message
// delivered as the library hands it over: through the callback, the queue, the syntax check against the
// shipped grammar at the sender's level and the dispatcher. A row that the grammar stopped would show as
// a HUH instead of its answer or its error-log line.
#include <functional>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "game_state.h"
#include "logs.h"

namespace arbitrix::test {
namespace {

enum class State { before, running, over };

// Connection 1 is a player (holding AUS while the game runs), 2 an observer that has accepted the map,
// 3 a connection that has not introduced itself, 4 a player without a power (joined too late).
class RepliesTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        server.settings.variant_name = "standard";
        server.settings.press_level = 0;
        server.settings.allow_admin_messages = server.settings.server_admin_messages = true;
        server.powers_in_variant = 7;
        server.mdf_message = msg("MDF ( AUS ) ( ( ( AUS VIE ) ) ( ) ) ( ( VIE ( AMY ) ) )");
    }
    void TearDown() override { AppTest::TearDown(); }

    void enter(State state) {
        ClientRecord& player = add_client(1, true, true);
        player.name = "Alpha";
        player.version = "beta";
        add_client(2, true, false).map_ready = true;
        add_client(3, false, false);
        add_client(4, true, true);
        if (state == State::before) return;
        if (state == State::over) {
            server.game_over = true;
            return;
        }
        server.game_running = true;
        player.power = AUS;
        player.map_ready = true;
        server.powers[AUS].connection_id = 1;
        server.powers[AUS].go_flag = true;
        server.observer_hlo = msg("HLO ( UNO ) ( 0 ) ( ( LVL 0 ) )");
        server.sco_by_turn[Turn(1901, SPR)] = msg("SCO ( AUS VIE )");
        server.sco_by_turn[Turn(1902, SPR)] = msg("SCO ( AUS VIE BUD )");
        server.now_by_turn[Turn(1902, SPR)] = msg("NOW ( SPR 1902 ) ( AUS AMY VIE )");
        game.current_year = 1902;
        game.current_season = SPR;
    }

    // Every send as "id: text".
    std::vector<std::string> sends() {
        std::vector<std::string> out;
        for (const SentMessage& s : sent()) out.push_back(std::to_string(s.conn_id) + ": " + dm_text(s));
        return out;
    }
};

struct Row {
    const char* what;
    State state;
    int sender;
    const char* message;
    std::vector<std::string> answers;                   // "id: text" in the order sent
    std::string error_log;                              // what the error log holds after it
    std::function<bool()> after = [] { return true; };  // what the row changes
};

using V = std::vector<std::string>;

TEST_F(RepliesTest, EveryRowThroughTheDispatcher) {
    const char* const map = "MAP ( 'standard' ) ";
    const std::vector<Row> rows = {
        // Joining and the map.
        {"NME while the game runs", State::running, 3, "NME ( 'Zed' ) ( 'v1' )",
         V{"3: REJ ( NME ( 'Zed' ) ( 'v1' ) ) "}, ""},
        {"NME before the game", State::before, 3, "NME ( 'Zed' ) ( 'v1' )",
         V{"3: YES ( NME ( 'Zed' ) ( 'v1' ) ) ", std::string("3: ") + map}, "",
         [] { return server.clients[3].player && server.clients[3].name == "Zed"; }},
        {"OBS", State::running, 4, "OBS",
         V{"4: YES ( OBS ) ", std::string("4: ") + map, "1: ADM ( 'Server' ) ( 'An Observer has connected. ' ) ",
           "2: ADM ( 'Server' ) ( 'An Observer has connected. ' ) ",
           "4: ADM ( 'Server' ) ( 'An Observer has connected. ' ) "},
         "", [] { return !server.clients[4].player; }},
        {"MAP", State::over, 3, "MAP", V{std::string("3: ") + map}, ""},
        {"MDF", State::running, 2, "MDF", V{"2: MDF ( AUS ) ( ( ( AUS VIE ) ) ( ) ) ( ( VIE ( AMY ) ) ) "}, ""},
        // YES ( MAP ) by sender and state.
        {"YES ( MAP ) of an observer during the game", State::running, 3, "YES ( MAP ( 'standard' ) )",
         V{"3: HLO ( UNO ) ( 0 ) ( ( LVL 0 ) ) ", "3: SCO ( AUS VIE BUD ) ", "3: NOW ( SPR 1902 ) ( AUS AMY VIE ) "},
         "", [] { return server.clients[3].map_ready; }},
        {"YES ( MAP ) of an observer before the game", State::before, 3, "YES ( MAP ( 'standard' ) )", V{}, "",
         [] { return server.clients[3].map_ready; }},
        {"YES ( MAP ) of a player during the game", State::running, 4, "YES ( MAP ( 'standard' ) )", V{"4: OFF "}, "",
         [] { return !server.clients[4].player; }},
        {"YES ( MAP ) of a player before the game", State::before, 1, "YES ( MAP ( 'standard' ) )",
         V{"1: ADM ( 'Server' ) ( 'Alpha (beta) has connected. Have 1 players and 2 observers. Need 6 to start' ) ",
           "2: ADM ( 'Server' ) ( 'Alpha (beta) has connected. Have 1 players and 2 observers. Need 6 to start' ) ",
           "4: ADM ( 'Server' ) ( 'Alpha (beta) has connected. Have 1 players and 2 observers. Need 6 to start' ) "},
         "", [] { return server.clients[1].map_ready && !server.game_running; }},
        {"YES ( MAP ) of a player after the game", State::over, 1, "YES ( MAP ( 'standard' ) )", V{}, "",
         [] { return server.clients[1].map_ready; }},
        // Replies the server only logs, from players (checked at the press level) and others (at -1).
        {"YES ( SVE )", State::running, 1, "YES ( SVE ( 'game' ) )", V{},
         "Unhandled message - YES ( SVE ( 'game' ) ) \n"},
        {"YES ( SVE ) of an observer", State::before, 2, "YES ( SVE ( 'game' ) )", V{},
         "Unhandled message - YES ( SVE ( 'game' ) ) \n"},
        {"REJ ( SVE )", State::running, 1, "REJ ( SVE ( 'game' ) )", V{},
         "Unhandled message - REJ ( SVE ( 'game' ) ) \n"},
        {"REJ ( MAP )", State::before, 1, "REJ ( MAP ( 'standard' ) )", V{},
         "Unhandled message - REJ ( MAP ( 'standard' ) ) \n", [] { return !server.clients[1].map_ready; }},
        {"REJ ( NME )", State::running, 3, "REJ ( NME ( 'Zed' ) ( 'v1' ) )", V{},
         "Unhandled message - REJ ( NME ( 'Zed' ) ( 'v1' ) ) \n"},
        {"YES ( anything else )", State::running, 1, "YES ( NOW )", V{}, "Unexpected Yes Message - YES ( NOW ) \n"},
        {"YES ( anything else ) with arguments", State::before, 3, "YES ( HLO ( AUS ) ( 12 ) ( ( LVL 0 ) ) )", V{},
         "Unexpected Yes Message - YES ( HLO ( AUS ) ( 12 ) ( ( LVL 0 ) ) ) \n"},
        // The NOT forms: withdrawals served, the rest logged.
        {"NOT ( GOF )", State::running, 1, "NOT ( GOF )", V{"1: YES ( NOT ( GOF ) ) "}, "",
         [] { return !server.powers[AUS].go_flag; }},
        {"NOT ( GOF ) without a power", State::running, 2, "NOT ( GOF )", V{"2: REJ ( NOT ( GOF ) ) "},
         "Couldn't find power for connection id\n"},
        {"NOT ( SUB )", State::running, 1, "NOT ( SUB )", V{"1: YES ( NOT ( SUB ) ) "}, ""},
        {"NOT ( SUB ( order ) ) outside Winter", State::running, 1, "NOT ( SUB ( ( AUS AMY VIE ) HLD ) )",
         V{"1: REJ ( NOT ( SUB ( ( AUS AMY VIE ) HLD ) ) ) "}, ""},
        {"NOT ( SUB ) before the game", State::before, 1, "NOT ( SUB )", V{"1: REJ ( NOT ( SUB ) ) "}, ""},
        {"NOT ( DRW )", State::running, 1, "NOT ( DRW )", V{"1: YES ( NOT ( DRW ) ) "}, ""},
        {"NOT ( TME )", State::running, 1, "NOT ( TME )", V{}, "Unexpected NOT Message - NOT ( TME ) \n"},
        {"NOT ( TME ( seconds ) )", State::running, 3, "NOT ( TME ( 60 ) )", V{},
         "Unexpected NOT Message - NOT ( TME ( 60 ) ) \n"},
        // What no client sends stays a syntax error.
        {"NOT ( CCD )", State::running, 1, "NOT ( CCD ( AUS ) )", V{"1: HUH ( NOT ( ERR CCD ( AUS ) ) ) "}, ""},
        {"YES ( no message )", State::running, 1, "YES ( 'x' )", V{"1: HUH ( YES ( ERR 'x' ) ) "}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        enter(row.state);
        deliver(dm(msg(row.message)), row.sender);
        EXPECT_EQ(sends(), row.answers);
        close_logs();
        EXPECT_EQ(read_log(ERROR_LOG_FILE), row.error_log.empty() ? "<missing>" : row.error_log);
        EXPECT_TRUE(row.after());
    }
}

}  // namespace
}  // namespace arbitrix::test
