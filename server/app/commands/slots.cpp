#include "slots.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "connections.h"
#include "outgoing.h"
#include "reclaim.h"
#include "relays.h"
#include "server_env.h"
#include "syntax_check.h"
#include "zrplink.h"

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

bool idle_in_slot(ServerState& state, std::int32_t id, const ClientRecord& client, Idle& idle) {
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
        // watches, whatever it has asked: its grace is time enough to accept.
        if (budget.joined_ms == 0) return false;
        idle = {budget.joined_ms, PRESSURE_GRACE_MS,
                client.player ? "named but not ready" : "observing without the map"};
        return true;
    }
    // A first message already waiting to be handled is an introduction on its way, unless the intake
    // holds it back for the answers the connection has not read: that one is no busier than a silent
    // one.
    if (!budget.heard && state.message_queue.bytes_of(id) != 0 && !behind_with_answers(id)) {
        return false;
    }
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
std::int32_t players_still_needed_besides(ServerState& state, std::int32_t connection_id) {
    if (state.game_over) return 0;
    if (state.game_running) {
        std::int32_t departed = 0;
        for (const auto& [token, power] : state.powers) {
            if (power.connection_id < 0) ++departed;
        }
        return departed;
    }
    std::int32_t players = 0;
    for (const auto& [id, client] : state.clients) {
        if (id > 0 && id != connection_id && client.player) ++players;
    }
    return std::max(0, state.powers_in_variant - players);
}

std::int32_t open_connections(ServerState& state) {
    std::int32_t open = 0;
    for (const auto& [id, client] : state.clients) {
        if (id > 0 && !client.budget.closing) ++open;
    }
    return open;
}

// The connections the server has told the library it frees a slot for.
std::int32_t told_to_wait(ServerState& state) {
    std::int32_t waiting = 0;
    for (const auto& [place, staged] : state.staged) waiting += staged.told_to_wait && !staged.admitted;
    return waiting;
}

// The slots the library has free for a connection the server admits: those of no connection, less
// those the connections admitted already are on their way to.
std::int32_t slots_free(ServerState& state) {
    return MAX_CLIENT_CONNECTIONS - open_connections(state) - static_cast<std::int32_t>(state.admitted_places.size());
}

// The connections the server would close for one that waits: those that do nothing for the game.
std::int32_t slots_to_free(ServerState& state) {
    std::int32_t idle_ones = 0;
    for (const auto& [id, client] : state.clients) {
        Idle idle;
        if (id > 0 && idle_in_slot(state, id, client, idle)) ++idle_ones;
    }
    return idle_ones;
}

void name_staged(std::int32_t place, StagedConnection& staged, int answer) {
    if (server_env().name_staged != nullptr) server_env().name_staged(place, staged.ticket, answer);
}

// Players the game still needs before it: the powers no ready player has taken yet.
bool players_missing(ServerState& state) {
    if (state.game_running || state.game_over) return false;
    std::int32_t ready = 0;
    for (const auto& [id, client] : state.clients) {
        if (id > 0 && client.player && client.map_ready) ++ready;
    }
    return ready < state.powers_in_variant;
}

// What the staged connection's first message makes it to the game. A wrong passcode, or one during a
// wait, is counted as handle_iam counts it and the connection refused.
bool rank_staged(ServerState& state, StagedConnection& staged, const QueuedMessage& record) {
    const std::int32_t body = record.length - ZRP_MSG_HDR_SIZE;
    if (!record.message || record.length < ZRP_MSG_HDR_SIZE || record.message[0] != ZRP_MSG_TYPE_DM) return true;
    TokenSeq message;
    if (message.set_tokens(reinterpret_cast<const Token*>(record.message.get() + ZRP_MSG_HDR_SIZE), body / 2) != -1 ||
        check_message_syntax(message, -1) != -1 || !message.submessage_is_single_token(0)) {
        return true;
    }
    const Token command = message.first_token();
    if (command == OBS) {
        staged.observer = true;
    } else if (command == NME && players_missing(state)) {
        staged.rank = StagedConnection::Rank::needed;
    } else if (command == IAM && state.game_running) {
        const Token power_token = message.get_submessage(1).first_token();
        const auto power = state.powers.find(power_token);
        if (power == state.powers.end() || power->second.connection_id >= 0) return true;
        const int passcode = message.get_submessage(2).first_token().number();
        if (check_passcode(server, power->second, power_token, passcode, staged.address, 0) != PasscodeCheck::right) {
            return false;
        }
        staged.rank = StagedConnection::Rank::claimant;
    }
    return true;
}

