// Fuzz target of zrplink's framing and handshake: raw bytes as a peer would send them, cut into reads at
// points the input chooses, through the network thread's own event handlers, on the server side (one
// accepted connection) or the client side (the primary connection).
//
// The socket is a fake: the link wraps the few socket calls the handlers make (recv, send, the event
// enumeration and registration, shutdown, close, the last error), so that reads are served from the input
// and writes are captured, while every other call reaches the real socket layer. The handlers run
// unchanged: the event dispatch, the read loop, the protocol checks, the write path, closing in error.
//
// Input layout:
//   byte 0   bit 0      client side (else server side)
//            bits 1-2   representation: 0 string, 1 host order, 2 packed, 3 raw
//            bits 3-4   sends: 0 take everything, 1 and 2 take at most `cap` bytes and then would block
//                       until the next WRITE event, 3 the first send fails with a reset
//            bit 5      the peer's close is reported together with its last unread bytes
//            bit 6      tracing is on (every trace line is formatted and written to the trace file)
//            bit 7      the peer resets the connection at the end instead of closing it
//   byte 1   cap - 1 for the partial sends
//   byte 2   n, the number of read lengths that follow (taken modulo 17)
//   n bytes  read lengths - 1, used in turn, over and over; with none the whole stream is one read
//   the rest the bytes the peer sends, then the peer closes
//
// Checks: no crash and no sanitizer report; the bytes the library writes are exactly those the handshake
// calls for (the client's IM, the server's stored RM after each accepted IM, the EM with its code on a
// protocol error); and, in the raw and host-order representations, the application sees exactly the
// expected outcomes in order: each message delivered whole with its true length and bytes, the reports of
// the connection, and last a close (or the write failure), after which nothing more arrives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zrpcdx.h"
#include "zrpint.h"
#include "osktrace.h"
#include "wire_model.h"
#include "zrpmsg.h"

namespace {

using wire_model::fail;
using wire_model::require;

// ---- The fake connection --------------------------------------------------------------------------

constexpr SOCKET kFakeSocket = static_cast<SOCKET>(0x7A700001u);

struct FakeConnection {
    const std::uint8_t* stream = nullptr;
    std::size_t arrived = 0;   // bytes the peer has sent so far
    std::size_t consumed = 0;  // bytes the library has received
    bool peer_closed = false;  // the peer has sent everything and closed
    bool reset = false;        // ... and reset the connection: receives fail from then on
    bool shut = false;         // the library shut down or closed its end
    int send_mode = 0;
    std::size_t cap = 1;
    bool room = true;            // the next send may take bytes
    bool write_pending = false;  // a WRITE event is due (room came back after a short send)
    bool failed_send = false;
    std::vector<std::uint8_t> sent;
    int last_error = 0;
    bool last_was_fake = false;
};

FakeConnection g_conn;

bool fake(SOCKET s) { return s == kFakeSocket; }

}  // namespace

extern "C" {
int __real_nshm_recv(SOCKET s, char* buf, int len, int flags);
int __real_nshm_send(SOCKET s, const char* buf, int len, int flags);
int __real_nshm_WSAGetLastError(void);
int __real_nshm_WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, NSHM_WSANETWORKEVENTS* network_events);
int __real_nshm_WSAEventSelect(SOCKET s, WSAEVENT event, long network_events);
int __real_nshm_shutdown(SOCKET s, int how);
int __real_nshm_closesocket(SOCKET s);

int __wrap_nshm_recv(SOCKET s, char* buf, int len, int flags) {
    if (!fake(s)) {
        g_conn.last_was_fake = false;
        return __real_nshm_recv(s, buf, len, flags);
    }
    g_conn.last_was_fake = true;
    require(len > 0, "a receive asked for no bytes");
    std::size_t unread = g_conn.arrived - g_conn.consumed;
    if (unread == 0) {
        if (g_conn.peer_closed && g_conn.reset) {
            g_conn.last_error = WSAECONNRESET;
            return SOCKET_ERROR;
        }
        if (g_conn.peer_closed) return 0;
        g_conn.last_error = WSAEWOULDBLOCK;
        return SOCKET_ERROR;
    }
    std::size_t n = unread < static_cast<std::size_t>(len) ? unread : static_cast<std::size_t>(len);
    std::memcpy(buf, g_conn.stream + g_conn.consumed, n);
    g_conn.consumed += n;
    return static_cast<int>(n);
}

