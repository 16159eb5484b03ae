/*
 * Holds the messages waiting to be handled, one lane per connection id, and hands them out fairly.
 * Each lane keeps its records in arrival order (each tagged with a global sequence number), the
 * bytes they hold, and a cost that halves every INTAKE_COST_HALF_LIFE_MS and grows by each popped
 * record's bytes. pop takes the earliest-arrived record among the unheld lanes whose cost is
 * within INTAKE_TURN_BYTES of the cheapest. waiting_ is kept sorted and lists exactly the lanes
 * that hold records. Buffers of the power-of-two sizes from SPARE_BUFFER_SMALLEST to
 * SPARE_BUFFER_LARGEST are kept for reuse by push_copy, and pop returns them there.
 */
#include "message_queue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <sanitizer/asan_interface.h>  // its poisoning does nothing without the address sanitizer

#include "client_limits.h"

namespace arbitrix {

namespace {

// While the queue keeps a spare buffer, the address sanitizer counts its bytes as out of bounds: a
// record used after it gave its buffer back is caught as a use after free would be.
void keep_spare_room(const std::uint8_t* room, std::size_t bytes) { ASAN_POISON_MEMORY_REGION(room, bytes); }

// Called before a spare buffer is handed out again, so the copy into it is not reported.
void take_spare_room(const std::uint8_t* room, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(room, bytes); }

// A record's charge against its lane: its bytes (a negative length counts as 0) plus a fixed
// overhead. push and pop must use the same value, or the lane count would drift.
std::size_t held_bytes(const QueuedMessage& record) {
    return static_cast<std::size_t>(record.length > 0 ? record.length : 0) + QUEUED_RECORD_OVERHEAD_BYTES;
}

// The spare buffers' size that holds length bytes (its index from the smallest), or -1 when length is
// more than the largest.
int spare_size_index(std::int32_t length) {
    // Example: a length of at most SPARE_BUFFER_SMALLEST gives 0, as does a length of 0 or less.
    // One byte more gives 1, since the room doubles once. A length above SPARE_BUFFER_LARGEST
    // gives -1.
    int index = 0;
    for (std::int32_t room = MessageQueue::SPARE_BUFFER_SMALLEST; room < length; room *= 2) {
        if (room == MessageQueue::SPARE_BUFFER_LARGEST) return -1;
        ++index;
    }
    return index;
}

}  // namespace

void MessageQueue::Records::push_back(Entry&& entry) {
    // Half the room is taken records: the waiting ones move to the front, so a lane that never
    // empties reuses its room instead of growing.
    if (head_ > 0 && head_ >= entries_.size() / 2) {
        // Example: with 8 entries and head_ at 4, the four taken ones are erased and the four
        // waiting ones become indices 0 to 3.
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    entries_.push_back(std::move(entry));
}

void MessageQueue::Records::pop_front() {
    // Releases the taken record's buffer now instead of when the slot is erased.
    entries_[head_].second = QueuedMessage{};
    if (++head_ == entries_.size()) {
        entries_.clear();
        head_ = 0;
    }
}

double MessageQueue::Lane::cost_at(std::int64_t now_ms) const {
    // If the clock has not moved past the last charge, the stored cost is returned without decay.
    if (now_ms <= cost_at_ms || cost == 0) return cost;
    // Halves once per half-life: a cost of 800 reads as 400 one half-life later and 200 after two.
    return cost * std::exp2(-static_cast<double>(now_ms - cost_at_ms) / INTAKE_COST_HALF_LIFE_MS);
}

void MessageQueue::Lane::add_cost(double bytes, std::int64_t now_ms) {
    cost = cost_at(now_ms) + bytes;
    // Keeps the decay start from moving backwards when now_ms is earlier than the last charge.
    cost_at_ms = std::max(cost_at_ms, now_ms);
}

MessageQueue::MessageQueue(MessageQueue&& other) noexcept {
    // Only other is locked; the new object is not yet visible to other threads. Its spare buffers
    // are not taken over.
    MutexLock lock(&other.mutex_);
    lanes_.swap(other.lanes_);
    waiting_.swap(other.waiting_);
    std::swap(delivered_, other.delivered_);
    std::swap(size_, other.size_);
    wake_pending_.store(other.wake_pending_.exchange(false));
}

// Both locks are taken by std::scoped_lock (no deadlock whatever the order), which the analysis does
// not follow.
MessageQueue& MessageQueue::operator=(MessageQueue&& other) noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (this == &other) return *this;
    // The old lanes leave under the lock but are destroyed after it is released, when dropped goes
    // out of scope.
    std::map<std::int32_t, Lane> dropped;
    {
        std::scoped_lock lock(mutex_, other.mutex_);
        dropped.swap(lanes_);
        lanes_.swap(other.lanes_);
        waiting_.clear();
        waiting_.swap(other.waiting_);
        delivered_ = std::exchange(other.delivered_, 0);
        size_ = std::exchange(other.size_, 0);
        wake_pending_.store(other.wake_pending_.exchange(false));
    }
    return *this;
}

bool MessageQueue::push(QueuedMessage&& record) noexcept {
    // The largest size_t as the limit means no record is ever over it, so false means only a
    // failure.
    return push_within(std::move(record), static_cast<std::size_t>(-1)) == Push::queued;
}

MessageQueue::Push MessageQueue::push_within(QueuedMessage&& record, std::size_t limit) noexcept {
    try {
        MutexLock lock(&mutex_);
        const std::size_t bytes = held_bytes(record);
        Lane& lane = lanes_[record.connection_id];
        // The bytes > limit check comes first, so limit - bytes cannot wrap around.
        if (bytes > limit || lane.bytes > limit - bytes) return Push::over_limit;
        const bool waiting = !lane.records.empty();
        const std::int32_t id = record.connection_id;
        // The lane is marked waiting before the record is added, and the mark is undone if the add
        // throws, so waiting_ matches the lanes that hold records.
        if (!waiting) set_waiting(id, true);
        try {
            lane.records.push_back(Entry(delivered_, std::move(record)));
        } catch (...) {
            if (!waiting) set_waiting(id, false);
            throw;
        }
        ++delivered_;
        lane.bytes += bytes;
        ++size_;
        return Push::queued;
    } catch (...) {
        return Push::failed;
    }
}

MessageQueue::Push MessageQueue::push_copy(const std::uint8_t* bytes, std::int32_t length, std::int32_t connection_id,
                                           std::uint32_t peer_address, std::size_t limit) noexcept {
    QueuedMessage record;
    record.length = length;
    record.connection_id = connection_id;
    record.peer_address = peer_address;
    const int size = spare_size_index(length);
    if (size >= 0) {
        MutexLock lock(&mutex_);
        auto& spares = spares_[size];
        if (!spares.empty()) {
            record.message = std::move(spares.back());
            spares.pop_back();
            // Example: index 2 is a buffer of SPARE_BUFFER_SMALLEST << 2 bytes. Its whole room is
            // unpoisoned, not just length.
            take_spare_room(record.message.get(), static_cast<std::size_t>(SPARE_BUFFER_SMALLEST << size));
        }
    }
    // A length above the largest spare size gets a buffer of its exact size with capacity 0, so it
    // is never kept as a spare.
    const std::int32_t room = size >= 0 ? SPARE_BUFFER_SMALLEST << size : length;
    if (!record.message) record.message.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(room)]);
    if (!record.message) return Push::failed;
    if (size >= 0) record.capacity = room;
    std::memcpy(record.message.get(), bytes, static_cast<std::size_t>(length));
    const Push pushed = push_within(std::move(record), limit);
    // A record that was not queued goes through recycle. If it still holds a spare-size buffer,
    // that buffer is kept for reuse.
    if (pushed != Push::queued) recycle(record);
    return pushed;
}

