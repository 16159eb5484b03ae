// The one lock type of the platform layer, netshim, zrplink and the server, and the attributes that
// say which lock guards what. clang's -Wthread-safety reads them (every target that links `locks`
// builds with it under clang; the thread-safety build of scripts/test.sh makes its warnings errors);
// for other compilers the macros are empty. Header only, over the standard library: every layer may
// include it.
//
// A Mutex is plain, not recursive: the thread that holds it never takes it again. Debug builds check
// that (a second lock by the owner, or an unlock by another thread, stops the program at once instead
// of deadlocking or corrupting the lock).
#ifndef ARBITRIX_PLATFORM_LOCKS_H
#define ARBITRIX_PLATFORM_LOCKS_H

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(capability(x))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE(scoped_lockable)
// A member read or written only while the lock is held.
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(guarded_by(x))
// A pointer member whose target is read or written only while the lock is held.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(pt_guarded_by(x))
// A function its caller must call with the lock held, or without it.
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes the lock, tries to (held when it returns the value given), or releases it.
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE(release_capability(__VA_ARGS__))
// A function that tells the analysis the lock is held, where it cannot follow how.
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(assert_capability(x))
// A function the analysis skips; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE(no_thread_safety_analysis)

namespace locks {

// A std::mutex the analysis knows as a lock. Also a Lockable, for std::scoped_lock over two and for
// std::condition_variable_any.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() {
        assert(!held() && "a Mutex is not recursive: its owner took it again");
        mutex_.lock();
        owned();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        assert(!held() && "a Mutex is not recursive: its owner took it again");
        if (!mutex_.try_lock()) {
            return false;
        }
        owned();
        return true;
    }
    void unlock() RELEASE() {
        assert(held() && "a Mutex is released only by the thread that holds it");
        disowned();
        mutex_.unlock();
    }

private:
#ifdef NDEBUG
    void owned() {}
    void disowned() {}
#else
    // Only the owner writes owner_ while it holds the lock, and a thread compares it with itself: a
    // relaxed read is enough to tell "mine" from "not mine".
    bool held() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    void owned() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void disowned() { owner_.store(std::thread::id(), std::memory_order_relaxed); }
    std::atomic<std::thread::id> owner_{};
#endif

    std::mutex mutex_;
};

// Holds the mutex from its making to its end.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->lock(); }
    ~MutexLock() RELEASE() { mutex_->unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* const mutex_;
};

}  // namespace locks

#endif
