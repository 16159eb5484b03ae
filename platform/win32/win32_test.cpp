#include "win32.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns a handle for the length of a test.
struct Handle {
    explicit Handle(HANDLE h) : h(h) {}
    ~Handle() {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE h;
};

DWORD wait_one(HANDLE h, DWORD timeout = 0) { return WaitForSingleObject(h, timeout); }

// The kernel's id of the calling thread.
pid_t kernel_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until the thread tid is blocked in poll or epoll_wait, the blocking calls of a wait of this
// layer (a wait that keeps its descriptors registered blocks in epoll_wait), as /proc shows it; false
// after 10 s. A thread seen there inside a wait has looked up its handles and
// registered with their objects: what another thread does from then on happens during the wait.
bool blocked_in_wait(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path);
        long number = -1;
        if (in >> number &&
            (number == SYS_poll || number == SYS_ppoll || number == SYS_epoll_wait || number == SYS_epoll_pwait)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The kernel id of a thread that stores it in tid when it starts; 0 when it did not within 10 s.
pid_t started_tid(const std::atomic<pid_t>& tid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tid.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return tid.load();
}

TEST(Win32Events, AutoResetIsConsumedByOneWaitManualResetStays) {
    Handle autoe(CreateEvent(FALSE, FALSE));
    Handle manual(CreateEvent(TRUE, FALSE));
    ASSERT_NE(autoe.h, nullptr);
    ASSERT_NE(manual.h, nullptr);

    EXPECT_EQ(wait_one(autoe.h), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(autoe.h));
    ASSERT_TRUE(SetEvent(autoe.h));  // setting twice still counts once
    EXPECT_EQ(wait_one(autoe.h), WAIT_OBJECT_0);
    EXPECT_EQ(wait_one(autoe.h), WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(manual.h));
    EXPECT_EQ(wait_one(manual.h), WAIT_OBJECT_0);
    EXPECT_EQ(wait_one(manual.h), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(manual.h));
    EXPECT_EQ(wait_one(manual.h), WAIT_TIMEOUT);

    Handle initially(CreateEvent(FALSE, TRUE));
    EXPECT_EQ(wait_one(initially.h), WAIT_OBJECT_0);
    EXPECT_EQ(wait_one(initially.h), WAIT_TIMEOUT);
}

TEST(Win32Waits, ReportsTheLowestSignalledIndexAndConsumesOnlyThatObject) {
    std::vector<HANDLE> events;
    for (int i = 0; i < 5; ++i) {
        events.push_back(CreateEvent(i == 4, FALSE));  // the last one is manual-reset
    }
    SetEvent(events[3]);
    SetEvent(events[1]);
    SetEvent(events[4]);
    EXPECT_EQ(WaitForMultipleObjects(5, events.data(), FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(5, events.data(), FALSE, 0), WAIT_OBJECT_0 + 3);
    // The manual-reset event stays signalled however often it is reported.
    EXPECT_EQ(WaitForMultipleObjects(5, events.data(), FALSE, 0), WAIT_OBJECT_0 + 4);
    EXPECT_EQ(WaitForMultipleObjects(5, events.data(), FALSE, 0), WAIT_OBJECT_0 + 4);
    ResetEvent(events[4]);
    EXPECT_EQ(WaitForMultipleObjects(5, events.data(), FALSE, 0), WAIT_TIMEOUT);

    // A manual-reset event below an auto-reset one shadows it and leaves it signalled.
    SetEvent(events[4]);
    HANDLE pair[2] = {events[4], events[0]};
    SetEvent(events[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(wait_one(events[0]), WAIT_OBJECT_0);
    for (HANDLE h : events) {
        CloseHandle(h);
    }
}

TEST(Win32Waits, SixtyFourObjectsAtMost) {
    std::vector<HANDLE> events;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i) {
        events.push_back(CreateEvent(FALSE, FALSE));
    }
    SetEvent(events[63]);
    EXPECT_EQ(WaitForMultipleObjects(64, events.data(), FALSE, 0), WAIT_OBJECT_0 + 63);
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(65, events.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, events.data(), FALSE, 0), WAIT_FAILED);
    for (HANDLE h : events) {
        CloseHandle(h);
    }
}

TEST(Win32Waits, BadHandlesFail) {
    HANDLE closed = CreateEvent(FALSE, TRUE);
    ASSERT_TRUE(CloseHandle(closed));
    Handle good(CreateEvent(FALSE, TRUE));
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, closed, reinterpret_cast<HANDLE>(0x12345)};
    for (HANDLE b : bad) {
        HANDLE both[2] = {good.h, b};
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_FAILED) << b;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(SetEvent(b));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CloseHandle(b));
    }
    // The good event was not consumed by the failed waits.
    EXPECT_EQ(wait_one(good.h), WAIT_OBJECT_0);

