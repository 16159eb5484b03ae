// The test client's game state, for the processes that do not run the server (whose game state it
// would be otherwise).
#include "game_context.h"

namespace arbitrix {

GameState game;

}  // namespace arbitrix
