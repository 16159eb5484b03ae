#include <map>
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
#include "variant_loader.h"

namespace arbitrix::test {
namespace {

class GameStartTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        load_standard_variant();
    }

    // Seven ready players on the given connections.
    void ready_players(const std::vector<int>& ids) {
        for (int id : ids) {
            ClientRecord& c = add_client(id, true, true);
            c.map_ready = true;
        }
    }
};

const std::vector<int> kPlayers = {3, 5, 6, 9, 12, 13, 20};

// A source that never swaps and numbers the passcodes 100, 101, ... in the order they are drawn.
void scripted_source() {
    set_random_source(server, [next = 100u](std::uint32_t bound) mutable { return bound == 8192 ? next++ : 0u; });
}

TEST_F(GameStartTest, EveryClientGetsItsHelloThenCentresPositionAndDeadline) {
    server.settings.movement_deadline_on = true;
    server.settings.movement_deadline_seconds = 300;
    scripted_source();
    ready_players(kPlayers);
    add_client(2, true, false);   // observer
    add_client(4, false, false);  // not introduced yet
    add_client(7, true, true);    // joined, but had not accepted the map

    start_game(server);

    ASSERT_TRUE(server.game_running);
    const std::string sco = server.sco_by_turn.at(server.initial_turn).to_text();
    const std::string now = server.now_by_turn.at(server.initial_turn).to_text();
    // Rebuilt from the board: centres by province index (the low byte of the province token).
    EXPECT_EQ(sco,
              "SCO ( AUS BUD VIE TRI ) ( ENG EDI LON LVP ) ( FRA PAR BRE MAR ) ( GER MUN BER KIE ) "
              "( ITA NAP ROM VEN ) ( RUS MOS WAR SEV STP ) ( TUR ANK CON SMY ) "
              "( UNO SER BEL DEN GRE HOL NWY POR RUM SWE TUN BUL SPA ) ");
    const std::string options = "( ( LVL 0 ) ( MTL 300 ) ) ";
    EXPECT_EQ(sent_to(3), (std::vector<std::string>{"HLO ( AUS ) ( 100 ) " + options, sco, now, "TME ( 300 ) "}));
    EXPECT_EQ(sent_to(20), (std::vector<std::string>{"HLO ( TUR ) ( 106 ) " + options, sco, now, "TME ( 300 ) "}));
    EXPECT_EQ(sent_to(2), (std::vector<std::string>{"HLO ( UNO ) ( 0 ) " + options, sco, now, "TME ( 300 ) "}));
    EXPECT_EQ(sent_to(4), (std::vector<std::string>{"HLO ( UNO ) ( 0 ) " + options}));
    EXPECT_EQ(sent_to(7), (std::vector<std::string>{"OFF ", sco, now, "TME ( 300 ) "}));
    EXPECT_FALSE(server.clients[7].player);
    EXPECT_EQ(server.clients[7].power, Token(0));

    // Every HLO goes before any broadcast, in ascending id.
    std::vector<int> hello_order;
    for (std::size_t i = 0; i < 10; ++i) hello_order.push_back(sent()[i].conn_id);
    EXPECT_EQ(hello_order, (std::vector<int>{2, 3, 4, 5, 6, 7, 9, 12, 13, 20}));

    // Before the shuffle the players hold the powers in id order; the scripted source swaps nothing.
    for (std::size_t k = 0; k < kPlayers.size(); ++k) {
        const Token power(CAT_POWER, static_cast<std::uint8_t>(k));
        EXPECT_EQ(server.clients[kPlayers[k]].power, power);
        const PowerRecord& record = server.powers.at(power);
        EXPECT_EQ(record.connection_id, kPlayers[k]);
        EXPECT_EQ(record.passcode, static_cast<std::int32_t>(100 + k));
        EXPECT_FALSE(record.eliminated);
        EXPECT_TRUE(record.go_flag);
        EXPECT_FALSE(record.orders_done);  // every power has units to order in Spring
        EXPECT_EQ(record.units, k == 5 ? 4 : 3);
        EXPECT_EQ(record.centres, k == 5 ? 4 : 3);
    }
    EXPECT_EQ(flow.game_views, 1);
    EXPECT_TRUE(server.deadline_running);
    EXPECT_EQ(server.deadline, fake_now + 300);
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "<missing>");
}