    // A handle of the wrong kind.
    Handle mutex(CreateMutex(FALSE));
    EXPECT_FALSE(SetEvent(mutex.h));
    EXPECT_FALSE(ReleaseMutex(good.h));
    EXPECT_EQ(ResumeThread(good.h), (DWORD)-1);
    // Waiting for all is not offered.
    EXPECT_EQ(WaitForMultipleObjects(1, &good.h, TRUE, 0), WAIT_FAILED);
}

TEST(Win32Waits, TimesOutAndWakesForAnotherThreadsSignal) {
    Handle e(CreateEvent(FALSE, FALSE));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_one(e.h, 30), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    // The setter sets the event once this thread is blocked in the wait.
    const pid_t waiter = kernel_tid();
    std::atomic<bool> saw_blocked{false};
    std::thread setter([&] {
        saw_blocked = blocked_in_wait(waiter);
        SetEvent(e.h);
    });
    EXPECT_EQ(wait_one(e.h, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_TRUE(saw_blocked.load());
}

TEST(Win32Waits, ClosingAHandleDuringAWaitKeepsTheObjectAliveForTheWait) {
    HANDLE e = CreateEvent(TRUE, FALSE);
    std::atomic<DWORD> result{0};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = kernel_tid();
        result = WaitForSingleObject(e, 10000);
    });
    // Closed only once the waiter is inside its wait: closed before, the wait would fail.
    const bool in_wait = blocked_in_wait(started_tid(tid));
    SetEvent(e);
    CloseHandle(e);
    waiter.join();
    ASSERT_TRUE(in_wait);
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

// A wait source with nothing to watch: it only sends the waits of its event down the sources' path.
int idle_prepare(uintptr_t, short*) { return -1; }
void idle_update(uintptr_t, short) {}
const W32_WAIT_SOURCE k_idle_source = {idle_prepare, idle_update};

// Hand-offs between two threads with nothing else to wake them: a lost wake-up ends a wait at its
// time-out. Once with plain events, once through the path of waits whose events have sources.
TEST(Win32Waits, RapidHandOffsLoseNoWakeUp) {
    for (bool with_source : {false, true}) {
        SCOPED_TRACE(with_source ? "events with a wait source" : "plain events");
        Handle ping(CreateEvent(FALSE, FALSE));
        Handle pong(CreateEvent(FALSE, FALSE));
        Handle idle(CreateEvent(TRUE, FALSE));
        if (with_source) {
            ASSERT_TRUE(w32_event_attach_source(idle.h, &k_idle_source, 7));
        }
        const int rounds = 2000;
        std::atomic<int> failures{0};
        std::thread other([&] {
            HANDLE hs[2] = {idle.h, ping.h};
            for (int i = 0; i < rounds && failures == 0; ++i) {
                if (WaitForMultipleObjects(2, hs, FALSE, 5000) != WAIT_OBJECT_0 + 1) {
                    ++failures;
                    return;
                }
                SetEvent(pong.h);
            }
        });
        HANDLE hs[2] = {idle.h, pong.h};
        for (int i = 0; i < rounds && failures == 0; ++i) {
            SetEvent(ping.h);
            if (WaitForMultipleObjects(2, hs, FALSE, 5000) != WAIT_OBJECT_0 + 1) {
                ++failures;
            }
        }
        other.join();
        EXPECT_EQ(failures.load(), 0);
    }
}

TEST(Win32Waits, AnAutoResetEventSetOnceWakesOneOfTwoBlockedWaiters) {
    Handle e(CreateEvent(FALSE, FALSE));
    std::atomic<int> taken{0};
    std::atomic<int> timed_out{0};
    std::atomic<pid_t> tids[2] = {0, 0};
    auto wait = [&](int k) {
        tids[k] = kernel_tid();
        DWORD r = WaitForSingleObject(e.h, 1000);
        (r == WAIT_OBJECT_0 ? taken : timed_out)++;
    };
    std::thread a(wait, 0), b(wait, 1);
    // Set once both are blocked in their waits.
    const bool a_waits = blocked_in_wait(started_tid(tids[0]));
    const bool b_waits = blocked_in_wait(started_tid(tids[1]));
    SetEvent(e.h);
    a.join();
    b.join();
    ASSERT_TRUE(a_waits && b_waits);
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(timed_out.load(), 1);
    EXPECT_EQ(wait_one(e.h), WAIT_TIMEOUT);
}

TEST(Win32Mutexes, RecursiveOwnershipAndReleaseByOthersFails) {
    Handle m(CreateMutex(TRUE));
    EXPECT_EQ(wait_one(m.h), WAIT_OBJECT_0);  // owned twice now
    std::atomic<DWORD> other{0};
    std::atomic<BOOL> other_release{TRUE};
    std::atomic<DWORD> other_error{0};
    std::thread t([&] {
        other = WaitForSingleObject(m.h, 0);
        other_release = ReleaseMutex(m.h);
        other_error = GetLastError();
    });
    t.join();
    EXPECT_EQ(other.load(), WAIT_TIMEOUT);
    EXPECT_FALSE(other_release.load());
    EXPECT_EQ(other_error.load(), ERROR_NOT_OWNER);

    EXPECT_TRUE(ReleaseMutex(m.h));
    EXPECT_TRUE(ReleaseMutex(m.h));
    EXPECT_FALSE(ReleaseMutex(m.h));
    std::thread t2([&] {
        other = WaitForSingleObject(m.h, 0);
        ReleaseMutex(m.h);
    });
    t2.join();
    EXPECT_EQ(other.load(), WAIT_OBJECT_0);
}

TEST(Win32Mutexes, ExcludeEachOther) {
    Handle m(CreateMutex(FALSE));
    int counter = 0;  // guarded by m only
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(WaitForSingleObject(m.h, INFINITE), WAIT_OBJECT_0);
            int v = counter;
            counter = v + 1;
            ReleaseMutex(m.h);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
}

TEST(Win32Mutexes, ContendedOwnersHandOverWithoutLosingAWakeUp) {
    for (bool with_source : {false, true}) {
        SCOPED_TRACE(with_source ? "beside an event with a wait source" : "alone");
        Handle m(CreateMutex(FALSE));
        Handle idle(CreateEvent(TRUE, FALSE));
        if (with_source) {
            ASSERT_TRUE(w32_event_attach_source(idle.h, &k_idle_source, 8));
        }
        int counter = 0;  // guarded by m only
        std::atomic<int> failures{0};
        auto work = [&] {
            HANDLE hs[2] = {idle.h, m.h};
            for (int i = 0; i < 500; ++i) {
                if (WaitForMultipleObjects(2, hs, FALSE, 5000) != WAIT_OBJECT_0 + 1) {
                    ++failures;
                    return;
                }
                int v = counter;
                std::this_thread::yield();
                counter = v + 1;
                ReleaseMutex(m.h);
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back(work);
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(counter, 2000);
    }
}

DWORD own_and_end(void* param) {
    WaitForSingleObject(static_cast<HANDLE>(param), INFINITE);
    return 7;
}

TEST(Win32Mutexes, AMutexLeftByAnEndedThreadIsAbandoned) {
    Handle m(CreateMutex(FALSE));
    Handle t(CreateThread(own_and_end, m.h, FALSE, nullptr));
    ASSERT_EQ(wait_one(t.h, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(wait_one(m.h), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m.h));
    EXPECT_EQ(wait_one(m.h), WAIT_OBJECT_0);
    ReleaseMutex(m.h);
}

struct Gate {
    std::atomic<int> ran{0};
    HANDLE go = nullptr;
};

DWORD count_and_return(void* param) {
    auto* g = static_cast<Gate*>(param);
    ++g->ran;
    return 42;
}

TEST(Win32Threads, SuspendedThreadRunsOnlyAfterResume) {
    Gate g;
    DWORD id = 0;
    Handle t(CreateThread(count_and_return, &g, TRUE, &id));
    ASSERT_NE(t.h, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t.h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(wait_one(t.h, 20), WAIT_TIMEOUT);
    EXPECT_EQ(g.ran.load(), 0);

    EXPECT_EQ(ResumeThread(t.h), 1u);
    ASSERT_EQ(wait_one(t.h, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ResumeThread(t.h), 0u);
    EXPECT_EQ(g.ran.load(), 1);
    ASSERT_TRUE(GetExitCodeThread(t.h, &code));
    EXPECT_EQ(code, 42u);
    // An ended thread stays signalled.
    EXPECT_EQ(wait_one(t.h), WAIT_OBJECT_0);
}

struct LoopState {
    HANDLE wake = nullptr;
    HANDLE lock = nullptr;
    std::atomic<bool> unwound{false};
    std::atomic<int> rounds{0};
    std::atomic<bool> in_callback{false};
    std::mutex cb_m;
    std::condition_variable cb_cv;
    bool cb_release = false;
};

struct Unwind {
    explicit Unwind(LoopState* s) : s(s) {}
    ~Unwind() { s->unwound = true; }
    LoopState* s;
};

// A network-thread-like loop: wait, then either a callback (which blocks outside this layer) or a
// piece of work under the mutex.
DWORD loop_thread(void* param) {
    auto* s = static_cast<LoopState*>(param);
    Unwind guard(s);
    for (;;) {
        WaitForSingleObject(s->wake, INFINITE);
        ++s->rounds;
        std::unique_lock<std::mutex> lock(s->cb_m);
        s->in_callback = true;
        s->cb_cv.notify_all();
        s->cb_cv.wait(lock, [&] { return s->cb_release; });
        s->cb_release = false;
        s->in_callback = false;
    }
    return 1;
}

TEST(Win32Threads, TerminationTakesEffectAtTheWaitAndUnwinds) {
    LoopState s;
    s.wake = CreateEvent(FALSE, FALSE);
    Handle t(CreateThread(loop_thread, &s, FALSE, nullptr));
    EXPECT_EQ(wait_one(t.h, 20), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateThread(t.h, 2));
    ASSERT_EQ(wait_one(t.h, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t.h, &code);
    EXPECT_EQ(code, 2u);
    EXPECT_TRUE(s.unwound.load());
    EXPECT_EQ(s.rounds.load(), 0);
    CloseHandle(s.wake);
}

TEST(Win32Threads, TerminationWaitsForARunningCallback) {
    LoopState s;
    s.wake = CreateEvent(FALSE, FALSE);
    Handle t(CreateThread(loop_thread, &s, FALSE, nullptr));
    SetEvent(s.wake);
    {
        std::unique_lock<std::mutex> lock(s.cb_m);
        s.cb_cv.wait(lock, [&] { return s.in_callback.load(); });
    }
    ASSERT_TRUE(TerminateThread(t.h, 2));
    EXPECT_EQ(wait_one(t.h, 30), WAIT_TIMEOUT);  // still in the callback
    DWORD code = 0;
    GetExitCodeThread(t.h, &code);
    EXPECT_EQ(code, STILL_ACTIVE);
    {
        std::lock_guard<std::mutex> lock(s.cb_m);
        s.cb_release = true;
        s.cb_cv.notify_all();
    }
    ASSERT_EQ(wait_one(t.h, 5000), WAIT_OBJECT_0);
    GetExitCodeThread(t.h, &code);
    EXPECT_EQ(code, 2u);
    EXPECT_FALSE(s.in_callback.load());  // the callback finished before the thread ended
    EXPECT_EQ(s.rounds.load(), 1);
    CloseHandle(s.wake);
}

// Takes the mutex, then waits for the wake event while holding it, then releases and waits again.
DWORD wait_holding_mutex(void* param) {
    auto* s = static_cast<LoopState*>(param);
    Unwind guard(s);
    WaitForSingleObject(s->lock, INFINITE);
    ++s->rounds;
    WaitForSingleObject(s->wake, INFINITE);
    ++s->rounds;
    ReleaseMutex(s->lock);
    WaitForSingleObject(s->wake, INFINITE);
    ++s->rounds;
    return 1;
}

TEST(Win32Threads, TerminationNeverEndsAThreadThatHoldsAMutex) {
    LoopState s;
    s.wake = CreateEvent(FALSE, FALSE);
    s.lock = CreateMutex(FALSE);
    Handle t(CreateThread(wait_holding_mutex, &s, FALSE, nullptr));
    while (s.rounds.load() < 1) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(TerminateThread(t.h, 5));
    EXPECT_EQ(wait_one(t.h, 30), WAIT_TIMEOUT);
    SetEvent(s.wake);
    ASSERT_EQ(wait_one(t.h, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t.h, &code);
    EXPECT_EQ(code, 5u);
    EXPECT_EQ(s.rounds.load(), 2);               // ended at the wait after the release
    EXPECT_EQ(wait_one(s.lock), WAIT_OBJECT_0);  // released, not abandoned
    ReleaseMutex(s.lock);
    CloseHandle(s.wake);
    CloseHandle(s.lock);
}

DWORD sleep_long(void*) {
    Sleep(INFINITE);
    return 1;
}

TEST(Win32Threads, TerminationOfASuspendedOrSleepingThread) {
    Gate g;
    Handle suspended(CreateThread(count_and_return, &g, TRUE, nullptr));
    ASSERT_TRUE(TerminateThread(suspended.h, 9));
    ASSERT_EQ(wait_one(suspended.h, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(suspended.h, &code);
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(g.ran.load(), 0);

    Handle sleeper(CreateThread(sleep_long, nullptr, FALSE, nullptr));
    ASSERT_TRUE(TerminateThread(sleeper.h, 3));
    ASSERT_EQ(wait_one(sleeper.h, 5000), WAIT_OBJECT_0);
    GetExitCodeThread(sleeper.h, &code);
    EXPECT_EQ(code, 3u);
}

TEST(Win32Misc, TickCountAdvancesWithSleep) {
    DWORD t1 = GetTickCount();
    Sleep(25);
    DWORD t2 = GetTickCount();
    EXPECT_GE((DWORD)(t2 - t1), 25u);
    EXPECT_LT((DWORD)(t2 - t1), 60000u);
}

TEST(Win32Misc, LastErrorIsPerThread) {
    SetLastError(1234);
    std::atomic<DWORD> seen{99};
    std::thread t([&] {
        seen = GetLastError();
        SetLastError(5);
    });
    t.join();
    EXPECT_EQ(seen.load(), 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Win32Misc, ErrorTextsAndMessageBoxes) {
    char buf[128];
    DWORD n = FormatMessage(10048, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), "The address is already in use.");
    EXPECT_EQ(n, std::string(buf).size());
    // No text is made up for a code the system has none for.
    for (DWORD unknown : {424242u, 999999u, 1u}) {
        strcpy(buf, "old");
        EXPECT_EQ(FormatMessage(unknown, buf, sizeof buf), 0u) << unknown;
        EXPECT_STREQ(buf, "") << unknown;
    }
    char small[6];
    n = FormatMessage(10048, small, sizeof small);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(small), "The a");
    EXPECT_EQ(FormatMessage(10048, nullptr, 10), 0u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox("The network is down.", "Error from the library", MB_OK | MB_ICONINFORMATION), IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error from the library: The network is down.\n");
}

// A wait source over a pipe: the event is set when the pipe is readable and the source is armed.
struct PipeSource {
    int fds[2] = {-1, -1};
    HANDLE event = nullptr;
    std::atomic<bool> armed{true};
    std::atomic<int> updates{0};
};
PipeSource* g_pipe_source = nullptr;

int pipe_prepare(uintptr_t, short* events) {
    if (!g_pipe_source->armed) {
        return -1;
    }
    *events = POLLIN;
    return g_pipe_source->fds[0];
}

void pipe_update(uintptr_t, short revents) {
    ++g_pipe_source->updates;
    if (revents & POLLIN) {
        g_pipe_source->armed = false;
        SetEvent(g_pipe_source->event);
    }
}

const W32_WAIT_SOURCE k_pipe_source = {pipe_prepare, pipe_update};

// The pipe source of a test and the manual-reset event it sets, closed again after the test.
class Win32WaitSources : public testing::Test {
protected:
    void SetUp() override {
        g_pipe_source = &src;
        ASSERT_EQ(pipe(src.fds), 0);
        src.event = e.h;
    }

    void TearDown() override {
        close(src.fds[0]);
        close(src.fds[1]);
        g_pipe_source = nullptr;
    }

    PipeSource src;
    Handle e{CreateEvent(TRUE, FALSE)};
};

TEST_F(Win32WaitSources, ADescriptorReadyWakesTheWaitAndAKickReachesIt) {
    Handle other(CreateEvent(FALSE, FALSE));
    ASSERT_TRUE(w32_event_attach_source(e.h, &k_pipe_source, 1));
    ASSERT_TRUE(w32_event_attach_source(e.h, &k_pipe_source, 1));  // once only

    HANDLE both[2] = {other.h, e.h};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    ASSERT_EQ(write(src.fds[1], "x", 1), 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(src.updates.load(), 1);

    // Disarmed, the still readable pipe is not watched and the wait does not spin on it.
    ResetEvent(e.h);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20), WAIT_TIMEOUT);
    EXPECT_EQ(src.updates.load(), 1);

    // Armed again by another thread: the kick makes the wait ask the source again.
    const pid_t waiter = kernel_tid();
    std::atomic<bool> saw_blocked{false};
    std::thread arm([&] {
        saw_blocked = blocked_in_wait(waiter);
        src.armed = true;
        w32_event_kick(e.h);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5000), WAIT_OBJECT_0 + 1);
    arm.join();
    EXPECT_TRUE(saw_blocked.load());

    ASSERT_TRUE(w32_event_detach_source(e.h, 1));
    ResetEvent(e.h);
    src.armed = true;
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
}

}  // namespace

namespace {

// An object that is signalled already when the wait begins is not taken before the sources have
// been asked: a source that sets an event at a lower index wins, and only that event is consumed.
TEST_F(Win32WaitSources, ASourceReadyNowBeatsAHigherObjectSignalledBefore) {
    Handle work(CreateEvent(FALSE, FALSE));
    Handle m(CreateMutex(FALSE));
    ASSERT_TRUE(w32_event_attach_source(e.h, &k_pipe_source, 2));

    struct Case {
        const char* name;
        HANDLE later;
    };
    const Case cases[] = {{"an auto-reset event", work.h}, {"a free mutex", m.h}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEvent(e.h);
        src.armed = true;
        if (c.later == work.h) {
            SetEvent(work.h);
        }
        ASSERT_EQ(write(src.fds[1], "x", 1), 1);
        HANDLE hs[2] = {e.h, c.later};
        EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, INFINITE), WAIT_OBJECT_0);
        // The later object was left as it was: still there for the next wait, taken once.
        ResetEvent(e.h);
        EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
        if (c.later == m.h) {
            EXPECT_TRUE(ReleaseMutex(m.h));
        } else {
            EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_TIMEOUT);
        }
        char b;
        ASSERT_EQ(read(src.fds[0], &b, 1), 1);
    }
    ASSERT_TRUE(w32_event_detach_source(e.h, 2));
}

}  // namespace

namespace {

// Pipe sources named by their context: the index of a pipe in a table of the test, watched while
// it is armed, setting its event when readable.
struct NumberedPipe {
    int fds[2] = {-1, -1};
    HANDLE event = nullptr;
    std::atomic<bool> armed{true};
};
NumberedPipe g_pipes[3];

int numbered_prepare(uintptr_t context, short* events) {
    NumberedPipe& p = g_pipes[context];
    if (!p.armed || p.fds[0] < 0) {
        return -1;
    }
    *events = POLLIN;
    return p.fds[0];
}

void numbered_update(uintptr_t context, short revents) {
    NumberedPipe& p = g_pipes[context];
    if (revents & POLLIN) {
        p.armed = false;
        SetEvent(p.event);
    }
}

const W32_WAIT_SOURCE k_numbered_source = {numbered_prepare, numbered_update};

// The same handles waited on again and again (as the network thread does, its array turned to
// serve every connection in turn), while the world around it changes between the waits: a handle of the array closed, a source's descriptor closed and
// its number given out to another source of the same wait, and both still heard right.
TEST(Win32WaitsAgain, AWaitOnTheSameHandlesSeesClosedHandlesAndReusedDescriptors) {
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pipe(g_pipes[i].fds), 0);
    }
    Handle a(CreateEvent(TRUE, FALSE));
    Handle b(CreateEvent(TRUE, FALSE));
    HANDLE work = CreateEvent(FALSE, FALSE);
    g_pipes[0].event = a.h;
    g_pipes[1].event = b.h;
    ASSERT_TRUE(w32_event_attach_source(a.h, &k_numbered_source, 0));
    ASSERT_TRUE(w32_event_attach_source(b.h, &k_numbered_source, 1));
    HANDLE hs[3] = {a.h, b.h, work};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
    }
    SetEvent(work);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);

    // The same handles turned or in another order: the lowest position of the order given is
    // reported, and only that object is consumed.
    SetEvent(work);
    SetEvent(a.h);
    HANDLE turned[3] = {b.h, work, a.h};
    EXPECT_EQ(WaitForMultipleObjects(3, turned, FALSE, 0), WAIT_OBJECT_0 + 1);
    HANDLE mixed[3] = {work, b.h, a.h};
    EXPECT_EQ(WaitForMultipleObjects(3, mixed, FALSE, 0), WAIT_OBJECT_0 + 2);
    ResetEvent(a.h);
    EXPECT_EQ(WaitForMultipleObjects(3, mixed, FALSE, 0), WAIT_TIMEOUT);

    // The first pipe closed and detached; a new pipe takes its descriptor numbers and becomes the
    // second event's source in place of the second pipe.
    ASSERT_TRUE(w32_event_detach_source(b.h, 1));
    const int old_read = g_pipes[0].fds[0];
    close(g_pipes[0].fds[0]);
    close(g_pipes[0].fds[1]);
    g_pipes[0].fds[0] = g_pipes[0].fds[1] = -1;
    ASSERT_EQ(pipe(g_pipes[2].fds), 0);
    ASSERT_EQ(g_pipes[2].fds[0], old_read);  // the lowest free number: the one just closed
    g_pipes[2].event = b.h;
    ASSERT_TRUE(w32_event_attach_source(b.h, &k_numbered_source, 2));
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
    // The first event learns that its source has gone only now, after the new one was registered.
    w32_event_kick(a.h);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
    ASSERT_EQ(write(g_pipes[2].fds[1], "x", 1), 1);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 1000), WAIT_OBJECT_0 + 1);
    ResetEvent(b.h);

    // A handle of the array closed: the same array now fails, and consumes nothing.
    SetEvent(a.h);
    ASSERT_TRUE(CloseHandle(work));
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(wait_one(a.h), WAIT_OBJECT_0);

    w32_event_detach_source(a.h, 0);
    w32_event_detach_source(b.h, 2);
    for (NumberedPipe& p : g_pipes) {
        for (int& fd : p.fds) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }
}

}  // namespace

