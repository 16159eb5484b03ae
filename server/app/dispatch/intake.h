// Message intake: the library's callback (intake_gate.h) queues every delivered message for the GUI
// thread, which routes it by its type. Local events open and close client records; a game message is checked for
// balanced brackets (PRN) and against the syntax rules at the sender's level (HUH), then dispatched by
// its first token. After every dispatched message the server checks whether the game has ended.
#ifndef ARBITRIX_APP_INTAKE_H
#define ARBITRIX_APP_INTAKE_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

#include "client_limits.h"
#include "commands.h"
#include "intake_gate.h"
#include "server_state.h"
#include "token.h"
#include "token_seq.h"

namespace arbitrix {

// The status dialog's window message for "messages are queued" (wParam and lParam 0).
inline constexpr std::uint32_t WM_QUEUED_MESSAGES = 0x4149;

// The handler of WM_QUEUED_MESSAGES, on the GUI thread: routes the queued records in the order they
// were delivered while no connection is over its turn (MessageQueue), each record's cost (what it
// made the server send, the game's own messages left out) charged to its
// connection's turn, without holding the queue's lock while routing, a bounded batch at a time when there is a status dialog
// (another post follows while records remain), and stops once the status dialog has ended.
void on_queued_messages();

// The connections with messages waiting that are behind with their answers.
std::set<std::int32_t> connections_behind_with_answers();
// The timer: wakes the intake again while messages wait (those of held connections among them).
void resume_held_intake();

// Routes one queued record by its message type.
void on_message(const QueuedMessage& record);
// Routes one local message (12 bytes: header, u32 error code, u16 event, spare) by its event; an ACCEPTED
// carries the peer's address (network byte order, 0 when unknown).
void on_local_event(const std::uint8_t* message, std::int32_t connection_id, std::uint32_t peer_address = 0);
// A DM body of byte_count bytes from a connection.
void on_tokens_received(const Token* tokens, std::int32_t byte_count, std::int32_t connection_id);
// A message that passed the syntax check, by its first token; then the end-of-game check.
void dispatch_command(const TokenSeq& message, std::int32_t connection_id);

// The sender's ClientRecord and PowerRecord. False (with an error line) when either is missing; false
// without a line when the game is not running and only_while_running is set, or when it neither runs
// nor is over. The dispatcher's check of CMD_POWER.
bool find_client_power(ServerState& state, ClientMap::iterator& client, PowerMap::iterator& power,
                       std::int32_t connection_id, bool only_while_running);

// The commands the server serves, one row per first token (commands.h says what a row holds).
// dispatch_command serves the first row whose command matches.
extern const std::span<const CommandEntry> command_table;
// The forms of NOT, by the withdrawn command (the first token of NOT's second element).
extern const std::span<const CommandEntry> withdrawal_table;

// Serves message from the first row of table whose command is command: checks what the row needs
// (refusing with REJ ( message ) what lacks it) and calls its handler. False when no row matches.
bool serve_command(ServerState& state, std::span<const CommandEntry> table, Token command, const TokenSeq& message,
                   std::int32_t connection_id);

// The table dispatch_command serves from: command_table, or for a test another table (which must
// outlive its use). An empty table puts command_table back; so does reset_server_state().
void serve_commands_from(std::span<const CommandEntry> table);

}  // namespace arbitrix

#endif
