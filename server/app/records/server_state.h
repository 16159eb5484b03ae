// The server's own records, apart from the game state: one record per client connection (connection.h)
// and per power, the settings of the run, the incoming-message queue (message_queue.h) and the values that track the
// game's progress, the stored messages of past turns and the deadline clock.
//
// All of it is one process-wide value, server. Apart from server.message_queue (which locks itself) and
// the status view's post_queued_messages, it is read and written on the GUI thread only and takes no
// lock; what the network thread touches besides is behind the intake gate (intake_gate.h).
#ifndef ARBITRIX_APP_SERVER_STATE_H
#define ARBITRIX_APP_SERVER_STATE_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "client_limits.h"
#include "connection.h"
#include "game_state.h"
#include "message_queue.h"
#include "rate.h"
#include "server_env.h"
#include "settings.h"
#include "status_view.h"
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
    std::int32_t units = 0;    // on the board plus dislodged, counted when NOW is built
    std::int32_t centres = 0;  // counted when SCO is built
    // What the power does and counts in one phase, made afresh by start_turn: a count a phase is a field
    // here and a line there.
    bool orders_done = false;                  // the orders of the current phase are complete
    bool go_flag = false;                      // the power lets the phase be processed
    bool draw_requested = false;               // asked for a draw of all survivors this turn
    std::set<std::set<Token>> draw_proposals;  // partial draws proposed this turn
    // Guessing the passcode (see reclaim.h): from all addresses together, and by the address the IAMs
    // came from.
    PasscodeGuesses all_guesses;
    AddressTable<PasscodeGuesses> passcode_guesses{PASSCODE_GUESS_ADDRESSES};

    // A new phase (start_of_turn): orders as complete as the game state says (complete_orders), the go
    // flag set, no draw requested or proposed.
    void start_turn(bool complete_orders) {
        orders_done = complete_orders;
        go_flag = true;
        draw_requested = false;
        draw_proposals.clear();
    }
};

using PowerMap = std::map<Token, PowerRecord>;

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
    // The library's staged connections that have said their first message, by place (slots.h); the
    // admitted ones whose ACCEPTED has not been handled yet, oldest first; the stage's room last told
    // the library (-1 none yet).
    std::map<std::int32_t, StagedConnection> staged;
    std::deque<std::int32_t> admitted_places;
    std::int32_t told_stage_room = -1;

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

}  // namespace arbitrix

#endif
