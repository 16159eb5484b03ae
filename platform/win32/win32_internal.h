// The internals of the platform layer shared by its source files (not part of its interface;
// win32.h is). The files are by area: win32_handles.cpp (the handle table and the objects),
// win32_sync.cpp (events, their wait sources, mutexes), win32_wait.cpp (the waits that poll, and
// WaitForMultipleObjects), win32_wait_set.cpp (the waits that keep an epoll set), win32_threads.cpp
// (threads, their end requests and ids), win32_time.cpp (ticks and Sleep), win32_errors.cpp (the
// last error and the error texts), win32_message_box.cpp.
//
// Every object carries an eventfd, written only when a wait may be blocked on it: a wait that is
// about to poll registers on each of its objects (under the object's lock) and looks at their states
// in the same step; an object that becomes signalled (an event set, a mutex freed, a thread ended)
// or is kicked while some wait is registered writes its eventfd. A wait that found an object already
// signalled polls without blocking, only to hear from the wait sources. So waits, sets, resets and
// mutex calls that nobody is blocked on make no system call, and nothing is missed: a change either
// comes before the registration (and the wait sees the state) or after it (and the eventfd wakes the
// wait). After the poll the wait takes the lowest signalled object under that object's own lock.
// A readable eventfd is only a hint; each object remembers whether its eventfd holds a count that no
// wait has heard yet, so that it is written only when that changes. A wait that polls drains the
// count when it takes the object; a kept wait set hears the eventfds edge-triggered (each write once),
// so its waits leave the count where it is and only note that the next change must write again (a
// wait that polls and finds such a count with the object not signalled drains it, as below).
//
// A wait on events with wait sources that a thread makes again and again with the same handles (the
// network thread's) keeps its objects and an epoll set of their descriptors between waits (WaitSet,
// win32_wait_set.cpp); other waits poll as described above.
//
// A thread never writes an eventfd while it holds the lock of the object the woken wait takes next:
// the write is decided under the lock and made after it is released (Wake below). So an eventfd may
// turn readable after the wait it was meant for has already taken the object, and the count is stale;
// a wait that finds its eventfd readable and the object not signalled drains it, so the next wait
// blocks again.
//
// The handle table is process-wide: the layer has one copy in a process, carried by netshim's shared
// library, which exports it to zrplink and to the tests and benchmarks that use it directly (its own
// unit test links the static library alone). A handle names a slot of the table and the generation
// of that slot's use; a call finds its object with atomic operations on the slot alone (Slot and
// Pinned below), and only creating and closing handles take the table's lock.
#ifndef ARBITRIX_WIN32_INTERNAL_H
#define ARBITRIX_WIN32_INTERNAL_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "locks.h"
#include "win32.h"

