// The internals of netshim shared by its source files: the socket records of the layer, their error
// codes, and the recording of network events that the waits of the platform layer drive. Not part of
// the library's interface (netshim.h is); the library exports none of it.
//
// Each socket keeps its recorded events and the arming of the edge-like ones: READ is armed again by
// every receive, ACCEPT by every accept, WRITE by a send that would block (or took only part of its
// bytes). The socket's registration hooks it into the waits of the platform layer as a wait source:
// a wait asks prepare() which poll events could record something now and hands what poll saw to
// update(), which records the events and sets the socket's event object. Descriptors with nothing to
// record are left out of the poll, so nothing spins on a level that has already been reported.
// A wait may keep what prepare() gave until it is told otherwise, so every change of those poll
// events outside update() kicks the socket's event (kick_if_changed).
#ifndef NETSHIM_INTERNAL_H
#define NETSHIM_INTERNAL_H

#include <poll.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "locks.h"
#include "netshim.h"

namespace netshim {

enum class SockState { fresh, listening, connecting, connected, failed };

constexpr long k_supported_events = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

struct Sock {
    SOCKET id = INVALID_SOCKET;
    int fd = -1;
    SockState state = SockState::fresh;
    bool non_blocking = false;

    WSAEVENT event = nullptr;
    long registered = 0;
    long pending = 0;
    int errors[FD_MAX_EVENTS] = {};

    bool read_armed = true;
    bool read_seen = false;  // the recorded READ saw unread data, and nothing was received since
    bool accept_armed = true;
    bool write_armed = false;
    bool close_recorded = false;
    bool reset_seen = false;
    bool send_shut = false;
};

// The layer's state, and every socket's record in socks, under m.
struct Net {
    locks::Mutex m;
    int starts GUARDED_BY(m) = 0;
    std::unordered_map<SOCKET, std::unique_ptr<Sock>> socks GUARDED_BY(m);
    std::unordered_set<WSAEVENT> events GUARDED_BY(m);
    SOCKET next GUARDED_BY(m) = 0x200;
};

// The layer's one record, which lives as long as the process.
Net& net();

// The calling thread's error code, for nshm_WSAGetLastError.
extern thread_local int t_error;

// Sets the thread's error code (also as its GetLastError).
void set_error(int code);
// Sets the error code and gives SOCKET_ERROR.
int fail(int code);
// The error code of a system errno.
int map_errno(int e, const Sock* s = nullptr);

// Records a registered event with its error code. Returns true when it was recorded.
bool record(Sock& s, long bit, int code);
// Sets the socket's event object when something was recorded.
void signal_if(Sock& s, bool recorded);
// The peer's pending socket error, taken from the socket.
int socket_error(const Sock& s);
// Small sends go out at once (no delay for the peer's acknowledgement of the one before).
void send_at_once(int fd);
// The bytes that can be received without waiting.
int unread_bytes(const Sock& s);
// A connect has resolved with the system error err.
bool resolve_connect(Sock& s, int err);
// The poll events that could record something now; 0 when none.
short interest(const Sock& s);
// Records what poll saw on the socket. Returns true when an event was recorded.
bool evaluate(Sock& s, short revents);

Sock* find(Net& n, SOCKET id) REQUIRES(n.m);
// The wait source through which a registered socket takes part in the waits on its event object.
extern const W32_WAIT_SOURCE k_source;
// Tells the waits on the socket's event that its interest changed.
void kick(const Sock& s);
// Kicks only when the poll events of the socket differ from before (a wait asks them again).
void kick_if_changed(const Sock& s, short before);
// Ends the socket's registration: no event object, nothing registered or recorded.
void detach(Sock& s);
// Ends the registration and closes the descriptor, sending the end of the stream to a peer.
void close_sock(Sock& s);
// Looks up a socket of a started layer, setting the error otherwise.
Sock* started_sock(Net& n, SOCKET id) REQUIRES(n.m);
// True when the layer is started; otherwise false with the error set.
bool layer_started();

}  // namespace netshim

#endif
