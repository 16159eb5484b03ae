// The status dialog: the server's main window for the whole run. It lists every connection with its
// state, shows the players still needed before the game and the turn during it, counts the phase
// deadline down, and lets the operator sort the list, open a connection's details, pause the deadline
// and leave.
//
// Its initialisation is the program's start-up: the setup dialog, the variant, the status list, the
// protocol library in server mode listening on the first IPv4 address of the host's name. The library
// reports a failed listen only: a second after the request the dialog decides. With no failure
// reported it prints "Listening on ADDRESS port PORT" on standard output (and, for a loopback address,
// that only this machine can connect); a failure (no address for the name, the port taken, no
// permission) is told on standard error and in a message box over the dialog, which then stays for
// the operator's Exit; the error log has its line at once. Closing it (Exit, Escape, the
// close box, a failed start-up or the end of the game) sends OFF to every introduced client, waits a
// second on its timers, the dialog staying live, and ends the dialog; the application then stops the
// library and closes the logs. The library and the host are reached through server_env().
//
//     install_server_env(program_env());
//     MainDialog status;          // the real start-up: GameSetupDialog, load_variant
//     status.run_modal();
//     if (server.server_started) server_env().stop(5000);
//
// GUI thread only, apart from post_queued_messages (the library's network thread).
#ifndef ARBITRIX_APP_MAIN_DIALOG_H
#define ARBITRIX_APP_MAIN_DIALOG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "deadlines.h"
#include "server_state.h"
#include "status_view.h"
#include "ui.h"
#include "variant_loader.h"

namespace arbitrix {

class ConnectionInfoDialog;
class GameSummaryDialog;

// Dialog resource 102.
const ui::DialogResource& main_dialog_resource();

// The window timer that counts the deadline down, and its period.
inline constexpr int COUNTDOWN_TIMER_ID = 100;
inline constexpr unsigned COUNTDOWN_PERIOD_MS = 250;
// The one-shot timer after the listen request: the library reports a failed listen only, so the
// server takes it to listen when no failure has come within this time (ServerStartup's default).
inline constexpr int LISTEN_TIMER_ID = 101;
inline constexpr unsigned LISTEN_CONFIRM_MS = 1000;

// The line printed once the server listens; for a loopback address it says that only this machine
// can connect, there.
std::string listening_text(const std::string& address, int port);
// What the operator is told of a listen that failed with the platform layer's error code: the
// address, the port and the system's reason.
std::string listen_failure_text(const std::string& address, int port, int error);

// At closing, after ServerStartup::close_wait_ms, how long the dialog waits at most for the library to
// write out what it holds for the clients, and how often it looks.
inline constexpr unsigned CLOSE_DRAIN_MS = 4000;
inline constexpr unsigned CLOSE_DRAIN_POLL_MS = 20;
// The closing's timers: the one-shot close wait, then the drain.
inline constexpr int CLOSE_WAIT_TIMER_ID = 102;
inline constexpr int CLOSE_DRAIN_TIMER_ID = 103;
// The rows of the clients whose records changed are brought up to date on this one-shot timer, at
// most once a paint interval, however many messages changed them in between.
inline constexpr int ROWS_TIMER_ID = 104;
inline constexpr unsigned ROWS_PAINT_INTERVAL_MS = 40;

// What the start-up runs besides the protocol library (which it reaches through server_env()), and its
// waits, so that tests can stand in for the setup dialog and the variant loader. The defaults are the
// real ones.
struct ServerStartup {
    // Runs the setup dialog modally; ui::kIdOk goes on, anything else leaves the program.
    int (*run_setup)();
    RmBuffer (*load_variant)();
    bool (*load_syntax_rules)();
    // The wait between the OFF broadcast at closing and the dialog's end, so that the network thread
    // can write the OFF messages; after it, while the library still holds something for an
    // introduced client, up to CLOSE_DRAIN_MS more. 0: the dialog ends with the broadcast.
    unsigned close_wait_ms;
    // The wait after the listen request for a failure report, before the listening line.
    unsigned listen_confirm_ms;

    static ServerStartup standard();
};

class MainDialog : public ui::Dialog, public ClientRowsView {
public:
    // Control ids of resource 102.
    static constexpr int GameStatusFrame = 1000;
    static constexpr int InfoCaption = 1001;
    static constexpr int ClientList = 1026;
    static constexpr int InfoText = 1027;
    static constexpr int CountdownText = 1028;
    static constexpr int DeadlineCaption = 1030;
    static constexpr int SaveButton = 1031;
    static constexpr int PauseButton = 1036;
    // The window menu's About entry, after a separator; it opens the About box.
    static constexpr int AboutCommand = 0x10;

    explicit MainDialog(ServerStartup startup = ServerStartup::standard());
    ~MainDialog() override;

