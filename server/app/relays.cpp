#include "relays.h"

#include <algorithm>
#include <cmath>

#include "logs.h"
#include "server_env.h"
#include "server_state.h"

namespace arbitrix {

double RelayShares::at(const Share& share, std::int64_t now_ms) {
    if (now_ms <= share.at_ms) return share.bytes;
    return share.bytes * std::exp2(-static_cast<double>(now_ms - share.at_ms) / RELAY_SHARE_HALF_LIFE_MS);
}

void RelayShares::add(std::uint64_t sender, double bytes, std::int64_t now_ms) {
    auto found = shares_.find(sender);
    if (found == shares_.end()) {
        // A new sender: the shares that have decayed to nothing make room first, then the smallest.
        prune(now_ms);
        if (shares_.size() >= RELAY_SHARE_SENDERS) {
            const auto smallest = std::min_element(
                shares_.begin(), shares_.end(),
                [now_ms](const auto& a, const auto& b) { return at(a.second, now_ms) < at(b.second, now_ms); });
            shares_.erase(smallest);
        }
        found = shares_.emplace(sender, Share{0, now_ms}).first;
    }
    Share& share = found->second;
    share.bytes = at(share, now_ms) + bytes;
    share.at_ms = std::max(share.at_ms, now_ms);
}

double RelayShares::share(std::uint64_t sender, std::int64_t now_ms) const {
    const auto found = shares_.find(sender);
    return found == shares_.end() ? 0 : at(found->second, now_ms);
}

double RelayShares::largest(std::int64_t now_ms) const {
    double most = 0;
    for (const auto& [sender, share] : shares_) most = std::max(most, at(share, now_ms));
    return most;
}

void RelayShares::prune(std::int64_t now_ms) {
    std::erase_if(shares_, [now_ms](const auto& entry) { return at(entry.second, now_ms) < 1; });
}

std::uint64_t library_held_bytes(std::int32_t connection_id) {
    const ServerEnv& env = server_env();
    return env.library_held_bytes != nullptr && connection_id > 0 ? env.library_held_bytes(connection_id) : 0;
}

std::uint64_t blocked_bytes(std::int32_t connection_id) {
    const ServerEnv& env = server_env();
    return env.blocked_bytes != nullptr && connection_id > 0 ? env.blocked_bytes(connection_id) : 0;
}

bool relay_accepted(std::int32_t recipient_id, std::uint64_t sender, std::size_t message_bytes) {
    const auto recipient = server.clients.find(recipient_id);
    if (recipient == server.clients.end()) return true;
    const std::int64_t now = server_milliseconds();
    RelayShares& shares = recipient->second.relays;
    shares.add(sender, static_cast<double>(message_bytes), now);
    // A recipient at or below the mark takes any relay, the largest message too: it is not short. What
    // the server has just handed over and the library has not written yet is the server's own backlog,
    // not the recipient's: only what its socket would not take counts.
    const std::uint64_t held = blocked_bytes(recipient_id);
    if (held <= RELAY_HIGH_WATER_BYTES) return true;
    const std::uint64_t queued = held + message_bytes;
    bool accepted = false;
    if (queued < RELAY_QUEUE_LIMIT_BYTES) {
        // From the largest share at the mark down to nothing at the limit.
        const double room = static_cast<double>(RELAY_QUEUE_LIMIT_BYTES - queued) /
                            static_cast<double>(RELAY_QUEUE_LIMIT_BYTES - RELAY_HIGH_WATER_BYTES);
        accepted = shares.share(sender, now) < shares.largest(now) * room;
    }
    if (!accepted) {
        log_error("Relay to connection %d refused: %llu bytes waiting for it", static_cast<int>(recipient_id),
                  static_cast<unsigned long long>(held));
    }
    return accepted;
}

bool relay_accepted_by_all(std::span<const std::int32_t> recipients, std::uint64_t sender, std::size_t message_bytes) {
    bool all = true;
    for (const std::int32_t id : recipients) all = relay_accepted(id, sender, message_bytes) && all;
    return all;
}

std::set<std::int32_t> broadcast_refusals(std::uint64_t sender, std::size_t message_bytes) {
    std::set<std::int32_t> refused;
    for (const auto& [id, client] : server.clients) {
        if (id > 0 && client.joined && !relay_accepted(id, sender, message_bytes)) refused.insert(id);
    }
    return refused;
}

}  // namespace arbitrix
