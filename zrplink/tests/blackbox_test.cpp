// The library seen from outside: the application's side through zrplink.h, raw TCP peers on
// 127.0.0.1 on the other.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <arpa/inet.h>
#include <stddef.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

using namespace zrptest;

namespace {

const Bytes kRm = wire_rm(2);

class Server : public ::testing::Test {
protected:
    void start(uint8_t notification = ZRP_NOTIFICATION_CALLBACK,
               uint8_t representation = ZRP_REPRESENTATION_HOST_ORDER) {
        ZRP_OPTIONS options = server_options(notification, representation);
        ASSERT_TRUE(start_server(options, port_, kRm));
        started_ = true;
    }
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(zrp_stop(5000), 1);
        }
    }
    uint16_t port_ = 0;
    bool started_ = false;
};

// What a peer sees after breaking the handshake: the EM with the code, then the end of the stream
// (a graceful close, never a reset); the application sees the connection accepted and then closed
// with code 0, and none of the messages that broke the rules.
struct HandshakeCase {
    const char* what;
    Bytes sent;                            // everything the peer sends, at once
    bool rm_expected;                      // the peer's IM was accepted first
    uint16_t em;                           // 0: no error expected
    std::vector<uint8_t> delivered_types;  // the messages the application sees, in order
};

TEST_F(Server, HandshakeTransitions) {
    start();
    const Bytes im = wire_im();
    const Bytes dm = wire_dm({0x480C, 0x4000, 0x4001});
    const HandshakeCase cases[] = {
        {"valid IM, then a DM", concat({im, dm}), true, 0, {ZRP_MSG_TYPE_IM, ZRP_MSG_TYPE_DM}},
        {"IM body of 6 bytes", wire(ZRP_MSG_TYPE_IM, {0, 1, 0x6C, 0x29, 0, 0}), false, 9, {}},
        {"IM magic byte-swapped", wire_im(1, 0x29, 0x6C), false, 3, {}},
        {"IM magic wrong", wire_im(1, 0x12, 0x34), false, 4, {}},
        {"IM version 2", wire_im(2), false, 5, {}},
        {"IM with version 2 and a bad magic: the magic decides", wire_im(2, 0x12, 0x34), false, 4, {}},
        {"DM before the IM, more data behind it", concat({dm, dm, dm}), false, 2, {}},
        {"RM to a server before the IM", wire_rm(1), false, 13, {}},
        {"RM to a server after the IM", concat({im, wire_rm(1)}), true, 13, {ZRP_MSG_TYPE_IM}},
        {"second valid IM", concat({im, im}), true, 6, {ZRP_MSG_TYPE_IM}},
        {"second IM with version 2", concat({im, wire_im(2)}), true, 5, {ZRP_MSG_TYPE_IM}},
        {"DM of odd length",
         concat({im, wire(ZRP_MSG_TYPE_DM, {0x48, 0x0C, 0x40, 0x00, 0x40, 0x01, 0x40})}),
         true,
         9,
         {ZRP_MSG_TYPE_IM}},
        {"DM of no tokens is delivered", concat({im, wire_dm({})}), true, 0, {ZRP_MSG_TYPE_IM, ZRP_MSG_TYPE_DM}},
        {"type 9 is discarded, the next DM read",
         concat({im, wire(9, {1, 2, 3}), dm}),
         true,
         0,
         {ZRP_MSG_TYPE_IM, ZRP_MSG_TYPE_DM}},
        {"type 255 from the peer is discarded",
         concat({im, wire(0xFF, Bytes(8, 0)), dm}),
         true,
         0,
         {ZRP_MSG_TYPE_IM, ZRP_MSG_TYPE_DM}},
    };
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_inbox();
        Peer peer;
        ASSERT_TRUE(peer.connect_to(port_));
        ASSERT_TRUE(peer.send(c.sent));
        if (c.rm_expected) {
            EXPECT_EQ(peer.read_message(), kRm);
        }
        int conn = inbox().wait_local(ZRP_LOCAL_EVENT_ACCEPTED).conn;
        ASSERT_GT(conn, 0);
        if (c.em != 0) {
            EXPECT_EQ(peer.read_message(), wire_em(c.em));
            EXPECT_EQ(peer.wait_eof(), 0) << "closed gracefully";
            Delivered closed = inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn);
            EXPECT_EQ(closed.err(), 0u);
        } else {
            ASSERT_TRUE(inbox().wait_for([&](const std::deque<Delivered>& items) {
                size_t n = 0;
                for (const Delivered& d : items) {
                    n += d.conn == conn && !d.is_local();
                }
                return n >= c.delivered_types.size();
            }));
            EXPECT_TRUE(peer.quiet(50)) << "nothing more is sent to a conforming peer";
            peer.close_now();
            inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn);
        }
        // Everything the application saw of this connection, in order.
        std::vector<Delivered> seen = inbox().for_conn(conn);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_TRUE(seen.front().is_local() && seen.front().event() == ZRP_LOCAL_EVENT_ACCEPTED &&
                    seen.front().err() == 0)
            << "accepted comes first";
        EXPECT_TRUE(seen.back().is_local() && seen.back().event() == ZRP_LOCAL_EVENT_CLOSE) << "closed comes last";
        std::vector<uint8_t> types;
        for (size_t i = 1; i + 1 < seen.size(); ++i) {
            types.push_back(seen[i].bytes[0]);
        }
        EXPECT_EQ(types, c.delivered_types);
    }
}

