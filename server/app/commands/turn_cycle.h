// The turn cycle of a running game: the per-turn reset and elimination at the start of every turn, the
// readiness check after orders and go flags, the processing of one phase (adjudication, ORD results,
// the new position and supply-centre ownership, the solo), and the builders of the NOW and SCO
// messages that every turn stores.
//
// GUI thread only: called from command handlers and from the deadline timer, never concurrently.
#ifndef ARBITRIX_APP_TURN_CYCLE_H
#define ARBITRIX_APP_TURN_CYCLE_H

namespace arbitrix {

struct ServerState;

// Per-turn reset of every PowerRecord (orders done as far as the game state says, go flag set, draw
// requests and proposals dropped); a power without units and centres is eliminated with the year of the
// last phase it took part in.
void start_of_turn(ServerState& state);

// Processes the turn when every power has complete orders and its go flag set; otherwise nothing.
// Called after each SUB, GOF and withdrawal that may have completed the turn.
void check_all_ready(ServerState& state);

// Processes the current phase: stops its deadline, adjudicates, broadcasts and stores every ORD under
// the turn adjudicated, applies the results and advances the phase, broadcasts SCO when the centres
// were counted, SLO on a solo, then NOW; without a solo starts the next turn and its deadline and
// shows the turn. A next phase in a year past the largest number token is never started: the game
// stays in the processed turn and DRW declares the draw of every power still in it instead of NOW. It
// never ends the game itself.
void process_turn(ServerState& state);

// Builds NOW of the current turn from the game state, stores it in now_by_turn and counts every
// power's units (on the board and dislodged).
void build_now(ServerState& state);

// Builds SCO of the current turn from the game state, stores it in sco_by_turn and counts every
// power's centres; a power holding more than half of all supply centres is declared the solo winner.
void build_sco(ServerState& state);

}  // namespace arbitrix

#endif
