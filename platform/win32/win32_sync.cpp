// Events (with their wait sources) and mutexes.

#include <algorithm>

#include "win32_internal.h"

using namespace w32;

extern "C" {

HANDLE CreateEvent(BOOL manual_reset, BOOL initial_state) {
    ObjectPtr obj = make_object(Kind::event);
    if (obj == nullptr) {
        return nullptr;
    }
    // Set before the object is registered, so no other thread can see the event before its kind of
    // reset is fixed.
    obj->manual = manual_reset != FALSE;
    {
        // Nobody else sees the object yet; the lock is for the analysis, and free.
        locks::MutexLock lock(&obj->m);
        set_signalled(*obj, initial_state != FALSE);
    }
    // When the table is full or memory is short, this returns null with the error set, and obj is
    // dropped here, which closes its eventfd.
    return register_object(std::move(obj));
}

BOOL SetEvent(HANDLE event) {
    Pinned pinned(event);
    Object* obj = pinned_kind(pinned, Kind::event);
    if (obj == nullptr) {
        return FALSE;
    }
    Wake wake;
    locks::MutexLock lock(&obj->m);
    // Setting an event that is already signalled changes nothing and writes nothing, so two sets
    // in a row count as one.
    if (!obj->signalled) {
        set_signalled(*obj, true);
        // The eventfd is written only if some wait is registered and no count is pending. The
        // write happens when wake is destroyed, after the lock guard declared below it has
        // released the lock.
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
    locks::MutexLock lock(&obj->m);
    if (obj->signalled) {
        set_signalled(*obj, false);
        // Drains a count left for the set that is now undone, so that the next poll blocks instead
        // of ending at once.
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
        locks::MutexLock lock(&obj->m);  // nobody else sees the object yet
        obj->owner = current_tid();
        // Recorded in owned so that abandon_owned can abandon the mutex if this thread ends still
        // holding it.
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
    locks::MutexLock lock(&obj->m);
    // A count of zero means the mutex is free. A release by any thread other than the owner fails
    // and leaves the count as it is.
    if (obj->count == 0 || obj->owner != current_tid()) {
        set_error(ERROR_NOT_OWNER);
        return FALSE;
    }
    // Only the release that brings the count to zero frees the mutex, drops it from owned and
    // wakes the waits.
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
    locks::MutexLock lock(&obj->m);
    // Sources are matched by context alone, so attaching again with the same context returns TRUE
    // and adds nothing.
    for (const Source& s : obj->sources) {
        if (s.context == context) {
            return TRUE;
        }
    }
    obj->sources.push_back({source, context});
    obj->source_count.store((int)obj->sources.size());
    // The epoch change makes kept wait sets ask the sources again, and notify wakes the waits
    // already registered so they take in the new source.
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
    locks::MutexLock lock(&obj->m);
    auto& v = obj->sources;
    // An unknown context leaves the list unchanged, yet the epoch is still bumped and the call
    // returns TRUE.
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
    locks::MutexLock lock(&obj->m);
    obj->sources_epoch.fetch_add(1);
    // A signalled event only gets the epoch bump; only one that is not signalled has its
    // registered waits woken.
    if (!obj->signalled) {
        notify(*obj, wake);
    }
    return TRUE;
}

}  // extern "C"
