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

// The messages handed over by the network thread, one first-in first-out lane per connection id. They
// are taken in the order the library delivered them, across connections too, while no lane has spent
// its turn: each lane's turn lasts for INTAKE_TURN_BYTES of the server's work, the bytes of the
// messages taken and what handling them made the server send (charge). A lane that has spent more
// steps back: its messages wait behind those of every lane with some of its turn left, and when none
// has any, each waiting lane gains a turn (a lane that spent more waits as many turns more). So one
// client's thousand waiting messages never stand before another's one, and while nobody takes more
// than its share the order is the library's. A connection with nothing waiting keeps no credit and
// owes nothing: a client with one message at a time is served at its next turn. Every operation takes
// the queue's own mutex for the time of one list operation (a pop looks at each waiting lane once),
// and none calls out while holding it. It counts the bytes it holds for each connection id (message
// and record overhead).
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
    // Takes the next record out: the one delivered first of the lanes with some of their turn left;
    // false when the queue is empty. The lanes of the connections in held keep their records and their
    // place for now: false when only they have records.
    bool pop(QueuedMessage& record, const std::set<std::int32_t>& held = {});
    // The connection ids with records waiting.
    std::set<std::int32_t> waiting_connections() const;
    // What handling a record of the connection cost beyond its own bytes (what it made the server
    // send) counts against its lane's turn; nothing when none of its messages still waits.
    void charge(std::int32_t connection_id, std::size_t bytes);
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
        // What is left of its turn; at or below 0 the lane steps back behind the others.
        std::int64_t credit = 0;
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
