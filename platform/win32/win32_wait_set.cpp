// The waits that keep an epoll set between waits (WaitSet below).

#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "win32_internal.h"

namespace w32 {

namespace {

// The wait of a thread that waits again and again on the same events with sources (the network
// thread on its sockets' events and its own): the objects are kept from one wait to the next, and
// so are the descriptors, registered with an epoll set: each event's eventfd (edge-triggered: a
// write is heard once, so the wait that takes the event leaves the count unread and saves the read
// a polled eventfd needs), the thread's end request, and the descriptors of the sources with the
// poll events they asked for. A wait then registers on its objects and reads their states without
// their locks (atomic counts and hints), asks again only the sources that changed (a kick, an
// attach or detach, or a source that has just reported something, whose interest an update may have
// changed), blocks in epoll_wait, and takes the lowest of the objects that may be signalled under
// that object's lock: the same answer as the wait that polls, without a poll set rebuilt and every
// object relocked on each wait. Arrays with a mutex or a thread, the same object twice or no source
// take the polling wait.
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
            ev.events = EPOLLIN | EPOLLET;
            ev.data.u64 = object_tag(i);
            if (epoll_ctl(epfd_, EPOLL_CTL_ADD, objs[i]->efd, &ev) != 0) {
                clear();
                return false;
            }
            objs_[i] = objs[i];
            // An epoch that no count matches: the first wait asks every source.
            epochs_[i] = objs[i]->sources_epoch.load() - 1;
        }
        heard_ = 0;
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
            for (DWORD i = 0; i < count_; ++i) {
                objs_[i]->waiters.fetch_add(1);
            }
            registered_ = true;
            // So are the wake-ups the last wait heard and left (it took a lower object first).
            bool ready = heard_ != 0;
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
            // The objects whose eventfd was written: heard now, or by the last wait and left.
            uint64_t woken = heard_;
            heard_ = 0;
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
                const bool heard = ((woken >> k) & 1) != 0;
                woken &= ~(1ull << k);
                if (!heard && !objs_[k]->signalled_hint.load()) {
                    continue;
                }
                // Heard edge-triggered: what the eventfd counts stays there, unread.
                if (try_take(objs_[k], tl, tid, heard, Hearing::edge) >= 0) {
                    // The epoll set will not tell of the higher ones' wake-ups again, still in
                    // woken: the next wait looks at them.
                    heard_ = woken;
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
            locks::MutexLock lock(&objs_[i]->m);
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
    uint64_t heard_ = 0;  // objects whose wake-up a wait heard and left to the next (by set index)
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

// The calling thread's set, made by its first wait that suits one (null until then, or when memory
// was short). Reached through this pointer, its members are not each looked up in the thread's
// storage on every use in a wait.
thread_local std::unique_ptr<WaitSet> t_wait_set;

}  // namespace

bool wait_set_kept(DWORD count, const HANDLE* handles, uint64_t closes, DWORD timeout_ms, DWORD& result) {
    WaitSet* set = t_wait_set.get();
    if (set == nullptr || !set->holds(count, handles, closes)) {
        return false;
    }
    result = set->wait(t_local, current_tid(), timeout_ms);
    return true;
}

bool wait_set_taken(DWORD count, const HANDLE* handles, ObjectPtr* objs, uint64_t closes, DWORD timeout_ms,
                    DWORD& result) {
    WaitSet* set = t_wait_set.get();
    if (set != nullptr && set->holds_open_handles(count, handles, closes)) {
        result = set->wait(t_local, current_tid(), timeout_ms);
        return true;
    }
    if (!WaitSet::suits(count, objs)) {
        return false;
    }
    if (set == nullptr) {
        t_wait_set.reset(new (std::nothrow) WaitSet);
        set = t_wait_set.get();
    }
    if (set == nullptr || !set->take(count, handles, objs, closes)) {
        return false;
    }
    result = set->wait(t_local, current_tid(), timeout_ms);
    return true;
}

}  // namespace w32
