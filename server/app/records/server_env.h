// ServerEnv: what the server calls outside itself, in one place: the protocol library, the host's
// name and address, and the clocks. The program fills it with the real functions once, before the
// status dialog runs (program_env.h); tests and benchmarks put their stand-ins in the same places. The
// server's logic and its dialogs reach the library, the host and the time through it only.
//
// A member the logic calls may be null, with the meaning given beside it, so that a test sets only
// what it looks at. The start-up's calls (start to stop, the host's name and address) have no null
// meaning: what runs the start-up sets them.
//
// Set on the GUI thread before the library starts and only read from then on, on the network thread
// too (peer_address).
#ifndef ARBITRIX_APP_SERVER_ENV_H
#define ARBITRIX_APP_SERVER_ENV_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "zrplink.h"

namespace arbitrix {

// How the server hands a raw message to the protocol library: zrp_server_send_message's signature.
// Returns 1 when the library queued its copy, 0 when it could not.
using SendMessageFunction = int (*)(const void* buffer, int length, int conn_id);
// How the server hands one raw message for several connections to the library at once:
// zrp_server_send_broadcast's signature. Returns 1 when the library queued it for every one, 0 when it
// could not.
using BroadcastFunction = int (*)(const void* buffer, int length, const int* conn_ids, int count);

// The room host_address needs: a dotted IPv4 address and its terminator.
inline constexpr std::size_t DOTTED_ADDRESS_BYTES = 16;

struct ServerEnv {
    // The library in server mode, as the status dialog's start-up and the program's end call it
    // (zrplink.h).
    int (*start)(const ZRP_OPTIONS* options) = nullptr;
    int (*convert_address)(const char* address, std::uint8_t format, std::uint16_t port) = nullptr;
    int (*set_rm)(const void* rm) = nullptr;
    int (*listen)() = nullptr;
    int (*stop)(std::uint32_t timeout_ms) = nullptr;
    // The library's send. Null sends nothing and every send is reported as failed.
    SendMessageFunction send = nullptr;
    // The library's send of one message to several connections. Null: a broadcast is handed over with
    // send, once for each recipient.
    BroadcastFunction send_broadcast = nullptr;
    // The peer's address of an accepted connection (network byte order), asked for on the network
    // thread while its ACCEPTED is delivered; 0 when unknown. Null: every address is 0.
    std::uint32_t (*peer_address)(std::int32_t connection_id) = nullptr;
    // The bytes the library holds for a connection, what waits to be written to it (intake.h, and the
    // status dialog's close); null: nothing is ever held.
    std::uint64_t (*library_held_bytes)(std::int32_t connection_id) = nullptr;
    // Of those, the bytes its socket would not take, held back while the client does not read what
    // it is sent (relays.h); null: nothing is ever held back.
    std::uint64_t (*blocked_bytes)(std::int32_t connection_id) = nullptr;
    // How long what the library holds for a connection has waited, in milliseconds (the age of its
    // oldest unwritten byte; relays.h and intake.h); null: nothing ever waits.
    std::uint32_t (*queued_age_ms)(std::int32_t connection_id) = nullptr;
    // Whether a connection waits for a slot, every slot being taken: 1 or 0 (slots.h); null: nobody
    // ever waits.
    int (*connections_waiting)() = nullptr;
    // The library's stage (zrplink.h): the server's answer for a staged connection (ZRP_STAGED_ADMIT,
    // _REFUSE or _WAIT) by its place and ticket, and the room the server has for a connection while no
    // slot is free (the connections it would close for one). Null (either): the library is not told.
    int (*name_staged)(int place, std::uint32_t ticket, int answer) = nullptr;
    void (*set_stage_room)(int room) = nullptr;
    // The library's hold on what one handling step sends (HeldSends in outgoing.h), and its release.
    // Null (either): nothing is held.
    void (*hold_sends)() = nullptr;
    void (*release_sends)() = nullptr;

    // The machine's host name into buffer, terminated; 0 when it has one.
    int (*host_name)(char* buffer, std::size_t size) = nullptr;
    // The first IPv4 address of a host name, in dotted form, into buffer (DOTTED_ADDRESS_BYTES are
    // enough); 0 when it has one.
    int (*host_address)(const char* host, char* buffer, std::size_t size) = nullptr;

    // The calendar clock of the deadlines (server_now); null reads std::time.
    std::time_t (*clock)() = nullptr;
    // A steady clock in milliseconds for the budgets' rates and the close's drain
    // (server_milliseconds); null reads std::chrono::steady_clock.
    std::int64_t (*milliseconds)() = nullptr;
    // The calling thread's processor time in microseconds, what answering a message cost beyond its
    // bytes (intake.h); null: never counted.
    std::int64_t (*processor_microseconds)() = nullptr;
};

// The server's env: what the program installed, with what a test changed in it since. Every member is
// null at process start and after reset_server_state.
ServerEnv& server_env();
// Puts env in place of the one before: the program does it once, before the status dialog runs.
void install_server_env(const ServerEnv& env);

// The current calendar time in whole seconds, from ServerEnv::clock.
std::time_t server_now();
// The steady clock in milliseconds, from ServerEnv::milliseconds.
std::int64_t server_milliseconds();
// The processor time of the calling thread in microseconds (ServerEnv::processor_microseconds); 0, never
// advancing, when the env does not tell it.
std::int64_t processor_microseconds();

}  // namespace arbitrix

#endif