// Names every staged connection heard and not admitted yet: a claimant first, then a player the game
// needs, then the others, each rank by the slots its address holds (fewer first) and then by age. One
// takes a free slot (a claimant one kept for a departed power too), or else waits for one the server
// frees (an idle connection) while there is one for it; otherwise it is refused at once.
void seat_staged(ServerState& state) {
    // Among those of a rank, the address that holds fewer slots first: many connections from one address
    // gain nothing over one.
    bool any = false;
    for (const auto& [place, staged] : state.staged) any = any || (staged.heard && !staged.admitted);
    if (!any) return;
    std::map<std::uint32_t, std::int32_t> held;
    for (const auto& [id, client] : state.clients) {
        if (id > 0) ++held[client.address];
    }
    std::vector<std::pair<std::tuple<int, std::int32_t, std::int64_t>, std::int32_t>> order;
    for (const auto& [place, staged] : state.staged) {
        if (!staged.heard || staged.admitted) continue;
        const auto slots = held.find(staged.address);
        order.push_back(
            {{static_cast<int>(staged.rank), slots == held.end() ? 0 : slots->second, staged.since_ms}, place});
    }
    std::sort(order.begin(), order.end());
    std::int32_t free = slots_free(state);
    // A slot on its way to a connection admitted already counts as one the server may free: that
    // connection is not known to do anything for the game yet.
    std::int32_t to_free = slots_to_free(state) + static_cast<std::int32_t>(state.admitted_places.size());
    // During the game the slots of departed powers are kept for their players.
    std::int32_t kept = state.game_running ? players_still_needed(state) : 0;
    // A slot is freed for one connection of an address at a time (a claimant's aside): the others of it
    // stay in the stage unnamed until it has its slot, so that an address whose connections are closed
    // again as soon as they are seated keeps no other waiting.
    std::set<std::uint32_t> waiting_from;
    for (const auto& [place, staged] : state.staged) {
        if ((staged.admitted || staged.told_to_wait) && staged.rank != StagedConnection::Rank::claimant) {
            waiting_from.insert(staged.address);
        }
    }
    for (const auto& [rank_slots_and_age, place] : order) {
        StagedConnection& staged = state.staged[place];
        const bool anywhere = staged.rank != StagedConnection::Rank::other;
        const bool seat = !staged.observer || observer_slot_free(state, 0);
        const bool claimant = staged.rank == StagedConnection::Rank::claimant;
        if (free <= 0 && !claimant && !staged.told_to_wait && waiting_from.count(staged.address) != 0) continue;
        if (seat && (anywhere ? free > 0 : free > kept)) {
            --free;
            if (staged.rank == StagedConnection::Rank::claimant && kept > 0) --kept;
            staged.admitted = true;
            state.admitted_places.push_back(place);
            name_staged(place, staged, ZRP_STAGED_ADMIT);
        } else if (seat && to_free > 0 && (anywhere ? free + to_free > 0 : free + to_free > kept)) {
            --to_free;
            if (!claimant) waiting_from.insert(staged.address);
            if (!staged.told_to_wait) {
                staged.told_to_wait = true;
                name_staged(place, staged, ZRP_STAGED_WAIT);
            }
        } else {
            name_staged(place, staged, ZRP_STAGED_REFUSE);
            state.staged.erase(place);
        }
    }
}

}  // namespace

void tell_stage_room(ServerState& state) {
    if (server_env().set_stage_room == nullptr) return;
    const std::int32_t room = std::max(0, slots_to_free(state) - told_to_wait(state));
    if (room == state.told_stage_room) return;
    state.told_stage_room = room;
    server_env().set_stage_room(room);
}

bool introduced(const ClientRecord& client) { return client.joined || client.player || client.power != Token(0); }

std::int32_t players_still_needed(ServerState& state) { return players_still_needed_besides(state, 0); }

bool slots_under_pressure(ServerState& state) {
    // Only a connection that actually waits for a slot makes room wanted: one the server has told to
    // wait. A full house with nobody waiting is no pressure. One slot freed and not yet taken by the
    // connection admitted to it is room enough. The library's reading counts only where the server does
    // not name the stage's connections itself: it follows the server's names a moment late.
    const ServerEnv& env = server_env();
    const bool waiting = env.name_staged != nullptr
                             ? told_to_wait(state) != 0
                             : env.connections_waiting != nullptr && env.connections_waiting() != 0;
    if (!waiting) return false;
    return open_connections(state) + static_cast<std::int32_t>(state.admitted_places.size()) >= MAX_CLIENT_CONNECTIONS;
}

