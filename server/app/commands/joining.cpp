// Joining and map acceptance: NME, OBS, MAP, MDF and YES.
#include "joining.h"

#include "commands.h"
#include "connections.h"
#include "deadlines.h"
#include "game_start.h"
#include "logs.h"
#include "outgoing.h"
#include "server_state.h"
#include "slots.h"
#include "status_view.h"
#include "variant_loader.h"

namespace arbitrix {

namespace {

void log_unknown_connection(std::int32_t connection_id) {
    log_error("Message from non-existant connection - id %d", static_cast<int>(connection_id));
}

TokenSeq map_message(ServerState& state) { return map_name_message(state.settings.variant_name); }

// The client holds a power of the running game (also while its power's holder is this connection).
bool holds_power(ServerState& state, const ClientRecord& client) {
    if (!state.game_running || !client.player) return false;
    const auto power = state.powers.find(client.power);
    return power != state.powers.end();
}

std::string element_text(const TokenSeq& message, std::int32_t element) {
    std::string text = message.get_submessage(element).to_text();
    strip_quotes(text);
    return text;
}

}  // namespace

void strip_quotes(std::string& text) {
    const std::size_t first = text.find('\'');
    const std::size_t last = text.rfind('\'');
    if (first == std::string::npos || last <= first) return;
    text = text.substr(first + 1, last - first - 1);
}

void handle_nme(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    if (state.game_running) {
        reply(REJ, message, connection_id);
        return;
    }
    const auto client = state.clients.find(connection_id);
    if (client == state.clients.end()) {
        log_unknown_connection(connection_id);
        return;
    }
    // Nobody may take the name that the server's own admin messages carry.
    std::string name = element_text(message, 1);
    if (is_server_admin_name(name)) {
        reply(REJ, message, connection_id);
        return;
    }
    // A name or version beyond its bound would reach every client in the status lines.
    std::string version = element_text(message, 2);
    if (name.size() > MAX_NAME_CHARS || version.size() > MAX_VERSION_CHARS) {
        reply(REJ, message, connection_id);
        return;
    }
    ClientRecord& record = client->second;
    record.name = std::move(name);
    record.version = std::move(version);
    // A map accepted as an observer does not make a ready player: the player accepts it anew.
    if (!record.player) record.map_ready = false;
    record.joined = true;
    record.player = true;
    if (record.budget.joined_ms == 0) record.budget.joined_ms = server_milliseconds();
    // Named anew, it plays: a seat it was refused as an observer no longer counts against it.
    record.budget.refused_seat_ms = 0;
    state.view->client_changed(connection_id);
    reply(YES, message, connection_id);
    send_to_client(map_message(state), connection_id);
}

void handle_obs(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    const auto client = state.clients.find(connection_id);
    if (client == state.clients.end()) {
        log_unknown_connection(connection_id);
        return;
    }
    ClientRecord& record = client->second;
    // A power's holder stays its player: its power would otherwise be held by nobody who could order.
    // Nor does an observer take a slot that a player the game needs could take.
    if (holds_power(state, record)) {
        reply(REJ, message, connection_id);
        return;
    }
    // Counted alike however it comes: a connection not introduced, a player named before, a watcher.
    const bool seated = !record.player && holds_seat(record);
    if (!seated && !observer_slot_free(state, connection_id)) {
        refuse_observer_seat(state, message, connection_id);
        return;
    }
    record.budget.refused_seat_ms = 0;
    record.name = "Observer";
    record.version.clear();
    record.joined = true;
    record.player = false;
    if (record.budget.joined_ms == 0) record.budget.joined_ms = server_milliseconds();
    state.view->client_changed(connection_id);
    reply(YES, message, connection_id);
    send_to_client(map_message(state), connection_id);
    admin_status(state, "An Observer has connected. ", record.serial);
}

void handle_map(ServerState& state, const TokenSeq& /*message*/, std::int32_t connection_id) {
    send_to_client(map_message(state), connection_id);
}

void handle_mdf(ServerState& state, const TokenSeq& /*message*/, std::int32_t connection_id) {
    send_to_client(state.mdf_message, connection_id);
}

void handle_unhandled(ServerState& /*state*/, const TokenSeq& message, std::int32_t /*connection_id*/) {
    log_error("Unhandled message - %s", logged_message_text(message).c_str());
}

void handle_yes(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    const Token accepted = message.get_submessage(1).first_token();
    if (accepted == MAP) {
        // A connection that never introduced itself watches as an observer would, in an observer's seat;
        // one refused that seat accepts the map as the observer it asked to be, so it is refused again
        // (until it names itself anew).
        const auto client = state.clients.find(connection_id);
        if (client != state.clients.end() &&
            (client->second.budget.refused_seat_ms != 0 ||
             (!holds_seat(client->second) && !observer_slot_free(state, connection_id)))) {
            refuse_observer_seat(state, message, connection_id);
            return;
        }
        handle_yes_map(state, connection_id);
    } else if (accepted == SVE) {
        handle_unhandled(state, message, connection_id);
    } else {
        log_error("Unexpected Yes Message - %s", logged_message_text(message).c_str());
    }
}

void handle_yes_map(ServerState& state, std::int32_t connection_id) {
    const auto client = state.clients.find(connection_id);
    if (client == state.clients.end()) {
        log_unknown_connection(connection_id);
        return;
    }
    ClientRecord& record = client->second;

    if (!record.player) {
        record.map_ready = true;
        if (state.game_running) {
            // Brought up to date at once: its role, the latest centre count and the current position.
            send_to_client(state.observer_hlo, connection_id);
            if (!state.sco_by_turn.empty()) send_to_client(state.sco_by_turn.rbegin()->second, connection_id);
            const auto now = state.now_by_turn.find(Turn(game.current_year, game.current_season));
            if (now != state.now_by_turn.end()) send_to_client(now->second, connection_id);
        }
        return;
    }

    if (state.game_running) {
        // A power's holder accepting the map again keeps its power; a player too late for the game is
        // sent away and stays as an observer.
        if (holds_power(state, record)) return;
        send_to_client(TokenSeq(OFF), connection_id);
        record.player = false;
        return;
    }

    // A ready player's acceptance again changes nothing, and tells nobody again.
    if (record.map_ready) return;
    record.map_ready = true;
    state.view->client_changed(connection_id);
    const int missing = update_players_required(state);
    if (state.game_over) return;
    admin_status(state, record.name + " (" + record.version + ") has connected. ", record.serial);
    if (missing <= 0) start_game(state);
}

}  // namespace arbitrix
