// Retreat adjudication: collisions, the re-check under any orders accepted, and the whole road from a
// dislodgement through the retreat phase. Standard map.
#include <gtest/gtest.h>

#include "adjudicate_test_fixture.h"

namespace arbitrix::testing {
namespace {

// Each test starts with order checking set as (true, false); the Galicia helper below switches it
// to (false, true) for itself.
class RetreatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { load_variant("standard"); }
    void SetUp() override { set_order_checking(game, true, false); }
};

// Two retreats into BOH both bounce, so neither unit survives, while the lone retreat to PIC
// moves; after applying, the season goes on to FAL and no dislodged units remain.
TEST_F(RetreatTest, CollidingRetreatsAllFailAndALoneRetreatMoves) {
    set_position(
        "NOW ( SUM 1901 ) ( AUS AMY GAL ) ( RUS AMY GAL MRT ( BOH SIL ) ) ( AUS AMY MUN ) "
        "( GER AMY MUN MRT ( BOH KIE ) ) ( FRA AMY PAR ) ( ITA AMY PAR MRT ( PIC ) )");
    order_all({"( RUS AMY GAL ) RTO BOH", "( GER AMY MUN ) RTO BOH", "( ITA AMY PAR ) RTO PIC"});
    const PhaseResults r = adjudicate_now();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"( RUS AMY GAL ) RTO BOH => BNC", "( GER AMY MUN ) RTO BOH => BNC",
                                                 "( ITA AMY PAR ) RTO PIC => SUC"}));
    EXPECT_FALSE(apply_results(game));
    EXPECT_EQ(game.current_season, FAL);
    EXPECT_EQ(board(), (std::vector<std::string>{"AUS AMY GAL", "AUS AMY MUN", "FRA AMY PAR", "ITA AMY PIC"}));
    EXPECT_TRUE(game.dislodged_units.empty());
}

// BUL ECS and BUL SCS are one province, so the two fleets collide. The expected lines list AEG
// before BLA, not in the order the orders were given.
TEST_F(RetreatTest, RetreatsToTwoCoastsOfOneProvinceCollide) {
    set_position(
        "NOW ( AUT 1901 ) ( RUS FLT BLA ) ( TUR FLT BLA MRT ( ( BUL ECS ) ) ) ( ITA FLT AEG ) "
        "( TUR FLT AEG MRT ( ( BUL SCS ) ) ) ( TUR AMY ARM ) ( TUR AMY SEV MRT ( UKR ) )");
    order_all({"( TUR FLT BLA ) RTO ( BUL ECS )", "( TUR FLT AEG ) RTO ( BUL SCS )"});
    const PhaseResults r = adjudicate_now();
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"( TUR FLT AEG ) RTO ( BUL SCS ) => BNC",
                                        "( TUR FLT BLA ) RTO ( BUL ECS ) => BNC", "( TUR AMY SEV ) DSB => SUC"}));
}

// A dislodged unit with no order, GER MUN here, is reported and removed exactly as an explicit DSB
// is.
TEST_F(RetreatTest, DisbandAndNoOrderBothReportDisbanding) {
    set_position(
        "NOW ( SUM 1901 ) ( AUS AMY GAL ) ( RUS AMY GAL MRT ( BOH ) ) ( AUS AMY MUN ) "
        "( GER AMY MUN MRT ( KIE ) )");
    order_all({"( RUS AMY GAL ) DSB"});
    const PhaseResults r = adjudicate_now();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"( RUS AMY GAL ) DSB => SUC", "( GER AMY MUN ) DSB => SUC"}));
    apply_results(game);
    EXPECT_EQ(board(), (std::vector<std::string>{"AUS AMY GAL", "AUS AMY MUN"}));
}

