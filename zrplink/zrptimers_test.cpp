// The network thread's deadlines: a closing connection that outlasts its time, a handshake that is
// not done in time, and a message that is not complete in time.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "zrpint.h"

namespace {

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        NSHM_WSADATA wsa;
        ASSERT_EQ(nshm_WSAStartup(0x0202, &wsa), 0);
        memset(&data_, 0, sizeof data_);
        data_.shared = &shared_;
        shared_.options.representation = ZRP_REPRESENTATION_RAW;  // reports queued as they are
    }
    void TearDown() override {
        for (int i = 0; i < ZRP_SLOT_COUNT; ++i) {
            if (data_.socket_cb[i] != nullptr) {
                zrp_net_action_free_slot(&data_, i);
            }
        }
        while (ZRP_Q_HDR* node = zrp_queue_pop(&shared_.user_bound_q)) {
            ZRP_USER_CB* report = reinterpret_cast<ZRP_USER_CB*>(node);
            free(report->msg_data);
            free(report);
        }
        nshm_WSACleanup();
    }
    ZRP_SOCKET_CB* place(int index) {
        ZRP_SOCKET_CB* cb = zrp_socket_cb_alloc(&data_);
        data_.socket_cb[index] = cb;
        return cb;
    }
    ZRP_SHARED shared_{};
    ZRP_THREAD_DATA data_;
};

TEST_F(Timers, ClosingConnectionPastItsTimeIsFreedAndTheNextDeadlineStaysArmed) {
    ZRP_SOCKET_CB* late = place(ZRP_MAX_SOCKETS);
    late->closing = 1;
    zrp_net_action_set_deadline(&data_, ZRP_MAX_SOCKETS, 0);
    ZRP_SOCKET_CB* later = place(ZRP_MAX_SOCKETS + 1);
    later->closing = 1;
    zrp_net_action_set_deadline(&data_, ZRP_MAX_SOCKETS + 1, 60000);
    EXPECT_TRUE(data_.timer_armed);
    EXPECT_EQ(data_.timer_due, late->deadline) << "the earliest deadline";

    zrp_net_action_timers(&data_);
    EXPECT_EQ(data_.socket_cb[ZRP_MAX_SOCKETS], nullptr) << "its time is up";
    EXPECT_TRUE(data_.sockets_changed);
    ASSERT_EQ(data_.socket_cb[ZRP_MAX_SOCKETS + 1], later);
    EXPECT_TRUE(data_.timer_armed);
    EXPECT_EQ(data_.timer_due, later->deadline);
}

TEST_F(Timers, NoDeadlineLeavesTheTimerUnarmed) {
    place(1);
    zrp_net_action_timers(&data_);
    EXPECT_FALSE(data_.timer_armed);
    EXPECT_NE(data_.socket_cb[1], nullptr);
}

// A message begun on an active connection and not complete at its deadline closes the connection
// in error: the error message waits in a closing place, the application hears of the close, and
// the slot is free.
TEST_F(Timers, MessageNotCompleteInTimeClosesItsConnectionWithAnErrorMessage) {
    ZRP_SOCKET_CB* cb = place(3);
    cb->state = ZRP_SOCKET_STATE_ACTIVE;
    cb->remaining_hdr = 2;  // two bytes of a header have come
    zrp_net_action_time_message(&data_, 3);
    ASSERT_TRUE(cb->message_timed);
    EXPECT_TRUE(data_.timer_armed);
    EXPECT_EQ(data_.timer_due, cb->message_deadline);
    const uint32_t deadline = cb->message_deadline;
    zrp_net_action_time_message(&data_, 3);
    EXPECT_EQ(cb->message_deadline, deadline) << "the deadline runs from the message's first byte";

    cb->message_deadline = GetTickCount();  // its time is up
    zrp_net_action_timers(&data_);
    EXPECT_EQ(data_.socket_cb[3], nullptr) << "the slot is free";
    ASSERT_EQ(data_.socket_cb[ZRP_MAX_SOCKETS], cb) << "the error message waits to be written";
    EXPECT_TRUE(cb->closing);
    ASSERT_NE(cb->outbound_q.first, nullptr);
    const uint8_t* em = reinterpret_cast<ZRP_MSG_CB*>(cb->outbound_q.first)->message;
    const uint8_t expected[] = {ZRP_MSG_TYPE_EM, 0, 0, 2, 0, ZRP_PROT_ERR_MESSAGE_TIMEOUT};
    EXPECT_EQ(memcmp(em, expected, sizeof expected), 0);
    locks::MutexLock held(&shared_.mutex);  // as the application takes its reports
    const ZRP_USER_CB* report = reinterpret_cast<ZRP_USER_CB*>(shared_.user_bound_q.first);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->index, 3);
    uint16_t event;
    memcpy(&event, report->msg_data + 8, sizeof event);
    EXPECT_EQ(event, ZRP_LOCAL_EVENT_CLOSE);
}

// A deadline not yet come stays armed beside the other kind, and neither closes the connection.
TEST_F(Timers, MessageDeadlineStaysArmedBesideAHandshakeDeadline) {
    ZRP_SOCKET_CB* cb = place(4);
    cb->remaining_hdr = 1;
    zrp_net_action_set_deadline(&data_, 4, 60000);
    zrp_net_action_time_message(&data_, 4);
    cb->message_deadline = cb->deadline - 1000;
    zrp_net_action_timers(&data_);
    ASSERT_EQ(data_.socket_cb[4], cb);
    EXPECT_TRUE(cb->timed);
    EXPECT_TRUE(cb->message_timed);
    EXPECT_TRUE(data_.timer_armed);
    EXPECT_EQ(data_.timer_due, cb->message_deadline) << "the earlier of the two";
}

// A deadline met in time leaves the timer armed for the earliest deadline still held, and the last
// one leaves it unarmed: the thread's waits are untimed again once every handshake is done.
TEST_F(Timers, DeadlinesMetInTimeLeaveTheTimerForThoseLeftOrNone) {
    ZRP_SOCKET_CB* first = place(3);
    ZRP_SOCKET_CB* second = place(4);
    zrp_net_action_set_deadline(&data_, 3, ZRP_MESSAGE_LIMIT_MS / 2);
    zrp_net_action_set_deadline(&data_, 4, ZRP_MESSAGE_LIMIT_MS * 2);
    second->remaining_hdr = 1;
    zrp_net_action_time_message(&data_, 4);
    ASSERT_EQ(data_.timer_due, first->deadline);

    zrp_net_action_clear_deadline(&data_, 3, 1);
    EXPECT_FALSE(first->timed);
    EXPECT_TRUE(data_.timer_armed);
    EXPECT_EQ(data_.timer_due, second->message_deadline) << "the earliest deadline left";

    zrp_net_action_clear_deadline(&data_, 4, 1);
    EXPECT_FALSE(second->timed);
    EXPECT_TRUE(second->message_timed);
    EXPECT_EQ(data_.timer_due, second->message_deadline) << "a later deadline leaves the timer as it is";

    zrp_net_action_clear_deadline(&data_, 4, 0);
    EXPECT_FALSE(second->message_timed);
    EXPECT_FALSE(data_.timer_armed);

    zrp_net_action_clear_deadline(&data_, 4, 0);
    EXPECT_FALSE(data_.timer_armed) << "a deadline dropped twice changes nothing";
}

}  // namespace
