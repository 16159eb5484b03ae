// Applying results and advancing the phase, with the Winter count.
#include "phase.h"

#include <array>
#include <cstdint>
#include <vector>

#include "game_state.h"

namespace arbitrix {

// The season alone chooses the step. SPR and FAL apply movement, SUM and AUT apply retreats, and
// any other season, Winter included, applies adjustments. The return value is advance_phase's.
bool apply_results(GameState& game) {
    if (game.current_season == SPR || game.current_season == FAL) {
        apply_movement_results(game);
    } else if (game.current_season == SUM || game.current_season == AUT) {
        apply_retreat_results(game);
    } else {
        apply_adjustment_results(game);
    }
    return advance_phase(game);
}

// Relies on the moved and dislodged flags set during adjudication. The previous dislodged units
// are cleared first, and every unit left on the board ends with ORDER_NONE.
void apply_movement_results(GameState& game) {
    game.dislodged_units.clear();
    std::vector<Unit> movers;
    for (auto it = game.units_on_board.begin(); it != game.units_on_board.end();) {
        Unit& unit = it->second;
        unit.order = ORDER_NONE;
        // moved is tested first, so a unit with both flags set is moved, not dislodged.
        if (unit.moved) {
            // The unit is moved out and then erased right away, so the emptied entry is never read
            // again.
            movers.push_back(std::move(unit));
            it = game.units_on_board.erase(it);
        } else if (unit.dislodged) {
            // A dislodged unit is kept under the province it was dislodged from, and its orders
            // come from the next phase.
            game.dislodged_units.insert_or_assign(it->first, unit);
            it = game.units_on_board.erase(it);
        } else {
            ++it;
        }
    }
    // Every mover has left before any arrives, so rotations and moves into vacated provinces just work.
    for (Unit& unit : movers) {
        unit.location = unit.target;
        const std::int32_t province = unit.location.province;
        game.units_on_board.insert_or_assign(province, std::move(unit));
    }
}

// Each moved unit is placed on the board at its target. insert_or_assign takes the province
// whether or not it is empty.
void apply_retreat_results(GameState& game) {
    for (auto& [province, unit] : game.dislodged_units) {
        unit.order = ORDER_NONE;
        if (unit.moved) {
            unit.location = unit.target;
            game.units_on_board.insert_or_assign(unit.location.province, unit);
        }
    }
    // Whoever did not retreat (no order, a disband, a failed or bounced retreat) leaves the game.
    game.dislodged_units.clear();
}

// Only powers below power_count that have a record are handled. A build adds an army when the
// coast is AMY and a fleet for any other coast; for example, (BIC NCS) gives a fleet at BIC on
// NCS. A removal erases whatever unit holds the province.
void apply_adjustment_results(GameState& game) {
    for (std::int32_t p = 0; p < game.power_count; ++p) {
        auto it = game.adjustments.find(p);
        if (it == game.adjustments.end()) {
            continue;
        }
        const AdjustmentRecord& record = it->second;
        for (const auto& [location, note] : record.orders) {
            if (record.building) {
                // Builds stored with the note FLD are skipped, and so is any location whose
                // province already holds a unit.
                if (note == FLD || game.units_on_board.count(location.province) != 0) {
                    continue;  // the province already has its unit: the build has no effect
                }
                Unit unit;
                unit.location = location;
                unit.power = p;
                unit.unit_type = location.coast == AMY ? AMY : FLT;
                unit.order = ORDER_NONE;
                game.units_on_board.emplace(location.province, std::move(unit));
            } else {
                game.units_on_board.erase(location.province);
            }
        }
    }
}

namespace {

void start_next_year(GameState& game) {
    game.current_season = SPR;
    ++game.current_year;
}

}  // namespace

// A phase advances by adding one to the season token's value, so the season tokens must be
// consecutive from SPR to WIN. For example, FAL with no dislodged units moves to AUT, then to WIN,
// and runs the count. It returns true even when the count finds no adjustment and the Winter is
// skipped.
bool advance_phase(GameState& game) {
    if (game.current_season == WIN) {
        start_next_year(game);
        return false;
    }
    game.current_season = Token(static_cast<std::uint16_t>(game.current_season.value + 1));
    if (game.current_season == FAL) {
        return false;
    }
    if (game.current_season == SUM || game.current_season == AUT) {
        if (!game.dislodged_units.empty()) {
            return false;
        }
        // No one to retreat: the retreat phase is skipped.
        game.current_season = Token(static_cast<std::uint16_t>(game.current_season.value + 1));
        if (game.current_season == FAL) {
            return false;
        }
    }
    if (game.current_season == WIN) {
        if (!compute_adjustments(game)) {
            start_next_year(game);  // nobody adjusts: the Winter is skipped
        }
        return true;
    }
    return false;
}

// For example, 3 centres and 1 unit give building with allowed 2, while 1 centre and 2 units give
// removing with allowed 1. Equal counts give allowed 0. Every power below power_count gets a
// record, reset through operator[].
bool compute_adjustments(GameState& game) {
    std::array<std::int32_t, MAX_POWERS> centres{};
    std::array<std::int32_t, MAX_POWERS> units{};
    for (const auto& [province, unit] : game.units_on_board) {
        // Every occupied province gets as owner the token formed from 0x4100 plus the unit's
        // power, whether or not it is a supply centre. The centre loop below reads that owner back
        // through index().
        game.province_table[province].owner = Token(static_cast<std::uint16_t>(0x4100 + unit.power));
        if (unit.power >= 0 && unit.power < MAX_POWERS) {
            ++units[static_cast<std::size_t>(unit.power)];
        }
    }
    for (std::int32_t p = 0; p < game.province_count && p < MAX_PROVINCES; ++p) {
        const Province& province = game.province_table[p];
        // Only supply centres whose owner has the power category are counted, so UNO and unowned
        // centres add to no power.
        if (province.supply_centre && province.owner != UNO && province.owner.category() == CAT_POWER) {
            ++centres[province.owner.index()];
        }
    }
    bool any = false;
    for (std::int32_t p = 0; p < game.power_count && p < MAX_POWERS; ++p) {
        AdjustmentRecord& record = game.adjustments[p];
        const std::int32_t c = centres[static_cast<std::size_t>(p)];
        const std::int32_t u = units[static_cast<std::size_t>(p)];
        record.building = c > u ? 1 : 0;
        record.allowed = c > u ? c - u : u - c;
        record.waives = 0;
        record.orders.clear();
        any = any || c != u;
    }
    return any;
}

}  // namespace arbitrix
