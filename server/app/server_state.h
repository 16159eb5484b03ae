// The server's own records, apart from the game state: one record per client connection and per power,
// the settings of the run, the incoming-message queue and the values that track the game's progress,
// the stored messages of past turns and the deadline clock.
//
// All of it is one process-wide value, server, beside the connection gate. Apart from
// server.message_queue and connection_gate (which lock themselves) and the status view's
// post_queued_messages, it is read and written on the GUI thread only and takes no lock.
#ifndef ARBITRIX_APP_SERVER_STATE_H
#define ARBITRIX_APP_SERVER_STATE_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "budget_types.h"
#include "client_limits.h"
#include "game_state.h"
#include "relay_shares.h"
#include "status_view.h"
#include "time_notices.h"
#include "token.h"
#include "token_seq.h"
#include "turn_results.h"

namespace arbitrix {

// The settings of one run, written together by the setup dialog before the library starts and never
// changed afterwards. Zero and empty until then.
struct ServerSettings {
    std::int32_t server_port = 0;  // as typed (atoi); the low 16 bits are used
    bool show_power_assignments = false;
    bool log_all_messages = false;  // the message log, the library's connection logs and trace
    std::string variant_name;
    std::int32_t press_level = 0;  // any value levels.txt gives, also below -1
    bool movement_deadline_on = false;
    std::int32_t movement_deadline_seconds = 0;  // 1 to 8191 when on, -1 when off
    bool retreat_deadline_on = false;
    std::int32_t retreat_deadline_seconds = 0;
    bool adjustment_deadline_on = false;
    std::int32_t adjustment_deadline_seconds = 0;
    bool deadline_stops_on_disconnection = false;  // only announced
    bool allow_any_orders = false;
    bool allow_partial_draws = false;
    bool no_press_during_retreats = false;
    bool no_press_during_adjustments = false;
    bool no_press_before_deadline_on = false;
    std::int32_t no_press_before_deadline_seconds = 0;
    bool allow_admin_messages = false;
    bool server_admin_messages = false;  // only together with allow_admin_messages
};

// One connection's budget of its slot (budgets.h), on the GUI thread; times from server_milliseconds.
// The network thread's part of a connection's budgets (its traced intake) is kept beside the callback
// and reset at the same accept and close (reset_connection_budgets).
struct ConnectionBudget {
    std::int64_t accepted_ms = 0;   // the library's ACCEPTED handled
    std::int64_t handshake_ms = 0;  // its IM handled; 0 before
    // Its first NME or OBS accepted: a client that has not accepted the map waits from here; 0 before.
    std::int64_t joined_ms = 0;
    bool heard = false;  // a game message of it handled
    // Accepted into one of the slots kept for the players the game still needs (see budgets.h).
    bool reserved_slot = false;
    // Refused a seat as an observer (OBS, or YES ( MAP ) without NME or OBS): when a connection waits
    // for a slot, it goes first; from then, in server_milliseconds.
    std::int64_t refused_seat_ms = 0;
    // The server closed it for a limit; its close report is on its way.
    bool closing = false;
};

// One client connection; the value of ServerState::clients, keyed by connection id.
struct ClientRecord {
    bool joined = false;                  // introduced itself with NME or OBS
    bool player = false;                  // a player (NME); clear for observers and clients not yet introduced
    std::string name;                     // "Connection %d" until NME names it; "Observer" after OBS
    std::string version;                  // from NME; empty until then and for observers
    bool map_ready = false;               // accepted the map with YES ( MAP )
    Token power;                          // the power the player holds; Token 0 when none
    bool departed = false;                // the connection closed during the game; the record lives under a negative id
    std::set<std::int32_t> time_notices;  // seconds before a deadline at which to send TME, ascending
    // Drawn from ServerState::next_client_serial at accept and kept for the record's life (also while
    // departed): the library hands a closed connection's id to the next connection, and this tells the
    // two apart.
    std::uint64_t serial = 0;
    // The peer's IPv4 address (network byte order) as the library gave it at accept; 0 when unknown.
    std::uint32_t address = 0;
    // What the connection has spent of its slot's budget (see budgets.h); made fresh with the record at
    // the connection's accept and gone with it at its close.
    ConnectionBudget budget;
    // What each sender has recently made the server relay to this client (relays.h).
    RelayShares relays;
};

// Wrong passcodes given in IAM for one power since the power was last reclaimed (from one address, or
// from all together), and the instant (server_now) before which the power takes no IAM from them.
struct PasscodeGuesses {
    std::int32_t wrong_passcodes = 0;
    std::time_t locked_until = 0;
};

// One power of the running game; the value of ServerState::powers, keyed by the power's token.
struct PowerRecord {
    std::int32_t connection_id = 0;  // the holder's connection id; negative while the holder is departed
    std::int32_t passcode = 0;       // 0 to 8191, drawn at the start; reclaims the power after a departure
    bool eliminated = false;         // neither units nor supply centres
    std::int32_t year_eliminated = 0;
    bool orders_done = false;                  // the orders of the current phase are complete
    bool go_flag = false;                      // the power lets the phase be processed
    std::int32_t units = 0;                    // on the board plus dislodged, counted when NOW is built
    std::int32_t centres = 0;                  // counted when SCO is built
    bool draw_requested = false;               // asked for a draw of all survivors this turn
    std::set<std::set<Token>> draw_proposals;  // partial draws proposed this turn
    // Guessing the passcode (see reclaim.h): from all addresses together, and by the address the IAMs
    // came from.
    PasscodeGuesses all_guesses;
    AddressTable<PasscodeGuesses> passcode_guesses{PASSCODE_GUESS_ADDRESSES};
};

using ClientMap = std::map<std::int32_t, ClientRecord>;
using PowerMap = std::map<Token, PowerRecord>;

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
    mutable std::mutex mutex_;
    std::map<std::int32_t, Lane> lanes_;
    std::set<std::int32_t> waiting_;  // the lanes with records waiting
    std::uint64_t delivered_ = 0;     // the records pushed so far: the next one's place
    std::size_t size_ = 0;
    std::atomic<bool> wake_pending_{false};
};

