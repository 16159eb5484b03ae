// Retreat and adjustment adjudication: colliding retreats fail; unused builds become waives and
// missing removals are chosen farthest from home first.
#include <map>
#include <vector>

#include "adjudicate.h"
#include "adjudicate_internal.h"

namespace arbitrix {

// Every dislodged unit starts from its own order with cleared flags, so validation can turn
// effective_order into a hold without losing the order given. Retreats then collide by destination
// province. Example: units from A and B both retreat to C. A is marked moved first. B's emplace
// then finds C taken, so B bounces and A is reset from moved to bounced. A third retreat to C also
// bounces, and A stays bounced.
void adjudicate_retreats(GameState& game) {
    for (auto& [province, unit] : game.dislodged_units) {
        unit.effective_order = unit.order;
        unit.bounced = 0;
        unit.moved = 0;
        unit.has_note = 0;
    }
    // Retreats are re-checked only when orders were accepted unchecked; otherwise each recorded
    // retreat is taken as given.
    if (game.any_orders_accepted) {
        validate_retreat_orders(game);
    }
    // Destination province -> the first dislodged unit retreating there; the coast does not matter.
    std::map<std::int32_t, std::int32_t> destinations;
    for (auto& [province, unit] : game.dislodged_units) {
        if (unit.effective_order != ORDER_RETREAT) {
            continue;
        }
        const std::int32_t d = unit.target.province;
        auto [it, first] = destinations.emplace(d, province);
        if (first) {
            unit.moved = 1;
        } else {
            unit.bounced = 1;
            Unit& earlier = game.dislodged_units.at(it->second);
            earlier.moved = 0;
            earlier.bounced = 1;
        }
    }
}

// Reads the order given and writes only effective_order and the note, so a failing retreat becomes
// a hold. FAR, for a target the unit cannot reach, is tested first and takes precedence over NVR.
// NVR covers a province that saw a standoff, one with a unit in units_on_board, and the province
// the dislodging attack came from. END_OF_MESSAGE serves as the no-note value.
void validate_retreat_orders(GameState& game) {
    for (auto& [province, unit] : game.dislodged_units) {
        if (unit.order != ORDER_RETREAT) {
            continue;
        }
        const std::int32_t d = unit.target.province;
        Token note = END_OF_MESSAGE;
        if (!can_move_to(game, unit, unit.target)) {
            note = FAR;
        } else if (game.standoff_provinces.count(d) != 0 || game.units_on_board.count(d) != 0 ||
                   d == unit.attacker_origin) {
            note = NVR;
        }
        if (note != END_OF_MESSAGE) {
            unit.effective_order = ORDER_HOLD;
            unit.has_note = 1;
            unit.note = note;
        }
    }
}

// The first pass completes the record of each power from 0 to power_count - 1. A builder's
// shortfall becomes waives; for example, allowed 2 with one build and no waives gives waives = 2 -
// 1 = 1. A power removing fewer units than allowed gets default removals. The second pass then
// gives every ordered build or removal its note.
void adjudicate_adjustments(GameState& game) {
    for (std::int32_t p = 0; p < game.power_count; ++p) {
        auto it = game.adjustments.find(p);
        if (it == game.adjustments.end()) {
            continue;  // a power without a record has nothing to adjust
        }
        AdjustmentRecord& record = it->second;
        const std::int32_t ordered = static_cast<std::int32_t>(record.orders.size());
        if (record.building) {
            if (ordered + record.waives < record.allowed) {
                record.waives = record.allowed - ordered;
            }
        } else if (ordered < record.allowed) {
            order_default_removals(game, p, record);
        }
    }
    for (auto& [power, record] : game.adjustments) {
        // Only the first build in a province (in Location order) can be carried out; a second one,
        // which only unchecked orders can give, fails.
        std::int32_t last_build_province = -1;
        for (auto& [location, note] : record.orders) {
            // last_build_province starts at -1 for each record, so a record's first order always
            // succeeds.
            if (record.building && location.province == last_build_province) {
                note = FLD;
            } else {
                note = SUC;
            }
            last_build_province = location.province;
        }
    }
}

// The multimap keeps equal distances in insertion order, so walking it backwards visits the
// farthest units first. A unit whose location already has an order is skipped rather than counted
// twice. The walk stops once the orders reach allowed. Example: allowed 2 with VIE already
// ordered; SIL, at distance 2, is added and the count reaches 2.
void order_default_removals(GameState& game, std::int32_t power, AdjustmentRecord& record) {
    std::multimap<std::int32_t, std::int32_t> candidates;  // distance -> province, in insertion order
    for (const auto& [province, unit] : game.units_on_board) {
        if (unit.power == power) {
            candidates.emplace(distance_to_home_centre(game, unit), province);
        }
    }
    // Farthest first; among equal distances the later inserted, that is the higher province, first.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        if (static_cast<std::int32_t>(record.orders.size()) >= record.allowed) {
            break;
        }
        const Location& location = game.units_on_board.at(it->second).location;
        if (record.orders.count(location) == 0) {
            record.orders.emplace(location, MBV);
        }
    }
}

// Breadth-first search over every adjacency list, whatever unit type keys it. It returns the
// number of steps to the nearest province with the unit's power among its home powers, or 0 when
// the start is one. seen is set when a province is queued, so each enters a frontier at most once.
// NO_HOME_CENTRE_DISTANCE comes back for an invalid start or once no new province is reachable.
std::int32_t distance_to_home_centre(const GameState& game, const Unit& unit) {
    auto is_home = [&game, &unit](std::int32_t province) {
        return is_valid_province(province) && game.province_table[province].home_powers.count(unit.power) != 0;
    };
    const std::int32_t start = unit.location.province;
    if (!is_valid_province(start)) {
        return NO_HOME_CENTRE_DISTANCE;
    }
    if (is_home(start)) {
        return 0;
    }
    std::vector<bool> seen(MAX_PROVINCES, false);  // visited or in the frontier
    std::vector<std::int32_t> frontier{start};
    seen[static_cast<std::size_t>(start)] = true;
    for (std::int32_t distance = 1; !frontier.empty(); ++distance) {
        std::vector<std::int32_t> next;
        bool found = false;
        for (std::int32_t p : frontier) {
            for (const auto& [key, neighbours] : game.province_table[p].adjacency) {
                for (const Location& l : neighbours) {
                    if (!is_valid_province(l.province) || seen[static_cast<std::size_t>(l.province)]) {
                        continue;
                    }
                    seen[static_cast<std::size_t>(l.province)] = true;
                    next.push_back(l.province);
                    found = found || is_home(l.province);
                }
            }
        }
        if (found) {
            return distance;
        }
        frontier = std::move(next);
    }
    return NO_HOME_CENTRE_DISTANCE;
}

}  // namespace arbitrix
