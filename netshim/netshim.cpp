// netshim: the nshm_ socket functions over POSIX sockets, with network events recorded the way the
// library expects them.
//
// Each socket keeps its recorded events and the arming of the edge-like ones: READ is armed again by
// every receive, ACCEPT by every accept, WRITE by a send that would block (or took only part of its
// bytes). The socket's registration hooks it into the waits of the platform layer as a wait source:
// a wait asks prepare() which poll events could record something now and hands what poll saw to
// update(), which records the events and sets the socket's event object. Descriptors with nothing to
// record are left out of the poll, so nothing spins on a level that has already been reported.
// A wait may keep what prepare() gave until it is told otherwise, so every change of those poll
// events outside update() kicks the socket's event (kick_if_changed).

#include "netshim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// A socket starts fresh. listen makes it listening, and connect makes it connecting or connected
// at once. A connect that resolves with an error leaves it failed, and connect may then be tried
// again. accept creates sockets that are already connected.
enum class SockState { fresh, listening, connecting, connected, failed };

// Bits outside this set are dropped when a socket is registered.
constexpr long k_supported_events = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// State for one socket, reached through its SOCKET id; every field is read and changed only with
// Net::m held.
struct Sock {
    SOCKET id = INVALID_SOCKET;
    int fd = -1;
    SockState state = SockState::fresh;
    bool non_blocking = false;

    WSAEVENT event = nullptr;
    // registered holds the bits asked for, and pending the ones recorded since the last
    // enumeration. errors holds each recorded event's code, by bit index.
    long registered = 0;
    long pending = 0;
    int errors[FD_MAX_EVENTS] = {};

    // An armed event can be recorded once. Recording disarms it until a receive, an accept or a
    // send that blocks arms it again.
    bool read_armed = true;
    bool read_seen = false;  // the recorded READ saw unread data, and nothing was received since
    bool accept_armed = true;
    bool write_armed = false;
    // close_recorded stops all further input watching once the close is recorded. reset_seen keeps
    // a reset met by a send or receive as the code of the later close. send_shut marks a shutdown
    // of sending, for the mapping of EPIPE.
    bool close_recorded = false;
    bool reset_seen = false;
    bool send_shut = false;
};

// A process-wide table of sockets and created events, guarded by m. starts counts startups not yet
// cleaned up, and each new socket takes next as its id and increments it.
struct Net {
    std::mutex m;
    int starts = 0;
    std::unordered_map<SOCKET, std::unique_ptr<Sock>> socks;
    std::unordered_set<WSAEVENT> events;
    SOCKET next = 0x200;
};

Net& net() {
    // The table is never deleted, so it is still there for calls made while the process shuts
    // down.
    static Net* n = new Net;  // lives as long as the process
    return *n;
}

// Kept per thread, as WSAGetLastError reads it; set_error also passes the code on to the platform
// layer's last error.
thread_local int t_error = 0;

void set_error(int code) {
    t_error = code;
    SetLastError((DWORD)code);
}

int fail(int code) {
    set_error(code);
    return SOCKET_ERROR;
}

// Maps a POSIX errno to the Winsock code. EINPROGRESS counts as would-block, and anything unlisted
// becomes WSAEINVAL. EPIPE depends on whether this socket has shut down its sending side.
int map_errno(int e, const Sock* s = nullptr) {
    switch (e) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EALREADY:
            return WSAEALREADY;
        case EINTR:
            return WSAEINTR;
        case EBADF:
            return WSAENOTSOCK;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
            return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EPFNOSUPPORT:
            return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case EPIPE:
            return (s != nullptr && s->send_shut) ? WSAESHUTDOWN : WSAECONNABORTED;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            return WSAEINVAL;
    }
}

// Gives the slot in Sock::errors for one event bit; anything other than the first four bits lands
// on the close slot.
int bit_index(long bit) {
    switch (bit) {
        case FD_READ:
            return FD_READ_BIT;
        case FD_WRITE:
            return FD_WRITE_BIT;
        case FD_ACCEPT:
            return FD_ACCEPT_BIT;
        case FD_CONNECT:
            return FD_CONNECT_BIT;
        default:
            return FD_CLOSE_BIT;
    }
}

// Records a registered event with its error code. Returns true when it was recorded.
bool record(Sock& s, long bit, int code) {
    // An event that is not registered is dropped, not held for later. Recording the same event
    // twice keeps one bit and the last code.
    if ((s.registered & bit) == 0) {
        return false;
    }
    s.pending |= bit;
    s.errors[bit_index(bit)] = code;
    return true;
}

