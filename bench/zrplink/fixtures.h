// Fixtures shared by the zrplink benchmark and the fixed-count trip tool: a zrplink server whose
// callback echoes every DM, a plain blocking TCP echo of the same bytes, and a raw loopback client.
#ifndef ARBITRIX_BENCH_ZRPLINK_FIXTURES_H
#define ARBITRIX_BENCH_ZRPLINK_FIXTURES_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "zrplink.h"

namespace bench_fixtures {

using Bytes = std::vector<uint8_t>;

// Returns a DM of 4 + 2·tokens bytes: the type in byte 0, the body length big-endian in bytes 2
// and 3, then two bytes per token. For example, 3 tokens give 10 bytes with byte 2 = 0 and byte 3
// = 6. The length fits these two bytes only up to 32767 tokens.
inline Bytes make_dm(size_t tokens) {
    Bytes m(4 + 2 * tokens);
    m[0] = ZRP_MSG_TYPE_DM;
    m[2] = static_cast<uint8_t>((2 * tokens) >> 8);
    m[3] = static_cast<uint8_t>(2 * tokens);
    for (size_t i = 0; i < tokens; ++i) {
        m[4 + 2 * i] = 0x48;
        m[5 + 2 * i] = static_cast<uint8_t>(i);
    }
    return m;
}

// Retries up to 1000 times, 2 ms apart, so a server that is not yet listening still gets reached.
// TCP_NODELAY keeps small messages from being held back. Returns -1 once every try has failed.
inline int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 1000; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        usleep(2000);
    }
    close(fd);
    return -1;
}

// Loops over partial sends until all n bytes are out. Returns false on an error or a zero-byte
// send.
inline bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as a failed send rather than a SIGPIPE.
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Returns false when the peer closes (recv gives 0) or on an error. The plain echo loop relies on
// this to end.
inline bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Binding to port 0 lets the system pick a port, which getsockname reads back before the socket is
// closed.
inline uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The library side: a server whose callback echoes every DM to its connection.
inline void echo_callback(void* message, int length, int conn_id, uint32_t) {
    const uint8_t* m = static_cast<const uint8_t*>(message);
    // Only DMs at least a header long are echoed, on the connection they came from. Any other
    // message is dropped.
    if (length >= 4 && m[0] == ZRP_MSG_TYPE_DM) {
        zrp_server_send_message(message, length, conn_id);
    }
}

// The constructor starts the library, sets the RM and listens, then handshakes a client. ok is
// true only if that handshake completes, while client can be non-negative even when ok is false.
struct LibraryServer {
    uint16_t port = 0;
    int client = -1;
    bool ok = false;
    LibraryServer() {
        ZRP_OPTIONS o{};
        o.notification = ZRP_NOTIFICATION_CALLBACK;
        o.representation = ZRP_REPRESENTATION_HOST_ORDER;
        o.message_callback = echo_callback;
        o.trace_file_name = "zrplink_bench_trace.txt";
        port = free_port();
        Bytes rm = {ZRP_MSG_TYPE_RM, 0, 0, 6, 0x41, 0x00, 'A', 'U', 'S', 0};
        if (!zrp_start(&o) || !zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port) ||
            !zrp_server_set_rm(rm.data()) || !zrp_server_listen()) {
            return;
        }
        client = connect_loopback(port);
        const uint8_t im[] = {0, 0, 0, 4, 0, 1, 0x6C, 0x29};
        // Ten bytes is the size of the RM set above: a 4-byte header and a 6-byte body.
        uint8_t got[10];
        ok = client >= 0 && write_all(client, im, sizeof im) && read_all(client, got, sizeof got);
    }
    ~LibraryServer() {
        // The client is closed before zrp_stop, which is given 5000 to wait.
        if (client >= 0) {
            close(client);
        }
        zrp_stop(5000);
    }
};

// The plain side: a blocking echo of the same bytes on its own thread.
struct PlainEchoServer {
    uint16_t port = 0;
    int listener = -1;
    int client = -1;
    std::thread thread;
    PlainEchoServer() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // The thread accepts one connection and echoes it until a read or write fails.
        thread = std::thread([this] {
            int fd = accept(listener, nullptr, nullptr);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Echo message by message: header, body, write back (two reads a message, where the
            // library reads up to 4 KiB of messages ahead).
            std::vector<uint8_t> buf(4 + 65535);
            while (read_all(fd, buf.data(), 4)) {
                // The body length comes from bytes 2 and 3; at most 65535, which is the size the
                // buffer was given.
                size_t body = (static_cast<size_t>(buf[2]) << 8) | buf[3];
                if (!read_all(fd, buf.data() + 4, body) || !write_all(fd, buf.data(), 4 + body)) {
                    break;
                }
            }
            close(fd);
        });
        // Connecting after listen() succeeds even before the thread reaches accept().
        client = connect_loopback(port);
    }
    ~PlainEchoServer() {
        // shutdown makes the thread's read fail, so its loop ends and join can return.
        shutdown(client, SHUT_RDWR);
        close(client);
        thread.join();
        close(listener);
    }
};

}  // namespace bench_fixtures

#endif
