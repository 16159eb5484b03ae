#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "commands.h"
#include "deadlines.h"
#include "game_start.h"
#include "game_state.h"
#include "intake.h"
#include "logs.h"
#include "outgoing.h"
#include "server_tick.h"
#include "token_names.h"
#include "turn_cycle.h"
#include "variant_loader.h"

namespace arbitrix::test {
namespace {

Token power(int index) { return Token(CAT_POWER, static_cast<std::uint8_t>(index)); }

// The small variant's first power.
constexpr Token ARD_TOKEN(CAT_POWER, 0);

class TurnCycleTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        load_standard_variant();
    }

    // The standard game started with AUS on connection 1, ENG on 2, ... TUR on 7 and an observer on 8.
    void start_standard_game() {
        for (int id = 1; id <= 7; ++id) add_client(id, true, true).map_ready = true;
        add_client(8, true, false);
        set_random_source(server, [](std::uint32_t) { return 0u; });
        start_game(server);
        ASSERT_TRUE(server.game_running);
        ASSERT_EQ(server.clients[1].power, AUS);
        sent().clear();
    }

    void submit(const std::string& orders, int power_index) {
        std::vector<Token> notes;
        check_sub_orders(game, msg(orders), power_index, notes);
    }

    // The messages the observer received (every broadcast), by their first three letters or whole.
    std::vector<std::string> observer_heads() {
        std::vector<std::string> out;
        for (const SentMessage& s : sent()) {
            if (s.conn_id == 8) out.push_back(dm_text(s).substr(0, 3));
        }
        return out;
    }
    std::vector<std::string> observer_texts() { return sent_to(8); }
};

// A board of n supply centres only, the first `held` of them owned by AUS and the rest by nobody.
void centre_board(int n, int held, Token other_owner = UNO) {
    game = GameState{};
    game.province_count = n;
    for (int p = 0; p < n; ++p) {
        Province& province = game.province_table[static_cast<std::size_t>(p)];
        province.defined = true;
        province.supply_centre = true;
        province.token = Token(static_cast<std::uint16_t>(0x5500 + p));
        province.owner = p < held ? AUS : other_owner;
    }
}

TEST_F(TurnCycleTest, SoloNeedsMoreThanHalfOfAllCentres) {
    struct Case {
        int centres;
        int held;
        bool solo;
    };
    for (const Case& c : {Case{34, 17, false}, Case{34, 18, true}, Case{35, 18, true}, Case{35, 17, false},
                          Case{1, 1, true}, Case{2, 1, false}}) {
        SCOPED_TRACE(std::to_string(c.held) + " of " + std::to_string(c.centres));
        server.solo_declared = false;
        server.solo_power = Token();
        for (int i = 0; i < 7; ++i) server.powers[power(i)] = PowerRecord{};
        centre_board(c.centres, c.held);
        build_sco(server);
        EXPECT_EQ(server.solo_declared, c.solo);
        EXPECT_EQ(server.solo_power, c.solo ? AUS : Token());
        EXPECT_EQ(server.powers[AUS].centres, c.held);
    }
}

TEST_F(TurnCycleTest, ScoListsOwnedCentresByProvinceIndexAndUnownedLast) {
    ASSERT_EQ(set_map_from_mdf(game, server.mdf_message), -1);
    for (int i = 0; i < 7; ++i) server.powers[power(i)] = PowerRecord{};
    game.current_year = 1901;
    game.current_season = SPR;
    ASSERT_EQ(set_centres_from_sco(game, msg("SCO ( AUS TRI BUD VIE ) ( TUR ANK ) ( UNO CON SMY )")), -1);
    // Every centre the message leaves out keeps the owner the map gave it: its home power or nobody.
    build_sco(server);
    const std::string sco = server.sco_by_turn.at(Turn(1901, SPR)).to_text();
    EXPECT_EQ(sco.substr(0, 24), "SCO ( AUS BUD VIE TRI ) ");
    EXPECT_NE(sco.find("( TUR ANK ) ( UNO SER "), std::string::npos) << sco;
    EXPECT_EQ(server.powers[power(6)].centres, 1);

    // Every centre owned: no UNO group; a power without centres is left out; an owner that names no
    // power of the variant counts as a centre but is listed under no power.
    centre_board(4, 2, ENG);
    game.province_table[3].owner = Token(CAT_POWER, 9);
    game.current_year = 1902;
    game.current_season = WIN;
    build_sco(server);
    EXPECT_EQ(server.sco_by_turn.at(Turn(1902, WIN)).length(), 1 + 5 + 4);
    const TokenSeq stored = server.sco_by_turn.at(Turn(1902, WIN));
    EXPECT_EQ(stored.submessage_count(), 3);
    EXPECT_EQ(stored.get_submessage(1).first_token(), AUS);
    EXPECT_EQ(stored.get_submessage(2).first_token(), ENG);
    EXPECT_EQ(stored.get_submessage(2).length(), 2);
    EXPECT_FALSE(server.solo_declared);  // AUS holds 2 of 4
}

