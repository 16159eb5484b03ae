// The test client's order generator: a complete set of legal random orders for one power in the
// current phase of the game state (the process's `game` of game_context.h, loaded from the MDF, SCO
// and NOW the client received, or kept by an in-process game).
//
// Every order it gives is one the server's order checker accepts with strict checking, and the set is
// complete: every unit (movement), every dislodged unit (retreat) or every adjustment due (Winter) is
// ordered, so orders_complete holds once the whole set is recorded.
#ifndef ARBITRIX_TESTS_CLIENT_ORDER_GENERATOR_H
#define ARBITRIX_TESTS_CLIENT_ORDER_GENERATOR_H

#include <random>
#include <vector>

#include "game_context.h"
#include "game_state.h"
#include "token_seq.h"

namespace arbitrix::bot {

// The orders of power for the current phase, each the content of one order element of SUB
// (( unit ) MTO location, power WVE, ...). Empty when the power has nothing to order in this phase.
//
// Each candidate is checked with check_order under strict checking before it is kept, so the Winter
// limits count the orders already chosen; the game state (units, dislodged units, adjustments and the
// checking flags) is restored before returning. Deterministic for a given state and generator state.
std::vector<TokenSeq> generate_orders(int power, std::mt19937& rng);

// SUB ( order ) ( order ) ...
TokenSeq build_sub(const std::vector<TokenSeq>& orders);

// True when the power has something to order in the current phase: a unit in a movement phase, a
// dislodged unit in a retreat phase, an adjustment due in Winter (read from adjustments).
bool has_orders_to_give(int power);

// Prepares the Winter records of a position loaded from SCO and NOW: every power's builds or removals
// from its centres and units, as the server's count sets them. Does nothing outside Winter.
void prepare_adjustments_from_position();

// Token helpers shared with the session and the tests.
Token power_token(int power);
Token province_token(const GameState& game, int province);
// A location as an order names it: the province token, or ( province coast ) for a fleet on a coast.
TokenSeq location_seq(const Location& location);
// power unit-type location: the content of a unit element.
TokenSeq unit_seq(const Unit& unit);

}  // namespace arbitrix::bot

#endif
