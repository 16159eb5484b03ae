// Random positions and orders on the standard map, played through movement and retreat phases: every
// adjudication must end, leave a consistent outcome and apply without two units meeting in a province;
// and every retreat phase's NOW, loaded back, must accept exactly the retreats it lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "adjudicate_test_fixture.h"
#include "unit_text.h"

namespace arbitrix::testing {
namespace {

std::string name_of(int province) {
    std::string_view name;
    EXPECT_TRUE(TokenNameTable::instance().find_name(game.province_table[province].token, name)) << province;
    return std::string(name);
}

std::string location_text(const Location& l) {
    if (l.coast.category() == CAT_COAST) {
        std::string_view coast;
        TokenNameTable::instance().find_name(l.coast, coast);
        return "( " + name_of(l.province) + " " + std::string(coast) + " )";
    }
    return name_of(l.province);
}

std::string unit_text(const Unit& u) { return text_of(unit_message(game, u)); }

class RandomPhases {
public:
    explicit RandomPhases(unsigned seed) : rng_(seed) {}

    // Up to count units of random powers on random places a unit may stand.
    void random_position(int count) {
        std::vector<Location> places;
        for (int p = 0; p < game.province_count; ++p) {
            for (const auto& [key, set] : game.province_table[p].adjacency) places.emplace_back(p, key);
        }
        std::shuffle(places.begin(), places.end(), rng_);
        std::string now = "NOW ( SPR 1901 )";
        std::set<int> used;
        for (const Location& l : places) {
            if (static_cast<int>(used.size()) == count) break;
            if (!used.insert(l.province).second) continue;
            const char* type = l.coast == AMY ? "AMY" : "FLT";
            std::string_view power;
            TokenNameTable::instance().find_name(Token(CAT_POWER, static_cast<std::uint8_t>(pick(game.power_count))),
                                                 power);
            now += " ( " + std::string(power) + " " + type + " " + location_text(l) + " )";
        }
        set_position(now);
    }

    // A random order for every unit, tried a few times until order checking accepts one. Supports and
    // convoys also give the matching order to the unit they help (a later order replaces an earlier one).
    void random_orders() {
        std::vector<const Unit*> all;
        for (const auto& [p, u] : game.units_on_board) all.push_back(&u);
        std::set<const Unit*> ordered;  // units already given an order as someone's helped unit
        for (const Unit* u : all) {
            if (ordered.count(u) != 0) continue;
            for (int attempt = 0; attempt < 6; ++attempt) {
                const std::vector<std::string> orders = random_order(*u, all);
                if (submit(orders.front()) != "MBV") continue;
                for (std::size_t i = 1; i < orders.size(); ++i) {
                    if (submit(orders[i]) == "MBV")
                        ordered.insert(find_unit(game, parse(orders[i]).get_submessage(0), game.units_on_board));
                }
                break;
            }
        }
    }

