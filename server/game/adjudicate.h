// Adjudication of a phase: movement (orders, convoys, supports and battles), retreats and Winter
// adjustments. The adjudicator never moves a unit: it writes the working fields of each Unit and the
// Winter records, which the result builders report and apply_results carries out. Its steps and its
// own working set are in adjudicate_internal.h; the working set is local to one call.
#ifndef ARBITRIX_GAME_ADJUDICATE_H
#define ARBITRIX_GAME_ADJUDICATE_H

#include "game_state.h"

namespace arbitrix {

// Adjudicates the current phase: movement in SPR and FAL, retreats in SUM and AUT, adjustments in any
// other season.
void adjudicate(GameState& game);

}  // namespace arbitrix

#endif
