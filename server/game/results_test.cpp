// The texts of ORD messages and of units in NOW: full messages, coasts, routes and retreat lists.
#include <gtest/gtest.h>

#include "adjudicate_test_fixture.h"

namespace arbitrix::testing {
namespace {

// Every test in the suite shares the process-wide `game`. The variant is loaded once for the
// suite. `SetUp` then calls `set_order_checking` with the same arguments before each test, so each
// test starts from the same checking settings before it sets its own position.
class ResultsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { load_variant("standard"); }
    void SetUp() override { set_order_checking(game, true, false); }

    // Collects the text of each result message from `results_now()`. It then rebuilds the same
    // list from the flat form and expects both lists to match. In the flat form,
    // `build_phase_results` fills one token array and a list of end offsets. For example, ends {5,
    // 12} split the array into tokens [0,5) and [5,12).
    static std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const TokenSeq& m : results_now().messages) out.push_back(text_of(m));
        // The form the turn broadcasts and files, the messages back to back, holds the same.
        std::vector<Token> tokens;
        std::vector<std::uint32_t> ends;
        // The return value of `build_phase_results` is the message count, so it must equal the
        // number of messages in `results_now()`.
        EXPECT_EQ(build_phase_results(game, tokens, ends), static_cast<std::int32_t>(out.size()));
        std::vector<std::string> back_to_back;
        std::uint32_t start = 0;
        // Each end is an exclusive offset into `tokens`. `start` carries the previous end, so
        // every slice begins where the last one stopped. The test expects `set_tokens` to return
        // -1 for each slice.
        for (const std::uint32_t end : ends) {
            TokenSeq m;
            EXPECT_EQ(m.set_tokens(tokens.data() + start, static_cast<std::int32_t>(end - start)), -1);
            back_to_back.push_back(text_of(m));
            start = end;
        }
        EXPECT_EQ(back_to_back, out);
        return out;
    }
};

// The expected texts come out in province order, not in the order the orders were given. `GER AMY
// MUN` was given no order and is still reported, as a hold. Coasted fleets keep their bracketed `(
// STP SCS )` form inside the order text.
TEST_F(ResultsTest, WholeMovementMessagesInProvinceOrder) {
    set_position(
        "NOW ( FAL 1905 ) ( RUS FLT ( STP SCS ) ) ( FRA FLT MAO ) ( ENG AMY LON ) ( ENG FLT NTH ) "
        "( GER AMY MUN )");
    order_all({"( RUS FLT ( STP SCS ) ) MTO GOB", "( FRA FLT MAO ) MTO ( SPA NCS )",
               "( ENG AMY LON ) CTO BEL VIA ( NTH )", "( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO BEL"});
    adjudicate(game);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "ORD ( FAL 1905 ) ( ( GER AMY MUN ) HLD ) ( SUC )",
                              "ORD ( FAL 1905 ) ( ( FRA FLT MAO ) MTO ( SPA NCS ) ) ( SUC )",
                              "ORD ( FAL 1905 ) ( ( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO BEL ) ( SUC )",
                              "ORD ( FAL 1905 ) ( ( ENG AMY LON ) CTO BEL VIA ( NTH ) ) ( SUC )",
                              "ORD ( FAL 1905 ) ( ( RUS FLT ( STP SCS ) ) MTO GOB ) ( SUC )",
                          }));
    // After `adjudicate`, the turn text still reads `FAL 1905`, the same turn that every result
    // message above is stamped with.
    EXPECT_EQ(text_of(turn_message(game)), "( FAL 1905 )");
}

// The Russian move into GAL has two supports, giving it strength 3 against the defending army's 1.
// The army in GAL is dislodged, so its support to BOH reports `CUT RET`. The move it supported
// still succeeds, because BOH is unopposed.
TEST_F(ResultsTest, SupportTextsAndCutSupportOfADislodgedUnit) {
    // `now_of` without a season gives a Spring 1901 position, as the `SPR 1901` stamps below show.
    set_position(now_of({"AUS AMY GAL", "AUS AMY VIE", "RUS AMY UKR", "RUS AMY WAR", "RUS AMY SIL"}));
    order_all({"( AUS AMY GAL ) SUP ( AUS AMY VIE ) MTO BOH", "( AUS AMY VIE ) MTO BOH", "( RUS AMY UKR ) MTO GAL",
               "( RUS AMY WAR ) SUP ( RUS AMY UKR ) MTO GAL", "( RUS AMY SIL ) SUP ( RUS AMY UKR ) MTO GAL"});
    adjudicate(game);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "ORD ( SPR 1901 ) ( ( AUS AMY GAL ) SUP ( AUS AMY VIE ) MTO BOH ) ( CUT RET )",
                              "ORD ( SPR 1901 ) ( ( RUS AMY SIL ) SUP ( RUS AMY UKR ) MTO GAL ) ( SUC )",
                              "ORD ( SPR 1901 ) ( ( RUS AMY UKR ) MTO GAL ) ( SUC )",
                              "ORD ( SPR 1901 ) ( ( AUS AMY VIE ) MTO BOH ) ( SUC )",
                              "ORD ( SPR 1901 ) ( ( RUS AMY WAR ) SUP ( RUS AMY UKR ) MTO GAL ) ( SUC )",
                          }));
}