TEST_F(Server, DeliversInHostOrderAndSendsTheApplicationsMessages) {
    start();
    Peer peer;
    int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    EXPECT_EQ(inbox().wait_type(ZRP_MSG_TYPE_IM, conn).bytes, host_order(wire_im()));

    const Bytes dm = wire_dm({0x480C, 0x4000, 0x4001});
    ASSERT_TRUE(peer.send(dm));
    Delivered got = inbox().wait_type(ZRP_MSG_TYPE_DM, conn);
    EXPECT_EQ(got.bytes, host_order(dm));
    EXPECT_EQ(got.bytes.size(), 10u);

    // The application's host-order message goes out in wire order; the caller's buffer is its own.
    Bytes reply = host_order(wire_dm({0x4A00, 0x4001}));
    ASSERT_EQ(zrp_server_send_message(reply.data(), static_cast<int>(reply.size()), conn), 1);
    std::fill(reply.begin(), reply.end(), 0xEE);
    EXPECT_EQ(peer.read_message(), wire_dm({0x4A00, 0x4001}));
}

TEST_F(Server, FramesMessagesSplitAcrossReadsAndSeveralInOneRead) {
    start();
    Peer peer;
    int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    const Bytes dm = wire_dm({0x480C, 0x4000, 0x4001});
    // 3, 5 and 2 bytes: a partial header, the rest of it with part of the body, the end.
    ASSERT_TRUE(peer.send(Bytes(dm.begin(), dm.begin() + 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(peer.send(Bytes(dm.begin() + 3, dm.begin() + 8)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(peer.send(Bytes(dm.begin() + 8, dm.end())));
    EXPECT_EQ(inbox().wait_type(ZRP_MSG_TYPE_DM, conn).bytes, host_order(dm));

    // Several messages in one write, including the largest even body: all, in order, full length.
    Bytes big_body(65534);
    for (size_t i = 0; i < big_body.size(); ++i) {
        big_body[i] = static_cast<uint8_t>(i);
    }
    const Bytes big = wire(ZRP_MSG_TYPE_DM, big_body);
    const Bytes small1 = wire_dm({1});
    const Bytes small2 = wire_dm({2, 3});
    ASSERT_TRUE(peer.send(concat({small1, big, small2})));
    ASSERT_TRUE(inbox().wait_for([&](const std::deque<Delivered>& items) {
        size_t n = 0;
        for (const Delivered& d : items) {
            n += d.conn == conn && !d.is_local() && d.bytes[0] == ZRP_MSG_TYPE_DM;
        }
        return n == 4;
    }));
    std::vector<Bytes> dms;
    for (const Delivered& d : inbox().for_conn(conn)) {
        if (!d.is_local() && d.bytes[0] == ZRP_MSG_TYPE_DM) {
            dms.push_back(d.bytes);
        }
    }
    ASSERT_EQ(dms.size(), 4u);
    EXPECT_EQ(dms[1], host_order(small1));
    EXPECT_EQ(dms[2].size(), 4u + 65534u);
    EXPECT_EQ(dms[2], host_order(big));
    EXPECT_EQ(dms[3], host_order(small2));
}

// A final message from the server ends the connection, whether or not the peer closes: the peer
// reads what was queued before it, the FM, then the end of the stream; the application is told the
// connection is closed, and the index is the next one given out. Two peers that ignore the FM and
// keep their end open, one that reads and one whose receive buffer is full, are closed alike.
TEST_F(Server, FinalMessageFromTheServerClosesTheConnection) {
    start();
    Peer reader;
    const int conn = handshake(reader, port_, kRm);
    ASSERT_GT(conn, 0);
    const Bytes dm = host_order(wire_dm({0x480C, 0x4000, 0x4001}));
    const Bytes fm = {ZRP_MSG_TYPE_FM, 0, 0, 0};
    ASSERT_EQ(zrp_server_send_message(dm.data(), static_cast<int>(dm.size()), conn), 1);
    ASSERT_EQ(zrp_server_send_message(fm.data(), static_cast<int>(fm.size()), conn), 1);
    EXPECT_EQ(reader.read_message(), wire_dm({0x480C, 0x4000, 0x4001}));
    EXPECT_EQ(reader.read_message(), wire(ZRP_MSG_TYPE_FM, {}));
    EXPECT_EQ(reader.wait_eof(), 0) << "the library closed its end without the peer's close";
    EXPECT_FALSE(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn).bytes.empty());
    Peer next;
    EXPECT_EQ(handshake(next, port_, kRm), conn) << "the slot is free at once";

    // A peer that reads nothing: its queue goes out from a closing place as far as it is taken.
    Peer stalled;
    stalled.set_receive_buffer(4096);
    const int stalled_conn = handshake(stalled, port_, kRm);
    ASSERT_GT(stalled_conn, 0);
    const Bytes big = host_order(wire_dm(std::vector<uint16_t>(30000, 0x4B41)));
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(zrp_server_send_message(big.data(), static_cast<int>(big.size()), stalled_conn), 1);
    }
    ASSERT_EQ(zrp_server_send_message(fm.data(), static_cast<int>(fm.size()), stalled_conn), 1);
    EXPECT_FALSE(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, stalled_conn).bytes.empty())
        << "reported closed while its messages still wait";
    Peer after;
    EXPECT_EQ(handshake(after, port_, kRm), stalled_conn);
}

// A read for a header takes what follows it too, so that the socket may hold nothing more while
// messages read with it wait for the next turn (a turn takes a budget of messages): with nothing
// sent after them, every one of them is still delivered, in order.
TEST_F(Server, MoreMessagesInOneWriteThanATurnTakesAreAllDelivered) {
    start();
    Peer peer;
    int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    std::vector<Bytes> sent;
    for (uint16_t i = 0; i < 50; ++i) {  // more than three turns take (16 messages a turn)
        sent.push_back(wire_dm({0x4000, i}));
    }
    Bytes all;
    for (const Bytes& m : sent) {
        all.insert(all.end(), m.begin(), m.end());
    }
    ASSERT_TRUE(peer.send(all));
    ASSERT_TRUE(inbox().wait_for([&](const std::deque<Delivered>& items) {
        size_t n = 0;
        for (const Delivered& d : items) {
            n += d.conn == conn && !d.is_local() && d.bytes[0] == ZRP_MSG_TYPE_DM;
        }
        return n == sent.size();
    }));
    std::vector<Bytes> dms;
    for (const Delivered& d : inbox().for_conn(conn)) {
        if (!d.is_local() && d.bytes[0] == ZRP_MSG_TYPE_DM) {
            dms.push_back(d.bytes);
        }
    }
    ASSERT_EQ(dms.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(dms[i], host_order(sent[i])) << i;
    }
}

TEST_F(Server, FinalOrErrorMessageFromThePeerClosesTheConnection) {
    start();
    for (const Bytes& last : {wire(ZRP_MSG_TYPE_FM, {}), wire_em(5)}) {
        reset_inbox();
        Peer peer;
        int conn = handshake(peer, port_, kRm);
        ASSERT_GT(conn, 0);
        ASSERT_TRUE(peer.send(last));
        Delivered closed = inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn);
        EXPECT_EQ(closed.err(), 0u);
        EXPECT_EQ(peer.wait_eof(), 0);
        for (const Delivered& d : inbox().for_conn(conn)) {
            EXPECT_TRUE(d.is_local() || d.bytes[0] == ZRP_MSG_TYPE_IM) << "the FM or EM is not delivered";
        }
    }
}

TEST_F(Server, PeerThatSendsAndClosesHasEveryMessageDelivered) {
    start();
    Peer peer;
    int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    ASSERT_TRUE(peer.send(concat({wire_dm({1}), wire_dm({2}), wire_dm({3})})));
    peer.close_now();
    inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn);
    std::vector<Delivered> seen = inbox().for_conn(conn);
    size_t dms = 0;
    for (const Delivered& d : seen) {
        dms += !d.is_local() && d.bytes[0] == ZRP_MSG_TYPE_DM;
    }
    EXPECT_EQ(dms, 3u);
    EXPECT_EQ(seen.back().event(), ZRP_LOCAL_EVENT_CLOSE);
    EXPECT_EQ(seen.back().err(), 0u);
}

