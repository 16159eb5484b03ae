// The library in client mode against a test listener on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"

using namespace zrptest;

namespace {

// Each test starts the library itself through start(), and TearDown stops it only when start got
// past zrp_start, waiting up to 5000 ms. An ASSERT inside start or connect returns only from that
// helper, not from the test.
class Client : public ::testing::Test {
protected:
    // Takes the server options and sets the client flag, so the callback (collect) or poll mode
    // comes from server_options. The inbox is emptied before zrp_start so that reports left over
    // from an earlier test cannot satisfy a wait.
    void start(uint16_t port, uint8_t notification = ZRP_NOTIFICATION_CALLBACK) {
        ZRP_OPTIONS options = server_options(notification, ZRP_REPRESENTATION_HOST_ORDER);
        options.client = 1;
        reset_inbox();
        ASSERT_EQ(zrp_start(&options), 1);
        started_ = true;
        // Sets the address that each later zrp_client_connect uses; it can be changed again while
        // the library runs.
        ASSERT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port), 1);
    }
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(zrp_stop(5000), 1);
        }
    }
    // Connects to the listener and takes the client's IM.
    void connect(Listener& listener, Peer& server) {
        // The order matters: the connect request, then the listener's accept, then the IM read
        // from the accepted socket. The CONNECTED report is looked for on connection index 0 and
        // must carry error 0.
        ASSERT_EQ(zrp_client_connect(), 1);
        ASSERT_TRUE(listener.accept_peer(server));
        EXPECT_EQ(server.read_message(), wire_im()) << "the IM comes first";
        Delivered connected = inbox().wait_local(ZRP_LOCAL_EVENT_CONNECTED, 0);
        EXPECT_EQ(connected.err(), 0u);
    }
    bool started_ = false;
};

// One row of the handshake table. delivered_types lists, in order, the first bytes of the messages
// that are not local reports which the application should receive.
struct ClientCase {
    const char* what;
    Bytes sent;   // everything the server side sends after taking the IM
    uint16_t em;  // 0: no error
    std::vector<uint8_t> delivered_types;
};

TEST_F(Client, HandshakeTransitions) {
    Listener listener;
    const Bytes rm = wire_rm(2);
    const Bytes dm = wire_dm({0x4803, 0x4000, 0x4100, 0x4001});
    // Every row runs on a fresh connection to the same listener. The RM of two 6-byte items is a
    // 16-byte message. The RM body of 13 bytes and the DM body of 3 bytes are not whole items (6
    // bytes for an RM item, 2 for a DM token), and both rows expect EM 9.
    const ClientCase cases[] = {
        {"RM then DM", concat({rm, dm}), 0, {ZRP_MSG_TYPE_RM, ZRP_MSG_TYPE_DM}},
        {"empty RM", concat({wire_rm(0), dm}), 0, {ZRP_MSG_TYPE_RM, ZRP_MSG_TYPE_DM}},
        {"RM of 13 bytes", wire(ZRP_MSG_TYPE_RM, Bytes(13, 'x')), 9, {}},
        {"DM before the RM", dm, 10, {}},
        {"IM to a client", wire_im(), 7, {}},
        {"IM to a client after the RM", concat({rm, wire_im()}), 7, {ZRP_MSG_TYPE_RM}},
        {"second RM", concat({rm, wire_rm(2)}), 12, {ZRP_MSG_TYPE_RM}},
        {"second RM of a bad length", concat({rm, wire(ZRP_MSG_TYPE_RM, Bytes(13, 'x'))}), 9, {ZRP_MSG_TYPE_RM}},
        {"DM of odd length", concat({rm, wire(ZRP_MSG_TYPE_DM, {1, 2, 3})}), 9, {ZRP_MSG_TYPE_RM}},
    };
    start(listener.port());
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_inbox();
        Peer server;
        connect(listener, server);
        ASSERT_TRUE(server.send(c.sent));
        // With an EM expected, the client must write it, close gracefully (wait_eof gives 0) and
        // report CLOSE with error 0. Otherwise the test side sends an FM with an empty body and
        // expects the same CLOSE report.
        if (c.em != 0) {
            EXPECT_EQ(server.read_message(), wire_em(c.em));
            EXPECT_EQ(server.wait_eof(), 0);
            EXPECT_EQ(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, 0).err(), 0u);
        } else {
            server.send(wire(ZRP_MSG_TYPE_FM, {}));
            EXPECT_EQ(inbox().wait_local(ZRP_LOCAL_EVENT_CLOSE, 0).err(), 0u);
        }
        // Local reports such as CONNECTED and CLOSE are left out, so only the messages passed on
        // from the server side are compared.
        std::vector<uint8_t> types;
        for (const Delivered& d : inbox().all()) {
            if (!d.is_local()) {
                types.push_back(d.bytes[0]);
            }
        }
        EXPECT_EQ(types, c.delivered_types);
    }
}

