// A raw server socket on 127.0.0.1 for the client's network tests, every wait bounded.
#ifndef ARBITRIX_TESTS_CLIENT_RAW_SERVER_H
#define ARBITRIX_TESTS_CLIENT_RAW_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "token.h"

namespace arbitrix::bot::test {

// A raw server on 127.0.0.1: accepts one connection, checks the client's IM, sends an empty RM and
// answers the client's NME with YES ( NME ... ) and OFF, tokens big-endian as on the wire.
class RawServer {
public:
    // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads
    // back. If socket, bind, listen or getsockname fails, port_ stays 0.
    RawServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 1) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    // Joins first so that serve(), which polls and accepts on listener_, has finished with it
    // before it is closed.
    ~RawServer() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Call once, after construction and before the client connects to port(). Assigning to a
    // thread_ that is still joinable would call std::terminate.
    void start() {
        thread_ = std::thread([this] { serve(); });
    }
    const std::vector<std::uint16_t>& nme_tokens() const { return nme_; }
    // Stays empty when the IM, the DM header and the whole DM body all arrive as expected;
    // otherwise it holds a short label of the first step that failed.
    const std::string& problem() const { return problem_; }

private:
    // Reads exactly n bytes within the time limit.
    bool read_n(int fd, std::uint8_t* p, std::size_t n) {
        // Loops because recv may return fewer bytes than asked. Each wait is bounded by 5000 ms,
        // and a timeout, a poll error, a closed peer (recv returns 0) or a recv error all end it
        // with false.
        while (n > 0) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 5000) <= 0) return false;
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    void put(int fd, const std::vector<std::uint8_t>& b) { (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
    // Builds the 4-byte header (type 2, a zero byte, then the body length 2 × count high byte
    // first) and then each token high byte first. For example, {OFF} becomes 2, 0, 0, 2 followed
    // by OFF's two bytes.
    static std::vector<std::uint8_t> wire_dm(const std::vector<std::uint16_t>& tokens) {
        std::vector<std::uint8_t> b{2, 0, static_cast<std::uint8_t>((2 * tokens.size()) >> 8),
                                    static_cast<std::uint8_t>(2 * tokens.size())};
        for (std::uint16_t t : tokens) {
            b.push_back(static_cast<std::uint8_t>(t >> 8));
            b.push_back(static_cast<std::uint8_t>(t));
        }
        return b;
    }

    void serve() {
        pollfd pfd{listener_, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) <= 0) {
            problem_ = "no connection";
            return;
        }
        // Only this one connection is ever accepted; later connections to the port wait in the
        // backlog of 1.
        const int fd = ::accept(listener_, nullptr, nullptr);
        std::uint8_t im[8];
        // The IM must be exactly these 8 bytes: a header of type 0 announcing a 4-byte body, then
        // that body. Any difference is reported as "no IM".
        const std::uint8_t expected_im[8] = {0, 0, 0, 4, 0, 1, 0x6C, 0x29};
        if (fd < 0 || !read_n(fd, im, 8) || std::memcmp(im, expected_im, 8) != 0) {
            problem_ = "no IM";
        } else {
            // An RM of type 1 with a zero body length, sent only after the IM matched.
            put(fd, {1, 0, 0, 0});
            std::uint8_t hdr[4];
            // Only the type byte is checked, so the first DM of any content is taken as the
            // client's NME.
            if (!read_n(fd, hdr, 4) || hdr[0] != 2) {
                problem_ = "no DM";
            } else {
                // The body length is read from bytes 2 and 3, high byte first. For example, a
                // header 2, 0, 0, 6 gives 6 bytes, which is 3 tokens.
                std::vector<std::uint8_t> body(static_cast<std::size_t>(hdr[2] << 8 | hdr[3]));
                if (!read_n(fd, body.data(), body.size())) problem_ = "short DM";
                // Pairs the bytes high byte first into tokens; an odd trailing byte is dropped.
                for (std::size_t i = 0; i + 1 < body.size(); i += 2)
                    nme_.push_back(static_cast<std::uint16_t>(body[i] << 8 | body[i + 1]));
                // The reply echoes the received tokens verbatim inside the brackets.
                std::vector<std::uint16_t> yes{YES.value, OPEN_BRACKET.value};
                yes.insert(yes.end(), nme_.begin(), nme_.end());
                yes.push_back(CLOSE_BRACKET.value);
                put(fd, wire_dm(yes));
                put(fd, wire_dm({OFF.value}));
                // Wait for the client to close its end.
                std::uint8_t rest[64];
                // Drains until the client closes, an error occurs, or 5 s pass in silence, so the
                // socket is not closed before the client has read YES and OFF.
                pollfd c{fd, POLLIN, 0};
                while (::poll(&c, 1, 5000) > 0 && ::recv(fd, rest, sizeof rest, 0) > 0) {
                }
            }
        }
        if (fd >= 0) ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::uint16_t> nme_;
    std::string problem_;
};

// A port on 127.0.0.1 that nobody listens on right now.
inline std::uint16_t unused_port() {
    // The socket is bound to port 0 but never listens and is closed at once, so the kernel-chosen
    // port is free again and connections to it should be refused. The function returns 0 if bind
    // or getsockname fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace arbitrix::bot::test

#endif
