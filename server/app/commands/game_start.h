// The game start: the powers go to the ready players at random with secret passcodes, the board is set
// up from the variant, every client learns its role and the game's options (HLO), everybody gets the
// starting supply centres and position, and the first turn and its deadline begin.
//
// GUI thread only, inside the YES ( MAP ) that completed the players.
#ifndef ARBITRIX_APP_GAME_START_H
#define ARBITRIX_APP_GAME_START_H

#include "server_state.h"

namespace arbitrix {

// Starts the game once per run. Called when no required player is missing.
void start_game(ServerState& state);

// Gives the first powers_in_variant ready players (ascending connection id) the variant's powers in a
// random order and each a passcode 0 to 8191, and makes their PowerRecords.
void assign_powers(ServerState& state);

// Builds variant_options and observer_hlo from the settings, then sends every client in ascending id its
// HLO: HLO ( power ) ( passcode ) ( options ) to a player holding a power, OFF to a player that holds none
// (it stays as an observer), the observer HLO to everybody else.
void send_hlo_all(ServerState& state);

// The source of the shuffle and the passcodes (ServerState::random_below). The default draws from the
// operating system's secure generator; tests may replace it, and null or reset_server_state restores the
// default.
void set_random_source(ServerState& state, RandomBelow source);

}  // namespace arbitrix

#endif
