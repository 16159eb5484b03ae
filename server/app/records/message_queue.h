// The hand-over of delivered messages from the network thread to the GUI thread: every message the
// library's callback copies waits here, in a lane of its connection, until the GUI thread takes it.
#ifndef ARBITRIX_APP_MESSAGE_QUEUE_H
#define ARBITRIX_APP_MESSAGE_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "thread_annotations.h"

namespace arbitrix {

// One incoming message waiting for the GUI thread: a copy of the whole raw message, header included.
struct QueuedMessage {
    std::unique_ptr<std::uint8_t[]> message;
    std::int32_t length = 0;  // whole message in bytes, as the library reported it
    // The room of message when it is one of the queue's reusable buffers (push_copy), else 0.
    std::int32_t capacity = 0;
    std::int32_t connection_id = 0;
    std::uint32_t peer_address = 0;  // an accepted connection's address (network byte order); 0 otherwise
};

// The messages handed over by the network thread, one first-in first-out lane per connection id. Each
// lane counts what its connection has cost the server lately: the bytes of its messages taken, and
// what answering them cost (charge: the bytes of the answers, or the processor time where that costs
// more), halving every INTAKE_COST_HALF_LIFE_MS, whether or not it has messages waiting. The records
// are taken in the order the library delivered them, across connections too, while no waiting lane
// has cost more than INTAKE_TURN_BYTES beyond the cheapest waiting lane: one that has steps back behind
// every lane within that share, even when its messages arrived first, until the others' costs catch
// up or its own fades. So one client's thousand waiting messages never stand before another's one, a
// client whose answers cost much waits behind one that asks little, and while nobody takes more than
// its share the order is the library's. Every operation takes the queue's own mutex for the time of
// one list operation (a pop looks at each waiting lane once), and none calls out while holding it. It
// counts the bytes it holds for each connection id (message and record overhead).
//
// A message of up to SPARE_BUFFER_LARGEST bytes is copied (push_copy) into a buffer of the next
// power of two from SPARE_BUFFER_SMALLEST up, and a record's buffer goes back to the queue when the
// record is popped into again (or recycled), up to SPARE_BUFFERS_A_SIZE of each size: in steady play
// the intake allocates nothing a message.
class MessageQueue {
public:
    enum class Push { queued, over_limit, failed };
    MessageQueue() = default;
    // Takes over the other queue's records and counts under both locks; the other is left empty.
    MessageQueue(MessageQueue&& other) noexcept;
    MessageQueue& operator=(MessageQueue&& other) noexcept;
    // Appends; false when the list could not grow (the message is then not queued).
    bool push(QueuedMessage&& record) noexcept;
    // Appends unless the connection's bytes, with this record's, would pass limit (over_limit, not
    // queued); failed when the list could not grow.
    Push push_within(QueuedMessage&& record, std::size_t limit) noexcept;
    // The same for a copy of the length bytes at bytes, made in a spare buffer where one fits; failed
    // when no buffer could be had.
    Push push_copy(const std::uint8_t* bytes, std::int32_t length, std::int32_t connection_id,
                   std::uint32_t peer_address, std::size_t limit) noexcept;
    // Takes the next record out: the one delivered first of the lanes within their share; false when
    // the queue is empty. The lanes of the connections in held keep their records and their place for
    // now: false when only they have records. now_ms is the clock of the costs' decay. A reusable
    // buffer record held before goes back to the queue first.
    bool pop(QueuedMessage& record, const std::set<std::int32_t>& held = {}, std::int64_t now_ms = 0);
    // The record's reusable buffer, if it has one, goes back to the queue; the record is left empty.
    void recycle(QueuedMessage& record) noexcept;
    // The connection ids with records waiting, in ascending order, into ids (its room is kept).
    void waiting_connections(std::vector<std::int32_t>& ids) const;
    // What handling a record of the connection cost beyond its own bytes (what answering it cost the
    // server) counts against its lane's share, whether or not more of its messages wait.
    void charge(std::int32_t connection_id, std::size_t bytes, std::int64_t now_ms = 0);
    // A new connection under the id: it owes nothing of the last one's cost.
    void forget_cost(std::int32_t connection_id);
    std::size_t size() const;
    // Bytes held for one connection id.
    std::size_t bytes_of(std::int32_t connection_id) const;
    // The GUI thread's wake-up: true when no wake-up is on its way (the caller then sends one), after
    // which the next claims are false until the GUI thread has taken it (wake_taken).
    bool claim_wake() noexcept { return !wake_pending_.exchange(true); }
    void wake_taken() noexcept { wake_pending_.store(false); }
    void clear();

    static constexpr std::int32_t SPARE_BUFFER_SMALLEST = 128;
    static constexpr std::int32_t SPARE_BUFFER_LARGEST = 2048;
    static constexpr std::size_t SPARE_BUFFERS_A_SIZE = 16;

private:
    static constexpr std::size_t SPARE_SIZES = 5;  // 128, 256, 512, 1024 and 2048 bytes
    static_assert(SPARE_BUFFER_SMALLEST << (SPARE_SIZES - 1) == SPARE_BUFFER_LARGEST);

    // Each record with its place in the order of delivery.
    using Entry = std::pair<std::uint64_t, QueuedMessage>;
    // A lane's records, first in first out: taken from the front, the room of those taken reused.
    class Records {
    public:
        bool empty() const noexcept { return head_ == entries_.size(); }
        Entry& front() { return entries_[head_]; }
        void push_back(Entry&& entry);
        void pop_front();

    private:
        std::vector<Entry> entries_;
        std::size_t head_ = 0;
    };
    struct Lane {
        Records records;
        std::size_t bytes = 0;
        // What the connection has cost lately, as of cost_at_ms (it halves every INTAKE_COST_HALF_LIFE_MS).
        double cost = 0;
        std::int64_t cost_at_ms = 0;
        double cost_at(std::int64_t now_ms) const;
        void add_cost(double bytes, std::int64_t now_ms);
    };
    mutable Mutex mutex_;
    std::map<std::int32_t, Lane> lanes_ GUARDED_BY(mutex_);
    std::vector<std::int32_t> waiting_ GUARDED_BY(mutex_);  // the lanes with records waiting, ascending
    std::vector<std::unique_ptr<std::uint8_t[]>> spares_[SPARE_SIZES] GUARDED_BY(mutex_);
    std::uint64_t delivered_ GUARDED_BY(mutex_) = 0;  // the records pushed so far: the next one's place
    std::size_t size_ GUARDED_BY(mutex_) = 0;
    std::atomic<bool> wake_pending_{false};

    void recycle_held(QueuedMessage& record) noexcept REQUIRES(mutex_);
    void set_waiting(std::int32_t connection_id, bool waiting) REQUIRES(mutex_);
};

}  // namespace arbitrix

#endif