// Which connection ids the server may still send to, and which it stopped listening to.
//
// The library hands a closed connection's id to the next connection as soon as it has reported the
// close to the callback, while the GUI thread may still be answering messages of the old connection.
// So the gate counts the connections of each id: those the callback was told were accepted, the one
// of them that was last reported closed, and those whose ACCEPTED the GUI thread has handled. The GUI
// thread may send under an id only while the connection it handles is newer than the last one
// closed; a send for an id that is closed is dropped. An id never reported closed is open. The check
// and the hand-over to the library happen under the gate's mutex, which the callback also holds, so
// that no close slips in between.
//
// A connection the server cut off (over its intake limit) is closed at once, and the network thread
// drops everything else it delivers for it until the library reports its end.
//
// Stopping (the program's end) makes the callback drop every delivery, and it touches nothing else
// once stop() has returned.
class ConnectionGate {
public:
    // Network thread, from the callback: the library accepted a new connection under the id.
    void library_accepted(std::int32_t connection_id);
    // Network thread, from the callback: the library reported the connection closed. True when it had
    // been cut off (its close was already handled as the cut-off's).
    bool library_closed(std::int32_t connection_id);
    // Network thread: the server stops listening to the connection and sends it nothing more.
    void cut_off(std::int32_t connection_id);
    bool is_cut_off(std::int32_t connection_id) const;
    // GUI thread, handling ACCEPTED: what it handles under the id from here on is the next connection's.
    void opened(std::int32_t connection_id);
    bool is_open(std::int32_t connection_id) const;
    // GUI thread: the server closes the connection it handles under the id. When that connection is
    // still the library's own (none newer accepted, none closed), it is cut off as above and send() runs
    // under the gate's mutex (the final message); true. False, without calling send(), when the library
    // has reported it closed already: its close report is then on its way to the GUI thread.
    template <typename Send>
    bool close_if_current(std::int32_t connection_id, Send&& send) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!current_locked(connection_id)) return false;
        closed_through_[connection_id] = std::max(accepted_[connection_id], handled_[connection_id]);
        cut_off_.insert(connection_id);
        send();
        return true;
    }
    // Calls send() under the gate's mutex when the id is open; false, without calling it, when closed.
    template <typename Send>
    bool send_if_open(std::int32_t connection_id, Send&& send) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!open_locked(connection_id)) return false;
        send();
        return true;
    }
    // Runs deliver() under the gate's mutex unless stopped, then woken() once the mutex is released
    // (the wake-up of the thread that takes the gate next); false, running neither, when stopped.
    template <typename Deliver, typename Woken>
    bool deliver_unless_stopped(Deliver&& deliver, Woken&& woken) {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (stopped_) return false;
            delivering_.fetch_add(1);
            deliver();
        }
        woken();
        if (delivering_.fetch_sub(1) == 1 && stop_waits_.load()) delivering_.notify_all();
        return true;
    }
    // From here on no delivery runs; one that runs now (its wake-up included) has ended when this
    // returns. Not from within a delivery.
    void stop();
    bool stopped() const;
    // Back to the start: every id open, nothing cut off, not stopped. For tests.
    void reset();

