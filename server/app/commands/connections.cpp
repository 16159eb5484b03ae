// Connections opening and closing, the server's status lines, the replies it ignores and the end of
// the game.
#include "connections.h"

#include <cstdio>

#include "deadlines.h"
#include "intake_gate.h"
#include "logs.h"
#include "outgoing.h"
#include "relays.h"
#include "server_state.h"
#include "status_view.h"

namespace arbitrix {

namespace {

ClientRecord new_client_record(ServerState& state, std::int32_t connection_id, std::uint32_t address) {
    ClientRecord record;
    record.address = address;
    record.budget.accepted_ms = server_milliseconds();
    char name[32];
    std::snprintf(name, sizeof name, "Connection %d", static_cast<int>(connection_id));
    record.name = name;
    record.serial = state.next_client_serial++;
    return record;
}

// A player's connection closed during the game: its record moves to the next departed id, so that the
// power can be reclaimed, and the others are told CCD.
void depart_player(ServerState& state, ClientMap::iterator client, PowerRecord& power) {
    const std::int32_t connection_id = client->first;
    const std::int32_t departed_id = state.next_departed_id;
    ClientRecord record = std::move(client->second);
    record.departed = true;
    const Token power_token = record.power;
    state.clients.erase(client);
    state.clients.insert_or_assign(departed_id, std::move(record));
    power.connection_id = departed_id;
    state.view->client_renumbered(connection_id, departed_id);
    state.next_departed_id = departed_id - 1;

    broadcast(CCD & TokenSeq(power_token));

    // The deadline stands still while a departed power owes orders.
    if (state.deadline_running && !state.deadline_paused && !power.orders_done) pause_deadline(server);
}

}  // namespace

void on_connection_accepted(ServerState& state, std::int32_t connection_id, std::uint32_t address) {
    if (state.clients.count(connection_id) != 0) {
        // The library reuses a slot only after its close was reported; should a close have been lost,
        // the old record is closed first, so the new connection inherits nothing of it.
        log_error("Repeated connection message from id %d", static_cast<int>(connection_id));
        on_connection_closed(state, connection_id);
    }
    state.clients.insert_or_assign(connection_id, new_client_record(state, connection_id, address));
    state.view->client_added(connection_id);
}

void on_connection_closed(ServerState& state, std::int32_t connection_id) {
    const auto client = state.clients.find(connection_id);
    if (client == state.clients.end()) {
        log_error("Connection closed without being open - id %d", static_cast<int>(connection_id));
        return;
    }
    // Notices due to this connection would otherwise reach whoever gets its slot next.
    drop_time_notices(server, connection_id);

    if (!state.game_running) {
        const std::string status = client->second.player ? client->second.name + " (" + client->second.version + ") "
                                                         : std::string("An Observer ");
        const std::uint64_t about = client->second.serial;
        state.clients.erase(client);
        state.view->client_removed(connection_id);
        update_players_required(state);
        admin_status(state, status + "has disconnected. ", about);
        return;
    }

    const auto power = client->second.player ? state.powers.find(client->second.power) : state.powers.end();
    if (power == state.powers.end()) {
        // An observer, a connection that never introduced itself, or a player that holds no power.
        const std::uint64_t about = client->second.serial;
        state.clients.erase(client);
        state.view->client_removed(connection_id);
        admin_status(state, "An Observer has disconnected. ", about);
        return;
    }
    depart_player(state, client, power->second);
}

void close_connection(ServerState& state, std::int32_t connection_id, const std::string& reason) {
    {
        // The line counts against the closed connection's address, whatever the server was handling.
        const auto client = state.clients.find(connection_id);
        const LoggingConnection logging(connection_id, client != state.clients.end() ? client->second.address : 0);
        log_error("Connection %d closed: %s", static_cast<int>(connection_id), reason.c_str());
    }
    if (!intake_gate.cut_off(connection_id)) {
        // Its close report is on its way; nothing tries again meanwhile.
        const auto client = state.clients.find(connection_id);
        if (client != state.clients.end()) client->second.budget.closing = true;
        return;
    }
    // The message log tells this close as it tells one the library reports.
    log_text(connection_id, "Close Message received. Error code 0");
    on_connection_closed(state, connection_id);
}

bool is_server_admin_name(std::string_view name) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!name.empty() && blank(name.front())) name.remove_prefix(1);
    while (!name.empty() && blank(name.back())) name.remove_suffix(1);
    if (name.size() != SERVER_ADMIN_NAME.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(name[i]) != lower(SERVER_ADMIN_NAME[i])) return false;
    }
    return true;
}

void admin_status(ServerState& state, std::string text, std::uint64_t about) {
    if (!state.settings.server_admin_messages) return;
    std::string line = std::move(text);
    if (!state.game_running && !state.game_over) {
        int players = 0;
        int observers = 0;
        for (const auto& [id, client] : state.clients) {
            if (client.player && client.map_ready) ++players;
            if (!client.player) ++observers;
        }
        char counts[128];
        std::snprintf(counts, sizeof counts, "Have %d players and %d observers. Need %d to start", players, observers,
                      static_cast<int>(state.powers_in_variant) - players);
        line += counts;
    }
    TokenSeq sender;
    sender.set_text(std::string(SERVER_ADMIN_NAME));
    TokenSeq body;
    body.set_text(line);
    const TokenSeq status = (ADM & sender) & body;
    broadcast(status, broadcast_refusals(about, build_dm(status).size()));
}

int update_players_required(ServerState& state) {
    int ready = 0;
    for (const auto& [id, client] : state.clients) {
        if (client.player && client.map_ready) ++ready;
    }
    const int missing = static_cast<int>(state.powers_in_variant) - ready;
    state.view->show_players_required(missing);
    return missing;
}

void end_game_if_decided(ServerState& state) {
    if (state.game_running && (state.solo_declared || state.draw_declared || state.partial_draw_declared)) {
        end_game(state);
    }
}

void end_game(ServerState& state) {
    // A game decided by a command (a draw, or a solo found while orders came in) leaves no clock running
    // and no caption or Pause button behind while the summary is shown.
    stop_deadline(server);
    state.game_running = false;
    state.game_over = true;
    // The game's last messages leave while the summary is shown.
    HeldSends::send_now();
    state.view->show_summary();
    state.view->close_server();
}

}  // namespace arbitrix
