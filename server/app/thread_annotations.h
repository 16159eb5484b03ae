// Which lock guards what, said in the code and checked by the compiler: clang's -Wthread-safety reads
// these attributes (the thread-safety build of scripts/test.sh turns its warnings into errors); for
// other compilers the macros are empty.
//
// The standard library's mutex carries no attributes, so the members guarded here use Mutex and
// MutexLock: a std::mutex and a scoped lock of it, annotated.
#ifndef ARBITRIX_APP_THREAD_ANNOTATIONS_H
#define ARBITRIX_APP_THREAD_ANNOTATIONS_H

#include <mutex>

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

namespace arbitrix {

// A std::mutex the analysis knows as a lock. Also a Lockable, for std::scoped_lock over two.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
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

}  // namespace arbitrix

#endif
