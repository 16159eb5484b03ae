#include <gtest/gtest.h>

#include <set>
#include <string>

#include "game_state.h"
#include "game_test_support.h"

namespace arbitrix {
namespace {

using game_test::GameStateTest;
namespace idx = game_test::idx;

class PositionLoaderTest : public GameStateTest {
protected:
    void SetUp() override {
        GameStateTest::SetUp();
        load_test_map();
    }
};

TEST_F(PositionLoaderTest, ScoSetsOwnersOfTheNamedCentres) {
    EXPECT_EQ(set_centres_from_sco(game, msg("SCO ( BLU HOM ISL ) ( UNO CAP )")), -1);
    EXPECT_EQ(game.province_table[idx::HOM].owner, tok("BLU"));
    EXPECT_EQ(game.province_table[idx::ISL].owner, tok("BLU"));
    EXPECT_EQ(game.province_table[idx::CAP].owner, UNO);
    EXPECT_EQ(game.province_table[idx::GRH].owner, tok("GRN"));  // not named: as the map left it

    EXPECT_EQ(set_centres_from_sco(game, msg("SCO")), -1);
    EXPECT_EQ(set_centres_from_sco(game, msg("( SCO )")), -1);
    EXPECT_EQ(game.province_table[idx::HOM].owner, tok("BLU"));
    EXPECT_EQ(set_centres_from_sco(game, msg("NOW ( RED HOM )")), 0);
    EXPECT_EQ(set_centres_from_sco(game, msg("( SCO RED ) ( RED HOM )")), 0);
    EXPECT_EQ(set_centres_from_sco(game, TokenSeq()), 0);
    EXPECT_EQ(game.province_table[idx::HOM].owner, tok("BLU"));
}

TEST_F(PositionLoaderTest, ScoErrorsAreAtTheOffendingToken) {
    struct Case {
        const char* what;
        const char* text;
        const char* token;
        int occurrence;
    };
    const Case cases[] = {
        {"centre beyond the map", "SCO ( BLU HOM RIM TWN )", "RIM", 1},
        {"owner beyond the powers", "SCO ( BLU HOM ) ( PUR TWN )", "PUR", 1},
        {"owner that is no power", "SCO ( BLU HOM ) ( AMY TWN )", "AMY", 1},
        {"centre that is no province", "SCO ( BLU HOM FLT TWN )", "FLT", 1},
        {"centre that is a bracket", "SCO ( BLU HOM ( TWN ) )", "(", 2},
    };
    for (const Case& c : cases) {
        game = GameState{};
        load_test_map();
        const TokenSeq sco = msg(c.text);
        EXPECT_EQ(set_centres_from_sco(game, sco), index_of(sco, c.token, c.occurrence)) << c.what;
        // Owners set before the error stay; the rest are untouched.
        EXPECT_EQ(game.province_table[idx::HOM].owner, tok("BLU")) << c.what;
        EXPECT_EQ(game.province_table[idx::TWN].owner, UNO) << c.what;
    }
}

TEST_F(PositionLoaderTest, NowSetsTurnAndUnits) {
    load_position("NOW ( FAL 1903 ) ( RED AMY HOM ) ( BLU FLT ( BIC SCS ) ) ( GRN FLT NSE ) ( RED AMY ( MID ) )");
    EXPECT_EQ(game.current_season, FAL);
    EXPECT_EQ(game.current_year, 1903);
    ASSERT_EQ(game.units_on_board.size(), 4u);
    const Unit& army = game.units_on_board.at(idx::HOM);
    EXPECT_EQ(army.location, Location(idx::HOM, AMY));
    EXPECT_EQ(army.power, idx::RED);
    EXPECT_EQ(army.unit_type, AMY);
    EXPECT_EQ(army.order, ORDER_NONE);
    EXPECT_FALSE(army.dislodged);
    EXPECT_EQ(game.units_on_board.at(idx::BIC).location, Location(idx::BIC, SCS));
    EXPECT_EQ(game.units_on_board.at(idx::NSE).location, Location(idx::NSE, FLT));
    EXPECT_EQ(game.units_on_board.at(idx::MID).location, Location(idx::MID, AMY));
    EXPECT_TRUE(game.dislodged_units.empty());

    // A later NOW replaces the whole position; two units in one province: the later one stays.
    game.standoff_provinces.insert(idx::TWN);
    load_position("NOW ( SPR -1 ) ( RED AMY HOM ) ( BLU AMY HOM )");
    EXPECT_EQ(game.current_season, SPR);
    EXPECT_EQ(game.current_year, -1);
    ASSERT_EQ(game.units_on_board.size(), 1u);
    EXPECT_EQ(game.units_on_board.at(idx::HOM).power, idx::BLU);
    EXPECT_TRUE(game.standoff_provinces.empty());

    load_position("NOW ( WIN 1901 )");
    EXPECT_TRUE(game.units_on_board.empty());
    EXPECT_EQ(game.current_season, WIN);

    EXPECT_EQ(set_position_from_now(game, msg("SCO ( SPR 1901 )")), 0);
    EXPECT_EQ(set_position_from_now(game, msg("( NOW SPR ) ( SPR 1901 )")), 0);
    EXPECT_EQ(game.current_season, WIN);
}

TEST_F(PositionLoaderTest, YearIsAFourteenBitNumber) {
    const std::pair<std::uint16_t, int> years[] = {{0x3FFF, -1}, {1901, 1901}, {0x2000, -8192}, {0x1FFF, 8191}};
    for (const auto& [raw, year] : years) {
        TokenSeq now = Token(NOW) & (TokenSeq(SPR) + Token(raw));
        EXPECT_EQ(set_position_from_now(game, now), -1);
        EXPECT_EQ(game.current_year, year) << raw;
    }
}

TEST_F(PositionLoaderTest, UnitErrorsAreAtThePowerOrTheLocation) {
    struct Case {
        const char* what;
        const char* unit;
        int offset;  // from the unit's first token: 0 the power, 2 the location
    };
    const Case cases[] = {
        {"power beyond the map's powers", "( PUR AMY HOM )", 0},
        {"fleet on a province with coasts, no coast named", "( BLU FLT BIC )", 2},
        {"army with a coast", "( BLU AMY ( BIC SCS ) )", 2},
        {"fleet standing as an army", "( BLU FLT ( HOM AMY ) )", 2},
        {"fleet on a coast the province lacks", "( BLU FLT ( BIC WCS ) )", 2},
        {"fleet inland", "( RED FLT MID )", 2},
        {"army at sea", "( RED AMY NSE )", 2},
        {"province beyond the map", "( RED AMY RIM )", 2},
        {"no location", "( RED AMY )", 2},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("NOW ( SPR 1902 ) ( RED FLT NSE ) ") + c.unit + " ( GRN AMY TWN )";
        const TokenSeq now = msg(text);
        const int unit_start = index_of(now, "(", 3) + 1;
        EXPECT_EQ(set_position_from_now(game, now), unit_start + c.offset) << c.what;
        // Season, year and the units before the error stay loaded.
        EXPECT_EQ(game.current_year, 1902) << c.what;
        EXPECT_EQ(game.units_on_board.size(), 1u) << c.what;
        EXPECT_TRUE(game.units_on_board.count(idx::NSE)) << c.what;
    }
}

struct DislodgedCase {
    const char* what;
    const char* units;  // the units of the NOW
    std::set<int> standoffs;
    std::map<int, int> attacker_origins;  // dislodged unit's province -> attacker origin
};

// A board of land provinces only, for working out retreats from the retreat lists:
// MID touches HOM, CAP, TWN and BIC; ISL touches HOM, TWN, BIC and GRH; CAP touches BIC.
const char* const RETREAT_MAP =
    "MDF ( RED BLU GRN ) ( ( ( HOM MID CAP TWN BIC ISL GRH ) ) ( ) ) "
    "( ( MID ( AMY HOM CAP TWN BIC ) ) ( ISL ( AMY HOM TWN BIC GRH ) ) ( CAP ( AMY BIC ) ) "
    "  ( HOM ( AMY MID ISL ) ) ( TWN ( AMY MID ISL ) ) ( BIC ( AMY MID ISL CAP ) ) ( GRH ( AMY ISL ) ) )";

TEST_F(PositionLoaderTest, RetreatListsGiveStandoffsAndAttackerOrigins) {
    const DislodgedCase cases[] = {
        // Alone: every adjacent province left out is a standoff; the origin is the smallest province that
        // is no listed retreat (MID itself here, index 1, after HOM at 0).
        {"one unit", "( RED AMY MID MRT ( HOM CAP ) )", {idx::TWN, idx::BIC}, {{idx::MID, idx::MID}}},
        {"one unit with nothing listed",
         "( RED AMY MID MRT ( ) )",
         {idx::HOM, idx::CAP, idx::TWN, idx::BIC},
         {{idx::MID, idx::HOM}}},
        {"one unit without a list",
         "( RED AMY MID MRT )",
         {idx::HOM, idx::CAP, idx::TWN, idx::BIC},
         {{idx::MID, idx::HOM}}},
        // A retreat to one coast counts for the province; provinces not adjacent are ignored.
        {"coasts and strangers in the list",
         "( RED AMY MID MRT ( ( HOM NCS ) GRH ISL ) )",
         {idx::CAP, idx::TWN, idx::BIC},
         {{idx::MID, idx::MID}}},
        // A then B: TWN left out by A and listed by B is where A's attacker came from; HOM listed by A and
        // left out by B is B's attacker's origin; BIC left out by both stays a standoff.
        {"two units",
         "( RED AMY MID MRT ( HOM CAP ) ) ( BLU AMY ISL MRT ( TWN GRH ) )",
         {idx::BIC},
         {{idx::MID, idx::TWN}, {idx::ISL, idx::HOM}}},
        // The same units the other way round come out differently: the result follows the message order.
        {"two units reversed",
         "( BLU AMY ISL MRT ( TWN GRH ) ) ( RED AMY MID MRT ( HOM CAP ) )",
         {idx::BIC},
         {{idx::MID, idx::TWN}, {idx::ISL, idx::HOM}}},
        // Once two lists leave BIC out it is a standoff for good, even if a third list names it.
        {"a standoff for good",
         "( RED AMY MID MRT ( HOM CAP ) ) ( BLU AMY ISL MRT ( TWN GRH ) ) "
         "( GRN AMY CAP MRT ( BIC ) )",
         {idx::BIC},
         {{idx::MID, idx::TWN}, {idx::ISL, idx::HOM}, {idx::CAP, 0}}},
        // Units on the board take no part.
        {"units on the board",
         "( GRN AMY TWN ) ( RED AMY MID MRT ( HOM CAP ) )",
         {idx::TWN, idx::BIC},
         {{idx::MID, idx::MID}}},
    };
    ASSERT_EQ(set_map_from_mdf(game, msg(RETREAT_MAP)), -1);
    for (const DislodgedCase& c : cases) {
        load_position(std::string("NOW ( SUM 1901 ) ") + c.units);
        EXPECT_EQ(game.standoff_provinces, c.standoffs) << c.what;
        ASSERT_EQ(game.dislodged_units.size(), c.attacker_origins.size()) << c.what;
        for (const auto& [province, origin] : c.attacker_origins) {
            const Unit& unit = game.dislodged_units.at(province);
            EXPECT_EQ(unit.attacker_origin, origin) << c.what << ": unit at " << province;
            EXPECT_TRUE(unit.dislodged) << c.what;
            EXPECT_EQ(unit.order, ORDER_NONE) << c.what;
            EXPECT_EQ(unit.location.province, province) << c.what;
        }
    }
}

TEST_F(PositionLoaderTest, DislodgedUnitSharesItsProvinceWithTheBoard) {
    load_position("NOW ( AUT 1905 ) ( BLU AMY MID ) ( RED AMY MID MRT ( HOM ) ) ( GRN FLT ( BIC NCS ) MRT ( NSE ) )");
    EXPECT_EQ(game.units_on_board.size(), 1u);
    EXPECT_EQ(game.units_on_board.at(idx::MID).power, idx::BLU);
    ASSERT_EQ(game.dislodged_units.size(), 2u);
    EXPECT_EQ(game.dislodged_units.at(idx::MID).power, idx::RED);
    EXPECT_EQ(game.dislodged_units.at(idx::BIC).location, Location(idx::BIC, NCS));
    // The fleet on BIC's north coast reaches HOM and NSE only: HOM is no retreat of its own list, but MID's
    // army listed it, so its attacker came from there.
    EXPECT_EQ(game.dislodged_units.at(idx::BIC).attacker_origin, idx::HOM);
}

}  // namespace
}  // namespace arbitrix
