// Random legal orders. Candidates are built from the map and the position, then each one is put to
// check_order; what passes is kept, what fails falls back to the phase's plain order (hold, disband,
// waive). The game state the checker records into is saved first and put back at the end.
#include "order_generator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "phase.h"

namespace arbitrix::bot {

// The power's index becomes the value byte of a CAT_POWER token, so it must fit in eight bits.
Token power_token(int power) { return Token(CAT_POWER, static_cast<std::uint8_t>(power)); }

// No bounds check: province must be an index into province_table.
Token province_token(const GameState& game, int province) {
    return game.province_table[static_cast<std::size_t>(province)].token;
}

// Reads the process-wide `game`, not a parameter. A coast of AMY or FLT means the location has no
// named coast, so only the bare province is given; any other coast yields an enclosed pair, such
// as ( STP SCS ) for a fleet on a named coast.
TokenSeq location_seq(const Location& location) {
    const TokenSeq province(province_token(game, location.province));
    if (location.coast == AMY || location.coast == FLT) return province;
    return (province + location.coast).enclosed();
}

// Not enclosed: callers add the brackets where the unit stands as an element of an order.
TokenSeq unit_seq(const Unit& unit) { return power_token(unit.power) + unit.unit_type + location_seq(unit.location); }

// Each order is joined with &, which gives it its own bracketed element after SUB; an empty list
// yields SUB alone.
TokenSeq build_sub(const std::vector<TokenSeq>& orders) {
    TokenSeq sub(SUB);
    for (const TokenSeq& order : orders) sub = sub & order;
    return sub;
}

// Only the season decides which collection is read, and seasons other than the five listed give
// false. Winter reads only the adjustment records, so they must already hold the count, from the
// server or from prepare_adjustments_from_position.
bool has_orders_to_give(int power) {
    if (game.current_season == SPR || game.current_season == FAL) {
        for (const auto& [province, unit] : game.units_on_board)
            if (unit.power == power) return true;
        return false;
    }
    if (game.current_season == SUM || game.current_season == AUT) {
        for (const auto& [province, unit] : game.dislodged_units)
            if (unit.power == power) return true;
        return false;
    }
    if (game.current_season == WIN) {
        auto it = game.adjustments.find(power);
        return it != game.adjustments.end() && it->second.allowed > 0;
    }
    return false;
}

// Outside Winter the adjustment records are left as they are.
void prepare_adjustments_from_position() {
    if (game.current_season != WIN) return;
    // The count that opened this Winter ran on these very units, so running it again gives the same
    // owners and the same records the server holds.
    compute_adjustments(game);
}

namespace {

// The game state that check_order writes, put back when the generator is done.
class SavedState {
public:
    // Copies what check_order can write: the unit maps (each Unit carries its recorded order), the
    // adjustment records and both checking flags.
    SavedState()
        : board_(game.units_on_board),
          dislodged_(game.dislodged_units),
          adjustments_(game.adjustments),
          strict_(game.strict_order_checking),
          any_(game.any_orders_accepted) {
        // Every candidate is then judged by the strict rules, with nothing accepted regardless,
        // whatever the caller had set.
        set_order_checking(game, true, false);
    }
    ~SavedState() {
        // Moving the copies back drops every order that check_order recorded while candidates were
        // tried, so the caller sees no trace of the generation.
        game.units_on_board = std::move(board_);
        game.dislodged_units = std::move(dislodged_);
        game.adjustments = std::move(adjustments_);
        set_order_checking(game, strict_, any_);
    }
    SavedState(const SavedState&) = delete;
    SavedState& operator=(const SavedState&) = delete;

private:
    std::map<int, Unit> board_;
    std::map<int, Unit> dislodged_;
    std::map<int, AdjustmentRecord> adjustments_;
    bool strict_;
    bool any_;
};

template <typename T>
const T& pick(const std::vector<T>& items, std::mt19937& rng) {
    // Needs a non-empty list, since size() - 1 is the upper bound; every caller here checks for
    // emptiness or only reaches pick when the list was filled.
    std::uniform_int_distribution<std::size_t> d(0, items.size() - 1);
    return items[d(rng)];
}

// Uniform over 0..99, so `percent(rng) < 85` holds on 85 draws in 100.
int percent(std::mt19937& rng) { return std::uniform_int_distribution<int>(0, 99)(rng); }

// Adjacency is keyed by the coast the unit stands on, so an army and a fleet in the same province
// get different reaches; no entry gives nullptr.
const std::set<Location>* reach_of(const Unit& unit) {
    const auto& adjacency = game.province_table[static_cast<std::size_t>(unit.location.province)].adjacency;
    auto it = adjacency.find(unit.location.coast);
    return it == adjacency.end() ? nullptr : &it->second;
}

// Coasts are collapsed: only the province numbers remain.
std::set<int> adjacent_provinces(const Unit& unit) {
    std::set<int> out;
    if (const auto* reach = reach_of(unit))
        for (const Location& l : *reach) out.insert(l.province);
    return out;
}

bool is_land(int province) { return game.province_table[static_cast<std::size_t>(province)].land; }

// A move by convoy: the destination and the sea provinces on the way.
struct ConvoyRoute {
    int destination = 0;
    std::vector<int> route;
};

// Routes of at most four occupied seas from the army's province, each fleet adjacent to the step
// before it, with every land province the last fleet touches as a destination.
std::vector<ConvoyRoute> convoy_routes(const Unit& army) {
    // Routes stop growing at four seas, but a route of four still contributes its destinations.
    constexpr std::size_t MAX_ROUTE = 4;
    const int start = army.location.province;
    // Seas holding a unit of any power, in ascending province order since the map is ordered.
    std::vector<int> occupied_seas;
    for (const auto& [province, unit] : game.units_on_board)
        if (!is_land(province)) occupied_seas.push_back(province);

    std::vector<ConvoyRoute> out;
    // A sea joins only the first route that reaches it, so it is never extended by a second route.
    std::set<int> visited;
    std::vector<std::vector<int>> frontier;
    // The first step is any occupied sea whose fleet is next to the army's province.
    for (int sea : occupied_seas)
        if (is_adjacent_province(game, game.units_on_board.at(sea), start)) {
            frontier.push_back({sea});
            visited.insert(sea);
        }
    while (!frontier.empty()) {
        std::vector<std::vector<int>> next;
        for (const std::vector<int>& route : frontier) {
            const Unit& fleet = game.units_on_board.at(route.back());
            // Every land province next to the last fleet, except the army's own, gives a route;
            // one destination can appear on several routes.
            for (int d : adjacent_provinces(fleet))
                if (d != start && is_land(d)) out.push_back({d, route});
            if (route.size() >= MAX_ROUTE) continue;
            for (int sea : occupied_seas)
                if (!visited.count(sea) && is_adjacent_province(game, game.units_on_board.at(sea), route.back())) {
                    visited.insert(sea);
                    std::vector<int> longer = route;
                    longer.push_back(sea);
                    next.push_back(std::move(longer));
                }
        }
        // Breadth-first: all routes of one length are finished before any longer one.
        frontier = std::move(next);
    }
    return out;
}

// What a unit of the power was ordered to do, so that later supports can match it.
struct Chosen {
    // Stays ORDER_NONE only for an entry that was never set; keep always gives a kind.
    int kind = ORDER_NONE;
    int destination = -1;  // the province moved to (move, move by convoy)
};

class MovementGenerator {
public:
    MovementGenerator(int power, std::mt19937& rng) : power_(power), rng_(rng) {}

