// Helpers shared by the adjudicator's source files; not part of the game library's interface.
#ifndef ARBITRIX_GAME_ADJUDICATE_INTERNAL_H
#define ARBITRIX_GAME_ADJUDICATE_INTERNAL_H

#include <cstdint>

#include "game_state.h"

namespace arbitrix {

// The unit on the board at province, or null when the province is empty.
inline Unit* unit_at(std::int32_t province) {
    auto it = units_on_board.find(province);
    return it == units_on_board.end() ? nullptr : &it->second;
}

// Province indices that index province_table.
inline bool is_valid_province(std::int32_t province) {
    return province >= 0 && province < 256;
}

// The attacker's move fails: it bounces and loses every support it had.
inline void fail_attacker(Unit& attacker) {
    attacker.effective_order = ORDER_MOVE_FAILED;
    attacker.supporters.clear();
    attacker.dislodging_supports = 0;
    attacker.bounced = 1;
}

}  // namespace arbitrix

#endif
