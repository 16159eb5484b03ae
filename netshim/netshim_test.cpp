/*
 * Tests the layer through its C entry points against plain POSIX sockets on 127.0.0.1. Each
 * Netshim test starts the layer in SetUp and cleans it up in TearDown. connected_client builds the
 * common case: a registered, non-blocking client whose CONNECT has already been taken. take waits
 * on the event and enumerates it. A short k_quiet wait that times out is how tests show that no
 * event was recorded. The tests pin down when READ, WRITE, ACCEPT, CONNECT and CLOSE are recorded,
 * how often, and with which error codes.
 */
#include "netshim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// k_wait bounds waits that must succeed. k_quiet can only show that nothing arrived within 50 ms.
constexpr DWORD k_wait = 5000;  // for events that must come
constexpr DWORD k_quiet = 50;   // for events that must not

// A plain POSIX peer on 127.0.0.1.
struct Peer {
    // Owns a raw descriptor and closes it on destruction. A test that closes fd itself sets it to
    // -1 so it is not closed twice.
    int fd = -1;
    ~Peer() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Gives the port in host order, which is how a listener bound to port 0 learns the port the system
// picked.
uint16_t port_of(int fd) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// The zeroed address means port 0, so the system picks a free loopback port. The port is returned
// through port and the descriptor as the result, or -1 on failure.
int raw_listener(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    *port = port_of(fd);
    return fd;
}

int raw_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A loopback port that nothing listens on right now.
uint16_t free_port() {
    // Finds the port by binding a throwaway listener and closing it at once.
    uint16_t port = 0;
    int fd = raw_listener(&port);
    close(fd);
    return port;
}

// nshm_inet_addr already gives network order, so only the port needs converting.
NSHM_SOCKADDR_IN loopback(uint16_t port) {
    NSHM_SOCKADDR_IN a = {};
    a.sin_family = NSHM_AF_INET;
    a.sin_port = nshm_htons(port);
    a.sin_addr.s_addr = nshm_inet_addr("127.0.0.1");
    return a;
}

const NSHM_SOCKADDR* as_addr(const NSHM_SOCKADDR_IN& a) { return reinterpret_cast<const NSHM_SOCKADDR*>(&a); }

class Netshim : public testing::Test {
protected:
    // Every Netshim test starts the layer with version 0x0202. TearDown cleans up only while
    // started_ is set, which the cleanup test clears after its own cleanup.
    void SetUp() override { ASSERT_EQ(nshm_WSAStartup(0x0202, &data_), 0); }
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(nshm_WSACleanup(), 0);
        }
    }

    // Every socket here is made non-blocking, so connect, accept and recv return WSAEWOULDBLOCK
    // instead of waiting.
    SOCKET new_socket() {
        SOCKET s = nshm_WSASocket(NSHM_AF_INET, NSHM_SOCK_STREAM, NSHM_IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        EXPECT_NE(s, INVALID_SOCKET);
        unsigned long on = 1;
        EXPECT_EQ(nshm_ioctlsocket(s, NSHM_FIONBIO, &on), 0);
        return s;
    }

    // Waits for the event and takes the socket's events; 0 when the wait timed out.
    long take(SOCKET s, WSAEVENT e, DWORD timeout, NSHM_WSANETWORKEVENTS* out = nullptr) {
        NSHM_WSANETWORKEVENTS ne;
        // A timeout gives 0, which the quiet checks rely on. Enumerating with e also resets the
        // event.
        if (WaitForSingleObject(e, timeout) != WAIT_OBJECT_0) {
            return 0;
        }
        EXPECT_EQ(nshm_WSAEnumNetworkEvents(s, e, &ne), 0);
        if (out != nullptr) {
            *out = ne;
        }
        return ne.lNetworkEvents;
    }

    // A netshim client connected to a raw server; the raw side is accepted into peer.
    void connected_client(SOCKET* s, WSAEVENT* e, Peer* peer,
                          long events = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) {
        // The listener is local and closes on return, but the accepted peer keeps the connection.
        uint16_t port = 0;
        Peer listener;
        listener.fd = raw_listener(&port);
        ASSERT_GE(listener.fd, 0);
        *s = new_socket();
        *e = nshm_WSACreateEvent();
        ASSERT_NE(*e, WSA_INVALID_EVENT);
        // Events are registered before connect, so CONNECT is recorded even when connect completes
        // at once on loopback (r == 0).
        ASSERT_EQ(nshm_WSAEventSelect(*s, *e, events), 0);
        NSHM_SOCKADDR_IN a = loopback(port);
        int r = nshm_connect(*s, as_addr(a), sizeof a);
        if (r != 0) {
            ASSERT_EQ(nshm_WSAGetLastError(), WSAEWOULDBLOCK);
        }
        peer->fd = accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(peer->fd, 0);
        NSHM_WSANETWORKEVENTS ne;
        // Only the CONNECT bit is required here. A WRITE that comes with it is taken along by the
        // same enumeration.
        ASSERT_EQ(take(*s, *e, k_wait, &ne) & FD_CONNECT, FD_CONNECT);
        ASSERT_EQ(ne.iErrorCode[FD_CONNECT_BIT], 0);
    }

    NSHM_WSADATA data_;
    bool started_ = true;
};

