/*
 * Holds the server's global records and the two structures that pass work between the library's
 * thread and the GUI thread. MessageQueue keeps one lane of messages per connection id and hands
 * them out in turns by byte credit: push_within appends and puts a lane that was empty at the back
 * of the turn order, and pop takes from the front lane while it has credit. ConnectionGate counts
 * per id the connections the library accepted, where each close fell in that count, and the
 * openings the GUI thread handled, so a later event can be told from one about an older connection
 * under the same id. The clocks and the reset let tests swap in their own time and state.
 */
#include "server_state.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <utility>

#include "intake.h"

namespace arbitrix {

ServerState server;
GameState game;
// Made on the heap and never deleted, so its destructor never runs and the gate stays usable until
// the process ends.
ConnectionGate& connection_gate = *new ConnectionGate;

namespace {

// A record's cost in its lane: a negative length counts as 0, so 100 bytes of text cost 100 +
// QUEUED_RECORD_OVERHEAD_BYTES.
std::size_t held_bytes(const QueuedMessage& record) {
    return static_cast<std::size_t>(record.length > 0 ? record.length : 0) + QUEUED_RECORD_OVERHEAD_BYTES;
}

}  // namespace

MessageQueue::MessageQueue(MessageQueue&& other) noexcept {
    // Only the source needs its lock, since this queue is still being built; the source's wake
    // flag is cleared as it is taken.
    std::lock_guard<std::mutex> lock(other.mutex_);
    lanes_.swap(other.lanes_);
    turns_.swap(other.turns_);
    std::swap(size_, other.size_);
    wake_pending_.store(other.wake_pending_.exchange(false));
}

MessageQueue& MessageQueue::operator=(MessageQueue&& other) noexcept {
    if (this == &other) return *this;
    // The old lanes go here and are destroyed at the end of the function, after both locks are
    // released.
    std::map<std::int32_t, Lane> dropped;
    {
        // std::scoped_lock takes both mutexes without deadlock, whichever order two threads name
        // them in.
        std::scoped_lock lock(mutex_, other.mutex_);
        dropped.swap(lanes_);
        lanes_.swap(other.lanes_);
        turns_.clear();
        turns_.swap(other.turns_);
        size_ = std::exchange(other.size_, 0);
        wake_pending_.store(other.wake_pending_.exchange(false));
    }
    return *this;
}

bool MessageQueue::push(QueuedMessage&& record) noexcept {
    return push_within(std::move(record), static_cast<std::size_t>(-1)) == Push::queued;
}

MessageQueue::Push MessageQueue::push_within(QueuedMessage&& record, std::size_t limit) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t bytes = held_bytes(record);
        Lane& lane = lanes_[record.connection_id];
        // Written as a subtraction so lane.bytes + bytes cannot overflow; the first test keeps
        // limit - bytes from wrapping. With limit 1000, bytes 300 and 800 in the lane, 800 > 700
        // refuses it.
        if (bytes > limit || lane.bytes > limit - bytes) return Push::over_limit;
        const bool waiting = !lane.records.empty();
        if (!waiting) turns_.push_back(record.connection_id);
        try {
            lane.records.push_back(std::move(record));
        } catch (...) {
            // Undone so that turns_ never lists a lane without records.
            if (!waiting) turns_.pop_back();
            throw;
        }
        // A lane that starts waiting gets a full turn's credit, whatever it owed before.
        if (!waiting) lane.credit = INTAKE_TURN_BYTES;
        lane.bytes += bytes;
        ++size_;
        return Push::queued;
    } catch (...) {
        // Any exception, such as a failed allocation, becomes Push::failed, keeping the function
        // noexcept.
        return Push::failed;
    }
}

bool MessageQueue::pop(QueuedMessage& record, const std::set<std::int32_t>& held) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without this, a turn order made only of held lanes would rotate forever; it also returns
    // false when nothing waits.
    if (std::all_of(turns_.begin(), turns_.end(), [&](std::int32_t id) { return held.count(id) != 0; })) return false;
    // Bounded: each lane passed over gains a turn's credit, and a lane owes at most what one message
    // cost; a held lane waits behind the others.
    while (!turns_.empty()) {
        const std::int32_t id = turns_.front();
        Lane& lane = lanes_[id];
        if (held.count(id) != 0) {
            turns_.pop_front();
            turns_.push_back(id);
            continue;
        }
        if (lane.credit <= 0) {
            // A lane that owes skips this turn and regains a turn's credit: owing 300 with 1000
            // per turn, it comes back with 700.
            lane.credit += INTAKE_TURN_BYTES;
            turns_.pop_front();
            turns_.push_back(id);
            continue;
        }
        record = std::move(lane.records.front());
        lane.records.pop_front();
        --size_;
        const std::size_t bytes = held_bytes(record);
        // A count at zero stays: ids are the library's slots, few, and the next message of the
        // connection then finds its lane without making one.
        lane.bytes = lane.bytes > bytes ? lane.bytes - bytes : 0;
        if (lane.records.empty()) {
            turns_.pop_front();
            // The lane leaves the turn order; its next push sets its credit again.
            lane.credit = 0;
        } else {
            // Credit may go below zero, and a large message is then paid off over the following
            // turns.
            lane.credit -= static_cast<std::int64_t>(bytes);
        }
        return true;
    }
    return false;
}