void signal_if(Sock& s, bool recorded) {
    if (recorded && s.event != nullptr) {
        SetEvent(s.event);
    }
}

// The peer's pending socket error, taken from the socket.
int socket_error(const Sock& s) {
    // Reading SO_ERROR also clears it. When getsockopt itself fails, its errno is returned
    // instead.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return errno;
    }
    return err;
}

// Small sends go out at once: the library writes one message per send, and holding a message back
// until the peer acknowledges the one before stalls a burst for the peer's delayed acknowledgement.
void send_at_once(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int unread_bytes(const Sock& s) {
    int n = 0;
    // A failing ioctl counts as nothing unread.
    if (ioctl(s.fd, FIONREAD, &n) != 0) {
        return 0;
    }
    return n;
}

// A connect has resolved with the system error err.
bool resolve_connect(Sock& s, int err) {
    // Success records CONNECT and WRITE together, since a connected socket can send at once, and
    // WRITE then stays disarmed until a send blocks. Failure records only CONNECT, with the mapped
    // code.
    bool recorded = false;
    if (err == 0) {
        s.state = SockState::connected;
        recorded |= record(s, FD_CONNECT, 0);
        recorded |= record(s, FD_WRITE, 0);
        s.write_armed = false;
        s.read_armed = true;
    } else {
        s.state = SockState::failed;
        recorded |= record(s, FD_CONNECT, map_errno(err));
    }
    return recorded;
}

// The poll events that could record something now; 0 when none.
short interest(const Sock& s) {
    // Unregistered or closed sockets are never polled. A connecting socket always watches POLLOUT
    // to learn how the connect ends, even when CONNECT itself is not registered.
    if (s.registered == 0 || s.fd < 0) {
        return 0;
    }
    switch (s.state) {
        case SockState::listening:
            return ((s.registered & FD_ACCEPT) && s.accept_armed) ? POLLIN : 0;
        case SockState::connecting:
            return POLLOUT;
        case SockState::connected: {
            short m = 0;
            // READ and CLOSE share the input watch, since the close is also found through input,
            // and once the close is recorded input is never watched again. POLLRDHUP shows the
            // peer's end of stream even when no data comes with it.
            if (s.read_armed && !s.close_recorded && (s.registered & (FD_READ | FD_CLOSE))) {
                m |= POLLIN | POLLRDHUP;
            }
            if (s.write_armed && (s.registered & FD_WRITE)) {
                m |= POLLOUT;
            }
            return m;
        }
        default:
            return 0;
    }
}

// Records what poll saw on the socket. Returns true when an event was recorded.
bool evaluate(Sock& s, short revents) {
    bool recorded = false;
    // Error and hang-up resolve whatever is being waited for, so a failure is not missed when the
    // asked-for event never comes.
    const short trouble = POLLERR | POLLHUP;
    switch (s.state) {
        case SockState::listening:
            // A listener in error also records ACCEPT, so the accept call itself reports the
            // failure.
            if ((revents & (POLLIN | trouble)) && s.accept_armed) {
                recorded |= record(s, FD_ACCEPT, 0);
                s.accept_armed = false;
            }
            break;
        case SockState::connecting:
            if (revents & (POLLOUT | trouble)) {
                recorded |= resolve_connect(s, socket_error(s));
            }
            break;
        case SockState::connected: {
            if ((revents & (POLLOUT | trouble)) && s.write_armed && (s.registered & FD_WRITE)) {
                recorded |= record(s, FD_WRITE, 0);
                s.write_armed = false;
            }
            if ((revents & (POLLIN | POLLRDHUP | trouble)) && s.read_armed && !s.close_recorded) {
                // Input with the stream neither ended nor failed is data: a READ without asking the
                // socket. Only at the end of the stream is it asked whether data is still unread.
                const bool stream_ended = (revents & (POLLRDHUP | trouble)) != 0;
                if (stream_ended ? unread_bytes(s) > 0 : (revents & POLLIN) != 0) {
                    recorded |= record(s, FD_READ, 0);
                    s.read_armed = false;
                    // read_seen is set only when READ was really recorded, that is, registered.
                    // Only then is unread data known to exist, and enumeration skips its check.
                    s.read_seen = (s.pending & FD_READ) != 0;
                } else {
                    // Nothing left to read and the stream has ended (or failed): the close, once.
                    int err = socket_error(s);
                    // The close takes the socket's own error first, else a reset met earlier by a
                    // send or receive, else 0 for a graceful end; an EPIPE error reports as a
                    // reset. For example, if the peer ends its stream with 5 bytes unread, a READ
                    // comes first. Only after a receive re-arms READ and 0 bytes remain is the
                    // close recorded, with 0.
                    int code = err != 0 ? map_errno(err) : (s.reset_seen ? WSAECONNRESET : 0);
                    if (err == EPIPE) {
                        code = WSAECONNRESET;
                    }
                    recorded |= record(s, FD_CLOSE, code);
                    s.close_recorded = true;
                }
            }
            break;
        }
        default:
            break;
    }
    return recorded;
}

// The caller holds Net::m.
Sock* find(Net& n, SOCKET id) {
    auto it = n.socks.find(id);
    return it == n.socks.end() ? nullptr : it->second.get();
}

// The wait's query, where context is the SOCKET id given at attach time. It answers -1 when the
// socket is gone or has nothing to record, which keeps its descriptor out of the poll; otherwise
// it gives the fd and fills in the poll events.
int source_prepare(uintptr_t context, short* poll_events) {
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = find(n, (SOCKET)context);
    if (s == nullptr) {
        return -1;
    }
    short m = interest(*s);
    if (m == 0) {
        return -1;
    }
    *poll_events = m;
    return s->fd;
}

// Called with what poll returned for the descriptor; a socket closed since the poll is ignored.
void source_update(uintptr_t context, short poll_revents) {
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = find(n, (SOCKET)context);
    if (s == nullptr) {
        return;
    }
    // Only what the socket was watched for counts (the descriptor may have been replaced).
    short m = interest(*s);
    if (m == 0) {
        return;
    }
    // The error and hang-up bits always pass the mask, since poll reports them whether asked for
    // or not.
    signal_if(*s, evaluate(*s, poll_revents & (m | POLLERR | POLLHUP)));
}

// The callback pair handed to w32_event_attach_source.
const W32_WAIT_SOURCE k_source = {source_prepare, source_update};

// Tells the waits on the socket's event that its interest changed.
void kick(const Sock& s) {
    if (s.event != nullptr) {
        w32_event_kick(s.event);
    }
}

// Kicks only when the poll events of the socket differ from before (a wait asks them again).
void kick_if_changed(const Sock& s, short before) {
    if (interest(s) != before) {
        kick(s);
    }
}

// Unhooks the socket from its event and forgets its registration and anything recorded, so a new
// registration starts clean. Arming and error codes are left as they are.
void detach(Sock& s) {
    if (s.event != nullptr) {
        w32_event_detach_source(s.event, (uintptr_t)s.id);
    }
    s.event = nullptr;
    s.registered = 0;
    s.pending = 0;
    s.read_seen = false;
}

// Discards unread input, so that closing sends the end of the stream rather than a reset and the
// peer still receives everything written before.
void discard_input(int fd) {
    char buf[4096];
    // Makes at most 256 reads of 4096 bytes, 1 MiB in all. MSG_DONTWAIT stops the loop at the
    // first read that would block, and it also stops at the end of the stream or an error.
    for (int i = 0; i < 256; ++i) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) {
            break;
        }
    }
}

