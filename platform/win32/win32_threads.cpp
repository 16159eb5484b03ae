// Threads: their start gate, their end (asked for, or by returning), their exit codes and ids, and
// what each thread knows of itself.

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <thread>

#include "win32_internal.h"

namespace w32 {

// Per-thread state; its destructor runs when the thread exits and releases any objects the thread
// still owns.
thread_local ThreadLocal t_local;

namespace {

// Cached kernel thread id for this thread, where zero means not fetched yet.
thread_local DWORD t_tid = 0;

// A forked child inherits this thread-local value but runs under a new kernel id, so the cache is
// cleared there.
void forget_tid_in_child() { t_tid = 0; }

}  // namespace

DWORD current_tid() {
    DWORD tid = t_tid;
    if (tid == 0) {
        // The static initializer registers the fork handler once per process, on the first
        // uncached lookup.
        static const bool registered = pthread_atfork(nullptr, nullptr, forget_tid_in_child) == 0;
        (void)registered;
        tid = (DWORD)syscall(SYS_gettid);
        t_tid = tid;
    }
    return tid;
}

// Each owned object gets its owner and count cleared and is flagged abandoned before waiters are
// notified. The Wake is declared before the lock, so it is destroyed after the mutex is released.
void abandon_owned(ThreadLocal& tl) {
    for (ObjectPtr& obj : tl.owned) {
        Wake wake;
        locks::MutexLock lock(&obj->m);
        obj->owner = 0;
        obj->count = 0;
        obj->abandoned = true;
        notify(*obj, wake);
    }
    tl.owned.clear();
}

ThreadLocal::~ThreadLocal() { abandon_owned(*this); }

// A pending termination is acted on only while the thread owns nothing. The atomic hint is a cheap
// early exit, and term_requested is re-checked under the mutex before throwing ThreadExit, which
// thread_main catches.
void check_termination(ThreadLocal& tl) {
    if (tl.self == nullptr || !tl.owned.empty() || !tl.self->term_hint.load(std::memory_order_acquire)) {
        return;
    }
    DWORD code;
    {
        locks::MutexLock lock(&tl.self->m);
        if (!tl.self->term_requested) {
            return;
        }
        code = tl.self->term_code;
    }
    throw ThreadExit{code};
}

namespace {

void thread_main(ObjectPtr obj) {
    ThreadLocal& tl = t_local;
    tl.self = obj;
    bool run;
    {
        // Publishing the tid and notifying the gate releases CreateThread, which waits for
        // tid_known.
        locks::MutexLock lock(&obj->m);
        obj->tid = current_tid();
        obj->tid_known = true;
        obj->gate.notify_all();
        // A suspended thread stays here until ResumeThread brings suspend to zero or
        // TerminateThread wakes it. A terminated thread never calls start and exits with
        // term_code.
        while (obj->suspend != 0 && !obj->term_requested) {
            obj->gate.wait(obj->m);
        }
        run = !obj->term_requested;
    }
    DWORD code = 0;
    if (run) {
        try {
            code = obj->start(obj->parameter);
        } catch (const ThreadExit& e) {
            code = e.code;
        }
    } else {
        locks::MutexLock lock(&obj->m);
        code = obj->term_code;
    }
    // Owned objects are released before ended is set, so anyone woken by the end already sees them
    // abandoned.
    abandon_owned(tl);
    {
        Wake wake;
        locks::MutexLock lock(&obj->m);
        obj->exit_code = code;
        obj->ended = true;
        notify(*obj, wake);
    }
    tl.self.reset();
}

}  // namespace

}  // namespace w32

using namespace w32;

extern "C" {

HANDLE CreateThread(LPTHREAD_START_ROUTINE start, void* parameter, BOOL suspended, DWORD* thread_id) {
    if (start == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ObjectPtr obj = make_object(Kind::thread);
    if (obj == nullptr) {
        return nullptr;
    }
    obj->term_efd = new_eventfd();
    if (obj->term_efd < 0) {
        set_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    obj->start = start;
    obj->parameter = parameter;
    {
        locks::MutexLock lock(&obj->m);  // nobody else sees the object yet
        obj->suspend = suspended ? 1 : 0;
    }
    try {
        std::thread(thread_main, obj).detach();
    } catch (const std::exception&) {
        set_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Waiting here guarantees the caller receives the real tid before the handle is returned.
    DWORD tid;
    {
        locks::MutexLock lock(&obj->m);
        while (!obj->tid_known) {
            obj->gate.wait(obj->m);
        }
        tid = obj->tid;
    }
    if (thread_id != nullptr) {
        *thread_id = tid;
    }
    return register_object(std::move(obj));
}

DWORD ResumeThread(HANDLE thread) {
    Pinned pinned(thread);
    Object* obj = pinned_kind(pinned, Kind::thread);
    if (obj == nullptr) {
        return (DWORD)-1;
    }
    locks::MutexLock lock(&obj->m);
    DWORD previous = obj->suspend;
    // The gate is notified only on the step to zero. For example, suspend 1 returns 1 and releases
    // the thread, while suspend 0 returns 0 and changes nothing.
    if (obj->suspend > 0 && --obj->suspend == 0) {
        obj->gate.notify_all();
    }
    return previous;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
    Pinned pinned(thread);
    Object* obj = pinned_kind(pinned, Kind::thread);
    if (obj == nullptr) {
        return FALSE;
    }
    if (exit_code == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    locks::MutexLock lock(&obj->m);
    *exit_code = obj->ended ? obj->exit_code : STILL_ACTIVE;
    return TRUE;
}

BOOL TerminateThread(HANDLE thread, DWORD exit_code) {
    Pinned pinned(thread);
    Object* obj = pinned_kind(pinned, Kind::thread);
    if (obj == nullptr) {
        return FALSE;
    }
    locks::MutexLock lock(&obj->m);
    // Only the first request counts. The release store pairs with the acquire load in
    // check_termination, and the gate notify frees a thread still held at its start gate.
    if (!obj->ended && !obj->term_requested) {
        obj->term_requested = true;
        obj->term_hint.store(true, std::memory_order_release);
        obj->term_code = exit_code;
        signal_fd(obj->term_efd);
        obj->gate.notify_all();
    }
    return TRUE;
}

DWORD GetCurrentThreadId(void) { return current_tid(); }

}  // extern "C"