TEST_F(GameStartTest, ShuffleGivesEveryPowerToExactlyOnePlayerWithSecretPasscodes) {
    ready_players(kPlayers);
    start_game(server);
    std::set<Token> held;
    for (int id : kPlayers) {
        const Token power = server.clients[id].power;
        EXPECT_EQ(power.category(), CAT_POWER);
        held.insert(power);
        const PowerRecord& record = server.powers.at(power);
        EXPECT_EQ(record.connection_id, id);
        EXPECT_GE(record.passcode, 0);
        EXPECT_LT(record.passcode, 8192);
    }
    EXPECT_EQ(held.size(), 7u);
    EXPECT_EQ(server.powers.size(), 7u);

    // The shuffle draws below the number of players still to place, then one passcode per player.
    reset_server_state();
    server_env().send = &SendRecorder::send;
    ready_players(kPlayers);
    server.powers_in_variant = 7;
    std::vector<std::uint32_t> bounds;
    set_random_source(server, [&bounds](std::uint32_t bound) {
        bounds.push_back(bound);
        return bound - 1;
    });
    assign_powers(server);
    EXPECT_EQ(bounds, (std::vector<std::uint32_t>{7, 6, 5, 4, 3, 2, 8192, 8192, 8192, 8192, 8192, 8192, 8192}));
    // Always the last one left: the powers come out rotated.
    EXPECT_EQ(server.clients[3].power, Token(CAT_POWER, 6));
    EXPECT_EQ(server.powers.at(Token(CAT_POWER, 6)).passcode, 8191);
}

TEST_F(GameStartTest, VariantOptionsListEverySettingInTheirOrder) {
    struct Case {
        const char* name;
        void (*set)();
        const char* options;
    };
    const Case cases[] = {
        {"nothing set", [] { server.settings.press_level = 2; }, "( LVL 2 ) "},
        {"everything set",
         [] {
             server.settings.press_level = 8000;
             server.settings.movement_deadline_on = true;
             server.settings.movement_deadline_seconds = 600;
             server.settings.retreat_deadline_on = true;
             server.settings.retreat_deadline_seconds = 120;
             server.settings.adjustment_deadline_on = true;
             server.settings.adjustment_deadline_seconds = 90;
             server.settings.deadline_stops_on_disconnection = true;
             server.settings.allow_any_orders = true;
             server.settings.allow_partial_draws = true;
             server.settings.no_press_during_retreats = true;
             server.settings.no_press_during_adjustments = true;
             server.settings.no_press_before_deadline_on = true;
             server.settings.no_press_before_deadline_seconds = 30;
         },
         "( LVL 8000 ) ( MTL 600 ) ( RTL 120 ) ( BTL 90 ) ( DSD ) ( AOA ) ( PDA ) ( NPR ) ( NPB ) ( PTL 30 ) "},
        {"one deadline and press before it",
         [] {
             server.settings.retreat_deadline_on = true;
             server.settings.retreat_deadline_seconds = 60;
             server.settings.no_press_before_deadline_on = true;
             server.settings.no_press_before_deadline_seconds = 10;
         },
         "( LVL 0 ) ( RTL 60 ) ( PTL 10 ) "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.settings = ServerSettings{};
        c.set();
        server.clients.clear();
        add_client(1, true, false);
        sent().clear();
        send_hlo_all(server);
        EXPECT_EQ(server.variant_options.to_text(), c.options);
        EXPECT_EQ(server.observer_hlo.to_text(), std::string("HLO ( UNO ) ( 0 ) ( ") + c.options + ") ");
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(dm_text(sent()[0]), server.observer_hlo.to_text());
    }
}

// A starting position in which one power already holds more than half of the centres: the solo is
// declared at the start, without SLO, and the game ends right after the acceptance that started it.
TEST_F(GameStartTest, SoloInTheStartingPositionEndsTheGameAtOnce) {
    server.sco_by_turn[server.initial_turn] =
        msg("SCO ( AUS BUD TRI VIE NWY SWE DEN HOL BEL SPA POR TUN RUM BUL SER GRE MUN BER KIE ) "
            "( ENG EDI LON LVP ) ( FRA BRE MAR PAR ) ( ITA NAP ROM VEN ) ( RUS MOS SEV STP WAR ) ( TUR ANK CON SMY )");
    ready_players({3, 5, 6, 9, 12, 13});
    add_client(20, true, true);
    const TokenSeq yes = msg("YES ( MAP ( 'standard' ) )");
    on_tokens_received(yes.data(), yes.length() * 2, 20);

    EXPECT_TRUE(server.solo_declared);
    EXPECT_EQ(server.solo_power, AUS);
    EXPECT_TRUE(server.game_over);
    EXPECT_EQ(flow.summaries, 1);
    for (const SentMessage& s : sent()) EXPECT_NE(dm_text(s).substr(0, 3), "SLO");
}

TEST_F(GameStartTest, RefusedVariantMessagesAreLoggedAndTheStartGoesOn) {
    server.mdf_message = msg("MDF ( AUS )");
    server.sco_by_turn[server.initial_turn] = msg("NOW ( SPR 1901 )");
    server.now_by_turn[server.initial_turn] = msg("SCO ( AUS VIE )");
    ready_players(kPlayers);
    start_game(server);
    EXPECT_TRUE(server.game_running);
    EXPECT_EQ(read_log(ERROR_LOG_FILE),
              "Error setting the map\nError setting the initial centre ownership\n"
              "Error setting the initial unit locations\n");
    EXPECT_EQ(sent_to(3).size(), 3u);  // HLO, SCO and NOW still go out

    // A second call in the same run does nothing.
    sent().clear();
    start_game(server);
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace arbitrix::test