void close_sock(Sock& s) {
    // The socket is detached before its descriptor closes, so the closed descriptor is no longer
    // its event's source. Only connected sockets are drained.
    detach(s);
    if (s.fd >= 0) {
        if (s.state == SockState::connected) {
            discard_input(s.fd);
        }
        close(s.fd);
        s.fd = -1;
    }
}

// Looks up a socket of a started layer, setting the error otherwise.
Sock* started_sock(Net& n, SOCKET id) {
    // The start is checked before the id, so an unstarted layer reports WSANOTINITIALISED whatever
    // the id.
    if (n.starts == 0) {
        set_error(WSANOTINITIALISED);
        return nullptr;
    }
    Sock* s = find(n, id);
    if (s == nullptr) {
        set_error(WSAENOTSOCK);
    }
    return s;
}

// Checks a send or a receive before the call: a socket of a started layer, no flags, a sound buffer
// and a connection. Gives the descriptor to call on, or false with the error set.
bool transfer_fd(Net& n, SOCKET id, const void* buf, int len, int flags, int* fd) {
    // The lock is held only for the checks. The caller then sends or receives on the copied
    // descriptor without the lock, so a blocking transfer does not hold up other calls.
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return false;
    }
    if (flags != 0) {
        set_error(WSAEOPNOTSUPP);
        return false;
    }
    // A null buffer is allowed only with a zero length.
    if (len < 0 || (buf == nullptr && len > 0)) {
        set_error(WSAEFAULT);
        return false;
    }
    if (s->state != SockState::connected) {
        set_error(WSAENOTCONN);
        return false;
    }
    *fd = s->fd;
    return true;
}

