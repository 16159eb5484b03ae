// The server's command handlers and connection events, called by message intake on the GUI thread.
// Handlers take the received message (which passed the syntax check) and the sender's connection id.
#ifndef ARBITRIX_APP_COMMANDS_H
#define ARBITRIX_APP_COMMANDS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "token_seq.h"

namespace arbitrix {

// Connection events (local messages from the library).
// address: the peer's IPv4 address in network byte order, 0 when unknown.
void on_connection_accepted(std::int32_t connection_id, std::uint32_t address = 0);
void on_connection_closed(std::int32_t connection_id);

// Joining and map acceptance.
void handle_nme(const TokenSeq& message, std::int32_t connection_id);
void handle_obs(const TokenSeq& message, std::int32_t connection_id);
void handle_map(const TokenSeq& message, std::int32_t connection_id);
void handle_mdf(const TokenSeq& message, std::int32_t connection_id);
void handle_yes(const TokenSeq& message, std::int32_t connection_id);
// A reply the server does not act on (REJ, YES ( SVE )): an error line only.
void handle_unhandled(const TokenSeq& message);
// The name the server's own admin messages go under.
inline constexpr std::string_view SERVER_ADMIN_NAME = "Server";
// A client name that would read as the server's own: SERVER_ADMIN_NAME in any case of letters, with
// or without blanks around it. NME and ADM refuse it.
bool is_server_admin_name(std::string_view name);
// Broadcasts ADM ( 'Server' ) ( 'line' ) when the server generates admin messages; before the game the
// line carries the counts of players and observers. A line about a client is paid from the relay
// budget of its address (about): past that budget it is not sent.
void admin_status(std::string text, std::uint32_t about = 0);
// Players still missing before the game (powers_in_variant less the ready players), also shown on the
// status dialog; zero or less means enough players are ready.
int update_players_required();

// Reclaiming a departed power.
void handle_iam(const TokenSeq& message, std::int32_t connection_id);

// Press and administrative messages.
void handle_adm(const TokenSeq& message, std::int32_t connection_id);
void handle_snd(const TokenSeq& message, std::int32_t connection_id);

// Orders.
void handle_gof(const TokenSeq& message, std::int32_t connection_id);
void handle_mis(std::int32_t connection_id);
void handle_not(const TokenSeq& message, std::int32_t connection_id);
void handle_sub(TokenSeq message, std::int32_t connection_id);

// Game queries.
void handle_hlo(const TokenSeq& message, std::int32_t connection_id);
void handle_hst(const TokenSeq& message, std::int32_t connection_id);
void handle_now(const TokenSeq& message, std::int32_t connection_id);
void handle_ord(const TokenSeq& message, std::int32_t connection_id);
void handle_sco(const TokenSeq& message, std::int32_t connection_id);

// Draws.
void handle_drw(const TokenSeq& message, std::int32_t connection_id);

// Time notices.
void handle_tme(const TokenSeq& message, std::int32_t connection_id);

// The game has been decided: stops the deadline clock, marks the game over, shows the summary, then
// closes the server.
void end_game();

}  // namespace arbitrix

#endif
