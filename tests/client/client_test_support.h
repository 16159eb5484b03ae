// Test support for the test client: the shipped variants read as the server reads them, loaded into
// the process-wide name table and game state, both put back after each test; and an in-process game
// that plays phases with the order generator and the server's own adjudication.
#ifndef ARBITRIX_TESTS_CLIENT_CLIENT_TEST_SUPPORT_H
#define ARBITRIX_TESTS_CLIENT_CLIENT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <random>

#include "adjudicate.h"
#include "game_state.h"
#include "order_generator.h"
#include "phase.h"
#include "results.h"
#include "token_names.h"
#include "token_seq.h"
#include "variant_files_test_support.h"

namespace arbitrix::bot::test {

using variant_files::is_power_or_province;
using variant_files::message_text;
using variant_files::read_lines;
using variant_files::variant_path;

// The names of a .rem file: the count on line 1, then "hex value:name" lines.
inline std::vector<std::pair<Token, std::string>> read_rem(const std::string& path) {
    std::vector<std::string> lines = read_lines(path);
    std::vector<std::pair<Token, std::string>> out;
    if (lines.empty()) return out;
    const int count = std::atoi(lines[0].c_str());
    for (int k = 1; k <= count && k < static_cast<int>(lines.size()); ++k) {
        const std::string& line = lines[static_cast<std::size_t>(k)];
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(colon + 1);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
        const long value = std::strtol(line.substr(0, colon).c_str(), nullptr, 16);
        out.emplace_back(Token(static_cast<std::uint16_t>(value)), name);
    }
    return out;
}

// The texts of one variant: its names and its MDF, SCO and NOW messages.
struct Variant {
    std::vector<std::pair<Token, std::string>> names;
    TokenSeq mdf, sco, now;
};

// Saves the name table's power and province names and blanks the game state; puts both back after.
class ClientTest : public variant_files::SavedNamesTest {
protected:
    // Puts the variant's names into the name table and parses its messages.
    static Variant read_variant(const std::string& variant) {
        Variant v;
        v.names = read_rem(variant_path(variant, ".rem"));
        EXPECT_FALSE(v.names.empty()) << variant << ".rem";
        TokenNameTable& table = TokenNameTable::instance();
        table.remove_power_and_province_names();
        for (const auto& [token, name] : v.names) EXPECT_TRUE(table.add(token, name)) << name;
        EXPECT_EQ(v.mdf.set_from_text(message_text(variant_path(variant, ".mdf"))), -1) << variant;
        EXPECT_EQ(v.sco.set_from_text(message_text(variant_path(variant, ".sco"))), -1) << variant;
        EXPECT_EQ(v.now.set_from_text(message_text(variant_path(variant, ".now"))), -1) << variant;
        return v;
    }

    // Loads the variant's map and starting position into the game state, with strict checking.
    static void load_variant(const std::string& variant) {
        const Variant v = read_variant(variant);
        ASSERT_EQ(set_map_from_mdf(game, v.mdf), -1);
        ASSERT_EQ(set_centres_from_sco(game, v.sco), -1);
        ASSERT_EQ(set_position_from_now(game, v.now), -1);
        set_order_checking(game, true, false);
    }

    static TokenSeq msg(const std::string& text) {
        TokenSeq seq;
        EXPECT_EQ(seq.set_from_text(text), -1) << "test message does not parse: " << text;
        return seq;
    }
};

inline std::string turn_text(const Turn& t) { return TokenSeq(t.season).to_text() + std::to_string(t.year); }

// Every power's generated orders for the current phase, each submitted with check_sub_orders as the
// server does: every note must be MBV and every power's orders complete. Gives the orders in the
// order submitted.
inline std::vector<TokenSeq> submit_generated_orders(std::mt19937& rng) {
    std::vector<TokenSeq> all;
    const Turn turn(game.current_year, game.current_season);
    for (int power = 0; power < game.power_count; ++power) {
        const std::vector<TokenSeq> orders = generate_orders(power, rng);
        std::vector<Token> notes(orders.size(), Token());
        EXPECT_EQ(check_sub_orders(game, build_sub(orders), power, notes), -1);
        for (std::size_t i = 0; i < orders.size(); ++i)
            EXPECT_EQ(notes[i], MBV) << turn_text(turn) << " power " << power << ": " << orders[i].to_text() << "got "
                                     << TokenSeq(notes[i]).to_text();
        EXPECT_TRUE(orders_complete(game, power)) << turn_text(turn) << " power " << power;
        all.insert(all.end(), orders.begin(), orders.end());
    }
    return all;
}

// ORD ( turn ) ( ( unit ) HLD ) ( SUC ) for every unit of a NOW of a movement phase: the results a
// server reports for that turn when every unit held.
inline std::vector<TokenSeq> hold_results(const TokenSeq& now) {
    std::vector<TokenSeq> out;
    const TokenSeq turn = now.get_submessage(1);
    for (int i = 2; i < now.submessage_count(); ++i)
        out.push_back(((TokenSeq(ORD) & turn) & (now.get_submessage(i).enclosed() + HLD)) & TokenSeq(SUC));
    return out;
}

// One processed phase of an in-process game.
struct PlayedPhase {
    Turn turn;
    std::vector<TokenSeq> orders;   // every order submitted
    std::vector<TokenSeq> results;  // the ORD messages
    bool counted = false;           // apply_results ran the Winter count
};

// Submits every power's orders, adjudicates, builds the results and applies them, as the server's
// turn processing does.
inline PlayedPhase play_phase(std::mt19937& rng) {
    PlayedPhase phase;
    phase.turn = Turn(game.current_year, game.current_season);
    phase.orders = submit_generated_orders(rng);
    adjudicate(game);
    build_phase_results(game, phase.results);
    phase.counted = apply_results(game);
    return phase;
}

}  // namespace arbitrix::bot::test

#endif
