// The waits that poll, and WaitForMultipleObjects, which takes the wait set when it suits.

#include <poll.h>

#include <chrono>
#include <new>
#include <vector>

#include "win32_internal.h"

namespace w32 {

namespace {

// Under obj's lock: whether a wait of thread tid would take obj now.
bool is_signalled(const Object& obj, DWORD tid) REQUIRES(obj.m) {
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

}  // namespace

int try_take(const ObjectPtr& obj, ThreadLocal& tl, DWORD tid, bool readable, Hearing hearing) {
    locks::MutexLock lock(&obj->m);
    switch (obj->kind) {
        case Kind::event:
            if (obj->signalled) {
                if (!obj->manual) {
                    set_signalled(*obj, false);
                    unnotify(*obj, hearing, readable);
                }
                return 0;
            }
            unnotify(*obj, hearing, readable);
            return -1;
        case Kind::mutex:
            if (obj->count == 0) {
                bool was_abandoned = obj->abandoned;
                obj->abandoned = false;
                obj->owner = tid;
                obj->count = 1;
                unnotify(*obj, hearing, readable);
                tl.owned.push_back(obj);
                return was_abandoned ? 1 : 0;
            }
            if (obj->owner == tid) {
                ++obj->count;
                return 0;
            }
            unnotify(*obj, hearing, readable);
            return -1;
        case Kind::thread:
            return obj->ended ? 0 : -1;
    }
    return -1;
}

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

namespace {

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
            locks::MutexLock lock(&obj.m);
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
            locks::MutexLock lock(&obj.m);
            --obj.waiters;
        }
        registered_ = 0;
    }

private:
    ObjectPtr* objs_;
    DWORD count_;
    DWORD registered_ = 0;
};

// Whether some of the objects are events with wait sources.
bool any_sources_of(DWORD count, ObjectPtr* objs) {
    bool any_sources = false;
    for (DWORD i = 0; i < count; ++i) {
        any_sources = any_sources || (objs[i]->kind == Kind::event && objs[i]->source_count.load() > 0);
    }
    return any_sources;
}

// Takes the lowest signalled object: the wait's result for it, or WAIT_TIMEOUT when none is taken.
// fds: what the poll reported, the objects' eventfds first (null when it reported nothing).
DWORD take_lowest(DWORD count, ObjectPtr* objs, ThreadLocal& tl, DWORD tid, const pollfd* fds) {
    for (DWORD i = 0; i < count; ++i) {
        const bool readable = fds != nullptr && (fds[i].revents & POLLIN) != 0;
        int t = try_take(objs[i], tl, tid, readable);
        if (t >= 0) {
            return (t == 1 ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
    }
    return WAIT_TIMEOUT;
}

// Fills the poll set after the registration: the objects' eventfds, the thread's end request while
// it may end in a wait, and what the sources ask to watch. Result: the place of the first source's
// descriptor.
size_t fill_poll_set(DWORD count, ObjectPtr* objs, const ThreadLocal& tl, WaitScratch& sc) {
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
    return first_source;
}

// Hands each source what the poll reported for its descriptor.
void hear_sources(const WaitScratch& sc, size_t first_source) {
    for (size_t k = 0; k < sc.polled.size(); ++k) {
        short revents = sc.fds[first_source + k].revents;
        if (revents != 0) {
            sc.polled[k].fns->update(sc.polled[k].context, revents);
        }
    }
}

// The wait that polls: the objects' states first when no source is to be heard, then polls until
// one of them is taken, the time is up or the thread is asked to end.
DWORD wait_any(DWORD count, ObjectPtr* objs, DWORD timeout_ms) {
    ThreadLocal& tl = t_local;
    const DWORD tid = current_tid();
    const bool forever = timeout_ms == INFINITE;
    const Clock::time_point deadline =
        forever ? Clock::time_point{} : Clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool any_sources = any_sources_of(count, objs);

    check_termination(tl);
    if (!any_sources) {
        // Nothing to learn from the sockets first: the objects' states decide at once.
        const DWORD taken = take_lowest(count, objs, tl, tid, nullptr);
        if (taken != WAIT_TIMEOUT) {
            return taken;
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
        const size_t first_source = fill_poll_set(count, objs, tl, sc);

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
            hear_sources(sc, first_source);
        }

        check_termination(tl);
        const DWORD taken = take_lowest(count, objs, tl, tid, r > 0 ? sc.fds.data() : nullptr);
        if (taken != WAIT_TIMEOUT) {
            return taken;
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

}  // namespace

}  // namespace w32

using namespace w32;

extern "C" {

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
    return WaitForMultipleObjects(1, &handle, FALSE, timeout_ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || wait_all) {
        set_error(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (count == 1) {
        // A mutex that is free or already this thread's is taken at once, with no wait set or poll
        // to prepare.
        Pinned pinned(handles[0]);
        const Object* obj = pinned.get();
        if (obj != nullptr && obj->kind == Kind::mutex) {
            ThreadLocal& tl = t_local;
            check_termination(tl);
            const int taken = try_take(pinned.share(), tl, current_tid(), false);
            if (taken >= 0) {
                return taken == 1 ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
            }
            if (timeout_ms == 0) {
                return WAIT_TIMEOUT;
            }
        }
    }
    State& st = state();
    const uint64_t closes = st.closes.load();
    DWORD result;
    if (wait_set_kept(count, handles, closes, timeout_ms, result)) {
        return result;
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
    if (wait_set_taken(count, handles, objs.data(), closes, timeout_ms, result)) {
        return result;
    }
    return wait_any(count, objs.data(), timeout_ms);
}

}  // extern "C"
