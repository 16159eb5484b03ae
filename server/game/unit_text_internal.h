// Token-array builders behind the unit texts and the order results.
#ifndef ARBITRIX_GAME_UNIT_TEXT_INTERNAL_H
#define ARBITRIX_GAME_UNIT_TEXT_INTERNAL_H

#include <cstdint>
#include <vector>

#include "game_state.h"
#include "token_seq.h"

namespace arbitrix::text_build {

Token province_token(const GameState& game, std::int32_t province);
Token power_token(std::int32_t power);
void append_turn(const GameState& game, std::vector<Token>& out);
void append_location(const GameState& game, std::vector<Token>& out, const Location& location);
void append_unit(const GameState& game, std::vector<Token>& out, const Unit& unit);
TokenSeq to_seq(const std::vector<Token>& tokens);
// The calling thread's array to build one text in, empty, its room kept from text to text (a text
// is made into its TokenSeq before the next is begun).
std::vector<Token>& scratch_tokens();

}  // namespace arbitrix::text_build

#endif
