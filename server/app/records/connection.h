// One client connection's record, in two parts. The player part is what the client is to the game: its
// name, its power, what it has accepted and asked for. A player's connection that closes during the
// game leaves that part behind under a departed id, and a connection that reclaims the power with IAM
// takes it over whole. The connection part is what stays with the socket: the serial that tells one
// connection under an id from the next, the peer's address, what it has spent of its budgets and what
// others have relayed to it. Neither part moves without the other except at a reclaim.
//
// GUI thread only, as the rest of the server's records (server_state.h).
#ifndef ARBITRIX_APP_CONNECTION_H
#define ARBITRIX_APP_CONNECTION_H

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "relay_shares.h"
#include "token.h"

namespace arbitrix {

// What the client is to the game: what a departure keeps and a reclaim hands to the reclaiming
// connection.
struct Player {
    bool joined = false;                  // introduced itself with NME or OBS
    bool player = false;                  // a player (NME); clear for observers and clients not yet introduced
    std::string name;                     // "Connection %d" until NME names it; "Observer" after OBS
    std::string version;                  // from NME; empty until then and for observers
    bool map_ready = false;               // accepted the map with YES ( MAP )
    Token power;                          // the power the player holds; Token 0 when none
    bool departed = false;                // the connection closed during the game; the record lives under a negative id
    std::set<std::int32_t> time_notices;  // seconds before a deadline at which to send TME, ascending
};

// One connection's budget of its slot (slot pressure in slots.h); times from server_milliseconds.
// The network thread's part of a connection's budgets (its traced intake, its log budgets, its lane's
// cost in the queue) is kept beside the callback and made afresh at the same accept and close, in one
// place (IntakeGate::library_event_held); this part is made with the record at accept
// (on_connection_accepted) and goes with it at close (on_connection_closed). A new count of one
// connection is a field here, with its initial value.
struct ConnectionBudget {
    std::int64_t accepted_ms = 0;   // the library's ACCEPTED handled
    std::int64_t handshake_ms = 0;  // its IM handled; 0 before
    // Its first NME or OBS accepted: a client that has not accepted the map waits from here; 0 before.
    std::int64_t joined_ms = 0;
    bool heard = false;  // a game message of it handled
    // Accepted into one of the slots kept for the players the game still needs (see slots.h).
    bool reserved_slot = false;
    // Refused a seat as an observer (OBS, or YES ( MAP ) without NME or OBS): when a connection waits
    // for a slot, it goes first; from then, in server_milliseconds.
    std::int64_t refused_seat_ms = 0;
    // The server closed it for a limit; its close report is on its way.
    bool closing = false;
};

// A connection the library holds in its stage, beyond the slots, that has said its first message: the
// server names it (admits it into a slot, tells it to wait for one, or refuses it; slots.h).
struct StagedConnection {
    std::uint32_t ticket = 0;   // what the library names it by, with its place
    std::uint32_t address = 0;  // the peer's IPv4 address (network byte order); 0 when unknown
    std::int64_t since_ms = 0;  // its report handled, in server_milliseconds
    bool heard = false;         // its first message handled
    // What it is to the game: a claimant of a departed power (IAM with its passcode), a player the
    // game still needs (NME before the game while players are missing), anyone else.
    enum class Rank { claimant, needed, other } rank = Rank::other;
    bool observer = false;      // it asked to observe (OBS)
    bool told_to_wait = false;  // the server frees a slot for it
    bool admitted = false;      // admitted: it takes the next free slot
};

// What stays with the socket: made at the connection's accept and gone at its close, also when the
// connection reclaims a departed player.
struct Connection {
    // Drawn from ServerState::next_client_serial at accept and kept for the record's life (also while
    // departed): the library hands a closed connection's id to the next connection, and this tells the
    // two apart.
    std::uint64_t serial = 0;
    // The peer's IPv4 address (network byte order) as the library gave it at accept; 0 when unknown.
    std::uint32_t address = 0;
    // What the connection has spent of its slot's budget (see slots.h).
    ConnectionBudget budget;
    // What each sender has recently made the server relay to this client (relay_shares.h, relays.h).
    RelayShares relays;
};

// One client connection; the value of ServerState::clients, keyed by connection id.
struct ClientRecord : Player, Connection {
    Player& player_part() { return *this; }
    Connection& connection_part() { return *this; }
};

using ClientMap = std::map<std::int32_t, ClientRecord>;

}  // namespace arbitrix

#endif