// A staged connection's report: its place and ticket, with the message it said right after it on
// the same place. The place is -1 when none came.
struct Staged {
    int place = -1;
    uint32_t ticket = 0;
};

static Staged wait_staged(uint16_t token, int ms = kWaitMs) {
    Staged staged;
    const Bytes said = host_order(wire_dm({token}));
    inbox().wait_for(
        [&](const std::deque<Delivered>& items) {
            for (size_t i = 0; i + 1 < items.size(); ++i) {
                if (items[i].is_local() && items[i].event() == ZRP_LOCAL_EVENT_STAGED && items[i + 1].bytes == said &&
                    items[i + 1].conn == items[i].conn) {
                    staged = {items[i].conn, items[i].err()};
                    return true;
                }
            }
            return false;
        },
        ms);
    return staged;
}

// Waits for the slot a staged connection took once admitted: its ACCEPTED, IM and the DM it said, in
// that order; the slot's index, or -1.
static int wait_promoted(uint16_t token) {
    int conn = -1;
    const Bytes said = host_order(wire_dm({token}));
    inbox().wait_for([&](const std::deque<Delivered>& items) {
        for (const Delivered& d : items) {
            if (!d.is_local() && d.bytes == said && d.conn >= 1 && d.conn <= 49) {
                conn = d.conn;
                return true;
            }
        }
        return false;
    });
    // The slot's earlier connection's close may come first.
    std::vector<Delivered> seen = inbox().for_conn(conn);
    size_t k = 0;
    while (k < seen.size() && seen[k].bytes != said) ++k;
    if (conn < 0 || k < 2 || k == seen.size() || seen[k - 2].event() != ZRP_LOCAL_EVENT_ACCEPTED ||
        seen[k - 1].bytes[0] != ZRP_MSG_TYPE_IM) {
        return -1;
    }
    return conn;
}

// A connection taken into the stage: its handshake is answered, it says a DM, the application is told
// and admits it, and it takes a slot. The slot's index, or -1.
static int speak_from_stage(Peer& peer, uint16_t port, const Bytes& rm, uint16_t token) {
    if (!peer.connect_to(port) || !peer.send(wire_im()) || peer.read_message() != rm) {
        return -1;
    }
    if (!peer.send(wire_dm({token}))) {
        return -1;
    }
    const Staged staged = wait_staged(token);
    if (staged.place < 0 || zrp_server_name_staged(staged.place, staged.ticket, ZRP_STAGED_ADMIT) != 1) {
        return -1;
    }
    return wait_promoted(token);
}

// The reading of zrp_server_connections_waiting when the application hears of each accepted
// connection, by its index: what the server sees when it decides whether to close anyone for it.
std::mutex readings_mutex;
std::vector<std::pair<int, int>> waiting_at_accept;

void collect_with_reading(void* message, int length, int conn_id, uint32_t context) {
    const uint8_t* bytes = static_cast<const uint8_t*>(message);
    if (length >= ZRP_LM_SIZE && bytes[0] == ZRP_MSG_TYPE_LM) {
        uint16_t event;
        memcpy(&event, bytes + offsetof(ZRP_LOCAL_MESSAGE, event), sizeof event);
        if (event == ZRP_LOCAL_EVENT_ACCEPTED) {
            const std::lock_guard<std::mutex> lock(readings_mutex);
            waiting_at_accept.emplace_back(conn_id, zrp_server_connections_waiting());
        }
    }
    collect(message, length, conn_id, context);
}

