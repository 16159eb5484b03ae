// The server's commands: what a command row says (its token, what it needs, its handler) and every
// command handler, called by message intake on the GUI thread. The connection events and the game's
// end are connections.h's.
// Handlers take what they act on (the server's records and settings, state), the received message
// (which passed the syntax check) and the sender's connection id; those of rows that need the
// sender's power also take the records the dispatcher found.
#ifndef ARBITRIX_APP_COMMANDS_H
#define ARBITRIX_APP_COMMANDS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "server_state.h"
#include "token.h"
#include "token_seq.h"

namespace arbitrix {

// What a command needs before its handler runs, as the flags of its row. The dispatcher checks them in
// this order and refuses a command that lacks one with REJ ( message ), its handler not called.
enum CommandNeeds : unsigned {
    CMD_NEEDS_NOTHING = 0,
    // Only while the game runs; refused without an error line otherwise.
    CMD_RUNNING = 1u << 0,
    // The sender's ClientRecord and PowerRecord (find_client_power), handed to the handler; the game
    // must run or be over (refused without an error line before it), and a missing record writes an
    // error line.
    CMD_POWER = 1u << 1,
    // With CMD_POWER: the sender's power is not eliminated (refused without an error line).
    CMD_SURVIVOR = 1u << 2,
    // With CMD_POWER: a refusal also writes "Power not found for connection_id" before its REJ.
    CMD_LOGS_REFUSAL = 1u << 3,
};

// The records the dispatcher found for a row with CMD_POWER.
struct Sender {
    ClientMap::iterator client;
    PowerMap::iterator power;
};

// The handler of a row without CMD_POWER, and of a row with it.
using CommandHandler = void (*)(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
using PowerCommandHandler = void (*)(ServerState& state, const TokenSeq& message, std::int32_t connection_id,
                                     const Sender& sender);

// One row of a command table: the first token it serves, what it needs, and its handler (a
// PowerCommandHandler exactly when needs has CMD_POWER).
struct CommandEntry {
    using Handler = std::variant<CommandHandler, PowerCommandHandler>;
    Token command;
    unsigned needs;
    Handler handler;
};

// A row whose flags fit together: CMD_SURVIVOR and CMD_LOGS_REFUSAL only with CMD_POWER, and the
// handler of the kind CMD_POWER asks for.
constexpr bool well_formed(const CommandEntry& row) {
    const bool power = (row.needs & CMD_POWER) != 0;
    if (!power && (row.needs & (CMD_SURVIVOR | CMD_LOGS_REFUSAL)) != 0) return false;
    return std::holds_alternative<PowerCommandHandler>(row.handler) == power;
}

// Joining and map acceptance.
void handle_nme(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
void handle_obs(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
void handle_map(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
void handle_mdf(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
void handle_yes(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
// YES ( MAP ... ), which handle_yes passes on: the sender accepts the map.
void handle_yes_map(ServerState& state, std::int32_t connection_id);
// A reply the server does not act on (REJ, YES ( SVE )): an error line only.
void handle_unhandled(ServerState& state, const TokenSeq& message, std::int32_t connection_id);

// Reclaiming a departed power.
void handle_iam(ServerState& state, const TokenSeq& message, std::int32_t connection_id);

// Press and administrative messages.
void handle_adm(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
void handle_snd(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender);

// Orders.
void handle_gof(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender);
void handle_mis(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender);
void handle_sub(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender);
// NOT ( form ): served from withdrawal_table (intake.h) by the withdrawn command; another form is only
// logged.
void handle_not(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
// NOT ( GOF ): clears the sender's go flag; the turn then waits for its GOF or the deadline.
void handle_not_gof(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender);
// NOT ( SUB ) withdraws every order of the sender's power for the current phase; NOT ( SUB ( order ) )
// withdraws one Winter order or waive.
void handle_not_sub(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender);

// Game queries.
void handle_hlo(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
void handle_hst(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
void handle_now(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
void handle_ord(ServerState& state, const TokenSeq& message, std::int32_t connection_id);
void handle_sco(ServerState& state, const TokenSeq& message, std::int32_t connection_id);

// Draws.
void handle_drw(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender);
// NOT ( DRW ) and NOT ( DRW ( powers ) ): withdraws a request or a proposal; never undoes a declared draw.
void handle_not_drw(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender);

// Time notices.
void handle_tme(ServerState& state, const TokenSeq& message, std::int32_t connection_id);

}  // namespace arbitrix

#endif