void MessageQueue::charge(std::int32_t connection_id, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto lane = lanes_.find(connection_id);
    if (lane == lanes_.end() || lane->second.records.empty()) return;
    // Only a lane with waiting records is charged; the clamp keeps the amount within the int64
    // conversion's useful range.
    lane->second.credit -=
        static_cast<std::int64_t>(std::min<std::size_t>(bytes, std::numeric_limits<std::int32_t>::max()));
}

std::set<std::int32_t> MessageQueue::waiting_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::set<std::int32_t>(turns_.begin(), turns_.end());
}

std::size_t MessageQueue::bytes_of(std::int32_t connection_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto lane = lanes_.find(connection_id);
    return lane == lanes_.end() ? 0 : lane->second.bytes;
}

std::size_t MessageQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}

void MessageQueue::clear() {
    std::map<std::int32_t, Lane> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(lanes_);
        turns_.clear();
        size_ = 0;
    }
    wake_taken();
}

void ConnectionGate::library_accepted(std::int32_t connection_id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++accepted_[connection_id];
    // A new acceptance under the id ends any cut-off from the previous connection.
    cut_off_.erase(connection_id);
}

bool ConnectionGate::library_closed(std::int32_t connection_id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The close covers every connection accepted so far; the result tells whether the id had been
    // cut off.
    closed_through_[connection_id] = accepted_[connection_id];
    return cut_off_.erase(connection_id) != 0;
}

void ConnectionGate::cut_off(std::int32_t connection_id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    closed_through_[connection_id] = accepted_[connection_id];
    cut_off_.insert(connection_id);
}

bool ConnectionGate::is_cut_off(std::int32_t connection_id) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return cut_off_.count(connection_id) != 0;
}

void ConnectionGate::opened(std::int32_t connection_id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++handled_[connection_id];
}

bool ConnectionGate::is_open(std::int32_t connection_id) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return open_locked(connection_id);
}

bool ConnectionGate::open_locked(std::int32_t connection_id) const {
    const auto closed = closed_through_.find(connection_id);
    // An id never closed is open; otherwise only once the GUI thread has handled more openings
    // than had been accepted at the close: accepted 2 and closed at 2, it opens when handled
    // reaches 3.
    if (closed == closed_through_.end()) return true;
    const auto handled = handled_.find(connection_id);
    return handled != handled_.end() && handled->second > closed->second;
}

// The GUI thread handles the library's newest connection under the id, and it is open. (Tests that
// hand the GUI thread connections without the callback count only the GUI thread's side.)
bool ConnectionGate::current_locked(std::int32_t connection_id) const {
    const auto accepted = accepted_.find(connection_id);
    const auto handled = handled_.find(connection_id);
    const std::uint64_t library = accepted == accepted_.end() ? 0 : accepted->second;
    const std::uint64_t gui = handled == handled_.end() ? 0 : handled->second;
    return gui >= library && open_locked(connection_id);
}

void ConnectionGate::stop() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        stopped_ = true;
    }
    // A delivery that began before is past its mutex but may still be waking the GUI thread.
    stop_waits_.store(true);
    // Waits until delivering_ reads zero, taking each new value it sees; stop_waits_ is true only
    // during this wait.
    for (int n = delivering_.load(); n != 0; n = delivering_.load()) delivering_.wait(n);
    stop_waits_.store(false);
}

bool ConnectionGate::stopped() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stopped_;
}

void ConnectionGate::reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    accepted_.clear();
    closed_through_.clear();
    handled_.clear();
    cut_off_.clear();
    stopped_ = false;
}

std::time_t server_now() { return server.clock != nullptr ? server.clock() : std::time(nullptr); }

std::int64_t server_milliseconds() {
    if (server.milliseconds != nullptr) return server.milliseconds();
    // Without an injected clock, steady_clock: a monotonic count, not wall time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void reset_server_state() {
    // Assigned from a named value: from a temporary, GCC 12 at -O3 warns that the temporary's strings
    // may be used uninitialized, which they are not.
    ServerState fresh;
    server = std::move(fresh);
    connection_gate.reset();
    game = GameState{};
    serve_commands_from({});
}

}  // namespace arbitrix
