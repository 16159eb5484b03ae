// The server's intake and replies against the real protocol library, with a raw TCP client on
// 127.0.0.1: the callback's queue and post, host-order conversion both ways, and the sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app_test_support.h"
#include "intake.h"
#include "zrplink.h"

namespace arbitrix::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A status view that the network thread can wake.
class WakingView : public RecordingView {
public:
    void post_queued_messages() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++pending_;
        woken_.notify_one();
    }
    // Drains the queue after each post until done() holds; false after 5 s without it.
    bool drain_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!woken_.wait_until(lock, until, [this] { return pending_ > 0; })) return false;
            pending_ = 0;
            lock.unlock();
            on_queued_messages();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    int pending_ = 0;
};

// A raw client; every read waits at most 5 s.
class RawClient {
public:
    ~RawClient() { close_now(); }
    bool connect_to(std::uint16_t port) {
        for (int attempt = 0; attempt < 500; ++attempt) {
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                timeval tv{5, 0};
                ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                return true;
            }
            close_now();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    bool send(const Bytes& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // One whole message (header and body) as it came off the wire; empty on time-out or close.
    Bytes read_message() {
        Bytes header = read_exactly(4);
        if (header.size() != 4) return {};
        const std::size_t length = (std::size_t(header[2]) << 8) | header[3];
        Bytes body = read_exactly(length);
        if (body.size() != length) return {};
        header.insert(header.end(), body.begin(), body.end());
        return header;
    }
    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    Bytes read_exactly(std::size_t n) {
        Bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) return {};
            got += std::size_t(r);
        }
        return out;
    }
    int fd_ = -1;
};

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A DM in wire order from 16-bit tokens.
Bytes wire_dm(const std::vector<std::uint16_t>& tokens) {
    Bytes out = {2, 0, std::uint8_t((tokens.size() * 2) >> 8), std::uint8_t(tokens.size() * 2)};
    for (const std::uint16_t t : tokens) {
        out.push_back(std::uint8_t(t >> 8));
        out.push_back(std::uint8_t(t));
    }
    return out;
}

// The library's send, recorded as well.
int send_and_record(const void* buffer, int length, int conn_id) {
    SendRecorder::send(buffer, length, conn_id);
    return zrp_server_send_message(buffer, length, conn_id);
}

class LoopbackTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        server.view = &waking_;
        server_env().send = &send_and_record;
        trace_file_ = log_dir + "/tcpip_output.txt";
        ZRP_OPTIONS options{};
        options.client = 0;
        options.notification = ZRP_NOTIFICATION_CALLBACK;
        options.representation = ZRP_REPRESENTATION_HOST_ORDER;
        options.message_callback = &on_network_message;
        options.trace_file_name = trace_file_.c_str();
        ASSERT_EQ(zrp_start(&options), 1);
        started_ = true;
        port_ = free_port();
        const std::uint8_t rm[4] = {1, 0, 0, 0};  // a representation message without items
        ASSERT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port_), 1);
        ASSERT_EQ(zrp_server_set_rm(rm), 1);
        ASSERT_EQ(zrp_server_listen(), 1);
    }
    void TearDown() override {
        if (started_) zrp_stop(5000);
        AppTest::TearDown();
    }

    WakingView waking_;
    std::string trace_file_;
    std::uint16_t port_ = 0;
    bool started_ = false;
};

TEST_F(LoopbackTest, ClientIsAcceptedAnsweredAndClosed) {
    RawClient client;
    ASSERT_TRUE(client.connect_to(port_));
    ASSERT_TRUE(client.send({0, 0, 0, 4, 0, 1, 0x6C, 0x29}));  // IM: version 1, magic
    EXPECT_EQ(client.read_message(), (Bytes{1, 0, 0, 0}));
    ASSERT_TRUE(waking_.drain_until([] { return server.clients.size() == 1; }));
    const int id = server.clients.begin()->first;
    EXPECT_GE(id, 1);
    EXPECT_EQ(server.clients.begin()->second.name, "Connection " + std::to_string(id));

    // Unbalanced brackets come back inside PRN, byte for byte.
    ASSERT_TRUE(client.send(wire_dm({0x480C, 0x4000})));
    ASSERT_TRUE(waking_.drain_until([this] { return sent().size() == 1; }));
    EXPECT_EQ(client.read_message(), wire_dm({0x4813, 0x4000, 0x480C, 0x4000, 0x4001}));

    // A message that fails the rules is answered HUH with ERR at the failing token.
    ASSERT_TRUE(client.send(wire_dm({0x4800, 0x4000, 0x4101, 0x4001})));  // CCD ( ENG )
    ASSERT_TRUE(waking_.drain_until([this] { return sent().size() == 2; }));
    EXPECT_EQ(client.read_message(), wire_dm({0x4806, 0x4000, 0x4902, 0x4800, 0x4000, 0x4101, 0x4001, 0x4001}));

    client.close_now();
    EXPECT_TRUE(waking_.drain_until([] { return server.clients.empty(); }));
}

}  // namespace
}  // namespace arbitrix::test