class StagedServer : public Server {
protected:
    void SetUp() override {
        const std::lock_guard<std::mutex> lock(readings_mutex);
        waiting_at_accept.clear();
    }
    void start_staging() {
        ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
        options.message_callback = collect_with_reading;
        ASSERT_TRUE(start_server(options, port_, kRm));
        started_ = true;
        peers_ = std::vector<Peer>(49);
        for (size_t i = 0; i < 48; ++i) {
            ASSERT_EQ(handshake(peers_[i], port_, kRm), static_cast<int>(i) + 1);
        }
    }
    std::vector<Peer> peers_;
};

TEST_F(StagedServer, TheApplicationNamesWhomTheLastSlotGoesTo) {
    start_staging();
    // With one slot left a connection is staged: answered, and the application hears of it only with
    // its first DM, on a place beyond the slots, with the DM itself.
    inbox().clear();
    ASSERT_TRUE(peers_[48].connect_to(port_));
    ASSERT_TRUE(peers_[48].send(wire_im()));
    EXPECT_EQ(peers_[48].read_message(), kRm);
    EXPECT_TRUE(inbox().all().empty()) << "nothing of a silent staged connection reaches the application";
    ASSERT_TRUE(peers_[48].send(wire_dm({0x4A00})));
    const Staged last = wait_staged(0x4A00);
    ASSERT_GE(last.place, ZRP_STAGED_PLACE_FIRST);
    ZRP_SOCKADDR_IN address{};
    ASSERT_EQ(zrp_server_peer_address(last.place, &address), 1) << "the place has its connection's address";
    EXPECT_EQ(address.sin_addr, htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(peers_[48].quiet(200)) << "not named: it waits";
    EXPECT_EQ(zrp_server_connections_waiting(), 0) << "a slot is free";
    // An answer with another ticket does nothing; the right one admits it into the free slot.
    ASSERT_EQ(zrp_server_name_staged(last.place, last.ticket + 1, ZRP_STAGED_REFUSE), 1);
    ASSERT_EQ(zrp_server_name_staged(last.place, last.ticket, ZRP_STAGED_ADMIT), 1);
    EXPECT_EQ(wait_promoted(0x4A00), 49);
    EXPECT_EQ(zrp_server_connections_waiting(), 0) << "a full house with nobody waiting";

    // A full house: a speaker the application refuses is closed at once, with no message, and its
    // place is reported closed; one it tells to wait is what the waiting reading says.
    Peer refused;
    ASSERT_TRUE(refused.connect_to(port_));
    ASSERT_TRUE(refused.send(concat({wire_im(), wire_dm({0x4A01})})));
    EXPECT_EQ(refused.read_message(), kRm);
    const Staged no = wait_staged(0x4A01);
    ASSERT_GE(no.place, ZRP_STAGED_PLACE_FIRST);
    ASSERT_EQ(zrp_server_name_staged(no.place, no.ticket, ZRP_STAGED_REFUSE), 1);
    EXPECT_EQ(refused.wait_eof(), 0) << "closed at once, with no EM";
    EXPECT_FALSE(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, no.place).bytes.empty());
    Peer waiter;
    ASSERT_TRUE(waiter.connect_to(port_));
    ASSERT_TRUE(waiter.send(concat({wire_im(), wire_dm({0x4A02})})));
    EXPECT_EQ(waiter.read_message(), kRm);
    const Staged wait = wait_staged(0x4A02);
    ASSERT_GE(wait.place, ZRP_STAGED_PLACE_FIRST);
    EXPECT_EQ(zrp_server_connections_waiting(), 0) << "not named yet: nobody the application waits for";
    ASSERT_EQ(zrp_server_name_staged(wait.place, wait.ticket, ZRP_STAGED_WAIT), 1);
    EXPECT_TRUE(eventually([] { return zrp_server_connections_waiting() == 1; }));
    // Admitted now, it takes the next slot that frees, and the application's first report of it
    // already reads that nobody waits any more.
    ASSERT_EQ(zrp_server_name_staged(wait.place, wait.ticket, ZRP_STAGED_ADMIT), 1);
    inbox().clear();
    peers_[11].close_now();
    inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, 12);
    EXPECT_EQ(wait_promoted(0x4A02), 12);
    {
        const std::lock_guard<std::mutex> lock(readings_mutex);
        ASSERT_FALSE(waiting_at_accept.empty());
        EXPECT_EQ(waiting_at_accept.back(), std::make_pair(12, 0)) << "the reading the accept sees is fresh";
    }
    // Two slots freed: the next connection goes straight into the lowest, the last from the stage.
    inbox().clear();
    peers_[4].close_now();
    waiter.close_now();
    inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, 5);
    inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, 12);
    Peer check;
    EXPECT_EQ(handshake(check, port_, kRm), 5);
    inbox().clear();
    Peer check2;
    EXPECT_EQ(speak_from_stage(check2, port_, kRm, 0x4A04), 12);
}

