// The whole server back to the state of process start, for tests and tools. Above every part it
// resets: the records, the intake gate, the game, the dispatcher's table and the env.
#ifndef ARBITRIX_APP_SERVER_RESET_H
#define ARBITRIX_APP_SERVER_RESET_H

namespace arbitrix {

// A fresh ServerState (default settings, no records, an empty queue, the view that shows nothing), an
// open intake gate with no budgets, a fresh game state (every Province blank), as the game is the
// server's too, the dispatcher's own command table and an empty env (no send function, the system's
// clocks). The log files are not touched.
void reset_server_state();

}  // namespace arbitrix

#endif
