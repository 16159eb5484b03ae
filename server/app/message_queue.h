// The hand-over of delivered messages from the network thread to the GUI thread: every message the
// library's callback copies waits here, in a lane of its connection, until the GUI thread takes it.
#ifndef ARBITRIX_APP_MESSAGE_QUEUE_H
#define ARBITRIX_APP_MESSAGE_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "thread_annotations.h"

namespace arbitrix {

// One incoming message waiting for the GUI thread: a copy of the whole raw message, header included.
struct QueuedMessage {
    std::unique_ptr<std::uint8_t[]> message;
    std::int32_t length = 0;  // whole message in bytes, as the library reported it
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
    // Takes the next record out: the one delivered first of the lanes within their share; false when
    // the queue is empty. The lanes of the connections in held keep their records and their place for
    // now: false when only they have records. now_ms is the clock of the costs' decay.
    bool pop(QueuedMessage& record, const std::set<std::int32_t>& held = {}, std::int64_t now_ms = 0);
    // The connection ids with records waiting.
    std::set<std::int32_t> waiting_connections() const;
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

private:
    struct Lane {
        // Each record with its place in the order of delivery.
        std::deque<std::pair<std::uint64_t, QueuedMessage>> records;
        std::size_t bytes = 0;
        // What the connection has cost lately, as of cost_at_ms (it halves every INTAKE_COST_HALF_LIFE_MS).
        double cost = 0;
        std::int64_t cost_at_ms = 0;
        double cost_at(std::int64_t now_ms) const;
        void add_cost(double bytes, std::int64_t now_ms);
    };
    mutable Mutex mutex_;
    std::map<std::int32_t, Lane> lanes_ GUARDED_BY(mutex_);
    std::set<std::int32_t> waiting_ GUARDED_BY(mutex_);  // the lanes with records waiting
    std::uint64_t delivered_ GUARDED_BY(mutex_) = 0;     // the records pushed so far: the next one's place
    std::size_t size_ GUARDED_BY(mutex_) = 0;
    std::atomic<bool> wake_pending_{false};
};

}  // namespace arbitrix

#endif