TEST_F(StagedServer, AFullHouseWithNoRoomClosesANewConnectionAtOnce) {
    start_staging();
    ASSERT_EQ(speak_from_stage(peers_[48], port_, kRm, 0x4A00), 49);
    // Nobody the application would close: a new connection is accepted and closed at once, with no
    // RM, and the application hears nothing of it.
    zrp_server_set_stage_room(0);
    inbox().clear();
    Peer late;
    ASSERT_TRUE(late.connect_to(port_));
    ASSERT_TRUE(late.send(wire_im()));
    EXPECT_TRUE(late.read_message().empty()) << "no RM";
    EXPECT_GE(late.wait_eof(), 0) << "closed";
    // The room back: the next is staged and answered.
    zrp_server_set_stage_room(1);
    Peer next;
    ASSERT_TRUE(next.connect_to(port_));
    ASSERT_TRUE(next.send(concat({wire_im(), wire_dm({0x4A01})})));
    EXPECT_EQ(next.read_message(), kRm);
    EXPECT_GE(wait_staged(0x4A01).place, ZRP_STAGED_PLACE_FIRST);
    for (const Delivered& d : inbox().all()) {
        EXPECT_GE(d.conn, ZRP_STAGED_PLACE_FIRST) << "nothing of the closed connection";
    }
}

TEST_F(StagedServer, AFullStageMakesRoomWithAConnectionNotNamedYet) {
    start_staging();
    // 64 speakers fill the stage, none named: the next connection takes the place of one of them, and
    // the application hears of it.
    std::vector<Peer> speakers(64);
    for (size_t i = 0; i < speakers.size(); ++i) {
        ASSERT_TRUE(speakers[i].connect_to(port_));
        ASSERT_TRUE(speakers[i].send(concat({wire_im(), wire_dm({static_cast<uint16_t>(0x4B00 + i)})})));
        ASSERT_EQ(speakers[i].read_message(), kRm) << i;
        ASSERT_GE(wait_staged(static_cast<uint16_t>(0x4B00 + i)).place, ZRP_STAGED_PLACE_FIRST) << i;
    }
    Peer claimant;
    ASSERT_TRUE(claimant.connect_to(port_));
    ASSERT_TRUE(claimant.send(concat({wire_im(), wire_dm({0x4C00})})));
    EXPECT_EQ(claimant.read_message(), kRm);
    const Staged staged = wait_staged(0x4C00);
    ASSERT_GE(staged.place, ZRP_STAGED_PLACE_FIRST);
    EXPECT_EQ(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, staged.place).conn, staged.place)
        << "the place it took was reported closed first";
    ASSERT_EQ(zrp_server_name_staged(staged.place, staged.ticket, ZRP_STAGED_ADMIT), 1);
    EXPECT_EQ(wait_promoted(0x4C00), 49);
}

TEST_F(Server, MessageForAClosedConnectionNeverReachesItsSuccessor) {
    start(ZRP_NOTIFICATION_POLL);
    Peer first;
    int conn = handshake(first, port_, kRm);
    ASSERT_EQ(conn, 1);
    size_t fetched = inbox().all().size();
    // The first peer leaves and a second takes index 1 before the application has heard of it.
    // The library has handled the first peer's end once it has closed its own side in turn.
    ASSERT_EQ(shutdown(first.fd(), SHUT_WR), 0);
    ASSERT_EQ(first.wait_eof(), 0) << "the library handles the close first";
    first.close_now();
    Peer second;
    ASSERT_TRUE(second.connect_to(port_));
    ASSERT_TRUE(second.send(wire_im()));
    ASSERT_EQ(second.read_message(), kRm);
    // The application, not having fetched anything since, answers the first peer.
    Bytes stale = host_order(wire_dm({0x1111}));
    ASSERT_EQ(zrp_server_send_message(stale.data(), static_cast<int>(stale.size()), 1), 1);
    // Only now does it fetch: the close of the first, the accept of the second, its IM.
    ASSERT_TRUE(poll_until([&](const std::deque<Delivered>& items) { return items.size() >= fetched + 3; }, false));
    std::deque<Delivered> items = inbox().all();
    EXPECT_EQ(items[fetched].event(), ZRP_LOCAL_EVENT_CLOSE);
    EXPECT_EQ(items[fetched + 1].event(), ZRP_LOCAL_EVENT_ACCEPTED);
    ASSERT_EQ(items[fetched + 1].conn, 1) << "the second peer took the freed index";
    Bytes fresh = host_order(wire_dm({0x2222}));
    ASSERT_EQ(zrp_server_send_message(fresh.data(), static_cast<int>(fresh.size()), 1), 1);
    EXPECT_EQ(second.read_message(), wire_dm({0x2222})) << "the stale message was discarded";
}

TEST_F(Server, MessagesForIndexZeroOrAMissingConnectionAreDiscarded) {
    start();
    Peer peer;
    int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    Bytes a = host_order(wire_dm({0xA}));
    Bytes b = host_order(wire_dm({0xB}));
    ASSERT_EQ(zrp_server_send_message(a.data(), static_cast<int>(a.size()), 0), 1);
    ASSERT_EQ(zrp_server_send_message(a.data(), static_cast<int>(a.size()), 7), 1);
    ASSERT_EQ(zrp_server_send_message(a.data(), static_cast<int>(a.size()), 99), 1);
    ASSERT_EQ(zrp_server_send_message(b.data(), static_cast<int>(b.size()), conn), 1);
    EXPECT_EQ(peer.read_message(), wire_dm({0xB}));
}

TEST_F(Server, MessageShorterThanItsHeaderSaysIsNotSent) {
    start();
    Peer peer;
    int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    Bytes lying = host_order(wire_dm({1, 2, 3}));
    ASSERT_EQ(zrp_server_send_message(lying.data(), 6, conn), 1);  // header says 10 bytes
    ASSERT_EQ(zrp_server_send_message(lying.data(), 2, conn), 1);  // not even a header
    Bytes good = host_order(wire_dm({4}));
    ASSERT_EQ(zrp_server_send_message(good.data(), static_cast<int>(good.size()), conn), 1);
    EXPECT_EQ(peer.read_message(), wire_dm({4}));
}

