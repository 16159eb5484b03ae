// Test fixture for adjudication: loads a variant from data/variants, sets a position from NOW text,
// records orders from their text and reads the ORD results back by unit.
#ifndef ARBITRIX_GAME_ADJUDICATE_TEST_FIXTURE_H
#define ARBITRIX_GAME_ADJUDICATE_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "adjudicate.h"
#include "adjudicate_internal.h"
#include "game_state.h"
#include "phase.h"
#include "results.h"
#include "token_names.h"
#include "unit_text.h"
#include "variant_files_test_support.h"

namespace arbitrix::testing {

// The movement adjudicator's working set, which the tests read after a phase.
inline MovementWork movement;

inline std::string data_dir() {
    const char* env = std::getenv("ARBITRIX_DATA_DIR");
    return env != nullptr ? env : ARBITRIX_DATA_DIR;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of a message file as one line.
inline std::string file_as_line(const std::string& path) {
    std::string text = read_file(path);
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return text;
}

inline TokenSeq parse(const std::string& text) {
    TokenSeq seq;
    const int error = seq.set_from_text(text);
    EXPECT_EQ(error, -1) << "cannot parse: " << text;
    return seq;
}

// Trims the blank that ends every item of the text form.
inline std::string text_of(const TokenSeq& seq) {
    std::string text = seq.to_text();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Replaces the power and province names by the variant's and loads its map, centres and position.
inline void load_variant(const std::string& name) {
    game = GameState{};
    const std::string base = data_dir() + "/variants/" + name;
    std::istringstream rem(read_file(base + ".rem"));
    std::string line;
    std::getline(rem, line);  // the count
    TokenNameTable& names = TokenNameTable::instance();
    names.remove_power_and_province_names();
    while (std::getline(rem, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string token_name = line.substr(colon + 1);
        while (!token_name.empty() && (token_name.back() == '\r' || token_name.back() == ' ')) token_name.pop_back();
        names.add(Token(static_cast<std::uint16_t>(std::stoul(line.substr(0, colon), nullptr, 16))), token_name);
    }
    ASSERT_EQ(set_map_from_mdf(game, parse(file_as_line(base + ".mdf"))), -1);
    ASSERT_EQ(set_centres_from_sco(game, parse(file_as_line(base + ".sco"))), -1);
    ASSERT_EQ(set_position_from_now(game, parse(file_as_line(base + ".now"))), -1);
    set_order_checking(game, true, false);
}

inline void set_position(const std::string& now) { ASSERT_EQ(set_position_from_now(game, parse(now)), -1) << now; }

// The power index of the first power token in an order text.
inline int power_of(const TokenSeq& order) {
    for (int i = 0; i < order.length(); ++i) {
        if (order[i].category() == CAT_POWER) return order[i].index();
    }
    return -1;
}

// Records one order given in text, e.g. "( AUS AMY VIE ) MTO GAL"; returns its note as text.
inline std::string submit(const std::string& order_text) {
    const TokenSeq order = parse(order_text);
    return text_of(TokenSeq(check_order(game, order, power_of(order))));
}

// Records orders that must be accepted.
inline void order_all(const std::vector<std::string>& orders) {
    for (const std::string& o : orders) {
        EXPECT_EQ(submit(o), "MBV") << o;
    }
}

// The ORD messages of the phase, adjudicated now, as order text -> result text, e.g.
// "( AUS AMY VIE ) MTO GAL" -> "SUC".
struct PhaseResults {
    std::vector<TokenSeq> messages;
    std::map<std::string, std::string> by_unit;  // unit text "AUS AMY VIE" -> result "SUC"
    std::vector<std::string> lines;              // "order => result", in message order

    std::string operator[](const std::string& unit) const {
        auto it = by_unit.find(unit);
        return it == by_unit.end() ? "<no result for " + unit + ">" : it->second;
    }
};

inline PhaseResults results_now() {
    PhaseResults r;
    const int n = build_phase_results(game, r.messages);
    EXPECT_EQ(n, static_cast<int>(r.messages.size()));
    for (const TokenSeq& m : r.messages) {
        EXPECT_EQ(m.submessage_count(), 4) << m.to_text();
        EXPECT_EQ(m.first_token(), ORD);
        const TokenSeq order = m.get_submessage(2);
        const TokenSeq result = m.get_submessage(3);
        const std::string unit = text_of(order.get_submessage(0));
        r.by_unit[unit] = text_of(result);
        r.lines.push_back(text_of(order) + " => " + text_of(result));
    }
    return r;
}

inline PhaseResults adjudicate_now() {
    adjudicate(game, movement);
    return results_now();
}

// The units on the board as "AUS AMY VIE" texts, in province order.
inline std::vector<std::string> board() {
    std::vector<std::string> out;
    for (const auto& [p, u] : game.units_on_board) {
        TokenSeq t = unit_message(game, u);
        out.push_back(text_of(t.get_submessage(0)));
    }
    return out;
}

inline int province_of(const std::string& name) {
    Token t;
    EXPECT_TRUE(TokenNameTable::instance().find_token(name, t)) << name;
    return t.index();
}

inline std::set<std::string> standoffs() {
    std::set<std::string> out;
    for (int p : game.standoff_provinces) out.insert(text_of(TokenSeq(game.province_table[p].token)));
    return out;
}

// One movement phase: the units of a position, the orders given and what every unit reports.
struct MovementCase {
    const char* name;
    std::vector<std::string> units;              // "AUS AMY VIE", "RUS FLT ( STP SCS )"
    std::vector<std::string> orders;             // "( AUS AMY VIE ) MTO GAL"
    std::map<std::string, std::string> results;  // every unit -> its result, "BNC RET"
    std::set<std::string> standoffs;
};

inline void PrintTo(const MovementCase& c, std::ostream* os) { *os << c.name; }

inline std::string now_of(const std::vector<std::string>& units, const char* season = "SPR") {
    std::string now = std::string("NOW ( ") + season + " 1901 )";
    for (const std::string& u : units) now += " ( " + u + " )";
    return now;
}

// Sets the position, records the orders (all must be accepted), adjudicates and compares.
inline void check_movement_case(const MovementCase& c, bool any_orders) {
    set_order_checking(game, !any_orders, any_orders);
    set_position(now_of(c.units));
    order_all(c.orders);
    const PhaseResults r = adjudicate_now();
    EXPECT_EQ(r.by_unit, c.results) << [&] {
        std::string all;
        for (const auto& l : r.lines) all += l + "\n";
        return all;
    }();
    EXPECT_EQ(standoffs(), c.standoffs);
    EXPECT_TRUE(movement.attacks.empty());
    EXPECT_TRUE(movement.convoy_dependencies.empty());
}

}  // namespace arbitrix::testing

#endif
