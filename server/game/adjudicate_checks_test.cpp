// With any orders accepted, orders are recorded unchecked and judged at adjudication: a failing order
// holds, takes no part and reports its note. Standard map.
#include <gtest/gtest.h>

#include "adjudicate_test_fixture.h"

namespace arbitrix::testing {
namespace {

class AnyOrdersTest : public ::testing::TestWithParam<MovementCase> {
protected:
    static void SetUpTestSuite() { load_variant("standard"); }
};

TEST_P(AnyOrdersTest, ResultsAndStandoffs) { check_movement_case(GetParam(), true); }

const MovementCase any_orders_cases[] = {
    {"MoveOutOfReachHoldsAndCutsNothing",
     // VIE cannot reach SIL: SIL's support stands; BUD cannot reach BOH although nothing else goes there.
     {"AUS AMY VIE", "AUS AMY BUD", "AUS AMY GAL", "GER AMY SIL", "RUS AMY WAR"},
     {"( AUS AMY VIE ) MTO SIL", "( AUS AMY BUD ) MTO BOH", "( GER AMY SIL ) SUP ( RUS AMY WAR ) MTO GAL",
      "( RUS AMY WAR ) MTO GAL"},
     {{"AUS AMY VIE", "FAR"},
      {"AUS AMY BUD", "FAR"},
      {"AUS AMY GAL", "RET"},
      {"GER AMY SIL", "SUC"},
      {"RUS AMY WAR", "SUC"}},
     {}},
    {"FailedMoveOfADislodgedUnit",
     {"AUS AMY VIE", "ITA AMY TYR", "ITA AMY TRI"},
     {"( AUS AMY VIE ) MTO WAR", "( ITA AMY TYR ) MTO VIE", "( ITA AMY TRI ) SUP ( ITA AMY TYR ) MTO VIE"},
     {{"AUS AMY VIE", "FAR RET"}, {"ITA AMY TYR", "SUC"}, {"ITA AMY TRI", "SUC"}},
     {}},
    {"SupportsOutOfReachOrOfThemselves",
     {"AUS AMY TRI", "AUS AMY GAL", "AUS AMY BUD", "AUS AMY VIE", "RUS AMY WAR"},
     {"( AUS AMY TRI ) SUP ( AUS AMY GAL )", "( AUS AMY BUD ) SUP ( AUS AMY BUD ) MTO GAL",
      "( AUS AMY VIE ) SUP ( AUS AMY VIE )", "( RUS AMY WAR ) MTO GAL"},
     {{"AUS AMY TRI", "FAR"},
      {"AUS AMY GAL", "SUC"},
      {"AUS AMY BUD", "FAR"},
      {"AUS AMY VIE", "FAR"},
      {"RUS AMY WAR", "BNC"}},
     {"GAL"}},
    {"SupportIntoAProvinceOutOfReach",
     {"AUS AMY TRI", "AUS AMY VIE"},
     {"( AUS AMY TRI ) SUP ( AUS AMY VIE ) MTO GAL", "( AUS AMY VIE ) MTO GAL"},
     {{"AUS AMY TRI", "FAR"}, {"AUS AMY VIE", "SUC"}},
     {}},
    {"ConvoysByTheWrongUnits",
     // An army cannot convoy (NSF), a fleet on a coast cannot (NAS), a fleet cannot be convoyed (NSA).
     {"ENG AMY LON", "ENG AMY WAL", "ENG FLT YOR", "ENG FLT NTH", "ENG FLT EDI"},
     {"( ENG AMY WAL ) CVY ( ENG AMY LON ) CTO BEL", "( ENG FLT YOR ) CVY ( ENG AMY LON ) CTO BEL",
      "( ENG FLT NTH ) CVY ( ENG FLT EDI ) CTO BEL", "( ENG FLT EDI ) CTO BEL VIA ( NTH )"},
     {{"ENG AMY LON", "SUC"},
      {"ENG AMY WAL", "NSF"},
      {"ENG FLT YOR", "NAS"},
      {"ENG FLT NTH", "NSA"},
      {"ENG FLT EDI", "NSA"}},
     {}},
    {"MoveByConvoyOverABadRoute",
     // The route's later failing step decides the note: ECH is empty (NSF), then WAL is land (NAS).
     // The fleet convoying the rejected army reports NSO.
     {"ENG AMY LON", "ENG AMY WAL", "ENG FLT NTH"},
     {"( ENG AMY LON ) CTO BEL VIA ( ECH WAL )", "( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO BEL"},
     {{"ENG AMY LON", "NAS"}, {"ENG AMY WAL", "SUC"}, {"ENG FLT NTH", "NSO"}},
     {}},
    {"MoveByConvoyWithARouteFleetOutOfReach",
     {"ENG AMY LON", "ENG FLT NTH", "ENG FLT SKA", "ENG FLT MAO"},
     {"( ENG AMY LON ) CTO BEL VIA ( SKA )", "( ENG FLT SKA ) CVY ( ENG AMY LON ) CTO BEL",
      "( ENG FLT MAO ) CVY ( ENG AMY LON ) CTO POR"},
     {{"ENG AMY LON", "FAR"}, {"ENG FLT NTH", "SUC"}, {"ENG FLT SKA", "NSO"}, {"ENG FLT MAO", "NSO"}},
     {}},
    {"MoveByConvoyWhoseLastFleetCannotReachTheDestination",
     {"ENG AMY LON", "ENG FLT NTH"},
     {"( ENG AMY LON ) CTO POR VIA ( NTH )", "( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO POR"},
     {{"ENG AMY LON", "FAR"}, {"ENG FLT NTH", "NSO"}},
     {}},
    {"MoveByConvoyIntoItsOwnProvince",
     {"ENG AMY LON", "ENG FLT NTH"},
     {"( ENG AMY LON ) CTO LON VIA ( NTH )", "( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO LON"},
     {{"ENG AMY LON", "FAR"}, {"ENG FLT NTH", "NSO"}},
     {}},
    {"LegalOrdersAreUnaffected",
     {"ENG AMY LON", "ENG FLT NTH", "FRA AMY BEL"},
     {"( ENG AMY LON ) CTO BEL VIA ( NTH )", "( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO BEL", "( FRA AMY BEL ) MTO PIC"},
     {{"ENG AMY LON", "SUC"}, {"ENG FLT NTH", "SUC"}, {"FRA AMY BEL", "SUC"}},
     {"NTH"}},
};

INSTANTIATE_TEST_SUITE_P(Standard, AnyOrdersTest, ::testing::ValuesIn(any_orders_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A move by convoy to a sea province cannot be given even without checks; should one be recorded,
// the re-check still refuses it.
TEST(AnyOrdersDirectTest, MoveByConvoyToTheSeaOrWithoutRouteGetsFar) {
    load_variant("standard");
    set_order_checking(game, false, true);
    for (const bool empty_route : {false, true}) {
        set_position(now_of({"ENG AMY LON", "ENG FLT NTH"}));
        Unit& army = game.units_on_board.at(province_of("LON"));
        army.order = ORDER_MOVE_BY_CONVOY;
        army.target = Location(empty_route ? province_of("BEL") : province_of("ECH"), AMY);
        army.route = empty_route ? std::vector<int>{} : std::vector<int>{province_of("NTH")};
        const PhaseResults r = adjudicate_now();
        EXPECT_EQ(r["ENG AMY LON"], "FAR") << empty_route;
        EXPECT_FALSE(game.units_on_board.at(province_of("LON")).moved);
    }
}

// Without any orders accepted nothing is re-checked: an order recorded out of reach (as only a broken
// caller could) is adjudicated as given, and a unit without an order holds like one ordered HLD.
TEST(AnyOrdersDirectTest, StrictGamesAreNotRechecked) {
    load_variant("standard");
    set_order_checking(game, true, false);
    set_position(now_of({"AUS AMY VIE", "AUS AMY BUD"}));
    game.units_on_board.at(province_of("VIE")).order = ORDER_MOVE;
    game.units_on_board.at(province_of("VIE")).target = Location(province_of("SIL"), AMY);
    const PhaseResults r = adjudicate_now();
    EXPECT_EQ(r["AUS AMY VIE"], "SUC");
    EXPECT_EQ(r["AUS AMY BUD"], "SUC");
    EXPECT_FALSE(game.units_on_board.at(province_of("VIE")).has_note);
}

}  // namespace
}  // namespace arbitrix::testing