TEST_F(ResultsTest, NegativeYearsKeepTheirFourteenBits) {
    set_position("NOW ( SPR 1901 ) ( AUS AMY VIE )");
    // -1 masked to its low fourteen bits is 0x3FFF. `turn[2]` is the year token, after the opening
    // bracket and the season.
    game.current_year = -1;
    const TokenSeq turn = turn_message(game);
    EXPECT_EQ(turn[2], Token(0x3FFF));
}

TEST_F(ResultsTest, RetreatListsLeaveOutOriginOccupiedAndStandoffProvinces) {
    // MAO's fleet reaches both coasts of SPA; a dislodged unit hemmed in on all sides has an empty list.
    set_position(
        "NOW ( SUM 1901 ) ( ENG FLT MAO ) ( FRA FLT MAO MRT ( ( SPA NCS ) ( SPA SCS ) ) ) "
        "( AUS AMY TYR ) ( ITA AMY TYR MRT ( ) ) ( AUS AMY VIE ) ( AUS AMY BOH ) ( GER AMY MUN ) "
        "( ITA AMY PIE ) ( ITA AMY VEN ) ( ITA AMY TRI )");
    const Unit& fleet = game.dislodged_units.at(province_of("MAO"));
    const Unit& army = game.dislodged_units.at(province_of("TYR"));
    // The six neighbours of TYR (BOH, MUN, PIE, VEN, TRI, VIE) all hold units, so nothing is left
    // and the list prints as `( )`.
    EXPECT_EQ(text_of(dislodged_unit_message(game, army)), "( ITA AMY TYR MRT ( ) )");
    // Every other neighbour of MAO was left out of its list, so it is barred here too.
    EXPECT_EQ(text_of(dislodged_unit_message(game, fleet)), "( FRA FLT MAO MRT ( ( SPA NCS ) ( SPA SCS ) ) )");

    // With the standoffs cleared and BRE as the attacker's origin, only BRE drops out of MAO's
    // neighbours. The two Spanish coasts stay as separate `( SPA NCS )` and `( SPA SCS )` entries.
    game.standoff_provinces.clear();
    Unit free_fleet = fleet;
    free_fleet.attacker_origin = province_of("BRE");
    EXPECT_EQ(text_of(dislodged_unit_message(game, free_fleet)),
              "( FRA FLT MAO MRT ( ECH IRI NAO WES GAS NAF POR ( SPA NCS ) ( SPA SCS ) ) )");
    // `unit_message` writes the same unit without its `MRT` list.
    EXPECT_EQ(text_of(unit_message(game, free_fleet)), "( FRA FLT MAO )");
}

TEST_F(ResultsTest, RetreatResults) {
    set_position(
        "NOW ( AUT 1902 ) ( AUS AMY GAL ) ( RUS AMY GAL MRT ( SIL UKR ) ) ( AUS AMY MUN ) "
        "( GER AMY MUN MRT ( KIE ) )");
    order_all({"( RUS AMY GAL ) RTO SIL"});
    adjudicate(game);
    // `GER AMY MUN` had no retreat order and is reported as disbanded.
    EXPECT_EQ(messages(), (std::vector<std::string>{"ORD ( AUT 1902 ) ( ( RUS AMY GAL ) RTO SIL ) ( SUC )",
                                                    "ORD ( AUT 1902 ) ( ( GER AMY MUN ) DSB ) ( SUC )"}));
}

TEST_F(ResultsTest, WinterResultsBuildsThenWaivesPowerByPower) {
    set_position(now_of(
        {"AUS AMY SER", "AUS AMY GRE", "AUS FLT ALB", "ENG FLT LON", "ENG FLT EDI", "ENG AMY LVP", "ENG FLT NTH"},
        "WIN"));
    compute_adjustments(game);
    order_all({"( AUS FLT TRI ) BLD", "( ENG FLT NTH ) REM"});
    adjudicate(game);
    const std::vector<std::string> all = messages();
    // Only the first four messages are checked. Each power's builds or removals come before its
    // waive, and the powers follow one another in turn. France appears only with a waive.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0], "ORD ( WIN 1901 ) ( ( AUS FLT TRI ) BLD ) ( SUC )");
    EXPECT_EQ(all[1], "ORD ( WIN 1901 ) ( AUS WVE ) ( SUC )");
    EXPECT_EQ(all[2], "ORD ( WIN 1901 ) ( ( ENG FLT NTH ) REM ) ( SUC )");
    EXPECT_EQ(all[3], "ORD ( WIN 1901 ) ( FRA WVE ) ( SUC )");
}

}  // namespace
}  // namespace arbitrix::testing
