// The process's game state, `game`, that the test client plays on, and several parties of one game in
// one process: each holds its own game state, swapped in for the process's `game` while it acts, as
// separate processes would each have their own.
#ifndef ARBITRIX_TESTCLIENT_GAME_CONTEXT_H
#define ARBITRIX_TESTCLIENT_GAME_CONTEXT_H

#include <utility>

#include "game_state.h"

namespace arbitrix {

// The game state of this process: the test client's own (client_game.cpp, linked by the programs and
// tests of the test client), or in a process that also runs the server the server's (server_state.h).
extern GameState game;

}  // namespace arbitrix

namespace arbitrix::bot {

// One party's game state, held apart from the process's while another party acts.
struct GameContext {
    GameState state;

    void swap_with_game() { std::swap(state, game); }
};

// The context is the game state while the object lives.
class Acting {
public:
    explicit Acting(GameContext& c) : c_(c) { c_.swap_with_game(); }
    ~Acting() { c_.swap_with_game(); }
    Acting(const Acting&) = delete;
    Acting& operator=(const Acting&) = delete;

private:
    GameContext& c_;
};

}  // namespace arbitrix::bot

#endif
