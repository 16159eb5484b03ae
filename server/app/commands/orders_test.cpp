/*
 * Drives the order commands through the intake (deliver, dispatch_command) and, for other NOT
 * forms, through handle_not directly, on the standard board loaded from variant files. Each test
 * checks the replies each connection gets, the power records' orders_done and go_flag, the units'
 * orders, the season after any processing, and view.updated, which records each client_changed
 * call. FRA on connection 3 is the power under test. others_ready leaves the turn hanging on FRA
 * alone, so a test can show exactly which command triggers processing.
 */
#include <fstream>
#include <sstream>

#include "app_test_support.h"
#include "commands.h"
#include "game_state.h"
#include "intake.h"
#include "logs.h"

namespace arbitrix::test {
namespace {

// A running game on the standard board, Spring 1901: power i (AUS ... TUR) is held by connection i + 1,
// whose status row is row i; connection 8 is an observer.
class OrdersTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Each loader must return -1 here; an ASSERT failing in SetUp stops the test before its
        // body runs, so no test works on a half-loaded board.
        ASSERT_EQ(set_map_from_mdf(game, variant_file("standard.mdf")), -1);
        ASSERT_EQ(set_centres_from_sco(game, variant_file("standard.sco")), -1);
        ASSERT_EQ(set_position_from_now(game, variant_file("standard.now")), -1);
        set_order_checking(game, true, false);
        server.game_running = true;
        // Power tokens are built from CAT_POWER and the indices 0 to 6, so FRA, the third power,
        // gets index 2 and connection 3, and ENG gets connection 2.
        for (int i = 0; i < 7; ++i) {
            const Token power(CAT_POWER, static_cast<std::uint8_t>(i));
            server.powers[power].connection_id = i + 1;
            // With every go flag set, only orders_done decides whether check_all_ready processes
            // the turn, unless a test clears a flag itself.
            server.powers[power].go_flag = true;
            add_client(i + 1, true, true).power = power;
            view.rows.push_back(i + 1);
        }
        // Connection 8 is given no power, which is why the dispatcher refuses its SUB, GOF, NOT
        // and MIS in the tests below.
        add_client(8, true, false);
        view.rows.push_back(8);
    }
    void TearDown() override { AppTest::TearDown(); }

    static TokenSeq variant_file(const char* name) {
        // The file's lines are joined with spaces so that msg parses the whole file as one token
        // text; a missing file just yields empty text.
        std::ifstream in(std::string(ARBITRIX_DATA_DIR) + "/variants/" + name);
        std::stringstream text;
        for (std::string line; std::getline(in, line);) text << line << ' ';
        return msg(text.str());
    }

    // Every power but FRA has complete orders and its go flag set.
    void others_ready() {
        for (auto& [token, power] : server.powers) {
            // Sets both flags at once, so the first FRA command that makes FRA ready too lets
            // check_all_ready process the turn.
            if (token != FRA) power.orders_done = power.go_flag = true;
        }
    }
};

TEST_F(OrdersTest, SubAnswersEveryOrderThenWhatIsMissing) {
    // The impossible move from Paris to London gets a FAR note and the others MBV. The refused
    // move leaves Paris's army unordered, so handle_sub, finding the orders incomplete, calls
    // handle_mis, which names just that unit.
    deliver(dm(msg("SUB ( ( FRA AMY PAR ) MTO LON ) ( ( FRA AMY MAR ) HLD ) ( ( FRA FLT BRE ) MTO MAO )")), 3);
    EXPECT_EQ(sent_to(3), (std::vector<std::string>{
                              "THX ( ( FRA AMY PAR ) MTO LON ) ( FAR ) ",
                              "THX ( ( FRA AMY MAR ) HLD ) ( MBV ) ",
                              "THX ( ( FRA FLT BRE ) MTO MAO ) ( MBV ) ",
                              "MIS ( FRA AMY PAR ) ",
                          }));
    // Four messages in total proves that nothing went to any other connection.
    EXPECT_EQ(sent().size(), 4u);
    EXPECT_FALSE(server.powers[FRA].orders_done);
    EXPECT_EQ(view.updated, (std::vector<int>{3}));

    // The missing order completes them; the others are not ready, so the turn waits.
    sent().clear();
    // This completes FRA's orders, so no MIS follows. check_all_ready still runs, but the other
    // powers are not done, so the season stays Spring.
    deliver(dm(msg("SUB ( ( FRA AMY PAR ) MTO BUR )")), 3);
    EXPECT_EQ(sent_to(3), (std::vector<std::string>{"THX ( ( FRA AMY PAR ) MTO BUR ) ( MBV ) "}));
    EXPECT_TRUE(server.powers[FRA].orders_done);
    EXPECT_EQ(game.current_season, SPR);
}