TEST_F(TurnCycleTest, NowListsEachPowersUnitsByProvinceThenItsDislodgedUnits) {
    ASSERT_EQ(set_map_from_mdf(game, server.mdf_message), -1);
    for (int i = 0; i < 7; ++i) server.powers[power(i)] = PowerRecord{};
    ASSERT_EQ(set_position_from_now(game, msg("NOW ( SUM 1901 ) ( ENG FLT LON ) ( AUS AMY VIE ) ( AUS AMY BUD ) "
                                              "( AUS FLT ADR MRT ( ALB ) ) ( ITA FLT TRI )")),
              -1);
    build_now(server);
    EXPECT_EQ(server.now_by_turn.at(Turn(1901, SUM)).to_text(),
              "NOW ( SUM 1901 ) ( AUS AMY BUD ) ( AUS AMY VIE ) ( AUS FLT ADR MRT ( ALB ) ) ( ENG FLT LON ) "
              "( ITA FLT TRI ) ");
    EXPECT_EQ(server.powers[AUS].units, 3);  // the dislodged unit counts until its retreat
    EXPECT_EQ(server.powers[ENG].units, 1);
    EXPECT_EQ(server.powers[FRA].units, 0);
}

TEST_F(TurnCycleTest, TurnStartResetsEveryPowerAndEliminatesThoseWithNothingLeft) {
    struct Case {
        const char* name;
        int centres;
        int units;
        bool already;
        Token season;
        bool eliminated;
        int year;
    };
    const Case cases[] = {
        {"nothing left in Winter", 0, 0, false, WIN, true, 1905},
        {"nothing left in the next Spring", 0, 0, false, SPR, true, 1904},
        {"a centre without units", 1, 0, false, SPR, false, 0},
        {"units without centres", 0, 2, false, FAL, false, 0},
        {"eliminated before", 0, 0, true, WIN, true, 1901},
    };
    ASSERT_EQ(set_map_from_mdf(game, server.mdf_message), -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        game.current_year = 1905;
        game.current_season = c.season;
        PowerRecord& record = server.powers[FRA];
        record = PowerRecord{};
        record.centres = c.centres;
        record.units = c.units;
        record.eliminated = c.already;
        record.year_eliminated = c.already ? 1901 : 0;
        record.go_flag = false;
        record.draw_requested = true;
        record.draw_proposals = {{FRA, ENG}};
        start_of_turn(server);
        EXPECT_EQ(record.eliminated, c.eliminated);
        EXPECT_EQ(record.year_eliminated, c.year);
        EXPECT_TRUE(record.go_flag);
        EXPECT_TRUE(record.orders_done);  // FRA has no units on this board
        EXPECT_FALSE(record.draw_requested);
        EXPECT_TRUE(record.draw_proposals.empty());
    }
}

