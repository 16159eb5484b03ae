// Joining a game: NME and OBS introduce a client as player or observer, MAP and MDF tell it the map,
// YES ( MAP ) accepts it. The acceptance that completes the players starts the game; an observer that
// accepts the map during the game is brought up to date at once. The handlers are declared in
// commands.h with the other command handlers.
//
// GUI thread only.
#ifndef ARBITRIX_APP_JOINING_H
#define ARBITRIX_APP_JOINING_H

#include <cstdint>
#include <string>

namespace arbitrix {

// Keeps the text strictly between the first and the last apostrophe, when there are two; otherwise
// leaves it unchanged.
void strip_quotes(std::string& text);

}  // namespace arbitrix

#endif