void MessageQueue::recycle(QueuedMessage& record) noexcept {
    // Buffers that did not come from the spare sizes are freed without taking the lock.
    if (!record.message || record.capacity == 0) {
        record = QueuedMessage{};
        return;
    }
    MutexLock lock(&mutex_);
    recycle_held(record);
}

void MessageQueue::recycle_held(QueuedMessage& record) noexcept {
    const int size = record.capacity > 0 ? spare_size_index(record.capacity) : -1;
    // Only a buffer whose capacity is exactly one of the spare sizes is kept, and at most
    // SPARE_BUFFERS_A_SIZE of each size. Any other buffer is freed by the reset below.
    if (record.message && size >= 0 && (SPARE_BUFFER_SMALLEST << size) == record.capacity) {
        auto& spares = spares_[size];
        if (spares.size() < SPARE_BUFFERS_A_SIZE) {
            // The room is reserved up front, so keeping a buffer never throws.
            if (spares.capacity() < SPARE_BUFFERS_A_SIZE) {
                try {
                    spares.reserve(SPARE_BUFFERS_A_SIZE);
                } catch (...) {
                }
            }
            // If reserve failed there may be no room, and the buffer is then freed rather than
            // pushed.
            if (spares.size() < spares.capacity()) {
                keep_spare_room(record.message.get(), static_cast<std::size_t>(record.capacity));
                spares.push_back(std::move(record.message));
            }
        }
    }
    record = QueuedMessage{};
}