    // Each unit first draws what kind of order it gives; the moves, holds and convoys are then
    // ordered before the supports, so that most supports can back a move or a hold of the power's own.
    std::vector<TokenSeq> run() {
        std::vector<Plan> plans;
        for (const auto& [province, unit] : game.units_on_board)
            if (unit.power == power_) plans.push_back(plan(unit));
        std::shuffle(plans.begin(), plans.end(), rng_);
        // Non-supports go first but keep their shuffled order among themselves; supports follow in
        // shuffled order.
        std::stable_partition(plans.begin(), plans.end(), [](const Plan& p) { return p.kind != K_SUPPORT; });
        // A fleet given a convoy order by an earlier convoyed move already has an entry and is not
        // ordered again.
        for (const Plan& p : plans)
            if (!chosen_.count(p.province)) order_unit(game.units_on_board.at(p.province), p);
        return std::move(orders_);
    }

private:
    enum Kind { K_HOLD, K_MOVE, K_SUPPORT, K_CONVOY, K_CTO, K_COUNT };

    struct Plan {
        int province = 0;
        Kind kind = K_HOLD;
        std::vector<Location> moves;
        std::vector<std::pair<int, int>> convoys;  // (army province, destination)
        std::vector<ConvoyRoute> routes;
    };

    Plan plan(const Unit& u) {
        Plan p;
        p.province = u.location.province;
        // Relative weights of hold, move, support, convoy and move by convoy; the last two stay
        // zero unless something is found to convoy or a route exists.
        int weights[K_COUNT] = {10, 45, 30, 0, 0};
        if (const auto* reach = reach_of(u)) p.moves.assign(reach->begin(), reach->end());
        if (p.moves.empty()) weights[K_MOVE] = 0;
        // Only a fleet in a sea province can convoy: each adjacent army of any power is paired
        // with every land province it can reach by convoy.
        if (u.unit_type == FLT && !is_land(u.location.province)) {
            for (const auto& [province, army] : game.units_on_board) {
                if (army.unit_type != AMY || !is_adjacent_province(game, u, province)) continue;
                for (int d = 0; d < game.province_count; ++d)
                    if (d != province && is_land(d) && can_reach_by_convoy(game, army, d))
                        p.convoys.emplace_back(province, d);
            }
            if (!p.convoys.empty()) weights[K_CONVOY] = 8;
        }
        if (u.unit_type == AMY) {
            p.routes = convoy_routes(u);
            if (!p.routes.empty()) weights[K_CTO] = 7;
        }
        int total = 0;
        for (int w : weights) total += w;
        // A zero weight is always stepped over. Example: weights 10, 45, 30, 8, 0 make 93; a roll
        // of 60 drops to 50 past hold, to 5 past move, and 5 < 30 selects support.
        int roll = std::uniform_int_distribution<int>(0, total - 1)(rng_);
        int kind = 0;
        while (roll >= weights[kind]) roll -= weights[kind++];
        p.kind = static_cast<Kind>(kind);
        return p;
    }