bool to_sockaddr(const NSHM_SOCKADDR* name, int namelen, sockaddr_in* out) {
    // Only IPv4 is accepted. The port and address are copied as stored, so they must already be in
    // network order.
    if (name == nullptr || namelen < (int)sizeof(NSHM_SOCKADDR_IN)) {
        set_error(WSAEFAULT);
        return false;
    }
    NSHM_SOCKADDR_IN in;
    std::memcpy(&in, name, sizeof in);
    if (in.sin_family != NSHM_AF_INET) {
        set_error(WSAEAFNOSUPPORT);
        return false;
    }
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = in.sin_port;
    out->sin_addr.s_addr = in.sin_addr.s_addr;
    return true;
}

// One part of a dotted address: decimal, 0x hexadecimal or 0 octal. Advances p.
bool parse_part(const char*& p, uint64_t& value) {
    // The prefix picks the base: 0x or 0X for hexadecimal, a leading 0 for octal (so 0 alone is
    // octal zero), else decimal. A digit at or above the base fails, so 09 is refused, as is any
    // part above 32 bits. For example, 0x1F gives 31 and 010 gives 8. Parsing stops at the first
    // non-digit and leaves p on it.
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
        if (!isxdigit((unsigned char)*p)) {
            return false;
        }
    } else if (p[0] == '0') {
        base = 8;
    } else if (!isdigit((unsigned char)*p)) {
        return false;
    }
    value = 0;
    for (;; ++p) {
        int d;
        char c = *p;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        if (d >= base) {
            return false;
        }
        value = value * base + d;
        if (value > 0xFFFFFFFFu) {
            return false;
        }
    }
    return true;
}

// Backing for the HOSTENT handed out: addr_list points into addrs and h_name into name. All of it
// stays valid only until the same thread's next lookup that resolves.
struct HostStorage {
    std::string name;
    std::vector<uint32_t> addrs;
    std::vector<char*> addr_list;
    char* aliases[1] = {nullptr};
    NSHM_HOSTENT entry = {};
};

thread_local HostStorage t_host;

}  // namespace

extern "C" {

int nshm_WSAStartup(uint16_t version_requested, NSHM_WSADATA* data) {
    // The low byte is the major version and the high byte the minor. Versions below 2 are refused,
    // and the version used is the one asked for, capped at 2.2. For example, 0x0102 asks for 2.1
    // and gets 0x0102, while 0x0003 asks for 3.0 and gets 0x0202.
    int major = version_requested & 0xFF;
    int minor = (version_requested >> 8) & 0xFF;
    if (major < 2) {
        // This code is returned, not set as the last error.
        return WSAVERNOTSUPPORTED;
    }
    uint16_t used = (major > 2 || minor > 2) ? 0x0202 : (uint16_t)(2 | (minor << 8));
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = used;
        data->wHighVersion = 0x0202;
        std::snprintf(data->szDescription, sizeof data->szDescription, "netshim sockets");
        std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    }
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    // Each successful start needs its own cleanup.
    ++n.starts;
    return 0;
}

int nshm_WSACleanup(void) {
    Net& n = net();
    std::vector<WSAEVENT> events;
    {
        std::lock_guard<std::mutex> lock(n.m);
        if (n.starts == 0) {
            return fail(WSANOTINITIALISED);
        }
        // Only the last cleanup tears everything down. It closes every socket and every created
        // event, the events only after the lock is released.
        if (--n.starts > 0) {
            return 0;
        }
        for (auto& entry : n.socks) {
            close_sock(*entry.second);
        }
        n.socks.clear();
        events.assign(n.events.begin(), n.events.end());
        n.events.clear();
    }
    for (WSAEVENT e : events) {
        CloseHandle(e);
    }
    return 0;
}

WSAEVENT nshm_WSACreateEvent(void) {
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    if (n.starts == 0) {
        set_error(WSANOTINITIALISED);
        return WSA_INVALID_EVENT;
    }
    WSAEVENT e = CreateEvent(TRUE, FALSE);
    if (e == nullptr) {
        set_error(WSA_NOT_ENOUGH_MEMORY);
        return WSA_INVALID_EVENT;
    }
    // The event is kept here so the last cleanup can close it.
    n.events.insert(e);
    return e;
}