TEST_F(OrdersTest, SubWithoutOrdersOnlyChecksCompleteness) {
    // With no orders, the loop from element 1 runs zero times, so no THX is sent. MIS lists all
    // three French units in the key order of units_on_board.
    deliver(dm(msg("SUB")), 3);
    EXPECT_EQ(sent_to(3), (std::vector<std::string>{"MIS ( FRA AMY PAR ) ( FRA FLT BRE ) ( FRA AMY MAR ) "}));
}

TEST_F(OrdersTest, SubThatLeavesEveryPowerReadyProcessesTheTurn) {
    others_ready();
    deliver(dm(msg("SUB ( ( FRA AMY PAR ) HLD ) ( ( FRA AMY MAR ) HLD ) ( ( FRA FLT BRE ) HLD )")), 3);
    // The processed turn is stored under Turn(1901, SPR) before the season moves on.
    EXPECT_TRUE(server.results_by_turn.count(Turn(1901, SPR)) > 0);
    EXPECT_EQ(game.current_season, FAL);  // no retreats: Summer is skipped
}

TEST_F(OrdersTest, RefusedWithoutAPowerOrARunningGame) {
    struct Case {
        const char* text;
        int id;
        bool running;
    } cases[] = {
        {"SUB ( ( FRA AMY PAR ) HLD )", 8, true},  // an observer
        {"SUB ( ( FRA AMY PAR ) HLD )", 3, false},
        {"GOF", 8, true},
        {"GOF", 3, false},
        {"NOT ( GOF )", 8, true},
        {"NOT ( SUB )", 8, true},
        {"NOT ( SUB ( ( FRA AMY PAR ) HLD ) )", 3, false},
    };
    // Each case must yield exactly one REJ that echoes the message and goes back to its sender;
    // game_running is reset per case and restored below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sent().clear();
        server.game_running = c.running;
        const TokenSeq message = msg(c.text);
        deliver(dm(message), c.id);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(dm_text(sent()[0]), "REJ ( " + message.to_text() + ") ");
        EXPECT_EQ(sent()[0].conn_id, c.id);
    }
    server.game_running = true;
    // None of the refused commands took effect: Paris stays unordered and FRA's go flag stays as
    // SetUp left it.
    EXPECT_EQ(game.units_on_board.at(PAR.index()).order, ORDER_NONE);
    EXPECT_TRUE(server.powers[FRA].go_flag);
}

TEST_F(OrdersTest, MisBySeason) {
    // Spring with everything ordered: MIS alone.
    for (auto& [province, unit] : game.units_on_board) {
        // Ordering every French unit makes the Spring MIS empty; the seasons below are set
        // directly, without processing.
        if (unit.power == FRA.index()) unit.order = ORDER_HOLD;
    }
    dispatch_command(msg("MIS"), 3);

    // A dislodged army in Summer owes its retreat; the board's units are not asked for.
    game.current_season = SUM;
    Unit dislodged = game.units_on_board.at(PAR.index());
    dislodged.order = ORDER_NONE;
    // The listed retreats leave out Burgundy, the attacker's origin. The Paris army is still on
    // units_on_board too, but MIS in Summer walks only dislodged_units.
    dislodged.attacker_origin = BUR.index();
    game.dislodged_units[PAR.index()] = dislodged;
    dispatch_command(msg("MIS"), 3);

    // Winter: builds owed are negative, removals positive, nothing to adjust is zero.
    game.current_season = WIN;
    // AdjustmentRecord is filled as {orders, waives, allowed, building}, and adjustments_owed
    // gives allowed - waives - orders. Here 2 - 0 - 0 = 2, negated for building: -2. Next, 3 - 1 -
    // 1 = 1 becomes -1; then a removal of 1 stays 1; with no record the result is 0.
    game.adjustments[FRA.index()] = AdjustmentRecord{{}, 0, 2, true};
    dispatch_command(msg("MIS"), 3);
    game.adjustments[FRA.index()] = AdjustmentRecord{{{Location(PAR.index(), AMY), MBV}}, 1, 3, true};
    dispatch_command(msg("MIS"), 3);
    game.adjustments[FRA.index()] = AdjustmentRecord{{}, 0, 1, false};
    dispatch_command(msg("MIS"), 3);
    game.adjustments.clear();
    dispatch_command(msg("MIS"), 3);

    EXPECT_EQ(sent_to(3), (std::vector<std::string>{
                              "MIS ",
                              "MIS ( FRA AMY PAR MRT ( GAS PIC ) ) ",
                              "MIS ( -2 ) ",
                              "MIS ( -1 ) ",
                              "MIS ( 1 ) ",
                              "MIS ( 0 ) ",
                          }));

    // The observer has no power, so MIS is refused, and both lookup failures leave a line in the
    // error log.
    dispatch_command(msg("MIS"), 8);
    EXPECT_EQ(dm_text(sent().back()), "REJ ( MIS ) ");
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Couldn't find power for connection id\nPower not found for connection_id\n");
}