// Spring: UKR, supported from WAR, dislodges GAL, whose own move was out of reach; MUN and TYR stand off
// in BOH. Returns GAL's movement result.
std::string dislodge_galicia_under_any_orders() {
    load_variant("standard");
    // This checking setting lets GAL's out-of-reach move to MOS through to adjudication, where it
    // fails as FAR instead of being refused when submitted.
    set_order_checking(game, false, true);
    set_position(now_of({"AUS AMY GAL", "AUS AMY VIE", "RUS AMY UKR", "RUS AMY WAR", "GER AMY MUN", "ITA AMY TYR"}));
    order_all({"( AUS AMY GAL ) MTO MOS", "( RUS AMY UKR ) MTO GAL", "( RUS AMY WAR ) SUP ( RUS AMY UKR ) MTO GAL",
               "( GER AMY MUN ) MTO BOH", "( ITA AMY TYR ) MTO BOH"});
    const PhaseResults r = adjudicate_now();
    EXPECT_FALSE(apply_results(game));
    EXPECT_EQ(game.current_season, SUM);
    // GAL is dislodged, so its result carries RET after FAR.
    return r["AUS AMY GAL"];
}

// One retreat case: a test name, the retreat target and GAL's expected result.
struct RetreatCheckCase {
    const char* name;
    const char* destination;
    const char* result;
};

// Makes gtest print a case by its name alone.
void PrintTo(const RetreatCheckCase& c, std::ostream* os) { *os << c.name; }

class RetreatCheckTest : public ::testing::TestWithParam<RetreatCheckCase> {};

TEST_P(RetreatCheckTest, ResultAndWhatRemains) {
    const RetreatCheckCase& c = GetParam();
    EXPECT_EQ(dislodge_galicia_under_any_orders(), "FAR RET");
    const Unit& dislodged = game.dislodged_units.at(province_of("GAL"));
    EXPECT_EQ(dislodged.attacker_origin, province_of("UKR"));
    // GAL borders BOH, SIL, WAR, UKR, RUM, BUD and VIE. BOH is a standoff province, VIE and WAR
    // are occupied, and UKR is the attacker's origin, which leaves SIL, BUD and RUM.
    EXPECT_EQ(text_of(dislodged_unit_message(game, dislodged)), "( AUS AMY GAL MRT ( SIL BUD RUM ) )");

    order_all({std::string("( AUS AMY GAL ) RTO ") + c.destination});
    const PhaseResults r = adjudicate_now();
    EXPECT_EQ(r["AUS AMY GAL"], c.result);
    apply_results(game);
    // A unit that does not retreat leaves the game; one that does stands there with no order.
    if (std::string(c.result) == "SUC") {
        const Unit& u = game.units_on_board.at(province_of(c.destination));
        // Power 0 is AUS here, as the count below also assumes.
        EXPECT_EQ(u.power, 0);
        EXPECT_EQ(u.order, ORDER_NONE);
        EXPECT_EQ(u.location, Location(province_of(c.destination), AMY));
    }
    int austrian = 0;
    for (const auto& [p, u] : game.units_on_board) austrian += u.power == 0 ? 1 : 0;
    // VIE stays in every case, and the retreated GAL unit is counted only on success.
    EXPECT_EQ(austrian, std::string(c.result) == "SUC" ? 2 : 1);
    EXPECT_TRUE(game.dislodged_units.empty());
    EXPECT_EQ(game.current_season, FAL);
}

// Each NVR destination is one that GAL borders but that is missing from its retreat list. MOS is
// not next to GAL at all, so that retreat is FAR.
const RetreatCheckCase retreat_check_cases[] = {
    {"FreeProvince", "BUD", "SUC"},       {"StandoffProvince", "BOH", "NVR"},
    {"OccupiedProvince", "VIE", "NVR"},   {"OccupiedByTheAttackersSupporter", "WAR", "NVR"},
    {"TheAttackersOrigin", "UKR", "NVR"}, {"OutOfReach", "MOS", "FAR"},
};

// Each test instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Standard, RetreatCheckTest, ::testing::ValuesIn(retreat_check_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace arbitrix::testing
