// The library makes each message of its blocks that earlier messages freed (what it received and
// delivered, what the application sent): many connections' messages, received and sent interleaved
// and of sizes that share blocks or not, each arrive byte for byte and in their order.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "harness.h"

using namespace zrptest;

namespace {

const Bytes kRm = wire_rm(2);
constexpr int kPeers = 12;
constexpr int kMessages = 30;

// Message i of peer p (or of the application to it): sizes that fall in one class of blocks, in
// neighbouring ones and beyond them, tokens that tell every message apart.
Bytes message_of(int p, int i, uint16_t base) {
    static const size_t kTokens[] = {1, 2, 5, 9, 60, 61, 250, 1500, 3000};
    std::vector<uint16_t> tokens(kTokens[(i + p) % 9]);
    for (size_t t = 0; t < tokens.size(); ++t) {
        tokens[t] = static_cast<uint16_t>(base + p * 0x100 + i * 3 + t);
    }
    return wire_dm(tokens);
}

class Reuse : public ::testing::TestWithParam<std::tuple<uint8_t, uint8_t>> {
protected:
    void SetUp() override { reset_inbox(); }
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(zrp_stop(5000), 1);
        }
    }
    uint8_t notification() const { return std::get<0>(GetParam()); }
    uint8_t representation() const { return std::get<1>(GetParam()); }
    Bytes handed(const Bytes& wire_bytes) const {
        return representation() == ZRP_REPRESENTATION_RAW ? wire_bytes : host_order(wire_bytes);
    }
    bool wait_for(const std::function<bool(const std::deque<Delivered>&)>& pred) {
        return notification() == ZRP_NOTIFICATION_POLL ? poll_until(pred, false) : inbox().wait_for(pred);
    }
    // The messages (not the reports) the application was handed for conn, in order.
    std::vector<Bytes> said_by(int conn) {
        std::vector<Bytes> said;
        for (const Delivered& d : inbox().for_conn(conn)) {
            if (!d.is_local() && !d.bytes.empty() && d.bytes[0] == ZRP_MSG_TYPE_DM) {
                said.push_back(d.bytes);
            }
        }
        return said;
    }
    uint16_t port_ = 0;
    bool started_ = false;
};

TEST_P(Reuse, InterleavedConnectionsGetAndGiveEveryMessageWhole) {
    ASSERT_TRUE(start_server(server_options(notification(), representation()), port_, kRm));
    started_ = true;
    std::vector<Peer> peers(kPeers);
    std::vector<int> ids;
    for (Peer& peer : peers) {
        ids.push_back(handshake(peer, port_, kRm));
        ASSERT_GT(ids.back(), 0);
    }
    // Received: each round every peer says its next message.
    for (int i = 0; i < kMessages; ++i) {
        for (int p = 0; p < kPeers; ++p) {
            ASSERT_TRUE(peers[p].send(message_of(p, i, 0x4000)));
        }
    }
    ASSERT_TRUE(wait_for([&](const std::deque<Delivered>& items) {
        size_t dms = 0;
        for (const Delivered& d : items) {
            dms += !d.is_local() && !d.bytes.empty() && d.bytes[0] == ZRP_MSG_TYPE_DM;
        }
        return dms >= static_cast<size_t>(kPeers * kMessages);
    }));
    for (int p = 0; p < kPeers; ++p) {
        const std::vector<Bytes> said = said_by(ids[p]);
        ASSERT_EQ(said.size(), static_cast<size_t>(kMessages)) << "peer " << p;
        for (int i = 0; i < kMessages; ++i) {
            EXPECT_EQ(said[i], handed(message_of(p, i, 0x4000))) << "peer " << p << ", message " << i;
        }
    }
    // Sent: each round a message of its own to every peer, and every third round one to all.
    std::vector<Bytes> owed(kPeers);
    for (int i = 0; i < kMessages; ++i) {
        for (int p = 0; p < kPeers; ++p) {
            const Bytes reply = message_of(p, i, 0x2000);
            const Bytes bytes = handed(reply);
            ASSERT_EQ(zrp_server_send_message(bytes.data(), static_cast<int>(bytes.size()), ids[p]), 1);
            owed[p].insert(owed[p].end(), reply.begin(), reply.end());
        }
        if (i % 3 == 0) {
            const Bytes all = message_of(kPeers, i, 0x6000);
            const Bytes bytes = handed(all);
            ASSERT_EQ(zrp_server_send_broadcast(bytes.data(), static_cast<int>(bytes.size()), ids.data(), kPeers), 1);
            for (Bytes& stream : owed) {
                stream.insert(stream.end(), all.begin(), all.end());
            }
        }
    }
    for (int p = 0; p < kPeers; ++p) {
        EXPECT_EQ(peers[p].read_n(owed[p].size()), owed[p]) << "peer " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Reuse,
                         ::testing::Combine(::testing::Values(ZRP_NOTIFICATION_CALLBACK, ZRP_NOTIFICATION_POLL),
                                            ::testing::Values(ZRP_REPRESENTATION_HOST_ORDER, ZRP_REPRESENTATION_RAW)));

}  // namespace
