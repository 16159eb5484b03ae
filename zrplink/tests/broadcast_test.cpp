// One message sent to several connections at once (zrp_server_send_broadcast): each connection gets
// what a message sent to it alone gives it, in its place among its other messages, and is charged
// for it as for its own copy.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "harness.h"

using namespace zrptest;

namespace {

const Bytes kRm = wire_rm(2);

class Broadcast : public ::testing::Test {
protected:
    void SetUp() override { reset_inbox(); }
    void start(uint8_t representation = ZRP_REPRESENTATION_HOST_ORDER) {
        representation_ = representation;
        ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, representation);
        options.message_callback = collect;
        ASSERT_TRUE(start_server(options, port_, kRm));
        started_ = true;
    }
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(zrp_stop(5000), 1);
        }
    }
    // A wire message in the representation the library was started with.
    Bytes handed(const Bytes& wire_bytes) const {
        return representation_ == ZRP_REPRESENTATION_RAW ? wire_bytes : host_order(wire_bytes);
    }
    int broadcast(const Bytes& wire_bytes, const std::vector<int>& ids) const {
        const Bytes bytes = handed(wire_bytes);
        return zrp_server_send_broadcast(bytes.data(), static_cast<int>(bytes.size()), ids.data(),
                                         static_cast<int>(ids.size()));
    }
    // Each peer through the handshake, its connection index in ids; false when one failed.
    bool join(std::initializer_list<Peer*> peers, std::vector<int>& ids) const {
        for (Peer* peer : peers) {
            ids.push_back(handshake(*peer, port_, kRm));
            if (ids.back() <= 0) {
                return false;
            }
        }
        return true;
    }
    int send_one(const Bytes& wire_bytes, int id) const {
        const Bytes bytes = handed(wire_bytes);
        return zrp_server_send_message(bytes.data(), static_cast<int>(bytes.size()), id);
    }
    uint16_t port_ = 0;
    bool started_ = false;
    uint8_t representation_ = ZRP_REPRESENTATION_HOST_ORDER;
};

// Whether the application has been told that connection conn has ended (closed by its peer, or
// given up after a failed read or write).
bool told_ended(int conn) {
    return inbox().wait_for([&](const std::deque<Delivered>& items) {
        for (const Delivered& d : items) {
            if (d.is_local() && d.conn == conn &&
                (d.event() == ZRP_LOCAL_EVENT_CLOSE || d.event() == ZRP_LOCAL_EVENT_READ ||
                 d.event() == ZRP_LOCAL_EVENT_WRITE)) {
                return true;
            }
        }
        return false;
    });
}

// The i-th message of a run: sizes from one token to one that needs several sends, so that some leave
// gathered with others and some in parts.
Bytes nth_message(int i) {
    static const size_t kTokens[] = {1, 3, 40, 700, 8000, 30000};
    std::vector<uint16_t> tokens(kTokens[i % 6]);
    for (size_t t = 0; t < tokens.size(); ++t) {
        tokens[t] = static_cast<uint16_t>(0x4100 + i * 7 + t);
    }
    return wire_dm(tokens);
}

TEST_F(Broadcast, BadArgumentsQueueNothing) {
    const Bytes dm = host_order(wire_dm({0x4801}));
    const int ids[] = {1};
    EXPECT_EQ(zrp_server_send_broadcast(dm.data(), static_cast<int>(dm.size()), ids, 1), 0) << "not started";
    start();
    EXPECT_EQ(zrp_server_send_broadcast(nullptr, 6, ids, 1), 0);
    EXPECT_EQ(zrp_server_send_broadcast(dm.data(), 0, ids, 1), 0);
    EXPECT_EQ(zrp_server_send_broadcast(dm.data(), static_cast<int>(dm.size()), nullptr, 1), 0);
    EXPECT_EQ(zrp_server_send_broadcast(dm.data(), static_cast<int>(dm.size()), ids, 0), 0);
}

