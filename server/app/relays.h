// What the server relays to one client (admin messages, press as FRM, the status lines about other
// clients) is bounded by what that client drains. The pressure is what the library holds back for a
// recipient because its socket would not take it (ServerEnv::blocked_bytes: the client does not read
// what it is sent), never what the server has just handed over and the library has not written yet.
// While that is below RELAY_HIGH_WATER_BYTES every relay to it goes; above it the relays to it from the senders
// that have filled it most are refused, more of them the fuller it is, until at RELAY_QUEUE_LIMIT_BYTES
// none goes: a refused ADM or SND gets REJ to its sender, a status line about the sender is not sent
// to that recipient. No recipient that reads what it is sent is ever cut off by others' relays, and
// there is no limit on what anybody relays while no recipient is short. GUI thread only.
#ifndef ARBITRIX_APP_RELAYS_H
#define ARBITRIX_APP_RELAYS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>

#include "client_limits.h"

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

private:
    struct Share {
        double bytes = 0;
        std::int64_t at_ms = 0;
    };
    static double at(const Share& share, std::int64_t now_ms);
    std::map<std::uint64_t, Share> shares_;
};

// The bytes the library holds for the connection (ServerEnv::library_held_bytes); 0 when unknown.
std::uint64_t library_held_bytes(std::int32_t connection_id);
// Of those, what its socket would not take (ServerEnv::blocked_bytes); 0 when unknown.
std::uint64_t blocked_bytes(std::int32_t connection_id);

// A relay of message_bytes from sender (a Connection::serial) to the recipient connection: counted in
// the recipient's shares, and true when it may go. While what the library holds back for the recipient
// is at most the high-water mark it always may, whatever the message's size; between it
// and the limit a sender may while its share is below the largest share scaled down by how far the
// queue is from the mark to the limit (the largest sender is refused first, the smallest last); at the
// limit none may. A refusal writes an errorlog.txt line.
bool relay_accepted(std::int32_t recipient_id, std::uint64_t sender, std::size_t message_bytes);

// relay_accepted for each recipient (each counted, also after a refusal): true when all accept.
bool relay_accepted_by_all(std::span<const std::int32_t> recipients, std::uint64_t sender, std::size_t message_bytes);

// relay_accepted for each client a broadcast reaches (introduced, id above 0): those that refuse it.
std::set<std::int32_t> broadcast_refusals(std::uint64_t sender, std::size_t message_bytes);

}  // namespace arbitrix

#endif
