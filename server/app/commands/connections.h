// Connections opening and closing, the server's status lines and the end of the game: what message
// intake calls for the library's connection events and after each command, beside the command
// handlers of commands.h. GUI thread only.
#ifndef ARBITRIX_APP_CONNECTIONS_H
#define ARBITRIX_APP_CONNECTIONS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace arbitrix {

struct ServerState;

// Connection events (local messages from the library).
// address: the peer's IPv4 address in network byte order, 0 when unknown. Message intake has told the
// gate first (IntakeGate::opened) that what the server sends under the id is for the new connection.
void on_connection_accepted(ServerState& state, std::int32_t connection_id, std::uint32_t address = 0);
void on_connection_closed(ServerState& state, std::int32_t connection_id);

// Closes a connection the server gives up on for a limit of the records (GUI thread; an intake limit
// on the network thread is IntakeGate's cut-off): one errorlog.txt line, "Connection N closed:
// reason", charged to its address; then under the gate the connection is cut off (nothing more of it
// heard) and its final message (FM) handed to the library, and its close is handled at once. When the
// library has reported the connection closed already, only the line (its close report ends the
// record) and the record is marked closing.
void close_connection(ServerState& state, std::int32_t connection_id, const std::string& reason);

// The name the server's own admin messages go under.
inline constexpr std::string_view SERVER_ADMIN_NAME = "Server";
// A client name that would read as the server's own: SERVER_ADMIN_NAME in any case of letters, with
// or without blanks around it. NME and ADM refuse it.
bool is_server_admin_name(std::string_view name);
// Broadcasts ADM ( 'Server' ) ( 'line' ) when the server generates admin messages; before the game the
// line carries the counts of players and observers. A line about a client (about, its
// Connection::serial) counts as relayed from it: a recipient that refuses its relays (relays.h) is not
// sent it.
void admin_status(ServerState& state, std::string text, std::uint64_t about = 0);
// Players still missing before the game (powers_in_variant less the ready players), also shown on the
// status dialog; zero or less means enough players are ready.
int update_players_required(ServerState& state);

// The game has been decided: stops the deadline clock, marks the game over, shows the summary, then
// closes the server.
void end_game(ServerState& state);
// The end-of-game check that follows every dispatched command and every turn the clock processed:
// end_game once a solo, a draw or a partial draw has been declared while the game runs.
void end_game_if_decided(ServerState& state);

}  // namespace arbitrix

#endif
