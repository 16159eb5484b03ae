// The lock type: it excludes other threads, and in debug builds a thread that takes the lock it holds
// (or releases one it does not hold) stops at once instead of deadlocking.
#include "locks.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

bool taken_elsewhere(locks::Mutex& mutex) {
    bool taken = false;
    std::thread other([&] {
        if (mutex.try_lock()) {
            mutex.unlock();
            taken = true;
        }
    });
    other.join();
    return taken;
}

TEST(Mutex, HeldByItsLockForTheLockLifetime) {
    locks::Mutex mutex;
    {
        locks::MutexLock lock(&mutex);
        EXPECT_FALSE(taken_elsewhere(mutex));
    }
    EXPECT_TRUE(taken_elsewhere(mutex));
    // Taken again by the same thread once released: what the check counts is holding, not having held.
    locks::MutexLock again(&mutex);
    EXPECT_FALSE(taken_elsewhere(mutex));
}

// Misuse on purpose: the analysis would refuse these, so it skips them.
void lock_twice() NO_THREAD_SAFETY_ANALYSIS {
    locks::Mutex mutex;
    locks::MutexLock lock(&mutex);
    mutex.lock();
}

void try_twice() NO_THREAD_SAFETY_ANALYSIS {
    locks::Mutex mutex;
    locks::MutexLock lock(&mutex);
    (void)mutex.try_lock();
}

void release_elsewhere() NO_THREAD_SAFETY_ANALYSIS {
    locks::Mutex mutex;
    mutex.lock();
    std::thread([&]() NO_THREAD_SAFETY_ANALYSIS { mutex.unlock(); }).join();
}

class MutexMisuse : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef NDEBUG
        GTEST_SKIP() << "the owner is checked in debug builds only";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(MutexMisuse, OwnerTakingItAgainStops) {
    EXPECT_DEATH(lock_twice(), "not recursive");
    EXPECT_DEATH(try_twice(), "not recursive");
}

TEST_F(MutexMisuse, ReleaseByAnotherThreadStops) {
    EXPECT_DEATH(release_elsewhere(), "released only by the thread that holds it");
}

}  // namespace
