#include "server_env.h"

namespace arbitrix {

namespace {

// Only pointers: set up before any code runs, with nothing to destroy at the end, so that a library
// thread that outlived its stop still finds it.
ServerEnv env;

}  // namespace

ServerEnv& server_env() { return env; }

void install_server_env(const ServerEnv& installed) { env = installed; }

}  // namespace arbitrix
