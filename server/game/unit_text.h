// Texts of turns, places and units, as they appear in ORD and NOW messages.
#ifndef ARBITRIX_GAME_UNIT_TEXT_H
#define ARBITRIX_GAME_UNIT_TEXT_H

#include <vector>

#include "game_state.h"
#include "token_seq.h"

namespace arbitrix {

// ( season year ) of the current turn.
TokenSeq turn_message(const GameState& game);
// A province token alone, or ( province coast ) for a fleet on one coast.
TokenSeq location_message(const GameState& game, const Location& location);
// ( power unit_type location ).
TokenSeq unit_message(const GameState& game, const Unit& unit);
// ( power unit_type location MRT ( retreats ) ): the places the dislodged unit may retreat to, leaving
// out the attacker's origin, occupied provinces and standoff provinces.
TokenSeq dislodged_unit_message(const GameState& game, const Unit& unit);
// The same two texts appended to out, for a message built in one array.
void append_unit_message(const GameState& game, const Unit& unit, std::vector<Token>& out);
void append_dislodged_unit_message(const GameState& game, const Unit& unit, std::vector<Token>& out);

}  // namespace arbitrix

#endif
