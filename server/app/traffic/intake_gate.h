// The intake gate: everything of the server the library's network thread touches, behind one mutex.
//
// Threads: the network thread runs the library's callback (on_network_message) and nothing else of
// the server. The callback holds the gate's mutex while it works: it reads the library's accepts and
// closes (on_library_event: the gate's counts, the traced intake budget and the log budgets of the
// connection start afresh there, in one place, and a new connection owes nothing of its id's intake
// cost), spends the traced intake budget (the GUI thread spends it too, for a relay's copies), cuts off a connection
// past an intake limit (cut_off_in_delivery) and copies the message into server.message_queue (which
// locks itself). Besides the gate it touches only what locks itself (the queue, the log writer) and
// what is set before the library starts and never changed while it runs (server.settings, the send
// and peer address functions, the status view's post_queued_messages). The GUI thread takes the same
// mutex for every send (send_if_open) and close (close_connection), so no close report slips in
// between its check and the hand-over to the library; everything else of the server is the GUI
// thread's. No lock is taken while the gate's mutex is held but the queue's, the log writer's and the
// library's own (in its send); none of them calls back into the gate.
//
// The library hands a closed connection's id to the next connection as soon as it has reported the
// close to the callback, while the GUI thread may still be answering messages of the old connection.
// So the gate counts the connections of each id: those the callback was told were accepted, the one
// of them that was last reported closed, and those whose ACCEPTED the GUI thread has handled. The GUI
// thread may send under an id only while the connection it handles is newer than the last one
// closed; a send for an id that is closed is dropped. An id never reported closed is open.
//
// A connection the server closed is cut off at once: the network thread drops everything else it
// delivers for it until the library reports its end.
//
// Stopping (the program's end) makes the callback drop every delivery, and it touches nothing else
// once stop() has returned.
#ifndef ARBITRIX_APP_INTAKE_GATE_H
#define ARBITRIX_APP_INTAKE_GATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "rate.h"
#include "thread_annotations.h"
#include "zrplink.h"

