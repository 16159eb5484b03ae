// Applying results and advancing the phase, with the Winter count.
#include "phase.h"

#include <array>
#include <cstdint>
#include <vector>

#include "game_state.h"

namespace arbitrix {

bool apply_results() {
    if (current_season == SPR || current_season == FAL) {
        apply_movement_results();
    } else if (current_season == SUM || current_season == AUT) {
        apply_retreat_results();
    } else {
        apply_adjustment_results();
    }
    return advance_phase();
}

void apply_movement_results() {
    dislodged_units.clear();
    std::vector<Unit> movers;
    for (auto it = units_on_board.begin(); it != units_on_board.end();) {
        Unit& unit = it->second;
        unit.order = ORDER_NONE;
        if (unit.moved) {
            movers.push_back(std::move(unit));
            it = units_on_board.erase(it);
        } else if (unit.dislodged) {
            dislodged_units.insert_or_assign(it->first, unit);
            it = units_on_board.erase(it);
        } else {
            ++it;
        }
    }
    // Every mover has left before any arrives, so rotations and moves into vacated provinces just work.
    for (Unit& unit : movers) {
        unit.location = unit.target;
        const std::int32_t province = unit.location.province;
        units_on_board.insert_or_assign(province, std::move(unit));
    }
}

void apply_retreat_results() {
    for (auto& [province, unit] : dislodged_units) {
        unit.order = ORDER_NONE;
        if (unit.moved) {
            unit.location = unit.target;
            units_on_board.insert_or_assign(unit.location.province, unit);
        }
    }
    // Whoever did not retreat (no order, a disband, a failed or bounced retreat) leaves the game.
    dislodged_units.clear();
}

void apply_adjustment_results() {
    for (std::int32_t p = 0; p < power_count; ++p) {
        auto it = adjustments.find(p);
        if (it == adjustments.end()) {
            continue;
        }
        const AdjustmentRecord& record = it->second;
        for (const auto& [location, note] : record.orders) {
            if (record.building) {
                if (note == FLD || units_on_board.count(location.province) != 0) {
                    continue;  // the province already has its unit: the build has no effect
                }
                Unit unit;
                unit.location = location;
                unit.power = p;
                unit.unit_type = location.coast == AMY ? AMY : FLT;
                unit.order = ORDER_NONE;
                units_on_board.emplace(location.province, std::move(unit));
            } else {
                units_on_board.erase(location.province);
            }
        }
    }
}

namespace {

void start_next_year() {
    current_season = SPR;
    ++current_year;
}

}  // namespace

bool advance_phase() {
    if (current_season == WIN) {
        start_next_year();
        return false;
    }
    current_season = Token(static_cast<std::uint16_t>(current_season.value + 1));
    if (current_season == FAL) {
        return false;
    }
    if (current_season == SUM || current_season == AUT) {
        if (!dislodged_units.empty()) {
            return false;
        }
        // No one to retreat: the retreat phase is skipped.
        current_season = Token(static_cast<std::uint16_t>(current_season.value + 1));
        if (current_season == FAL) {
            return false;
        }
    }
    if (current_season == WIN) {
        if (!compute_adjustments()) {
            start_next_year();  // nobody adjusts: the Winter is skipped
        }
        return true;
    }
    return false;
}

bool compute_adjustments() {
    std::array<std::int32_t, 256> centres{};
    std::array<std::int32_t, 256> units{};
    for (const auto& [province, unit] : units_on_board) {
        province_table[province].owner = Token(static_cast<std::uint16_t>(0x4100 + unit.power));
        if (unit.power >= 0 && unit.power < 256) {
            ++units[static_cast<std::size_t>(unit.power)];
        }
    }
    for (std::int32_t p = 0; p < province_count && p < 256; ++p) {
        const Province& province = province_table[p];
        if (province.supply_centre && province.owner != UNO && province.owner.category() == CAT_POWER) {
            ++centres[province.owner.index()];
        }
    }
    bool any = false;
    for (std::int32_t p = 0; p < power_count && p < 256; ++p) {
        AdjustmentRecord& record = adjustments[p];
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
