/*
 * Decides which connections the server keeps. It counts positive-id connections that are not yet
 * introduced, per address and overall. It marks a newcomer as holding a slot reserved for the
 * players still needed, and closes connections over those limits or past their introduction
 * deadline. An address whose unintroduced connection ended in a reserved slot is barred from such
 * slots for a while. Token buckets limit relayed messages per address and traced intake bytes per
 * connection; only the intake buckets take a mutex.
 */
#include "budgets.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "commands.h"
#include "logs.h"
#include "zrplink.h"

namespace arbitrix {

namespace {

// Fills a bucket at rate per second up to burst for the time since at_ms; a bucket never seen starts
// full.
void refill(double& level, double rate, double burst, std::int64_t elapsed_ms) {
    // A non-positive elapsed time leaves the level as it is. For example, level 5 at rate 10 per
    // second with burst 20 becomes 10 after 500 ms.
    if (elapsed_ms > 0) level = std::min(burst, level + rate * static_cast<double>(elapsed_ms) / 1000.0);
}

bool barred_from_reserved_slots(std::uint32_t address) {
    // Expired bars stay in the table until the next bar sweeps them, but they no longer count.
    const auto barred = server.reserved_slots_barred_until.find(address);
    return barred != server.reserved_slots_barred_until.end() && server_now() < barred->second;
}

void bar_from_reserved_slots(std::uint32_t address) {
    const std::time_t now = server_now();
    // Bars that have run out go, so the table holds only addresses barred now.
    std::erase_if(server.reserved_slots_barred_until, [now](const auto& entry) { return entry.second <= now; });
    server.reserved_slots_barred_until[address] = now + RESERVED_SLOT_BAR_SECONDS;
}

// Guards the intake budgets: the callback runs on the network thread, tests reset from theirs.
std::mutex intake_mutex;
std::map<std::int32_t, IntakeBudget> intake_budgets;

}  // namespace

// Introduced means joined, a player, or holding a nonzero power token.
bool introduced(const ClientRecord& client) { return client.joined || client.player || client.power != Token(0); }

std::int32_t players_still_needed() {
    if (server.game_over) return 0;
    // In a running game, the players needed are the powers whose connection has gone (negative
    // connection_id). Before the game, it is the variant's powers less the player clients, floored
    // at zero.
    if (server.game_running) {
        std::int32_t departed = 0;
        for (const auto& [token, power] : server.powers) {
            if (power.connection_id < 0) ++departed;
        }
        return departed;
    }
    std::int32_t players = 0;
    for (const auto& [id, client] : server.clients) {
        if (id > 0 && client.player) ++players;
    }
    return std::max(0, server.powers_in_variant - players);
}

void admit_connection(std::int32_t connection_id) {
    const auto newcomer = server.clients.find(connection_id);
    if (newcomer == server.clients.end()) return;
    const std::uint32_t address = newcomer->second.address;
    std::int32_t open = 0;
    std::int32_t waiting = 0;
    std::int32_t waiting_here = 0;
    // The newcomer is already in server.clients, so it counts in open and, unless introduced, in
    // waiting and waiting_here.
    for (const auto& [id, client] : server.clients) {
        if (id <= 0) continue;
        ++open;
        if (introduced(client)) continue;
        ++waiting;
        if (client.address == address) ++waiting_here;
    }
    // For example, with a maximum of 10 and 3 players still needed, 7 slots are open to anyone; an
    // 8th open connection (8 > 7) holds a reserved slot.
    newcomer->second.reserved_slot = open > MAX_CLIENT_CONNECTIONS - players_still_needed();
    char reason[160];
    // The limits are tried in this order and the first that matches gives the reason; a connection
    // over none of them stays open.
    if (waiting_here > UNINTRODUCED_PER_ADDRESS) {
        std::snprintf(reason, sizeof reason, "more than %d connections from its address not introduced",
                      static_cast<int>(UNINTRODUCED_PER_ADDRESS));
    } else if (waiting > UNINTRODUCED_IN_ALL) {
        std::snprintf(reason, sizeof reason, "more than %d connections not introduced",
                      static_cast<int>(UNINTRODUCED_IN_ALL));
    } else if (newcomer->second.reserved_slot && barred_from_reserved_slots(address)) {
        std::snprintf(reason, sizeof reason, "its address may take no slot kept for a player for now");
    } else {
        return;
    }
    close_connection(connection_id, reason);
}

void start_introduction_time(std::int32_t connection_id) {
    const auto client = server.clients.find(connection_id);
    // A zero introduce_by, as close_connection leaves while a close report is pending, is not
    // restarted.
    if (client == server.clients.end() || introduced(client->second) || client->second.introduce_by == 0) return;
    client->second.introduce_by = server_now() + INTRODUCTION_SECONDS;
}

void close_late_introductions() {
    const std::time_t now = server_now();
    // The ids are gathered first so that no connection is closed while server.clients is being
    // walked.
    std::vector<std::int32_t> late;
    for (const auto& [id, client] : server.clients) {
        if (id > 0 && !introduced(client) && client.introduce_by != 0 && now >= client.introduce_by) {
            late.push_back(id);
        }
    }
    char reason[64];
    std::snprintf(reason, sizeof reason, "not introduced within %d s", static_cast<int>(INTRODUCTION_SECONDS));
    for (const std::int32_t id : late) close_connection(id, reason);
}

void close_connection(std::int32_t connection_id, const std::string& reason) {
    log_error("Connection %d closed: %s", static_cast<int>(connection_id), reason.c_str());
    const bool current = connection_gate.close_if_current(connection_id, [&] { send_final_message(connection_id); });
    // When the gate reports this id as current, the closure is recorded at once through
    // on_connection_closed.
    if (current) {
        on_connection_closed(connection_id);
    } else {
        // Its close report is on its way; the timer does not try again meanwhile.
        const auto client = server.clients.find(connection_id);
        if (client != server.clients.end()) client->second.introduce_by = 0;
    }
}

void send_final_message(std::int32_t connection_id) {
    // The final message is a header only: its type byte followed by zeros.
    static constexpr std::uint8_t FINAL_MESSAGE[ZRP_MSG_HDR_SIZE] = {ZRP_MSG_TYPE_FM, 0, 0, 0};
    if (server.send_message != nullptr) server.send_message(FINAL_MESSAGE, ZRP_MSG_HDR_SIZE, connection_id);
}

void note_connection_end(const ClientRecord& client) {
    if (client.reserved_slot && !introduced(client)) bar_from_reserved_slots(client.address);
}

bool observer_slot_free(std::int32_t connection_id) {
    // Counts the players needed, this connection, and every other player or joined client. For
    // example, with a maximum of 10, 2 needed and 7 others, the total is 10 and the slot is free.
    std::int32_t taken = players_still_needed() + 1;
    for (const auto& [id, client] : server.clients) {
        if (id > 0 && id != connection_id && (client.player || client.joined)) ++taken;
    }
    return taken <= MAX_CLIENT_CONNECTIONS;
}

bool spend_relay_budget(std::uint32_t address, std::size_t message_bytes, std::size_t recipients) {
    const std::int64_t now = server_milliseconds();
    // A new entry starts full. Each call costs one message plus message_bytes times recipients
    // bytes; for example, 100 bytes to 5 recipients costs 500. A refused call spends nothing but
    // still refills and moves at_ms.
    const auto [entry, fresh] = server.relay_budgets.try_emplace(address);
    RelayBudget& budget = entry->second;
    if (fresh) {
        budget.messages = RELAY_MESSAGE_BURST;
        budget.bytes = RELAY_BYTE_BURST;
    } else {
        refill(budget.messages, RELAY_MESSAGES_PER_SECOND, RELAY_MESSAGE_BURST, now - budget.at_ms);
        refill(budget.bytes, RELAY_BYTES_PER_SECOND, RELAY_BYTE_BURST, now - budget.at_ms);
    }
    budget.at_ms = now;
    const double bytes = static_cast<double>(message_bytes) * static_cast<double>(recipients);
    if (budget.messages < 1 || budget.bytes < bytes) return false;
    budget.messages -= 1;
    budget.bytes -= bytes;
    return true;
}

std::size_t broadcast_recipients() {
    std::size_t n = 0;
    for (const auto& [id, client] : server.clients) {
        if (id > 0 && client.joined) ++n;
    }
    return n;
}

bool spend_intake_budget(std::int32_t connection_id, std::size_t bytes) {
    const std::int64_t now = server_milliseconds();
    std::lock_guard<std::mutex> lock(intake_mutex);
    const auto [entry, fresh] = intake_budgets.try_emplace(connection_id);
    IntakeBudget& budget = entry->second;
    if (fresh) {
        budget.bytes = TRACED_INTAKE_BYTE_BURST;
    } else {
        refill(budget.bytes, TRACED_INTAKE_BYTES_PER_SECOND, TRACED_INTAKE_BYTE_BURST, now - budget.at_ms);
    }
    budget.at_ms = now;
    // Unlike the relay budget, the cost is taken even when it overdraws the bucket. For example,
    // level 200 minus 500 bytes leaves -300, and the call returns false until refills bring it
    // back to zero or more.
    budget.bytes -= static_cast<double>(bytes);
    return budget.bytes >= 0;
}

void reset_intake_budget(std::int32_t connection_id) {
    std::lock_guard<std::mutex> lock(intake_mutex);
    // Erasing the entry means the connection's next spend starts from a full bucket.
    intake_budgets.erase(connection_id);
}

}  // namespace arbitrix