TEST_F(Server, SendThatWouldBlockResumesWhenThePeerReads) {
    start();
    Peer peer;
    peer.set_receive_buffer(4096);
    int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    // Far more than the socket buffers hold while the peer does not read.
    const int count = 120;
    std::vector<Bytes> sent;
    for (int i = 0; i < count; ++i) {
        Bytes body(60000, static_cast<uint8_t>(i));
        Bytes msg = wire(ZRP_MSG_TYPE_DM, body);
        sent.push_back(msg);
        Bytes host = host_order(msg);
        ASSERT_EQ(zrp_server_send_message(host.data(), static_cast<int>(host.size()), conn), 1);
    }
    // Data reaches the peer once the thread has taken the messages (all of them in one go) and
    // written until the socket would block.
    ASSERT_FALSE(peer.quiet(kWaitMs));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(peer.read_message(), sent[static_cast<size_t>(i)]) << "message " << i;
    }
    for (const Delivered& d : inbox().for_conn(conn)) {
        EXPECT_FALSE(d.is_local() && d.event() == ZRP_LOCAL_EVENT_WRITE) << "no write failure";
    }
}

TEST_F(Server, PollModeReportsLengthFirstThenCopiesOut) {
    port_ = free_port();
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_POLL, ZRP_REPRESENTATION_HOST_ORDER);
    reset_inbox();
    ASSERT_EQ(zrp_start(&options), 1);
    started_ = true;
    ASSERT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port_), 1);
    ASSERT_EQ(zrp_server_set_rm(kRm.data()), 1);
    ASSERT_EQ(zrp_server_listen(), 1);
    EXPECT_EQ(zrp_server_receive_message(nullptr, nullptr), 0);
    Peer peer;
    ASSERT_TRUE(peer.connect_soon(port_));
    int length = 0;
    for (int i = 0; i < 2500 && length == 0; ++i) {
        length = zrp_server_receive_message(nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(length, 12) << "the ACCEPTED report";
    EXPECT_EQ(zrp_server_receive_message(nullptr, nullptr), 12) << "it stays queued";
    uint8_t buffer[12];
    int conn = -1;
    EXPECT_EQ(zrp_server_receive_message(buffer, &conn), 12);
    EXPECT_EQ(conn, 1);
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(zrp_server_receive_message(nullptr, nullptr), 0);
}

TEST_F(Server, CallbackModeHasNothingToPoll) {
    start();
    Peer peer;
    ASSERT_GT(handshake(peer, port_, kRm), 0);
    EXPECT_EQ(zrp_server_receive_message(nullptr, nullptr), 0);
    uint8_t buffer[64];
    int conn = -1;
    EXPECT_EQ(zrp_server_receive_message(buffer, &conn), 0);
}

TEST_F(Server, RawRepresentationPassesWireBytes) {
    start(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_RAW);
    Peer peer;
    int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    EXPECT_EQ(inbox().wait_type(ZRP_MSG_TYPE_IM, conn).bytes, wire_im());
    Delivered accepted = inbox().wait_local(ZRP_LOCAL_EVENT_ACCEPTED, conn);
    ASSERT_EQ(accepted.bytes.size(), 12u);
    EXPECT_EQ(accepted.bytes[2], 0x00);
    EXPECT_EQ(accepted.bytes[3], 0x08) << "length big-endian in the raw form";
    const Bytes dm = wire_dm({0x4801});
    ASSERT_EQ(zrp_server_send_message(dm.data(), static_cast<int>(dm.size()), conn), 1);
    EXPECT_EQ(peer.read_message(), dm);
}

TEST_F(Server, ListenThatFailsIsReportedAndCanBeRetried) {
    Listener taken;
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    reset_inbox();
    ASSERT_EQ(zrp_start(&options), 1);
    started_ = true;
    ASSERT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, taken.port()), 1);
    ASSERT_EQ(zrp_server_set_rm(kRm.data()), 1);
    ASSERT_EQ(zrp_server_listen(), 1);
    Delivered failed = inbox().wait_local(ZRP_LOCAL_EVENT_LISTEN);
    EXPECT_EQ(failed.conn, 0);
    EXPECT_EQ(failed.err(), 10048u) << "address in use";
    // Another port: the same library listens there.
    port_ = free_port();
    ASSERT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port_), 1);
    ASSERT_EQ(zrp_server_listen(), 1);
    Peer peer;
    ASSERT_TRUE(peer.connect_soon(port_));
    ASSERT_TRUE(peer.send(wire_im()));
    EXPECT_EQ(peer.read_message(), kRm);
}

}  // namespace

namespace {

TEST_F(Server, ErrorMessageWaitsBehindBlockedDataAndStillReachesThePeer) {
    start();
    Peer peer;
    peer.set_receive_buffer(4096);
    int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    std::vector<Bytes> sent;
    for (int i = 0; i < 60; ++i) {
        Bytes msg = wire(ZRP_MSG_TYPE_DM, Bytes(60000, static_cast<uint8_t>(i)));
        sent.push_back(msg);
        Bytes host = host_order(msg);
        ASSERT_EQ(zrp_server_send_message(host.data(), static_cast<int>(host.size()), conn), 1);
    }
    // An RM breaks the rules while the socket is full: the application hears the close at once...
    ASSERT_TRUE(peer.send(wire_rm(1)));
    EXPECT_EQ(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, conn).err(), 0u);
    // ...and a message it sends to the closed connection is not sent.
    Bytes late = host_order(wire_dm({0x7777}));
    ASSERT_EQ(zrp_server_send_message(late.data(), static_cast<int>(late.size()), conn), 1);
    // The peer still gets what the library had queued before the error (the application's
    // messages in order, as many as the network thread had taken), then the EM, then the end of the
    // stream.
    size_t i = 0;
    Bytes next = peer.read_message();
    while (i < sent.size() && next == sent[i]) {
        ++i;
        next = peer.read_message();
    }
    EXPECT_GT(i, 0u);
    EXPECT_EQ(next, wire_em(ZRP_PROT_ERR_RM_TO_SERVER)) << "after " << i << " messages";
    EXPECT_EQ(peer.wait_eof(), 0);
}