TEST_F(OrdersTest, GoFlagAndItsWithdrawal) {
    // ENG is eliminated, so its GOF and NOT ( GOF ) are both refused and its flag stays true from
    // SetUp.
    server.powers[ENG].eliminated = true;
    struct Case {
        const char* text;
        int id;
        const char* answer;
        Token power;
        bool go_flag;
    } cases[] = {
        {"NOT ( GOF )", 3, "YES ( NOT ( GOF ) ) ", FRA, false},
        {"GOF", 3, "YES ( GOF ) ", FRA, true},
        {"GOF", 2, "REJ ( GOF ) ", ENG, true},
        // An eliminated power may not hold the turn either.
        {"NOT ( GOF )", 2, "REJ ( NOT ( GOF ) ) ", ENG, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sent().clear();
        deliver(dm(msg(c.text)), c.id);
        EXPECT_EQ(sent_to(c.id), (std::vector<std::string>{c.answer}));
        EXPECT_EQ(server.powers[c.power].go_flag, c.go_flag);
    }
    // Only FRA's two accepted commands marked its row changed; the refused ones marked nothing.
    EXPECT_EQ(view.updated, (std::vector<int>{3, 3}));
}

TEST_F(OrdersTest, WithdrawnGoFlagHoldsACompleteTurnUntilGof) {
    others_ready();
    // With FRA's flag cleared, check_all_ready after the complete SUB does not process, so the
    // season stays Spring until GOF sets the flag and runs the check again.
    deliver(dm(msg("NOT ( GOF )")), 3);
    deliver(dm(msg("SUB ( ( FRA AMY PAR ) HLD ) ( ( FRA AMY MAR ) HLD ) ( ( FRA FLT BRE ) HLD )")), 3);
    EXPECT_TRUE(server.powers[FRA].orders_done);
    EXPECT_EQ(game.current_season, SPR);
    deliver(dm(msg("GOF")), 3);
    EXPECT_EQ(game.current_season, FAL);
}

TEST_F(OrdersTest, WithdrawingAllOrdersOfTheMovementPhase) {
    // FRA's SUB names an English fleet; London's hold is then set directly, so there is a foreign
    // order for NOT ( SUB ) to leave alone.
    deliver(dm(msg("SUB ( ( FRA AMY PAR ) HLD ) ( ( FRA AMY MAR ) HLD ) ( ( FRA FLT BRE ) HLD ) "
                   "( ( ENG FLT LON ) HLD )")),
            3);
    game.units_on_board.at(LON.index()).order = ORDER_HOLD;  // ENG's own order
    ASSERT_TRUE(server.powers[FRA].orders_done);
    sent().clear();
    deliver(dm(msg("NOT ( SUB )")), 3);
    EXPECT_EQ(sent_to(3), (std::vector<std::string>{"YES ( NOT ( SUB ) ) "}));
    EXPECT_FALSE(server.powers[FRA].orders_done);
    // Only units whose power is FRA lose their order kind; the units stay on the board.
    for (const Token province : {PAR, MAR, BRE}) EXPECT_EQ(game.units_on_board.at(province.index()).order, ORDER_NONE);
    EXPECT_EQ(game.units_on_board.at(LON.index()).order, ORDER_HOLD);
}

TEST_F(OrdersTest, WithdrawingAllOrdersOfARetreatPhaseLeavesTheBoard) {
    // In Autumn, NOT ( SUB ) walks dislodged_units, not the board. Paris is erased from the board
    // so that only its dislodged copy remains.
    game.current_season = AUT;
    Unit dislodged = game.units_on_board.at(PAR.index());
    dislodged.order = ORDER_DISBAND;
    game.dislodged_units[PAR.index()] = dislodged;
    game.units_on_board.erase(PAR.index());
    game.units_on_board.at(MAR.index()).order = ORDER_HOLD;
    server.powers[FRA].orders_done = true;

    deliver(dm(msg("NOT ( SUB )")), 3);
    EXPECT_EQ(dm_text(sent().back()), "YES ( NOT ( SUB ) ) ");
    EXPECT_EQ(game.dislodged_units.at(PAR.index()).order, ORDER_NONE);
    EXPECT_EQ(game.units_on_board.at(MAR.index()).order, ORDER_HOLD);
    EXPECT_FALSE(server.powers[FRA].orders_done);

    // A power with nothing to retreat keeps its completeness.
    server.powers[ENG].orders_done = true;
    // ENG has no dislodged unit, so has_units stays false and its orders_done is kept.
    deliver(dm(msg("NOT ( SUB )")), 2);
    EXPECT_TRUE(server.powers[ENG].orders_done);
}

TEST_F(OrdersTest, WithdrawingWinterOrders) {
    // FRA may build one unit in Brest, which is free.
    game.current_season = WIN;
    // Freeing Brest and allowing one build lets the fleet build below pass the check and complete
    // FRA's orders.
    game.units_on_board.erase(BRE.index());
    game.adjustments[FRA.index()] = AdjustmentRecord{{}, 0, 1, true};

    deliver(dm(msg("SUB ( ( FRA FLT BRE ) BLD )")), 3);
    ASSERT_EQ(dm_text(sent().back()), "THX ( ( FRA FLT BRE ) BLD ) ( MBV ) ");
    ASSERT_TRUE(server.powers[FRA].orders_done);

    struct Case {
        const char* text;
        const char* answer;
    } cases[] = {
        {"NOT ( SUB ( ( FRA FLT BRE ) BLD ) )", "YES"},
        {"NOT ( SUB ( ( FRA FLT BRE ) BLD ) )", "REJ"},  // no longer given
        {"NOT ( SUB ( ( FRA AMY PAR ) BLD ) )", "REJ"},  // never given
    };
    // Each NOT ( SUB ( order ) ) has more than one submessage, so it takes the single-withdrawal
    // path. Only the first finds the build; the later two get REJ.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TokenSeq message = msg(c.text);
        deliver(dm(message), 3);
        EXPECT_EQ(dm_text(sent().back()), std::string(c.answer) + " ( " + message.to_text() + ") ");
    }
    EXPECT_FALSE(server.powers[FRA].orders_done);
    EXPECT_TRUE(game.adjustments[FRA.index()].orders.empty());

    // NOT ( SUB ) drops orders and waives; with nothing allowed it changes nothing.
    game.adjustments[FRA.index()] = AdjustmentRecord{{{Location(BRE.index(), FLT), MBV}}, 1, 2, true};
    server.powers[FRA].orders_done = true;
    deliver(dm(msg("NOT ( SUB )")), 3);
    EXPECT_TRUE(game.adjustments[FRA.index()].orders.empty());
    EXPECT_EQ(game.adjustments[FRA.index()].waives, 0);
    EXPECT_FALSE(server.powers[FRA].orders_done);
    server.powers[ENG].orders_done = true;
    deliver(dm(msg("NOT ( SUB )")), 2);
    EXPECT_TRUE(server.powers[ENG].orders_done);
    EXPECT_EQ(dm_text(sent().back()), "YES ( NOT ( SUB ) ) ");
}