// Two turns of the standard game: the results, the new position and the centre count go out in their
// order and are kept under their turns.
TEST_F(TurnCycleTest, ProcessedTurnsReportAndStoreResultsCentresAndPositions) {
    server.settings.movement_deadline_on = true;
    server.settings.movement_deadline_seconds = 300;
    start_standard_game();

    submit("SUB ( ( AUS AMY BUD ) MTO SER )", 0);
    process_turn(server);
    std::vector<std::string> heads = observer_heads();
    ASSERT_EQ(heads.size(), 22u + 2u);  // one ORD per unit, then NOW, then the next deadline
    EXPECT_EQ(heads[21], "ORD");
    EXPECT_EQ(heads[22], "NOW");
    EXPECT_EQ(heads[23], "TME");
    // The results are kept in the order they went out.
    std::vector<std::string> stored;
    for (const TokenSeq& result : server.results_by_turn.of(Turn(1901, SPR))) stored.push_back(result.to_text());
    const std::vector<std::string> texts = observer_texts();
    EXPECT_EQ(stored, std::vector<std::string>(texts.begin(), texts.begin() + 22));
    EXPECT_NE(std::find(stored.begin(), stored.end(), "ORD ( SPR 1901 ) ( ( AUS AMY BUD ) MTO SER ) ( SUC ) "),
              stored.end());
    EXPECT_EQ(server.results_by_turn.count(Turn(1901, SPR)), 22u);
    EXPECT_EQ(server.sco_by_turn.count(Turn(1901, FAL)), 0u);
    EXPECT_EQ(server.now_by_turn.count(Turn(1901, FAL)), 1u);
    EXPECT_NE(server.now_by_turn.at(Turn(1901, FAL)).to_text().find("( AUS AMY SER )"), std::string::npos);
    EXPECT_EQ(flow.turns, (std::vector<Turn>{Turn(1901, FAL)}));
    // Results and the position go to every joined client, in the same order.
    for (int id = 1; id <= 7; ++id) {
        std::size_t count = 0;
        for (const SentMessage& s : sent()) count += s.conn_id == id;
        EXPECT_EQ(count, heads.size()) << id;
    }

    sent().clear();
    process_turn(server);  // Fall: nothing ordered, so every unit holds; the count gives AUS Serbia
    heads = observer_heads();
    ASSERT_EQ(heads.size(), 22u + 2u);  // no TME: adjustments have no deadline here
    EXPECT_EQ(heads[22], "SCO");
    EXPECT_EQ(heads[23], "NOW");
    EXPECT_EQ(server.results_by_turn.count(Turn(1901, FAL)), 22u);
    ASSERT_EQ(server.sco_by_turn.count(Turn(1901, WIN)), 1u);
    EXPECT_EQ(server.sco_by_turn.at(Turn(1901, WIN)).to_text().substr(0, 28), "SCO ( AUS BUD SER VIE TRI ) ");
    EXPECT_EQ(server.now_by_turn.count(Turn(1901, WIN)), 1u);
    EXPECT_EQ(server.powers[AUS].centres, 4);
    EXPECT_FALSE(server.powers[AUS].orders_done);  // a build is owed
    EXPECT_TRUE(server.powers[ENG].orders_done);   // nothing to adjust
    EXPECT_FALSE(server.deadline_running);         // no adjustment deadline
    EXPECT_EQ(flow.turns, (std::vector<Turn>{Turn(1901, FAL), Turn(1901, WIN)}));
}

// A processed turn hands its results, its position and its next deadline to the library before the
// status view shows the new turn: what the clients wait for does not wait for the dialog's rows.
TEST_F(TurnCycleTest, APhasesMessagesLeaveBeforeTheStatusViewShowsTheNewTurn) {
    server.settings.movement_deadline_on = true;
    server.settings.movement_deadline_seconds = 300;
    start_standard_game();
    HoldRecorder::install();
    int unwoken_at_turn = -1;
    flow.on_turn = [&] { unwoken_at_turn = HoldRecorder::unwoken; };
    {
        const HeldSends step;
        process_turn(server);
    }
    ASSERT_EQ(flow.turns, (std::vector<Turn>{Turn(1901, FAL)}));
    EXPECT_EQ(observer_heads().back(), "TME");
    EXPECT_EQ(unwoken_at_turn, 0) << "the phase's messages waited for the status view";
    EXPECT_EQ(HoldRecorder::depth, 0);
}

