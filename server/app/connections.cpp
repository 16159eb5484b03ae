// Connections opening and closing, the server's status lines, the replies it ignores and the end of
// the game.
#include "connections.h"

#include <cstdio>

#include "deadlines.h"
#include "logs.h"
#include "outgoing.h"
#include "relays.h"
#include "server_state.h"
#include "slots.h"
#include "status_view.h"

namespace arbitrix {

namespace {

ClientRecord new_client_record(std::int32_t connection_id, std::uint32_t address) {
    ClientRecord record;
    record.address = address;
    record.budget.accepted_ms = server_milliseconds();
    char name[32];
    std::snprintf(name, sizeof name, "Connection %d", static_cast<int>(connection_id));
    record.name = name;
    record.serial = server.next_client_serial++;
    return record;
}

// A player's connection closed during the game: its record moves to the next departed id, so that the
// power can be reclaimed, and the others are told CCD.
void depart_player(ClientMap::iterator client, PowerRecord& power) {
    const std::int32_t connection_id = client->first;
    const std::int32_t departed_id = server.next_departed_id;
    ClientRecord record = std::move(client->second);
    record.departed = true;
    const Token power_token = record.power;
    server.clients.erase(client);
    server.clients.insert_or_assign(departed_id, std::move(record));
    power.connection_id = departed_id;
    server.view->client_renumbered(connection_id, departed_id);
    server.next_departed_id = departed_id - 1;

    broadcast(CCD & TokenSeq(power_token));

    // The deadline stands still while a departed power owes orders.
    if (server.deadline_running && !server.deadline_paused && !power.orders_done) pause_deadline(server);
}

}  // namespace

void on_connection_accepted(std::int32_t connection_id, std::uint32_t address) {
    if (server.clients.count(connection_id) != 0) {
        // The library reuses a slot only after its close was reported; should a close have been lost,
        // the old record is closed first, so the new connection inherits nothing of it.
        log_error("Repeated connection message from id %d", static_cast<int>(connection_id));
        on_connection_closed(connection_id);
    }
    server.clients.insert_or_assign(connection_id, new_client_record(connection_id, address));
    server.view->client_added(connection_id);
    admit_connection(connection_id);
}

void on_connection_closed(std::int32_t connection_id) {
    const auto client = server.clients.find(connection_id);
    if (client == server.clients.end()) {
        log_error("Connection closed without being open - id %d", static_cast<int>(connection_id));
        return;
    }
    // Notices due to this connection would otherwise reach whoever gets its slot next.
    drop_time_notices(server, connection_id);

    if (!server.game_running) {
        const std::string status = client->second.player ? client->second.name + " (" + client->second.version + ") "
                                                         : std::string("An Observer ");
        const std::uint64_t about = client->second.serial;
        server.clients.erase(client);
        server.view->client_removed(connection_id);
        update_players_required();
        admin_status(status + "has disconnected. ", about);
        return;
    }

    const auto power = client->second.player ? server.powers.find(client->second.power) : server.powers.end();
    if (power == server.powers.end()) {
        // An observer, a connection that never introduced itself, or a player that holds no power.
        const std::uint64_t about = client->second.serial;
        server.clients.erase(client);
        server.view->client_removed(connection_id);
        admin_status("An Observer has disconnected. ", about);
        return;
    }
    depart_player(client, power->second);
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

void admin_status(std::string text, std::uint64_t about) {
    if (!server.settings.server_admin_messages) return;
    std::string line = std::move(text);
    if (!server.game_running && !server.game_over) {
        int players = 0;
        int observers = 0;
        for (const auto& [id, client] : server.clients) {
            if (client.player && client.map_ready) ++players;
            if (!client.player) ++observers;
        }
        char counts[128];
        std::snprintf(counts, sizeof counts, "Have %d players and %d observers. Need %d to start", players, observers,
                      static_cast<int>(server.powers_in_variant) - players);
        line += counts;
    }
    TokenSeq sender;
    sender.set_text(std::string(SERVER_ADMIN_NAME));
    TokenSeq body;
    body.set_text(line);
    const TokenSeq status = (ADM & sender) & body;
    broadcast(status, broadcast_refusals(about, build_dm(status).size()));
}

int update_players_required() {
    int ready = 0;
    for (const auto& [id, client] : server.clients) {
        if (client.player && client.map_ready) ++ready;
    }
    const int missing = static_cast<int>(server.powers_in_variant) - ready;
    server.view->show_players_required(missing);
    return missing;
}

void end_game_if_decided() {
    if (server.game_running && (server.solo_declared || server.draw_declared || server.partial_draw_declared)) {
        end_game();
    }
}

void end_game() {
    // A game decided by a command (a draw, or a solo found while orders came in) leaves no clock running
    // and no caption or Pause button behind while the summary is shown.
    stop_deadline(server);
    server.game_running = false;
    server.game_over = true;
    // The game's last messages leave while the summary is shown.
    HeldSends::send_now();
    server.view->show_summary();
    server.view->close_server();
}

}  // namespace arbitrix