TEST_F(OrdersTest, SingleOrderWithdrawalOutsideWinterIsRefused) {
    deliver(dm(msg("SUB ( ( FRA AMY PAR ) HLD )")), 3);
    const TokenSeq message = msg("NOT ( SUB ( ( FRA AMY PAR ) HLD ) )");
    // Outside Winter, the single-order form is refused before any withdrawal is tried, so Paris
    // keeps its hold.
    deliver(dm(message), 3);
    EXPECT_EQ(dm_text(sent().back()), "REJ ( " + message.to_text() + ") ");
    EXPECT_EQ(game.units_on_board.at(PAR.index()).order, ORDER_HOLD);
}

TEST_F(OrdersTest, OtherNotFormsAreLoggedAndNotAnswered) {
    // handle_not is called with no Sender. Forms other than GOF and SUB get no reply, only an
    // error-log line with the message text.
    handle_not(server, msg("NOT ( TME ( 5 ) )"), 3);
    handle_not(server, msg("NOT ( CCD ( FRA ) )"), 3);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(read_log(ERROR_LOG_FILE),
              "Unexpected NOT Message - NOT ( TME ( 5 ) ) \nUnexpected NOT Message - NOT ( CCD ( FRA ) ) \n");
}

}  // namespace
}  // namespace arbitrix::test
