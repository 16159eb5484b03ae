#include "server_env.h"

#include <chrono>

namespace arbitrix {

namespace {

// Only pointers: set up before any code runs, with nothing to destroy at the end, so that a library
// thread that outlived its stop still finds it.
ServerEnv env;

}  // namespace

ServerEnv& server_env() { return env; }

void install_server_env(const ServerEnv& installed) { env = installed; }

std::time_t server_now() { return server_env().clock != nullptr ? server_env().clock() : std::time(nullptr); }

std::int64_t server_milliseconds() {
    if (server_env().milliseconds != nullptr) return server_env().milliseconds();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t processor_microseconds() {
    return server_env().processor_microseconds != nullptr ? server_env().processor_microseconds() : 0;
}

}  // namespace arbitrix
