// The ORD messages of an adjudicated phase: one per unit order, Winter order and waive.
#ifndef ARBITRIX_GAME_RESULTS_H
#define ARBITRIX_GAME_RESULTS_H

#include <cstdint>
#include <vector>

#include "game_state.h"
#include "token_seq.h"

namespace arbitrix {

// Replaces the content of results by the ORD messages of the phase just adjudicated and returns their
// number. Call it after adjudicate and before apply_results. The list grows as needed: a Winter may
// report more than 256 orders.
std::int32_t build_phase_results(const GameState& game, std::vector<TokenSeq>& results);
// The same messages back to back in tokens, each ending at the position ends holds for it (both
// replaced): no sequence a message.
std::int32_t build_phase_results(const GameState& game, std::vector<Token>& tokens, std::vector<std::uint32_t>& ends);

std::int32_t build_movement_results(const GameState& game, std::vector<TokenSeq>& results);
std::int32_t build_retreat_results(const GameState& game, std::vector<TokenSeq>& results);
std::int32_t build_adjustment_results(const GameState& game, std::vector<TokenSeq>& results);

// ORD ( turn ) ( order ) ( result ) of one order.
TokenSeq movement_result_message(const GameState& game, const Unit& unit);
TokenSeq retreat_result_message(const GameState& game, const Unit& unit);
TokenSeq adjustment_result_message(const GameState& game, std::int32_t power, const AdjustmentRecord& record,
                                   const AdjustmentOrder& order);
TokenSeq waive_result_message(const GameState& game, std::int32_t power);

}  // namespace arbitrix

#endif
