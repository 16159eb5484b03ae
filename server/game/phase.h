// Applying an adjudicated phase to the position and advancing to the next phase that needs orders.
#ifndef ARBITRIX_GAME_PHASE_H
#define ARBITRIX_GAME_PHASE_H

#include "game_state.h"

namespace arbitrix {

// Carries out the results of the phase just adjudicated (moves, dislodgements, retreats, builds and
// removals), then advances the phase. True when the supply centres were counted on the way (the Winter
// count ran), so that the new ownership can be reported.
bool apply_results(GameState& game);

void apply_movement_results(GameState& game);
void apply_retreat_results(GameState& game);
void apply_adjustment_results(GameState& game);

// Moves to the next phase, skipping retreat phases without dislodged units and Winters in which no
// power adjusts. True when it ran the Winter count.
bool advance_phase(GameState& game);

// The Winter count: occupied provinces change owner, and every power's record is set to the builds or
// removals it must make. True when some power's centres differ from its units.
bool compute_adjustments(GameState& game);

}  // namespace arbitrix

#endif
