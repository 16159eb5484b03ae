// The socket records of netshim: error codes, the recording of network events and the wait source
// through which the waits of the platform layer drive it.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "netshim_internal.h"

namespace netshim {

Net& net() {
    static Net* n = new Net;  // lives as long as the process
    return *n;
}

thread_local int t_error = 0;

void set_error(int code) {
    t_error = code;
    SetLastError((DWORD)code);
}

int fail(int code) {
    set_error(code);
    return SOCKET_ERROR;
}

int map_errno(int e, const Sock* s) {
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

namespace {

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

}  // namespace

// Records a registered event with its error code. Returns true when it was recorded.
bool record(Sock& s, long bit, int code) {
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
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return errno;
    }
    return err;
}

// Small sends go out at once: the library writes a message, or the few queued together, per send,
// and holding a send back until the peer acknowledges the one before stalls a burst for the peer's
// delayed acknowledgement.
void send_at_once(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int unread_bytes(const Sock& s) {
    int n = 0;
    if (ioctl(s.fd, FIONREAD, &n) != 0) {
        return 0;
    }
    return n;
}

// A connect has resolved with the system error err.
bool resolve_connect(Sock& s, int err) {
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
    const short trouble = POLLERR | POLLHUP;
    switch (s.state) {
        case SockState::listening:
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
                    s.read_seen = (s.pending & FD_READ) != 0;
                } else {
                    // Nothing left to read and the stream has ended (or failed): the close, once.
                    int err = socket_error(s);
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

Sock* find(Net& n, SOCKET id) REQUIRES(n.m) {
    auto it = n.socks.find(id);
    return it == n.socks.end() ? nullptr : it->second.get();
}

namespace {

int source_prepare(uintptr_t context, short* poll_events) {
    Net& n = net();
    locks::MutexLock lock(&n.m);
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

void source_update(uintptr_t context, short poll_revents) {
    Net& n = net();
    locks::MutexLock lock(&n.m);
    Sock* s = find(n, (SOCKET)context);
    if (s == nullptr) {
        return;
    }
    // Only what the socket was watched for counts (the descriptor may have been replaced).
    short m = interest(*s);
    if (m == 0) {
        return;
    }
    signal_if(*s, evaluate(*s, poll_revents & (m | POLLERR | POLLHUP)));
}

}  // namespace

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

void detach(Sock& s) {
    if (s.event != nullptr) {
        w32_event_detach_source(s.event, (uintptr_t)s.id);
    }
    s.event = nullptr;
    s.registered = 0;
    s.pending = 0;
    s.read_seen = false;
}

namespace {

// Discards unread input, so that closing sends the end of the stream rather than a reset and the
// peer still receives everything written before.
void discard_input(int fd) {
    char buf[4096];
    for (int i = 0; i < 256; ++i) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) {
            break;
        }
    }
}

}  // namespace

void close_sock(Sock& s) {
    detach(s);
    if (s.fd >= 0) {
        if (s.state == SockState::connected) {
            discard_input(s.fd);
        }
        close(s.fd);
        s.fd = -1;
    }
}

Sock* started_sock(Net& n, SOCKET id) REQUIRES(n.m) {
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

bool layer_started() {
    Net& n = net();
    locks::MutexLock lock(&n.m);
    if (n.starts == 0) {
        set_error(WSANOTINITIALISED);
        return false;
    }
    return true;
}

}  // namespace netshim
