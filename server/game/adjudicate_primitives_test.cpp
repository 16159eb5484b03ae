// The battle primitives and the paradox walk on hand-made working state, for the cases that whole
// phases reach only through long chains of convoys.
#include <gtest/gtest.h>

#include "adjudicate_test_fixture.h"

namespace arbitrix::testing {
namespace {

class PrimitivesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { load_variant("standard"); }
    void SetUp() override {
        set_position(now_of({"AUS AMY VIE", "RUS AMY WAR", "GER AMY SIL", "ITA AMY TYR", "TUR AMY BUD"}));
        prepare_movement(game, movement);
    }
    static Unit& at(const char* name) { return game.units_on_board.at(province_of(name)); }
    static void attack(const char* from, const char* to, std::initializer_list<const char*> supporters = {},
                       int dislodging = 0) {
        Unit& u = at(from);
        u.order = u.effective_order = ORDER_MOVE;
        u.target = Location(province_of(to), AMY);
        for (const char* s : supporters) u.supporters.insert(province_of(s));
        u.dislodging_supports = dislodging;
        movement.attacks.emplace(province_of(to), province_of(from));
    }
};

TEST_F(PrimitivesTest, ALoneAttackerHasNoSecondCount) {
    attack("VIE", "GAL");
    EXPECT_EQ(attack_outcome_code(game, movement, province_of("GAL"), province_of("VIE")), OUTCOME_WINS);
    EXPECT_EQ(find_strongest_attacker(game, movement, province_of("GAL")), province_of("VIE"));
    // Unsupported, it can never dislodge.
    EXPECT_EQ(find_dislodging_attacker(game, movement, province_of("GAL"), true), -1);
}

TEST_F(PrimitivesTest, FirstOfEqualAttackersIsBestButTies) {
    attack("VIE", "GAL", {"BUD"}, 1);
    attack("WAR", "GAL", {"SIL"}, 1);
    EXPECT_EQ(attack_outcome_code(game, movement, province_of("GAL"), province_of("VIE")), OUTCOME_TIE);
    EXPECT_EQ(find_strongest_attacker(game, movement, province_of("GAL")), -1);
    EXPECT_EQ(find_dislodging_attacker(game, movement, province_of("GAL"), true), -1);
}

TEST_F(PrimitivesTest, OutcomeCodesOfTheWinnerAndTheLoser) {
    attack("VIE", "GAL", {"BUD", "TYR"}, 2);
    attack("WAR", "GAL", {"SIL"}, 1);
    EXPECT_EQ(attack_outcome_code(game, movement, province_of("GAL"), province_of("VIE")), OUTCOME_WINS_DISLODGING);
    EXPECT_EQ(attack_outcome_code(game, movement, province_of("GAL"), province_of("WAR")), OUTCOME_LOSES_TO_DISLODGER);
    at("VIE").dislodging_supports = 1;  // as many as the second count: wins, but could not dislodge
    EXPECT_EQ(attack_outcome_code(game, movement, province_of("GAL"), province_of("VIE")), OUTCOME_WINS);
    EXPECT_EQ(attack_outcome_code(game, movement, province_of("GAL"), province_of("WAR")), OUTCOME_LOSES);
}

TEST_F(PrimitivesTest, OccupantCountsOnlyWhenAsked) {
    attack("VIE", "BUD", {"TYR"}, 1);
    at("BUD").supporters.insert(province_of("SIL"));
    EXPECT_EQ(find_dislodging_attacker(game, movement, province_of("BUD"), false), -1);
    EXPECT_EQ(find_dislodging_attacker(game, movement, province_of("BUD"), true), province_of("VIE"));
}

TEST_F(PrimitivesTest, BounceRemovesOnlyTheUnitsOwnAttack) {
    attack("VIE", "GAL");
    attack("WAR", "GAL");
    bounce_unit(movement, at("VIE"));
    EXPECT_TRUE(at("VIE").bounced);
    EXPECT_EQ(at("VIE").effective_order, ORDER_MOVE_FAILED);
    ASSERT_EQ(movement.attacks.count(province_of("GAL")), 1u);
    EXPECT_EQ(movement.attacks.find(province_of("GAL"))->second, province_of("WAR"));
    EXPECT_TRUE(game.standoff_provinces.empty());
    standoff_at(game, movement, province_of("BOH"));  // no attack there: it is a standoff province all the same
    EXPECT_EQ(standoffs(), (std::set<std::string>{"BOH"}));
}

TEST_F(PrimitivesTest, CuttingTheSupportOfAFailedMoveKeepsItsCountsAtZero) {
    attack("VIE", "GAL", {"SIL"}, 1);
    Unit& supporter = at("SIL");
    supporter.order = supporter.effective_order = ORDER_SUPPORT_MOVE;
    supporter.order_unit = province_of("VIE");
    supporter.order_target = province_of("GAL");
    supporter.support_may_dislodge = true;
    standoff_at(game, movement, province_of("GAL"));  // the move fails and loses its supports
    cut_support_at(game, province_of("SIL"));
    EXPECT_EQ(at("VIE").dislodging_supports, 0);
    EXPECT_TRUE(supporter.support_cut);
    EXPECT_EQ(supporter.effective_order, ORDER_HOLD);
    cut_support_at(game, province_of("SIL"));  // no longer supports: nothing more happens
    EXPECT_EQ(at("VIE").dislodging_supports, 0);
}

// The dependency walk from the first entry may run into a loop that does not lead back to it; the
// paradox step must still end and fail every convoy it reaches.
TEST_F(PrimitivesTest, ParadoxWalkEndsOnALoopBeyondTheFirstEntry) {
    for (const char* army : {"VIE", "WAR", "BUD"}) {
        Unit& u = at(army);
        u.order = u.effective_order = ORDER_MOVE_BY_CONVOY;
    }
    const int vie = province_of("VIE");
    const int war = province_of("WAR");
    const int bud = province_of("BUD");
    movement.convoy_dependencies[vie] = ConvoyDependency{war, 0, DEPENDENCY_PENDING};
    movement.convoy_dependencies[war] = ConvoyDependency{bud, 2, DEPENDENCY_PENDING};
    movement.convoy_dependencies[bud] = ConvoyDependency{war, 1, DEPENDENCY_PARADOX};
    fail_paradoxical_convoys(game, movement);
    EXPECT_TRUE(movement.convoy_dependencies.empty());
    for (const char* army : {"VIE", "WAR", "BUD"}) {
        EXPECT_TRUE(at(army).convoy_disrupted) << army;
        EXPECT_EQ(at(army).effective_order, ORDER_MOVE_FAILED) << army;
    }
}

// LON's convoyed attack on BEL was tied to BRE's convoy through BEL's support, which another army's
// arrival has cut since. Both settling steps drop the tie and free BRE's convoy, touching nothing else.
TEST(SettlingTest, CutSupportNoLongerTiesTwoConvoys) {
    load_variant("standard");
    for (const bool support_test : {false, true}) {
        set_position(
            now_of({"ENG AMY LON", "ENG FLT NTH", "GER FLT BEL", "FRA AMY BRE", "FRA FLT ECH", "FRA FLT IRI"}));
        order_all({"( ENG AMY LON ) CTO BEL VIA ( NTH )", "( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO BEL",
                   "( GER FLT BEL ) SUP ( FRA FLT ECH )", "( FRA AMY BRE ) CTO LVP VIA ( ECH IRI )",
                   "( FRA FLT ECH ) CVY ( FRA AMY BRE ) CTO LVP", "( FRA FLT IRI ) CVY ( FRA AMY BRE ) CTO LVP"});
        prepare_movement(game, movement);
        register_movement_orders(game, movement);
        Unit& bel = game.units_on_board.at(province_of("BEL"));
        bel.effective_order = ORDER_HOLD;  // cut since the dependencies were built
        bel.support_cut = true;
        const int lon = province_of("LON");
        const int bre = province_of("BRE");
        movement.convoy_dependencies[lon] = ConvoyDependency{bre, 0, DEPENDENCY_FREE};
        movement.convoy_dependencies[bre] = ConvoyDependency{-1, 1, DEPENDENCY_PENDING};
        EXPECT_TRUE(support_test ? settle_convoys_by_support_test(game, movement)
                                 : settle_convoys_by_other_fleets(game, movement));
        EXPECT_EQ(movement.convoy_dependencies.at(lon).affected_army, -1);
        EXPECT_EQ(movement.convoy_dependencies.at(bre).state, DEPENDENCY_FREE);
        EXPECT_EQ(movement.convoy_dependencies.at(bre).pending_attacks, 0);
        EXPECT_TRUE(game.standoff_provinces.empty());
        EXPECT_FALSE(game.units_on_board.at(bre).convoy_disrupted);
        movement.convoy_dependencies.clear();
    }
}

}  // namespace
}  // namespace arbitrix::testing
