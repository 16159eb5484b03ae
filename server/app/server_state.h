// The server's own records, apart from the game state: one record per client connection (connection.h)
// and per power, the settings of the run, the incoming-message queue and the values that track the
// game's progress, the stored messages of past turns and the deadline clock.
//
// All of it is one process-wide value, server. Apart from server.message_queue (which locks itself) and
// the status view's post_queued_messages, it is read and written on the GUI thread only and takes no
// lock; what the network thread touches besides is behind the intake gate (intake_gate.h).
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
#include <set>
#include <string>
#include <utility>

#include "client_limits.h"
#include "connection.h"
#include "game_state.h"
#include "rate.h"
#include "settings.h"
#include "status_view.h"
#include "thread_annotations.h"
#include "time_notices.h"
#include "token.h"
#include "token_seq.h"
#include "turn_results.h"

namespace arbitrix {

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
    mutable Mutex mutex_;
    std::map<std::int32_t, Lane> lanes_ GUARDED_BY(mutex_);
    std::set<std::int32_t> waiting_ GUARDED_BY(mutex_);  // the lanes with records waiting
    std::uint64_t delivered_ GUARDED_BY(mutex_) = 0;     // the records pushed so far: the next one's place
    std::size_t size_ GUARDED_BY(mutex_) = 0;
    std::atomic<bool> wake_pending_{false};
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
