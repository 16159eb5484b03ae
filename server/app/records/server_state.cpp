#include "server_state.h"

#include <chrono>

#include "server_env.h"

namespace arbitrix {

ServerState server;
GameState game;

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