// A reader, a slow reader and a connection that closes half-way, each sent the same run of broadcasts
// between messages of its own, against a connection sent every message alone: the bytes each gets are
// those, in that order. The slow reader's share is held while the others are written and freed, so a
// shared copy freed or counted once for all shows in its bytes or its count.
class BroadcastIn : public Broadcast, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(BroadcastIn, EachRecipientGetsWhatItsOwnSendsGiveIt) {
    start(GetParam());
    Peer alone, reader, slow, closer;
    slow.set_receive_buffer(4096);
    std::vector<int> joined;
    ASSERT_TRUE(join({&alone, &reader, &slow, &closer}, joined));
    const int alone_id = joined[0], reader_id = joined[1], slow_id = joined[2], closer_id = joined[3];
    const std::vector<int> all = {reader_id, slow_id, closer_id};
    // Held for the network thread, each recipient is charged its whole copy, as the one sent alone.
    const Bytes first = nth_message(4);
    zrp_hold_sends();
    ASSERT_EQ(send_one(first, alone_id), 1);
    ASSERT_EQ(broadcast(first, all), 1);
    const uint64_t own_charge = zrp_server_queued_bytes(alone_id);
    const uint64_t charge = zrp_server_queued_bytes(reader_id);
    EXPECT_GE(own_charge, first.size());
    // The same, to the allocator's rounding of one block.
    EXPECT_GE(charge, own_charge);
    EXPECT_LE(charge, own_charge + 16u);
    EXPECT_EQ(zrp_server_queued_bytes(slow_id), charge);
    EXPECT_EQ(zrp_server_queued_bytes(closer_id), charge);
    zrp_release_sends();
    ASSERT_EQ(reader.read_n(first.size()), first);
    ASSERT_EQ(closer.read_n(first.size()), first);
    Bytes expected = first;  // what the reader and the slow reader are owed: the broadcasts and their own
    const int kMessages = 36;
    for (int i = 0; i < kMessages; ++i) {
        const Bytes message = nth_message(i);
        if (i == kMessages / 2) {
            closer.close_now();
            ASSERT_TRUE(told_ended(closer_id));
        }
        zrp_hold_sends();
        ASSERT_EQ(send_one(message, alone_id), 1);
        ASSERT_EQ(broadcast(message, all), 1) << i;
        // Each recipient's own message between two broadcasts keeps its place.
        const Bytes own = wire_dm({static_cast<uint16_t>(0x4A00 + i)});
        ASSERT_EQ(send_one(own, alone_id), 1);
        ASSERT_EQ(send_one(own, reader_id), 1);
        ASSERT_EQ(send_one(own, slow_id), 1);
        if (i < kMessages / 2) {
            ASSERT_EQ(send_one(own, closer_id), 1);
        }
        zrp_release_sends();
        expected.insert(expected.end(), message.begin(), message.end());
        expected.insert(expected.end(), own.begin(), own.end());
        ASSERT_EQ(reader.read_n(message.size() + own.size()), concat({message, own})) << i;
    }
    const Bytes by_itself = alone.read_n(expected.size());
    ASSERT_EQ(by_itself.size(), expected.size());
    EXPECT_TRUE(by_itself == expected) << "the connection sent each message alone";
    const Bytes slowly = slow.read_n(expected.size(), 20000);
    ASSERT_EQ(slowly.size(), expected.size());
    EXPECT_TRUE(slowly == by_itself) << "the slow reader";
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_bytes(slow_id) == 0; }));
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_bytes(closer_id) == 0; })) << "the closed one's share";
    EXPECT_TRUE(reader.quiet(50) && slow.quiet(0)) << "nothing more than their messages";
}

INSTANTIATE_TEST_SUITE_P(Representations, BroadcastIn,
                         ::testing::Values(ZRP_REPRESENTATION_HOST_ORDER, ZRP_REPRESENTATION_RAW));

