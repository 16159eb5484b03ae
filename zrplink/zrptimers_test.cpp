// The network thread's deadlines: a closing connection that outlasts its time, and a handshake
// that is not done in time.
#include <gtest/gtest.h>

#include <string.h>

#include "zrpint.h"

namespace {

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        NSHM_WSADATA wsa;
        ASSERT_EQ(nshm_WSAStartup(0x0202, &wsa), 0);
        memset(&shared_, 0, sizeof shared_);
        memset(&data_, 0, sizeof data_);
        data_.shared = &shared_;
    }
    void TearDown() override {
        for (int i = 0; i < ZRP_SLOT_COUNT; ++i) {
            if (data_.socket_cb[i] != nullptr) {
                zrp_net_action_free_slot(&data_, i);
            }
        }
        nshm_WSACleanup();
    }
    ZRP_SOCKET_CB* place(int index) {
        ZRP_SOCKET_CB* cb = zrp_socket_cb_alloc(&data_);
        data_.socket_cb[index] = cb;
        return cb;
    }
    ZRP_SHARED shared_;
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

}  // namespace