namespace w32 {

enum class Kind { event, mutex, thread };

struct Source {
    const W32_WAIT_SOURCE* fns;
    uintptr_t context;
};

struct Object {
    explicit Object(Kind k) : kind(k) {}
    ~Object() {
        if (efd >= 0) {
            close(efd);
        }
        if (term_efd >= 0) {
            close(term_efd);
        }
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Kind kind;
    // Guards the object's state below (the atomics are read without it).
    locks::Mutex m;
    int efd = -1;
    bool efd_set GUARDED_BY(m) = false;  // efd holds a count (written and not drained since)
    std::atomic<int> waiters{0};         // waits registered to poll efd

    // Events.
    bool manual = false;  // set when it is made
    bool signalled GUARDED_BY(m) = false;
    std::vector<Source> sources GUARDED_BY(m);
    // What the waits that keep their descriptors registered read without the lock: signalled as
    // it was last set, and a count of the changes to the sources or their interest (attach,
    // detach, kick), so that such a wait asks the sources again only when one changed.
    std::atomic<bool> signalled_hint{false};
    std::atomic<unsigned> sources_epoch{0};
    std::atomic<int> source_count{0};

    // Mutexes.
    DWORD owner GUARDED_BY(m) = 0;
    unsigned count GUARDED_BY(m) = 0;
    bool abandoned GUARDED_BY(m) = false;

    // Threads.
    std::condition_variable_any gate;  // waited on with m
    unsigned suspend GUARDED_BY(m) = 0;
    bool ended GUARDED_BY(m) = false;
    bool tid_known GUARDED_BY(m) = false;
    DWORD tid GUARDED_BY(m) = 0;
    DWORD exit_code GUARDED_BY(m) = STILL_ACTIVE;
    bool term_requested GUARDED_BY(m) = false;
    // term_requested as the thread's own waits read it without the lock, before they look further.
    std::atomic<bool> term_hint{false};
    DWORD term_code GUARDED_BY(m) = 0;
    int term_efd = -1;
    LPTHREAD_START_ROUTINE start = nullptr;  // set when it is made
    void* parameter = nullptr;
};

using ObjectPtr = std::shared_ptr<Object>;

// One slot of the handle table. word holds the generation of the slot's current use (high 32 bits),
// whether its handle is open, and the lookups in progress (low 31 bits). obj is written only while
// the handle is not open and no lookup is in progress, and read only by a lookup in progress.
struct Slot {
    std::atomic<uint64_t> word{0};
    ObjectPtr obj;
};

constexpr uint64_t k_slot_open = 1ull << 31;
constexpr uint64_t k_slot_pins = k_slot_open - 1;
constexpr uint32_t k_chunk_bits = 10;
constexpr uint32_t k_chunk_size = 1u << k_chunk_bits;
constexpr uint32_t k_chunks = 1024;

struct State {
    // The slots, in chunks made as the table grows and never freed.
    std::atomic<Slot*> chunks[k_chunks] = {};
    // Creating and closing handles: the slots free for reuse and the next never used.
    locks::Mutex m;
    std::vector<uint32_t> free_slots GUARDED_BY(m);
    uint32_t next GUARDED_BY(m) = 0;
    // Counts the handles closed: a wait that kept the objects of its handles looks them up again
    // only when a handle has been closed since.
    std::atomic<uint64_t> closes{0};
};

// What a thread knows of itself: its thread object (threads of this layer only), the mutexes it
// owns, and its last error.
struct ThreadLocal {
    ObjectPtr self;
    std::vector<ObjectPtr> owned;
    DWORD last_error = 0;
    ~ThreadLocal();
};

extern thread_local ThreadLocal t_local;

// Thrown from a wait to end a thread that was asked to end; caught by the thread's start routine.
struct ThreadExit {
    DWORD code;
};

inline void signal_fd(int fd) {
    uint64_t one = 1;
    ssize_t r;
    do {
        r = write(fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

inline void drain_fd(int fd) {
    uint64_t value;
    ssize_t r;
    do {
        r = read(fd, &value, sizeof value);
    } while (r < 0 && errno == EINTR);
}

inline int new_eventfd() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// A wake-up decided under an object's lock and made when this is destroyed: declared before the
// lock's guard, after it is released. The caller holds the object, so its eventfd stays open.
class Wake {
public:
    Wake() = default;
    ~Wake() {
        if (fd_ >= 0) {
            signal_fd(fd_);
        }
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    void on(int fd) { fd_ = fd; }

private:
    int fd_ = -1;
};

// Under obj's lock: wakes the waits registered on obj (its state changed, or its sources' interest)
// once wake is destroyed. efd_set is true from here on, so no other change writes the eventfd again
// before a wait has drained it.
inline void notify(Object& obj, Wake& wake) REQUIRES(obj.m) {
    if (obj.waiters.load() > 0 && !obj.efd_set) {
        wake.on(obj.efd);
        obj.efd_set = true;
    }
}

// Under obj's lock: takes back a wake-up that is no longer news; readable: the wait found the
// eventfd readable, which a write made after its lock was released leaves without efd_set.
inline void unnotify(Object& obj, bool readable = false) REQUIRES(obj.m) {
    if (obj.efd_set || readable) {
        drain_fd(obj.efd);
        obj.efd_set = false;
    }
}

// How a wait hears the eventfds of its objects: by polling them (a count left would end its next
// poll at once, so it drains what it takes) or registered edge-triggered in an epoll set (each write
// is heard once, and a count left costs nothing).
enum class Hearing { polled, edge };

// Under obj's lock, when a wait has taken obj or found it not signalled: the wake-up is no longer
// news. readable: the wait found the eventfd readable (a write made after its lock was released
// leaves it without efd_set).
inline void unnotify(Object& obj, Hearing hearing, bool readable) REQUIRES(obj.m) {
    if (hearing == Hearing::edge) {
        obj.efd_set = false;
    } else {
        unnotify(obj, readable);
    }
}

// Under an event's lock: its state, and the hint of it for the waits that read it without the lock.
inline void set_signalled(Object& obj, bool on) REQUIRES(obj.m) {
    obj.signalled = on;
    obj.signalled_hint.store(on);
}

// The calling thread's id, asked of the system once per thread (and again in a forked child).
DWORD current_tid();

// Abandons every mutex the calling thread still owns (it is ending).
void abandon_owned(ThreadLocal& tl);

inline void set_error(DWORD code) { t_local.last_error = code; }

// The handle table, which lives as long as the process.
inline State& state() {
    // Never freed: the table lives as long as the process.
    static State* const s = new State;
    return *s;
}

// A handle's value: the slot's generation in the high 32 bits, its index plus one times four in
// the low (so that no handle is NULL and none has the low bits of INVALID_HANDLE_VALUE).
HANDLE handle_of(uint32_t index, uint32_t generation);

// The slot a handle names and the generation it names it with; null for a value no handle has.
inline Slot* slot_of(HANDLE h, uint32_t& generation) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    const uint32_t low = (uint32_t)v;
    generation = (uint32_t)((uint64_t)v >> 32);
    if ((low & 3) != 0 || low == 0 || generation == 0) {
        return nullptr;
    }
    const uint32_t index = (low >> 2) - 1;
    if ((index >> k_chunk_bits) >= k_chunks) {
        return nullptr;
    }
    Slot* chunk = state().chunks[index >> k_chunk_bits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[index & (k_chunk_size - 1)];
}

// Gives obj an open handle; null with the error set when the table is full or memory is short.
HANDLE register_object(ObjectPtr obj);

// An open handle's object, held in its slot for the length of a short call (no wait): closing the
// handle waits until the call is done with it. Empty for a handle that is not open.
class Pinned {
public:
    explicit Pinned(HANDLE h) {
        uint32_t generation;
        Slot* slot = slot_of(h, generation);
        if (slot == nullptr) {
            return;
        }
        uint64_t w = slot->word.load(std::memory_order_acquire);
        do {
            if ((uint32_t)(w >> 32) != generation || (w & k_slot_open) == 0) {
                return;
            }
        } while (!slot->word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire));
        slot_ = slot;
    }
    ~Pinned() {
        if (slot_ != nullptr) {
            slot_->word.fetch_sub(1, std::memory_order_release);
        }
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

    Object* get() const { return slot_ == nullptr ? nullptr : slot_->obj.get(); }
    // The object held beyond the call (a wait).
    ObjectPtr share() const { return slot_ == nullptr ? nullptr : slot_->obj; }

private:
    Slot* slot_ = nullptr;
};

// The object of an open handle of the given kind; null with the error set otherwise.
Object* pinned_kind(const Pinned& p, Kind kind);

// A new object of the given kind with its eventfd; null with the error set otherwise.
ObjectPtr make_object(Kind kind);

// Ends the calling thread when it has been asked to end and owns no mutex.
void check_termination(ThreadLocal& tl);

// Takes obj when it is signalled: -1 not signalled, 0 taken, 1 taken and abandoned (a mutex).
// readable: the wait found obj's eventfd readable (drained unless obj stays signalled for others, or
// the wait hears it edge-triggered).
int try_take(const ObjectPtr& obj, ThreadLocal& tl, DWORD tid, bool readable, Hearing hearing = Hearing::polled);

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll: -1 for ever, 0 when it has passed.
int poll_timeout(bool forever, Clock::time_point deadline);

// The calling thread's wait set (WaitSet, win32_wait_set.cpp), for WaitForMultipleObjects.
// Waits with it when it holds exactly these handles, none closed since closes: true with the
// wait's result in result.
bool wait_set_kept(DWORD count, const HANDLE* handles, uint64_t closes, DWORD timeout_ms, DWORD& result);
// Waits with it when it holds these handles, found open again (objs, their objects), or when they
// suit a set and it takes them: true with the wait's result in result. Other waits in between (on a
// mutex, say) leave the set as it is for the next one.
bool wait_set_taken(DWORD count, const HANDLE* handles, ObjectPtr* objs, uint64_t closes, DWORD timeout_ms,
                    DWORD& result);

}  // namespace w32

#endif  // ARBITRIX_WIN32_INTERNAL_H