TEST(NetshimStartup, VersionsAndCallsWithoutAStart) {
    NSHM_WSADATA d;
    // Without a start, an unsupported version is reported through the return value itself. Socket,
    // event and cleanup calls fail with WSANOTINITIALISED.
    EXPECT_EQ(nshm_WSAStartup(0x0101, &d), WSAVERNOTSUPPORTED);
    EXPECT_EQ(nshm_WSASocket(NSHM_AF_INET, NSHM_SOCK_STREAM, NSHM_IPPROTO_TCP, nullptr, 0, 0), INVALID_SOCKET);
    EXPECT_EQ(nshm_WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(nshm_WSACreateEvent(), WSA_INVALID_EVENT);
    EXPECT_EQ(nshm_WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSANOTINITIALISED);

    ASSERT_EQ(nshm_WSAStartup(0x0202, &d), 0);
    EXPECT_EQ(d.wVersion, 0x0202);
    // Starts nest: two starts need two cleanups. After one cleanup the layer is still started, so
    // the socket below is made.
    ASSERT_EQ(nshm_WSAStartup(0x0202, nullptr), 0);  // starts nest
    EXPECT_EQ(nshm_WSACleanup(), 0);
    SOCKET s = nshm_WSASocket(NSHM_AF_INET, NSHM_SOCK_STREAM, 0, nullptr, 0, 0);
    EXPECT_NE(s, INVALID_SOCKET);  // still started
    EXPECT_EQ(nshm_WSACleanup(), 0);
    // After the last cleanup, an old id fails as not initialised rather than as not a socket,
    // because started_sock checks the start count first.
    EXPECT_EQ(nshm_closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSANOTINITIALISED);
}

TEST(NetshimConversions, DottedAddressesAndByteOrder) {
    struct Case {
        const char* text;
        uint32_t host_order;  // NSHM_INADDR_NONE: no address
    };
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001u},     {"192.168.1.200", 0xC0A801C8u},  {"0.0.0.0", 0},
        {"10.1", 0x0A000001u},        // a.b: b fills 24 bits
        {"10.1.258", 0x0A010102u},    // a.b.c: c fills 16 bits
        {"0x7f.1", 0x7F000001u},      // hexadecimal part
        {"010.0.0.1", 0x08000001u},   // octal part
        {"3232235777", 0xC0A80101u},  // one part: the whole address
        {"", NSHM_INADDR_NONE},         {"256.1.1.1", NSHM_INADDR_NONE}, {"1.2.3.4.5", NSHM_INADDR_NONE},
        {"1..2", NSHM_INADDR_NONE},     {"1.2.3.", NSHM_INADDR_NONE},    {"1.2.3.4 ", NSHM_INADDR_NONE},
        {"08.1.1.1", NSHM_INADDR_NONE}, {"localhost", NSHM_INADDR_NONE}, {"4294967296", NSHM_INADDR_NONE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nshm_inet_addr(c.text), htonl(c.host_order)) << c.text;
    }
    EXPECT_EQ(nshm_inet_addr(nullptr), NSHM_INADDR_NONE);
    EXPECT_EQ(nshm_htons(0x1234), htons(0x1234));
    EXPECT_EQ(nshm_ntohs(nshm_htons(0xBEEF)), 0xBEEF);
}

