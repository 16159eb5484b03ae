// Every client within its budget. A limit acts only under pressure, when what it guards is actually short,
// and then against the client that takes the most of it; a fresh address gets no more than one already
// seen.
//
// Slots: the server names whom a slot goes to (on_staged_record below). While a connection it told to
// wait for a slot waits and every slot is taken, the connection that does least for the game and has
// done so longest is closed to make room, one for each that waits: first one refused a seat as an
// observer that has not named itself anew since, then one not introduced that has said nothing a grace
// after its handshake (a message of it waiting to be handled counts as said, unless the intake holds it
// back for the connection's unread answers), a player or observer that has not accepted the map a grace
// after its NME or OBS whatever it has asked, one in a slot kept for a
// player that has not taken it a grace after its handshake, one that has talked without introducing
// itself for INTRODUCTION_SECONDS. Each grace is long enough for a client on the slowest link a
// well-behaved client may have (SLOWEST_ROUND_TRIP_MS) to have answered. With nobody waiting nobody is
// closed for it, a full house included: a late client, a watcher or a slow client stays. Observers
// (OBS, or YES ( MAP ) without NME or OBS) never take the slots the game still needs players for, and
// one refused for that in such a slot is closed at once. What the server relays to one client is
// bounded by what that client drains (relays.h), and the server's time is shared by connection in turn
// (MessageQueue). Past a budget the client's message gets REJ, its status line is not sent, or its
// connection is closed with an errorlog.txt line (close_connection in intake_gate.h, the one way the
// server closes a client); the other clients never pay for it.
//
// Threads: everything here is the GUI thread's, the slot budgets (ClientRecord::budget) with it, made
// with the record at the ACCEPTED the GUI thread handles. The network thread's budgets of a connection
// (its traced intake, and its log lines, which the log writer keeps under its mutex) are made afresh
// at the library's accept and close (on_library_event in intake_gate.h), before the GUI thread hears
// of either.
#ifndef ARBITRIX_APP_SLOTS_H
#define ARBITRIX_APP_SLOTS_H

#include <cstdint>

#include "client_limits.h"
#include "intake_gate.h"
#include "server_state.h"

namespace arbitrix {

// The client has introduced itself (NME, OBS, or a power reclaimed with IAM).
bool introduced(const ClientRecord& client);

// Players the game still needs a slot for: before it, the powers no connected player has named itself
// for yet; during it, the departed powers; none once it is over.
std::int32_t players_still_needed(ServerState& state);

// A new connection, its record already made (message intake calls it after on_connection_accepted):
// notes whether it takes a slot kept for the players the game still needs, and makes room under
// pressure (relieve_slot_pressure). Never closes the newcomer.
void admit_connection(ServerState& state, std::int32_t connection_id);

// The connection's handshake is done: its grace runs from now.
void start_introduction_time(ServerState& state, std::int32_t connection_id);

// A game message of the connection has been handled (after the syntax check or not).
void note_message_heard(ServerState& state, std::int32_t connection_id);

// The slots are short: a connection waits for a slot (the library's reading) and every slot is taken.
bool slots_under_pressure(ServerState& state);

// A record of a staged place (is_staged_place): the library's report of a connection that has said its
// first message (ZRP_LOCAL_EVENT_STAGED), that message, or its leaving the stage (ZRP_LOCAL_EVENT_CLOSE).
// The server names each connection heard: it admits a claimant of a departed power first (IAM with its
// passcode; a wrong one is counted as handle_iam counts it and refused), then a player the game needs
// (NME before the game while fewer players than powers are ready), then the others, each rank by the
// slots its address holds (fewer first) and then by age, each into a free slot (others not into one
// kept for a departed power, an observer only into a seat there is); one for which no slot is free
// waits while the server can free one (an idle connection, closed for it past its grace), one connection
// of an address at a time (a claimant's aside; the others of it stay unnamed meanwhile), and any other
// is refused at once (closed, no message).
void on_staged_record(ServerState& state, const QueuedMessage& record);

// The 250 ms timer, each accept and close, and each staged record: names the staged connections (above);
// while the slots are short, closes the connection that does least for the game and has waited longest
// past its grace (see above), one after another until the pressure is gone or nobody is past a grace,
// one for each connection that waits; then tells the library the
// stage's room (the idle connections nobody waits for yet), so that with none a new connection to a full
// house is closed at once.
void relieve_slot_pressure(ServerState& state);
// Tells the library the stage's room when it changed (above): after each handled message.
void tell_stage_room(ServerState& state);

// An observer fits: the observers with it, the players and the players still needed (the connection
// being none of them) take no more than MAX_CLIENT_CONNECTIONS slots.
bool observer_slot_free(ServerState& state, std::int32_t connection_id);

// The client takes a seat in the game: a player, an observer, a watcher that accepted the map without
// NME or OBS, or a power's holder.
bool holds_seat(const ClientRecord& client);

// The connection, not seated as an observer yet (a player, or not introduced), is refused a seat as an
// observer: REJ ( message ). One not introduced in a slot kept for a player is closed at once; otherwise
// it goes first when a connection waits for a slot. Its YES ( MAP ) is refused alike until it names
// itself anew (NME): it accepts the map as the observer it asked to be.
void refuse_observer_seat(ServerState& state, const TokenSeq& message, std::int32_t connection_id);

}  // namespace arbitrix

#endif