TEST_F(Server, MessageQueuedJustBeforeStopReachesThePeer) {
    start();
    Peer peer;
    int conn = handshake(peer, port_, kRm);
    ASSERT_GT(conn, 0);
    Bytes off = host_order(wire_dm({0x4810}));
    ASSERT_EQ(zrp_server_send_message(off.data(), static_cast<int>(off.size()), conn), 1);
    EXPECT_EQ(zrp_stop(5000), 1);
    started_ = false;
    EXPECT_EQ(peer.read_message(), wire_dm({0x4810}));
    EXPECT_EQ(peer.wait_eof(), 0);
}

TEST_F(Server, StringRepresentationListensAndDeliversText) {
    // The texts of the string form are not read by the harness's helpers: start by hand.
    port_ = free_port();
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_STRING);
    reset_inbox();
    ASSERT_EQ(zrp_start(&options), 1);
    started_ = true;
    ASSERT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port_), 1);
    ASSERT_EQ(zrp_server_set_rm(kRm.data()), 1);
    ASSERT_EQ(zrp_server_listen(), 1) << "the request goes through the string form";
    Peer peer;
    ASSERT_TRUE(peer.connect_soon(port_));
    ASSERT_TRUE(peer.send(wire_im()));
    EXPECT_EQ(peer.read_message(), kRm);
    ASSERT_TRUE(peer.send(wire_dm({0x480C})));
    // The accept report and the DM arrive as terminated texts; the IM has no text form.
    ASSERT_TRUE(inbox().wait_for([&](const std::deque<Delivered>& items) { return items.size() >= 2; }));
    std::deque<Delivered> items = inbox().all();
    ASSERT_EQ(items.size(), 2u);
    for (const Delivered& d : items) {
        ASSERT_FALSE(d.bytes.empty());
        EXPECT_EQ(d.bytes.back(), 0);
        EXPECT_EQ(d.conn, 1);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(items[0].bytes.data())).rfind(">>> ACCEPT - ", 0), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(items[1].bytes.data())), "NME");
}

}  // namespace

// The peer's address of each connection, read by the callback as it handles the connection's
// ACCEPTED report: peers on two loopback addresses are told apart, with their ports; an index never
// used, index 0 and a missing argument give nothing.
namespace {
std::mutex g_peer_mutex;
std::vector<std::pair<int, ZRP_SOCKADDR_IN>> g_peers;

void collect_with_peer(void* message, int length, int conn_id, uint32_t context) {
    const uint8_t* m = static_cast<const uint8_t*>(message);
    if (length >= ZRP_LM_SIZE && m[0] == ZRP_MSG_TYPE_LM) {
        uint16_t event = 0;
        memcpy(&event, m + offsetof(ZRP_LOCAL_MESSAGE, event), sizeof event);
        ZRP_SOCKADDR_IN a{};
        if (event == ZRP_LOCAL_EVENT_ACCEPTED && conn_id != 0 && zrp_server_peer_address(conn_id, &a)) {
            std::lock_guard<std::mutex> lock(g_peer_mutex);
            g_peers.emplace_back(conn_id, a);
        }
    }
    collect(message, length, conn_id, context);
}

// Connects from source (a loopback address in network order) to 127.0.0.1:port; the local port, or 0.
uint16_t connect_from(Peer& peer, const char* source, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    socklen_t size = sizeof from;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&from), &size) != 0) {
        close(fd);
        return 0;
    }
    peer.adopt(fd);
    return ntohs(from.sin_port);
}
}  // namespace

TEST_F(Server, PeerAddressOfEachAcceptedConnection) {
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    options.message_callback = collect_with_peer;
    ASSERT_TRUE(start_server(options, port_, kRm));
    started_ = true;
    {
        std::lock_guard<std::mutex> lock(g_peer_mutex);
        g_peers.clear();
    }
    struct Source {
        const char* address;
        Peer peer;
        uint16_t local_port = 0;
        int conn = 0;
    };
    Source sources[2] = {{"127.0.0.2", {}}, {"127.0.0.3", {}}};
    for (Source& s : sources) {
        s.local_port = connect_from(s.peer, s.address, port_);
        ASSERT_NE(s.local_port, 0) << s.address;
        ASSERT_TRUE(s.peer.send(wire_im()));
        ASSERT_FALSE(s.peer.read_message().empty()) << "the RM";
        inbox().wait_for([&](const std::deque<Delivered>&) {
            std::lock_guard<std::mutex> lock(g_peer_mutex);
            for (const auto& [conn, a] : g_peers) {
                if (a.sin_port == s.local_port) {
                    s.conn = conn;
                    return true;
                }
            }
            return false;
        });
        ASSERT_NE(s.conn, 0) << "the callback read the address of " << s.address;
    }
    for (Source& s : sources) {
        ZRP_SOCKADDR_IN a{};
        ASSERT_EQ(zrp_server_peer_address(s.conn, &a), 1);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, s.address);
        EXPECT_EQ(a.sin_family, ZRP_AF_INET);
        EXPECT_EQ(a.sin_port, s.local_port);
    }
    ZRP_SOCKADDR_IN unused{};
    EXPECT_EQ(zrp_server_peer_address(40, &unused), 0) << "no connection was ever accepted there";
    EXPECT_EQ(zrp_server_peer_address(0, &unused), 0) << "the listening socket";
    EXPECT_EQ(zrp_server_peer_address(50, &unused), 0);
    EXPECT_EQ(zrp_server_peer_address(sources[0].conn, nullptr), 0);
}

