// StatusView: what the server's logic shows of itself, and the one way it reaches its status dialog.
// ServerState::view is never null: the status dialog while it runs, else StatusView::none(),
// which shows nothing (tests install views that record the calls).
//
// The logic tells the view about clients by connection id only; what the view shows of a client it
// reads from the client's records. Game logic never depends on what the view shows: the records change
// whatever it holds. Every operation but post_queued_messages and has_message_loop runs on the GUI thread.
#ifndef ARBITRIX_APP_STATUS_VIEW_H
#define ARBITRIX_APP_STATUS_VIEW_H

#include <cstdint>
#include <optional>

#include "token.h"

namespace arbitrix {

// The deadline clock as the status view shows it.
struct DeadlineShown {
    // No deadline runs (none in this phase, or the game is over); one counts down; one stands still.
    enum class Clock { none, running, paused };
    Clock clock = Clock::none;
    // The seconds left, on the countdown's ticks; without them the countdown keeps what it shows.
    std::optional<std::int32_t> remaining;
};

class StatusView {
public:
    virtual ~StatusView() = default;

    // The view that shows nothing and has no message loop.
    static StatusView& none();

    // Network thread: wake the GUI thread to drain server.message_queue (window message
    // WM_QUEUED_MESSAGES). Must not block and must be harmless once the dialog has ended.
    virtual void post_queued_messages() = 0;
    // Whether a message loop takes the wake-ups of post_queued_messages. With one, the intake works
    // through the queue a batch at a time; without one, nothing else waits and the whole queue goes.
    virtual bool has_message_loop() const = 0;
    // The dialog has ended, or is closing (its OFF broadcast is out): queued messages are no longer
    // routed.
    virtual bool ended() const = 0;

    // The clients, by connection id.
    // A connection was accepted; its record is in server.clients.
    virtual void client_added(int connection_id) = 0;
    // What the client's records say of it changed (name, version, map, orders, power).
    virtual void client_changed(int connection_id) = 0;
    // The client's record moved to another id: a player departed (to its negative id), or a new
    // connection took a departed player's power back (from the negative id).
    virtual void client_renumbered(int from_id, int to_id) = 0;
    // The client is no longer shown under the id: its record is gone, or (a reclaim) the connection
    // takes over a departed player's record, which is then renumbered to it.
    virtual void client_removed(int connection_id) = 0;

    // The players still needed before the game.
    virtual void show_players_required(int count) = 0;
    // The game starts: the view shows the game and starts counting its deadlines down.
    virtual void show_game_view() = 0;
    // A new turn: every client shown anew, and the turn.
    virtual void show_turn(int year, Token season) = 0;
    // The deadline clock started, ticked, was paused or resumed, or stopped: the view shows its
    // caption, its countdown and the Pause button accordingly.
    virtual void show_deadline(const DeadlineShown& deadline) = 0;

    // Runs the game summary modally until the operator closes it.
    virtual void show_summary() = 0;
    // Closes the status dialog as its Exit button does: OFF to every introduced client, one second's
    // wait, the dialog ends.
    virtual void close_server() = 0;

    // The library could not open its listening socket (error: the platform layer's code). Here an
    // error log line with the code; the status dialog tells the operator the address, the port and
    // the reason.
    virtual void listen_failed(int error);
};

// A status view that shows each client as a row of a list, the row carrying the client's connection
// id: the client events as operations on its rows, which the view provides.
//
// From show_game_view on the rows are the game view's, where every client has its row, so a row
// missing for a client that is renumbered (which happens only then) or removed is reported in the error
// log ("ListCtrl entry not found for connection"); the records have changed all the same. Before the
// game a client removed takes every row of its id with it, and none is nothing to report.
class ClientRowsView : public StatusView {
public:
    void client_added(int connection_id) override { update_client_row(connection_id); }
    void client_changed(int connection_id) override { update_client_row(connection_id); }
    void client_renumbered(int from_id, int to_id) override;
    void client_removed(int connection_id) override;
    // The rows become the game view's: game_view_shown() from here on, and show_game_rows shows them.
    void show_game_view() final;

    // Adds or refreshes the row of a connection from its records; nothing when it has no record.
    virtual void update_client_row(int connection_id) = 0;
    // The last row carrying the id, or -1.
    virtual int find_client_row(int connection_id) const = 0;
    virtual void delete_row(int row) = 0;
    // Makes the row carry another connection id.
    virtual void set_row_connection_id(int row, int connection_id) = 0;
    // Deletes every row that carries the id.
    virtual void delete_client_rows(int connection_id) = 0;

protected:
    // The game has started: the rows are the game view's.
    bool game_view_shown() const { return game_view_shown_; }
    // Shows every client anew as the game view's rows.
    virtual void show_game_rows() = 0;

private:
    bool game_view_shown_ = false;
};

}  // namespace arbitrix

#endif