int __wrap_nshm_send(SOCKET s, const char* buf, int len, int flags) {
    if (!fake(s)) {
        g_conn.last_was_fake = false;
        return __real_nshm_send(s, buf, len, flags);
    }
    g_conn.last_was_fake = true;
    require(!g_conn.shut, "a send after the socket was shut down");
    require(len > 0, "a send of no bytes");
    if (g_conn.send_mode == 3) {
        g_conn.failed_send = true;
        g_conn.last_error = WSAECONNRESET;
        return SOCKET_ERROR;
    }
    if (!g_conn.room) {
        g_conn.last_error = WSAEWOULDBLOCK;
        return SOCKET_ERROR;
    }
    std::size_t n = static_cast<std::size_t>(len);
    if (g_conn.send_mode != 0 && n > g_conn.cap) {
        n = g_conn.cap;
        g_conn.room = false;
        g_conn.write_pending = true;
    }
    g_conn.sent.insert(g_conn.sent.end(), buf, buf + n);
    return static_cast<int>(n);
}

int __wrap_nshm_WSAGetLastError(void) {
    return g_conn.last_was_fake ? g_conn.last_error : __real_nshm_WSAGetLastError();
}

// The fuzzer reports a slot's events itself (FakeEvents below); the enumeration hands them over.
long g_fake_events = 0;
int g_close_error = 0;

int __wrap_nshm_WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, NSHM_WSANETWORKEVENTS* network_events) {
    if (!fake(s)) {
        g_conn.last_was_fake = false;
        return __real_nshm_WSAEnumNetworkEvents(s, event, network_events);
    }
    g_conn.last_was_fake = true;
    std::memset(network_events, 0, sizeof *network_events);
    network_events->lNetworkEvents = g_fake_events;
    if (g_fake_events & FD_CLOSE) network_events->iErrorCode[FD_CLOSE_BIT] = g_close_error;
    g_fake_events = 0;
    return 0;
}

int __wrap_nshm_WSAEventSelect(SOCKET s, WSAEVENT event, long network_events) {
    if (!fake(s)) {
        g_conn.last_was_fake = false;
        return __real_nshm_WSAEventSelect(s, event, network_events);
    }
    g_conn.last_was_fake = true;
    return 0;
}

int __wrap_nshm_shutdown(SOCKET s, int how) {
    if (!fake(s)) {
        g_conn.last_was_fake = false;
        return __real_nshm_shutdown(s, how);
    }
    g_conn.last_was_fake = true;
    g_conn.shut = true;
    return 0;
}

int __wrap_nshm_closesocket(SOCKET s) {
    if (!fake(s)) {
        g_conn.last_was_fake = false;
        return __real_nshm_closesocket(s);
    }
    g_conn.last_was_fake = true;
    g_conn.shut = true;
    return 0;
}
}  // extern "C"

