// What the server relays to one client (admin messages, press as FRM, the status lines about other
// clients) is bounded by how long what it is sent waits. A recipient is short when its bytes wait, not
// when its socket is full this instant: the library reports the age of the oldest byte it holds for
// the recipient (ServerEnv::queued_age_ms), and while that is at most RELAY_WAIT_MS (a few round trips
// of a slow link) every relay to it goes, whatever the burst. Past it the relays to it from the
// senders that have filled it most are refused, more of them the older its bytes are, until at
// RELAY_WAIT_LIMIT_MS none goes. So the game's own messages, which are never refused, wait behind
// about RELAY_WAIT_MS of relayed bytes at most. Memory is bounded too: what the library holds back
// because the recipient's socket would not take it (ServerEnv::blocked_bytes: the client does not
// read) makes it short the same way from RELAY_HIGH_WATER_BYTES to RELAY_QUEUE_LIMIT_BYTES. A refused
// ADM or SND gets REJ to its sender, a status line about the sender is not sent to that recipient. No
// recipient that reads what it is sent is ever cut off by others' relays, and there is no limit on
// what anybody relays while no recipient is short. GUI thread only.
#ifndef ARBITRIX_APP_RELAYS_H
#define ARBITRIX_APP_RELAYS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>

#include "client_limits.h"
#include "relay_shares.h"

namespace arbitrix {

// The bytes the library holds for the connection (ServerEnv::library_held_bytes); 0 when unknown.
std::uint64_t library_held_bytes(std::int32_t connection_id);
// Of those, what its socket would not take (ServerEnv::blocked_bytes); 0 when unknown.
std::uint64_t blocked_bytes(std::int32_t connection_id);
// How long the oldest of them has waited (ServerEnv::queued_age_ms); 0 when unknown or none waits.
std::uint32_t queued_age_ms(std::int32_t connection_id);

// What the library holds for the connection that others' relays may account for: what was relayed to
// it lately (RelayShares::relayed); 0 for a connection without a record.
double relayed_recently(std::int32_t connection_id);
// The library holds more than INTAKE_HELD_ANSWER_BYTES for the connection beyond what others relayed
// to it lately: it asks faster than it reads. The intake holds its messages back, and the slots count
// it as silent.
bool behind_with_answers(std::int32_t connection_id);

// A relay of message_bytes from sender (a Connection::serial) to the recipient connection, one of
// recipients that the message goes to: counted in the recipient's shares (the message's bytes to every
// recipient), and true when it may go. While the recipient is not short it always may, whatever the
// message's size; once short a sender may while its share is below the largest share scaled down by
// how far the recipient is from where it became short to the limit (the largest sender is refused
// first, the smallest last); at the limit none may. A refusal writes an errorlog.txt line.
bool relay_accepted(std::int32_t recipient_id, std::uint64_t sender, std::size_t message_bytes,
                    std::size_t recipients = 1);

// relay_accepted for each recipient of the list (each counted, also after a refusal): true when all accept.
bool relay_accepted_by_all(std::span<const std::int32_t> recipients, std::uint64_t sender, std::size_t message_bytes);

// While every message is logged the library traces each token of every copy it writes, and the
// message log holds a line for each: a relay of message_bytes to recipients (logged in log_lines lines)
// is paid from its sender's traced intake budget, as the sender's own bytes are. True when paid; false,
// spending nothing, when that would take the sender past its budget: the caller then relays nothing
// and closes the sender ("Connection N closed: more than its traced intake budget of bytes per
// second"). Always true while not every message is logged.
bool fan_out_paid(std::int32_t sender_id, std::size_t message_bytes, std::size_t recipients, std::size_t log_lines);

// The clients a broadcast reaches (introduced, id above 0).
std::size_t broadcast_recipients();

// relay_accepted for each client a broadcast reaches (introduced, id above 0): those that refuse it.
std::set<std::int32_t> broadcast_refusals(std::uint64_t sender, std::size_t message_bytes);

}  // namespace arbitrix

#endif
