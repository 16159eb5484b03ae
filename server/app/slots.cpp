#include "slots.h"

#include <algorithm>
#include <cstdio>

#include "outgoing.h"
#include "server_env.h"

namespace arbitrix {

namespace {

// A connection that takes a slot without doing anything for the game: since when it has, and how long
// it may before it is closed while a connection waits; nothing when it does something for the game. One
// refused a seat as an observer goes before every other.
struct Idle {
    std::int64_t since_ms = 0;
    std::int64_t grace_ms = 0;
    const char* reason = "";
    bool refused = false;
};

bool idle_in_slot(std::int32_t id, const ClientRecord& client, Idle& idle) {
    const ConnectionBudget& budget = client.budget;
    if (budget.closing) return false;
    // A power's holder, and whoever has accepted the map (a ready player, an observer, a watcher that
    // never introduced itself), does something for the game.
    if (client.power != Token(0) || client.map_ready) return false;
    if (budget.refused_seat_ms != 0) {
        idle = {budget.refused_seat_ms, 0, "refused a seat as an observer", true};
        return true;
    }
    if (introduced(client)) {
        // A player or observer that has not accepted the map holds a slot and neither plays nor
        // watches. Its acceptance may be waiting to be handled.
        if (budget.joined_ms == 0) return false;
        if (server.message_queue.bytes_of(id) != 0) return false;
        idle = {budget.joined_ms, PRESSURE_GRACE_MS,
                client.player ? "named but not ready" : "observing without the map"};
        return true;
    }
    // A first message already waiting to be handled is an introduction on its way.
    if (!budget.heard && server.message_queue.bytes_of(id) != 0) return false;
    const std::int64_t since = budget.handshake_ms != 0 ? budget.handshake_ms : budget.accepted_ms;
    if (budget.reserved_slot) {
        idle = {since, KEPT_SLOT_GRACE_MS, "in a slot kept for a player"};
    } else if (!budget.heard) {
        idle = {since, PRESSURE_GRACE_MS, "silent"};
    } else {
        idle = {since, static_cast<std::int64_t>(INTRODUCTION_SECONDS) * 1000, "not introduced"};
    }
    return true;
}

// Goes before the other: refused a seat, then the longest waiting.
bool goes_before(const Idle& idle, const Idle& other) {
    if (idle.refused != other.refused) return idle.refused;
    return idle.since_ms < other.since_ms;
}

// Players the game still needs a slot for, were the connection none of them.
std::int32_t players_still_needed_besides(std::int32_t connection_id) {
    if (server.game_over) return 0;
    if (server.game_running) {
        std::int32_t departed = 0;
        for (const auto& [token, power] : server.powers) {
            if (power.connection_id < 0) ++departed;
        }
        return departed;
    }
    std::int32_t players = 0;
    for (const auto& [id, client] : server.clients) {
        if (id > 0 && id != connection_id && client.player) ++players;
    }
    return std::max(0, server.powers_in_variant - players);
}

std::int32_t open_connections() {
    std::int32_t open = 0;
    for (const auto& [id, client] : server.clients) {
        if (id > 0 && !client.budget.closing) ++open;
    }
    return open;
}

}  // namespace

bool introduced(const ClientRecord& client) { return client.joined || client.player || client.power != Token(0); }

std::int32_t players_still_needed() { return players_still_needed_besides(0); }

bool slots_under_pressure() {
    // Only a connection that actually waits for a slot makes room wanted: a full house with nobody
    // waiting is no pressure. One slot freed and not yet taken by the waiting connection is room enough.
    const ServerEnv& env = server_env();
    if (env.connections_waiting == nullptr || env.connections_waiting() == 0) return false;
    return open_connections() >= MAX_CLIENT_CONNECTIONS;
}

void admit_connection(std::int32_t connection_id) {
    const auto newcomer = server.clients.find(connection_id);
    if (newcomer == server.clients.end()) return;
    newcomer->second.budget.reserved_slot = open_connections() > MAX_CLIENT_CONNECTIONS - players_still_needed();
    relieve_slot_pressure();
}

void start_introduction_time(std::int32_t connection_id) {
    const auto client = server.clients.find(connection_id);
    if (client == server.clients.end() || client->second.budget.handshake_ms != 0) return;
    client->second.budget.handshake_ms = server_milliseconds();
}

void note_message_heard(std::int32_t connection_id) {
    const auto client = server.clients.find(connection_id);
    if (client != server.clients.end()) client->second.budget.heard = true;
}

void relieve_slot_pressure() {
    // Bounded: each round closes one connection or ends.
    for (std::size_t round = server.clients.size(); round > 0 && slots_under_pressure(); --round) {
        const std::int64_t now = server_milliseconds();
        std::int32_t chosen = 0;
        Idle longest;
        for (const auto& [id, client] : server.clients) {
            Idle idle;
            if (id <= 0 || !idle_in_slot(id, client, idle) || now - idle.since_ms < idle.grace_ms) continue;
            if (chosen == 0 || goes_before(idle, longest)) {
                chosen = id;
                longest = idle;
            }
        }
        if (chosen == 0) return;
        char reason[160];
        std::snprintf(reason, sizeof reason, "%s for %lld s while the slots are short", longest.reason,
                      static_cast<long long>((now - longest.since_ms) / 1000));
        close_connection(chosen, reason);
    }
}

bool observer_slot_free(std::int32_t connection_id) {
    std::int32_t taken = players_still_needed_besides(connection_id) + 1;
    for (const auto& [id, client] : server.clients) {
        if (id > 0 && id != connection_id && holds_seat(client)) ++taken;
    }
    return taken <= MAX_CLIENT_CONNECTIONS;
}

bool holds_seat(const ClientRecord& client) {
    return client.player || client.joined || client.map_ready || client.power != Token(0);
}

void refuse_observer_seat(const TokenSeq& message, std::int32_t connection_id) {
    reply(REJ, message, connection_id);
    const auto client = server.clients.find(connection_id);
    if (client == server.clients.end()) return;
    ConnectionBudget& budget = client->second.budget;
    // A slot kept for a player is no place to wait in: the player may be waiting for it. A player that
    // named itself there keeps it until someone waits.
    if (budget.reserved_slot && !client->second.player) {
        close_connection(connection_id, "an observer in a slot kept for a player");
        return;
    }
    if (budget.refused_seat_ms == 0) budget.refused_seat_ms = server_milliseconds();
    // Someone may be waiting already.
    relieve_slot_pressure();
}

}  // namespace arbitrix