private:
    bool open_locked(std::int32_t connection_id) const;
    bool current_locked(std::int32_t connection_id) const;

    mutable std::recursive_mutex mutex_;
    std::map<std::int32_t, std::uint64_t> accepted_;        // network thread's count per id
    std::map<std::int32_t, std::uint64_t> closed_through_;  // the count when the last close came
    std::map<std::int32_t, std::uint64_t> handled_;         // the GUI thread's count per id
    std::set<std::int32_t> cut_off_;
    bool stopped_ = false;
    std::atomic<int> delivering_{0};       // deliveries begun under the mutex and not yet ended
    std::atomic<bool> stop_waits_{false};  // stop() waits for delivering_ to reach 0
};

// The source of the game start's shuffle and passcodes: a number uniformly drawn from 0 to bound - 1.
using RandomBelow = std::function<std::uint32_t(std::uint32_t bound)>;

// The server's process-wide values: the one instance is server.
struct ServerState {
    ServerSettings settings;
    // The network thread's hand-over to the GUI thread; the only member the network thread touches.
    MessageQueue message_queue;

    ClientMap clients;  // ascending id: departed records (negative ids) come first
    PowerMap powers;    // ascending token; filled once at the game start
    std::int32_t next_departed_id = -1;
    std::uint64_t next_client_serial = 1;  // the serial of the next accepted connection

    // The status dialog, or the view that shows nothing; never null. Set before the library starts.
    StatusView* view = &StatusView::none();
    // The game start's random source; empty draws from the operating system's secure generator.
    RandomBelow random_below;
    bool server_started = false;

    TokenSeq mdf_message;
    TokenSeq variant_options;
    TokenSeq observer_hlo;
    TurnResults results_by_turn;  // the ORD messages of every processed turn (turn_results.h)
    std::map<Turn, TokenSeq> now_by_turn;
    std::map<Turn, TokenSeq> sco_by_turn;
    Turn initial_turn{1901, SPR};
    std::int32_t powers_in_variant = 0;

    bool game_running = false;
    bool game_over = false;
    bool solo_declared = false;
    Token solo_power;
    bool draw_declared = false;
    bool partial_draw_declared = false;
    std::set<Token> partial_draw_powers;

    std::time_t deadline = 0;  // calendar time in whole seconds; keeps the last instant set
    bool deadline_running = false;
    bool deadline_paused = false;
    std::int32_t paused_remaining = 0;        // seconds left while paused
    PendingTimeNotices pending_time_notices;  // the notices still to send in this phase (time_notices.h)
};

extern ServerState server;
// The game state of the one game this process runs, beside the server's records and with the same rules
// (GUI thread only). The game library's functions are handed it.
extern GameState game;
// Never destroyed, and apart from server: a library thread that outlived its stop may still call the
// callback, which then finds the gate stopped.
extern ConnectionGate& connection_gate;

// Back to the state of process start, for tests and tools: a fresh ServerState (default settings, no
// records, an empty queue, the view that shows nothing, no send function, the secure random source), an
// open gate, and a fresh
// game state (every Province blank), as the game is the server's too. The log files are not touched.
void reset_server_state();

// The current calendar time in whole seconds, from ServerEnv::clock.
std::time_t server_now();
// The steady clock in milliseconds, from ServerEnv::milliseconds.
std::int64_t server_milliseconds();

}  // namespace arbitrix

#endif
