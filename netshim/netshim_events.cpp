// netshim: the nshm_ socket functions over POSIX sockets, with network events recorded the way the
// library expects them (netshim_internal.h tells how). This file: starting and cleaning up the layer,
// event objects, the registration of network events and their reports, the thread's error code.
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "netshim_internal.h"

using namespace netshim;

extern "C" {

int nshm_WSAStartup(uint16_t version_requested, NSHM_WSADATA* data) {
    int major = version_requested & 0xFF;
    int minor = (version_requested >> 8) & 0xFF;
    if (major < 2) {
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
    locks::MutexLock lock(&n.m);
    ++n.starts;
    return 0;
}

int nshm_WSACleanup(void) {
    Net& n = net();
    std::vector<WSAEVENT> events;
    {
        locks::MutexLock lock(&n.m);
        if (n.starts == 0) {
            return fail(WSANOTINITIALISED);
        }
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
    locks::MutexLock lock(&n.m);
    if (n.starts == 0) {
        set_error(WSANOTINITIALISED);
        return WSA_INVALID_EVENT;
    }
    WSAEVENT e = CreateEvent(TRUE, FALSE);
    if (e == nullptr) {
        set_error(WSA_NOT_ENOUGH_MEMORY);
        return WSA_INVALID_EVENT;
    }
    n.events.insert(e);
    return e;
}

BOOL nshm_WSACloseEvent(WSAEVENT event) {
    Net& n = net();
    {
        locks::MutexLock lock(&n.m);
        if (n.starts == 0) {
            set_error(WSANOTINITIALISED);
            return FALSE;
        }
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
    locks::MutexLock lock(&n.m);
    Sock* s = started_sock(n, id);
    if (s == nullptr) {
        return SOCKET_ERROR;
    }
    detach(*s);
    network_events &= k_supported_events;
    if (event == nullptr || network_events == 0) {
        return 0;
    }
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
    std::memset(s->errors, 0, sizeof s->errors);
    s->read_armed = true;
    s->accept_armed = true;
    kick(*s);
    return 0;
}

int nshm_WSAEnumNetworkEvents(SOCKET id, WSAEVENT event, NSHM_WSANETWORKEVENTS* network_events) {
    Net& n = net();
    locks::MutexLock lock(&n.m);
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
    short m = before;
    if (m != 0) {
        pollfd pfd = {s->fd, m, 0};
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
    for (int i = 0; i < FD_MAX_EVENTS; ++i) {
        if (s->pending & (1L << i)) {
            network_events->iErrorCode[i] = s->errors[i];
        }
    }
    s->pending = 0;
    std::memset(s->errors, 0, sizeof s->errors);
    kick_if_changed(*s, before);
    if (event != nullptr) {
        ResetEvent(event);
    }
    return 0;
}

int nshm_WSAGetLastError(void) { return t_error; }

}  // extern "C"