    void random_retreats() {
        for (const auto& [p, u] : game.dislodged_units) {
            const auto& set = game.province_table[p].adjacency.at(u.location.coast);
            if (set.empty() || pick(4) == 0) continue;
            auto it = set.begin();
            std::advance(it, pick(static_cast<int>(set.size())));
            submit(unit_text(u) + " RTO " + location_text(*it));
        }
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    Location random_neighbour(const Unit& u) {
        const auto& set = game.province_table[u.location.province].adjacency.at(u.location.coast);
        auto it = set.begin();
        std::advance(it, pick(static_cast<int>(set.size())));
        return *it;
    }

    // Units whose province is next to the unit's.
    std::vector<const Unit*> neighbours_of(const Unit& u, const std::vector<const Unit*>& all) {
        std::vector<const Unit*> out;
        for (const Unit* o : all) {
            if (o != &u && is_adjacent_province(game, u, o->location.province)) out.push_back(o);
        }
        return out;
    }

    std::vector<std::string> random_order(const Unit& u, const std::vector<const Unit*>& all) {
        const std::string self = unit_text(u);
        const auto& set = game.province_table[u.location.province].adjacency.at(u.location.coast);
        if (set.empty()) return {self + " HLD"};
        const std::vector<const Unit*> near = neighbours_of(u, all);
        switch (pick(8)) {
            case 0:
                return {self + " HLD"};
            case 1:
            case 2:
                return {self + " MTO " + location_text(random_neighbour(u))};
            case 3: {
                if (near.empty()) return {self + " HLD"};
                const Unit& other = *near[static_cast<std::size_t>(pick(static_cast<int>(near.size())))];
                return {self + " SUP " + unit_text(other)};
            }
            case 4:
            case 5: {
                // Support a unit into a province next to both.
                const Location into = random_neighbour(u);
                std::vector<std::pair<const Unit*, Location>> movers;
                for (const Unit* o : all) {
                    if (o == &u) continue;
                    for (const Location& l :
                         game.province_table[o->location.province].adjacency.at(o->location.coast)) {
                        if (l.province == into.province) movers.emplace_back(o, l);
                    }
                }
                if (movers.empty()) return {self + " HLD"};
                const auto& [other, at] = movers[static_cast<std::size_t>(pick(static_cast<int>(movers.size())))];
                return {self + " SUP " + unit_text(*other) + " MTO " + name_of(into.province),
                        unit_text(*other) + " MTO " + location_text(at)};
            }
            default: {
                // A fleet at sea carries an army next to it to a land province next to it.
                if (u.unit_type != FLT || game.province_table[u.location.province].land) {
                    return {self + " MTO " + location_text(random_neighbour(u))};
                }
                std::vector<const Unit*> armies;
                std::vector<int> shores;
                for (const Location& l : set) {
                    if (!game.province_table[l.province].land) continue;
                    shores.push_back(l.province);
                    auto a = game.units_on_board.find(l.province);
                    if (a != game.units_on_board.end() && a->second.unit_type == AMY) armies.push_back(&a->second);
                }
                if (armies.empty() || shores.size() < 2) return {self + " HLD"};
                const Unit& army = *armies[static_cast<std::size_t>(pick(static_cast<int>(armies.size())))];
                const int to = shores[static_cast<std::size_t>(pick(static_cast<int>(shores.size())))];
                return {self + " CVY " + unit_text(army) + " CTO " + name_of(to),
                        unit_text(army) + " CTO " + name_of(to) + " VIA ( " + name_of(u.location.province) + " )"};
            }
        }
    }

    std::mt19937 rng_;
};

// What a movement outcome must satisfy whatever the orders were.
void expect_consistent_movement() {
    EXPECT_TRUE(movement.attacks.empty());
    EXPECT_TRUE(movement.convoy_dependencies.empty());
    std::map<int, int> arrivals;
    for (const auto& [p, u] : game.units_on_board) {
        EXPECT_FALSE(u.moved && u.dislodged) << unit_text(u);
        EXPECT_FALSE(u.moved && u.bounced) << unit_text(u);
        EXPECT_GE(u.dislodging_supports, 0) << unit_text(u);
        EXPECT_LE(u.dislodging_supports, static_cast<int>(u.supporters.size())) << unit_text(u);
        if (u.moved) {
            ++arrivals[u.target.province];
            EXPECT_TRUE(u.effective_order == ORDER_MOVE || u.effective_order == ORDER_MOVE_BY_CONVOY);
        }
        if (u.dislodged) {
            auto attacker = game.units_on_board.find(u.attacker_origin);
            ASSERT_NE(attacker, game.units_on_board.end()) << unit_text(u);
            EXPECT_TRUE(attacker->second.moved) << unit_text(u);
            EXPECT_EQ(attacker->second.target.province, p);
            EXPECT_NE(attacker->second.power, u.power) << "dislodged by its own power: " << unit_text(u);
        }
    }
    for (const auto& [p, n] : arrivals) {
        EXPECT_EQ(n, 1) << name_of(p);
        auto occupant = game.units_on_board.find(p);
        if (occupant != game.units_on_board.end()) {
            EXPECT_TRUE(occupant->second.moved || occupant->second.dislodged) << name_of(p);
        }
    }
}

TEST(RandomPhasesTest, EveryPhaseEndsConsistently) {
    load_variant("standard");
    RandomPhases phases(20261215);
    int dislodgements = 0;
    int convoys = 0;
    for (int round = 0; round < 150; ++round) {
        set_order_checking(game, round % 3 != 0, round % 3 == 0);
        phases.random_position(20 + round % 20);
        const std::size_t before = game.units_on_board.size();
        phases.random_orders();
        const PhaseResults r = adjudicate_now();
        ASSERT_EQ(r.messages.size(), before);
        expect_consistent_movement();
        for (const auto& [p, u] : game.units_on_board) convoys += u.order == ORDER_MOVE_BY_CONVOY && u.moved ? 1 : 0;
        apply_results(game);
        ASSERT_EQ(game.units_on_board.size() + game.dislodged_units.size(), before);
        dislodgements += static_cast<int>(game.dislodged_units.size());
        if (game.current_season == SUM) {
            phases.random_retreats();
            adjudicate(game);
            std::map<int, int> arrivals;
            for (const auto& [p, u] : game.dislodged_units) {
                if (u.moved) {
                    EXPECT_EQ(++arrivals[u.target.province], 1);
                    EXPECT_EQ(game.units_on_board.count(u.target.province), 0u);
                }
            }
            std::vector<TokenSeq> retreat_results;
            EXPECT_EQ(build_phase_results(game, retreat_results), static_cast<int>(game.dislodged_units.size()));
            apply_results(game);
            EXPECT_TRUE(game.dislodged_units.empty());
        }
        EXPECT_EQ(game.current_season, FAL);
    }
    // The orders must exercise the hard paths, or the test proves little.
    EXPECT_GT(dislodgements, 20);
    EXPECT_GT(convoys, 5);
}

// The NOW of the current position as the server builds it: per power, its units on the board and then
// its dislodged units with their retreat lists, each in province order.
TokenSeq position_now(bool reversed = false) {
    std::vector<TokenSeq> per_power(static_cast<std::size_t>(game.power_count));
    for (const auto& [p, u] : game.units_on_board)
        per_power[static_cast<std::size_t>(u.power)] =
            per_power[static_cast<std::size_t>(u.power)] + unit_message(game, u);
    for (const auto& [p, u] : game.dislodged_units)
        per_power[static_cast<std::size_t>(u.power)] =
            per_power[static_cast<std::size_t>(u.power)] + dislodged_unit_message(game, u);
    if (reversed) std::reverse(per_power.begin(), per_power.end());
    TokenSeq now = TokenSeq(NOW) + turn_message(game);
    for (const TokenSeq& units : per_power) now = now + units;
    return now;
}

// The retreats a NOW lists, by the dislodged unit's text, each as the text of its location message.
std::map<std::string, std::set<std::string>> listed_retreats(const TokenSeq& now) {
    std::map<std::string, std::set<std::string>> out;
    for (std::int32_t i = 2; i < now.submessage_count(); ++i) {
        const TokenSeq unit = now.get_submessage(i);
        if (unit.submessage_count() != 5) continue;
        const std::string name = "( " + text_of(unit.get_submessage(0)) + " " + text_of(unit.get_submessage(1)) + " " +
                                 (unit.submessage_is_single_token(2) ? text_of(unit.get_submessage(2))
                                                                     : text_of(unit.get_submessage(2).enclosed())) +
                                 " )";
        std::set<std::string>& places = out[name];
        const TokenSeq list = unit.get_submessage(4);
        for (std::int32_t k = 0; k < list.submessage_count(); ++k)
            places.insert(list.submessage_is_single_token(k) ? text_of(list.get_submessage(k))
                                                             : text_of(list.get_submessage(k).enclosed()));
    }
    return out;
}

// Random movement phases, each adjudicated and applied; where units were dislodged, the retreat phase's
// NOW is loaded back (in the server's order of units and in the reverse order of powers) and every
// retreat to a place next to a dislodged unit is checked: accepted exactly when the NOW lists it, and a
// retreat to a province out of reach refused. The NOW built from the loaded position is the same NOW.
TEST(RandomPhasesTest, TheRetreatsANowListsAreExactlyThoseAcceptedWhenItIsLoadedBack) {
    load_variant("standard");
    RandomPhases phases(20261216);
    int retreat_phases = 0;
    int listed_checked = 0;
    int barred_checked = 0;
    for (int round = 0; round < 200; ++round) {
        set_order_checking(game, true, false);
        phases.random_position(20 + round % 20);
        phases.random_orders();
        adjudicate(game);
        apply_results(game);
        if (game.current_season != SUM) continue;
        ++retreat_phases;
        const TokenSeq now = position_now();
        const std::map<std::string, std::set<std::string>> listed = listed_retreats(now);
        ASSERT_EQ(listed.size(), game.dislodged_units.size()) << text_of(now);
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(text_of(now) + (reversed ? " (powers in reverse order)" : ""));
            ASSERT_EQ(set_position_from_now(game, reversed ? position_now(true) : now), -1);
            EXPECT_EQ(text_of(position_now()), text_of(now)) << "the retreat lists built again";
            set_order_checking(game, true, false);
            for (const auto& [p, u] : game.dislodged_units) {
                const std::string unit = unit_text(u);
                const auto it = listed.find(unit);
                ASSERT_NE(it, listed.end()) << unit;
                std::set<int> next_to;
                for (const Location& l : game.province_table[p].adjacency.at(u.location.coast)) {
                    next_to.insert(l.province);
                    const std::string place = text_of(location_message(game, l));
                    const bool is_listed = it->second.count(place) != 0;
                    EXPECT_EQ(submit(unit + " RTO " + place) == "MBV", is_listed) << unit << " RTO " << place;
                    ++(is_listed ? listed_checked : barred_checked);
                }
                for (int q = 0; q < game.province_count; ++q) {
                    if (next_to.count(q) != 0 || q == p) continue;
                    EXPECT_NE(submit(unit + " RTO " + name_of(q)), "MBV") << unit << " RTO " << name_of(q);
                }
            }
            // Load the phase's own NOW last, so that the next round starts from the same position.
            ASSERT_EQ(set_position_from_now(game, now), -1);
        }
    }
    // Enough retreat phases with retreats both open and barred, or the test proves little.
    EXPECT_GT(retreat_phases, 20);
    EXPECT_GT(listed_checked, 100);
    EXPECT_GT(barred_checked, 100);
}

}  // namespace
}  // namespace arbitrix::testing
