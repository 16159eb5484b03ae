/*
 * Builds the ServerEnv the program runs on: most entries point straight at zrplink's functions,
 * and small adapters fill the rest. The host name and address go through netshim, and each call
 * starts and cleans up the layer through the NetshimStarted guard. The peer address and queue
 * figures wrap zrplink queries by connection id. The thread's processor time comes from
 * clock_gettime.
 */
#include "program_env.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "netshim.h"
#include "win32.h"
#include "zrplink.h"

namespace arbitrix {

namespace {

// netshim's name functions need its layer started. A lookup starts it for itself: starts nest, so the
// library's own start (the lookups come after it) is left as it was.
class NetshimStarted {
public:
    // started_ records whether the start succeeded, so the destructor cleans up only a start that
    // took, keeping starts and cleanups paired.
    NetshimStarted() : started_(nshm_WSAStartup(0x0202, nullptr) == 0) {}
    ~NetshimStarted() {
        if (started_) nshm_WSACleanup();
    }
    NetshimStarted(const NetshimStarted&) = delete;
    NetshimStarted& operator=(const NetshimStarted&) = delete;
    bool started() const { return started_; }

private:
    bool started_;
};

int netshim_host_name(char* buffer, std::size_t size) {
    if (size == 0) return -1;
    const NetshimStarted layer;
    // Sizes above INT_MAX are clamped because the name call takes an int; size 0 fails before the
    // layer is even started.
    const int room = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    return layer.started() && nshm_gethostname(buffer, room) == 0 ? 0 : -1;
}

int netshim_host_address(const char* host, char* buffer, std::size_t size) {
    const NetshimStarted layer;
    const NSHM_HOSTENT* entry = layer.started() ? nshm_gethostbyname(host) : nullptr;
    // Fails when the layer did not start, the lookup found nothing, or the entry lists no address.
    if (entry == nullptr || entry->h_addr_list[0] == nullptr) return -1;
    // Network byte order: the first byte is the dotted form's first part.
    unsigned char part[4];
    std::memcpy(part, entry->h_addr_list[0], sizeof part);
    const int length = std::snprintf(buffer, size, "%u.%u.%u.%u", part[0], part[1], part[2], part[3]);
    return length > 0 && static_cast<std::size_t>(length) < size ? 0 : -1;
}

// Asked from the callback while it handles the connection's ACCEPTED, where the library gives that
// connection's address.
std::uint32_t library_peer_address(std::int32_t connection_id) {
    ZRP_SOCKADDR_IN address{};
    // Returns 0 when the library gives no address for the connection.
    return zrp_server_peer_address(connection_id, &address) != 0 ? address.sin_addr : 0;
}

std::uint64_t library_held_bytes_of(std::int32_t connection_id) { return zrp_server_queued_bytes(connection_id); }

std::uint64_t library_blocked_bytes(std::int32_t connection_id) { return zrp_server_blocked_bytes(connection_id); }

std::uint32_t library_queued_age_ms(std::int32_t connection_id) { return zrp_server_queued_age_ms(connection_id); }

std::int64_t thread_processor_microseconds() {
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
    // Seconds and nanoseconds combine into microseconds: 2 s and 500000 ns give 2000500; a failed
    // read gives 0.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

}  // namespace

ServerEnv program_env() {
    ServerEnv env;
    env.start = &zrp_start;
    env.convert_address = &zrp_convert_address;
    env.set_rm = &zrp_server_set_rm;
    env.listen = &zrp_server_listen;
    env.stop = &zrp_stop;
    env.send = &zrp_server_send_message;
    env.send_broadcast = &zrp_server_send_broadcast;
    env.peer_address = &library_peer_address;
    env.library_held_bytes = &library_held_bytes_of;
    env.blocked_bytes = &library_blocked_bytes;
    env.queued_age_ms = &library_queued_age_ms;
    env.processor_microseconds = &thread_processor_microseconds;
    env.connections_waiting = &zrp_server_connections_waiting;
    env.name_staged = &zrp_server_name_staged;
    env.set_stage_room = &zrp_server_set_stage_room;
    env.hold_sends = &zrp_hold_sends;
    env.release_sends = &zrp_release_sends;
    env.host_name = &netshim_host_name;
    env.host_address = &netshim_host_address;
    return env;
}

std::string error_text(int error) {
    char text[256] = {};
    // The value FormatMessage returns is used as the text's length, so the string holds just what
    // it wrote, and a return of 0 gives an empty string.
    return std::string(text, FormatMessage(static_cast<DWORD>(error), text, sizeof text));
}

}  // namespace arbitrix