    bool keep(const TokenSeq& order, int province, Chosen chosen) {
        // check_order also records the accepted order into the game state, which is why SavedState
        // puts the state back afterwards.
        if (check_order(game, order, power_) != MBV) return false;
        orders_.push_back(order);
        // The entry lets later supports match this unit's choice and stops it being ordered twice.
        chosen_[province] = chosen;
        return true;
    }

    // A move, preferring places held by other powers and supply centres not yet the power's.
    const Location& move_target(const std::vector<Location>& moves) {
        std::vector<int> weights;
        int total = 0;
        for (const Location& l : moves) {
            auto it = game.units_on_board.find(l.province);
            const Province& prov = game.province_table[static_cast<std::size_t>(l.province)];
            // A place held by another power weighs 4, an unowned supply centre 3, anything else 1.
            // With weights 1, 4, 3, the roll 0 picks the first, 1 to 4 the second, 5 to 7 the
            // third.
            int w = 1;
            if (it != game.units_on_board.end() && it->second.power != power_)
                w = 4;
            else if (prov.supply_centre && prov.owner != power_token(power_))
                w = 3;
            weights.push_back(w);
            total += w;
        }
        int roll = std::uniform_int_distribution<int>(0, total - 1)(rng_);
        std::size_t i = 0;
        while (roll >= weights[i]) roll -= weights[i++];
        return moves[i];
    }