namespace {

// ---- What the application sees ---------------------------------------------------------------------

using wire_model::Seen;
std::vector<Seen> g_seen;

void on_message(void* message, int length, int conn_id, std::uint32_t) {
    require(length > 0, "a delivery of no bytes");
    const auto* b = static_cast<const std::uint8_t*>(message);
    g_seen.push_back(Seen{conn_id, std::vector<std::uint8_t>(b, b + length)});
}

std::uint8_t g_rm[4 + 12] = {1, 0, 0, 12, 0x41, 0x00, 'A', 'U', 'S', 0, 0x50, 0x00, 'A', 'L', 'B', 0};

// Dispatches the slot's events until nothing more is due: READ while unread bytes wait, WRITE when room
// came back. Returns whether the slot is still in use.
bool pump(ZRP_THREAD_DATA& data, int index, long extra) {
    for (int round = 0; round < 1 << 20; ++round) {
        ZRP_SOCKET_CB* cb = data.socket_cb[index];
        if (cb == nullptr) return false;
        require(cb->socket == kFakeSocket, "the slot's socket changed");
        long events = extra;
        extra = 0;
        bool unread = g_conn.arrived > g_conn.consumed;
        if (unread) events |= FD_READ;
        if (g_conn.write_pending) {
            events |= FD_WRITE;
            g_conn.write_pending = false;
            g_conn.room = true;
        }
        if (events == 0) return true;
        std::size_t before = g_conn.consumed;
        std::size_t sent_before = g_conn.sent.size();
        g_fake_events = events;
        zrp_net_event_handle(&data, index);
        if ((events & FD_READ) && data.socket_cb[index] == cb && (events & FD_CLOSE) == 0) {
            require(g_conn.consumed > before || g_conn.sent.size() > sent_before, "a READ event that read nothing");
        }
    }
    fail("the connection's events never settle");
}

// Where the fake connection lives now: its slot, or the closing place it moved to when it was closed in
// error with messages still queued for it; -1 once it is gone.
int live_index(const ZRP_THREAD_DATA& data, int index) {
    if (data.socket_cb[index] != nullptr) return index;
    for (int place = ZRP_MAX_SOCKETS; place < ZRP_SLOT_COUNT; ++place) {
        if (data.socket_cb[place] != nullptr && data.socket_cb[place]->socket == kFakeSocket) return place;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    NSHM_WSADATA wsa;
    if (nshm_WSAStartup(0x0202, &wsa) != 0) {
        std::fprintf(stderr, "the socket layer would not start\n");
        std::abort();
    }
    // The trace file, in the working folder; it rolls over past its size limit, so it stays small.
    // This thread plays the network thread, whose function stack the trace keeps.
    if (!osk_trace_initialise("zrplink_wire_fuzz_trace.txt", 0)) {
        std::fprintf(stderr, "the trace file could not be created\n");
        std::abort();
    }
    g_trace_thread_id = GetCurrentThreadId();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t flags = input[0];
    const bool client = flags & 1;
    static const std::uint8_t representations[4] = {ZRP_REPRESENTATION_STRING, ZRP_REPRESENTATION_HOST_ORDER,
                                                    ZRP_REPRESENTATION_PKD, ZRP_REPRESENTATION_RAW};
    const std::uint8_t representation = representations[(flags >> 1) & 3];
    const int send_mode = (flags >> 3) & 3;
    const bool close_with_data = flags & 0x20;
    const bool reset = flags & 0x80;
    g_trace_file->enabled = (flags & 0x40) != 0;
    const std::size_t cap = static_cast<std::size_t>(input[1]) + 1;
    std::size_t splits = input[2] % 17;
    if (size < 3 + splits) return 0;
    const std::uint8_t* split = input + 3;
    const std::uint8_t* stream = input + 3 + splits;
    const std::size_t stream_size = size - 3 - splits;

    g_conn = FakeConnection{};
    g_conn.stream = stream;
    g_conn.send_mode = send_mode;
    g_conn.cap = cap;
    g_seen.clear();

    ZRP_SHARED shared{};
    shared.options.client = client ? 1 : 0;
    shared.options.notification = ZRP_NOTIFICATION_CALLBACK;
    shared.options.representation = representation;
    shared.options.message_callback = on_message;
    shared.options.rm_data = client ? nullptr : g_rm;
    ZRP_THREAD_DATA data;
    std::memset(&data, 0, sizeof data);
    data.shared = &shared;
    if (representation == ZRP_REPRESENTATION_STRING) {
        require(zrp_net_action_initialise(&data) == 1, "the network thread's data would not initialise");
    } else {
        // What the thread's initialisation does besides building the string codec's tables, which only
        // the string representation reads (and which would take most of a run's time).
        data.socket_cb[0] = zrp_socket_cb_alloc(&data);
        require(data.socket_cb[0] != nullptr, "no control block for the primary socket");
    }

    std::size_t next_split = 0;
    auto next_read = [&]() -> std::size_t {
        std::size_t left = stream_size - g_conn.arrived;
        std::size_t n = left;
        if (splits != 0) {
            n = static_cast<std::size_t>(split[next_split++ % splits]) + 1;
            if (n > left) n = left;
        }
        return n;
    };

    const int index = client ? 0 : 1;
    g_conn.arrived = next_read();
    if (client) {
        ZRP_SOCKET_CB* cb = data.socket_cb[0];
        cb->socket = kFakeSocket;
        cb->events = ZRP_NET_READ | ZRP_NET_WRITE | ZRP_NET_CONNECT | ZRP_NET_CLOSE;
        // The connection is made: CONNECT comes with the first WRITE.
        pump(data, 0, FD_CONNECT | FD_WRITE);
    } else {
        zrp_net_event_accept_socket(&data, kFakeSocket, nullptr);
        pump(data, 1, 0);
    }
    while (data.socket_cb[index] != nullptr && g_conn.arrived < stream_size) {
        g_conn.arrived += next_read();
        pump(data, index, 0);
    }
    g_conn.peer_closed = true;
    g_conn.reset = reset;
    g_close_error = reset ? WSAECONNRESET : 0;
    // The peer's close reaches the connection where it lives: in its slot, or in the closing place that
    // writes out what was queued for it (the EM last) after it was closed in error; handling it in the
    // slot may move it to a closing place, where it is followed.
    for (int moves = 0, at = live_index(data, index); at >= 0 && moves < 2; ++moves, at = live_index(data, index)) {
        if (close_with_data) {
            g_fake_events = FD_READ | FD_CLOSE;
            zrp_net_event_handle(&data, at);
        } else {
            pump(data, at, 0);
            if (data.socket_cb[at] != nullptr) {
                g_fake_events = FD_CLOSE;
                zrp_net_event_handle(&data, at);
            }
        }
    }
    require(live_index(data, index) < 0, "the connection is still in use after the peer closed");
    require(g_trace_function_stack == nullptr, "a trace block left open");
    std::size_t seen_at_end = g_seen.size();
    zrp_net_action_terminate(&data);
    require(g_seen.size() == seen_at_end, "a report after the connection was closed");

    // What the library wrote.
    wire_model::Expected want = wire_model::model(client, stream, stream_size, send_mode == 3, g_rm);
    // A close reported while written bytes still wait for room drops them, and so do an FM or EM from
    // the peer and a reset met while a closing place still writes out what was queued; a close handled
    // with many messages still unread loses the rest of them. Only then may the writes (and the
    // deliveries) fall short.
    bool short_sends = send_mode == 1 || send_mode == 2;
    bool may_fall_short =
        (short_sends && (close_with_data || want.peer_final || reset)) || (close_with_data && want.messages > 1000);
    if (may_fall_short) {
        require(g_conn.sent.size() <= want.sent.size() &&
                    std::equal(g_conn.sent.begin(), g_conn.sent.end(), want.sent.begin()),
                "the bytes written are not a beginning of what the handshake calls for");
    } else {
        require(g_conn.sent == want.sent, "the bytes written are not what the handshake calls for");
    }

    if (representation != ZRP_REPRESENTATION_RAW && representation != ZRP_REPRESENTATION_HOST_ORDER) {
        require(g_seen.size() <= want.outcomes.size(), "more deliveries than the stream holds");
        for (const Seen& s : g_seen) require(s.index == index, "a delivery with the wrong connection index");
        return 0;
    }
    if (close_with_data && want.messages > 1000) {
        require(g_seen.size() <= want.outcomes.size(), "more deliveries than the stream holds");
        return 0;
    }
    if (reset && want.peer_ends) {
        // The reset ends the connection as a failed read (met while the last bytes are taken off) or
        // as a close, either with the reset's code.
        require(!g_seen.empty(), "nothing seen");
        const Seen& last = g_seen.back();
        require(last.bytes.size() == ZRP_LM_SIZE && last.bytes[0] == ZRP_MSG_TYPE_LM, "a reset not reported");
        std::uint32_t err;
        std::uint16_t event;
        std::memcpy(&err, last.bytes.data() + 4, sizeof err);
        std::memcpy(&event, last.bytes.data() + 8, sizeof event);
        require(event == ZRP_LOCAL_EVENT_READ || event == ZRP_LOCAL_EVENT_CLOSE, "a reset reported as another event");
        want.outcomes.back() = wire_model::local(event, WSAECONNRESET);
    }
    require(g_seen.size() == want.outcomes.size(), "not every outcome the stream calls for was seen");
    for (std::size_t i = 0; i < g_seen.size(); ++i)
        wire_model::check_seen(g_seen[i], want.outcomes[i], index, representation);
    return 0;
}
