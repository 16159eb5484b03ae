/*
 * Builds protocol messages in wire order (a type byte, a zero byte, a big-endian 16-bit body
 * length, then the body) and converts them to the host-order form the library delivers. An inbox
 * receives the deliveries: collect adds them when the library calls back, or, in poll mode, pump
 * drains the library's receive functions each time the inbox is waited on or read. Raw TCP peers
 * and a listener work on the loopback address, every wait bounded by a deadline. g_poll, set by
 * server_options, start_server and poll_until, decides whether pump does anything; the inbox is
 * one static instance shared by all tests.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace zrptest {

namespace {

// Which receive function pump calls; none means deliveries arrive by callback and pump returns at
// once.
enum class PollMode { none, server, client };
PollMode g_poll = PollMode::none;

// Big-endian read: bytes 0x01 0x02 give 0x0102.
uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Leaves the vector unchanged when fewer than two bytes remain at at, so a body shorter than its
// length field claims is never read past its end.
void swap_at(Bytes& b, size_t at) {
    if (at + 2 <= b.size()) {
        std::swap(b[at], b[at + 1]);
    }
}

}  // namespace

// The body length takes two bytes, most significant first: a 6-byte body gives the header type, 0,
// 0x00, 0x06.
Bytes wire(uint8_t type, const Bytes& body) {
    Bytes m;
    m.reserve(4 + body.size());
    m.push_back(type);
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(body.size() >> 8));
    m.push_back(static_cast<uint8_t>(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Four-byte body: the version, most significant byte first, then the two given bytes in the order
// given.
Bytes wire_im(uint16_t version, uint8_t magic_hi, uint8_t magic_lo) {
    return wire(ZRP_MSG_TYPE_IM,
                {static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version), magic_hi, magic_lo});
}

// Each token is written most significant byte first: {0x4B02, 7} gives the body 4B 02 00 07, an
// 8-byte message.
Bytes wire_dm(const std::vector<uint16_t>& tokens) {
    Bytes body;
    for (uint16_t t : tokens) {
        body.push_back(static_cast<uint8_t>(t >> 8));
        body.push_back(static_cast<uint8_t>(t));
    }
    return wire(ZRP_MSG_TYPE_DM, body);
}

Bytes wire_em(uint16_t err) {
    return wire(ZRP_MSG_TYPE_EM, {static_cast<uint8_t>(err >> 8), static_cast<uint8_t>(err)});
}

// Each item is 6 bytes: token 0x4100+i, 'P', a letter counting from 'A' and repeating every 26
// items, 'W', and a zero byte. wire_rm(2) is a 16-byte message, and wire_rm(0) is a header with an
// empty body.
Bytes wire_rm(int items) {
    Bytes body;
    for (int i = 0; i < items; ++i) {
        uint16_t token = static_cast<uint16_t>(0x4100 + i);
        body.push_back(static_cast<uint8_t>(token >> 8));
        body.push_back(static_cast<uint8_t>(token));
        body.push_back('P');
        body.push_back(static_cast<uint8_t>('A' + i % 26));
        body.push_back('W');
        body.push_back(0);
    }
    return wire(ZRP_MSG_TYPE_RM, body);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Swaps the length field and each 16-bit numeric field: the IM's two words, the token at the start
// of each 6-byte RM item, every DM token, and the EM code. Other types get only their length
// swapped. Loop bounds use the length read before its swap: DM type,0,00,02,4B,02 becomes
// type,0,02,00,02,4B.
Bytes host_order(const Bytes& w) {
    Bytes h = w;
    if (h.size() < 4) {
        return h;
    }
    uint16_t length = get_be16(&h[2]);
    swap_at(h, 2);
    switch (h[0]) {
        case ZRP_MSG_TYPE_IM:
            swap_at(h, 4);
            swap_at(h, 6);
            break;
        case ZRP_MSG_TYPE_RM:
            for (size_t at = 0; at + 2 <= length; at += 6) {
                swap_at(h, 4 + at);
            }
            break;
        case ZRP_MSG_TYPE_DM:
            for (size_t at = 0; at + 2 <= length; at += 2) {
                swap_at(h, 4 + at);
            }
            break;
        case ZRP_MSG_TYPE_EM:
            swap_at(h, 4);
            break;
        default:
            break;
    }
    return h;
}

// The 16-bit event at offset 8 of a local report, copied with memcpy so no alignment is needed;
// 0xFFFF when the report is shorter than 12 bytes.
uint16_t Delivered::event() const {
    uint16_t e = 0xFFFF;
    if (bytes.size() >= 12) {
        memcpy(&e, &bytes[8], 2);
    }
    return e;
}

// The 32-bit error at offset 4; all ones when the report is shorter than 12 bytes.
uint32_t Delivered::err() const {
    uint32_t e = 0xFFFFFFFF;
    if (bytes.size() >= 12) {
        memcpy(&e, &bytes[4], 4);
    }
    return e;
}

// Notifies after the lock is released, so a woken waiter can take the mutex at once. notify_all is
// used because several waits can be watching for different predicates.
void Inbox::add(Delivered d) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(d));
    }
    changed_.notify_all();
}

// A null-buffer call gives the next message's length (0 or less when the queue is empty); a second
// call copies it together with its connection index. A second call of a different length stops the
// draining without adding anything. add takes the inbox lock, so pump runs without holding it.
static void pump() {
    if (g_poll == PollMode::none) {
        return;
    }
    for (;;) {
        int length = g_poll == PollMode::server ? zrp_server_receive_message(nullptr, nullptr)
                                                : zrp_client_receive_message(nullptr);
        if (length <= 0) {
            return;
        }
        Delivered d;
        d.bytes.resize(static_cast<size_t>(length));
        int conn = 0;
        int got = g_poll == PollMode::server ? zrp_server_receive_message(d.bytes.data(), &conn)
                                             : zrp_client_receive_message(d.bytes.data());
        if (got != length) {
            return;
        }
        d.conn = conn;
        inbox().add(std::move(d));
    }
}

// Pumps, then tests pred under the lock, so pred must not call Inbox members that lock. In
// callback mode it sleeps until add notifies or the deadline passes. In poll mode nothing
// notifies, so it wakes every 2 ms to pump again; spurious wakes just loop.
bool Inbox::wait_for(const std::function<bool(const std::deque<Delivered>&)>& pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pump();
        std::unique_lock<std::mutex> lock(mutex_);
        if (pred(items_)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        auto step =
            g_poll == PollMode::none ? deadline : std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        changed_.wait_until(lock, std::min(step, deadline));
    }
}

// Returns the first matching local report in arrival order, any connection when conn is negative.
// found stays empty at the time-out, so callers test bytes.empty() or get err() of all ones.
Delivered Inbox::wait_local(uint16_t event, int conn, int ms) {
    Delivered found;
    wait_for(
        [&](const std::deque<Delivered>& items) {
            for (const Delivered& d : items) {
                if (d.is_local() && d.event() == event && (conn < 0 || d.conn == conn)) {
                    found = d;
                    return true;
                }
            }
            return false;
        },
        ms);
    return found;
}

// conn must match exactly, with no wildcard; local reports match too when type equals their first
// byte.
Delivered Inbox::wait_type(uint8_t type, int conn, int ms) {
    Delivered found;
    wait_for(
        [&](const std::deque<Delivered>& items) {
            for (const Delivered& d : items) {
                if (!d.bytes.empty() && d.bytes[0] == type && d.conn == conn) {
                    found = d;
                    return true;
                }
            }
            return false;
        },
        ms);
    return found;
}

void Inbox::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
}

// Pumps first so poll-mode deliveries are included, and returns a copy that the caller can walk
// without the lock.
std::deque<Delivered> Inbox::all() {
    pump();
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

std::vector<Delivered> Inbox::for_conn(int conn) {
    std::vector<Delivered> out;
    for (const Delivered& d : all()) {
        if (d.conn == conn) {
            out.push_back(d);
        }
    }
    return out;
}

// One inbox for the whole process, built on first use, and shared by the library's callback and
// the test thread.
Inbox& inbox() {
    static Inbox box;
    return box;
}

void reset_inbox() { inbox().clear(); }

// Copies length bytes and the connection index into the inbox; context is not used.
void collect(void* message, int length, int conn_id, uint32_t context) {
    (void)context;
    Delivered d;
    const uint8_t* bytes = static_cast<const uint8_t*>(message);
    d.bytes.assign(bytes, bytes + length);
    d.conn = conn_id;
    inbox().add(std::move(d));
}

// Checks pred before the deadline each time, then sleeps 1 ms, so a pred that turns true just
// before the deadline still counts.
bool eventually(const std::function<bool()>& pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// g_poll stays set after the return, until server_options or start_server resets it.
bool poll_until(const std::function<bool(const std::deque<Delivered>&)>& pred, bool client, int ms) {
    g_poll = client ? PollMode::client : PollMode::server;
    return inbox().wait_for(pred, ms);
}

// Binding port 0 lets the system pick a port; the socket is closed before returning, so the port
// is free but not reserved, which is why start_server retries.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

Peer::~Peer() { close_now(); }

// Leaves other holding -1 so its destructor closes nothing; there is no move assignment.
Peer::Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

// Any socket already held is closed first. TCP_NODELAY sends small test messages without waiting
// to batch them.
void Peer::adopt(int fd) {
    close_now();
    fd_ = fd;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// On failure only the new socket is closed and the peer keeps what it had; on success adopt
// replaces it.
bool Peer::connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    adopt(fd);
    return true;
}

// Retries every 2 ms until the deadline, because the library may not be listening yet.
bool Peer::connect_soon(uint16_t port, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!connect_to(port)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Loops over partial sends. MSG_NOSIGNAL makes a send on a closed connection fail with an error
// instead of raising SIGPIPE; any error or zero gives false.
bool Peer::send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Time left is recomputed on each pass, so the whole call waits at most ms. Each recv asks only
// for what is still missing, which leaves the next message's bytes in the socket. A time-out, EOF
// or error returns what arrived so far.
Bytes Peer::read_n(size_t n, int ms) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            break;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) {
            break;
        }
        uint8_t buf[65536];
        size_t want = std::min(sizeof buf, n - out.size());
        ssize_t got = recv(fd_, buf, want, 0);
        if (got <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// The header and the body each get the full ms, so the call can take up to twice ms. A short body
// returns the header with the partial body.
Bytes Peer::read_message(int ms) {
    Bytes header = read_n(4, ms);
    if (header.size() < 4) {
        return {};
    }
    Bytes body = read_n(get_be16(&header[2]), ms);
    header.insert(header.end(), body.begin(), body.end());
    return header;
}

// Reads at most one byte; errno is read right after the failed recv, before any other call can
// change it.
int Peer::wait_eof(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) {
        return -2;
    }
    uint8_t b;
    ssize_t got = recv(fd_, &b, 1, 0);
    if (got == 0) {
        return 0;
    }
    return got < 0 ? errno : -1;
}

// A poll error also gives false, as arriving data does.
bool Peer::quiet(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

// Safe to call repeatedly: fd_ becomes -1 after the first close.
void Peer::close_now() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

void Peer::set_receive_buffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

// SO_REUSEADDR is set before the bind. Port 0 lets the system pick one, getsockname reads it back,
// and the backlog is 4.
Listener::Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

Listener::~Listener() { close(fd_); }

// Waits up to ms for a pending connection, then accepts it and hands the socket to peer, which
// closes any socket it held.
bool Listener::accept_peer(Peer& peer, int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) {
        return false;
    }
    int fd = accept(fd_, nullptr, nullptr);
    if (fd < 0) {
        return false;
    }
    peer.adopt(fd);
    return true;
}

// Also resets g_poll to none, so poll mode from an earlier test does not carry over. collect is
// installed only in callback mode.
ZRP_OPTIONS server_options(uint8_t notification, uint8_t representation) {
    g_poll = PollMode::none;
    ZRP_OPTIONS o{};
    o.client = 0;
    o.notification = notification;
    o.representation = representation;
    o.message_callback = notification == ZRP_NOTIFICATION_CALLBACK ? collect : nullptr;
    o.trace_file_name = "zrplink_blackbox_trace.txt";
    return o;
}

bool start_server(const ZRP_OPTIONS& options, uint16_t& port, const Bytes& rm) {
    reset_inbox();
    // Set before zrp_start so that the waits below pump the library's queue in poll mode.
    g_poll = options.notification == ZRP_NOTIFICATION_POLL ? (options.client ? PollMode::client : PollMode::server)
                                                           : PollMode::none;
    if (!zrp_start(&options) || !zrp_server_set_rm(rm.data())) {
        return false;
    }
    // A free port can be taken by another process before the library binds it: a listen that
    // fails is reported, and the next port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt takes a new port. The probe waits up to kWaitMs for a report when it
        // connected, and only 100 ms when it did not.
        port = free_port();
        if (!zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port) || !zrp_server_listen()) {
            return false;
        }
        Delivered outcome;
        Peer probe;
        bool connected = probe.connect_soon(port, 1000);
        inbox().wait_for(
            [&](const std::deque<Delivered>& items) {
                for (const Delivered& d : items) {
                    if (d.is_local() &&
                        (d.event() == ZRP_LOCAL_EVENT_LISTEN || d.event() == ZRP_LOCAL_EVENT_ACCEPTED)) {
                        outcome = d;
                        return true;
                    }
                }
                return false;
            },
            connected ? kWaitMs : 100);
        // A LISTEN report, or no report, counts as a failed listen; only ACCEPTED means the probe
        // got in.
        if (outcome.bytes.empty() || outcome.event() == ZRP_LOCAL_EVENT_LISTEN) {
            reset_inbox();
            continue;
        }
        // The probe's connection is accepted and closed: wait until the library has reported it,
        // so that the test starts from a quiet library.
        probe.close_now();
        // Waits for the probe's CLOSE on its own connection index, then clears the inbox. Returns
        // false when that report never came.
        Delivered closed = inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, outcome.conn);
        reset_inbox();
        return !closed.bytes.empty();
    }
    return false;
}

// Counts the IMs already delivered, so this peer's IM is taken to be the next one after them.
// Returns -1 when the connect, the send or the RM check fails, and keeps -1 when no new IM arrives
// within kWaitMs.
int handshake(Peer& peer, uint16_t port, const Bytes& rm) {
    size_t before = 0;
    for (const Delivered& d : inbox().all()) {
        before += !d.is_local() && d.bytes[0] == ZRP_MSG_TYPE_IM;
    }
    if (!peer.connect_to(port) || !peer.send(wire_im())) {
        return -1;
    }
    if (peer.read_message() != rm) {
        return -1;
    }
    int conn = -1;
    inbox().wait_for([&](const std::deque<Delivered>& items) {
        size_t seen = 0;
        for (const Delivered& d : items) {
            if (!d.is_local() && d.bytes[0] == ZRP_MSG_TYPE_IM && ++seen == before + 1) {
                conn = d.conn;
                return true;
            }
        }
        return false;
    });
    return conn;
}

}  // namespace zrptest
