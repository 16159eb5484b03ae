/*
 * Defines the process-wide server records and game state; running_settings reads server.settings.
 */
#include "server_state.h"

namespace arbitrix {

ServerState server;
GameState game;

const ServerSettings& running_settings() { return server.settings; }

}  // namespace arbitrix
