// End-to-end fuzz target of zrplink's server side: the library is started once, listening on 127.0.0.1, in
// the raw representation with callback delivery; each input is one connection from a plain socket that
// writes the input's bytes in pieces and then ends the connection, in one of four ways.
//
// Input layout:
//   byte 0   bit 0      wait a millisecond between pieces, so that they arrive as separate reads
//            bits 1-2   how the peer ends: 0 it closes its sending side once the whole stream is written
//                       and reads what comes back until the library closes the connection; 1 a close,
//                       2 a reset, 3 a half-close (then a close), each after the pieces that bits 3-7
//                       count (the whole stream when there are fewer), whatever the library still has
//                       to send it
//            bits 3-7   with an end of 1 to 3: the pieces written before it (0 to 31)
//   byte 1   n, the number of piece lengths that follow (taken modulo 17)
//   n bytes  piece lengths - 1, used in turn, over and over; with none the whole stream is one piece
//   the rest the bytes the peer sends
//
// With an end of 1 to 3 the application answers each DM from a thread of its own, as a server does:
// 1 + (first body byte & 7) DMs of (second body byte x 128) tokens each, and then its final message (FM)
// when the first body byte has bit 3 set, so that the connection ends while answers are queued for it,
// in the library's queues or the socket's, or while the library closes it after its final message.
//
// Checks, against the same model as the in-process target: the application hears of the connection,
// then exactly the messages and the close that the stream calls for, each message whole with its bytes;
// what the peer reads back is the stored RM after each accepted IM and the EM of a protocol error (a
// beginning of that, when the peer's own later writes met the closed connection); and the connection
// always ends, within a bound. A connection the peer ends early: the messages delivered are the first
// of those the stream calls for, and the application hears of the connection's end exactly once, last.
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

void note_for_answers(const std::uint8_t* b, int length, int conn_id);

void on_message(void* message, int length, int conn_id, std::uint32_t) {
    const auto* b = static_cast<const std::uint8_t*>(message);
    note_for_answers(b, length, conn_id);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.push_back(Seen{conn_id, std::vector<std::uint8_t>(b, b + (length > 0 ? length : 0))});
    g_changed.notify_all();
}

// The application's thread that answers the DMs of a connection the peer ends early.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> work;  // the DMs to answer, in order
    bool on = false;                              // this input's connection is answered
    bool ended = false;                           // the application heard that it ended: nothing more goes to it
    bool busy = false;                            // a DM is being answered outside the lock
    int index = -1;
};
// Never destroyed: the answering thread waits on it until the process ends.
Answers& g_answers = *new Answers;

std::uint16_t local_event(const Seen& s, std::uint32_t* err);
bool ends_connection(std::uint16_t event);

void answer(const std::vector<std::uint8_t>& dm, int index) {
    const std::uint8_t first = dm.size() > 4 ? dm[4] : 0;
    const std::uint8_t second = dm.size() > 5 ? dm[5] : 0;
    const int count = 1 + (first & 7);
    const std::size_t tokens = second != 0 ? static_cast<std::size_t>(second) * 128 : 1;
    std::vector<std::uint8_t> reply(4 + 2 * tokens, 0x48);
    reply[0] = ZRP_MSG_TYPE_DM;
    reply[1] = 0;
    reply[2] = static_cast<std::uint8_t>((2 * tokens) >> 8);
    reply[3] = static_cast<std::uint8_t>(2 * tokens);
    for (int i = 0; i < count; ++i) {
        zrp_server_send_message(reply.data(), static_cast<int>(reply.size()), index);
    }
    if (first & 8) {
        const std::uint8_t fm[4] = {ZRP_MSG_TYPE_FM, 0, 0, 0};
        zrp_server_send_message(fm, sizeof fm, index);
    }
}

void answering_thread() {
    std::unique_lock<std::mutex> lock(g_answers.mutex);
    for (;;) {
        g_answers.changed.wait(lock, [] { return !g_answers.work.empty(); });
        std::vector<std::uint8_t> dm = g_answers.work.front();
        g_answers.work.erase(g_answers.work.begin());
        if (g_answers.ended) {
            g_answers.changed.notify_all();  // the connection has gone: nothing more is sent for it
            continue;
        }
        g_answers.busy = true;
        const int index = g_answers.index;
        lock.unlock();
        answer(dm, index);
        lock.lock();
        g_answers.busy = false;
        g_answers.changed.notify_all();
    }
}

