#include "relays.h"

#include <algorithm>
#include <cmath>

#include "intake_gate.h"
#include "logs.h"
#include "server_env.h"
#include "server_state.h"

namespace arbitrix {

double relayed_recently(std::int32_t connection_id) {
    const auto client = server.clients.find(connection_id);
    return client == server.clients.end() ? 0 : client->second.relays.relayed(server_milliseconds());
}

bool behind_with_answers(std::int32_t connection_id) {
    // What others relayed to it lately is theirs to pay, not answers it has not read.
    return static_cast<double>(library_held_bytes(connection_id)) >
           static_cast<double>(INTAKE_HELD_ANSWER_BYTES) + relayed_recently(connection_id);
}

std::uint64_t library_held_bytes(std::int32_t connection_id) {
    const ServerEnv& env = server_env();
    return env.library_held_bytes != nullptr && connection_id > 0 ? env.library_held_bytes(connection_id) : 0;
}

std::uint64_t blocked_bytes(std::int32_t connection_id) {
    const ServerEnv& env = server_env();
    return env.blocked_bytes != nullptr && connection_id > 0 ? env.blocked_bytes(connection_id) : 0;
}

std::uint32_t queued_age_ms(std::int32_t connection_id) {
    const ServerEnv& env = server_env();
    return env.queued_age_ms != nullptr && connection_id > 0 ? env.queued_age_ms(connection_id) : 0;
}

namespace {

// How much room the recipient has left for relays: 1 or more while it is not short, down to 0 (or
// below) where no relay may go. Short by time once its oldest unwritten byte has waited past
// RELAY_WAIT_MS (nothing at RELAY_WAIT_LIMIT_MS), and by memory once its socket holds back more than
// RELAY_HIGH_WATER_BYTES (nothing at RELAY_QUEUE_LIMIT_BYTES); the shorter of the two counts.
double relay_room(std::uint32_t age_ms, std::uint64_t held_back, std::size_t message_bytes) {
    double room = 1;
    if (age_ms > RELAY_WAIT_MS) {
        room = std::min(room, static_cast<double>(RELAY_WAIT_LIMIT_MS - static_cast<std::int64_t>(age_ms)) /
                                  static_cast<double>(RELAY_WAIT_LIMIT_MS - RELAY_WAIT_MS));
    }
    if (held_back > RELAY_HIGH_WATER_BYTES) {
        const double queued = static_cast<double>(held_back + message_bytes);
        room = std::min(room, (static_cast<double>(RELAY_QUEUE_LIMIT_BYTES) - queued) /
                                  static_cast<double>(RELAY_QUEUE_LIMIT_BYTES - RELAY_HIGH_WATER_BYTES));
    }
    return room;
}

}  // namespace

bool relay_accepted(std::int32_t recipient_id, std::uint64_t sender, std::size_t message_bytes,
                    std::size_t recipients) {
    const auto recipient = server.clients.find(recipient_id);
    if (recipient == server.clients.end()) return true;
    const std::int64_t now = server_milliseconds();
    RelayShares& shares = recipient->second.relays;
    // The sender's share counts what the relay makes every recipient receive: a message to many weighs
    // as much as the same bytes to one, many times over.
    shares.add(sender, static_cast<double>(message_bytes) * static_cast<double>(std::max<std::size_t>(recipients, 1)),
               now);
    // A recipient whose bytes have not waited long, and whose socket takes what it is given, takes any
    // relay, the largest message too: it is not short, however much the server has just handed over.
    const std::uint32_t age = queued_age_ms(recipient_id);
    const std::uint64_t held = blocked_bytes(recipient_id);
    bool accepted = age <= RELAY_WAIT_MS && held <= RELAY_HIGH_WATER_BYTES;
    if (!accepted) {
        // From the largest share where it became short down to nothing at either limit.
        const double room = relay_room(age, held, message_bytes);
        accepted = room > 0 && shares.share(sender, now) < shares.largest(now) * room;
    }
    if (accepted) {
        shares.add_relayed(static_cast<double>(message_bytes), now);
        return true;
    }
    log_error("Relay to connection %d refused: its bytes waiting %u ms, %llu bytes held back",
              static_cast<int>(recipient_id), static_cast<unsigned>(age), static_cast<unsigned long long>(held));
    return false;
}

bool relay_accepted_by_all(std::span<const std::int32_t> recipients, std::uint64_t sender, std::size_t message_bytes) {
    bool all = true;
    for (const std::int32_t id : recipients) all = relay_accepted(id, sender, message_bytes, recipients.size()) && all;
    return all;
}

bool fan_out_paid(std::int32_t sender_id, std::size_t message_bytes, std::size_t recipients, std::size_t log_lines) {
    if (!server.settings.log_all_messages || recipients == 0) return true;
    return intake_gate.spend_traced_budget(sender_id, message_bytes * (recipients + log_lines));
}

std::size_t broadcast_recipients() {
    std::size_t recipients = 0;
    for (const auto& [id, client] : server.clients) recipients += id > 0 && client.joined;
    return recipients;
}

std::set<std::int32_t> broadcast_refusals(std::uint64_t sender, std::size_t message_bytes) {
    const std::size_t recipients = broadcast_recipients();
    std::set<std::int32_t> refused;
    for (const auto& [id, client] : server.clients) {
        if (id > 0 && client.joined && !relay_accepted(id, sender, message_bytes, recipients)) refused.insert(id);
    }
    return refused;
}

}  // namespace arbitrix
