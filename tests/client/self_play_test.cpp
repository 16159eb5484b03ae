// Self-play in one process: every power's orders from the generator, submitted, adjudicated, reported
// and applied by the server's own game code, for several game years and seeds, with the invariants
// of the game checked after every phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "client_test_support.h"

namespace arbitrix::bot::test {
namespace {

class SelfPlay : public ClientTest {};

std::map<int, int> units_per_power() {
    std::map<int, int> out;
    for (const auto& [p, u] : game.units_on_board) ++out[u.power];
    return out;
}

std::map<int, int> centres_per_power() {
    std::map<int, int> out;
    for (int p = 0; p < game.province_count; ++p) {
        const Province& prov = game.province_table[static_cast<std::size_t>(p)];
        if (prov.supply_centre && prov.owner.category() == CAT_POWER) ++out[prov.owner.index()];
    }
    return out;
}

int supply_centre_count() {
    int n = 0;
    for (int p = 0; p < game.province_count; ++p)
        n += game.province_table[static_cast<std::size_t>(p)].supply_centre ? 1 : 0;
    return n;
}

// Every unit map keyed by its units' own provinces, each unit a power's, on a place of the map.
void check_unit_maps(const std::string& when) {
    for (const auto* units : {&game.units_on_board, &game.dislodged_units})
        for (const auto& [p, u] : *units) {
            EXPECT_EQ(u.location.province, p) << when;
            EXPECT_LT(u.power, game.power_count) << when;
            EXPECT_TRUE(game.province_table[static_cast<std::size_t>(p)].adjacency.count(u.location.coast))
                << when << ": a unit on a coast its province does not have";
        }
}

std::vector<std::string> sorted_texts(const std::vector<TokenSeq>& seqs) {
    std::vector<std::string> out;
    for (const TokenSeq& s : seqs) out.push_back(s.to_text());
    std::sort(out.begin(), out.end());
    return out;
}

// Plays the variant for the given number of years from its starting position and checks every phase.
void play_game(const std::string& variant, std::uint32_t seed, int years, int& phases_played) {
    std::mt19937 rng(seed);
    const int first_year = game.current_year;
    const int centres = supply_centre_count();
    std::map<int, int> counts_per_year;
    while (game.current_year < first_year + years) {
        const std::string when =
            variant + " seed " + std::to_string(seed) + " " + turn_text(Turn(game.current_year, game.current_season));
        SCOPED_TRACE(when);
        const Token season = game.current_season;
        const Turn turn(game.current_year, season);
        const std::size_t board_before = game.units_on_board.size();
        const std::size_t dislodged_before = game.dislodged_units.size();

        const PlayedPhase phase = play_phase(rng);
        ++phases_played;
        if (::testing::Test::HasFailure()) return;

        // Every order gets exactly one result, for this turn, naming the order as it was given.
        std::vector<TokenSeq> reported;
        for (const TokenSeq& ord : phase.results) {
            ASSERT_EQ(ord.first_token(), ORD);
            const TokenSeq t = ord.get_submessage(1);
            EXPECT_TRUE(t.length() == 2 && t[0] == season && t[1].number() == turn.year) << ord.to_text();
            reported.push_back(ord.get_submessage(2));
        }
        EXPECT_EQ(sorted_texts(reported), sorted_texts(phase.orders));

        // The phase advances; the unit maps stay consistent and no unit is lost or made from nothing.
        EXPECT_LT(turn, Turn(game.current_year, game.current_season));
        check_unit_maps(when);
        if (season == SPR || season == FAL) {
            EXPECT_EQ(game.units_on_board.size() + game.dislodged_units.size(), board_before);
        } else if (season == SUM || season == AUT) {
            std::size_t retreated = 0;
            for (const TokenSeq& ord : phase.results)
                if (ord.get_submessage(2).get_submessage(1).first_token() == RTO &&
                    ord.get_submessage(3).first_token() == SUC)
                    ++retreated;
            EXPECT_EQ(game.units_on_board.size(), board_before + retreated);
            EXPECT_LE(retreated, dislodged_before);
            EXPECT_TRUE(game.dislodged_units.empty());
        }

        // The centres are counted once a year, after the Fall moves and retreats, and then every
        // occupied centre belongs to its occupier.
        if (phase.counted) {
            ++counts_per_year[turn.year];
            EXPECT_TRUE(season == FAL || season == AUT);
            for (const auto& [p, u] : game.units_on_board) {
                if (game.province_table[static_cast<std::size_t>(p)].supply_centre) {
                    EXPECT_EQ(game.province_table[static_cast<std::size_t>(p)].owner, power_token(u.power));
                }
            }
        }
        // Once the Winter is over (played or skipped) no power has more units than centres.
        if (game.current_season == SPR) {
            EXPECT_EQ(counts_per_year[game.current_year - 1], 1) << "the centres of " << game.current_year - 1;
            const auto held = centres_per_power();
            for (const auto& [power, n] : units_per_power()) {
                const auto it = held.find(power);
                EXPECT_LE(n, it == held.end() ? 0 : it->second) << "power " << power;
            }
            // A solo ends the game.
            for (const auto& [power, n] : held)
                if (n > centres / 2) return;
        }
        if (::testing::Test::HasFailure()) return;
    }
}

TEST_F(SelfPlay, StandardMapSevenPowersTenYears) {
    int phases = 0;
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        game = GameState{};
        load_variant("standard");
        ASSERT_EQ(game.power_count, 7);
        play_game("standard", seed, 10, phases);
        if (HasFailure()) return;
    }
    EXPECT_GT(phases, 4 * 10 * 2);
}

TEST_F(SelfPlay, SmallMapTwentyYears) {
    int phases = 0;
    for (std::uint32_t seed : {7u, 8u, 9u}) {
        game = GameState{};
        load_variant("small");
        play_game("small", seed, 20, phases);
        if (HasFailure()) return;
    }
    EXPECT_GT(phases, 3 * 2);
}

}  // namespace
}  // namespace arbitrix::bot::test
