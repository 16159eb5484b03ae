// The Win32-style platform layer over the standard library, eventfd and poll.
//
// Every object carries an eventfd, written only when a wait may be blocked on it: a wait that is
// about to poll registers on each of its objects (under the object's lock) and looks at their states
// in the same step; an object that becomes signalled (an event set, a mutex freed, a thread ended)
// or is kicked while some wait is registered writes its eventfd. A wait that found an object already
// signalled polls without blocking, only to hear from the wait sources. So waits, sets, resets and
// mutex calls that nobody is blocked on make no system call, and nothing is missed: a change either
// comes before the registration (and the wait sees the state) or after it (and the eventfd wakes the
// wait). After the poll the wait takes the lowest signalled object under that object's own lock.
// A readable eventfd is only a hint; each object remembers whether its eventfd holds a count, so
// that it is written and drained only when that changes.
//
// A wait on events with wait sources that a thread makes again and again with the same handles (the
// network thread's) keeps its objects and an epoll set of their descriptors between waits (WaitSet
// below); other waits poll as described above.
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

#include "win32.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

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
    std::mutex m;
    int efd = -1;
    bool efd_set = false;         // efd holds a count (written and not drained since)
    std::atomic<int> waiters{0};  // waits registered to poll efd

    // Events.
    bool manual = false;
    bool signalled = false;
    std::vector<Source> sources;
    // What the waits that keep their descriptors registered read without the lock: signalled as
    // it was last set, and a count of the changes to the sources or their interest (attach,
    // detach, kick), so that such a wait asks the sources again only when one changed.
    std::atomic<bool> signalled_hint{false};
    std::atomic<unsigned> sources_epoch{0};
    std::atomic<int> source_count{0};

    // Mutexes.
    DWORD owner = 0;
    unsigned count = 0;
    bool abandoned = false;

    // Threads.
    std::condition_variable gate;
    unsigned suspend = 0;
    bool ended = false;
    bool tid_known = false;
    DWORD tid = 0;
    DWORD exit_code = STILL_ACTIVE;
    bool term_requested = false;
    DWORD term_code = 0;
    int term_efd = -1;
    LPTHREAD_START_ROUTINE start = nullptr;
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
    std::mutex m;
    std::vector<uint32_t> free_slots;
    uint32_t next = 0;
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

thread_local ThreadLocal t_local;

// Thrown from a wait to end a thread that was asked to end; caught by the thread's start routine.
struct ThreadExit {
    DWORD code;
};