    // Every planned kind whose order is rejected or impossible ends in the hold below.
    void order_unit(const Unit& u, const Plan& p) {
        const TokenSeq self = unit_seq(u).enclosed();
        const int here = u.location.province;
        switch (p.kind) {
            case K_MOVE: {
                const Location& to = move_target(p.moves);
                if (keep(self + MTO + location_seq(to), here, {ORDER_MOVE, to.province})) return;
                break;
            }
            case K_SUPPORT:
                if (order_support(u, self)) return;
                break;
            case K_CONVOY: {
                const auto& [army, d] = pick(p.convoys, rng_);
                const TokenSeq order =
                    ((self + CVY) & unit_seq(game.units_on_board.at(army))) + CTO + province_token(game, d);
                if (keep(order, here, {ORDER_CONVOY, -1})) return;
                break;
            }
            case K_CTO:
                if (order_convoyed_move(u, self, pick(p.routes, rng_))) return;
                break;
            default:
                break;
        }
        // A rejected hold is not retried, and the unit then has no entry in chosen_.
        keep(self + HLD, here, {ORDER_HOLD, -1});
    }

    bool order_support(const Unit& u, const TokenSeq& self) {
        const int here = u.location.province;
        const std::set<int> near = adjacent_provinces(u);
        // (supported unit's province, destination or -1 for a hold)
        std::vector<std::pair<int, int>> matching, any;
        // Only the power's own chosen units: a move counts when its destination is next to this
        // unit and is not this unit's own province; any other kind in an adjacent province is
        // offered a support to hold.
        for (const auto& [t, chosen] : chosen_) {
            if (chosen.kind == ORDER_MOVE || chosen.kind == ORDER_MOVE_BY_CONVOY) {
                if (chosen.destination != here && near.count(chosen.destination))
                    matching.emplace_back(t, chosen.destination);
            } else if (near.count(t)) {
                matching.emplace_back(t, -1);
            }
        }
        // Every other unit of any power: a hold support when adjacent, and a move support to each
        // adjacent province that can_reach_by_convoy accepts for it.
        for (const auto& [t, other] : game.units_on_board) {
            if (t == here) continue;
            if (near.count(t)) any.emplace_back(t, -1);
            for (int p : near)
                if (p != t && can_reach_by_convoy(game, other, p)) any.emplace_back(t, p);
        }
        // When the power's own choices give options, they are used 80 times in 100; otherwise
        // every unit's options are.
        const auto& options = (!matching.empty() && percent(rng_) < 80) ? matching : any;
        if (options.empty()) return false;
        const auto& [t, d] = pick(options, rng_);
        TokenSeq order = (self + SUP) & unit_seq(game.units_on_board.at(t));
        if (d >= 0) order = order + MTO + province_token(game, d);
        // A support records no destination, so it can later receive a support to hold but never a
        // support to move.
        return keep(order, here, {d >= 0 ? ORDER_SUPPORT_MOVE : ORDER_SUPPORT_HOLD, -1});
    }

    // The army's move by convoy, with the power's own unordered fleets on the route convoying it.
    bool order_convoyed_move(const Unit& u, const TokenSeq& self, const ConvoyRoute& r) {
        TokenSeq via;
        // Starts from an empty sequence so that the & below encloses just the seas: VIA ( sea sea
        // ... ).
        via.set_text("");
        for (int step : r.route) via = via + province_token(game, step);
        const TokenSeq order = ((self + CTO + province_token(game, r.destination)) + VIA) & via;
        // A rejected move by convoy gives false, so the army holds and no fleet is ordered to
        // convoy it.
        if (!keep(order, u.location.province, {ORDER_MOVE_BY_CONVOY, r.destination})) return false;
        const TokenSeq army = unit_seq(u);
        for (int step : r.route) {
            const Unit& fleet = game.units_on_board.at(step);
            // Fleets of other powers and fleets already ordered are left alone; a fleet whose
            // convoy order is rejected keeps no entry and is ordered later by its own plan.
            if (fleet.power != power_ || chosen_.count(step)) continue;
            keep(((unit_seq(fleet).enclosed() + CVY) & army) + CTO + province_token(game, r.destination), step,
                 {ORDER_CONVOY, -1});
        }
        return true;
    }