TEST_F(Netshim, HostNameAndLookups) {
    char name[256];
    // The name was just shown to be non-empty, so a one-byte buffer cannot hold it with its
    // terminator.
    ASSERT_EQ(nshm_gethostname(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    char tiny[1];
    EXPECT_EQ(nshm_gethostname(tiny, sizeof tiny), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAEFAULT);

    for (const char* host : {"127.0.0.1", "localhost"}) {
        NSHM_HOSTENT* h = nshm_gethostbyname(host);
        ASSERT_NE(h, nullptr) << host;
        EXPECT_EQ(h->h_addrtype, NSHM_AF_INET);
        EXPECT_EQ(h->h_length, 4);
        ASSERT_NE(h->h_addr_list[0], nullptr);
        uint32_t first;
        std::memcpy(&first, h->h_addr_list[0], 4);
        EXPECT_EQ(first, htonl(0x7F000001u)) << host;
    }
    // An empty name fails in the resolver and maps to WSAHOST_NOT_FOUND.
    EXPECT_EQ(nshm_gethostbyname(""), nullptr);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAHOST_NOT_FOUND);
}

TEST_F(Netshim, BadArgumentsAndSockets) {
    // An address family or socket type other than IPv4 stream fails before any system socket is
    // made.
    EXPECT_EQ(nshm_WSASocket(10, NSHM_SOCK_STREAM, 0, nullptr, 0, 0), INVALID_SOCKET);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(nshm_WSASocket(NSHM_AF_INET, 2, 0, nullptr, 0, 0), INVALID_SOCKET);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAESOCKTNOSUPPORT);

    char b[4];
    EXPECT_EQ(nshm_recv(INVALID_SOCKET, b, 4, 0), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAENOTSOCK);
    // set_error sets both the layer's own error and the platform's last error, so both must agree.
    EXPECT_EQ(GetLastError(), (DWORD)WSAENOTSOCK);
    SOCKET s = new_socket();
    EXPECT_EQ(nshm_recv(s, b, 4, 0), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAENOTCONN);
    NSHM_SOCKADDR_IN a = loopback(1);
    // A namelen of 8 is smaller than NSHM_SOCKADDR_IN, so to_sockaddr refuses it with WSAEFAULT.
    EXPECT_EQ(nshm_connect(s, as_addr(a), 8), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAEFAULT);

    // A socket with registered events stays non-blocking.
    WSAEVENT e = nshm_WSACreateEvent();
    ASSERT_EQ(nshm_WSAEventSelect(s, e, FD_READ), 0);
    unsigned long off = 0;
    EXPECT_EQ(nshm_ioctlsocket(s, NSHM_FIONBIO, &off), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAEINVAL);
    // A handle the layer never created is refused as an event.
    EXPECT_EQ(nshm_WSAEventSelect(s, reinterpret_cast<WSAEVENT>(0x5), FD_READ), SOCKET_ERROR);

    EXPECT_EQ(nshm_closesocket(s), 0);
    // The second close finds no record. Closing an event twice likewise fails the second time.
    EXPECT_EQ(nshm_closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAENOTSOCK);
    EXPECT_TRUE(nshm_WSACloseEvent(e));
    EXPECT_FALSE(nshm_WSACloseEvent(e));
}

