#include "server_state.h"

#include <chrono>
#include <new>
#include <utility>

#include "intake.h"

namespace arbitrix {

ServerState server;
GameState game;
ConnectionGate& connection_gate = *new ConnectionGate;

namespace {

std::size_t held_bytes(const QueuedMessage& record) {
    return static_cast<std::size_t>(record.length > 0 ? record.length : 0) + QUEUED_RECORD_OVERHEAD_BYTES;
}

}  // namespace

MessageQueue::MessageQueue(MessageQueue&& other) noexcept {
    std::lock_guard<std::mutex> lock(other.mutex_);
    records_.swap(other.records_);
    bytes_.swap(other.bytes_);
    wake_pending_.store(other.wake_pending_.exchange(false));
}

MessageQueue& MessageQueue::operator=(MessageQueue&& other) noexcept {
    if (this == &other) return *this;
    std::deque<QueuedMessage> dropped;
    {
        std::scoped_lock lock(mutex_, other.mutex_);
        dropped.swap(records_);
        records_.swap(other.records_);
        bytes_.clear();
        bytes_.swap(other.bytes_);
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
        std::size_t& held = bytes_[record.connection_id];
        if (bytes > limit || held > limit - bytes) return Push::over_limit;
        records_.push_back(std::move(record));
        held += bytes;
        return Push::queued;
    } catch (...) {
        return Push::failed;
    }
}

bool MessageQueue::pop(QueuedMessage& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_.empty()) return false;
    record = std::move(records_.front());
    records_.pop_front();
    const auto held = bytes_.find(record.connection_id);
    if (held != bytes_.end()) {
        const std::size_t bytes = held_bytes(record);
        // A count at zero stays: ids are the library's slots, few, and the next message of the
        // connection then finds its entry without making one.
        held->second = held->second > bytes ? held->second - bytes : 0;
    }
    return true;
}

std::size_t MessageQueue::bytes_of(std::int32_t connection_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto held = bytes_.find(connection_id);
    return held == bytes_.end() ? 0 : held->second;
}

std::size_t MessageQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

void MessageQueue::clear() {
    std::deque<QueuedMessage> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(records_);
        bytes_.clear();
    }
    wake_taken();
}

void ConnectionGate::library_accepted(std::int32_t connection_id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++accepted_[connection_id];
    cut_off_.erase(connection_id);
}

bool ConnectionGate::library_closed(std::int32_t connection_id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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