TEST_F(Client, MessagesSentBeforeTheConnectionFollowTheInitialMessageInOrder) {
    Listener listener;
    start(listener.port());
    Bytes first = host_order(wire_dm({0x4801}));
    Bytes second = host_order(wire_dm({0x4802, 0x4000, 0x4001}));
    // Both sends happen before any connection exists. They must be held and written after the IM
    // in call order: the application passes them in host order and they are read in wire order.
    ASSERT_EQ(zrp_client_send_message(first.data(), static_cast<int>(first.size())), 1);
    ASSERT_EQ(zrp_client_send_message(second.data(), static_cast<int>(second.size())), 1);
    Peer server;
    connect(listener, server);
    EXPECT_EQ(server.read_message(), wire_dm({0x4801}));
    EXPECT_EQ(server.read_message(), wire_dm({0x4802, 0x4000, 0x4001}));
    // The RM makes the connection active; game messages flow both ways.
    ASSERT_TRUE(server.send(concat({wire_rm(1), wire_dm({0x480A})})));
    EXPECT_EQ(inbox().wait_type(ZRP_MSG_TYPE_RM, 0).bytes, host_order(wire_rm(1)));
    EXPECT_EQ(inbox().wait_type(ZRP_MSG_TYPE_DM, 0).bytes, host_order(wire_dm({0x480A})));
}

TEST_F(Client, FailedConnectIsReportedAndCanBeRetried) {
    // No one listens on this port, so the connect fails; its report still comes as CONNECTED, with
    // a nonzero error.
    uint16_t port = free_port();
    start(port);
    ASSERT_EQ(zrp_client_connect(), 1);
    Delivered failed = inbox().wait_local(ZRP_LOCAL_EVENT_CONNECTED, 0);
    EXPECT_EQ(failed.err(), 10061u) << "refused";
    // Cleared so that connect()'s wait for CONNECTED cannot match the failed report, since
    // wait_local takes the first match.
    reset_inbox();
    // Now somebody listens: a second request connects.
    Listener listener;
    // The same running library is pointed at the new listener; a second zrp_client_connect is
    // allowed after the failure.
    ASSERT_EQ(zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, listener.port()), 1);
    Peer server;
    connect(listener, server);
}

// No callback is set, so deliveries stay queued in the library. zrp_client_receive_message with a
// null buffer gives the length of the next one without taking it, and 0 while nothing is queued;
// the later _vb call still gets the same 12-byte report.
TEST_F(Client, PollModeDeliversWithoutConnectionIndex) {
    Listener listener;
    start(listener.port(), ZRP_NOTIFICATION_POLL);
    ASSERT_EQ(zrp_client_connect(), 1);
    Peer server;
    ASSERT_TRUE(listener.accept_peer(server));
    EXPECT_EQ(server.read_message(), wire_im());
    ASSERT_TRUE(server.send(wire_rm(1)));
    int length = 0;
    // At most 2500 polls 2 ms apart, about 5 s.
    for (int i = 0; i < 2500 && length == 0; ++i) {
        length = zrp_client_receive_message(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(length, 12) << "CONNECTED first";
    uint8_t buffer[64];
    void* through = buffer;
    EXPECT_EQ(zrp_client_receive_message_vb(&through), 12);
    EXPECT_EQ(buffer[0], 0xFF);
    // poll_until switches the harness to client polling, so each wait drains the rest of the queue
    // into the inbox until the RM has arrived.
    ASSERT_TRUE(poll_until(
        [](const std::deque<Delivered>& items) { return !items.empty() && items.back().bytes[0] == ZRP_MSG_TYPE_RM; },
        true));
    EXPECT_EQ(inbox().all().back().bytes, host_order(wire_rm(1)));
}

}  // namespace
