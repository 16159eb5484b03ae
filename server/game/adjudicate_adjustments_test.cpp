// Winter adjudication: unused builds become waives, missing removals are chosen farthest from home,
// and the Winter results. Standard map.
#include <gtest/gtest.h>

#include "adjudicate_test_fixture.h"

namespace arbitrix::testing {
namespace {

class AdjustmentTest : public ::testing::Test {
protected:
    void SetUp() override { load_variant("standard"); }

    // A Winter with the given units and extra centre owners, counted as the game would count it.
    static void winter(const std::vector<std::string>& units, const std::string& sco = "") {
        set_position(now_of(units, "WIN"));
        if (!sco.empty()) {
            ASSERT_EQ(set_centres_from_sco(game, parse(sco)), -1);
        }
        compute_adjustments(game);
    }

    // The results of one power, "( AUS AMY SIL ) REM => SUC" or "AUS WVE => SUC".
    static std::vector<std::string> results_of(const PhaseResults& r, const std::string& power) {
        std::vector<std::string> out;
        for (const std::string& line : r.lines) {
            if (line.rfind(power, 0) == 0 || line.rfind("( " + power, 0) == 0) out.push_back(line);
        }
        return out;
    }
};

TEST_F(AdjustmentTest, UnusedBuildsBecomeWaives) {
    // AUS holds its three home centres and SER and GRE with three units: two builds.
    winter({"AUS AMY SER", "AUS AMY GRE", "AUS FLT ALB"});
    const AdjustmentRecord& aus = game.adjustments.at(0);
    ASSERT_TRUE(aus.building);
    ASSERT_EQ(aus.allowed, 2);
    order_all({"( AUS AMY VIE ) BLD"});
    EXPECT_EQ(results_of(adjudicate_now(), "AUS"),
              (std::vector<std::string>{"( AUS AMY VIE ) BLD => SUC", "AUS WVE => SUC"}));
    EXPECT_EQ(game.adjustments.at(0).waives, 1);

    // ENG ordered nothing: all three builds are waived; a waive ordered counts as one of them.
    winter({"AUS AMY SER", "AUS AMY GRE", "AUS FLT ALB"});
    order_all({"ENG WVE"});
    EXPECT_EQ(results_of(adjudicate_now(), "ENG"),
              (std::vector<std::string>{"ENG WVE => SUC", "ENG WVE => SUC", "ENG WVE => SUC"}));
}

TEST_F(AdjustmentTest, DefaultRemovalsGoFarthestFromHomeFirst) {
    // AUS owns VIE and TRI (BUD went to RUS) and has four units: two removals. SIL is two steps from
    // an Austrian home centre, BOH and GAL one (GAL, the higher province, goes first), VIE none.
    winter({"AUS AMY VIE", "AUS AMY BOH", "AUS AMY GAL", "AUS AMY SIL"}, "SCO ( RUS BUD )");
    ASSERT_FALSE(game.adjustments.at(0).building);
    ASSERT_EQ(game.adjustments.at(0).allowed, 2);
    EXPECT_EQ(results_of(adjudicate_now(), "AUS"),
              (std::vector<std::string>{"( AUS AMY GAL ) REM => SUC", "( AUS AMY SIL ) REM => SUC"}));
    apply_results(game);
    EXPECT_EQ(game.current_season, SPR);
    EXPECT_EQ(game.current_year, 1902);
    EXPECT_EQ(board(), (std::vector<std::string>{"AUS AMY BOH", "AUS AMY VIE"}));
}

TEST_F(AdjustmentTest, OrderedRemovalIsKeptAndOnlyTheMissingOnesAdded) {
    winter({"AUS AMY VIE", "AUS AMY BOH", "AUS AMY GAL", "AUS AMY SIL"}, "SCO ( RUS BUD )");
    order_all({"( AUS AMY VIE ) REM"});
    EXPECT_EQ(results_of(adjudicate_now(), "AUS"),
              (std::vector<std::string>{"( AUS AMY SIL ) REM => SUC", "( AUS AMY VIE ) REM => SUC"}));
}

TEST_F(AdjustmentTest, DistanceToHomeCentre) {
    set_position(now_of({"AUS AMY VIE", "AUS AMY BOH", "AUS AMY SIL", "AUS AMY PRU", "AUS FLT NAO"}, "WIN"));
    auto distance = [](const char* province) {
        return distance_to_home_centre(game, game.units_on_board.at(province_of(province)));
    };
    EXPECT_EQ(distance("VIE"), 0);
    EXPECT_EQ(distance("BOH"), 1);
    EXPECT_EQ(distance("SIL"), 2);
    EXPECT_EQ(distance("PRU"), 3);
    // Fleets count army steps too: the distance is over every kind of adjacency.
    EXPECT_GT(distance("NAO"), 3);

    // A power with no home centre left on the map: its units count as farthest, and the search ends.
    for (const char* home : {"VIE", "BUD", "TRI"}) game.province_table[province_of(home)].home_powers.erase(0);
    EXPECT_EQ(distance("VIE"), NO_HOME_CENTRE_DISTANCE);
}

TEST_F(AdjustmentTest, UnitCutOffFromHomeIsRemovedFirst) {
    // TUR keeps CON and takes SEV, but has lost ANK and SMY: 2 centres, 3 units. SEV is the farthest
    // (two steps) until ARM, one step from ANK, is cut off from every neighbour, as an odd map might.
    auto setup = [] { winter({"TUR AMY CON", "TUR AMY SEV", "TUR AMY ARM"}, "SCO ( RUS SMY ANK )"); };
    setup();
    ASSERT_EQ(game.adjustments.at(6).allowed, 1);
    EXPECT_EQ(results_of(adjudicate_now(), "TUR"), (std::vector<std::string>{"( TUR AMY SEV ) REM => SUC"}));
    setup();
    game.province_table[province_of("ARM")].adjacency.clear();
    EXPECT_EQ(results_of(adjudicate_now(), "TUR"), (std::vector<std::string>{"( TUR AMY ARM ) REM => SUC"}));
}

TEST_F(AdjustmentTest, SecondBuildInOneProvinceFailsUnderAnyOrders) {
    set_order_checking(game, false, true);
    winter({"RUS AMY MOS", "RUS AMY WAR", "RUS FLT SEV"});
    ASSERT_EQ(game.adjustments.at(5).allowed, 1);
    game.adjustments.at(5).allowed = 2;  // room for both orders
    order_all({"( RUS FLT ( STP NCS ) ) BLD", "( RUS AMY STP ) BLD"});
    EXPECT_EQ(results_of(adjudicate_now(), "RUS"),
              (std::vector<std::string>{"( RUS AMY STP ) BLD => SUC", "( RUS FLT ( STP NCS ) ) BLD => FLD"}));
    apply_results(game);
    const Unit& built = game.units_on_board.at(province_of("STP"));
    EXPECT_EQ(built.unit_type, AMY);
    EXPECT_EQ(built.location, Location(province_of("STP"), AMY));
}

TEST_F(AdjustmentTest, BuildsAndRemovalsAreCarriedOut) {
    // RUS builds a fleet on the north coast of STP; ENG (three centres, four units) removes a fleet.
    winter({"RUS AMY MOS", "RUS AMY WAR", "RUS FLT SEV", "ENG FLT LON", "ENG FLT EDI", "ENG AMY LVP", "ENG FLT NTH"});
    order_all({"( RUS FLT ( STP NCS ) ) BLD", "( ENG FLT NTH ) REM"});
    const PhaseResults r = adjudicate_now();
    EXPECT_EQ(results_of(r, "RUS"), (std::vector<std::string>{"( RUS FLT ( STP NCS ) ) BLD => SUC"}));
    EXPECT_EQ(results_of(r, "ENG"), (std::vector<std::string>{"( ENG FLT NTH ) REM => SUC"}));
    EXPECT_FALSE(apply_results(game));
    const Unit& fleet = game.units_on_board.at(province_of("STP"));
    EXPECT_EQ(fleet.unit_type, FLT);
    EXPECT_EQ(fleet.power, 5);
    EXPECT_EQ(fleet.order, ORDER_NONE);
    EXPECT_EQ(text_of(unit_message(game, fleet)), "( RUS FLT ( STP NCS ) )");
    EXPECT_EQ(game.units_on_board.count(province_of("NTH")), 0u);
}

// A Winter may report more orders than the standard map's 256 provinces: the list grows.
TEST_F(AdjustmentTest, ResultListGrowsPastTwoHundredFiftySix) {
    set_position(now_of({}, "WIN"));
    game.adjustments.clear();
    AdjustmentRecord& record = game.adjustments[0];
    record.building = true;
    record.allowed = 300;
    std::vector<TokenSeq> results(256);
    adjudicate(game);
    EXPECT_EQ(build_phase_results(game, results), 300);
    ASSERT_EQ(results.size(), 300u);
    EXPECT_EQ(text_of(results[299]), "ORD ( WIN 1901 ) ( AUS WVE ) ( SUC )");
}

}  // namespace
}  // namespace arbitrix::testing