// The year after 8191 fits in no number token: the last Fall's results and count go out, then the game
// is drawn between every power still in it, without a position of a year it cannot carry.
TEST_F(TurnCycleTest, AGameReachingTheLastYearEndsAsADrawOnceItsResultsAreOut) {
    server.settings.movement_deadline_on = true;
    server.settings.movement_deadline_seconds = 300;
    start_standard_game();
    game.current_year = Token::MAX_NUMBER;
    game.current_season = FAL;
    process_turn(server);  // every unit holds: nobody adjusts, so the next phase would be Spring 8192
    const std::vector<std::string> heads = observer_heads();
    ASSERT_EQ(heads.size(), 22u + 2u);
    EXPECT_EQ(heads[21], "ORD");
    EXPECT_EQ(std::vector<std::string>(heads.end() - 2, heads.end()), (std::vector<std::string>{"SCO", "DRW"}));
    for (const std::string& text : observer_texts()) EXPECT_EQ(text.find("-8192"), std::string::npos) << text;
    EXPECT_TRUE(server.draw_declared);
    EXPECT_EQ(Turn(game.current_year, game.current_season), Turn(Token::MAX_NUMBER, FAL));
    EXPECT_EQ(server.results_by_turn.count(Turn(Token::MAX_NUMBER, FAL)), 22u);
    EXPECT_FALSE(server.deadline_running);
    EXPECT_TRUE(flow.turns.empty());
    for (const auto& [token, power] : server.powers) EXPECT_FALSE(power.eliminated) << token.value;

    // The end-of-game check that follows the turn ends the game as for any draw.
    sent().clear();
    deliver(dm(msg("NOW")), 8);
    EXPECT_TRUE(server.game_over);
    EXPECT_FALSE(server.game_running);
}

TEST_F(TurnCycleTest, TurnIsProcessedOnlyWhenEveryPowerIsReady) {
    start_standard_game();
    for (auto& [token, record] : server.powers) {
        record.orders_done = true;
        record.go_flag = true;
    }
    server.powers[TUR].go_flag = false;
    check_all_ready(server);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(game.current_season, SPR);

    server.powers[TUR].go_flag = true;
    server.powers[RUS].orders_done = false;
    check_all_ready(server);
    EXPECT_TRUE(sent().empty());

    server.powers[RUS].orders_done = true;
    check_all_ready(server);
    EXPECT_EQ(game.current_season, FAL);
    EXPECT_FALSE(sent().empty());
}

// A Fall whose count gives one power more than half of the centres: SLO goes between SCO and NOW, and
// no further turn starts.
TEST_F(TurnCycleTest, SoloIsAnnouncedBeforeTheLastPositionAndStopsTheCycle) {
    server.settings.movement_deadline_on = true;
    server.settings.movement_deadline_seconds = 300;
    start_standard_game();
    // Italy's units leave the board and Austria owns its centres and every neutral one: 18 of 34.
    for (auto it = game.units_on_board.begin(); it != game.units_on_board.end();) {
        it = it->second.power == 4 ? game.units_on_board.erase(it) : std::next(it);
    }
    for (int p = 0; p < game.province_count; ++p) {
        Province& province = game.province_table[static_cast<std::size_t>(p)];
        if (province.supply_centre && (province.owner == UNO || province.owner == ITA)) province.owner = AUS;
    }
    process_turn(server);
    EXPECT_FALSE(server.solo_declared);  // no count in Spring
    sent().clear();
    flow.turns.clear();

    process_turn(server);
    const std::vector<std::string> heads = observer_heads();
    ASSERT_GE(heads.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(heads.end() - 3, heads.end()), (std::vector<std::string>{"SCO", "SLO", "NOW"}));
    EXPECT_EQ(observer_texts()[heads.size() - 2], "SLO ( AUS ) ");
    EXPECT_TRUE(server.solo_declared);
    EXPECT_EQ(server.solo_power, AUS);
    EXPECT_FALSE(server.deadline_running);
    EXPECT_TRUE(flow.turns.empty());
    EXPECT_TRUE(server.game_running);  // the end of the game is the caller's check

    // Nothing further is processed once a power has won.
    sent().clear();
    for (auto& [token, record] : server.powers) record.orders_done = record.go_flag = true;
    check_all_ready(server);
    EXPECT_TRUE(sent().empty());
}

