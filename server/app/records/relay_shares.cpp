/*
 * Keeps, for one recipient, byte counts per sender that halve every RELAY_SHARE_HALF_LIFE_MS, plus
 * one count of all that was relayed; every read goes through at, and add folds the decay into the
 * stored bytes before adding. A new sender first prunes shares below a byte, then evicts the
 * smallest if the map is still full.
 */
#include "relay_shares.h"

#include <algorithm>
#include <cmath>

#include "client_limits.h"

namespace arbitrix {

double RelayShares::at(const Share& share, std::int64_t now_ms) {
    // A now_ms at or before at_ms reads the stored bytes undecayed, so an out-of-order clock never
    // makes a share grow.
    if (now_ms <= share.at_ms) return share.bytes;
    // Example: 1000 bytes read one half-life after at_ms give 500, two half-lives later 250.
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
    // The decay up to now_ms is stored first, so later reads decay only from the new at_ms.
    share.bytes = at(share, now_ms) + bytes;
    share.at_ms = std::max(share.at_ms, now_ms);
}

void RelayShares::add_relayed(double bytes, std::int64_t now_ms) {
    relayed_.bytes = at(relayed_, now_ms) + bytes;
    relayed_.at_ms = std::max(relayed_.at_ms, now_ms);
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

}  // namespace arbitrix
