// The order generator: every order it gives passes the server's own order checker, its sets are
// complete, it leaves the game state alone, and it is deterministic for a seed.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client_test_support.h"
#include "order_generator.h"

namespace arbitrix::bot::test {
namespace {

class OrderGenerator : public ClientTest {};

// The kind of an order: its order token, with SUP split into a support to hold and to move.
std::string kind_of(const TokenSeq& order) {
    if (order.submessage_count() == 2 && order.get_submessage(1).first_token() == WVE) return "WVE";
    const Token t = order.get_submessage(1).first_token();
    if (t == SUP) return order.submessage_count() == 3 ? "SUP hold" : "SUP move";
    std::string name = TokenSeq(t).to_text();
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

TEST_F(OrderGenerator, EveryKindOfOrderIsGivenAndAcceptedOverManyPositions) {
    // Three games of eight years on each map: hundreds of positions, every one of them checked by
    // submitting each power's whole set (see submit_generated_orders). The standard map has every kind
    // of order, convoys included; the small map has a one-province island that only convoys reach.
    const std::set<std::string> all_kinds = {"HLD", "MTO", "SUP hold", "SUP move", "CVY", "CTO",
                                             "RTO", "DSB", "BLD",      "REM",      "WVE"};
    for (const char* variant : {"standard", "small"}) {
        SCOPED_TRACE(variant);
        std::map<std::string, int> kinds;
        int phases = 0;
        for (std::uint32_t seed : {11u, 12u, 13u}) {
            game = GameState{};
            load_variant(variant);
            std::mt19937 rng(seed);
            const int last_year = game.current_year + 8;
            while (game.current_year < last_year && !HasFailure()) {
                const PlayedPhase phase = play_phase(rng);
                for (const TokenSeq& order : phase.orders) ++kinds[kind_of(order)];
                ++phases;
            }
        }
        EXPECT_GT(phases, 3 * 8 * 2);
        if (std::string(variant) == "standard") {
            for (const std::string& kind : all_kinds) EXPECT_GT(kinds[kind], 0) << kind;
        }
        for (const auto& [kind, count] : kinds) EXPECT_TRUE(all_kinds.count(kind)) << "unknown kind " << kind;
    }
}

// What check_order writes into a unit.
struct OrderFields {
    int order, order_unit, order_target;
    Location target;
    std::vector<int> route;
    bool operator==(const OrderFields&) const = default;
};

std::map<int, OrderFields> order_fields(const std::map<int, Unit>& units) {
    std::map<int, OrderFields> out;
    for (const auto& [p, u] : units) out[p] = {u.order, u.order_unit, u.order_target, u.target, u.route};
    return out;
}

TEST_F(OrderGenerator, LeavesTheGameStateAsItFoundIt) {
    load_variant("standard");
    set_order_checking(game, false, true);
    ASSERT_EQ(check_order(game, msg("( AUS AMY VIE ) MTO GAL"), 0), MBV);
    const auto board = order_fields(game.units_on_board);
    std::mt19937 rng(5);
    for (int power = 0; power < game.power_count; ++power) EXPECT_FALSE(generate_orders(power, rng).empty());
    EXPECT_EQ(order_fields(game.units_on_board), board);
    EXPECT_FALSE(game.strict_order_checking);
    EXPECT_TRUE(game.any_orders_accepted);

    // Winter: the records keep their counts and hold no orders.
    ASSERT_EQ(set_position_from_now(game, msg("NOW ( WIN 1901 ) ( RUS AMY MOS )")), -1);
    prepare_adjustments_from_position();
    const AdjustmentRecord before = game.adjustments.at(5);
    ASSERT_TRUE(before.building);
    EXPECT_FALSE(generate_orders(5, rng).empty());
    const AdjustmentRecord& after = game.adjustments.at(5);
    EXPECT_TRUE(after.orders.empty());
    EXPECT_EQ(after.waives, 0);
    EXPECT_EQ(after.allowed, before.allowed);
}

TEST_F(OrderGenerator, TheSameSeedGivesTheSameOrders) {
    load_variant("standard");
    auto orders_of = [](std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<std::string> texts;
        for (int power = 0; power < game.power_count; ++power)
            for (const TokenSeq& order : generate_orders(power, rng)) texts.push_back(order.to_text());
        return texts;
    };
    EXPECT_EQ(orders_of(42), orders_of(42));
    std::set<std::vector<std::string>> distinct;
    for (std::uint32_t seed = 0; seed < 10; ++seed) distinct.insert(orders_of(seed));
    EXPECT_GT(distinct.size(), 5u);
}

// Winter positions set up from SCO and NOW as a client sees them: the records come from the client's
// own count of centres and units.
TEST_F(OrderGenerator, WinterOrdersFillExactlyWhatIsDue) {
    struct Case {
        const char* what;
        const char* sco;
        const char* now;
        int power;
        int due;
        Token kind;  // BLD or REM
        int most_builds;
    };
    const Case cases[] = {
        // Six centres, four units: two builds, but STP (two coasts) is the one free home centre.
        {"builds with one free home centre", "SCO ( RUS MOS SEV STP WAR RUM SWE )",
         "NOW ( WIN 1901 ) ( RUS AMY MOS ) ( RUS FLT SEV ) ( RUS AMY WAR ) ( RUS AMY RUM )", 5, 2, BLD, 1},
        // Four centres, six units, one a fleet on a coast: two removals.
        {"removals", "SCO ( RUS MOS SEV STP WAR )",
         "NOW ( WIN 1901 ) ( RUS AMY MOS ) ( RUS FLT SEV ) ( RUS AMY WAR ) ( RUS FLT ( STP SCS ) ) "
         "( RUS AMY UKR ) ( RUS AMY LVN )",
         5, 2, REM, 0},
        // Three home centres empty: England builds in any of them, with any unit that fits.
        {"builds in empty homes", "SCO ( ENG EDI LON LVP )", "NOW ( WIN 1901 ) ( ENG FLT NTH )", 1, 2, BLD, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> seen;
        for (std::uint32_t seed = 0; seed < 30; ++seed) {
            game = GameState{};
            load_variant("standard");
            ASSERT_EQ(set_centres_from_sco(game, msg(c.sco)), -1);
            ASSERT_EQ(set_position_from_now(game, msg(c.now)), -1);
            prepare_adjustments_from_position();
            ASSERT_EQ(game.adjustments.at(c.power).allowed, c.due);
            std::mt19937 rng(seed);
            const std::vector<TokenSeq> orders = generate_orders(c.power, rng);
            ASSERT_EQ(orders.size(), static_cast<std::size_t>(c.due));
            int builds = 0;
            for (const TokenSeq& order : orders) {
                const std::string text = order.to_text();
                seen.insert(text);
                if (kind_of(order) == "BLD") ++builds;
                if (c.kind == REM) {
                    EXPECT_EQ(kind_of(order), "REM") << text;
                }
                EXPECT_EQ(text.find("FLT STP )"), std::string::npos) << "a fleet in STP needs its coast: " << text;
            }
            EXPECT_LE(builds, c.most_builds);
            std::vector<Token> notes(orders.size());
            ASSERT_EQ(check_sub_orders(game, build_sub(orders), c.power, notes), -1);
            for (std::size_t i = 0; i < orders.size(); ++i) EXPECT_EQ(notes[i], MBV) << orders[i].to_text();
            EXPECT_TRUE(orders_complete(game, c.power));
        }
        EXPECT_GT(seen.size(), 2u) << "the orders should vary with the seed";
    }
}

TEST_F(OrderGenerator, RetreatsGoOnlyWhereTheServerListedThem) {
    // Austria's army in VIE was dislodged from GAL; BUD stood off. The NOW lists BOH and TYR, and the
    // client's copy of the position must bar every other place.
    load_variant("standard");
    ASSERT_EQ(set_position_from_now(game, msg("NOW ( SUM 1901 ) ( AUS FLT TRI ) ( RUS AMY VIE ) "
                                              "( AUS AMY VIE MRT ( BOH TYR ) )")),
              -1);
    std::set<std::string> seen;
    for (std::uint32_t seed = 0; seed < 30; ++seed) {
        std::mt19937 rng(seed);
        const std::vector<TokenSeq> orders = generate_orders(0, rng);
        ASSERT_EQ(orders.size(), 1u);
        const std::string text = orders[0].to_text();
        seen.insert(text);
        EXPECT_TRUE(text == "( AUS AMY VIE ) RTO BOH " || text == "( AUS AMY VIE ) RTO TYR " ||
                    text == "( AUS AMY VIE ) DSB ")
            << text;
        EXPECT_TRUE(generate_orders(5, rng).empty()) << "Russia has nothing to retreat";
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(OrderGenerator, NothingToOrderGivesNoOrders) {
    load_variant("standard");
    ASSERT_EQ(set_position_from_now(game, msg("NOW ( FAL 1902 ) ( AUS AMY VIE )")), -1);
    std::mt19937 rng(1);
    EXPECT_FALSE(has_orders_to_give(1));
    EXPECT_TRUE(generate_orders(1, rng).empty());
    EXPECT_TRUE(has_orders_to_give(0));
    // A Winter in which the centres and units balance.
    ASSERT_EQ(set_centres_from_sco(game, msg("SCO ( AUS VIE ) ( UNO BUD TRI )")), -1);
    ASSERT_EQ(set_position_from_now(game, msg("NOW ( WIN 1902 ) ( AUS AMY VIE )")), -1);
    prepare_adjustments_from_position();
    EXPECT_FALSE(has_orders_to_give(0));
    EXPECT_TRUE(generate_orders(0, rng).empty());
}

}  // namespace
}  // namespace arbitrix::bot::test