// A whole game of the small variant (ARD, BEX and COR on eight centres), every message delivered as
// the library hands it over: joining, the start, orders turn by turn, a time notice, an observer that
// joins during the game, and ARD's solo.
class SmallGameTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        for (const auto& [token, name] : TokenNameTable::instance().token_to_name()) saved_names_.emplace(token, name);
        const std::filesystem::path here = std::filesystem::current_path();
        std::filesystem::current_path(ARBITRIX_DATA_DIR);
        server.settings.variant_name = "small";
        const RmBuffer rm = load_variant();
        std::filesystem::current_path(here);
        ASSERT_NE(rm, nullptr);
        ASSERT_EQ(server.powers_in_variant, 3);
        server.settings.movement_deadline_on = true;
        server.settings.movement_deadline_seconds = 600;
        set_random_source(server, [](std::uint32_t) { return 0u; });
    }
    void TearDown() override {
        TokenNameTable& names = TokenNameTable::instance();
        names.remove_power_and_province_names();
        for (const auto& [token, name] : saved_names_) {
            const auto category = token.category();
            if (category == CAT_POWER || (category >= CAT_PROVINCE && category <= CAT_PROVINCE_LAST)) {
                names.add(token, name);
            }
        }
        FlowTest::TearDown();
    }

    void from(int id, const std::string& text) { deliver(dm(msg(text)), id); }
    void connect(int id) { deliver(local(4, 0), id); }

    // Orders of all three powers for one movement phase; the last SUB completes the turn.
    void movement(const std::string& ard, const std::string& bex, const std::string& cor) {
        from(2, "SUB " + bex);
        from(3, "SUB " + cor);
        const Turn before(game.current_year, game.current_season);
        from(1, "SUB " + ard);
        ASSERT_NE(Turn(game.current_year, game.current_season), before) << "the turn was not processed";
    }

    std::map<Token, std::string> saved_names_;
};

