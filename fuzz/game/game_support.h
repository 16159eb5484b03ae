// Shared by the game fuzz targets: the standard variant's messages, read once from the data folder, and
// the checks that hold of the game state whatever the loaders were given.
#ifndef ARBITRIX_FUZZ_GAME_SUPPORT_H
#define ARBITRIX_FUZZ_GAME_SUPPORT_H

#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "game_state.h"
#include "token.h"
#include "token_seq.h"
#include "unit_text.h"

namespace arbitrix::fuzz {

// The game state the inputs are loaded into, one in each fuzz target.
inline GameState game;

struct StandardVariant {
    TokenSeq mdf;
    TokenSeq sco;
    TokenSeq now;
};

inline const StandardVariant& standard_variant() {
    static const StandardVariant variant{message(message_file_text("variants/standard.mdf")),
                                         message(message_file_text("variants/standard.sco")),
                                         message(message_file_text("variants/standard.now"))};
    return variant;
}

// A loader's result: -1, 0 or the index of a token of the message. A unit of NOW that ends before its
// location is reported at its element 2, which may lie one past the end of the message.
inline void check_loader_result(std::int32_t r, const TokenSeq& message, const char* what) {
    if (r < -1 || r > message.length() + 1) {
        std::fprintf(stderr, "result %d for a message of %d tokens: %s\n", r, message.length(),
                     message.to_text().c_str());
        fail(what);
    }
}

// What the loaders promise of the state, whatever they were given and wherever they stopped.
inline void check_state_bounds() {
    require(game.power_count >= 0 && game.power_count <= MAX_POWERS, "power count within 0 to 256");
    require(game.province_count >= 0 && game.province_count <= MAX_PROVINCES, "province count within 0 to 256");
    for (const auto* units : {&game.units_on_board, &game.dislodged_units}) {
        for (const auto& [province, unit] : *units) {
            require(province == unit.location.province, "a unit is kept under its own province");
            require(province >= 0 && province < game.province_count, "a unit stands on a province of the map");
            require(unit.power >= 0 && unit.power < game.power_count, "a unit belongs to a power of the map");
            require(game.province_table[static_cast<std::size_t>(province)].adjacency.count(unit.location.coast) == 1,
                    "a unit stands where its province has moves for it");
        }
    }
    for (const auto& [province, unit] : game.dislodged_units) require(unit.dislodged, "a dislodged unit is flagged");
}

// A unit the protocol can name: an army, or a fleet in a province or on a coast.
inline bool plain_unit(const Unit& unit) {
    if (unit.unit_type == AMY) return unit.location.coast == AMY;
    if (unit.unit_type == FLT) return unit.location.coast == FLT || unit.location.coast.category() == CAT_COAST;
    return false;
}

// The units of both maps, as (map, province, coast, power, type); order checking must not change them.
using UnitKey = std::tuple<int, int, std::uint16_t, int, std::uint16_t>;
inline std::set<UnitKey> unit_keys() {
    std::set<UnitKey> keys;
    int map = 0;
    for (const auto* units : {&game.units_on_board, &game.dislodged_units}) {
        for (const auto& [province, unit] : *units)
            keys.emplace(map, province, unit.location.coast.value, unit.power, unit.unit_type.value);
        ++map;
    }
    return keys;
}

// Every recorded order is one of the kinds order checking records.
inline void check_recorded_orders() {
    for (const auto* units : {&game.units_on_board, &game.dislodged_units})
        for (const auto& [province, unit] : *units)
            require(unit.order >= ORDER_NONE && unit.order <= ORDER_DISBAND, "a recorded order is of a known kind");
}

// Winter limits: builds and waives never exceed the builds allowed, removals never the removals due.
inline void check_adjustment_limits() {
    for (const auto& [power, record] : game.adjustments) {
        const unsigned used =
            static_cast<unsigned>(record.orders.size()) + (record.building ? static_cast<unsigned>(record.waives) : 0u);
        require(used <= static_cast<unsigned>(record.allowed), "adjustment orders stay within what is allowed");
        for (const auto& [location, note] : record.orders) require(note == MBV, "a recorded adjustment is MBV");
    }
}

// The notes order checking gives (BPR, NSP and NST are never given).
inline bool order_note(Token note) {
    static const std::set<Token> notes{MBV, NRS, NSU, NYU, NRN, FAR, NSF, NAS, NSA,
                                       NVR, NMB, NMR, NSC, HSC, YSC, ESC, CST};
    return notes.count(note) == 1;
}

}  // namespace arbitrix::fuzz

#endif
