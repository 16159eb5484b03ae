// The callback gate between the network thread's deliveries and the stopping side: a call is
// checked and started in one step that closing the gate waits out.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "zrpint.h"

namespace {

// Waits (bounded) until pred holds.
bool eventually(const std::function<bool()>& pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class CallbackGate : public ::testing::Test {
protected:
    ZRP_SHARED shared_{};
};

// The network thread has found the gate open and is held before its call starts while the
// application closes the gate: the close does not return until the call has started.
TEST_F(CallbackGate, CloseWaitsOutAThreadBetweenItsCheckAndItsCall) {
    std::atomic<bool> entered{false}, release{false}, started{false};
    std::atomic<bool> close_returned{false}, started_at_close{false};
    std::thread network([&] {
        if (zrp_callback_enter(&shared_)) {
            entered = true;
            while (!release) {
                std::this_thread::yield();
            }
            started = true;  // the call begins here
            zrp_callback_starts(&shared_);
        }
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }, 5000));
    std::thread stopper([&] {
        zrp_callback_gate_close(&shared_);
        started_at_close = started.load();
        close_returned = true;
    });
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&shared_.delivery_closed, __ATOMIC_ACQUIRE) != 0; }, 5000));
    // A gate that only set its flag would let the stopper go now, the call still to come.
    EXPECT_FALSE(eventually([&] { return close_returned.load(); }, 200)) << "the close did not wait";
    release = true;
    network.join();
    stopper.join();
    EXPECT_TRUE(started_at_close) << "the close returned before the call that had passed the gate started";
    EXPECT_EQ(zrp_callback_enter(&shared_), 0) << "no call passes a closed gate";
    EXPECT_EQ(shared_.callbacks_entering, 0u);
}

// Closed from inside the callback (zrp_stop or zrp_abort there), the gate does not wait for the
// thread that calls it: that thread is past its step.
TEST_F(CallbackGate, CloseFromInsideTheCallbackReturnsAtOnce) {
    ASSERT_EQ(zrp_callback_enter(&shared_), 1);
    zrp_callback_starts(&shared_);
    zrp_callback_gate_close(&shared_);  // in the callback
    EXPECT_EQ(zrp_callback_enter(&shared_), 0);
    EXPECT_EQ(shared_.callbacks_entering, 0u);
}

// Calls running against one close: the close returns (it waits for no call that runs), and once
// it has, every check finds the gate closed.
TEST_F(CallbackGate, CloseReturnsWhileCallsRunAndNoneStartsAfterIt) {
    std::atomic<bool> close_returned{false};
    std::atomic<long> passed{0}, passed_after{0};
    std::thread network([&] {
        while (!close_returned) {
            if (zrp_callback_enter(&shared_)) {
                zrp_callback_starts(&shared_);
                ++passed;
                std::this_thread::yield();  // the call
            }
        }
        for (int i = 0; i < 1000; ++i) {
            passed_after += zrp_callback_enter(&shared_);
        }
    });
    ASSERT_TRUE(eventually([&] { return passed > 1000; }, 5000));
    zrp_callback_gate_close(&shared_);
    close_returned = true;
    network.join();
    EXPECT_EQ(passed_after.load(), 0);
    EXPECT_EQ(shared_.callbacks_entering, 0u);
}

}  // namespace
