// Every client within its budget. A client may hold a slot before it introduces itself only so long and
// only so many per address and in all, observers never take the slots the game still needs players for,
// and what one address makes the server relay to the others (its admin messages, its press and the
// status lines its name appears in) is limited in messages and bytes per second. Past a budget the
// client's message gets REJ, its status line is not sent, or its connection is closed with an
// errorlog.txt line; the other clients never pay for it.
//
// GUI thread only, apart from the intake budget, which the network thread keeps.
#ifndef ARBITRIX_APP_BUDGETS_H
#define ARBITRIX_APP_BUDGETS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "server_state.h"

namespace arbitrix {

// The connections the library serves at once.
inline constexpr std::int32_t MAX_CLIENT_CONNECTIONS = 49;
// A connection that has not introduced itself (NME, OBS or IAM accepted) this long after its handshake
// is closed.
inline constexpr std::int32_t INTRODUCTION_SECONDS = 30;
// Connections not yet introduced, from one peer address and in all; a connection past either is closed
// at once.
inline constexpr std::int32_t UNINTRODUCED_PER_ADDRESS = 8;
inline constexpr std::int32_t UNINTRODUCED_IN_ALL = 16;
// An address whose connection in a slot kept for a needed player ended without introducing itself may
// take no such slot for this long (counted again from every such end).
inline constexpr std::int32_t RESERVED_SLOT_BAR_SECONDS = 60;

// What one address may make the server relay to the others: messages (ADM, SND, status lines) at a
// rate up to a burst, and bytes (each message's bytes times its recipients) likewise.
inline constexpr double RELAY_MESSAGES_PER_SECOND = 10;
inline constexpr double RELAY_MESSAGE_BURST = 100;
inline constexpr double RELAY_BYTES_PER_SECOND = 64 * 1024;
inline constexpr double RELAY_BYTE_BURST = 1024 * 1024;

// Names and versions in NME longer than this many characters are refused.
inline constexpr std::size_t MAX_NAME_CHARS = 64;
inline constexpr std::size_t MAX_VERSION_CHARS = 64;

// While every message is logged (the library traces each token it reads), the bytes of one connection's
// messages per second and their burst; past them the connection is cut off.
inline constexpr double TRACED_INTAKE_BYTES_PER_SECOND = 32 * 1024;
inline constexpr double TRACED_INTAKE_BYTE_BURST = 256 * 1024;

// The client has introduced itself (NME, OBS, or a power reclaimed with IAM).
bool introduced(const ClientRecord& client);

// Players the game still needs a slot for: before it, the powers no connected player has named itself
// for yet; during it, the departed powers; none once it is over.
std::int32_t players_still_needed();

// A new connection, its record already made: closed (errorlog.txt line, final message, its end handled
// as a close) when its address or all connections together are over their limits of connections not
// yet introduced, or when it takes a slot kept for a needed player while its address is barred from them.
void admit_connection(std::int32_t connection_id);

// The connection's handshake is done: its time to introduce itself runs from now.
void start_introduction_time(std::int32_t connection_id);

// A connection's record ends (its close): a connection in a slot kept for a needed player that never
// introduced itself bars its address from those slots for RESERVED_SLOT_BAR_SECONDS.
void note_connection_end(const ClientRecord& client);

// The 250 ms timer: closes every connection whose time to introduce itself is up.
void close_late_introductions();

// Closes a connection the server gives up on: the errorlog.txt line "Connection N closed: reason", the
// final message (FM), nothing more of it heard, and its end handled as a close. When the library has
// reported it closed already, only the line: its close report ends the record.
void close_connection(std::int32_t connection_id, const std::string& reason);

// Hands the library a final message (FM) for the connection, without the gate's check: for callers that
// hold the gate (the callback, close_if_current).
void send_final_message(std::int32_t connection_id);

// An observer fits: the observers with it, the players and the players still needed take no more than
// MAX_CLIENT_CONNECTIONS slots.
bool observer_slot_free(std::int32_t connection_id);

// The address spends one message of recipients * message_bytes bytes from its relay budget; false,
// spending nothing, when its budget does not hold them.
bool spend_relay_budget(std::uint32_t address, std::size_t message_bytes, std::size_t recipients);

// The introduced clients a broadcast reaches (ids above 0).
std::size_t broadcast_recipients();

// Network thread: the connection hands the server a message of bytes while every message is logged; false
// when that takes it past its traced intake budget. A fresh connection under the id starts with a full
// budget (reset_intake_budget at its ACCEPTED).
bool spend_intake_budget(std::int32_t connection_id, std::size_t bytes);
void reset_intake_budget(std::int32_t connection_id);

}  // namespace arbitrix

#endif
