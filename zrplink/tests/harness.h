// The black-box harness: the library as an application sees it (through zrplink.h only), and raw
// TCP peers on 127.0.0.1 built on POSIX sockets, every wait bounded.
#ifndef ZRPLINK_TESTS_HARNESS_H
#define ZRPLINK_TESTS_HARNESS_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zrplink.h"

namespace zrptest {

using Bytes = std::vector<uint8_t>;

constexpr int kWaitMs = 5000;

// Wire-order message builders.
Bytes wire(uint8_t type, const Bytes& body);
Bytes wire_im(uint16_t version = 1, uint8_t magic_hi = 0x6C, uint8_t magic_lo = 0x29);
Bytes wire_dm(const std::vector<uint16_t>& tokens);
Bytes wire_em(uint16_t err);
Bytes wire_rm(int items);
Bytes concat(std::initializer_list<Bytes> parts);

// A message converted to host order (the host-order representation) from wire bytes.
Bytes host_order(const Bytes& wire_bytes);

// One message or report as the application received it.
struct Delivered {
    Bytes bytes;
    int conn = -1;
    bool is_local() const { return !bytes.empty() && bytes[0] == ZRP_MSG_TYPE_LM; }
    uint16_t event() const;
    uint32_t err() const;
};

// Collects what the library delivers: by callback, or by polling the receive functions.
class Inbox {
public:
    void add(Delivered d);
    // Waits until pred holds on the messages so far; false at the time-out.
    bool wait_for(const std::function<bool(const std::deque<Delivered>&)>& pred, int ms = kWaitMs);
    // Waits for a local event on conn (any conn when -1); gives it, or an empty Delivered.
    Delivered wait_local(uint16_t event, int conn = -1, int ms = kWaitMs);
    // Waits for the first message of type for conn.
    Delivered wait_type(uint8_t type, int conn, int ms = kWaitMs);
    std::deque<Delivered> all();
    void clear();
    std::vector<Delivered> for_conn(int conn);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Delivered> items_;
};

Inbox& inbox();
void reset_inbox();

// The callback that fills the inbox.
void collect(void* message, int length, int conn_id, uint32_t context);

// Polls the library's queue into the inbox until pred holds (poll mode).
bool poll_until(const std::function<bool(const std::deque<Delivered>&)>& pred, bool client, int ms = kWaitMs);

// Waits (bounded) until pred holds; the predicate reads state the test can observe.
bool eventually(const std::function<bool()>& pred, int ms = kWaitMs);

// A port on 127.0.0.1 that nobody listens on right now.
uint16_t free_port();

// A raw TCP peer.
class Peer {
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    Peer(Peer&& other) noexcept;

    bool connect_to(uint16_t port);
    // Connects once the library listens there (its listen request is performed asynchronously).
    bool connect_soon(uint16_t port, int ms = kWaitMs);
    void adopt(int fd);
    bool send(const Bytes& bytes);
    // Reads exactly n bytes (fewer at EOF, an error or the time-out).
    Bytes read_n(size_t n, int ms = kWaitMs);
    // Reads one whole message in wire order; empty when none came.
    Bytes read_message(int ms = kWaitMs);
    // Waits for the end of the stream: 0 when the peer closed gracefully, the errno of a reset,
    // -1 when data came instead, -2 at the time-out.
    int wait_eof(int ms = kWaitMs);
    // True when nothing arrives within ms.
    bool quiet(int ms);
    void close_now();
    void set_receive_buffer(int bytes);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1 for client-mode tests.
class Listener {
public:
    Listener();
    ~Listener();
    uint16_t port() const { return port_; }
    // Accepts one connection within ms.
    bool accept_peer(Peer& peer, int ms = kWaitMs);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

ZRP_OPTIONS server_options(uint8_t notification, uint8_t representation);

// Starts the library as a server listening on a free port of 127.0.0.1 (stored in port) with the
// given RM; true when it runs and has accepted a probe connection there.
bool start_server(const ZRP_OPTIONS& options, uint16_t& port, const Bytes& rm);

// A peer that connected and passed the handshake; its connection index is returned.
int handshake(Peer& peer, uint16_t port, const Bytes& rm);

}  // namespace zrptest

#endif