namespace {

// What the application's last messages are in one representation: the three it queues, and the
// wire bytes each must reach the peer as.
struct LastMessages {
    std::vector<Bytes> coded;
    std::vector<Bytes> wire;
};

// Three game messages in the representation (converted by the running library), with their wire
// form. The packed form has only the NME structure toward the network; it is built by hand.
LastMessages last_messages(uint8_t representation) {
    LastMessages last;
    for (uint16_t i = 0; i < 3; ++i) {
        Bytes coded;
        if (representation == ZRP_REPRESENTATION_PKD) {
            coded = Bytes(70, 0);
            coded[0] = 2;
            coded[1] = 0x48;
            coded[2] = 0x0C;
            coded[3] = static_cast<uint8_t>('a' + i);
            coded[68] = '1';
        } else {
            const Bytes dm = wire_dm({0x4810, static_cast<uint16_t>(0x4100 + i)});
            uint8_t out[256];
            int n =
                representation == ZRP_REPRESENTATION_RAW
                    ? static_cast<int>(dm.size())
                    : zrp_convert_message_format(dm.data(), ZRP_REPRESENTATION_RAW, out, representation, sizeof out);
            coded = representation == ZRP_REPRESENTATION_RAW ? dm : Bytes(out, out + (n > 0 ? n : 0));
        }
        uint8_t raw[256];
        int n = representation == ZRP_REPRESENTATION_RAW
                    ? static_cast<int>(coded.size())
                    : zrp_convert_message_format(coded.data(), representation, raw, ZRP_REPRESENTATION_RAW, sizeof raw);
        last.coded.push_back(coded);
        last.wire.push_back(representation == ZRP_REPRESENTATION_RAW ? coded : Bytes(raw, raw + (n > 0 ? n : 0)));
    }
    return last;
}

// The application's side of the test below: on the second delivery for the connection (its
// handshake is done by then in every representation) the callback queues the last messages and,
// when asked to, stops the library from inside.
struct Ending {
    std::atomic<int> deliveries{0};
    std::atomic<bool> from_callback{false};
    std::atomic<bool> queued{false};
    std::atomic<int> stop_result{-1};
    LastMessages last;
};
Ending g_ending;

void ending_callback(void* message, int length, int conn_id, uint32_t context) {
    if (conn_id > 0 && ++g_ending.deliveries == 2) {
        for (const Bytes& m : g_ending.last.coded) {
            zrp_server_send_message(m.data(), static_cast<int>(m.size()), conn_id);
        }
        if (g_ending.from_callback) {
            g_ending.stop_result = zrp_stop(5000);
        }
        g_ending.queued = true;
    }
    collect(message, length, conn_id, context);
}

// Messages queued just before a stop reach the peer whole, in every representation, whether the
// stop comes from the application's thread or from inside the callback: a representation's codec
// is still there when they are taken.
TEST(Stop, SendsTheLastQueuedMessagesInEveryRepresentation) {
    const uint8_t representations[] = {ZRP_REPRESENTATION_STRING, ZRP_REPRESENTATION_HOST_ORDER, ZRP_REPRESENTATION_PKD,
                                       ZRP_REPRESENTATION_RAW};
    for (uint8_t representation : representations) {
        for (bool from_callback : {true, false}) {
            SCOPED_TRACE(std::string("representation ") + std::to_string(representation) +
                         (from_callback ? ", stop inside the callback" : ", stop after queueing"));
            ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, representation);
            options.message_callback = ending_callback;
            reset_inbox();
            g_ending.deliveries = 0;
            g_ending.queued = false;
            g_ending.stop_result = -1;
            g_ending.from_callback = from_callback;
            // A stop from the callback leaves the thread to end by itself; the next start waits.
            bool started = false;
            for (int i = 0; i < 10 && !started; ++i) {
                started = zrp_start(&options) == 1;
            }
            ASSERT_TRUE(started);
            g_ending.last = last_messages(representation);
            for (const Bytes& w : g_ending.last.wire) {
                ASSERT_FALSE(w.empty()) << "the test's messages convert";
            }
            uint16_t port = free_port();
            ASSERT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port), 1);
            ASSERT_EQ(zrp_server_set_rm(kRm.data()), 1);
            ASSERT_EQ(zrp_server_listen(), 1);
            Peer peer;
            ASSERT_TRUE(peer.connect_soon(port));
            ASSERT_TRUE(peer.send(wire_im()));
            ASSERT_EQ(peer.read_message(), kRm);
            ASSERT_TRUE(peer.send(wire_dm({0x480C})));
            ASSERT_TRUE(inbox().wait_for([](const std::deque<Delivered>&) { return g_ending.queued.load(); }));
            if (!from_callback) {
                EXPECT_EQ(zrp_stop(5000), 1);
            } else {
                EXPECT_EQ(g_ending.stop_result.load(), 0) << "the thread cannot wait for itself";
            }
            for (const Bytes& w : g_ending.last.wire) {
                EXPECT_EQ(peer.read_message(), w);
            }
            EXPECT_EQ(peer.wait_eof(), 0);
        }
    }
    // The last run's thread has ended once a start succeeds again.
    ZRP_OPTIONS options = server_options(ZRP_NOTIFICATION_CALLBACK, ZRP_REPRESENTATION_HOST_ORDER);
    bool started = false;
    for (int i = 0; i < 10 && !started; ++i) {
        started = zrp_start(&options) == 1;
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(zrp_stop(5000), 1);
}

}  // namespace
