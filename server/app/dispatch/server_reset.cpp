#include "server_reset.h"

#include <utility>

#include "intake.h"
#include "intake_gate.h"
#include "server_env.h"
#include "server_state.h"

namespace arbitrix {

void reset_server_state() {
    // Assigned from a named value: from a temporary, GCC 12 at -O3 warns that the temporary's strings
    // may be used uninitialized, which they are not.
    ServerState fresh;
    server = std::move(fresh);
    intake_gate.reset();
    game = GameState{};
    serve_commands_from({});
    install_server_env(ServerEnv{});
}

}  // namespace arbitrix
