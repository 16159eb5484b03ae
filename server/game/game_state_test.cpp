/*
 * Checks that Turn orders by year before season, that Location orders by province before coast
 * token, that the province table has one entry per byte index, and that assigning a blank
 * GameState clears a loaded map, position, order-checking flags and adjustments.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "game_state.h"
#include "game_test_support.h"

namespace arbitrix {

// The fixture, the tests and the game-state functions all read and reset this one object.
GameState game;  // the game state of this test program

namespace {

using game_test::GameStateTest;
namespace idx = game_test::idx;

TEST(TurnTest, OrdersByYearThenSeason) {
    EXPECT_TRUE(Turn(1901, WIN) < Turn(1902, SPR));
    EXPECT_TRUE(Turn(1901, SUM) < Turn(1901, FAL));
    EXPECT_FALSE(Turn(1901, FAL) < Turn(1901, FAL));
    // Years compare as plain ints, so negative and zero years still order before later ones.
    EXPECT_TRUE(Turn(-1, WIN) < Turn(0, SPR));
    EXPECT_EQ(Turn(), Turn(1901, SPR));
}

TEST(LocationTest, OrdersByProvinceThenArmyFleetCoasts) {
    // Province -1 sorts first; within province 3 the order follows the tokens' unsigned values.
    const std::set<Location> locations = {Location(3, SCS), Location(3, NCS), Location(3, FLT),
                                          Location(3, AMY), Location(2, SCS), Location(-1, AMY)};
    const std::vector<Location> expected = {Location(-1, AMY), Location(2, SCS), Location(3, AMY),
                                            Location(3, FLT),  Location(3, NCS), Location(3, SCS)};
    EXPECT_EQ(std::vector<Location>(locations.begin(), locations.end()), expected);
    EXPECT_EQ(Location(), Location(0, Token(0)));
}

// One entry for each value of a one-byte province index: 256, MAX_PROVINCES.
TEST(GameStateGlobalsTest, ProvinceTableHoldsEveryByteIndex) { EXPECT_EQ(game.province_table.size(), 256u); }

TEST_F(GameStateTest, ResetReturnsToProcessStart) {
    load_test_map();
    load_position("NOW ( SUM 1902 ) ( RED AMY HOM ) ( BLU AMY HOM MRT ( MID ) )");
    set_order_checking(game, true, true);
    game.adjustments[4].allowed = 2;

    // Value assignment is the reset; no member keeps its loaded value.
    game = GameState{};

    EXPECT_FALSE(game.strict_order_checking);
    EXPECT_FALSE(game.any_orders_accepted);
    EXPECT_EQ(game.current_year, 0);
    EXPECT_EQ(game.current_season, Token(0));
    EXPECT_EQ(game.power_count, 0);
    EXPECT_EQ(game.province_count, 0);
    EXPECT_TRUE(game.units_on_board.empty());
    EXPECT_TRUE(game.dislodged_units.empty());
    EXPECT_TRUE(game.standoff_provinces.empty());
    EXPECT_TRUE(game.adjustments.empty());
    // Unused entries count too, so every province must have its token and owner back at Token 0.
    for (const Province& p : game.province_table) {
        EXPECT_FALSE(p.defined || p.supply_centre || p.land);
        EXPECT_EQ(p.token, Token(0));
        EXPECT_EQ(p.owner, Token(0));
        EXPECT_TRUE(p.adjacency.empty() && p.home_powers.empty());
    }
    // Before any NOW the season is none of the five, so nothing counts as missing.
    EXPECT_TRUE(orders_complete(game, idx::RED));
}

}  // namespace
}  // namespace arbitrix
