// End-to-end fuzz target of zrplink's server side: the library is started once, listening on 127.0.0.1, in
// the raw representation with callback delivery; each input is one connection from a plain socket that
// writes the input's bytes in pieces, closes its sending side and reads what comes back until the library
// closes the connection.
//
// Input layout:
//   byte 0   bit 0      wait a millisecond between pieces, so that they arrive as separate reads
//   byte 1   n, the number of piece lengths that follow (taken modulo 17)
//   n bytes  piece lengths - 1, used in turn, over and over; with none the whole stream is one piece
//   the rest the bytes the peer sends
//
// Checks, against the same model as the in-process target: the application hears of the connection,
// then exactly the messages and the close that the stream calls for, each message whole with its bytes;
// what the peer reads back is the stored RM after each accepted IM and the EM of a protocol error (a
// beginning of that, when the peer's own later writes met the closed connection); and the connection
// always ends, within a bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "wire_model.h"
#include "zrplink.h"

namespace {

using wire_model::fail;
using wire_model::require;
using wire_model::Seen;

constexpr int kWaitMs = 5000;

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Seen> g_seen;  // everything the library delivered, in order

void on_message(void* message, int length, int conn_id, std::uint32_t) {
    const auto* b = static_cast<const std::uint8_t*>(message);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.push_back(Seen{conn_id, std::vector<std::uint8_t>(b, b + (length > 0 ? length : 0))});
    g_changed.notify_all();
}

std::uint16_t local_event(const Seen& s, std::uint32_t* err) {
    if (s.bytes.size() != ZRP_LM_SIZE || s.bytes[0] != ZRP_MSG_TYPE_LM) return 0xFFFF;
    std::uint16_t event;
    std::memcpy(err, s.bytes.data() + 4, sizeof *err);
    std::memcpy(&event, s.bytes.data() + 8, sizeof event);
    return event;
}

bool ends_connection(std::uint16_t event) {
    return event == ZRP_LOCAL_EVENT_CLOSE || event == ZRP_LOCAL_EVENT_READ || event == ZRP_LOCAL_EVENT_WRITE;
}

std::uint8_t g_rm[4 + 12] = {1, 0, 0, 12, 0x41, 0x00, 'A', 'U', 'S', 0, 0x50, 0x00, 'A', 'L', 'B', 0};
std::uint16_t g_port = 0;

std::uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fail("no free port on 127.0.0.1");
    }
    close(s);
    return ntohs(a.sin_port);
}

int connect_peer() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    require(s >= 0, "no socket for the peer");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail("the library does not accept connections on 127.0.0.1");
}

// Reads until the library closes the connection (or the bound passes).
void read_to_end(int s, std::vector<std::uint8_t>& got) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        got.insert(got.end(), buffer, buffer + n);
    }
    fail("the library never closed the connection");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_port = free_port();
    ZRP_OPTIONS options;
    std::memset(&options, 0, sizeof options);
    options.notification = ZRP_NOTIFICATION_CALLBACK;
    options.representation = ZRP_REPRESENTATION_RAW;
    options.message_callback = on_message;
    options.trace_file_name = "zrplink_loopback_fuzz_trace.txt";
    if (zrp_start(&options) != 1 || zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, g_port) != 1 ||
        zrp_server_set_rm(g_rm) != 1 || zrp_server_listen() != 1) {
        fail("the library would not start listening on 127.0.0.1");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 2) return 0;
    const bool pause = input[0] & 1;
    const std::size_t splits = input[1] % 17;
    if (size < 2 + splits) return 0;
    const std::uint8_t* split = input + 2;
    const std::uint8_t* stream = input + 2 + splits;
    const std::size_t stream_size = size - 2 - splits;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.clear();
    }

    int s = connect_peer();
    std::size_t at = 0;
    for (std::size_t piece = 0; at < stream_size; ++piece) {
        std::size_t n = stream_size - at;
        if (splits != 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(split[piece % splits]) + 1);
        ssize_t sent = send(s, stream + at, n, MSG_NOSIGNAL);
        if (sent <= 0) break;  // the library closed the connection after a protocol error
        at += static_cast<std::size_t>(sent);
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    shutdown(s, SHUT_WR);
    std::vector<std::uint8_t> got;
    read_to_end(s, got);
    close(s);

    // The application hears the connection's end too.
    std::vector<Seen> seen;
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        bool ended = g_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [] {
            std::uint32_t err;
            return !g_seen.empty() && ends_connection(local_event(g_seen.back(), &err));
        });
        require(ended, "the application never heard that the connection ended");
        seen = g_seen;
    }

    wire_model::Expected want = wire_model::model(false, stream, stream_size, false, g_rm);
    require(got.size() <= want.sent.size() && std::equal(got.begin(), got.end(), want.sent.begin()),
            "the bytes the peer read back are not what the handshake calls for");
    require(!seen.empty(), "nothing delivered");
    const int index = seen.front().index;
    require(index >= 1 && index < 50, "an accepted connection outside 1 to 49");
    require(seen.size() == want.outcomes.size(), "not every outcome the stream calls for was seen");
    for (std::size_t i = 0; i < seen.size(); ++i) {
        wire_model::check_seen(seen[i], want.outcomes[i], index, ZRP_REPRESENTATION_RAW);
    }
    return 0;
}
