// The handle table and the objects: creating an object, giving it a handle, finding it by its
// handle, and closing the handle.

#include <new>
#include <thread>

#include "win32_internal.h"

namespace w32 {

HANDLE handle_of(uint32_t index, uint32_t generation) {
    return reinterpret_cast<HANDLE>(((uintptr_t)generation << 32) | ((uintptr_t)(index + 1) << 2));
}

HANDLE register_object(ObjectPtr obj) {
    State& st = state();
    locks::MutexLock lock(&st.m);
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

}  // namespace w32

using namespace w32;

extern "C" {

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
        locks::MutexLock lock(&st.m);
        st.free_slots.push_back((uint32_t)(((reinterpret_cast<uintptr_t>(handle) & 0xFFFFFFFFu) >> 2) - 1));
    }
    // obj is released here, outside the table's lock; a wait or a running thread may still hold it.
    return TRUE;
}

}  // extern "C"
