#include "intake_gate.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "client_limits.h"
#include "logs.h"
#include "server_env.h"
#include "server_state.h"
#include "zrplink.h"

namespace arbitrix {

IntakeGate& intake_gate = *new IntakeGate;

namespace {

bool is_close_event(std::uint16_t event) {
    return event == ZRP_LOCAL_EVENT_READ || event == ZRP_LOCAL_EVENT_WRITE || event == ZRP_LOCAL_EVENT_CLOSE;
}

// A local message as the library builds it, in host order: header, u32 error code, u16 event, spare.
QueuedMessage local_message(std::uint16_t event, std::int32_t connection_id) {
    QueuedMessage record;
    record.message.reset(new (std::nothrow) std::uint8_t[ZRP_LM_SIZE]());
    if (!record.message) return record;
    const std::uint16_t body = ZRP_LM_SIZE - ZRP_MSG_HDR_SIZE;
    record.message[0] = ZRP_MSG_TYPE_LM;
    std::memcpy(&record.message[offsetof(ZRP_MSG_HDR, length)], &body, sizeof body);
    std::memcpy(&record.message[offsetof(ZRP_LOCAL_MESSAGE, event)], &event, sizeof event);
    record.length = ZRP_LM_SIZE;
    record.connection_id = connection_id;
    return record;
}

// Hands the library a final message (FM) for the connection, under the gate.
void send_final_message(std::int32_t connection_id) {
    static constexpr std::uint8_t FINAL_MESSAGE[ZRP_MSG_HDR_SIZE] = {ZRP_MSG_TYPE_FM, 0, 0, 0};
    if (server_env().send != nullptr) server_env().send(FINAL_MESSAGE, ZRP_MSG_HDR_SIZE, connection_id);
}

}  // namespace

bool IntakeGate::on_library_event(std::int32_t connection_id, LibraryEvent event) {
    MutexLock lock(&mutex_);
    return library_event_held(connection_id, event);
}

// Everything a connection holds on the network thread starts afresh here, at its accept and at its
// close: its intake record, its log budgets, its lane's cost in the queue (a new connection owes nothing
// of its id's) and the gate's counts.
bool IntakeGate::library_event_held(std::int32_t connection_id, LibraryEvent event) {
    intake_.erase(connection_id);
    reset_log_budgets(connection_id);
    if (event == LibraryEvent::accepted) {
        server.message_queue.forget_cost(connection_id);
        ++accepted_[connection_id];
        cut_off_.erase(connection_id);
        return true;
    }
    closed_through_[connection_id] = accepted_[connection_id];
    return cut_off_.erase(connection_id) == 0;
}

bool IntakeGate::spend_intake_budget_held(std::int32_t connection_id, std::size_t bytes) {
    return intake_[connection_id].traced_budget.take(static_cast<double>(bytes), TRACED_INTAKE_RATE,
                                                     server_milliseconds());
}

bool IntakeGate::spend_traced_budget(std::int32_t connection_id, std::size_t bytes) {
    MutexLock lock(&mutex_);
    return spend_intake_budget_held(connection_id, bytes);
}

bool IntakeGate::is_cut_off(std::int32_t connection_id) const {
    MutexLock lock(&mutex_);
    return cut_off_.count(connection_id) != 0;
}

void IntakeGate::opened(std::int32_t connection_id) {
    MutexLock lock(&mutex_);
    ++handled_[connection_id];
}

bool IntakeGate::is_open(std::int32_t connection_id) const {
    MutexLock lock(&mutex_);
    return open_held(connection_id);
}

bool IntakeGate::open_held(std::int32_t connection_id) const {
    const auto closed = closed_through_.find(connection_id);
    if (closed == closed_through_.end()) return true;
    const auto handled = handled_.find(connection_id);
    return handled != handled_.end() && handled->second > closed->second;
}

// The GUI thread handles the library's newest connection under the id, and it is open. (Tests that
// hand the GUI thread connections without the callback count only the GUI thread's side.)
bool IntakeGate::current_held(std::int32_t connection_id) const {
    const auto accepted = accepted_.find(connection_id);
    const auto handled = handled_.find(connection_id);
    const std::uint64_t library = accepted == accepted_.end() ? 0 : accepted->second;
    const std::uint64_t gui = handled == handled_.end() ? 0 : handled->second;
    return gui >= library && open_held(connection_id);
}

bool IntakeGate::cut_off(std::int32_t connection_id) {
    if (delivering_here_) {
        assert_delivering();
        cut_off_held(connection_id);
        return true;
    }
    MutexLock lock(&mutex_);
    if (!current_held(connection_id)) return false;
    cut_off_held(connection_id);
    return true;
}

void IntakeGate::cut_off_held(std::int32_t connection_id) {
    closed_through_[connection_id] = std::max(accepted_[connection_id], handled_[connection_id]);
    cut_off_.insert(connection_id);
    send_final_message(connection_id);
}

void IntakeGate::assert_delivering() const { assert(delivering_here_); }

std::uint32_t IntakeGate::address_in_delivery(std::int32_t connection_id) const {
    assert_delivering();
    const auto known = intake_.find(connection_id);
    return known == intake_.end() ? 0 : known->second.address;
}

void IntakeGate::stop() {
    {
        MutexLock lock(&mutex_);
        stopped_ = true;
    }
    // A delivery that began before is past its mutex but may still be waking the GUI thread.
    stop_waits_.store(true);
    for (int n = delivering_.load(); n != 0; n = delivering_.load()) delivering_.wait(n);
    stop_waits_.store(false);
}

bool IntakeGate::stopped() const {
    MutexLock lock(&mutex_);
    return stopped_;
}

void IntakeGate::reset() {
    MutexLock lock(&mutex_);
    accepted_.clear();
    closed_through_.clear();
    handled_.clear();
    cut_off_.clear();
    intake_.clear();
    stopped_ = false;
}

bool IntakeGate::queue_delivery(const std::uint8_t* bytes, int length, std::int32_t connection_id) {
    assert_delivering();
    std::uint32_t peer_address = 0;
    const bool local = bytes[0] == ZRP_MSG_TYPE_LM && length >= ZRP_LM_SIZE;
    if (is_staged_place(connection_id)) {
        // Not a connection yet: no budget of its own. Its report carries its address.
        if (local && read_field<std::uint16_t>(bytes, offsetof(ZRP_LOCAL_MESSAGE, event)) == ZRP_LOCAL_EVENT_STAGED &&
            server_env().peer_address != nullptr) {
            peer_address = server_env().peer_address(connection_id);
        }
    } else if (local) {
        const std::uint16_t event = read_field<std::uint16_t>(bytes, offsetof(ZRP_LOCAL_MESSAGE, event));
        if (is_close_event(event)) {
            // A connection that was cut off has had its close handled already.
            if (!library_event_held(connection_id, LibraryEvent::closed)) return false;
        } else if (event == ZRP_LOCAL_EVENT_ACCEPTED &&
                   read_field<std::uint32_t>(bytes, offsetof(ZRP_LOCAL_MESSAGE, err)) == 0) {
            library_event_held(connection_id, LibraryEvent::accepted);
            if (server_env().peer_address != nullptr) peer_address = server_env().peer_address(connection_id);
            intake_[connection_id].address = peer_address;
        }
    } else if (cut_off_.count(connection_id) != 0) {
        return false;
    } else if (server.settings.log_all_messages &&
               !spend_intake_budget_held(connection_id, static_cast<std::size_t>(length))) {
        // The library traces every token it reads: a client past its budget costs everybody that time.
        cut_off_in_delivery(connection_id, "more than its traced intake budget of bytes per second");
        return true;
    }

    // Local messages are never refused: every close must reach the records.
    // A staged connection says one message before it is named.
    const std::size_t limit =
        local || is_staged_place(connection_id) ? std::numeric_limits<std::size_t>::max() : INTAKE_BYTES_PER_CONNECTION;
    switch (server.message_queue.push_copy(bytes, length, connection_id, peer_address, limit)) {
        case MessageQueue::Push::queued:
            break;
        case MessageQueue::Push::over_limit:
            cut_off_in_delivery(connection_id, "more than " + std::to_string(INTAKE_BYTES_PER_CONNECTION) +
                                                   " bytes of its messages waiting to be handled");
            break;
        case MessageQueue::Push::failed:
            log_error("Failed to allocate memory to queue message");
            return false;
    }
    return true;
}

void on_network_message(void* message, int length, int conn_id, std::uint32_t /*context*/) {
    if (message == nullptr || length <= 0) return;
    bool queued = false;
    // The GUI thread is woken once the gate is released: its answer takes the gate next.
    intake_gate.deliver_unless_stopped(
        [&] { queued = intake_gate.queue_delivery(static_cast<const std::uint8_t*>(message), length, conn_id); },
        [&] {
            if (queued) wake_gui_thread();
        });
}

void IntakeGate::cut_off_in_delivery(std::int32_t connection_id, const std::string& reason) {
    assert_delivering();
    {
        // The line counts against the closed connection's address, whatever the thread was handling.
        const LoggingConnection logging(connection_id, address_in_delivery(connection_id));
        log_error("Connection %d cut off: %s", static_cast<int>(connection_id), reason.c_str());
    }
    cut_off_held(connection_id);
    // Its end, handled as a close: a close report queued behind the messages it delivered before (a
    // peer that ignores the final message is no longer heard).
    if (!server.message_queue.push(local_message(ZRP_LOCAL_EVENT_CLOSE, connection_id))) {
        log_error("Failed to allocate memory to queue message");
    }
}

void wake_gui_thread() {
    if (server.view->has_message_loop() && server.message_queue.claim_wake()) {
        server.view->post_queued_messages();
    }
}

}  // namespace arbitrix
