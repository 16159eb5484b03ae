// StatusView: what the server's logic asks of its status dialog. The dialog implements it; without a
// dialog (tests, tools) ServerState::main_dialog is null or a view that records the calls.
//
// Game logic never depends on what the list shows: a missing row is reported and the records still
// change. Every operation but post_queued_messages runs on the GUI thread.
#ifndef ARBITRIX_APP_STATUS_VIEW_H
#define ARBITRIX_APP_STATUS_VIEW_H

#include <string_view>

namespace arbitrix {

class StatusView {
public:
    virtual ~StatusView() = default;

    // Network thread: wake the GUI thread to drain server.message_queue (window message WM_QUEUED_MESSAGES).
    // Must not block and must be harmless once the dialog has ended.
    virtual void post_queued_messages() {}
    // The dialog has ended: queued messages are no longer routed.
    virtual bool ended() const { return false; }

    // The list of connections; each row carries its connection id.
    // Adds or refreshes the row of a connection from its ClientRecord.
    virtual void update_client_row(int /*connection_id*/) {}
    // The last row carrying the id, or -1.
    virtual int find_client_row(int /*connection_id*/) const { return -1; }
    virtual void delete_row(int /*row*/) {}
    // Makes the row carry another connection id.
    virtual void set_row_connection_id(int /*row*/, int /*connection_id*/) {}
    // Deletes every row that carries the id.
    virtual void delete_client_rows(int /*connection_id*/) {}

    // Shows the number of players still needed before the game.
    virtual void show_players_required(int /*count*/) {}
    // The Pause button's text ("&Pause" or "&Resume").
    virtual void set_pause_button_text(std::string_view /*text*/) {}

    // Runs the game summary modally until the operator closes it.
    virtual void show_summary() {}
    // Closes the status dialog as its Exit button does: OFF to every introduced client, one second's
    // wait, the dialog ends.
    virtual void close_server() {}
};

}  // namespace arbitrix

#endif