// Hands a delivery to the answering thread, and tells it when the connection has ended.
void note_for_answers(const std::uint8_t* b, int length, int conn_id) {
    std::lock_guard<std::mutex> lock(g_answers.mutex);
    if (!g_answers.on) return;
    if (length == ZRP_LM_SIZE && b[0] == ZRP_MSG_TYPE_LM) {
        std::uint16_t event;
        std::memcpy(&event, b + 8, sizeof event);
        if (event == ZRP_LOCAL_EVENT_ACCEPTED) g_answers.index = conn_id;
        if (ends_connection(event)) g_answers.ended = true;
    } else if (length >= 4 && b[0] == ZRP_MSG_TYPE_DM && !g_answers.ended) {
        g_answers.work.emplace_back(b, b + length);
        g_answers.changed.notify_all();
    }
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
    std::thread(answering_thread).detach();
    return 0;
}

namespace {

// The peer ends the connection early: close, reset or half-close.
void end_early(int s, int how) {
    // Whatever has come back already is taken; the rest is left to the library's end of it.
    std::uint8_t buffer[4096];
    while (recv(s, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    if (how == 2) {
        linger hard{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (how == 3) {
        shutdown(s, SHUT_WR);
        recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
    }
    close(s);
}

// Waits until the answering thread has nothing more for this input's connection.
void wait_answers_done() {
    std::unique_lock<std::mutex> lock(g_answers.mutex);
    bool done = g_answers.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                           [] { return g_answers.work.empty() && !g_answers.busy; });
    require(done, "the application's answers never went");
    g_answers.on = false;
}

}  // namespace

namespace {

// What the application heard of the connection, once it has heard of its end.
std::vector<Seen> wait_for_the_end() {
    std::unique_lock<std::mutex> lock(g_mutex);
    bool ended = g_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [] {
        std::uint32_t err;
        return !g_seen.empty() && ends_connection(local_event(g_seen.back(), &err));
    });
    require(ended, "the application never heard that the connection ended");
    return g_seen;
}

// A connection the peer ended early: the application heard of it, then the first messages the stream
// calls for, then its end once, last.
void check_ended_early(const std::uint8_t* stream, std::size_t stream_size) {
    const std::vector<Seen> seen = wait_for_the_end();
    std::uint32_t err;
    require(local_event(seen.front(), &err) == ZRP_LOCAL_EVENT_ACCEPTED && err == 0,
            "the application did not hear of the connection first");
    const int index = seen.front().index;
    require(index >= 1 && index < 50, "an accepted connection outside 1 to 49");
    wire_model::Expected want = wire_model::model(false, stream, stream_size, false, g_rm);
    std::vector<const wire_model::Outcome*> messages;
    for (const wire_model::Outcome& o : want.outcomes) {
        if (!o.local) messages.push_back(&o);
    }
    std::size_t delivered = 0;
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        require(local_event(seen[i], &err) == 0xFFFF, "a report before the connection's end");
        require(delivered < messages.size(), "more messages delivered than the stream holds");
        wire_model::check_seen(seen[i], *messages[delivered++], index, ZRP_REPRESENTATION_RAW);
    }
    require(seen.back().index == index, "the end reported for another connection");
    // Nothing more for the connection once its end was told.
    std::this_thread::yield();
    std::lock_guard<std::mutex> lock(g_mutex);
    require(g_seen.size() == seen.size(), "a delivery after the connection's end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 2) return 0;
    const bool pause = input[0] & 1;
    const int ending = (input[0] >> 1) & 3;
    const std::size_t cut = input[0] >> 3;
    const std::size_t splits = input[1] % 17;
    if (size < 2 + splits) return 0;
    const std::uint8_t* split = input + 2;
    const std::uint8_t* stream = input + 2 + splits;
    const std::size_t stream_size = size - 2 - splits;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.clear();
    }
    {
        std::lock_guard<std::mutex> lock(g_answers.mutex);
        g_answers.on = ending != 0;
        g_answers.ended = false;
        g_answers.index = -1;
    }

    int s = connect_peer();
    std::size_t at = 0;
    for (std::size_t piece = 0; at < stream_size && (ending == 0 || piece < cut); ++piece) {
        std::size_t n = stream_size - at;
        if (splits != 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(split[piece % splits]) + 1);
        ssize_t sent = send(s, stream + at, n, MSG_NOSIGNAL);
        if (sent <= 0) break;  // the library closed the connection after a protocol error
        at += static_cast<std::size_t>(sent);
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ending != 0) {
        end_early(s, ending);
        check_ended_early(stream, stream_size);
        wait_answers_done();
        return 0;
    }
    shutdown(s, SHUT_WR);
    std::vector<std::uint8_t> got;
    read_to_end(s, got);
    close(s);

    // The application hears the connection's end too.
    const std::vector<Seen> seen = wait_for_the_end();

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
