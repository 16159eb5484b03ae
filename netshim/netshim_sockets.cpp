// netshim's socket calls: making, connecting, binding, listening on, accepting, sending on,
// receiving on, shutting down and closing IPv4 TCP stream sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netshim_internal.h"

using namespace netshim;

namespace {

// and a connection. Gives the descriptor to call on, or false with the error set.
bool transfer_fd(Net& n, SOCKET id, const void* buf, int len, int flags, int* fd) EXCLUDES(n.m) {
    // The lock is held only while checking. The caller runs send or recv on the returned
    // descriptor after the lock is released, so a blocking transfer does not stall calls on other
    // sockets.
    locks::MutexLock lock(&n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return false;
    }
    // Any nonzero flags value is refused.
    if (flags != 0) {
        set_error(WSAEOPNOTSUPP);
        return false;
    }
    // A zero-length transfer with a null buffer is allowed.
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

// Copies the caller's bytes into an aligned local instead of casting the pointer. Port and address
// pass through unchanged, since both are already in network byte order. A namelen below
// sizeof(NSHM_SOCKADDR_IN), such as 8, fails with WSAEFAULT.
bool to_sockaddr(const NSHM_SOCKADDR* name, int namelen, sockaddr_in* out) {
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

}  // namespace

extern "C" {

// Accepts only IPv4 stream sockets with protocol 0 or TCP, and no protocol info or group; flags
// are ignored. Each new socket takes the next value of n.next as its id. The record starts with
// the defaults of Sock.
SOCKET nshm_WSASocket(int af, int type, int protocol, void* protocol_info, unsigned group, uint32_t flags) {
    (void)flags;
    Net& n = net();
    locks::MutexLock lock(&n.m);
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
    // SOCK_CLOEXEC keeps the descriptor from passing to programs started by exec.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        set_error(map_errno(errno));
        return INVALID_SOCKET;
    }
    send_at_once(fd);
    auto s = std::make_unique<Sock>();
    s->id = n.next++;
    s->fd = fd;
    SOCKET id = s->id;
    // The map owns the record. Erasing it in nshm_closesocket destroys the record.
    n.socks.emplace(id, std::move(s));
    return id;
}

int nshm_ioctlsocket(SOCKET id, long cmd, unsigned long* argp) {
    Net& n = net();
    locks::MutexLock lock(&n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return SOCKET_ERROR;
    }
    if (argp == nullptr) {
        return fail(WSAEFAULT);
    }
    // cmd is compared after conversion to 32 bits.
    if ((uint32_t)cmd == NSHM_FIONBIO) {
        bool on = *argp != 0;
        // Turning blocking mode back on is refused with WSAEINVAL while any events are registered.
        if (!on && s->registered != 0) {
            return fail(WSAEINVAL);
        }
        // The current flags are read first, so only O_NONBLOCK changes.
        int flags = fcntl(s->fd, F_GETFL);
        if (flags < 0 || fcntl(s->fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
            return fail(map_errno(errno));
        }
        s->non_blocking = on;
        return 0;
    }
    // Gives the bytes the system holds unread, or 0 when the socket is not connected.
    if ((uint32_t)cmd == NSHM_FIONREAD) {
        *argp = s->state == SockState::connected ? (unsigned long)unread_bytes(*s) : 0;
        return 0;
    }
    return fail(WSAEINVAL);
}

int nshm_closesocket(SOCKET id) {
    Net& n = net();
    locks::MutexLock lock(&n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return SOCKET_ERROR;
    }
    // close_sock detaches the event, discards unread input on a connected socket and closes the
    // descriptor. After the erase, any later call with this id fails with WSAENOTSOCK.
    close_sock(*s);
    n.socks.erase(id);
    return 0;
}

int nshm_connect(SOCKET id, const NSHM_SOCKADDR* name, int namelen) {
    Net& n = net();
    sockaddr_in sa;
    int fd;
    {
        locks::MutexLock lock(&n.m);
        Sock* s = started_sock(n, id);
        if (s == nullptr || !to_sockaddr(name, namelen, &sa)) {
            return SOCKET_ERROR;
        }
        // A connect that is under way, done, or on a listener is refused before the system is
        // asked.
        if (s->state == SockState::connecting) {
            return fail(WSAEALREADY);
        }
        if (s->state == SockState::connected) {
            return fail(WSAEISCONN);
        }
        if (s->state == SockState::listening) {
            return fail(WSAEINVAL);
        }
        // The descriptor is copied out under the lock so that connect can run after the lock is
        // released.
        fd = s->fd;
    }
    // A blocking socket's connect must not hold the layer's lock.
    int r = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    // errno is saved before the lock is taken, because taking the lock may change it.
    int e = errno;
    locks::MutexLock lock(&n.m);
    // The record is looked up again, because the socket may have been closed while connect ran.
    Sock* s = find(n, id);
    if (s == nullptr) {
        return fail(WSAENOTSOCK);
    }
    // An immediate success can happen on loopback. resolve_connect records CONNECT and WRITE if
    // they are registered, signals the event, and the kick runs only if the poll interest changed.
    if (r == 0) {
        const short before = interest(*s);
        signal_if(*s, resolve_connect(*s, 0));
        kick_if_changed(*s, before);
        return 0;
    }
    // The socket now waits for POLLOUT through interest. The kick makes waits ask for it, and
    // evaluate later resolves the connect.
    if (e == EINPROGRESS) {
        s->state = SockState::connecting;
        kick(*s);
        return fail(WSAEWOULDBLOCK);
    }
    // An immediate failure, such as ECONNREFUSED, is returned with its mapped code, and the state
    // is left as it was.
    return fail(map_errno(e, s));
}

int nshm_bind(SOCKET id, const NSHM_SOCKADDR* name, int namelen) {
    Net& n = net();
    locks::MutexLock lock(&n.m);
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
    locks::MutexLock lock(&n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return SOCKET_ERROR;
    }
    // Listening again on a listener is allowed. A connecting, connected or failed socket is
    // refused with WSAEISCONN.
    if (s->state != SockState::fresh && s->state != SockState::listening) {
        return fail(WSAEISCONN);
    }
    if (listen(s->fd, backlog) != 0) {
        return fail(map_errno(errno, s));
    }
    s->state = SockState::listening;
    // Arming ACCEPT makes interest ask for POLLIN. The kick lets running waits pick that up.
    s->accept_armed = true;
    kick(*s);
    return 0;
}

SOCKET nshm_accept(SOCKET id, NSHM_SOCKADDR* addr, int* addrlen) {
    Net& n = net();
    int fd;
    bool non_blocking;
    {
        locks::MutexLock lock(&n.m);
        Sock* s = started_sock(n, id);
        if (s == nullptr) {
            return INVALID_SOCKET;
        }
        if (s->state != SockState::listening) {
            set_error(WSAEINVAL);
            return INVALID_SOCKET;
        }
        // The address buffer is checked before accepting, so a connection is never taken and then
        // lost to a bad buffer.
        if (addr != nullptr && (addrlen == nullptr || *addrlen < (int)sizeof(NSHM_SOCKADDR_IN))) {
            set_error(WSAEFAULT);
            return INVALID_SOCKET;
        }
        fd = s->fd;
        non_blocking = s->non_blocking;
    }
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    // Linux does not pass the listener's non-blocking mode on; the accepted socket gets it here.
    int nfd = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0));
    int e = errno;
    locks::MutexLock lock(&n.m);
    // If the listener was closed while accept4 ran, the new connection is closed here so its
    // descriptor is not leaked.
    Sock* s = find(n, id);
    if (s == nullptr) {
        if (nfd >= 0) {
            close(nfd);
        }
        set_error(WSAENOTSOCK);
        return INVALID_SOCKET;
    }
    const short before = interest(*s);
    // ACCEPT is armed again after every attempt, successful or not, so a connection that is still
    // queued records ACCEPT again.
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
    // The accepted socket starts connected with no events registered. It keeps the listener's
    // blocking mode, matching the accept4 flag above.
    a->state = SockState::connected;
    a->non_blocking = non_blocking;
    // The peer's port and address are copied into the caller's layout, still in network byte
    // order.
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
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE instead of raising SIGPIPE.
    ssize_t r = send(fd, buf, (size_t)len, MSG_NOSIGNAL);
    int e = errno;
    locks::MutexLock lock(&n.m);
    Sock* s = find(n, id);
    if (s == nullptr) {
        return fail(WSAENOTSOCK);
    }
    if (r < 0) {
        // A send that would block arms WRITE, so the wait polls for POLLOUT and records WRITE
        // once, when room returns.
        if (e == EAGAIN || e == EWOULDBLOCK) {
            const short before = interest(*s);
            s->write_armed = true;
            kick_if_changed(*s, before);
        } else if (e == ECONNRESET) {
            // reset_seen lets a later CLOSE report WSAECONNRESET even when SO_ERROR is already
            // clear.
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
    // recv is always called with flags 0, since transfer_fd refuses anything else.
    ssize_t r = recv(fd, buf, (size_t)len, 0);
    int e = errno;
    locks::MutexLock lock(&n.m);
    Sock* s = find(n, id);
    if (s == nullptr) {
        return fail(WSAENOTSOCK);
    }
    // Every receive arms READ again.
    const short before = interest(*s);
    // Clearing read_seen and arming READ lets the next poll record READ again while bytes remain.
    // For example, after reading 3 of 10 bytes, READ comes back for the other 7.
    s->read_armed = true;
    s->read_seen = false;
    kick_if_changed(*s, before);
    if (r < 0) {
        if (e == ECONNRESET) {
            s->reset_seen = true;
        }
        return fail(map_errno(e, s));
    }
    return (int)r;
}

int nshm_shutdown(SOCKET id, int how) {
    Net& n = net();
    locks::MutexLock lock(&n.m);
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
    // send_shut makes a later EPIPE map to WSAESHUTDOWN rather than WSAECONNABORTED.
    if (how != NSHM_SD_RECEIVE) {
        s->send_shut = true;
    }
    s->read_seen = false;  // look at the unread data again
    return 0;
}

}  // extern "C"