BOOL nshm_WSACloseEvent(WSAEVENT event) {
    Net& n = net();
    {
        std::lock_guard<std::mutex> lock(n.m);
        if (n.starts == 0) {
            set_error(WSANOTINITIALISED);
            return FALSE;
        }
        // The event is forgotten even when CloseHandle then fails.
        n.events.erase(event);
    }
    if (!CloseHandle(event)) {
        set_error(WSA_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

int nshm_WSAEventSelect(SOCKET id, WSAEVENT event, long network_events) {
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return SOCKET_ERROR;
    }
    // Any earlier registration is dropped first, so a call with no event or no supported bits just
    // unregisters the socket.
    detach(*s);
    network_events &= k_supported_events;
    if (event == nullptr || network_events == 0) {
        return 0;
    }
    // Registered sockets are always non-blocking, and ioctlsocket refuses to switch that off while
    // a registration stands.
    int flags = fcntl(s->fd, F_GETFL);
    if (flags < 0 || fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(map_errno(errno));
    }
    s->non_blocking = true;
    if (!w32_event_attach_source(event, &k_source, (uintptr_t)s->id)) {
        return fail(WSAEINVAL);
    }
    s->event = event;
    s->registered = network_events;
    // A new registration starts with no stale codes and with READ and ACCEPT armed, while WRITE
    // keeps its arming. The kick makes the waits on the event take up the new source.
    std::memset(s->errors, 0, sizeof s->errors);
    s->read_armed = true;
    s->accept_armed = true;
    kick(*s);
    return 0;
}

int nshm_WSAEnumNetworkEvents(SOCKET id, WSAEVENT event, NSHM_WSANETWORKEVENTS* network_events) {
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return SOCKET_ERROR;
    }
    if (network_events == nullptr) {
        return fail(WSAEFAULT);
    }
    // Look at the socket now, as a wait would; the waits hear of it when what is watched for
    // changes.
    const short before = interest(*s);
    // before is taken before evaluate can disarm anything, so kick_if_changed below sees every
    // change this call makes.
    short m = before;
    if (m != 0) {
        pollfd pfd = {s->fd, m, 0};
        // A zero timeout means only what is true right now gets recorded; the event is not
        // signalled from here.
        if (poll(&pfd, 1, 0) > 0) {
            evaluate(*s, pfd.revents & (m | POLLERR | POLLHUP));
        }
    }
    // A READ whose data has been received meanwhile is no longer news. Unread data only goes by
    // a receive, so a READ that saw data and had no receive since needs no look.
    if ((s->pending & FD_READ) && !s->read_seen && unread_bytes(*s) == 0) {
        s->pending &= ~FD_READ;
        s->read_armed = true;
    }
    std::memset(network_events, 0, sizeof *network_events);
    network_events->lNetworkEvents = s->pending;
    // Codes are copied only for the bits being reported; the rest stay 0.
    for (int i = 0; i < FD_MAX_EVENTS; ++i) {
        if (s->pending & (1L << i)) {
            network_events->iErrorCode[i] = s->errors[i];
        }
    }
    // Reporting consumes the events: what was recorded is cleared, and only new arming can record
    // it again.
    s->pending = 0;
    std::memset(s->errors, 0, sizeof s->errors);
    kick_if_changed(*s, before);
    // The event passed in is reset, whichever event it is; a null event skips this.
    if (event != nullptr) {
        ResetEvent(event);
    }
    return 0;
}

SOCKET nshm_WSASocket(int af, int type, int protocol, void* protocol_info, unsigned group, uint32_t flags) {
    (void)flags;
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    if (n.starts == 0) {
        set_error(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    if (af != NSHM_AF_INET) {
        set_error(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != NSHM_SOCK_STREAM) {
        set_error(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != NSHM_IPPROTO_TCP) {
        set_error(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol_info != nullptr || group != 0) {
        set_error(WSAEINVAL);
        return INVALID_SOCKET;
    }
    // Close-on-exec keeps the descriptor out of child processes.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        set_error(map_errno(errno));
        return INVALID_SOCKET;
    }
    send_at_once(fd);
    auto s = std::make_unique<Sock>();
    // Ids come from next and never from the descriptor.
    s->id = n.next++;
    s->fd = fd;
    SOCKET id = s->id;
    n.socks.emplace(id, std::move(s));
    return id;
}

int nshm_ioctlsocket(SOCKET id, long cmd, unsigned long* argp) {
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return SOCKET_ERROR;
    }
    if (argp == nullptr) {
        return fail(WSAEFAULT);
    }
    if ((uint32_t)cmd == NSHM_FIONBIO) {
        bool on = *argp != 0;
        // Blocking mode cannot come back while events are registered, since registration makes the
        // socket non-blocking.
        if (!on && s->registered != 0) {
            return fail(WSAEINVAL);
        }
        int flags = fcntl(s->fd, F_GETFL);
        if (flags < 0 || fcntl(s->fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
            return fail(map_errno(errno));
        }
        s->non_blocking = on;
        return 0;
    }
    if ((uint32_t)cmd == NSHM_FIONREAD) {
        *argp = s->state == SockState::connected ? (unsigned long)unread_bytes(*s) : 0;
        return 0;
    }
    return fail(WSAEINVAL);
}

int nshm_closesocket(SOCKET id) {
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return SOCKET_ERROR;
    }
    close_sock(*s);
    // The entry is erased only after its descriptor is closed, and since next only grows, its id
    // is not handed out again.
    n.socks.erase(id);
    return 0;
}

int nshm_connect(SOCKET id, const NSHM_SOCKADDR* name, int namelen) {
    Net& n = net();
    sockaddr_in sa;
    int fd;
    {
        std::lock_guard<std::mutex> lock(n.m);
        Sock* s = started_sock(n, id);
        if (s == nullptr || !to_sockaddr(name, namelen, &sa)) {
            return SOCKET_ERROR;
        }
        // Fresh and failed sockets may connect; these three states are refused.
        if (s->state == SockState::connecting) {
            return fail(WSAEALREADY);
        }
        if (s->state == SockState::connected) {
            return fail(WSAEISCONN);
        }
        if (s->state == SockState::listening) {
            return fail(WSAEINVAL);
        }
        fd = s->fd;
    }
    // A blocking socket's connect must not hold the layer's lock.
    int r = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    int e = errno;
    std::lock_guard<std::mutex> lock(n.m);
    // The socket may have been closed while connect ran without the lock.
    Sock* s = find(n, id);
    if (s == nullptr) {
        return fail(WSAENOTSOCK);
    }
    // An immediate connect resolves at once, recording CONNECT and WRITE just as a completed
    // asynchronous one would.
    if (r == 0) {
        const short before = interest(*s);
        signal_if(*s, resolve_connect(*s, 0));
        kick_if_changed(*s, before);
        return 0;
    }
    // While the connect is in progress, POLLOUT is now watched, so the waits are kicked, and the
    // caller gets WSAEWOULDBLOCK as Winsock reports it.
    if (e == EINPROGRESS) {
        s->state = SockState::connecting;
        kick(*s);
        return fail(WSAEWOULDBLOCK);
    }
    return fail(map_errno(e, s));
}

int nshm_bind(SOCKET id, const NSHM_SOCKADDR* name, int namelen) {
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = started_sock(n, id);
    sockaddr_in sa;
    if (s == nullptr || !to_sockaddr(name, namelen, &sa)) {
        return SOCKET_ERROR;
    }
    // An address left in TIME_WAIT by an earlier run may be reused; a live listener still refuses.
    int one = 1;
    setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return fail(map_errno(errno, s));
    }
    return 0;
}

int nshm_listen(SOCKET id, int backlog) {
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return SOCKET_ERROR;
    }
    // Listening again on a listener is allowed; connecting, connected and failed sockets are
    // refused.
    if (s->state != SockState::fresh && s->state != SockState::listening) {
        return fail(WSAEISCONN);
    }
    if (listen(s->fd, backlog) != 0) {
        return fail(map_errno(errno, s));
    }
    s->state = SockState::listening;
    s->accept_armed = true;
    kick(*s);
    return 0;
}

SOCKET nshm_accept(SOCKET id, NSHM_SOCKADDR* addr, int* addrlen) {
    Net& n = net();
    int fd;
    bool non_blocking;
    {
        std::lock_guard<std::mutex> lock(n.m);
        Sock* s = started_sock(n, id);
        if (s == nullptr) {
            return INVALID_SOCKET;
        }
        if (s->state != SockState::listening) {
            set_error(WSAEINVAL);
            return INVALID_SOCKET;
        }
        // Asking for the peer address needs room for a full IPv4 address; without an address,
        // addrlen may be null.
        if (addr != nullptr && (addrlen == nullptr || *addrlen < (int)sizeof(NSHM_SOCKADDR_IN))) {
            set_error(WSAEFAULT);
            return INVALID_SOCKET;
        }
        fd = s->fd;
        // non_blocking is copied so the accepted socket gets the listener's mode.
        non_blocking = s->non_blocking;
    }
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    // Linux does not pass the listener's non-blocking mode on; the accepted socket gets it here.
    int nfd = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0));
    int e = errno;
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = find(n, id);
    // If the listener was closed meanwhile, the new connection is closed rather than left without
    // an id.
    if (s == nullptr) {
        if (nfd >= 0) {
            close(nfd);
        }
        set_error(WSAENOTSOCK);
        return INVALID_SOCKET;
    }
    const short before = interest(*s);
    // The listener is armed again whether the accept worked or not, so further pending connections
    // are recorded again.
    s->accept_armed = true;
    kick_if_changed(*s, before);
    if (nfd < 0) {
        set_error(map_errno(e, s));
        return INVALID_SOCKET;
    }
    send_at_once(nfd);
    auto a = std::make_unique<Sock>();
    a->id = n.next++;
    a->fd = nfd;
    a->state = SockState::connected;
    // The accepted socket starts with no registration; its events must be selected on their own.
    a->non_blocking = non_blocking;
    if (addr != nullptr) {
        NSHM_SOCKADDR_IN out = {};
        out.sin_family = NSHM_AF_INET;
        out.sin_port = peer.sin_port;
        out.sin_addr.s_addr = peer.sin_addr.s_addr;
        std::memcpy(addr, &out, sizeof out);
        *addrlen = sizeof out;
    } else if (addrlen != nullptr) {
        *addrlen = sizeof(NSHM_SOCKADDR_IN);
    }
    SOCKET result = a->id;
    n.socks.emplace(result, std::move(a));
    return result;
}

