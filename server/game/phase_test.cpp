// Applying results and advancing the phase: which phases are kept or skipped, the Winter count and
// what the position looks like afterwards. Standard map.
#include <gtest/gtest.h>

#include "adjudicate_test_fixture.h"

namespace arbitrix::testing {
namespace {

class PhaseTest : public ::testing::Test {
protected:
    void SetUp() override { load_variant("standard"); }

    static Turn turn() { return Turn(game.current_year, game.current_season); }
    static bool play(const std::vector<std::string>& orders) {
        order_all(orders);
        adjudicate(game);
        return apply_results(game);
    }
};

TEST_F(PhaseTest, SpringWithoutDislodgementGoesToFall) {
    EXPECT_FALSE(play({"( AUS AMY VIE ) MTO GAL", "( RUS AMY WAR ) MTO UKR"}));
    EXPECT_EQ(turn(), Turn(1901, FAL));
    const Unit& moved = game.units_on_board.at(province_of("GAL"));
    EXPECT_EQ(moved.location, Location(province_of("GAL"), AMY));
    EXPECT_EQ(moved.order, ORDER_NONE);
    EXPECT_EQ(game.units_on_board.count(province_of("VIE")), 0u);
}

TEST_F(PhaseTest, FallWithoutAdjustmentsCountsCentresAndGoesToSpring) {
    // The standard start, in the Fall: every power has as many units as centres.
    std::string now = file_as_line(data_dir() + "/variants/standard.now");
    now.replace(now.find("SPR"), 3, "FAL");
    set_position(now);
    EXPECT_TRUE(play({}));
    EXPECT_EQ(turn(), Turn(1902, SPR));
}

TEST_F(PhaseTest, RotationMovesEveryUnitAtOnce) {
    set_position(now_of({"AUS AMY TYR", "GER AMY MUN", "RUS AMY BOH"}));
    play({"( AUS AMY TYR ) MTO MUN", "( GER AMY MUN ) MTO BOH", "( RUS AMY BOH ) MTO TYR"});
    EXPECT_EQ(board(), (std::vector<std::string>{"GER AMY BOH", "RUS AMY TYR", "AUS AMY MUN"}));
}

TEST_F(PhaseTest, FallWithDislodgementGoesThroughAutumnToWinter) {
    // Italy takes TRI from Austria in the Fall; the Autumn retreat is played, then centres are counted.
    set_position(
        "NOW ( FAL 1901 ) ( AUS FLT TRI ) ( AUS AMY VIE ) ( AUS AMY BUD ) ( ITA AMY VEN ) "
        "( ITA AMY TYR ) ( ITA FLT NAP )");
    EXPECT_FALSE(play({"( ITA AMY VEN ) MTO TRI", "( ITA AMY TYR ) SUP ( ITA AMY VEN ) MTO TRI"}));
    EXPECT_EQ(turn(), Turn(1901, AUT));
    ASSERT_EQ(game.dislodged_units.size(), 1u);
    const Unit& fleet = game.dislodged_units.at(province_of("TRI"));
    EXPECT_TRUE(fleet.dislodged);
    EXPECT_EQ(fleet.attacker_origin, province_of("VEN"));
    EXPECT_EQ(text_of(dislodged_unit_message(game, fleet)), "( AUS FLT TRI MRT ( ADR ALB ) )");

    EXPECT_TRUE(play({"( AUS FLT TRI ) RTO ALB"}));
    EXPECT_EQ(turn(), Turn(1901, WIN));
    EXPECT_EQ(game.province_table[province_of("TRI")].owner, ITA);
    // AUS keeps VIE and BUD with three units: one removal; ITA has four centres and three units.
    EXPECT_FALSE(game.adjustments.at(0).building);
    EXPECT_EQ(game.adjustments.at(0).allowed, 1);
    EXPECT_TRUE(game.adjustments.at(4).building);
    EXPECT_EQ(game.adjustments.at(4).allowed, 1);

    EXPECT_FALSE(play({"( ITA AMY ROM ) BLD"}));
    EXPECT_EQ(turn(), Turn(1902, SPR));
    EXPECT_EQ(game.units_on_board.at(province_of("ROM")).power, 4);
}

TEST_F(PhaseTest, SummerRetreatGoesToFall) {
    set_position("NOW ( SUM 1901 ) ( AUS AMY GAL ) ( RUS AMY GAL MRT ( UKR ) )");
    EXPECT_FALSE(play({}));
    EXPECT_EQ(turn(), Turn(1901, FAL));
    EXPECT_TRUE(game.dislodged_units.empty());
}

TEST_F(PhaseTest, SpringWithDislodgementKeepsSummer) {
    set_position(now_of({"AUS AMY GAL", "RUS AMY UKR", "RUS AMY WAR"}));
    EXPECT_FALSE(play({"( RUS AMY UKR ) MTO GAL", "( RUS AMY WAR ) SUP ( RUS AMY UKR ) MTO GAL"}));
    EXPECT_EQ(turn(), Turn(1901, SUM));
}

TEST_F(PhaseTest, WinterCountChangesOwnersOfOccupiedProvincesOnly) {
    // BUD is left empty and stays Austrian; SER (neutral) and VIE (Austrian) are taken; GAL, no centre,
    // still records its occupier.
    set_position("NOW ( FAL 1901 ) ( RUS AMY SER ) ( RUS AMY VIE ) ( RUS AMY GAL ) ( AUS FLT TRI )");
    EXPECT_TRUE(play({}));
    EXPECT_EQ(game.province_table[province_of("BUD")].owner, AUS);
    EXPECT_EQ(game.province_table[province_of("SER")].owner, RUS);
    EXPECT_EQ(game.province_table[province_of("VIE")].owner, RUS);
    EXPECT_EQ(game.province_table[province_of("GAL")].owner, RUS);
    EXPECT_EQ(game.province_table[province_of("BEL")].owner, UNO);
    // AUS: BUD and TRI, one unit: one build. RUS: MOS SEV STP WAR SER VIE, three units: three builds.
    EXPECT_EQ(turn(), Turn(1901, WIN));
    EXPECT_TRUE(game.adjustments.at(0).building);
    EXPECT_EQ(game.adjustments.at(0).allowed, 1);
    EXPECT_EQ(game.adjustments.at(5).allowed, 3);
    EXPECT_EQ(game.adjustments.at(0).waives, 0);
    EXPECT_TRUE(game.adjustments.at(0).orders.empty());
}

TEST_F(PhaseTest, StartingPositionHasNoAdjustments) {
    EXPECT_FALSE(compute_adjustments(game));
    for (int p = 0; p < game.power_count; ++p) {
        EXPECT_EQ(game.adjustments.at(p).allowed, 0) << p;
    }
}

}  // namespace
}  // namespace arbitrix::testing