TEST_F(SmallGameTest, FromJoiningToASolo) {
    const std::string bex_hold = "( ( BEX AMY BEF ) HLD ) ( ( BEX FLT BEP ) HLD )";
    const std::string cor_hold = "( ( COR AMY COF ) HLD ) ( ( COR FLT COP ) HLD )";

    for (int id = 1; id <= 3; ++id) {
        connect(id);
        from(id, "NME ( 'Bot" + std::to_string(id) + "' ) ( '1.0' )");
    }
    from(1, "TME ( 60 )");
    from(1, "YES ( MAP ( 'small' ) )");
    from(2, "YES ( MAP ( 'small' ) )");
    EXPECT_FALSE(server.game_running);
    sent().clear();
    from(3, "YES ( MAP ( 'small' ) )");
    ASSERT_TRUE(server.game_running);
    const std::vector<std::string> start = sent_to(1);
    ASSERT_EQ(start.size(), 4u);
    EXPECT_EQ(start[0].substr(0, 14), "HLO ( ARD ) ( ");
    EXPECT_NE(start[0].find(" ) ( ( LVL 0 ) ( MTL 600 ) ) "), std::string::npos) << start[0];
    EXPECT_EQ(start[1], "SCO ( ARD ARC ARP ) ( BEX BEF BEP ) ( COR COF COP ) ( UNO ISL NEK ) ");
    EXPECT_EQ(start[2],
              "NOW ( SPR 1901 ) ( ARD AMY ARC ) ( ARD FLT ARP ) ( BEX AMY BEF ) ( BEX FLT BEP ) "
              "( COR AMY COF ) ( COR FLT COP ) ");
    EXPECT_EQ(start[3], "TME ( 600 ) ");

    // The asked-for notice, then Spring 1901 and Fall 1901: ARD takes NEK.
    sent().clear();
    fake_now = server.deadline - 60;
    on_deadline_timer();
    EXPECT_EQ(sent_to(1), (std::vector<std::string>{"TME ( 60 ) "}));
    movement("( ( ARD FLT ARP ) MTO WOS ) ( ( ARD AMY ARC ) MTO ARP )", bex_hold, cor_hold);
    EXPECT_EQ(Turn(game.current_year, game.current_season), Turn(1901, FAL));
    movement("( ( ARD FLT WOS ) MTO SOS ) ( ( ARD AMY ARP ) MTO NEK )", bex_hold, cor_hold);
    ASSERT_EQ(Turn(game.current_year, game.current_season), Turn(1901, WIN));
    EXPECT_EQ(server.sco_by_turn.at(Turn(1901, WIN)).to_text(),
              "SCO ( ARD ARC ARP NEK ) ( BEX BEF BEP ) ( COR COF COP ) ( UNO ISL ) ");
    EXPECT_FALSE(server.deadline_running);  // adjustments have no deadline

    // Winter: ARD builds; nobody else has anything to do.
    from(1, "SUB ( ( ARD AMY ARC ) BLD )");
    ASSERT_EQ(Turn(game.current_year, game.current_season), Turn(1902, SPR));
    EXPECT_EQ(server.powers[ARD_TOKEN].units, 3);

    // An observer joins during the game and is brought up to date.
    sent().clear();
    connect(4);
    from(4, "OBS");
    from(4, "YES ( MAP ( 'small' ) )");
    const std::vector<std::string> observer = sent_to(4);
    ASSERT_EQ(observer.size(), 5u);
    EXPECT_EQ(observer[2], "HLO ( UNO ) ( 0 ) ( ( LVL 0 ) ( MTL 600 ) ) ");
    EXPECT_EQ(observer[3], server.sco_by_turn.at(Turn(1901, WIN)).to_text());
    EXPECT_EQ(observer[4], server.now_by_turn.at(Turn(1902, SPR)).to_text());

    // 1902: ARD takes ISL and, once BEX's fleet has left, BEP: five of eight centres.
    movement("( ( ARD FLT SOS ) MTO ISL ) ( ( ARD AMY NEK ) HLD ) ( ( ARD AMY ARC ) HLD )",
             "( ( BEX AMY BEF ) HLD ) ( ( BEX FLT BEP ) MTO NOS )", cor_hold);
    sent().clear();
    movement("( ( ARD FLT ISL ) HLD ) ( ( ARD AMY NEK ) MTO BEP ) ( ( ARD AMY ARC ) HLD )",
             "( ( BEX AMY BEF ) HLD ) ( ( BEX FLT NOS ) HLD )", cor_hold);

    EXPECT_TRUE(server.solo_declared);
    EXPECT_EQ(server.solo_power, ARD_TOKEN);
    EXPECT_TRUE(server.game_over);
    EXPECT_FALSE(server.game_running);
    EXPECT_EQ(flow.summaries, 1);
    const std::vector<std::string> last = sent_to(4);
    ASSERT_EQ(last.size(), 7u + 3u);  // one ORD per unit, then SCO, SLO and NOW
    EXPECT_EQ(last[7], "SCO ( ARD ARC ARP BEP ISL NEK ) ( BEX BEF ) ( COR COF COP ) ");
    EXPECT_EQ(last[8], "SLO ( ARD ) ");
    EXPECT_EQ(last[9], server.now_by_turn.at(Turn(1902, WIN)).to_text());

    // What the game kept, by turn.
    std::vector<Turn> now_turns;
    for (const auto& [turn, message] : server.now_by_turn) now_turns.push_back(turn);
    EXPECT_EQ(now_turns, (std::vector<Turn>{Turn(1901, SPR), Turn(1901, FAL), Turn(1901, WIN), Turn(1902, SPR),
                                            Turn(1902, FAL), Turn(1902, WIN)}));
    std::vector<Turn> sco_turns;
    for (const auto& [turn, message] : server.sco_by_turn) sco_turns.push_back(turn);
    EXPECT_EQ(sco_turns, (std::vector<Turn>{Turn(1901, SPR), Turn(1901, WIN), Turn(1902, WIN)}));
    EXPECT_EQ(server.results_by_turn.count(Turn(1901, SPR)), 6u);
    EXPECT_EQ(server.results_by_turn.count(Turn(1901, WIN)), 1u);
    EXPECT_EQ(server.results_by_turn.count(Turn(1902, FAL)), 7u);
}

}  // namespace
}  // namespace arbitrix::test
