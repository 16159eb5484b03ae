// Ticks and Sleep.

#include <poll.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "win32_internal.h"

using namespace w32;

extern "C" {

// Counts milliseconds from CLOCK_BOOTTIME, which includes time suspended, and falls back to
// CLOCK_MONOTONIC only when that call fails. The cast to DWORD keeps the low 32 bits, so the count
// wraps about every 49.7 days.
DWORD GetTickCount(void) {
    timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
    }
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return (DWORD)ms;
}

void Sleep(DWORD ms) {
    ThreadLocal& tl = t_local;
    check_termination(tl);
    // A zero sleep only yields the processor, after the termination check.
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    const bool forever = ms == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
    for (;;) {
        int timeout = poll_timeout(forever, deadline);
        if (timeout == 0) {
            return;
        }
        // With a thread object and no mutex held, the sleep blocks on the thread's end request, so
        // such a request cuts it short and is then checked. Otherwise it sleeps plainly, an hour
        // at a time for INFINITE. The loop ends only when poll_timeout reports the deadline
        // passed.
        if (tl.self != nullptr && tl.owned.empty()) {
            pollfd fd = {tl.self->term_efd, POLLIN, 0};
            poll(&fd, 1, timeout);
            check_termination(tl);
        } else if (forever) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        }
    }
}

}  // extern "C"
