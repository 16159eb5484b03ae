/*
 * Tests the order checker against small positions on the test map: check_sub_orders, check_order,
 * orders_complete and withdraw_adjustment_order, each under the checking mode chosen by
 * set_order_checking. The fixture loads the map, and enter() loads one of three positions and adds
 * the phase state that a position string cannot carry. Most cases sit in the NOTE_CASES table,
 * which one test runs in both modes on a fresh game. For each case it compares the note returned
 * by submit_one and uses recorded_orders() snapshots to prove that only an accepted order changes
 * the game. The other tests check which fields an accepted order stores, how Winter limits and
 * repeated orders count, which message shapes are taken, and how one Winter order is withdrawn.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "game_state.h"
#include "game_test_support.h"

namespace arbitrix {
namespace {

using game_test::GameStateTest;
namespace idx = game_test::idx;

// Chooses which of the three positions below enter() loads.
enum class Phase { Movement, Retreat, Winter };

// Movement: RED army HOM, fleets NSE and DEP; BLU army CAP, fleets BIC south coast and SSE; GRN fleet GRH,
// army TWN.
const char* const MOVEMENT_POSITION =
    "NOW ( SPR 1901 ) ( RED AMY HOM ) ( RED FLT NSE ) ( RED FLT DEP ) ( BLU AMY CAP ) ( BLU FLT ( BIC SCS ) ) "
    "( BLU FLT SSE ) ( GRN FLT GRH ) ( GRN AMY TWN )";
// Retreat: RED's army dislodged from MID by BLU's army; BIC is a standoff, the attack came from CAP, GRN
// holds TWN.
const char* const RETREAT_POSITION =
    "NOW ( SUM 1901 ) ( BLU AMY MID ) ( GRN AMY TWN ) ( RED FLT NSE ) ( RED AMY MID MRT ( HOM ) )";
// Winter: RED builds two (home centres HOM and BIC, both its own and empty), BLU removes one, GRN has no
// adjustment.
const char* const WINTER_POSITION = "NOW ( WIN 1901 ) ( BLU AMY CAP ) ( BLU FLT SSE ) ( GRN FLT GRH )";

// Makes a bare army so a tweak can occupy a province; only location, power and unit type are set,
// and the order keeps its default.
Unit army(int province, int power) {
    Unit unit;
    unit.location = Location(province, AMY);
    unit.power = power;
    unit.unit_type = AMY;
    return unit;
}

// Everything order checking may record, as text, so that a refused order can be shown to change nothing.
std::string recorded_orders() {
    std::ostringstream out;
    // On-board units come first and dislodged units second, each group closed by '|', so a field
    // that moves from one map to the other still changes the text.
    for (const auto* units : {&game.units_on_board, &game.dislodged_units}) {
        for (const auto& [province, u] : *units) {
            // Only the length of the route is written, not its provinces, so two routes of equal
            // length give the same text.
            out << province << ':' << u.order << ' ' << u.target.province << '/' << u.target.coast.value << ' '
                << u.order_unit << ' ' << u.order_target << ' ' << u.route.size() << ';';
        }
        out << '|';
    }
    for (const auto& [power, record] : game.adjustments) {
        // Records with no orders and no waives add nothing, so the building and allowed values
        // that enter() sets never show; only waive counts and ordered locations do, and the stored
        // notes are left out.
        if (record.orders.empty() && record.waives == 0) continue;
        out << power << ':' << record.waives;
        for (const auto& [location, note] : record.orders)
            out << ' ' << location.province << '/' << location.coast.value;
        out << ';';
    }
    return out.str();
}

// Every test starts from the loaded test map; positions are loaded later by enter() or by the test
// itself.
class OrderCheckingTest : public GameStateTest {
protected:
    void SetUp() override {
        GameStateTest::SetUp();
        load_test_map();
    }

    // The position strings give only the season and the units. In the Retreat case the standoff
    // and the attacker's origin are set afterwards, and at() throws std::out_of_range if the
    // position left no dislodged unit at MID.
    void enter(Phase phase) {
        switch (phase) {
            case Phase::Movement:
                load_position(MOVEMENT_POSITION);
                break;
            case Phase::Retreat:
                load_position(RETREAT_POSITION);
                // Marks BIC as a standoff, which makes "retreat into a standoff" fail with NVR in
                // strict mode.
                game.standoff_provinces = {idx::BIC};
                game.dislodged_units.at(idx::MID).attacker_origin = idx::CAP;
                break;
            case Phase::Winter:
                load_position(WINTER_POSITION);
                // Adjustment records are set by hand instead of by compute_adjustments. RED may
                // build two and BLU must remove one, while GRN gets no record at all, which the
                // "nothing due" cases and OrdersComplete rely on.
                game.adjustments[idx::RED].building = true;
                game.adjustments[idx::RED].allowed = 2;
                game.adjustments[idx::BLU].building = false;
                game.adjustments[idx::BLU].allowed = 1;
                break;
        }
    }

    // Returns one note per order element, in the order given. Every well-formed SUB message is
    // expected to return -1, as SubMessageShapes shows, while other shapes return 0.
    std::vector<Token> submit(const std::string& orders, int power) {
        std::vector<Token> notes;
        // EXPECT rather than ASSERT, so a wrong return value is reported and the notes are still
        // checked.
        EXPECT_EQ(check_sub_orders(game, msg("SUB " + orders), power, notes), -1) << orders;
        return notes;
    }

    // Returns a default Token when no note came back, so the caller's comparison fails instead of
    // reading past an empty vector.
    Token submit_one(const std::string& order, int power) {
        const std::vector<Token> notes = submit(order, power);
        EXPECT_EQ(notes.size(), 1u) << order;
        return notes.empty() ? Token() : notes[0];
    }
};

// One table row. strict is the note expected under set_order_checking(game, true, false), and
// lenient the note expected under (false, true).
struct NoteCase {
    const char* what;
    Phase phase;
    const char* order;  // one order element of SUB
    int power;
    Token strict;   // without any orders accepted
    Token lenient;  // with any orders accepted
    // A plain function pointer, so only captureless lambdas fit. They change the global game after
    // enter() and before the snapshot is taken.
    void (*tweak)();
};

// Used by rows whose position needs no change.
void no_tweak() {}

// Every case is run in both checking modes on a fresh position; a refused order must change nothing.
const NoteCase NOTE_CASES[] = {
    // Season and unit.
    {"hold", Phase::Movement, "( ( RED AMY HOM ) HLD )", idx::RED, MBV, MBV, no_tweak},
    {"another power's unit", Phase::Movement, "( ( BLU AMY CAP ) HLD )", idx::RED, NYU, NYU, no_tweak},
    {"unit named with the wrong power", Phase::Movement, "( ( RED AMY CAP ) HLD )", idx::RED, NSU, NSU, no_tweak},
    {"no unit there", Phase::Movement, "( ( RED AMY MID ) HLD )", idx::RED, NSU, NSU, no_tweak},
    {"fleet on a coast named without it", Phase::Movement, "( ( BLU FLT BIC ) HLD )", idx::BLU, NSU, NSU, no_tweak},
    {"fleet on a coast named with it", Phase::Movement, "( ( BLU FLT ( BIC SCS ) ) HLD )", idx::BLU, MBV, MBV,
     no_tweak},
    {"movement order in summer", Phase::Retreat, "( ( RED FLT NSE ) MTO DEP )", idx::RED, NRS, NRS, no_tweak},
    {"retreat order in spring", Phase::Movement, "( ( RED AMY HOM ) RTO MID )", idx::RED, NRS, NRS, no_tweak},
    {"disband in spring", Phase::Movement, "( ( RED AMY HOM ) DSB )", idx::RED, NRS, NRS, no_tweak},
    {"build in spring", Phase::Movement, "( ( RED AMY HOM ) BLD )", idx::RED, NRS, NRS, no_tweak},
    {"waive in spring", Phase::Movement, "( RED WVE )", idx::RED, NRS, NRS, no_tweak},
    {"hold in winter", Phase::Winter, "( ( BLU AMY CAP ) HLD )", idx::BLU, NRS, NRS, no_tweak},
    // Elements that are none of the order forms.
    {"VIA as the order", Phase::Movement, "( ( RED AMY HOM ) VIA ( NSE ) )", idx::RED, NRS, NRS, no_tweak},
    {"no order token", Phase::Movement, "( ( RED AMY HOM ) )", idx::RED, NRS, NRS, no_tweak},
    {"a bare token", Phase::Movement, "HLD", idx::RED, NRS, NRS, no_tweak},
    {"a token that is no order", Phase::Movement, "( ( RED AMY HOM ) SPR )", idx::RED, NRS, NRS, no_tweak},
    {"an empty order", Phase::Winter, "( )", idx::RED, NRS, NRS, no_tweak},
    {"move without a destination", Phase::Movement, "( ( RED AMY HOM ) MTO )", idx::RED, NRS, NRS, no_tweak},
    {"hold with more after it", Phase::Movement, "( ( RED AMY HOM ) HLD HLD )", idx::RED, NRS, NRS, no_tweak},
    {"support with no destination", Phase::Movement, "( ( RED FLT NSE ) SUP ( RED AMY HOM ) MTO )", idx::RED, NRS, NRS,
     no_tweak},
    {"convoy with no destination", Phase::Movement, "( ( RED FLT NSE ) CVY ( RED AMY HOM ) )", idx::RED, NRS, NRS,
     no_tweak},
    {"waive of a unit", Phase::Winter, "( ( RED AMY HOM ) WVE )", idx::RED, NRS, NRS, no_tweak},
    {"build of a power", Phase::Winter, "( RED BLD )", idx::RED, NSC, NSC, no_tweak},
    // Moves.
    {"fleet to a sea", Phase::Movement, "( ( RED FLT NSE ) MTO DEP )", idx::RED, MBV, MBV, no_tweak},
    {"fleet to the coast it touches", Phase::Movement, "( ( RED FLT NSE ) MTO ( BIC NCS ) )", idx::RED, MBV, MBV,
     no_tweak},
    {"fleet to a province of coasts, none named", Phase::Movement, "( ( RED FLT NSE ) MTO BIC )", idx::RED, FAR, MBV,
     no_tweak},
    {"fleet to a coast it does not touch", Phase::Movement, "( ( RED FLT NSE ) MTO ( BIC SCS ) )", idx::RED, FAR, MBV,
     no_tweak},
    {"army to sea", Phase::Movement, "( ( RED AMY HOM ) MTO NSE )", idx::RED, FAR, MBV, no_tweak},
    {"army to a province two away", Phase::Movement, "( ( RED AMY HOM ) MTO CAP )", idx::RED, FAR, MBV, no_tweak},
    // Supports.
    {"support to hold", Phase::Movement, "( ( RED FLT NSE ) SUP ( RED AMY HOM ) )", idx::RED, MBV, MBV, no_tweak},
    {"support to hold out of reach", Phase::Movement, "( ( RED FLT NSE ) SUP ( BLU AMY CAP ) )", idx::RED, FAR, MBV,
     no_tweak},
    {"support to hold of itself", Phase::Movement, "( ( RED AMY HOM ) SUP ( RED AMY HOM ) )", idx::RED, FAR, MBV,
     no_tweak},
    {"support to hold of no unit", Phase::Movement, "( ( RED AMY HOM ) SUP ( BLU AMY SSE ) )", idx::RED, NSU, NSU,
     no_tweak},
    {"support to move", Phase::Movement, "( ( BLU AMY CAP ) SUP ( GRN AMY TWN ) MTO MID )", idx::BLU, MBV, MBV,
     no_tweak},
    {"support to move over three seas of any power", Phase::Movement, "( ( BLU AMY CAP ) SUP ( RED AMY HOM ) MTO TWN )",
     idx::BLU, MBV, MBV, no_tweak},
    {"support to move over a sea without a fleet", Phase::Movement, "( ( BLU AMY CAP ) SUP ( RED AMY HOM ) MTO TWN )",
     idx::BLU, FAR, MBV, [] { game.units_on_board.erase(idx::DEP); }},
    {"support to move by a fleet that cannot get there", Phase::Movement,
     "( ( RED AMY HOM ) SUP ( RED FLT DEP ) MTO MID )", idx::RED, FAR, MBV, no_tweak},
    {"support to move where the supporter cannot go", Phase::Movement,
     "( ( RED FLT NSE ) SUP ( BLU AMY CAP ) MTO MID )", idx::RED, FAR, MBV, no_tweak},
    {"support to move of itself", Phase::Movement, "( ( RED AMY HOM ) SUP ( RED AMY HOM ) MTO MID )", idx::RED, FAR,
     MBV, no_tweak},
    {"support to move of no unit", Phase::Movement, "( ( RED AMY HOM ) SUP ( RED AMY MID ) MTO BIC )", idx::RED, NSU,
     NSU, no_tweak},
    // Convoys.
    {"convoy", Phase::Movement, "( ( RED FLT NSE ) CVY ( RED AMY HOM ) CTO ISL )", idx::RED, MBV, MBV, no_tweak},
    {"convoy by an army", Phase::Movement, "( ( RED AMY HOM ) CVY ( RED AMY HOM ) CTO ISL )", idx::RED, NSF, MBV,
     no_tweak},
    {"convoy by a fleet on the shore", Phase::Movement, "( ( GRN FLT GRH ) CVY ( GRN AMY TWN ) CTO ISL )", idx::GRN,
     NAS, MBV, no_tweak},
    {"convoy of a fleet", Phase::Movement, "( ( RED FLT DEP ) CVY ( RED FLT NSE ) CTO ISL )", idx::RED, NSA, MBV,
     no_tweak},
    {"convoy to sea", Phase::Movement, "( ( RED FLT NSE ) CVY ( RED AMY HOM ) CTO DEP )", idx::RED, FAR, MBV, no_tweak},
    {"convoy of no army", Phase::Movement, "( ( RED FLT NSE ) CVY ( RED AMY MID ) CTO ISL )", idx::RED, NSU, NSU,
     no_tweak},
    // Only seas with units carry a convoy; the shore province GRH next to DEP does not.
    {"convoy over an empty sea", Phase::Movement, "( ( RED FLT DEP ) CVY ( GRN AMY TWN ) CTO ISL )", idx::RED, FAR, MBV,
     [] { game.units_on_board.erase(idx::SSE); }},
    // Moves by convoy.
    {"move by convoy", Phase::Movement, "( ( RED AMY HOM ) CTO ISL VIA ( NSE DEP ) )", idx::RED, MBV, MBV, no_tweak},
    {"move by convoy over three seas", Phase::Movement, "( ( RED AMY HOM ) CTO TWN VIA ( NSE DEP SSE ) )", idx::RED,
     MBV, MBV, no_tweak},
    {"move by convoy of a fleet", Phase::Movement, "( ( RED FLT NSE ) CTO ISL VIA ( DEP ) )", idx::RED, NSA, MBV,
     no_tweak},
    {"route over an empty province", Phase::Movement, "( ( RED AMY HOM ) CTO ISL VIA ( NSE MID ) )", idx::RED, NSF, MBV,
     no_tweak},
    {"route over land", Phase::Movement, "( ( RED AMY HOM ) CTO CAP VIA ( BIC ) )", idx::RED, NAS, MBV, no_tweak},
    {"route fleet not next to the step before", Phase::Movement, "( ( RED AMY HOM ) CTO ISL VIA ( DEP ) )", idx::RED,
     FAR, MBV, no_tweak},
    {"last fleet not next to the destination", Phase::Movement, "( ( RED AMY HOM ) CTO TWN VIA ( NSE DEP ) )", idx::RED,
     FAR, MBV, no_tweak},
    {"empty route", Phase::Movement, "( ( RED AMY HOM ) CTO ISL VIA ( ) )", idx::RED, FAR, FAR, no_tweak},
    {"no route", Phase::Movement, "( ( RED AMY HOM ) CTO ISL )", idx::RED, FAR, FAR, no_tweak},
    {"move by convoy to sea", Phase::Movement, "( ( RED AMY HOM ) CTO DEP VIA ( NSE ) )", idx::RED, FAR, FAR, no_tweak},
    // Retreats.
    {"retreat", Phase::Retreat, "( ( RED AMY MID ) RTO HOM )", idx::RED, MBV, MBV, no_tweak},
    {"retreat into a standoff", Phase::Retreat, "( ( RED AMY MID ) RTO BIC )", idx::RED, NVR, MBV, no_tweak},
    {"retreat into an occupied province", Phase::Retreat, "( ( RED AMY MID ) RTO TWN )", idx::RED, NVR, MBV, no_tweak},
    {"retreat to where the attack came from", Phase::Retreat, "( ( RED AMY MID ) RTO CAP )", idx::RED, NVR, MBV,
     no_tweak},
    {"retreat out of reach", Phase::Retreat, "( ( RED AMY MID ) RTO NSE )", idx::RED, FAR, MBV, no_tweak},
    {"disband", Phase::Retreat, "( ( RED AMY MID ) DSB )", idx::RED, MBV, MBV, no_tweak},
    {"disband of another power's unit", Phase::Retreat, "( ( RED AMY MID ) DSB )", idx::BLU, NYU, NYU, no_tweak},
    {"retreat of a unit not dislodged", Phase::Retreat, "( ( BLU AMY MID ) RTO HOM )", idx::BLU, NRN, NRN, no_tweak},
    // Builds.
    {"build an army", Phase::Winter, "( ( RED AMY HOM ) BLD )", idx::RED, MBV, MBV, no_tweak},
    {"build a fleet", Phase::Winter, "( ( RED FLT HOM ) BLD )", idx::RED, MBV, MBV, no_tweak},
    {"build a fleet on a coast", Phase::Winter, "( ( RED FLT ( BIC NCS ) ) BLD )", idx::RED, MBV, MBV, no_tweak},
    {"build a fleet without the coast", Phase::Winter, "( ( RED FLT BIC ) BLD )", idx::RED, CST, CST, no_tweak},
    {"build an army on a coast", Phase::Winter, "( ( RED AMY ( BIC NCS ) ) BLD )", idx::RED, CST, CST, no_tweak},
    {"build a fleet as an army", Phase::Winter, "( ( RED FLT ( HOM AMY ) ) BLD )", idx::RED, CST, CST, no_tweak},
    {"build an army at sea", Phase::Winter, "( ( RED AMY NSE ) BLD )", idx::RED, NSC, NSC, no_tweak},
    {"build off a centre", Phase::Winter, "( ( RED AMY MID ) BLD )", idx::RED, NSC, NSC, no_tweak},
    {"build in another's home", Phase::Winter, "( ( RED AMY CAP ) BLD )", idx::RED, HSC, HSC, no_tweak},
    {"build in a neutral centre", Phase::Winter, "( ( RED AMY TWN ) BLD )", idx::RED, HSC, HSC, no_tweak},
    {"build for another power", Phase::Winter, "( ( BLU AMY HOM ) BLD )", idx::RED, NYU, NYU, no_tweak},
    {"build in a home centre lost", Phase::Winter, "( ( RED AMY HOM ) BLD )", idx::RED, YSC, YSC,
     [] { game.province_table[idx::HOM].owner = Token(0x4101); }},
    {"build in a neutral home centre", Phase::Winter, "( ( RED AMY HOM ) BLD )", idx::RED, YSC, YSC,
     [] { game.province_table[idx::HOM].owner = UNO; }},
    {"build in an occupied centre", Phase::Winter, "( ( RED AMY HOM ) BLD )", idx::RED, ESC, ESC,
     [] { game.units_on_board[idx::HOM] = army(idx::HOM, idx::RED); }},
    {"build when removing", Phase::Winter, "( ( BLU AMY CAP ) BLD )", idx::BLU, NMB, NMB, no_tweak},
    {"build with nothing due", Phase::Winter, "( ( GRN FLT GRH ) BLD )", idx::GRN, NMB, NMB, no_tweak},
    // Waives and removals.
    {"waive", Phase::Winter, "( RED WVE )", idx::RED, MBV, MBV, no_tweak},
    {"waive for another power", Phase::Winter, "( BLU WVE )", idx::RED, NYU, NYU, no_tweak},
    {"waive when removing", Phase::Winter, "( BLU WVE )", idx::BLU, NMB, NMB, no_tweak},
    {"remove", Phase::Winter, "( ( BLU AMY CAP ) REM )", idx::BLU, MBV, MBV, no_tweak},
    {"remove another power's unit", Phase::Winter, "( ( GRN FLT GRH ) REM )", idx::BLU, NYU, NYU, no_tweak},
    {"remove no unit", Phase::Winter, "( ( BLU AMY SSE ) REM )", idx::BLU, NSU, NSU, no_tweak},
    {"remove when building", Phase::Winter, "( ( RED AMY HOM ) REM )", idx::RED, NMR, NMR, no_tweak},
    {"remove with nothing due", Phase::Winter, "( ( GRN FLT GRH ) REM )", idx::GRN, NMR, NMR, no_tweak},
};

// For example, "fleet to a province of coasts, none named" must get FAR in strict mode and MBV
// with any orders accepted. In that second run it must also change the recorded text.
TEST_F(OrderCheckingTest, NotesInBothCheckingModes) {
    // The strict pass runs first, but each case rebuilds its game, so the order of the passes does
    // not matter.
    for (const bool strict : {true, false}) {
        for (const NoteCase& c : NOTE_CASES) {
            // A fresh GameState keeps one case's accepted orders and tweaks from reaching the
            // next. The map must then be loaded again because the reset clears it.
            game = GameState{};
            load_test_map();
            enter(c.phase);
            // Runs before the snapshot, so the tweak's own changes are not mistaken for a recorded
            // order.
            c.tweak();
            // The second flag is always the opposite of the first, so each pass tests exactly one
            // of the two modes.
            set_order_checking(game, strict, !strict);
            const std::string before = recorded_orders();
            const Token note = submit_one(c.order, c.power);
            const Token expected = strict ? c.strict : c.lenient;
            EXPECT_EQ(note, expected) << c.what << (strict ? " (strict)" : " (any orders)") << ": got "
                                      << TokenSeq(note).to_text();
            // An accepted order must change at least one recorded field: a unit's order fields, a
            // waive count or an ordered location. Any other note must leave the text as it was.
            if (note == MBV) {
                EXPECT_NE(recorded_orders(), before) << c.what << ": an accepted order was not recorded";
            } else {
                EXPECT_EQ(recorded_orders(), before) << c.what << ": a refused order was recorded";
            }
        }
    }
}

// Several orders in one message are each checked on their own.
TEST_F(OrderCheckingTest, AcceptedUnitOrdersRecordTheirFields) {
    enter(Phase::Movement);
    // Strict mode, so every MBV below is also valid under the full rules.
    set_order_checking(game, true, false);
    // Sent as RED, so the BLU support and the GRN hold get NYU, and the notes follow the order of
    // the elements.
    EXPECT_EQ(submit("( ( RED FLT NSE ) MTO ( BIC NCS ) ) ( ( BLU AMY CAP ) SUP ( GRN AMY TWN ) MTO MID ) "
                     "( ( RED FLT DEP ) CVY ( RED AMY HOM ) CTO ( ISL ECS ) ) "
                     "( ( RED AMY HOM ) CTO ( ISL ECS ) VIA ( NSE DEP ) ) ( ( GRN AMY TWN ) HLD )",
                     idx::RED),
              (std::vector<Token>{MBV, NYU, MBV, MBV, NYU}));
    // The coast named in the move, NCS, is kept in the target.
    const Unit& fleet = game.units_on_board.at(idx::NSE);
    EXPECT_EQ(fleet.order, ORDER_MOVE);
    EXPECT_EQ(fleet.target, Location(idx::BIC, NCS));

    // A coast given with a convoy's destination is ignored.
    const Unit& convoy = game.units_on_board.at(idx::DEP);
    // A convoy stores the army's province in order_unit and its destination province in
    // order_target.
    EXPECT_EQ(convoy.order, ORDER_CONVOY);
    EXPECT_EQ(convoy.order_unit, idx::HOM);
    EXPECT_EQ(convoy.order_target, idx::ISL);
    // The army's target is stored with AMY in place of the ECS coast it was given, and its route
    // keeps the seas in the order listed.
    const Unit& convoyed = game.units_on_board.at(idx::HOM);
    EXPECT_EQ(convoyed.order, ORDER_MOVE_BY_CONVOY);
    EXPECT_EQ(convoyed.target, Location(idx::ISL, AMY));
    EXPECT_EQ(convoyed.route, (std::vector<int>{idx::NSE, idx::DEP}));

    // BLU sends its own support, which was refused above when sent as RED.
    EXPECT_EQ(submit("( ( BLU AMY CAP ) SUP ( GRN AMY TWN ) MTO MID )", idx::BLU), std::vector<Token>{MBV});
    const Unit& supporter = game.units_on_board.at(idx::CAP);
    EXPECT_EQ(supporter.order, ORDER_SUPPORT_MOVE);
    // A supported move stores the supported unit's province and the province it moves to.
    EXPECT_EQ(supporter.order_unit, idx::TWN);
    EXPECT_EQ(supporter.order_target, idx::MID);

    // A later order for the same unit replaces the earlier one; fields the new kind does not name stay.
    EXPECT_EQ(
        submit("( ( BLU AMY CAP ) SUP ( GRN AMY TWN ) ) ( ( RED AMY HOM ) CTO TWN VIA ( NSE DEP SSE ) )", idx::BLU),
        (std::vector<Token>{MBV, NYU}));
    // TWN is written again by the new order, so only order_target shows a field left over from the
    // earlier order.
    EXPECT_EQ(supporter.order, ORDER_SUPPORT_HOLD);
    EXPECT_EQ(supporter.order_unit, idx::TWN);
    EXPECT_EQ(supporter.order_target, idx::MID);
    // Two orders for one unit in one message are both accepted, and the later one wins: its
    // two-sea route replaces the three-sea one.
    EXPECT_EQ(
        submit("( ( RED AMY HOM ) CTO TWN VIA ( NSE DEP SSE ) ) ( ( RED AMY HOM ) CTO ISL VIA ( NSE DEP ) )", idx::RED),
        (std::vector<Token>{MBV, MBV}));
    EXPECT_EQ(convoyed.route, (std::vector<int>{idx::NSE, idx::DEP}));
    EXPECT_EQ(submit("( ( RED AMY HOM ) HLD )", idx::RED), std::vector<Token>{MBV});
    EXPECT_EQ(convoyed.order, ORDER_HOLD);
    // A hold does not reset the target left by the earlier move by convoy.
    EXPECT_EQ(convoyed.target, Location(idx::ISL, AMY));
}

// Any orders accepted, so a retreat to CAP, the attacker's origin and NVR in strict mode, is
// taken.
TEST_F(OrderCheckingTest, AcceptedRetreatRecordsItsTarget) {
    enter(Phase::Retreat);
    set_order_checking(game, false, true);
    EXPECT_EQ(submit("( ( RED AMY MID ) RTO CAP )", idx::RED), std::vector<Token>{MBV});
    // The order lands on the dislodged unit at MID, not on BLU's army, which shares the province
    // on the board.
    EXPECT_EQ(game.dislodged_units.at(idx::MID).order, ORDER_RETREAT);
    EXPECT_EQ(game.dislodged_units.at(idx::MID).target, Location(idx::CAP, AMY));
    EXPECT_EQ(game.units_on_board.at(idx::MID).order, ORDER_NONE);
    // A disband replaces the retreat on the same unit.
    EXPECT_EQ(submit("( ( RED AMY MID ) DSB )", idx::RED), std::vector<Token>{MBV});
    EXPECT_EQ(game.dislodged_units.at(idx::MID).order, ORDER_DISBAND);
}

// RED may build two. The third build gets NMB rather than HSC, so the count is checked before the
// province, and the waive after two builds is refused too.
TEST_F(OrderCheckingTest, WinterLimitsCountTheOrdersAcceptedBefore) {
    enter(Phase::Winter);
    set_order_checking(game, true, false);
    EXPECT_EQ(
        submit("( ( RED AMY HOM ) BLD ) ( ( RED FLT ( BIC NCS ) ) BLD ) ( ( RED AMY CAP ) BLD ) ( RED WVE )", idx::RED),
        (std::vector<Token>{MBV, MBV, NMB, NMB}));
    const AdjustmentRecord& red = game.adjustments.at(idx::RED);
    EXPECT_EQ(red.orders.size(), 2u);
    EXPECT_TRUE(red.orders.count(Location(idx::HOM, AMY)));
    // An accepted build is stored with MBV as its note, keyed by its Location.
    EXPECT_EQ(red.orders.at(Location(idx::BIC, NCS)), MBV);
    // The refused waive did not raise the count.
    EXPECT_EQ(red.waives, 0);

    // BLU must remove only one, so the second removal gets NMR and is not stored.
    EXPECT_EQ(submit("( ( BLU AMY CAP ) REM ) ( ( BLU FLT SSE ) REM )", idx::BLU), (std::vector<Token>{MBV, NMR}));
    EXPECT_EQ(game.adjustments.at(idx::BLU).orders.size(), 1u);
    EXPECT_TRUE(game.adjustments.at(idx::BLU).orders.count(Location(idx::CAP, AMY)));
}

// With any orders accepted, two builds in HOM can both be stored. apply_adjustment_results places
// a unit only where the province is still empty, so just one of them can take effect.
TEST_F(OrderCheckingTest, SecondBuildInOneProvince) {
    // Strict: refused. Any orders accepted: another Location is kept beside the first, the same one once.
    const struct {
        bool strict;
        const char* orders;
        std::vector<Token> notes;
        // The number of Locations expected in RED's adjustment record after the message.
        size_t recorded;
    } cases[] = {
        {true, "( ( RED AMY HOM ) BLD ) ( ( RED FLT HOM ) BLD )", {MBV, ESC}, 1},
        {true, "( ( RED AMY HOM ) BLD ) ( ( RED AMY HOM ) BLD )", {MBV, ESC}, 1},
        {false, "( ( RED AMY HOM ) BLD ) ( ( RED FLT HOM ) BLD )", {MBV, MBV}, 2},
        {false, "( ( RED AMY HOM ) BLD ) ( ( RED AMY HOM ) BLD )", {MBV, MBV}, 1},
    };
    // Each row starts from a fresh Winter position, so the first build in HOM is always accepted.
    for (const auto& c : cases) {
        game = GameState{};
        load_test_map();
        enter(Phase::Winter);
        set_order_checking(game, c.strict, !c.strict);
        EXPECT_EQ(submit(c.orders, idx::RED), c.notes) << c.orders;
        EXPECT_EQ(game.adjustments.at(idx::RED).orders.size(), c.recorded) << c.orders;
    }
}

TEST_F(OrderCheckingTest, SubMessageShapes) {
    enter(Phase::Movement);
    set_order_checking(game, true, false);
    // FAR is loaded into notes in advance. The calls that return 0 must leave it untouched, while
    // the calls that return -1 must refill it.
    std::vector<Token> notes = {FAR};
    // Returns 0, so orders wrapped in NOT are not taken as a submission.
    EXPECT_EQ(check_sub_orders(game, msg("NOT ( ( RED AMY HOM ) HLD )"), idx::RED, notes), 0);
    // Returns 0 because SUB sits inside parentheses with more after it.
    EXPECT_EQ(check_sub_orders(game, msg("( SUB HLD ) ( ( RED AMY HOM ) HLD )"), idx::RED, notes), 0);
    EXPECT_EQ(check_sub_orders(game, TokenSeq(), idx::RED, notes), 0);
    EXPECT_EQ(notes, std::vector<Token>{FAR});
    // None of the refused shapes set an order.
    EXPECT_EQ(game.units_on_board.at(idx::HOM).order, ORDER_NONE);

    // A bare SUB is accepted as a submission of nothing, and notes is cleared.
    EXPECT_EQ(check_sub_orders(game, msg("SUB"), idx::RED, notes), -1);
    EXPECT_TRUE(notes.empty());
    // SUB alone in parentheses counts as the header, unlike ( SUB HLD ) above.
    EXPECT_EQ(check_sub_orders(game, msg("( SUB ) ( ( RED AMY HOM ) HLD )"), idx::RED, notes), -1);
    EXPECT_EQ(notes, std::vector<Token>{MBV});

    // Orders of powers the map does not have, and power bytes of any value, are refused without harm.
    for (const int power : {3, 255, 100000, -1}) {
        EXPECT_EQ(check_sub_orders(game, msg("SUB ( ( RED AMY HOM ) HLD ) ( RED WVE )"), power, notes), -1);
        // The unit order gets NYU. The waive gets NRS, since a waive in spring is refused for its
        // season whoever sends it.
        EXPECT_EQ(notes, (std::vector<Token>{NYU, NRS}));
    }
}

// check_order takes the content of one order without its outer parentheses and stores an accepted
// order directly.
TEST_F(OrderCheckingTest, CheckOrderTakesOneOrdersContent) {
    enter(Phase::Movement);
    set_order_checking(game, true, false);
    EXPECT_EQ(check_order(game, msg("( RED FLT NSE ) MTO DEP"), idx::RED), MBV);
    EXPECT_EQ(game.units_on_board.at(idx::NSE).target, Location(idx::DEP, FLT));
    // Empty content is no order form, so it gets NRS.
    EXPECT_EQ(check_order(game, TokenSeq(), idx::RED), NRS);
}

// These submissions use the default checking mode, since set_order_checking is not called.
TEST_F(OrderCheckingTest, OrdersComplete) {
    enter(Phase::Movement);
    // RED has three units and none of them has an order yet.
    EXPECT_FALSE(orders_complete(game, idx::RED));
    submit("( ( RED AMY HOM ) HLD ) ( ( RED FLT NSE ) HLD )", idx::RED);
    // Two of RED's three units have orders, which is not enough.
    EXPECT_FALSE(orders_complete(game, idx::RED));
    submit("( ( RED FLT DEP ) HLD )", idx::RED);
    EXPECT_TRUE(orders_complete(game, idx::RED));
    // BLU's units have no orders.
    EXPECT_FALSE(orders_complete(game, idx::BLU));
    EXPECT_TRUE(orders_complete(game, 7));  // no units: nothing to order

    // Retreat phases look at the dislodged units only.
    game = GameState{};
    load_test_map();
    enter(Phase::Retreat);
    // RED's dislodged army at MID has no order yet.
    EXPECT_FALSE(orders_complete(game, idx::RED));
    // BLU has no dislodged unit, so its army on the board at MID does not count.
    EXPECT_TRUE(orders_complete(game, idx::BLU));
    submit("( ( RED AMY MID ) DSB )", idx::RED);
    EXPECT_TRUE(orders_complete(game, idx::RED));

    // Winter: builds and waives together must reach the number due.
    game = GameState{};
    load_test_map();
    enter(Phase::Winter);
    // RED must make two adjustments, and the one build counts as only one.
    EXPECT_FALSE(orders_complete(game, idx::RED));
    submit("( ( RED AMY HOM ) BLD )", idx::RED);
    EXPECT_FALSE(orders_complete(game, idx::RED));
    // A waive fills the second place.
    submit("( RED WVE )", idx::RED);
    EXPECT_TRUE(orders_complete(game, idx::RED));
    // BLU has made none of its one removal.
    EXPECT_FALSE(orders_complete(game, idx::BLU));
    EXPECT_TRUE(orders_complete(game, idx::GRN));    // no record
    EXPECT_FALSE(game.adjustments.count(idx::GRN));  // and asking made none
}

TEST_F(OrderCheckingTest, WithdrawOneWinterOrder) {
    enter(Phase::Winter);
    set_order_checking(game, true, false);
    // ASSERT, because every withdrawal step below expects these orders to be stored.
    ASSERT_EQ(submit("( ( RED AMY HOM ) BLD ) ( ( RED FLT ( BIC NCS ) ) BLD )", idx::RED),
              (std::vector<Token>{MBV, MBV}));
    ASSERT_EQ(submit("( ( BLU FLT SSE ) REM )", idx::BLU), std::vector<Token>{MBV});

    // Each step gives the message, the sender and whether something must be withdrawn. The steps
    // run in order, so a withdrawal changes what later steps find.
    const struct {
        const char* message;
        int power;
        bool withdrawn;
    } steps[] = {
        {"NOT ( SUB ( ( RED FLT BIC ) BLD ) )", idx::RED, false},          // not the Location ordered
        {"NOT ( SUB ( ( RED FLT ( BIC NCS ) ) BLD ) )", idx::BLU, false},  // not the sender's build
        {"NOT ( SUB ( ( RED FLT ( BIC NCS ) ) BLD ) )", idx::RED, true},
        {"NOT ( SUB ( ( RED FLT ( BIC NCS ) ) BLD ) )", idx::RED, false},  // already withdrawn
        {"NOT ( SUB ( RED WVE ) )", idx::RED, false},                      // no waive given
        {"NOT ( SUB ( ( BLU FLT SSE ) BLD ) )", idx::BLU, false},          // BLU removes
        {"NOT ( SUB ( ( BLU FLT SSE ) REM ) )", idx::RED, false},
        {"NOT ( SUB ( ( BLU FLT SSE ) REM ) )", idx::BLU, true},
        {"NOT ( SUB ( ( RED AMY HOM ) HLD ) )", idx::RED, false},  // not a Winter order
        {"NOT ( SUB )", idx::RED, false},
        {"NOT", idx::RED, false},
    };
    // The third step removes RED's (BIC NCS) build, which is why the fourth step finds nothing to
    // withdraw.
    for (const auto& s : steps)
        EXPECT_EQ(withdraw_adjustment_order(game, msg(s.message), s.power), s.withdrawn) << s.message;
    // Only the army build in HOM is left after the steps.
    EXPECT_EQ(game.adjustments.at(idx::RED).orders.size(), 1u);
    EXPECT_TRUE(game.adjustments.at(idx::RED).orders.count(Location(idx::HOM, AMY)));
    // BLU's only removal was withdrawn by the last step that returns true.
    EXPECT_TRUE(game.adjustments.at(idx::BLU).orders.empty());

    // One build plus this waive makes RED's two.
    ASSERT_EQ(submit("( RED WVE )", idx::RED), std::vector<Token>{MBV});
    // True even though the HOM build is left; the waive listed first is the order withdrawn.
    EXPECT_TRUE(withdraw_adjustment_order(game, msg("NOT ( SUB ( RED WVE ) ( ( RED AMY HOM ) BLD ) )"), idx::RED));
    // The waive count is back to zero.
    EXPECT_EQ(game.adjustments.at(idx::RED).waives, 0);
    EXPECT_EQ(game.adjustments.at(idx::RED).orders.size(), 1u);  // only the first order is withdrawn

    // The season changes while the records stay, so the refusal below comes from the season alone.
    game.current_season = SPR;
    EXPECT_FALSE(withdraw_adjustment_order(game, msg("NOT ( SUB ( ( RED AMY HOM ) BLD ) )"), idx::RED));
    // The build in HOM is still stored.
    EXPECT_EQ(game.adjustments.at(idx::RED).orders.size(), 1u);
}

}  // namespace
}  // namespace arbitrix