// The queue limit counts the shared message for each recipient: a peer that reads nothing is given up
// at its limit as it is when sent each message alone, while the readers beside it get every message,
// those after its end too.
TEST_F(Broadcast, PeerThatNeverReadsIsCutOffAtItsLimitWhileReadersGetEverything) {
    start();
    Peer first, deaf, second;
    deaf.set_receive_buffer(4096);
    std::vector<int> ids;
    ASSERT_TRUE(join({&first, &deaf, &second}, ids));
    const int deaf_id = ids[1];
    size_t sent = 0;
    int after_end = -1;
    // Bounded: 64 MiB to the deaf peer, then a few more once it has been given up.
    for (int i = 0; sent < 64u * 1024u * 1024u && (after_end < 0 || i < after_end + 5); ++i) {
        const Bytes message = wire(ZRP_MSG_TYPE_DM, Bytes(60000, static_cast<uint8_t>(i)));
        ASSERT_EQ(broadcast(message, ids), 1);
        sent += message.size();
        ASSERT_EQ(first.read_message(), message) << i;
        ASSERT_EQ(second.read_message(), message) << i;
        if (after_end < 0 && !inbox().wait_local(ZRP_LOCAL_EVENT_WRITE, deaf_id, 0).bytes.empty()) {
            after_end = i;
        }
    }
    ASSERT_GE(after_end, 0) << "no WRITE report after " << sent << " bytes";
    EXPECT_EQ(inbox().wait_local(ZRP_LOCAL_EVENT_WRITE, deaf_id).err(), 10055u) << "no buffer space";
    // The limit (8 MiB) and the socket buffers (a few MiB at most here) before it was given up.
    EXPECT_GE(static_cast<size_t>(after_end) * 60000u, 7u * 1024u * 1024u) << "given up before its limit";
    EXPECT_TRUE(eventually([&] { return zrp_server_queued_bytes(deaf_id) == 0; }));
}

// 49 connections, the last through the stage, sent broadcasts from the application's thread while
// some of them close after a part: the others get every message whole and in order, and a closed one's
// share goes with it (a build with the thread sanitizer checks the shared copy's count).
TEST_F(Broadcast, ConnectionsClosingDuringBroadcastsToFortyNine) {
    start();
    constexpr int kPeers = 49;
    constexpr int kMessages = 200;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<int> ids;
    for (int i = 0; i < kPeers - 1; ++i) {
        peers.push_back(std::make_unique<Peer>());
        const int id = handshake(*peers.back(), port_, kRm);
        ASSERT_GT(id, 0) << i;
        ids.push_back(id);
    }
    // At most one slot free: the last comes through the stage, admitted once it has spoken.
    peers.push_back(std::make_unique<Peer>());
    Peer& last = *peers.back();
    ASSERT_TRUE(last.connect_to(port_));
    ASSERT_TRUE(last.send(concat({wire_im(), wire_dm({0x4C00})})));
    ASSERT_EQ(last.read_message(), kRm);
    const Delivered staged = inbox().wait_local(ZRP_LOCAL_EVENT_STAGED);
    ASSERT_FALSE(staged.bytes.empty());
    ASSERT_EQ(zrp_server_name_staged(staged.conn, staged.err(), ZRP_STAGED_ADMIT), 1);
    int last_id = -1;
    ASSERT_TRUE(inbox().wait_for([&](const std::deque<Delivered>& items) {
        for (const Delivered& d : items) {
            if (!d.is_local() && d.bytes[0] == ZRP_MSG_TYPE_DM && d.conn > 0 && d.conn < ZRP_STAGED_PLACE_FIRST) {
                last_id = d.conn;
                return true;
            }
        }
        return false;
    }));
    ids.push_back(last_id);

    std::atomic<int> whole{0};
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int p = 0; p < kPeers; ++p) {
        // Every seventh closes after a part of the run, at a different point each.
        const int stop_after = p % 7 == 3 ? 10 + p * 4 : kMessages;
        readers.emplace_back([&, p, stop_after] {
            for (int i = 0; i < stop_after; ++i) {
                if (peers[p]->read_message() != nth_message(i % 4)) {
                    ++faults;
                    return;
                }
            }
            if (stop_after < kMessages) {
                peers[p]->close_now();
            } else {
                ++whole;
            }
        });
    }
    for (int i = 0; i < kMessages; ++i) {
        const Bytes message = host_order(nth_message(i % 4));
        ASSERT_EQ(zrp_server_send_broadcast(message.data(), static_cast<int>(message.size()), ids.data(), kPeers), 1);
    }
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(faults.load(), 0) << "a message came wrong or not at all";
    EXPECT_EQ(whole.load(), kPeers - 7);
    for (int p = 3; p < kPeers; p += 7) {
        EXPECT_TRUE(eventually([&] { return zrp_server_queued_bytes(ids[p]) == 0; })) << ids[p];
    }
}

}  // namespace