int nshm_send(SOCKET id, const char* buf, int len, int flags) {
    Net& n = net();
    int fd;
    if (!transfer_fd(n, id, buf, len, flags, &fd)) {
        return SOCKET_ERROR;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a signal that would end
    // the process.
    ssize_t r = send(fd, buf, (size_t)len, MSG_NOSIGNAL);
    int e = errno;
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = find(n, id);
    if (s == nullptr) {
        return fail(WSAENOTSOCK);
    }
    if (r < 0) {
        // Only a send that would block arms WRITE. A reset is kept so that the later close reports
        // it.
        if (e == EAGAIN || e == EWOULDBLOCK) {
            const short before = interest(*s);
            s->write_armed = true;
            kick_if_changed(*s, before);
        } else if (e == ECONNRESET) {
            s->reset_seen = true;
        }
        return fail(map_errno(e, s));
    }
    if (r < len) {
        // The buffer is full: room returning is worth a WRITE, as after a send that would block.
        const short before = interest(*s);
        s->write_armed = true;
        kick_if_changed(*s, before);
    }
    return (int)r;
}

int nshm_recv(SOCKET id, char* buf, int len, int flags) {
    Net& n = net();
    int fd;
    if (!transfer_fd(n, id, buf, len, flags, &fd)) {
        return SOCKET_ERROR;
    }
    ssize_t r = recv(fd, buf, (size_t)len, 0);
    int e = errno;
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = find(n, id);
    if (s == nullptr) {
        return fail(WSAENOTSOCK);
    }
    // Every receive arms READ again.
    const short before = interest(*s);
    s->read_armed = true;
    // read_seen is cleared after any result, end of stream and errors included, so the next
    // enumeration checks whether its READ is still news.
    s->read_seen = false;
    kick_if_changed(*s, before);
    if (r < 0) {
        // As in send, a reset met here becomes the code of the later close.
        if (e == ECONNRESET) {
            s->reset_seen = true;
        }
        return fail(map_errno(e, s));
    }
    return (int)r;
}

int nshm_shutdown(SOCKET id, int how) {
    Net& n = net();
    std::lock_guard<std::mutex> lock(n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return SOCKET_ERROR;
    }
    int sys_how;
    switch (how) {
        case NSHM_SD_RECEIVE:
            sys_how = SHUT_RD;
            break;
        case NSHM_SD_SEND:
            sys_how = SHUT_WR;
            break;
        case NSHM_SD_BOTH:
            sys_how = SHUT_RDWR;
            break;
        default:
            return fail(WSAEINVAL);
    }
    if (shutdown(s->fd, sys_how) != 0) {
        return fail(map_errno(errno, s));
    }
    // Sending is shut for SEND and BOTH, which makes a later EPIPE map to WSAESHUTDOWN.
    if (how != NSHM_SD_RECEIVE) {
        s->send_shut = true;
    }
    s->read_seen = false;  // look at the unread data again
    return 0;
}

int nshm_WSAGetLastError(void) { return t_error; }

int nshm_gethostname(char* name, int namelen) {
    {
        Net& n = net();
        std::lock_guard<std::mutex> lock(n.m);
        if (n.starts == 0) {
            return fail(WSANOTINITIALISED);
        }
    }
    if (name == nullptr || namelen <= 0) {
        return fail(WSAEFAULT);
    }
    char local[256];
    if (gethostname(local, sizeof local) != 0) {
        return fail(WSAENETDOWN);
    }
    // The name is terminated by force in case it filled the buffer.
    local[sizeof local - 1] = '\0';
    size_t len = std::strlen(local);
    // The buffer must hold the name and its terminator, so a name of 4 characters needs a namelen
    // of 5 or more.
    if ((int)len + 1 > namelen) {
        return fail(WSAEFAULT);
    }
    std::memcpy(name, local, len + 1);
    return 0;
}

NSHM_HOSTENT* nshm_gethostbyname(const char* name) {
    {
        Net& n = net();
        std::lock_guard<std::mutex> lock(n.m);
        if (n.starts == 0) {
            set_error(WSANOTINITIALISED);
            return nullptr;
        }
    }
    char local[256];
    // A null name looks up this host.
    if (name == nullptr) {
        if (gethostname(local, sizeof local) != 0) {
            set_error(WSANO_RECOVERY);
            return nullptr;
        }
        local[sizeof local - 1] = '\0';
        name = local;
    }
    addrinfo hints = {};
    // Only IPv4 stream addresses are asked for, along with the canonical name, which becomes
    // h_name when present; otherwise the name asked for is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        // Each resolver failure maps to the nearest host lookup code, and unlisted failures map to
        // WSANO_RECOVERY.
        switch (rc) {
            case EAI_NONAME:
                set_error(WSAHOST_NOT_FOUND);
                break;
            case EAI_AGAIN:
                set_error(WSATRY_AGAIN);
                break;
#ifdef EAI_NODATA
            case EAI_NODATA:
                set_error(WSANO_DATA);
                break;
#endif
#ifdef EAI_ADDRFAMILY
            case EAI_ADDRFAMILY:
                set_error(WSANO_DATA);
                break;
#endif
            default:
                set_error(WSANO_RECOVERY);
                break;
        }
        return nullptr;
    }
    HostStorage& h = t_host;
    h.name = (res->ai_canonname != nullptr) ? res->ai_canonname : name;
    h.addrs.clear();
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // Only IPv4 entries of full size count, each address once, in the order the resolver gave
        // them.
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        uint32_t a = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (uint32_t b : h.addrs) {
            seen = seen || a == b;
        }
        if (!seen) {
            h.addrs.push_back(a);
        }
    }
    freeaddrinfo(res);
    // Resolving to no IPv4 address fails with WSANO_DATA.
    if (h.addrs.empty()) {
        set_error(WSANO_DATA);
        return nullptr;
    }
    h.addr_list.clear();
    // The list is built after addrs stops growing, so its pointers stay valid, and it ends with a
    // null.
    for (uint32_t& a : h.addrs) {
        h.addr_list.push_back(reinterpret_cast<char*>(&a));
    }
    h.addr_list.push_back(nullptr);
    h.aliases[0] = nullptr;
    h.entry.h_name = &h.name[0];
    h.entry.h_aliases = h.aliases;
    h.entry.h_addrtype = NSHM_AF_INET;
    h.entry.h_length = 4;
    h.entry.h_addr_list = h.addr_list.data();
    return &h.entry;
}

