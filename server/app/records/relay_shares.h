// What each sender has made the server relay to one recipient lately, kept with the recipient's
// connection record (connection.h); what the relays make of it is relays.h's. GUI thread only.
#ifndef ARBITRIX_APP_RELAY_SHARES_H
#define ARBITRIX_APP_RELAY_SHARES_H

#include <cstddef>
#include <cstdint>
#include <map>

namespace arbitrix {

// What each sender has recently made the server relay to one recipient (its admin messages, its press,
// the status lines about it): bytes that halve every RELAY_SHARE_HALF_LIFE_MS, so that the sender that
// filled a recipient's queue most stands out from those that sent it a little, whatever the number of
// senders. Kept with the recipient's connection (Connection::relays); a relay costs what its
// recipient's shares hold (at most RELAY_SHARE_SENDERS), and nothing scans every recipient's.
class RelayShares {
public:
    // Adds bytes to the sender's share (senders are Connection::serial values) at now_ms. A sender
    // without a share first makes the decayed shares go.
    void add(std::uint64_t sender, double bytes, std::int64_t now_ms);
    // The sender's share at now_ms; 0 for a sender with none.
    double share(std::uint64_t sender, std::int64_t now_ms) const;
    // The largest share at now_ms; 0 when there is none.
    double largest(std::int64_t now_ms) const;
    // Drops the shares that have decayed below a byte.
    void prune(std::int64_t now_ms);
    std::size_t size() const { return shares_.size(); }
    // What was relayed to the recipient (accepted, not only offered), decaying like the shares.
    void add_relayed(double bytes, std::int64_t now_ms);
    double relayed(std::int64_t now_ms) const { return at(relayed_, now_ms); }

private:
    struct Share {
        double bytes = 0;
        std::int64_t at_ms = 0;
    };
    static double at(const Share& share, std::int64_t now_ms);
    std::map<std::uint64_t, Share> shares_;
    Share relayed_;
};

}  // namespace arbitrix

#endif