    int power_;
    std::mt19937& rng_;
    std::vector<TokenSeq> orders_;
    std::map<int, Chosen> chosen_;
};

std::vector<TokenSeq> retreat_orders(int power, std::mt19937& rng) {
    std::vector<TokenSeq> orders;
    for (const auto& [province, unit] : game.dislodged_units) {
        if (unit.power != power) continue;
        const TokenSeq self = unit_seq(unit).enclosed();
        std::vector<Location> places;
        // A retreat may go only to a place that is free, did not stand off and is not where the
        // attacker came from.
        if (const auto* reach = reach_of(unit))
            for (const Location& l : *reach)
                if (!game.standoff_provinces.count(l.province) && !game.units_on_board.count(l.province) &&
                    l.province != unit.attacker_origin)
                    places.push_back(l);
        // A retreat is tried 85 times in 100; otherwise, or when it is rejected, a disband is
        // tried, which is only kept if accepted.
        if (!places.empty() && percent(rng) < 85) {
            const TokenSeq order = self + RTO + location_seq(pick(places, rng));
            if (check_order(game, order, power) == MBV) {
                orders.push_back(order);
                continue;
            }
        }
        const TokenSeq order = self + DSB;
        if (check_order(game, order, power) == MBV) orders.push_back(order);
    }
    return orders;
}

std::vector<TokenSeq> adjustment_orders(int power, std::mt19937& rng) {
    std::vector<TokenSeq> orders;
    auto it = game.adjustments.find(power);
    // A missing record or no adjustment due gives no orders.
    if (it == game.adjustments.end() || it->second.allowed <= 0) return orders;
    const bool building = it->second.building;
    const int allowed = it->second.allowed;
    if (building) {
        std::vector<int> free_homes;
        // Home centres of the power that it owns and that stand empty; the shuffle makes the build
        // order random.
        for (int p = 0; p < game.province_count; ++p) {
            const Province& prov = game.province_table[static_cast<std::size_t>(p)];
            if (prov.supply_centre && prov.home_powers.count(power) && prov.owner == power_token(power) &&
                !game.units_on_board.count(p))
                free_homes.push_back(p);
        }
        std::shuffle(free_homes.begin(), free_homes.end(), rng);
        std::size_t next = 0;
        for (int slot = 0; slot < allowed; ++slot) {
            // Each free home is used at most once, and a slot that finds none left, or misses the
            // 85 in 100, or is rejected, becomes a waive.
            if (next < free_homes.size() && percent(rng) < 85) {
                const int p = free_homes[next++];
                std::vector<Token> keys;
                for (const auto& [key, reach] : game.province_table[static_cast<std::size_t>(p)].adjacency)
                    keys.push_back(key);
                if (!keys.empty()) {
                    // The adjacency key decides the unit: an AMY key builds an army, any other key
                    // a fleet on that coast or, for FLT, the bare province.
                    const Location at(p, pick(keys, rng));
                    const TokenSeq order =
                        (power_token(power) + (at.coast == AMY ? AMY : FLT) + location_seq(at)).enclosed() + BLD;
                    if (check_order(game, order, power) == MBV) {
                        orders.push_back(order);
                        continue;
                    }
                }
            }
            const TokenSeq waive = power_token(power) + WVE;
            if (check_order(game, waive, power) == MBV) orders.push_back(waive);
        }
    } else {
        std::vector<int> own;
        for (const auto& [province, unit] : game.units_on_board)
            if (unit.power == power) own.push_back(province);
        std::shuffle(own.begin(), own.end(), rng);
        // The first `allowed` units of the shuffled list; with fewer units than that, fewer
        // removals are given.
        for (int i = 0; i < allowed && i < static_cast<int>(own.size()); ++i) {
            const TokenSeq order = unit_seq(game.units_on_board.at(own[static_cast<std::size_t>(i)])).enclosed() + REM;
            if (check_order(game, order, power) == MBV) orders.push_back(order);
        }
    }
    return orders;
}

}  // namespace

std::vector<TokenSeq> generate_orders(int power, std::mt19937& rng) {
    // Lives until the return value is built, so restoration happens after every candidate has been
    // checked.
    SavedState saved;
    if (game.current_season == SPR || game.current_season == FAL) return MovementGenerator(power, rng).run();
    if (game.current_season == SUM || game.current_season == AUT) return retreat_orders(power, rng);
    if (game.current_season == WIN) return adjustment_orders(power, rng);
    // Any other season gives no orders.
    return {};
}

}  // namespace arbitrix::bot