namespace arbitrix {

// A field of one of the library's raw messages (ZRP_LOCAL_MESSAGE, ZRP_ERROR_MESSAGE) at its offset;
// the copy the queue holds need not be aligned for it.
template <typename T>
T read_field(const std::uint8_t* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// What the library reports of a connection's life: its accept, and its close (a read or write error
// or a close).
enum class LibraryEvent { accepted, closed };

// A connection id above the slots' is a place of the library's stage (zrplink.h): a connection that has
// said its first message and waits for the server to name it, not a connection of the server's.
inline bool is_staged_place(std::int32_t connection_id) {
    return connection_id >= ZRP_STAGED_PLACE_FIRST && connection_id < ZRP_STAGED_PLACE_FIRST + 64;
}

class IntakeGate {
public:
    // Network thread: the library accepted a new connection under the id, or reported it closed. The
    // connection's state on the network thread (the gate's counts, its traced intake budget, its log
    // budgets) is made afresh, so the next connection under the id inherits nothing of it. False for
    // the close of a connection that was cut off: its close was handled already (as the cut-off's),
    // and the GUI thread is not to hear of it again.
    bool on_library_event(std::int32_t connection_id, LibraryEvent event) EXCLUDES(mutex_);
    bool is_cut_off(std::int32_t connection_id) const EXCLUDES(mutex_);
    // GUI thread, while every message is logged: what the server writes and traces for a message of
    // the connection beyond its own bytes (a relay's copies) is spent from its traced intake budget;
    // false, spending nothing, when that would take it past the budget.
    bool spend_traced_budget(std::int32_t connection_id, std::size_t bytes) EXCLUDES(mutex_);
    // GUI thread, handling ACCEPTED: what it handles under the id from here on is the next connection's.
    void opened(std::int32_t connection_id) EXCLUDES(mutex_);
    bool is_open(std::int32_t connection_id) const EXCLUDES(mutex_);
    // Calls send() under the gate's mutex when the id is open; false, without calling it, when closed.
    template <typename Send>
    bool send_if_open(std::int32_t connection_id, Send&& send) EXCLUDES(mutex_) {
        MutexLock lock(&mutex_);
        if (!open_held(connection_id)) return false;
        send();
        return true;
    }
    // The same for several ids in one hold of the mutex: calls send(open_ids, open_count) once with
    // those of the count ids that are open, in their order (open_ids has room for count), unless none
    // is; the result is open_count.
    template <typename Send>
    std::size_t send_to_open(const std::int32_t* ids, std::size_t count, std::int32_t* open_ids, Send&& send)
        EXCLUDES(mutex_) {
        MutexLock lock(&mutex_);
        std::size_t open_count = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (open_held(ids[i])) open_ids[open_count++] = ids[i];
        }
        if (open_count > 0) send(static_cast<const std::int32_t*>(open_ids), open_count);
        return open_count;
    }
    // Runs deliver() under the gate's mutex unless stopped, then woken() once the mutex is released
    // (the wake-up of the thread that takes the gate next); false, running neither, when stopped.
    // deliver() runs as the network thread's delivery (cut_off_in_delivery cuts off).
    template <typename Deliver, typename Woken>
    bool deliver_unless_stopped(Deliver&& deliver, Woken&& woken) EXCLUDES(mutex_) {
        {
            MutexLock lock(&mutex_);
            if (stopped_) return false;
            delivering_.fetch_add(1);
            delivering_here_ = true;
            deliver();
            delivering_here_ = false;
        }
        woken();
        if (delivering_.fetch_sub(1) == 1 && stop_waits_.load()) delivering_.notify_all();
        return true;
    }
    // From here on no delivery runs; one that runs now (its wake-up included) has ended when this
    // returns. Not from within a delivery.
    void stop() EXCLUDES(mutex_);
    bool stopped() const EXCLUDES(mutex_);
    // Back to the start: every id open, nothing cut off, no intake spent, not stopped. For tests.
    void reset() EXCLUDES(mutex_);
    // close_connection's part under the gate: the connection is cut off and its final message handed to
    // the library; false, doing neither, when the GUI thread closes a connection the library has
    // reported closed already. In a delivery the mutex is held already, and the connection is the
    // library's own (the callback runs before the library can give its id out again).
    bool cut_off(std::int32_t connection_id);

private:
    friend void on_network_message(void* message, int length, int conn_id, std::uint32_t context);

    // The callback's work, in a delivery. True when the GUI thread is to be woken for what it queued.
    bool queue_delivery(const std::uint8_t* bytes, int length, std::int32_t connection_id);
    bool library_event_held(std::int32_t connection_id, LibraryEvent event) REQUIRES(mutex_);
    // The connection hands the server a message of bytes while every message is logged; false when
    // that takes it past its traced intake budget.
    bool spend_intake_budget_held(std::int32_t connection_id, std::size_t bytes) REQUIRES(mutex_);
    // A connection past an intake limit, in a delivery: one errorlog.txt line, "Connection N cut off:
    // reason", charged to its address; it is cut off (cut_off_held) and a close report is queued for
    // the GUI thread, which handles it as the library's.
    void cut_off_in_delivery(std::int32_t connection_id, const std::string& reason);
    void cut_off_held(std::int32_t connection_id) REQUIRES(mutex_);
    bool open_held(std::int32_t connection_id) const REQUIRES(mutex_);
    bool current_held(std::int32_t connection_id) const REQUIRES(mutex_);
    // This thread is in a delivery, which holds the mutex: for where the analysis cannot follow it (a
    // delivery's lambda, cut_off_in_delivery).
    void assert_delivering() const ASSERT_CAPABILITY(mutex_);
    // In a delivery: the peer's address of the library's newest connection under the id (0: unknown).
    std::uint32_t address_in_delivery(std::int32_t connection_id) const;

    mutable Mutex mutex_;
    std::map<std::int32_t, std::uint64_t> accepted_ GUARDED_BY(mutex_);        // network thread's count per id
    std::map<std::int32_t, std::uint64_t> closed_through_ GUARDED_BY(mutex_);  // the count when the last close came
    std::map<std::int32_t, std::uint64_t> handled_ GUARDED_BY(mutex_);         // the GUI thread's count per id
    std::set<std::int32_t> cut_off_ GUARDED_BY(mutex_);
    // What a connection holds on the network thread beyond the counts, by connection id (the library's
    // slots, few): made afresh at its accept and dropped at its close (library_event_held), so a new
    // per-connection count of the callback is a field here.
    struct ConnectionIntake {
        TokenBucket traced_budget;  // its traced intake budget
        // The peer's address as the library gave it at accept (what a cut-off's error line is charged
        // to); 0 when unknown.
        std::uint32_t address = 0;
    };
    std::map<std::int32_t, ConnectionIntake> intake_ GUARDED_BY(mutex_);
    bool stopped_ GUARDED_BY(mutex_) = false;
    std::atomic<int> delivering_{0};       // deliveries begun under the mutex and not yet ended
    std::atomic<bool> stop_waits_{false};  // stop() waits for delivering_ to reach 0
    // This thread runs a delivery (and holds the mutex): the network thread, or a test standing in
    // for it.
    static inline thread_local bool delivering_here_ = false;
};

// The one gate. Never destroyed, and apart from server: a library thread that outlived its stop may
// still call the callback, which then finds the gate stopped.
extern IntakeGate& intake_gate;

// The library's message callback (ZRP_MESSAGE_CALLBACK), on the network thread: copies the whole raw
// message into server.message_queue and wakes the GUI thread with WM_QUEUED_MESSAGES through the status
// view (one post until the GUI thread takes it), once the gate is released. An accept or close report
// goes to on_library_event first. A message of a connection cut off is dropped, as is one that takes
// its connection past an intake limit: more than INTAKE_BYTES_PER_CONNECTION waiting, or (while every
// message is logged) more than its traced intake budget; the connection is then cut off. Nothing once
// the gate has stopped. context is unused.
void on_network_message(void* message, int length, int conn_id, std::uint32_t context);

// Wakes the GUI thread for the queued messages (the status view's post), unless a wake-up is on its way
// or there is no message loop. Either thread; never under the gate's mutex.
void wake_gui_thread();

}  // namespace arbitrix

#endif