uint32_t nshm_inet_addr(const char* cp) {
    // Accepts the forms a, a.b, a.b.c and a.b.c.d, each part decimal, octal or hexadecimal, with
    // the last part filling all remaining bytes. For example, 10.1 puts 10 in the top byte and 1
    // in the low 24 bits, giving 0x0A000001, which is returned in network order.
    if (cp == nullptr || *cp == '\0') {
        return NSHM_INADDR_NONE;
    }
    uint64_t parts[4];
    int count = 0;
    const char* p = cp;
    for (;;) {
        // A fifth part fails, and so does an empty part, which covers a trailing or doubled dot.
        if (count == 4 || !parse_part(p, parts[count])) {
            return NSHM_INADDR_NONE;
        }
        ++count;
        if (*p == '.') {
            ++p;
            continue;
        }
        // Anything other than a dot or the end after a part is refused, spaces included.
        if (*p != '\0') {
            return NSHM_INADDR_NONE;
        }
        break;
    }
    uint64_t value = 0;
    switch (count) {
        case 1:
            value = parts[0];
            break;
        case 2:
            if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return NSHM_INADDR_NONE;
            value = (parts[0] << 24) | parts[1];
            break;
        case 3:
            if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return NSHM_INADDR_NONE;
            value = (parts[0] << 24) | (parts[1] << 16) | parts[2];
            break;
        default:
            for (int i = 0; i < 4; ++i) {
                if (parts[i] > 0xFF) return NSHM_INADDR_NONE;
            }
            value = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
            break;
    }
    // The value is built in host order and turned into network order only here.
    return htonl((uint32_t)value);
}

uint16_t nshm_htons(uint16_t host_short) { return htons(host_short); }

uint16_t nshm_ntohs(uint16_t net_short) { return ntohs(net_short); }

}  // extern "C"
