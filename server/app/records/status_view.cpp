/*
 * Supplies the default listen_failed, the do-nothing view behind none(), and ClientRowsView's
 * renumber and remove logic over the row operations its subclasses provide. The game_view_shown_
 * flag, set by show_game_view, decides between deleting every row of an id without a report and
 * deleting the last row found, reporting its absence.
 */
#include "status_view.h"

#include "logs.h"

namespace arbitrix {

void StatusView::listen_failed(int error) { log_error("Failed to listen. Error code %d", error); }

namespace {

// The status view with no dialog behind it.
class NoStatusView final : public StatusView {
public:
    void post_queued_messages() override {}
    // Without a message loop the intake drains the whole queue at once; never ended, so queued
    // messages keep being routed.
    bool has_message_loop() const override { return false; }
    bool ended() const override { return false; }
    void client_added(int) override {}
    void client_changed(int) override {}
    void client_renumbered(int, int) override {}
    void client_removed(int) override {}
    void show_players_required(int) override {}
    void show_game_view() override {}
    void show_turn(int, Token) override {}
    void show_deadline(const DeadlineShown&) override {}
    void show_summary() override {}
    void close_server() override {}
};

void report_missing_row() { log_error("ListCtrl entry not found for connection"); }

}  // namespace

StatusView& StatusView::none() {
    // One function-local instance, built on the first call and living to program end, so the
    // reference stays valid.
    static NoStatusView view;
    return view;
}

void ClientRowsView::client_renumbered(int from_id, int to_id) {
    const int row = find_client_row(from_id);
    if (row != -1) {
        set_row_connection_id(row, to_id);
    } else {
        report_missing_row();
    }
    // This runs even when no row was found, so the row is added or refreshed from the record now
    // under to_id.
    update_client_row(to_id);
}

void ClientRowsView::show_game_view() {
    game_view_shown_ = true;
    show_game_rows();
}

void ClientRowsView::client_removed(int connection_id) {
    if (!game_view_shown_) {
        delete_client_rows(connection_id);
        return;
    }
    const int row = find_client_row(connection_id);
    if (row != -1) {
        delete_row(row);
    } else {
        report_missing_row();
    }
}

}  // namespace arbitrix