TEST_F(Netshim, ConnectGivesConnectAndWriteOnceThenNoWriteWhileWritable) {
    SOCKET s;
    WSAEVENT e;
    Peer peer;
    uint16_t port = 0;
    Peer listener;
    listener.fd = raw_listener(&port);
    s = new_socket();
    e = nshm_WSACreateEvent();
    ASSERT_EQ(nshm_WSAEventSelect(s, e, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
    NSHM_SOCKADDR_IN a = loopback(port);
    int r = nshm_connect(s, as_addr(a), sizeof a);
    EXPECT_TRUE(r == 0 || nshm_WSAGetLastError() == WSAEWOULDBLOCK);
    NSHM_WSANETWORKEVENTS ne;
    // resolve_connect records CONNECT and WRITE together, so both arrive in one enumeration.
    ASSERT_EQ(take(s, e, k_wait, &ne), FD_CONNECT | FD_WRITE);
    EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], 0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // enumeration reset the event
    // The socket stays writable, but WRITE is not level-triggered.
    EXPECT_EQ(take(s, e, k_quiet), 0);
    EXPECT_EQ(nshm_connect(s, as_addr(a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAEISCONN);
    peer.fd = accept(listener.fd, nullptr, nullptr);
    // A send that goes out in full does not arm WRITE, so no event follows it.
    EXPECT_EQ(nshm_send(s, "abc", 3, 0), 3);
    char b[3];
    EXPECT_EQ(recv(peer.fd, b, 3, MSG_WAITALL), 3);
    EXPECT_EQ(take(s, e, k_quiet), 0);
}

TEST_F(Netshim, RefusedConnectGivesConnectWithTheErrorAndNothingElse) {
    SOCKET s = new_socket();
    WSAEVENT e = nshm_WSACreateEvent();
    ASSERT_EQ(nshm_WSAEventSelect(s, e, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
    // Nothing listens on the port. The refusal comes either at once or as CONNECT carrying
    // WSAECONNREFUSED.
    NSHM_SOCKADDR_IN a = loopback(free_port());
    int r = nshm_connect(s, as_addr(a), sizeof a);
    if (r == SOCKET_ERROR && nshm_WSAGetLastError() != WSAEWOULDBLOCK) {
        EXPECT_EQ(nshm_WSAGetLastError(), WSAECONNREFUSED);
        return;  // refused at once
    }
    NSHM_WSANETWORKEVENTS ne;
    ASSERT_EQ(take(s, e, k_wait, &ne), FD_CONNECT);
    EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
    // A failed socket has no poll interest, so neither CLOSE nor repeated wakeups follow.
    EXPECT_EQ(take(s, e, k_quiet), 0);  // no CLOSE, no spinning on the dead socket
}

TEST_F(Netshim, ReadIsReportedWhileDataRemainsAndReArmedByEveryReceive) {
    SOCKET s;
    WSAEVENT e;
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(connected_client(&s, &e, &peer));
    ASSERT_EQ(send(peer.fd, "0123456789", 10, 0), 10);
    EXPECT_EQ(take(s, e, k_wait), FD_READ);
    // READ disarms itself until the next receive, even though data is still waiting.
    EXPECT_EQ(take(s, e, k_quiet), 0);  // not again before a receive
    char b[16];
    ASSERT_EQ(nshm_recv(s, b, 3, 0), 3);
    EXPECT_EQ(take(s, e, k_wait), FD_READ);  // 7 bytes remain
    unsigned long n = 0;
    ASSERT_EQ(nshm_ioctlsocket(s, NSHM_FIONREAD, &n), 0);
    EXPECT_EQ(n, 7u);
    ASSERT_EQ(nshm_recv(s, b, 16, 0), 7);
    EXPECT_EQ(std::string(b, 7), "3456789");
    EXPECT_EQ(take(s, e, k_quiet), 0);
    // This receive re-arms READ but finds no data, so the quiet check after it stays quiet.
    EXPECT_EQ(nshm_recv(s, b, 16, 0), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(take(s, e, k_quiet), 0);
}

TEST_F(Netshim, CloseComesOnceAndOnlyAfterTheUnreadDataWasRead) {
    SOCKET s;
    WSAEVENT e;
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(connected_client(&s, &e, &peer));
    ASSERT_EQ(send(peer.fd, "hello", 5, 0), 5);
    shutdown(peer.fd, SHUT_WR);
    // The end of the stream is there, but data comes first.
    EXPECT_EQ(take(s, e, k_wait), FD_READ);
    EXPECT_EQ(take(s, e, k_quiet), 0);
    char b[8];
    ASSERT_EQ(nshm_recv(s, b, 2, 0), 2);
    EXPECT_EQ(take(s, e, k_wait), FD_READ);
    ASSERT_EQ(nshm_recv(s, b, 8, 0), 3);
    NSHM_WSANETWORKEVENTS ne;
    // With all 5 bytes read and the stream ended, evaluate records CLOSE once, with code 0 because
    // the socket has no error.
    EXPECT_EQ(take(s, e, k_wait, &ne), FD_CLOSE);
    EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], 0);
    EXPECT_EQ(nshm_recv(s, b, 8, 0), 0);
    // Neither CLOSE again nor READ for the end of the stream alone.
    EXPECT_EQ(take(s, e, k_quiet), 0);
    // The socket can still send: the peer only shut its own side.
    EXPECT_EQ(nshm_send(s, "bye", 3, 0), 3);
    EXPECT_EQ(recv(peer.fd, b, 3, MSG_WAITALL), 3);
}

TEST_F(Netshim, AResetConnectionClosesWithTheResetCode) {
    SOCKET s;
    WSAEVENT e;
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(connected_client(&s, &e, &peer));
    // Linger on with a zero timeout makes close send a reset instead of ending the stream.
    linger l = {1, 0};
    setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(peer.fd);
    peer.fd = -1;
    NSHM_WSANETWORKEVENTS ne;
    EXPECT_EQ(take(s, e, k_wait, &ne), FD_CLOSE);
    EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], WSAECONNRESET);
    EXPECT_EQ(take(s, e, k_quiet), 0);
    // Sending on it fails without a signal.
    int r = 0;
    // Up to ten sends are tried. Which error appears depends on whether the system reports
    // ECONNRESET or EPIPE; without a shutdown, EPIPE maps to WSAECONNABORTED.
    for (int i = 0; i < 10 && r != SOCKET_ERROR; ++i) {
        r = nshm_send(s, "x", 1, 0);
    }
    EXPECT_EQ(r, SOCKET_ERROR);
    int err = nshm_WSAGetLastError();
    EXPECT_TRUE(err == WSAECONNRESET || err == WSAECONNABORTED) << err;
}

TEST_F(Netshim, WriteComesOnceAfterASendThatWouldBlock) {
    SOCKET s;
    WSAEVENT e;
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(connected_client(&s, &e, &peer));
    std::vector<char> chunk(256 * 1024, 'w');
    long sent = 0;
    int r = 0;
    // Sends 256 KiB at a time, at most 4096 times, until the system buffers fill and a send would
    // block.
    for (int i = 0; i < 4096; ++i) {
        r = nshm_send(s, chunk.data(), (int)chunk.size(), 0);
        if (r == SOCKET_ERROR) {
            break;
        }
        sent += r;
    }
    ASSERT_EQ(r, SOCKET_ERROR);
    ASSERT_EQ(nshm_WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(take(s, e, k_quiet), 0);  // still full
    // The peer drains everything; room returns, and WRITE with it, once.
    long got = 0;
    std::vector<char> sink(1 << 20);
    // The peer drains every byte sent, so the buffers empty and the armed WRITE becomes due.
    while (got < sent) {
        ssize_t n = recv(peer.fd, sink.data(), sink.size(), 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    NSHM_WSANETWORKEVENTS ne;
    EXPECT_EQ(take(s, e, k_wait, &ne), FD_WRITE);
    EXPECT_EQ(ne.iErrorCode[FD_WRITE_BIT], 0);
    EXPECT_EQ(take(s, e, k_quiet), 0);
}

TEST_F(Netshim, RegisteringAgainStartsAfreshAndNoEventsCancel) {
    SOCKET s;
    WSAEVENT e;
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(connected_client(&s, &e, &peer));
    ASSERT_EQ(send(peer.fd, "abc", 3, 0), 3);
    ASSERT_EQ(WaitForSingleObject(e, k_wait), WAIT_OBJECT_0);  // READ recorded, not taken

    // No events: the registration ends and the socket is quiet, though data waits.
    ASSERT_EQ(nshm_WSAEventSelect(s, e, 0), 0);
    // The event is still set from the READ recorded earlier, so it is reset by hand.
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, k_quiet), WAIT_TIMEOUT);
    NSHM_WSANETWORKEVENTS ne;
    ASSERT_EQ(nshm_WSAEnumNetworkEvents(s, nullptr, &ne), 0);
    EXPECT_EQ(ne.lNetworkEvents, 0);

    // A new registration on another event finds the waiting data at once.
    WSAEVENT other = nshm_WSACreateEvent();
    // The new registration polls afresh, so the waiting bytes record READ on the new event at
    // once.
    ASSERT_EQ(nshm_WSAEventSelect(s, other, FD_READ | FD_CLOSE), 0);
    EXPECT_EQ(take(s, other, k_wait), FD_READ);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // the old event hears nothing
    char b[3];
    EXPECT_EQ(nshm_recv(s, b, 3, 0), 3);
}

TEST_F(Netshim, AcceptIsPendingWhileAConnectionWaitsAndAcceptedSocketsDoNotBlock) {
    uint16_t port = free_port();
    SOCKET l = new_socket();
    WSAEVENT e = nshm_WSACreateEvent();
    ASSERT_EQ(nshm_WSAEventSelect(l, e, FD_ACCEPT), 0);
    NSHM_SOCKADDR_IN a = loopback(port);
    ASSERT_EQ(nshm_bind(l, as_addr(a), sizeof a), 0);
    ASSERT_EQ(nshm_listen(l, 10), 0);
    // With no connection queued, a non-blocking accept fails with WSAEWOULDBLOCK and records
    // nothing.
    EXPECT_EQ(nshm_accept(l, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(take(l, e, k_quiet), 0);

    Peer c1, c2;
    c1.fd = raw_connect(port);
    c2.fd = raw_connect(port);
    ASSERT_GE(c1.fd, 0);
    ASSERT_GE(c2.fd, 0);
    // Two queued connections give one ACCEPT, because recording it disarms ACCEPT until the next
    // accept.
    EXPECT_EQ(take(l, e, k_wait), FD_ACCEPT);
    EXPECT_EQ(take(l, e, k_quiet), 0);  // not again before an accept
    NSHM_SOCKADDR_IN peer_addr;
    int len = sizeof peer_addr;
    SOCKET a1 = nshm_accept(l, reinterpret_cast<NSHM_SOCKADDR*>(&peer_addr), &len);
    ASSERT_NE(a1, INVALID_SOCKET);
    // The layer writes the size of its IPv4 address, which is 16 here.
    EXPECT_EQ(len, 16);
    EXPECT_EQ(peer_addr.sin_addr.s_addr, nshm_inet_addr("127.0.0.1"));
    // The accept re-armed ACCEPT, and the second connection still waits, so ACCEPT comes again.
    EXPECT_EQ(take(l, e, k_wait), FD_ACCEPT);  // the second one still waits
    SOCKET a2 = nshm_accept(l, nullptr, nullptr);
    ASSERT_NE(a2, INVALID_SOCKET);
    EXPECT_EQ(take(l, e, k_quiet), 0);

    char b[4];
    // The accepted socket inherited non-blocking mode through the accept4 flag, so an empty
    // receive does not wait.
    EXPECT_EQ(nshm_recv(a1, b, 4, 0), SOCKET_ERROR);  // non-blocking like its listener
    EXPECT_EQ(nshm_WSAGetLastError(), WSAEWOULDBLOCK);

    // An accepted socket registers its own events and gets no WRITE of its own accord.
    WSAEVENT ae = nshm_WSACreateEvent();
    ASSERT_EQ(nshm_WSAEventSelect(a1, ae, FD_READ | FD_WRITE | FD_CLOSE), 0);
    EXPECT_EQ(take(a1, ae, k_quiet), 0);
    ASSERT_EQ(send(c1.fd, "ping", 4, 0), 4);
    EXPECT_EQ(take(a1, ae, k_wait), FD_READ);
    EXPECT_EQ(nshm_recv(a1, b, 4, 0), 4);
}

TEST_F(Netshim, BindReusesTimeWaitButNotALiveListener) {
    uint16_t port = free_port();
    NSHM_SOCKADDR_IN a = loopback(port);
    SOCKET l = new_socket();
    ASSERT_EQ(nshm_bind(l, as_addr(a), sizeof a), 0);
    ASSERT_EQ(nshm_listen(l, 10), 0);

    SOCKET second = new_socket();
    // SO_REUSEADDR does not let a second socket bind over a live listener.
    EXPECT_EQ(nshm_bind(second, as_addr(a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAEADDRINUSE);

    // A connection that the server side closes first leaves the port in TIME_WAIT.
    Peer c;
    c.fd = raw_connect(port);
    ASSERT_GE(c.fd, 0);
    SOCKET acc = INVALID_SOCKET;
    // The listener is non-blocking, so accept is retried with 1 ms sleeps, up to 500 times.
    for (int i = 0; i < 500 && acc == INVALID_SOCKET; ++i) {
        acc = nshm_accept(l, nullptr, nullptr);
        if (acc == INVALID_SOCKET) {
            Sleep(1);
        }
    }
    ASSERT_NE(acc, INVALID_SOCKET);
    // Closing the accepted side first puts that side into TIME_WAIT. The client's zero-byte recv
    // confirms that the end of the stream arrived.
    ASSERT_EQ(nshm_closesocket(acc), 0);
    char b;
    EXPECT_EQ(recv(c.fd, &b, 1, 0), 0);
    close(c.fd);
    c.fd = -1;
    ASSERT_EQ(nshm_closesocket(l), 0);

    SOCKET again = new_socket();
    // With the listener closed, SO_REUSEADDR lets the port be bound again despite the TIME_WAIT.
    EXPECT_EQ(nshm_bind(again, as_addr(a), sizeof a), 0);
    EXPECT_EQ(nshm_listen(again, 10), 0);
}

TEST_F(Netshim, OneWaitCoversSocketsAndPlainEvents) {
    SOCKET s;
    WSAEVENT e;
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(connected_client(&s, &e, &peer));
    HANDLE work = CreateEvent(FALSE, FALSE);
    HANDLE stop = CreateEvent(TRUE, FALSE);
    HANDLE handles[3] = {e, work, stop};
    // Nothing is set yet, so the three-handle wait times out.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, k_quiet), WAIT_TIMEOUT);

    SetEvent(stop);
    SetEvent(work);
    ASSERT_EQ(send(peer.fd, "x", 1, 0), 1);
    // Socket events come first, then the work event, then the stop event.
    ASSERT_EQ(WaitForMultipleObjects(3, handles, FALSE, k_wait), WAIT_OBJECT_0);
    NSHM_WSANETWORKEVENTS ne;
    // Enumerating resets the socket event, so the next waits report the other handles.
    ASSERT_EQ(nshm_WSAEnumNetworkEvents(s, e, &ne), 0);
    EXPECT_EQ(ne.lNetworkEvents, FD_READ);
    // The work event is reported once and then no longer counts as set, while stop stays set until
    // it is reset.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);

    // Data arriving while the thread waits wakes it.
    ResetEvent(stop);
    char b;
    // This receive re-arms READ, so the byte sent while the thread waits is recorded and wakes the
    // wait.
    ASSERT_EQ(nshm_recv(s, &b, 1, 0), 1);
    // The sender waits 20 ms, so the data arrives after the main thread is already waiting.
    std::thread sender([&] {
        Sleep(20);
        send(peer.fd, "y", 1, 0);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, k_wait), WAIT_OBJECT_0);
    sender.join();
    CloseHandle(work);
    CloseHandle(stop);
}

TEST_F(Netshim, ClosingWithUnreadInputStillDeliversEverythingSentAndEndsTheStream) {
    SOCKET s;
    WSAEVENT e;
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(connected_client(&s, &e, &peer));
    // Unread input on our side would otherwise turn the close into a reset.
    ASSERT_EQ(send(peer.fd, "unread", 6, 0), 6);
    ASSERT_EQ(take(s, e, k_wait), FD_READ);
    std::string message(100000, 'm');
    int off = 0;
    // Partial or blocked sends are retried with 1 ms sleeps, up to 1000 times, until all 100000
    // bytes are queued.
    for (int i = 0; i < 1000 && off < (int)message.size(); ++i) {
        int r = nshm_send(s, message.data() + off, (int)message.size() - off, 0);
        if (r > 0) {
            off += r;
        } else {
            Sleep(1);
        }
    }
    ASSERT_EQ(off, (int)message.size());
    // close_sock discards the unread "unread" bytes before closing, so the close ends the stream
    // instead of resetting it.
    ASSERT_EQ(nshm_closesocket(s), 0);

    std::string got;
    char buf[8192];
    for (;;) {
        ssize_t n = recv(peer.fd, buf, sizeof buf, 0);
        // A negative recv would mean the connection was reset. Zero means the stream ended after
        // every byte.
        ASSERT_GE(n, 0) << "the peer saw a reset: " << std::strerror(errno);
        if (n == 0) {
            break;
        }
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, message);
}

TEST_F(Netshim, ShuttingDownTheSendingSideEndsThePeersStream) {
    SOCKET s;
    WSAEVENT e;
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(connected_client(&s, &e, &peer));
    ASSERT_EQ(nshm_send(s, "last", 4, 0), 4);
    ASSERT_EQ(nshm_shutdown(s, NSHM_SD_SEND), 0);
    // After the send side is shut, send fails with EPIPE. send_shut makes map_errno report
    // WSAESHUTDOWN for it.
    EXPECT_EQ(nshm_send(s, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAESHUTDOWN);
    char buf[8];
    EXPECT_EQ(recv(peer.fd, buf, sizeof buf, MSG_WAITALL), 4);
    EXPECT_EQ(recv(peer.fd, buf, sizeof buf, 0), 0);
    // Receiving still works until the peer closes too.
    ASSERT_EQ(send(peer.fd, "ok", 2, 0), 2);
    EXPECT_EQ(take(s, e, k_wait), FD_READ);
    EXPECT_EQ(nshm_recv(s, buf, sizeof buf, 0), 2);
    // 7 is none of the three shutdown codes, so it is refused.
    EXPECT_EQ(nshm_shutdown(s, 7), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAEINVAL);
}

TEST_F(Netshim, CleanupClosesEverySocketAndEvent) {
    SOCKET s;
    WSAEVENT e;
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(connected_client(&s, &e, &peer));
    WSAEVENT spare = nshm_WSACreateEvent();
    // Cleanup closes every socket and event. started_ is cleared so TearDown does not clean up a
    // second time.
    ASSERT_EQ(nshm_WSACleanup(), 0);
    started_ = false;

    char b;
    EXPECT_EQ(recv(peer.fd, &b, 1, 0), 0);  // the connection was closed
    // The event was closed by the cleanup, so waiting on it fails.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(spare, 0), WAIT_FAILED);
    ASSERT_EQ(nshm_WSAStartup(0x0202, nullptr), 0);
    started_ = true;
    // After a restart, ids from before the cleanup are unknown.
    EXPECT_EQ(nshm_send(s, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(nshm_WSAGetLastError(), WSAENOTSOCK);
}

}  // namespace