void on_staged_record(ServerState& state, const QueuedMessage& record) {
    const std::int32_t place = record.connection_id;
    const bool local = record.message && record.length >= ZRP_LM_SIZE && record.message[0] == ZRP_MSG_TYPE_LM;
    if (local) {
        const std::uint16_t event = read_field<std::uint16_t>(record.message.get(), offsetof(ZRP_LOCAL_MESSAGE, event));
        if (event == ZRP_LOCAL_EVENT_STAGED) {
            StagedConnection staged;
            staged.ticket = read_field<std::uint32_t>(record.message.get(), offsetof(ZRP_LOCAL_MESSAGE, err));
            staged.address = record.peer_address;
            staged.since_ms = server_milliseconds();
            state.staged.insert_or_assign(place, staged);
        } else if (event == ZRP_LOCAL_EVENT_CLOSE) {
            // It left the stage without a slot.
            const auto gone = state.staged.find(place);
            if (gone != state.staged.end() && gone->second.admitted) {
                const auto admitted = std::find(state.admitted_places.begin(), state.admitted_places.end(), place);
                if (admitted != state.admitted_places.end()) state.admitted_places.erase(admitted);
            }
            if (gone != state.staged.end()) state.staged.erase(gone);
        }
        relieve_slot_pressure(state);
        return;
    }
    const auto staged = state.staged.find(place);
    if (staged == state.staged.end() || staged->second.heard) return;
    staged->second.heard = true;
    if (!rank_staged(state, staged->second, record)) {
        name_staged(place, staged->second, ZRP_STAGED_REFUSE);
        state.staged.erase(staged);
    }
    relieve_slot_pressure(state);
}

void admit_connection(ServerState& state, std::int32_t connection_id) {
    const auto newcomer = state.clients.find(connection_id);
    if (newcomer == state.clients.end()) return;
    // The staged connections admitted take their slots in the order they were admitted.
    if (!state.admitted_places.empty()) {
        state.staged.erase(state.admitted_places.front());
        state.admitted_places.pop_front();
    }
    newcomer->second.budget.reserved_slot =
        open_connections(state) > MAX_CLIENT_CONNECTIONS - players_still_needed(state);
    relieve_slot_pressure(state);
}

void start_introduction_time(ServerState& state, std::int32_t connection_id) {
    const auto client = state.clients.find(connection_id);
    if (client == state.clients.end() || client->second.budget.handshake_ms != 0) return;
    client->second.budget.handshake_ms = server_milliseconds();
}

void note_message_heard(ServerState& state, std::int32_t connection_id) {
    const auto client = state.clients.find(connection_id);
    if (client != state.clients.end()) client->second.budget.heard = true;
}

void relieve_slot_pressure(ServerState& state) {
    seat_staged(state);
    // Bounded: each round closes one connection or ends.
    for (std::size_t round = state.clients.size(); round > 0 && slots_under_pressure(state); --round) {
        const std::int64_t now = server_milliseconds();
        std::int32_t chosen = 0;
        Idle longest;
        for (const auto& [id, client] : state.clients) {
            Idle idle;
            if (id <= 0 || !idle_in_slot(state, id, client, idle) || now - idle.since_ms < idle.grace_ms) continue;
            if (chosen == 0 || goes_before(idle, longest)) {
                chosen = id;
                longest = idle;
            }
        }
        if (chosen == 0) break;
        char reason[160];
        std::snprintf(reason, sizeof reason, "%s for %lld s while the slots are short", longest.reason,
                      static_cast<long long>((now - longest.since_ms) / 1000));
        close_connection(state, chosen, reason);
        // The slot it frees goes to the connection that waits for it.
        seat_staged(state);
    }
    tell_stage_room(state);
}

bool observer_slot_free(ServerState& state, std::int32_t connection_id) {
    std::int32_t taken = players_still_needed_besides(state, connection_id) + 1;
    for (const auto& [id, client] : state.clients) {
        if (id > 0 && id != connection_id && holds_seat(client)) ++taken;
    }
    return taken <= MAX_CLIENT_CONNECTIONS;
}

bool holds_seat(const ClientRecord& client) {
    return client.player || client.joined || client.map_ready || client.power != Token(0);
}

void refuse_observer_seat(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    reply(REJ, message, connection_id);
    const auto client = state.clients.find(connection_id);
    if (client == state.clients.end()) return;
    ConnectionBudget& budget = client->second.budget;
    // A slot kept for a player is no place to wait in: the player may be waiting for it. A player that
    // named itself there keeps it until someone waits.
    if (budget.reserved_slot && !client->second.player) {
        close_connection(state, connection_id, "an observer in a slot kept for a player");
        return;
    }
    if (budget.refused_seat_ms == 0) budget.refused_seat_ms = server_milliseconds();
    // Someone may be waiting already.
    relieve_slot_pressure(state);
}

}  // namespace arbitrix
