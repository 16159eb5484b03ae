// The game state of the process.
#include "game_state.h"

namespace arbitrix {

GameState game;

void reset_game_state() { game = GameState(); }

}  // namespace arbitrix