void MessageQueue::set_waiting(std::int32_t connection_id, bool waiting) {
    // Binary search keeps waiting_ sorted and free of duplicates. Marking a lane twice, or
    // unmarking an unlisted one, changes nothing.
    const auto at = std::lower_bound(waiting_.begin(), waiting_.end(), connection_id);
    const bool there = at != waiting_.end() && *at == connection_id;
    if (waiting && !there) {
        waiting_.insert(at, connection_id);
    } else if (!waiting && there) {
        waiting_.erase(at);
    }
}

bool MessageQueue::pop(QueuedMessage& record, const std::set<std::int32_t>& held, std::int64_t now_ms) {
    MutexLock lock(&mutex_);
    // The caller's previous record goes back first, so one record can be passed in again and
    // again.
    recycle_held(record);
    // The cheapest waiting lane sets the share: the record delivered first of the lanes within a turn
    // of it goes next.
    double cheapest = std::numeric_limits<double>::max();
    for (const std::int32_t id : waiting_) {
        if (held.count(id) == 0) cheapest = std::min(cheapest, lanes_[id].cost_at(now_ms));
    }
    Lane* next = nullptr;
    std::int32_t next_id = 0;
    for (const std::int32_t id : waiting_) {
        if (held.count(id) != 0) continue;
        Lane& lane = lanes_[id];
        // Example: with the cheapest unheld lane at cost 1000, a lane at 1000 + INTAKE_TURN_BYTES
        // still competes on arrival order, and a dearer one waits.
        if (lane.cost_at(now_ms) > cheapest + static_cast<double>(INTAKE_TURN_BYTES)) continue;
        if (next == nullptr || lane.records.front().first < next->records.front().first) {
            next = &lane;
            next_id = id;
        }
    }
    // Returns false when no lane waits or every waiting lane is held. record is then empty.
    if (next == nullptr) return false;
    Lane& lane = *next;
    record = std::move(lane.records.front().second);
    lane.records.pop_front();
    --size_;
    const std::size_t bytes = held_bytes(record);
    // A count at zero stays: ids are the library's slots, few, and the next message of the
    // connection then finds its lane without making one.
    lane.bytes = lane.bytes > bytes ? lane.bytes - bytes : 0;
    lane.add_cost(static_cast<double>(bytes), now_ms);
    if (lane.records.empty()) set_waiting(next_id, false);
    return true;
}

void MessageQueue::charge(std::int32_t connection_id, std::size_t bytes, std::int64_t now_ms) {
    MutexLock lock(&mutex_);
    const auto lane = lanes_.find(connection_id);
    // Ids that have never queued a message get no lane and no charge.
    if (lane == lanes_.end()) return;
    lane->second.add_cost(static_cast<double>(bytes), now_ms);
}

void MessageQueue::forget_cost(std::int32_t connection_id) {
    MutexLock lock(&mutex_);
    const auto lane = lanes_.find(connection_id);
    if (lane == lanes_.end()) return;
    lane->second.cost = 0;
}

void MessageQueue::waiting_connections(std::vector<std::int32_t>& ids) const {
    MutexLock lock(&mutex_);
    ids.assign(waiting_.begin(), waiting_.end());
}

std::size_t MessageQueue::bytes_of(std::int32_t connection_id) const {
    MutexLock lock(&mutex_);
    const auto lane = lanes_.find(connection_id);
    return lane == lanes_.end() ? 0 : lane->second.bytes;
}

std::size_t MessageQueue::size() const {
    MutexLock lock(&mutex_);
    return size_;
}

void MessageQueue::clear() {
    std::map<std::int32_t, Lane> dropped;
    {
        MutexLock lock(&mutex_);
        // The lanes are destroyed outside the lock, when dropped leaves scope. The spare buffers
        // and delivered_ stay.
        dropped.swap(lanes_);
        waiting_.clear();
        size_ = 0;
    }
    wake_taken();
}

}  // namespace arbitrix