void signal_fd(int fd) {
    uint64_t one = 1;
    ssize_t r;
    do {
        r = write(fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void drain_fd(int fd) {
    uint64_t value;
    ssize_t r;
    do {
        r = read(fd, &value, sizeof value);
    } while (r < 0 && errno == EINTR);
}

int new_eventfd() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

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
void notify(Object& obj, Wake& wake) {
    if (obj.waiters.load() > 0 && !obj.efd_set) {
        wake.on(obj.efd);
        obj.efd_set = true;
    }
}

// Under obj's lock: takes back a wake-up that is no longer news; readable: the wait found the
// eventfd readable, which a write made after its lock was released leaves without efd_set.
void unnotify(Object& obj, bool readable = false) {
    if (obj.efd_set || readable) {
        drain_fd(obj.efd);
        obj.efd_set = false;
    }
}

// Under an event's lock: its state, and the hint of it for the waits that read it without the lock.
void set_signalled(Object& obj, bool on) {
    obj.signalled = on;
    obj.signalled_hint.store(on);
}

// The calling thread's id, asked of the system once per thread (and again in a forked child).
thread_local DWORD t_tid = 0;

void forget_tid_in_child() { t_tid = 0; }

DWORD current_tid() {
    DWORD tid = t_tid;
    if (tid == 0) {
        static const bool registered = pthread_atfork(nullptr, nullptr, forget_tid_in_child) == 0;
        (void)registered;
        tid = (DWORD)syscall(SYS_gettid);
        t_tid = tid;
    }
    return tid;
}

// Abandons every mutex the calling thread still owns (it is ending).
void abandon_owned(ThreadLocal& tl) {
    for (ObjectPtr& obj : tl.owned) {
        Wake wake;
        std::lock_guard<std::mutex> lock(obj->m);
        obj->owner = 0;
        obj->count = 0;
        obj->abandoned = true;
        notify(*obj, wake);
    }
    tl.owned.clear();
}

ThreadLocal::~ThreadLocal() { abandon_owned(*this); }

void set_error(DWORD code) { t_local.last_error = code; }

State& state() {
    // Never freed: the table lives as long as the process.
    static State* const s = new State;
    return *s;
}

// A handle's value: the slot's generation in the high 32 bits, its index plus one times four in
// the low (so that no handle is NULL and none has the low bits of INVALID_HANDLE_VALUE).
HANDLE handle_of(uint32_t index, uint32_t generation) {
    return reinterpret_cast<HANDLE>(((uintptr_t)generation << 32) | ((uintptr_t)(index + 1) << 2));
}

// The slot a handle names and the generation it names it with; null for a value no handle has.
Slot* slot_of(HANDLE h, uint32_t& generation) {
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

HANDLE register_object(ObjectPtr obj) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.m);
    uint32_t index;
    if (!st.free_slots.empty()) {
        index = st.free_slots.back();
        st.free_slots.pop_back();
    } else {
        if ((st.next >> k_chunk_bits) >= k_chunks) {
            set_error(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        std::atomic<Slot*>& chunk = st.chunks[st.next >> k_chunk_bits];
        if (chunk.load(std::memory_order_relaxed) == nullptr) {
            Slot* made = new (std::nothrow) Slot[k_chunk_size];
            if (made == nullptr) {
                set_error(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            chunk.store(made, std::memory_order_release);
        }
        index = st.next++;
    }
    Slot& slot = st.chunks[index >> k_chunk_bits].load(std::memory_order_relaxed)[index & (k_chunk_size - 1)];
    const uint32_t generation = (uint32_t)(slot.word.load(std::memory_order_relaxed) >> 32) + 1;
    slot.obj = std::move(obj);
    slot.word.store(((uint64_t)generation << 32) | k_slot_open, std::memory_order_release);
    return handle_of(index, generation);
}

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
Object* pinned_kind(const Pinned& p, Kind kind) {
    Object* obj = p.get();
    if (obj == nullptr || obj->kind != kind) {
        set_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return obj;
}

ObjectPtr make_object(Kind kind) {
    ObjectPtr obj;
    try {
        obj = std::make_shared<Object>(kind);
    } catch (const std::bad_alloc&) {
        set_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    obj->efd = new_eventfd();
    if (obj->efd < 0) {
        set_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return obj;
}

// Ends the calling thread when it has been asked to end and owns no mutex.
void check_termination(ThreadLocal& tl) {
    if (tl.self == nullptr || !tl.owned.empty()) {
        return;
    }
    DWORD code;
    {
        std::lock_guard<std::mutex> lock(tl.self->m);
        if (!tl.self->term_requested) {
            return;
        }
        code = tl.self->term_code;
    }
    throw ThreadExit{code};
}

// Under obj's lock: whether a wait of thread tid would take obj now.
bool is_signalled(const Object& obj, DWORD tid) {
    switch (obj.kind) {
        case Kind::event:
            return obj.signalled;
        case Kind::mutex:
            return obj.count == 0 || obj.owner == tid;
        case Kind::thread:
            return obj.ended;
    }
    return false;
}

// Takes obj when it is signalled: -1 not signalled, 0 taken, 1 taken and abandoned (a mutex).
// readable: the wait found obj's eventfd readable (drained unless obj stays signalled for others).
int try_take(const ObjectPtr& obj, ThreadLocal& tl, DWORD tid, bool readable) {
    std::lock_guard<std::mutex> lock(obj->m);
    switch (obj->kind) {
        case Kind::event:
            if (obj->signalled) {
                if (!obj->manual) {
                    set_signalled(*obj, false);
                    unnotify(*obj, readable);
                }
                return 0;
            }
            unnotify(*obj, readable);
            return -1;
        case Kind::mutex:
            if (obj->count == 0) {
                bool was_abandoned = obj->abandoned;
                obj->abandoned = false;
                obj->owner = tid;
                obj->count = 1;
                unnotify(*obj, readable);
                tl.owned.push_back(obj);
                return was_abandoned ? 1 : 0;
            }
            if (obj->owner == tid) {
                ++obj->count;
                return 0;
            }
            unnotify(*obj, readable);
            return -1;
        case Kind::thread:
            return obj->ended ? 0 : -1;
    }
    return -1;
}

// What one poll of a wait needs, kept per thread between waits so that a wait allocates nothing
// once it has run with as many descriptors before.
struct WaitScratch {
    std::vector<pollfd> fds;
    std::vector<Source> sources;  // the sources of the wait's events, in the events' order
    std::vector<Source> polled;   // the source of fds[first_source + k]
};

thread_local WaitScratch t_scratch;

// The registration of a wait on its objects for one poll: made together with a look at their
// states and their sources, ended as soon as the poll has returned (or the wait leaves).
class Registration {
public:
    Registration(ObjectPtr* objs, DWORD count) : objs_(objs), count_(count) {}
    ~Registration() { end(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Registers on every object; true when one of them is signalled for tid already.
    bool begin(DWORD tid, WaitScratch& sc) {
        bool ready = false;
        for (DWORD i = 0; i < count_; ++i) {
            Object& obj = *objs_[i];
            std::lock_guard<std::mutex> lock(obj.m);
            ++obj.waiters;
            ++registered_;
            ready = ready || is_signalled(obj, tid);
            if (obj.kind == Kind::event) {
                sc.sources.insert(sc.sources.end(), obj.sources.begin(), obj.sources.end());
            }
        }
        return ready;
    }

    void end() {
        for (DWORD i = 0; i < registered_; ++i) {
            Object& obj = *objs_[i];
            std::lock_guard<std::mutex> lock(obj.m);
            --obj.waiters;
        }
        registered_ = 0;
    }

private:
    ObjectPtr* objs_;
    DWORD count_;
    DWORD registered_ = 0;
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll: -1 for ever, 0 when it has passed.
int poll_timeout(bool forever, Clock::time_point deadline) {
    if (forever) {
        return -1;
    }
    auto now = Clock::now();
    if (now >= deadline) {
        return 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return left > 1000000000 ? 1000000000 : (int)left;
}

DWORD wait_any(DWORD count, ObjectPtr* objs, DWORD timeout_ms) {
    ThreadLocal& tl = t_local;
    const DWORD tid = current_tid();
    const bool forever = timeout_ms == INFINITE;
    const Clock::time_point deadline =
        forever ? Clock::time_point{} : Clock::now() + std::chrono::milliseconds(timeout_ms);

    bool any_sources = false;
    for (DWORD i = 0; i < count; ++i) {
        any_sources = any_sources || (objs[i]->kind == Kind::event && objs[i]->source_count.load() > 0);
    }

    check_termination(tl);
    if (!any_sources) {
        // Nothing to learn from the sockets first: the objects' states decide at once.
        for (DWORD i = 0; i < count; ++i) {
            int r = try_take(objs[i], tl, tid, false);
            if (r >= 0) {
                return (r == 1 ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
            }
        }
        if (!forever && timeout_ms == 0) {
            return WAIT_TIMEOUT;
        }
    }

    WaitScratch& sc = t_scratch;
    Registration reg(objs, count);
    for (;;) {
        sc.fds.clear();
        sc.sources.clear();
        sc.polled.clear();
        // An object signalled already is taken below; the poll then only asks the sources first,
        // since a socket event at a lower index comes first.
        const bool ready = reg.begin(tid, sc);
        for (DWORD i = 0; i < count; ++i) {
            sc.fds.push_back({objs[i]->efd, POLLIN, 0});
        }
        const bool can_end = tl.self != nullptr && tl.owned.empty();
        if (can_end) {
            sc.fds.push_back({tl.self->term_efd, POLLIN, 0});
        }
        const size_t first_source = sc.fds.size();
        for (const Source& src : sc.sources) {
            short events = 0;
            int fd = src.fns->prepare(src.context, &events);
            if (fd >= 0 && events != 0) {
                sc.fds.push_back({fd, events, 0});
                sc.polled.push_back(src);
            }
        }

        int r = poll(sc.fds.data(), sc.fds.size(), ready ? 0 : poll_timeout(forever, deadline));
        const int poll_errno = errno;
        // The states are looked at again below, so changes from now on need not wake this wait
        // (nor the sources' own updates write the eventfds of this wait's events).
        reg.end();
        if (r < 0 && poll_errno != EINTR) {
            set_error(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
        if (r > 0) {
            for (size_t k = 0; k < sc.polled.size(); ++k) {
                short revents = sc.fds[first_source + k].revents;
                if (revents != 0) {
                    sc.polled[k].fns->update(sc.polled[k].context, revents);
                }
            }
        }

        check_termination(tl);
        for (DWORD i = 0; i < count; ++i) {
            const bool readable = r > 0 && (sc.fds[i].revents & POLLIN) != 0;
            int t = try_take(objs[i], tl, tid, readable);
            if (t >= 0) {
                return (t == 1 ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
            }
        }
        if (!forever && Clock::now() >= deadline) {
            return WAIT_TIMEOUT;
        }
    }
}

// The objects of one wait, held for its length; only as many are made as the wait has handles.
class WaitObjects {
public:
    WaitObjects() = default;
    ~WaitObjects() {
        for (DWORD i = 0; i < count_; ++i) {
            data()[i].~ObjectPtr();
        }
    }
    WaitObjects(const WaitObjects&) = delete;
    WaitObjects& operator=(const WaitObjects&) = delete;

    void add(const ObjectPtr& obj) { new (&data()[count_++]) ObjectPtr(obj); }
    ObjectPtr* data() { return std::launder(reinterpret_cast<ObjectPtr*>(storage_)); }

private:
    alignas(ObjectPtr) unsigned char storage_[sizeof(ObjectPtr) * MAXIMUM_WAIT_OBJECTS];
    DWORD count_ = 0;
};

// The wait of a thread that waits again and again on the same events with sources (the network
// thread on its sockets' events and its own): the objects are kept from one wait to the next, and
// so are the descriptors, registered with an epoll set: each event's eventfd, the thread's end
// request, and the descriptors of the sources with the poll events they asked for. A wait then
// registers on its objects and reads their states without their locks (atomic counts and hints),
// asks again only the sources that changed (a kick, an attach or detach, or a source that has just
// reported something, whose interest an update may have changed), blocks in epoll_wait, and takes
// the lowest of the objects that may be signalled under that object's lock: the same answer as the
// wait that polls, without a poll set rebuilt and every object relocked on each wait. Arrays with
// a mutex or a thread, the same object twice or no source take the polling wait.
class WaitSet {
public:
    WaitSet() = default;
    ~WaitSet() { clear(); }
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // Whether the set holds exactly these handles, in any order (the network thread rotates its
    // array to serve every connection in turn), none of them closed since. Notes the order.
    bool holds(DWORD count, const HANDLE* handles, uint64_t closes) {
        return closes == closes_ && holds_handles(count, handles);
    }

    // The same, when handles have been closed since but these were all found open again: the set
    // goes on with them.
    bool holds_open_handles(DWORD count, const HANDLE* handles, uint64_t closes) {
        if (!holds_handles(count, handles)) {
            return false;
        }
        closes_ = closes;
        return true;
    }

    bool holds_handles(DWORD count, const HANDLE* handles) {
        if (epfd_ < 0 || count != count_) {
            return false;
        }
        // The array as it was, or turned: the common cases, told with two comparisons.
        DWORD turn = 0;
        while (turn < count && handles_[turn] != handles[0]) {
            ++turn;
        }
        if (turn < count && std::memcmp(handles, handles_ + turn, (count - turn) * sizeof(HANDLE)) == 0 &&
            std::memcmp(handles + (count - turn), handles_, turn * sizeof(HANDLE)) == 0) {
            for (DWORD i = 0; i < count; ++i) {
                order_[i] = (DWORD)((turn + i) % count);
            }
            return true;
        }
        uint64_t seen = 0;
        for (DWORD i = 0; i < count; ++i) {
            DWORD k = 0;
            while (k < count && handles_[k] != handles[i]) {
                ++k;
            }
            if (k == count || ((seen >> k) & 1) != 0) {
                return false;
            }
            seen |= 1ull << k;
            order_[i] = k;
        }
        return true;
    }

    // Whether a wait on these objects is one for a set: events only, each once, some with sources.
    static bool suits(DWORD count, ObjectPtr* objs) {
        bool any_sources = false;
        for (DWORD i = 0; i < count; ++i) {
            if (objs[i]->kind != Kind::event) {
                return false;
            }
            for (DWORD j = 0; j < i; ++j) {
                if (objs[j] == objs[i]) {
                    return false;
                }
            }
            any_sources = any_sources || objs[i]->source_count.load() > 0;
        }
        return any_sources;
    }

    // Takes the objects of a new array that suits a set, in place of the last; false (and an empty
    // set) when the system refuses the epoll set.
    bool take(DWORD count, const HANDLE* handles, ObjectPtr* objs, uint64_t closes) {
        clear();
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epfd_ < 0) {
            return false;
        }
        for (DWORD i = 0; i < count; ++i) {
            epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.u64 = object_tag(i);
            if (epoll_ctl(epfd_, EPOLL_CTL_ADD, objs[i]->efd, &ev) != 0) {
                clear();
                return false;
            }
            objs_[i] = objs[i];
            // An epoch that no count matches: the first wait asks every source.
            epochs_[i] = objs[i]->sources_epoch.load() - 1;
        }
        std::memcpy(handles_, handles, count * sizeof(HANDLE));
        for (DWORD i = 0; i < count; ++i) {
            order_[i] = i;
        }
        count_ = count;
        closes_ = closes;
        return true;
    }

    // The wait itself; WAIT_FAILED with the error set when a system call fails.
    DWORD wait(ThreadLocal& tl, DWORD tid, DWORD timeout_ms) {
        const bool forever = timeout_ms == INFINITE;
        const Clock::time_point deadline =
            forever ? Clock::time_point{} : Clock::now() + std::chrono::milliseconds(timeout_ms);
        check_termination(tl);
        for (;;) {
            // Registered first, then the states and the sources' counts are read: a change from
            // now on writes the eventfd, one before is seen here.
            bool ready = false;
            for (DWORD i = 0; i < count_; ++i) {
                objs_[i]->waiters.fetch_add(1);
            }
            registered_ = true;
            for (DWORD i = 0; i < count_; ++i) {
                ready = ready || objs_[i]->signalled_hint.load();
                const unsigned epoch = objs_[i]->sources_epoch.load();
                if (epoch != epochs_[i]) {
                    epochs_[i] = epoch;
                    take_sources(i);
                }
            }
            if (!ask_sources() || !watch_end_request(tl)) {
                unregister();
                set_error(ERROR_NOT_ENOUGH_MEMORY);
                return WAIT_FAILED;
            }

            // Something signalled already is taken below; the sources are still heard first, since
            // a socket event at a lower index comes first.
            int n = epoll_wait(epfd_, events_, k_events, ready ? 0 : poll_timeout(forever, deadline));
            const int wait_errno = errno;
            // The states are looked at again below, so changes from now on need not wake this wait
            // (nor the sources' own updates write the eventfds of this wait's events).
            unregister();
            if (n < 0 && wait_errno != EINTR) {
                set_error(ERROR_NOT_ENOUGH_MEMORY);
                return WAIT_FAILED;
            }
            uint64_t woken = 0;  // the objects whose eventfd was readable
            for (int k = 0; k < n; ++k) {
                const uint64_t tag = events_[k].data.u64;
                if (tag == k_end_tag) {
                    continue;
                }
                if ((tag & k_source_bit) == 0) {
                    woken |= 1ull << (tag & 63);
                    continue;
                }
                Watched* w = find_watched((DWORD)((tag >> 32) & 63), (int)(uint32_t)tag);
                if (w != nullptr) {
                    w->fns->update(w->context, (short)events_[k].events);
                    // What the source watches for may have changed with what it recorded.
                    w->stale = true;
                }
            }

            check_termination(tl);
            for (DWORD i = 0; i < count_; ++i) {
                const DWORD k = order_[i];  // position i of the caller's array
                if (((woken >> k) & 1) == 0 && !objs_[k]->signalled_hint.load()) {
                    continue;
                }
                // A readable eventfd of an object that is no longer signalled is drained here.
                if (try_take(objs_[k], tl, tid, ((woken >> k) & 1) != 0) >= 0) {
                    return WAIT_OBJECT_0 + i;
                }
            }
            if (!forever && Clock::now() >= deadline) {
                return WAIT_TIMEOUT;
            }
        }
    }

private:
    // One source of an object: the descriptor and poll events it is registered with (-1: none).
    struct Watched {
        const W32_WAIT_SOURCE* fns = nullptr;
        uintptr_t context = 0;
        int fd = -1;
        uint32_t events = 0;
        bool stale = true;  // to be asked again before the next epoll_wait
    };

    static constexpr int k_events = 128;
    static constexpr uint64_t k_source_bit = 1ull << 63;
    static constexpr uint64_t k_end_tag = 1ull << 62;

    static uint64_t object_tag(DWORD i) { return i; }
    static uint64_t owner_tag(DWORD i, size_t k) { return ((uint64_t)i << 32) | (uint64_t)k; }
    static uint64_t source_tag(DWORD i, int fd) { return k_source_bit | ((uint64_t)i << 32) | (uint32_t)fd; }

    void unregister() {
        if (!registered_) {
            return;
        }
        for (DWORD i = 0; i < count_; ++i) {
            objs_[i]->waiters.fetch_sub(1);
        }
        registered_ = false;
    }

    Watched* find_watched(DWORD i, int fd) {
        if (i >= count_) {
            return nullptr;
        }
        for (Watched& w : watched_[i]) {
            if (w.fd == fd) {
                return &w;
            }
        }
        return nullptr;
    }

    // Object i's sources changed: its list is taken again, keeping the registrations of the
    // sources that stay; every one of them is asked again.
    void take_sources(DWORD i) {
        std::vector<Source>& now = sources_now_;
        {
            std::lock_guard<std::mutex> lock(objs_[i]->m);
            now.assign(objs_[i]->sources.begin(), objs_[i]->sources.end());
        }
        std::vector<Watched>& list = watched_[i];
        size_t kept = 0;
        for (size_t k = 0; k < list.size(); ++k) {
            Watched& w = list[k];
            bool stays = false;
            for (const Source& src : now) {
                stays = stays || (src.fns == w.fns && src.context == w.context);
            }
            if (!stays) {
                forget(i, w);
                continue;
            }
            // A registration this source still owns follows it to its new place in the list.
            if (w.fd >= 0) {
                auto it = fd_owner_.find(w.fd);
                if (it != fd_owner_.end() && it->second == owner_tag(i, k)) {
                    it->second = owner_tag(i, kept);
                }
            }
            if (kept != k) {
                list[kept] = w;
            }
            ++kept;
        }
        list.resize(kept);
        for (const Source& src : now) {
            bool known = false;
            for (Watched& w : list) {
                if (w.fns == src.fns && w.context == src.context) {
                    known = true;
                    w.stale = true;
                }
            }
            if (!known) {
                Watched w;
                w.fns = src.fns;
                w.context = src.context;
                list.push_back(w);
            }
        }
    }

    // Takes a source's descriptor out of the set, unless another source has registered that
    // number since (a descriptor closed leaves the set by itself, and its number may be reused).
    void forget(DWORD i, Watched& w) {
        if (w.fd < 0) {
            return;
        }
        auto it = fd_owner_.find(w.fd);
        if (it != fd_owner_.end() && it->second == owner_tag(i, (size_t)(&w - watched_[i].data()))) {
            epoll_ctl(epfd_, EPOLL_CTL_DEL, w.fd, nullptr);
            fd_owner_.erase(it);
        }
        w.fd = -1;
        w.events = 0;
    }

    // Asks the stale sources what to watch now and registers it. False when a registration failed.
    bool ask_sources() {
        for (DWORD i = 0; i < count_; ++i) {
            std::vector<Watched>& list = watched_[i];
            for (size_t k = 0; k < list.size(); ++k) {
                Watched& w = list[k];
                if (!w.stale) {
                    continue;
                }
                w.stale = false;
                short want = 0;
                int fd = w.fns->prepare(w.context, &want);
                if (fd < 0 || want == 0) {
                    forget(i, w);
                    continue;
                }
                const uint32_t events = (uint16_t)want;
                if (fd == w.fd && events == w.events) {
                    continue;
                }
                forget(i, w);
                epoll_event ev = {};
                ev.events = events;
                ev.data.u64 = source_tag(i, fd);
                if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                    if (errno != EEXIST) {
                        return false;
                    }
                    // The number is still registered for a source whose descriptor was closed and
                    // given out again: it is this source's now.
                    if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
                        return false;
                    }
                    disown(fd);
                }
                w.fd = fd;
                w.events = events;
                fd_owner_[fd] = owner_tag(i, k);
            }
        }
        return true;
    }

    // The source that had fd registered no longer has it.
    void disown(int fd) {
        auto it = fd_owner_.find(fd);
        if (it == fd_owner_.end()) {
            return;
        }
        const DWORD i = (DWORD)(it->second >> 32);
        const size_t k = (size_t)(it->second & 0xFFFFFFFFu);
        if (i < count_ && k < watched_[i].size() && watched_[i][k].fd == fd) {
            watched_[i][k].fd = -1;
            watched_[i][k].events = 0;
            watched_[i][k].stale = true;
        }
        fd_owner_.erase(it);
    }

    // The thread's end request is watched while the thread may end in a wait (it owns no mutex).
    bool watch_end_request(ThreadLocal& tl) {
        const int fd = tl.self != nullptr && tl.owned.empty() ? tl.self->term_efd : -1;
        if (fd == end_fd_) {
            return true;
        }
        if (end_fd_ >= 0) {
            epoll_ctl(epfd_, EPOLL_CTL_DEL, end_fd_, nullptr);
            end_fd_ = -1;
        }
        if (fd >= 0) {
            epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.u64 = k_end_tag;
            if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                return false;
            }
            end_fd_ = fd;
        }
        return true;
    }

    void clear() {
        unregister();
        if (epfd_ >= 0) {
            close(epfd_);
            epfd_ = -1;
        }
        for (DWORD i = 0; i < count_; ++i) {
            objs_[i].reset();
            watched_[i].clear();
        }
        fd_owner_.clear();
        end_fd_ = -1;
        count_ = 0;
    }

    int epfd_ = -1;
    DWORD count_ = 0;
    uint64_t closes_ = 0;
    bool registered_ = false;
    int end_fd_ = -1;
    HANDLE handles_[MAXIMUM_WAIT_OBJECTS] = {};  // in the order of the wait that made the set
    DWORD order_[MAXIMUM_WAIT_OBJECTS] = {};     // the caller's position i is the set's order_[i]
    ObjectPtr objs_[MAXIMUM_WAIT_OBJECTS];
    unsigned epochs_[MAXIMUM_WAIT_OBJECTS] = {};
    std::vector<Watched> watched_[MAXIMUM_WAIT_OBJECTS];
    // Which source registered a descriptor number: its object's index in the high half, its place
    // in that object's list in the low half.
    std::unordered_map<int, uint64_t> fd_owner_;
    std::vector<Source> sources_now_;  // storage for take_sources
    epoll_event events_[k_events];
};

thread_local WaitSet t_wait_set;

void thread_main(ObjectPtr obj) {
    ThreadLocal& tl = t_local;
    tl.self = obj;
    bool run;
    {
        std::unique_lock<std::mutex> lock(obj->m);
        obj->tid = current_tid();
        obj->tid_known = true;
        obj->gate.notify_all();
        obj->gate.wait(lock, [&] { return obj->suspend == 0 || obj->term_requested; });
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
        std::lock_guard<std::mutex> lock(obj->m);
        code = obj->term_code;
    }
    abandon_owned(tl);
    {
        Wake wake;
        std::lock_guard<std::mutex> lock(obj->m);
        obj->exit_code = code;
        obj->ended = true;
        notify(*obj, wake);
    }
    tl.self.reset();
}

struct ErrorText {
    DWORD code;
    const char* text;
};

const ErrorText k_error_texts[] = {
    {0, "The operation completed successfully."},
    {2, "The file could not be found."},
    {3, "The path could not be found."},
    {5, "Access was denied."},
    {6, "The handle is not valid."},
    {8, "There is not enough memory for this operation."},
    {87, "A parameter is not valid."},
    {258, "The wait timed out."},
    {259, "The thread is still running."},
    {288, "The calling thread does not own the mutex."},
    {10004, "A blocking socket call was interrupted."},
    {10009, "The file handle is not valid."},
    {10013, "Access to the socket was denied."},
    {10014, "An address given to a socket call is not valid."},
    {10022, "An argument given to a socket call is not valid."},
    {10024, "Too many sockets are open."},
    {10035, "The socket operation would block."},
    {10036, "A blocking socket operation is in progress."},
    {10037, "An operation is already in progress on the socket."},
    {10038, "The handle is not a socket."},
    {10039, "A destination address is required."},
    {10040, "The message is too long for the socket."},
    {10041, "The protocol does not suit this socket type."},
    {10042, "The protocol option is not known."},
    {10043, "The protocol is not supported."},
    {10044, "The socket type is not supported."},
    {10045, "The operation is not supported on this socket."},
    {10046, "The protocol family is not supported."},
    {10047, "The address family is not supported."},
    {10048, "The address is already in use."},
    {10049, "The address is not available on this host."},
    {10050, "The network is down."},
    {10051, "The network cannot be reached."},
    {10052, "The connection was dropped by a network reset."},
    {10053, "The connection was aborted on this host."},
    {10054, "The connection was reset by the peer."},
    {10055, "No buffer space is left for the socket."},
    {10056, "The socket is already connected."},
    {10057, "The socket is not connected."},
    {10058, "The socket has been shut down in that direction."},
    {10060, "The connection attempt timed out."},
    {10061, "The connection was refused."},
    {10064, "The host is down."},
    {10065, "The host cannot be reached."},
    {10091, "The network subsystem is not ready."},
    {10092, "The requested socket layer version is not supported."},
    {10093, "The socket layer has not been started."},
    {11001, "The host is not known."},
    {11002, "The host name could not be resolved now; try again later."},
    {11003, "A name server failed without hope of recovery."},
    {11004, "The name has no address of the requested kind."},
};

}  // namespace

extern "C" {

HANDLE CreateEvent(BOOL manual_reset, BOOL initial_state) {
    ObjectPtr obj = make_object(Kind::event);
    if (obj == nullptr) {
        return nullptr;
    }
    obj->manual = manual_reset != FALSE;
    set_signalled(*obj, initial_state != FALSE);
    return register_object(std::move(obj));
}

BOOL SetEvent(HANDLE event) {
    Pinned pinned(event);
    Object* obj = pinned_kind(pinned, Kind::event);
    if (obj == nullptr) {
        return FALSE;
    }
    Wake wake;
    std::lock_guard<std::mutex> lock(obj->m);
    if (!obj->signalled) {
        set_signalled(*obj, true);
        notify(*obj, wake);
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    Pinned pinned(event);
    Object* obj = pinned_kind(pinned, Kind::event);
    if (obj == nullptr) {
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(obj->m);
    if (obj->signalled) {
        set_signalled(*obj, false);
        unnotify(*obj);
    }
    return TRUE;
}

HANDLE CreateMutex(BOOL initial_owner) {
    ObjectPtr obj = make_object(Kind::mutex);
    if (obj == nullptr) {
        return nullptr;
    }
    if (initial_owner) {
        obj->owner = current_tid();
        obj->count = 1;
        t_local.owned.push_back(obj);
    }
    return register_object(std::move(obj));
}

BOOL ReleaseMutex(HANDLE mutex) {
    Pinned pinned(mutex);
    Object* obj = pinned_kind(pinned, Kind::mutex);
    if (obj == nullptr) {
        return FALSE;
    }
    ThreadLocal& tl = t_local;
    Wake wake;
    std::lock_guard<std::mutex> lock(obj->m);
    if (obj->count == 0 || obj->owner != current_tid()) {
        set_error(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--obj->count == 0) {
        obj->owner = 0;
        auto it = std::find_if(tl.owned.begin(), tl.owned.end(), [&](const ObjectPtr& o) { return o.get() == obj; });
        if (it != tl.owned.end()) {
            tl.owned.erase(it);
        }
        notify(*obj, wake);
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
    return WaitForMultipleObjects(1, &handle, FALSE, timeout_ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || wait_all) {
        set_error(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    State& st = state();
    WaitSet& set = t_wait_set;
    const uint64_t closes = st.closes.load();
    if (set.holds(count, handles, closes)) {
        return set.wait(t_local, current_tid(), timeout_ms);
    }
    WaitObjects objs;
    for (DWORD i = 0; i < count; ++i) {
        Pinned pinned(handles[i]);
        if (pinned.get() == nullptr) {
            set_error(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objs.add(pinned.share());
    }
    // Other waits in between (the library's mutex, say) leave the set as it is for the next one.
    if (set.holds_open_handles(count, handles, closes) ||
        (WaitSet::suits(count, objs.data()) && set.take(count, handles, objs.data(), closes))) {
        return set.wait(t_local, current_tid(), timeout_ms);
    }
    return wait_any(count, objs.data(), timeout_ms);
}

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
    obj->suspend = suspended ? 1 : 0;
    try {
        std::thread(thread_main, obj).detach();
    } catch (const std::exception&) {
        set_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD tid;
    {
        std::unique_lock<std::mutex> lock(obj->m);
        obj->gate.wait(lock, [&] { return obj->tid_known; });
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
    std::lock_guard<std::mutex> lock(obj->m);
    DWORD previous = obj->suspend;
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
    std::lock_guard<std::mutex> lock(obj->m);
    *exit_code = obj->ended ? obj->exit_code : STILL_ACTIVE;
    return TRUE;
}

BOOL TerminateThread(HANDLE thread, DWORD exit_code) {
    Pinned pinned(thread);
    Object* obj = pinned_kind(pinned, Kind::thread);
    if (obj == nullptr) {
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(obj->m);
    if (!obj->ended && !obj->term_requested) {
        obj->term_requested = true;
        obj->term_code = exit_code;
        signal_fd(obj->term_efd);
        obj->gate.notify_all();
    }
    return TRUE;
}

DWORD GetCurrentThreadId(void) { return current_tid(); }

BOOL CloseHandle(HANDLE handle) {
    uint32_t generation;
    Slot* slot = slot_of(handle, generation);
    uint64_t w = slot == nullptr ? 0 : slot->word.load(std::memory_order_acquire);
    do {
        if (slot == nullptr || (uint32_t)(w >> 32) != generation || (w & k_slot_open) == 0) {
            set_error(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    } while (
        !slot->word.compare_exchange_weak(w, w & ~k_slot_open, std::memory_order_acq_rel, std::memory_order_acquire));
    // No lookup starts from here on; the calls in progress are short (none of them waits).
    while ((slot->word.load(std::memory_order_acquire) & k_slot_pins) != 0) {
        std::this_thread::yield();
    }
    ObjectPtr obj = std::move(slot->obj);
    State& st = state();
    st.closes.fetch_add(1);
    if (generation != UINT32_MAX) {
        // A slot whose generations are all used is never given out again: no handle value recurs.
        std::lock_guard<std::mutex> lock(st.m);
        st.free_slots.push_back((uint32_t)(((reinterpret_cast<uintptr_t>(handle) & 0xFFFFFFFFu) >> 2) - 1));
    }
    // obj is released here, outside the table's lock; a wait or a running thread may still hold it.
    return TRUE;
}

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

DWORD GetLastError(void) { return t_local.last_error; }

void SetLastError(DWORD code) { t_local.last_error = code; }

int MessageBox(const char* text, const char* caption, UINT type) {
    (void)type;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    std::fflush(stderr);
    return IDOK;
}

DWORD FormatMessage(DWORD code, char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    for (const ErrorText& e : k_error_texts) {
        if (e.code == code) {
            int n = std::snprintf(buffer, size, "%s", e.text);
            return n < 0 ? 0 : std::min<DWORD>((DWORD)n, size - 1);
        }
    }
    // A code without a text of its own gets none: callers add nothing rather than a made-up text.
    buffer[0] = '\0';
    return 0;
}

BOOL w32_event_attach_source(HANDLE event, const W32_WAIT_SOURCE* source, uintptr_t context) {
    Pinned pinned(event);
    Object* obj = pinned_kind(pinned, Kind::event);
    if (obj == nullptr) {
        return FALSE;
    }
    if (source == nullptr || source->prepare == nullptr || source->update == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Wake wake;
    std::lock_guard<std::mutex> lock(obj->m);
    for (const Source& s : obj->sources) {
        if (s.context == context) {
            return TRUE;
        }
    }
    obj->sources.push_back({source, context});
    obj->source_count.store((int)obj->sources.size());
    obj->sources_epoch.fetch_add(1);
    notify(*obj, wake);
    return TRUE;
}

BOOL w32_event_detach_source(HANDLE event, uintptr_t context) {
    Pinned pinned(event);
    Object* obj = pinned_kind(pinned, Kind::event);
    if (obj == nullptr) {
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(obj->m);
    auto& v = obj->sources;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Source& s) { return s.context == context; }), v.end());
    obj->source_count.store((int)v.size());
    obj->sources_epoch.fetch_add(1);
    return TRUE;
}

BOOL w32_event_kick(HANDLE event) {
    Pinned pinned(event);
    Object* obj = pinned_kind(pinned, Kind::event);
    if (obj == nullptr) {
        return FALSE;
    }
    Wake wake;
    std::lock_guard<std::mutex> lock(obj->m);
    obj->sources_epoch.fetch_add(1);
    if (!obj->signalled) {
        notify(*obj, wake);
    }
    return TRUE;
}

}  // extern "C"
