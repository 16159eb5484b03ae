#include "main_dialog.h"

#include <algorithm>
#include <cstdio>

#include "info_dialog.h"
#include "intake.h"
#include "logs.h"
#include "outgoing.h"
#include "program_env.h"
#include "relays.h"
#include "server_env.h"
#include "server_tick.h"
#include "setup_dialog.h"
#include "slots.h"
#include "status_texts.h"
#include "summary_dialog.h"
#include "token_seq.h"
#include "zrplink.h"

namespace arbitrix {

namespace {

constexpr int PRE_GAME_COLUMN_WIDTH = 140;
constexpr std::size_t HOST_NAME_BYTES = 1000;
constexpr const char* TRACE_FILE_NAME = "tcpip_output.txt";

int run_setup_dialog() {
    GameSetupDialog setup;
    return setup.run_modal();
}

bool load_standard_syntax_rules() { return load_syntax_rules(); }

void print_line(std::FILE* stream, const std::string& text) {
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
}

// What the operator can do about a failed listen, under the reason in the box.
constexpr const char* LISTEN_FAILURE_ADVICE =
    "\n\nNo player can connect to this server. Exit ends the program; start it again once the port is "
    "free (or with another port) and the machine's host name gives one of its own addresses.";

const ClientRecord* find_client(std::intptr_t id) {
    const auto it = server.clients.find(static_cast<std::int32_t>(id));
    return it == server.clients.end() ? nullptr : &it->second;
}

const PowerRecord* find_power(const ClientRecord* client) {
    if (client == nullptr) return nullptr;
    const auto it = server.powers.find(client->power);
    return it == server.powers.end() ? nullptr : &it->second;
}

int sign(int value) { return (value > 0) - (value < 0); }

int compare_text(const std::string& a, const std::string& b) { return sign(a.compare(b)); }

int compare_token(Token a, Token b) { return a < b ? -1 : b < a ? 1 : 0; }

// A player goes before a non-player; two non-players (unknown ids included) compare equal. Sets
// decided when that settles the order.
int compare_players(const ClientRecord* a, const ClientRecord* b, bool& decided) {
    const bool pa = a != nullptr && a->player;
    const bool pb = b != nullptr && b->player;
    decided = !(pa && pb);
    if (pa == pb) return 0;
    return pa ? -1 : 1;
}

// Descending by the first field, then descending by the second.
int compare_descending(int a1, int b1, int a2, int b2) {
    if (a1 != b1) return a1 > b1 ? -1 : 1;
    if (a2 != b2) return a2 > b2 ? -1 : 1;
    return 0;
}

// Looks both connection ids up and puts a player before a non-player; two players are ordered by
// `players`.
template <typename Compare>
int compare_clients(std::intptr_t a, std::intptr_t b, Compare players) {
    const ClientRecord* ca = find_client(a);
    const ClientRecord* cb = find_client(b);
    bool decided = false;
    const int order = compare_players(ca, cb, decided);
    return decided ? order : players(*ca, *cb);
}

// A player's power record, or an empty one when its power has none.
const PowerRecord& power_of(const ClientRecord& client) {
    static const PowerRecord none{};
    const PowerRecord* power = find_power(&client);
    return power == nullptr ? none : *power;
}

}  // namespace

std::string listening_text(const std::string& address, int port) {
    std::string text = "Listening on " + address + " port " + std::to_string(port);
    if (address.rfind("127.", 0) == 0) {
        text += " (a loopback address: only this machine can connect, at " + address + " and no other address)";
    }
    return text;
}

std::string listen_failure_text(const std::string& address, int port, int error) {
    // The platform layer's text is a sentence; here it is a clause, without its full stop.
    std::string reason = error_text(error);
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    return "Cannot listen on " + address + " port " + std::to_string(port) + ": " +
           (reason.empty() ? "error " + std::to_string(error) : reason + " (error " + std::to_string(error) + ")");
}

ServerStartup ServerStartup::standard() {
    ServerStartup s{};
    s.run_setup = &run_setup_dialog;
    s.load_variant = &arbitrix::load_variant;
    s.load_syntax_rules = &load_standard_syntax_rules;
    s.close_wait_ms = 1000;
    s.listen_confirm_ms = LISTEN_CONFIRM_MS;
    return s;
}

const ui::DialogResource& main_dialog_resource() {
    static const ui::DialogResource resource = [] {
        using ui::ControlKind;
        using M = MainDialog;
        ui::DialogResource r;
        r.title = "VELOR Server 0.12";
        r.width = 294;
        r.height = 207;
        r.style = ui::kMinimizeBox;
        r.controls = {
            {M::InfoCaption, ControlKind::Static, "Players Required:", {7, 7, 56, 8}},
            {M::InfoText, ControlKind::Static, "Spring 1901 Movement        ", {64, 7, 90, 8}},
            {M::DeadlineCaption, ControlKind::Static, "Time to Deadline", {194, 7, 54, 8}},
            {M::CountdownText, ControlKind::Static, "00:00", {260, 7, 27, 8}},
            {M::GameStatusFrame, ControlKind::Static, "Game Status", {7, 23, 191, 8}},
            {M::ClientList, ControlKind::ListView, "", {7, 35, 280, 143}},
            {M::SaveButton, ControlKind::PushButton, "&Save", {79, 186, 50, 14}, ui::kDisabled},
            {ui::kIdCancel, ControlKind::PushButton, "E&xit", {165, 186, 50, 14}},
            {M::PauseButton, ControlKind::DefPushButton, "&Pause", {215, 19, 50, 14}},
        };
        return r;
    }();
    return resource;
}

MainDialog::MainDialog(ServerStartup startup) : Dialog(main_dialog_resource()), startup_(startup) {
    on_click(SaveButton, [this] { on_save(); });
    // While closing, the operator's buttons do nothing: the clients have had their OFF, and nothing
    // opens over the dialog that would hold its end up.
    on_click(PauseButton, [this] {
        if (!closing_) on_pause();
    });
    on_timer([this](int timer) {
        switch (timer) {
            case LISTEN_TIMER_ID:
                on_listen_timer();
                break;
            case CLOSE_WAIT_TIMER_ID:
                on_close_wait_timer();
                break;
            case CLOSE_DRAIN_TIMER_ID:
                on_drain_timer();
                break;
            case ROWS_TIMER_ID:
                bring_rows_up_to_date();
                break;
            default:
                on_countdown_timer();
                break;
        }
    });
    on_column_click(ClientList, [this](int column) { on_column_click_list(column); });
    on_double_click(ClientList, [this](const ui::ListClick& click) {
        if (!closing_) on_double_click_list(click);
    });
    on_message(WM_QUEUED_MESSAGES, [](std::uintptr_t, std::intptr_t) { on_queued_messages(); });
    on_system_command(AboutCommand, [this] {
        if (!closing_) ui::about_box("About Arbitrix", "Arbitrix Version 1.0", this);
    });
}

MainDialog::~MainDialog() = default;

void MainDialog::on_init() {
    append_system_menu(0, "");
    append_system_menu(AboutCommand, "&About Arbitrix...");
    set_icon(ui::kIconProgram);
    start_server();
}

bool MainDialog::start_server() {
    server.server_started = false;
    server.view = this;
    // The wake-up handle is in place before the library's thread can deliver anything.
    posts_ = post_handle();

    if (startup_.run_setup() != ui::kIdOk) {
        on_cancel();
        return false;
    }

    server.game_running = false;
    RmBuffer rm = startup_.load_variant();
    if (server.powers_in_variant == 0 || !startup_.load_syntax_rules()) {
        on_cancel();
        return false;
    }

    ui::ListView list = list_view(ClientList);
    list.insert_column(0, "Name", PRE_GAME_COLUMN_WIDTH);
    list.insert_column(1, "Version", PRE_GAME_COLUMN_WIDTH);
    list.insert_column(2, "Status", PRE_GAME_COLUMN_WIDTH);

    show_deadline(DeadlineShown{});

    set_text(InfoCaption, "Players Required:");
    set_text(InfoText, std::to_string(server.powers_in_variant));

    // A port outside 1-65535 would be cut to its low 16 bits and listen somewhere else, or nowhere.
    if (!setting_row(&ServerSettings::server_port).accepts(server.settings.server_port)) {
        log_error("Illegal port number - %d", static_cast<int>(server.settings.server_port));
        on_cancel();
        return false;
    }

    ZRP_OPTIONS options{};
    options.client = 0;
    options.scheduling = 0;
    options.notification = ZRP_NOTIFICATION_CALLBACK;
    options.representation = ZRP_REPRESENTATION_HOST_ORDER;
    options.message_callback = &on_network_message;
    options.callback_context = 0;
    options.connection_log = server.settings.log_all_messages ? 1 : 0;
    options.trace = server.settings.log_all_messages ? 100 : 0;
    options.trace_file_name = TRACE_FILE_NAME;
    const ServerEnv& env = server_env();
    if (env.start(&options) == 0) {
        log_error("Failed to start TCP/IP Server");
        on_cancel();
        return false;
    }

    // The server listens on the first IPv4 address of its own host name; a name that gives none
    // leaves nothing to listen on, and the operator is told so over the status dialog.
    const int port = static_cast<int>(server.settings.server_port);
    char host[HOST_NAME_BYTES] = {};
    char address[DOTTED_ADDRESS_BYTES] = {};
    const bool named = env.host_name(host, sizeof host) == 0;
    if (!named || env.host_address(host, address, sizeof address) != 0 ||
        env.convert_address(address, ZRP_ADDRESS_FORMAT_DOTTED, static_cast<std::uint16_t>(port)) == 0) {
        log_error("Failed to convert the host name %s into an address", host);
        env.stop(5000);
        listen_failure_ = "Cannot listen on port " + std::to_string(port) + ": " +
                          (named ? "the host name " + std::string(host) + " gives no IPv4 address"
                                 : "the machine's host name cannot be read");
        set_timer(LISTEN_TIMER_ID, startup_.listen_confirm_ms);
        return false;
    }

    listen_address_ = address;
    server.server_started = true;
    // The timer's ticks also make room while the slots are short, before the game as during it.
    set_timer(COUNTDOWN_TIMER_ID, COUNTDOWN_PERIOD_MS);
    env.set_rm(rm.get());
    env.listen();
    set_timer(LISTEN_TIMER_ID, startup_.listen_confirm_ms);
    return true;
}

void MainDialog::on_listen_timer() {
    kill_timer(LISTEN_TIMER_ID);
    // What the library has reported by now is handled first, so that a failure already queued is
    // told, never a listening line for a listen that failed.
    if (listen_failure_.empty()) on_queued_messages();
    listen_decided_ = true;
    if (listen_failure_.empty()) {
        print_line(stdout, listening_text(listen_address_, server.settings.server_port));
    } else {
        tell_listen_failure();
    }
}

void MainDialog::listen_failed(int error) {
    if (!listen_failure_.empty()) return;
    listen_failure_ = listen_failure_text(listen_address_, server.settings.server_port, error);
    log_error("%s", listen_failure_.c_str());
    // Told at once when it came after the listening line (no listen fails that late, as a rule).
    if (listen_decided_) tell_listen_failure();
}

void MainDialog::tell_listen_failure() {
    print_line(stderr, "arbitrix: " + listen_failure_);
    HeldSends::send_now();
    ui::message_box(listen_failure_ + "." + LISTEN_FAILURE_ADVICE, ui::Buttons::Ok, this);
}

void MainDialog::on_cancel() {
    if (closing_) return;
    closing_ = true;
    {
        const HeldSends step;
        broadcast(TokenSeq(OFF));
    }
    // Nothing of the server runs from here on: no tick (no deadline, no slot made, no error lines
    // written), and no listening line for a start the operator is leaving.
    kill_timer(COUNTDOWN_TIMER_ID);
    kill_timer(LISTEN_TIMER_ID);
    if (startup_.close_wait_ms == 0 || !shown()) {
        end_closing();
        return;
    }
    set_timer(CLOSE_WAIT_TIMER_ID, startup_.close_wait_ms);
}

void MainDialog::close_with_all_dialogs() {
    if (closing_) return;
    end_all_dialogs_ = true;
    on_cancel();
}

void MainDialog::on_close_wait_timer() {
    kill_timer(CLOSE_WAIT_TIMER_ID);
    drain_until_ms_ = server_milliseconds() + CLOSE_DRAIN_MS;
    on_drain_timer();
    if (running()) set_timer(CLOSE_DRAIN_TIMER_ID, CLOSE_DRAIN_POLL_MS);
}

void MainDialog::on_drain_timer() {
    // A client on a slow link may still have others' relays before its OFF: the library writes them
    // out while it reads, for a few seconds at most.
    const auto waiting = [] {
        for (const auto& [id, client] : server.clients) {
            if (id > 0 && client.joined && library_held_bytes(id) != 0) return true;
        }
        return false;
    };
    if (waiting() && server_milliseconds() < drain_until_ms_) return;
    end_closing();
}

void MainDialog::end_closing() {
    end(ui::kIdCancel);
    if (end_all_dialogs_) ui::Application::end_all_dialogs(ui::kIdCancel);
}

void MainDialog::post_queued_messages() {
    // A refused post (the dialog has ended) is no wake-up on its way.
    if (!posts_.post(WM_QUEUED_MESSAGES, 0, 0)) server.message_queue.wake_taken();
}

void MainDialog::client_changed(int connection_id) {
    if (game_view_shown()) {
        // A player's row missing is reported as the change comes, on the budget of the message that made
        // it; nothing waits for the tick then, as there is nothing to bring up to date.
        const auto client = server.clients.find(connection_id);
        if (client != server.clients.end() && client->second.player && find_client_row(connection_id) == -1) {
            log_error("No entry found in ListCtrl for client");
            return;
        }
    }
    if (std::find(changed_rows_.begin(), changed_rows_.end(), connection_id) != changed_rows_.end()) return;
    if (changed_rows_.empty()) set_timer(ROWS_TIMER_ID, ROWS_PAINT_INTERVAL_MS);
    changed_rows_.push_back(connection_id);
}

void MainDialog::client_added(int connection_id) {
    bring_rows_up_to_date();
    ClientRowsView::client_added(connection_id);
}

void MainDialog::client_renumbered(int from_id, int to_id) {
    bring_rows_up_to_date();
    ClientRowsView::client_renumbered(from_id, to_id);
}

void MainDialog::client_removed(int connection_id) {
    bring_rows_up_to_date();
    ClientRowsView::client_removed(connection_id);
}

void MainDialog::bring_rows_up_to_date() {
    if (changed_rows_.empty()) return;
    kill_timer(ROWS_TIMER_ID);
    // Taken out first: a row brought up to date may log, and nothing it calls comes back here.
    std::vector<int> changed;
    changed.swap(changed_rows_);
    // A player's missing row was reported when its change came.
    for (const int connection_id : changed) bring_row_up_to_date(connection_id, false);
    changed.clear();
    if (changed_rows_.empty()) changed_rows_.swap(changed);  // keeps its room for the next interval
}

void MainDialog::update_client_row(int connection_id) { bring_row_up_to_date(connection_id, true); }

void MainDialog::bring_row_up_to_date(int connection_id, bool report_missing) {
    const auto client = server.clients.find(connection_id);
    if (client == server.clients.end()) return;
    const ClientRecord& record = client->second;
    const int row = find_client_row(connection_id);
    if (row != -1) {
        fill_client_row(row, record, false);
    } else if (game_view_shown() && record.player) {
        if (report_missing) log_error("No entry found in ListCtrl for client");
    } else {
        ui::ListView list = list_view(ClientList);
        const int added = list.append_row(record.player || !game_view_shown() ? record.name : "Observer");
        list.set_item_data(added, connection_id);
        fill_client_row(added, record, true);
    }
}

void MainDialog::fill_client_row(int row, const ClientRecord& client, bool new_row) {
    ui::ListView list = list_view(ClientList);
    if (!game_view_shown()) {
        list.set_item_text(row, 0, client.name);
        list.set_item_text(row, 1, client.version);
        list.set_item_text(row, 2, client_status_text(client, nullptr, false));
        return;
    }
    if (!client.player) {
        if (new_row) {
            list.set_item_text(row, 0, "Observer");
            list.set_item_text(row, status_column_, "Observing");
        }
        return;
    }
    const PowerRecord* power = find_power(&client);
    if (new_row) {
        if (server.settings.show_power_assignments) {
            list.set_item_text(row, 0, client.name);
            list.set_item_text(row, 1, client.version);
        }
        list.set_item_text(row, power_column_, power_text(client.power));
    }
    if (new_row || power != nullptr) {
        list.set_item_text(row, centres_column_, std::to_string(power != nullptr ? power->centres : 0));
        list.set_item_text(row, units_column_, std::to_string(power != nullptr ? power->units : 0));
    }
    list.set_item_text(row, status_column_, client_status_text(client, power, true));
}

int MainDialog::find_client_row(int connection_id) const {
    // list_view is not const: the handle itself changes nothing.
    ui::ListView list = const_cast<MainDialog*>(this)->list_view(ClientList);
    int found = -1;
    for (int row = 0; row < list.row_count(); ++row) {
        if (list.item_data(row) == connection_id) found = row;
    }
    return found;
}

void MainDialog::delete_row(int row) { list_view(ClientList).delete_row(row); }

void MainDialog::set_row_connection_id(int row, int connection_id) {
    list_view(ClientList).set_item_data(row, connection_id);
}

void MainDialog::delete_client_rows(int connection_id) {
    ui::ListView list = list_view(ClientList);
    for (int row = list.row_count() - 1; row >= 0; --row) {
        if (list.item_data(row) == connection_id) list.delete_row(row);
    }
}

void MainDialog::show_players_required(int count) { set_text(InfoText, std::to_string(count)); }

void MainDialog::show_summary() {
    GameSummaryDialog summary;
    run_summary(summary);
}

void MainDialog::run_summary(GameSummaryDialog& summary) { summary.run_modal(); }

void MainDialog::show_game_rows() {
    // The pre-game rows that wait go with the others: every client's row is made anew.
    if (!changed_rows_.empty()) kill_timer(ROWS_TIMER_ID);
    changed_rows_.clear();
    ui::ListView list = list_view(ClientList);
    list.delete_all_rows();
    for (int n = list.column_count(); n > 0; --n) list.delete_column(0);

    const bool names = server.settings.show_power_assignments;
    if (names) {
        list.insert_column(0, "Name", 80);
        list.insert_column(1, "Version", 80);
    }
    const int first = names ? 2 : 0;
    power_column_ = first;
    centres_column_ = first + 1;
    units_column_ = first + 2;
    status_column_ = first + 3;
    list.insert_column(power_column_, "Power", 50);
    list.insert_column(centres_column_, "Centres", 55);
    list.insert_column(units_column_, "Units", 40);
    list.insert_column(status_column_, "Status", 100);

    for (const auto& [id, client] : server.clients) {
        const int row = list.append_row("");
        list.set_item_data(row, id);
        fill_client_row(row, client, true);
    }
    list.sort_items(names ? &compare_by_name : &compare_by_power);

    set_text(InfoCaption, "Current Turn");
    show_turn(server.initial_turn.year, server.initial_turn.season);
    set_timer(COUNTDOWN_TIMER_ID, COUNTDOWN_PERIOD_MS);
}

void MainDialog::show_turn(int year, Token season) {
    bring_rows_up_to_date();
    for (const auto& entry : server.clients) update_client_row(entry.first);
    set_text(InfoText, turn_text(year, season));
}

void MainDialog::show_deadline(const DeadlineShown& deadline) {
    const DeadlineWidgets widgets = deadline_widgets(deadline);
    set_text(DeadlineCaption, widgets.caption);
    if (widgets.countdown) set_text(CountdownText, *widgets.countdown);
    show_control(PauseButton, widgets.pause_visible);
    if (widgets.pause_text) set_text(PauseButton, *widgets.pause_text);
}

int MainDialog::compare_by_name(std::intptr_t a, std::intptr_t b) {
    return compare_clients(a, b, [](const ClientRecord& x, const ClientRecord& y) {
        if (const int c = compare_text(x.name, y.name)) return c;
        if (const int c = compare_text(x.version, y.version)) return c;
        return compare_token(x.power, y.power);
    });
}

int MainDialog::compare_by_version(std::intptr_t a, std::intptr_t b) {
    return compare_clients(a, b, [](const ClientRecord& x, const ClientRecord& y) {
        if (const int c = compare_text(x.version, y.version)) return c;
        if (const int c = compare_text(x.name, y.name)) return c;
        return compare_token(x.power, y.power);
    });
}

int MainDialog::compare_by_power(std::intptr_t a, std::intptr_t b) {
    if (!server.game_running) return 0;
    return compare_clients(
        a, b, [](const ClientRecord& x, const ClientRecord& y) { return compare_token(x.power, y.power); });
}

int MainDialog::compare_by_centres(std::intptr_t a, std::intptr_t b) {
    if (!server.game_running) return 0;
    return compare_clients(a, b, [](const ClientRecord& x, const ClientRecord& y) {
        const PowerRecord& px = power_of(x);
        const PowerRecord& py = power_of(y);
        return compare_descending(px.centres, py.centres, px.units, py.units);
    });
}

int MainDialog::compare_by_units(std::intptr_t a, std::intptr_t b) {
    if (!server.game_running) return 0;
    return compare_clients(a, b, [](const ClientRecord& x, const ClientRecord& y) {
        const PowerRecord& px = power_of(x);
        const PowerRecord& py = power_of(y);
        return compare_descending(px.units, py.units, px.centres, py.centres);
    });
}

void MainDialog::on_column_click_list(int column) {
    bring_rows_up_to_date();
    ui::ListView list = list_view(ClientList);
    if (!game_view_shown()) {
        if (column == 0) list.sort_items(&compare_by_name);
        if (column == 1) list.sort_items(&compare_by_version);
        return;
    }
    if (server.settings.show_power_assignments && (column == 0 || column == 1)) {
        list.sort_items(&compare_by_name);
    } else if (column == power_column_) {
        list.sort_items(&compare_by_power);
    } else if (column == centres_column_) {
        list.sort_items(&compare_by_centres);
    } else if (column == units_column_) {
        list.sort_items(&compare_by_units);
    }
}

void MainDialog::on_double_click_list(const ui::ListClick& click) {
    ConnectionInfoDialog info;
    info.ConnectionId = static_cast<std::int32_t>(click.item_data);
    run_connection_info(info);
}

void MainDialog::run_connection_info(ConnectionInfoDialog& info) { info.run_modal(); }

// The deadline clock counts down on the timer's ticks, which also make room while the slots are short,
// wake the intake for the messages of connections that have
// not read their answers yet and write the summaries of the error lines left out; the Pause button
// stops and restarts the clock.
void MainDialog::on_countdown_timer() { server_tick(); }

void MainDialog::on_pause() {
    const HeldSends step;
    on_pause_button(server);
}

}  // namespace arbitrix