namespace {

// Whether thread tid sleeps in a wait of this layer, seen within 10 s: its state is S (a thread that
// turns in its wait again and again, its poll returning at once, is never seen asleep) and its
// system call is a wait's poll.
bool asleep_in_wait(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end_of_name = line.rfind(')');
        if (end_of_name != std::string::npos && end_of_name + 2 < line.size() && line[end_of_name + 2] == 'S' &&
            blocked_in_wait(tid)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A set writes the event's eventfd after it has released the event's lock, so another wait may take
// the event before the write lands, and the write then leaves a count that no set stands behind. Two
// waiters on one event, one of them always about to wait while the other is blocked, meet that
// often: every set is still taken, and once the sets have stopped both waiters sleep in their waits
// (a wait that found only the stale count would find its eventfd readable for ever and turn in its
// wait without sleeping).
TEST(Win32Waits, AWakeUpLandingAfterTheEventWasTakenLeavesNoWaitTurning) {
    for (bool with_source : {false, true}) {
        SCOPED_TRACE(with_source ? "events with a wait source" : "plain events");
        Handle e(CreateEvent(FALSE, FALSE));
        Handle end(CreateEvent(TRUE, FALSE));
        Handle idle(CreateEvent(TRUE, FALSE));
        if (with_source) {
            ASSERT_TRUE(w32_event_attach_source(idle.h, &k_idle_source, 9));
        }
        std::atomic<int> failures{0};
        std::atomic<int> taken{0};
        std::atomic<pid_t> tids[2] = {0, 0};
        auto waiter = [&](int k) {
            tids[k] = kernel_tid();
            HANDLE hs[3] = {idle.h, e.h, end.h};
            for (;;) {
                const DWORD r = WaitForMultipleObjects(3, hs, FALSE, 10000);
                if (r == WAIT_OBJECT_0 + 2) {
                    return;
                }
                if (r != WAIT_OBJECT_0 + 1) {
                    ++failures;
                    return;
                }
                ++taken;
            }
        };
        std::thread a(waiter, 0), b(waiter, 1);
        // In rounds: the race decides only at the last set of a round whether a count is left.
        const int rounds = 200;
        const int sets = 50;
        int asleep_rounds = 0;
        for (int round = 0; round < rounds && failures == 0; ++round) {
            for (int i = 0; i < sets && failures == 0; ++i) {
                const int before = taken.load();
                SetEvent(e.h);
                // The next set only once this one was taken: each set wakes a waiter.
                while (taken.load() == before && failures == 0) {
                    std::this_thread::yield();
                }
            }
            if (asleep_in_wait(started_tid(tids[0])) && asleep_in_wait(started_tid(tids[1]))) {
                ++asleep_rounds;
            } else {
                break;
            }
        }
        SetEvent(end.h);
        a.join();
        b.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(asleep_rounds, rounds);
        EXPECT_EQ(taken.load(), asleep_rounds * sets);
    }
}

// A thread that waits again and again on the same events with sources (the network thread) hears
// their eventfds edge-triggered and leaves the counts of its wake-ups unread. A count so left wakes
// no later wait: not the same thread's wait on a new array with that event, not another thread's
// wait that polls it; each sleeps until the next set and takes it.
TEST(Win32Waits, CountsLeftByARepeatedWaitWakeNoLaterWait) {
    Handle e(CreateEvent(FALSE, FALSE));
    Handle idle(CreateEvent(TRUE, FALSE));
    Handle other_idle(CreateEvent(TRUE, FALSE));
    ASSERT_TRUE(w32_event_attach_source(idle.h, &k_idle_source, 11));
    ASSERT_TRUE(w32_event_attach_source(other_idle.h, &k_idle_source, 12));
    const int rounds = 20;
    std::atomic<int> taken{0};
    std::atomic<int> failures{0};
    std::atomic<pid_t> repeater_tid{0};
    std::thread repeater([&] {
        repeater_tid = kernel_tid();
        HANDLE same[2] = {idle.h, e.h};
        for (int i = 0; i < rounds; ++i) {
            if (WaitForMultipleObjects(2, same, FALSE, 10000) != WAIT_OBJECT_0 + 1) {
                ++failures;
                return;
            }
            ++taken;
        }
        HANDLE changed[2] = {other_idle.h, e.h};
        if (WaitForMultipleObjects(2, changed, FALSE, 10000) != WAIT_OBJECT_0 + 1) {
            ++failures;
            return;
        }
        ++taken;
    });
    const pid_t tid = started_tid(repeater_tid);
    // Each set while the waiter is blocked, so that each one writes the eventfd.
    for (int i = 0; i < rounds && failures == 0; ++i) {
        ASSERT_TRUE(blocked_in_wait(tid));
        SetEvent(e.h);
        while (taken.load() == i && failures == 0) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(asleep_in_wait(tid));
    SetEvent(e.h);
    repeater.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(taken.load(), rounds + 1);

    std::atomic<pid_t> poller_tid{0};
    std::atomic<DWORD> polled{WAIT_FAILED};
    std::thread poller([&] {
        poller_tid = kernel_tid();
        polled = WaitForSingleObject(e.h, 10000);
    });
    EXPECT_TRUE(asleep_in_wait(started_tid(poller_tid)));
    SetEvent(e.h);
    poller.join();
    EXPECT_EQ(polled.load(), WAIT_OBJECT_0);
}

// A source whose first prepare, made inside the wait after it has registered, kicks one event and
// sets another: both eventfds are written before the wait blocks, so its epoll_wait hears both at once.
HANDLE g_kicked = nullptr;
HANDLE g_set_first = nullptr;
std::atomic<bool> g_kick_pending{false};

int kicking_prepare(uintptr_t, short*) {
    if (g_kick_pending.exchange(false)) {
        w32_event_kick(g_kicked);
        SetEvent(g_set_first);
    }
    return -1;
}

const W32_WAIT_SOURCE k_kicking_source = {kicking_prepare, idle_update};

// A wait that hears two events at once and takes the lower one has heard the other's wake-up too,
// here a kick of an event that is not signalled. The next wait must still look at that event (a wait
// that hears edge-triggered is told of a write only once), or the event, its wake-up counted as
// pending, would not write its eventfd again when it is set, and the blocked wait would miss it.
TEST(Win32Waits, AWakeUpHeardBesideALowerObjectIsNotLost) {
    Handle lower(CreateEvent(FALSE, FALSE));
    Handle higher(CreateEvent(FALSE, FALSE));
    ASSERT_TRUE(w32_event_attach_source(lower.h, &k_kicking_source, 13));
    g_kicked = higher.h;
    g_set_first = lower.h;
    g_kick_pending = true;
    // The waits have no time-out of their own (one that ran out would take the set event at last):
    // the test waits for them, and ends them with the third event if they missed the set.
    Handle stop(CreateEvent(TRUE, FALSE));
    Handle done(CreateEvent(TRUE, FALSE));
    std::atomic<pid_t> waiter_tid{0};
    DWORD results[2] = {WAIT_FAILED, WAIT_FAILED};
    std::thread waiter([&] {
        waiter_tid = kernel_tid();
        HANDLE hs[3] = {lower.h, higher.h, stop.h};
        for (DWORD& r : results) {
            r = WaitForMultipleObjects(3, hs, FALSE, INFINITE);
        }
        SetEvent(done.h);
    });
    EXPECT_TRUE(asleep_in_wait(started_tid(waiter_tid)));
    SetEvent(higher.h);
    EXPECT_EQ(WaitForSingleObject(done.h, 10000), WAIT_OBJECT_0);
    SetEvent(stop.h);
    waiter.join();
    EXPECT_FALSE(g_kick_pending.load());
    EXPECT_EQ(results[0], WAIT_OBJECT_0);
    EXPECT_EQ(results[1], WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(w32_event_detach_source(lower.h, 13));
}

// Calls on a handle that another thread closes meanwhile find the object or fail cleanly, and a
// closed handle's value never names the object made after it in its place of the table.
TEST(Win32Handles, CallsRacingACloseFindTheObjectOrFailAndAClosedValueNamesNothing) {
    for (int round = 0; round < 200; ++round) {
        HANDLE h = CreateEvent(TRUE, FALSE);
        ASSERT_NE(h, nullptr);
        std::atomic<bool> go{false};
        std::atomic<int> wrong{0};
        auto caller = [&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 50; ++i) {
                SetLastError(0);
                if (!SetEvent(h) && GetLastError() != ERROR_INVALID_HANDLE) {
                    ++wrong;
                }
                const DWORD r = WaitForSingleObject(h, 0);
                if (r != WAIT_OBJECT_0 && !(r == WAIT_FAILED && GetLastError() == ERROR_INVALID_HANDLE)) {
                    ++wrong;
                }
            }
        };
        std::thread a(caller), b(caller);
        go = true;
        ASSERT_TRUE(CloseHandle(h));
        a.join();
        b.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_FALSE(CloseHandle(h));

        Handle next(CreateEvent(FALSE, FALSE));
        ASSERT_NE(next.h, nullptr);
        EXPECT_NE(next.h, h);
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(wait_one(next.h), WAIT_TIMEOUT);  // the failed set did not reach the new event
    }
}

}  // namespace