    // The start-up (runs inside run_modal, before the window shows).
    void on_init() override;
    // Exit, Escape, the close box, a failed start-up and the end of the game: OFF to every introduced
    // client at once, then the close wait on the dialog's timers, after which the dialog ends with
    // ui::kIdCancel. Only the first call acts. From it on the dialog stays live (it paints, and takes
    // its posts and timers) while the server does nothing more: no queued message is routed (ended()),
    // the countdown's tick and the listen timer stop, and the operator's Exit, Pause, double click and
    // About do nothing. Before the window shows (a failed start-up) no client can have been told
    // anything: the dialog ends at once, as it does with no close wait.
    void on_cancel() override;
    // A termination signal's close: as on_cancel, and once the dialog has ended every other dialog and
    // message box that is open ends too (ui::Application::end_all_dialogs), so that whatever runs then
    // gives way as after Exit. Nothing once the closing has begun.
    void close_with_all_dialogs();

    // StatusView: the list of connections, each row carrying its connection id.
    void post_queued_messages() override;
    bool has_message_loop() const override { return true; }
    // From the closing's start on: the OFF broadcast is out and nothing more is routed.
    bool ended() const override { return closing_; }
    // A client's records changed: its row is brought up to date with the others at the next paint
    // interval's tick (ROWS_TIMER_ID). Whatever else touches the rows (a client added, renumbered or
    // removed, a new turn, a sort) brings the waiting rows up to date first, so the rows go through
    // the same states as when each change showed at once. A player's row missing during the game is
    // reported at once, as update_client_row reports it.
    void client_changed(int connection_id) override;
    void client_added(int connection_id) override;
    void client_renumbered(int from_id, int to_id) override;
    void client_removed(int connection_id) override;
    // Brings the row of a connection up to date now.
    void update_client_row(int connection_id) override;
    int find_client_row(int connection_id) const override;
    void delete_row(int row) override;
    void set_row_connection_id(int row, int connection_id) override;
    void delete_client_rows(int connection_id) override;
    void show_players_required(int count) override;
    void show_summary() override;
    void close_server() override { on_cancel(); }
    // The error log's line, standard error and a message box with the address, port and reason.
    void listen_failed(int error) override;
    // Refreshes every row and shows the turn.
    void show_turn(int year, Token season) override;
    // The deadline's caption, its countdown and the Pause button, as deadline_widgets gives them.
    void show_deadline(const DeadlineShown& deadline) override;

    // Sort comparators on two rows' connection ids: negative when the first row goes first.
    static int compare_by_name(std::intptr_t a, std::intptr_t b);
    static int compare_by_version(std::intptr_t a, std::intptr_t b);
    static int compare_by_power(std::intptr_t a, std::intptr_t b);
    static int compare_by_centres(std::intptr_t a, std::intptr_t b);
    static int compare_by_units(std::intptr_t a, std::intptr_t b);

    // The game view's column indices (valid after show_game_view).
    int power_column() const { return power_column_; }
    int centres_column() const { return centres_column_; }
    int units_column() const { return units_column_; }
    int status_column() const { return status_column_; }

protected:
    // The game start (show_game_view): the list becomes the game view (Power, Centres, Units, Status,
    // with Name and Version first when power assignments are shown), sorted, the turn shown and the
    // countdown timer started.
    void show_game_rows() override;
    // Run the information dialog of a double-clicked row and the game summary, modally.
    virtual void run_connection_info(ConnectionInfoDialog& info);
    virtual void run_summary(GameSummaryDialog& summary);

private:
    // Fills a row from a client's records, the one place that knows the columns. A new row gets every
    // column; during the game a row shown before keeps its name, version and power (and an observer's
    // row all of it), and has its centres, units and status refreshed.
    void fill_client_row(int row, const ClientRecord& client, bool new_row);
    // update_client_row, with a player's row missing during the game reported or not.
    void bring_row_up_to_date(int connection_id, bool report_missing);
    // The rows of every client changed since the last tick, in the order of their first change.
    void bring_rows_up_to_date();
    // The start-up proper; false when it ended the dialog.
    bool start_server();
    void on_column_click_list(int column);
    void on_double_click_list(const ui::ListClick& click);
    void on_save() {}
    // The deadline clock's entry points: the countdown timer's tick and the Pause button.
    void on_countdown_timer();
    void on_pause();
    // The listen timer's tick: the line on standard output, or the failure told.
    void on_listen_timer();
    // The failure on standard error and in the message box over the dialog (which then stays, for Exit).
    void tell_listen_failure();
    // The closing's steps: the close wait's tick starts the drain; each drain tick ends the dialog once
    // the library holds nothing for an introduced client or CLOSE_DRAIN_MS have passed.
    void on_close_wait_timer();
    void on_drain_timer();
    void end_closing();

    ServerStartup startup_;
    ui::PostHandle posts_;             // set before the library starts; read on the network thread
    bool closing_ = false;             // on_cancel has acted
    bool end_all_dialogs_ = false;     // close_with_all_dialogs: the others end with this one
    std::int64_t drain_until_ms_ = 0;  // server_milliseconds; the drain's limit
    std::string listen_address_;       // dotted, once the host name gave one
    std::string listen_failure_;       // what the operator is told of a failed listen; empty: none so far
    bool listen_decided_ = false;      // the listen timer has ticked
    // The clients whose rows wait for the next tick, in the order of their first change; ROWS_TIMER_ID
    // runs while there is one.
    std::vector<int> changed_rows_;
    int power_column_ = 0;
    int centres_column_ = 1;
    int units_column_ = 2;
    int status_column_ = 3;
};

}  // namespace arbitrix

#endif
