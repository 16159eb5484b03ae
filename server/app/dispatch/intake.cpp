#include "intake.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "commands.h"
#include "connections.h"
#include "logs.h"
#include "outgoing.h"
#include "relays.h"
#include "server_env.h"
#include "slots.h"
#include "status_view.h"
#include "syntax_check.h"
#include "zrplink.h"

namespace arbitrix {

namespace {

void log_event(std::int32_t connection_id, const char* format, int a, int b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    log_text(connection_id, text);
}

// What the sender lacks of what row needs: false, with the refusal's error lines written. sender gets
// the records CMD_POWER asks for.
bool admitted(ServerState& state, const CommandEntry& row, std::int32_t connection_id, Sender& sender) {
    if ((row.needs & CMD_RUNNING) != 0 && !state.game_running) return false;
    if ((row.needs & CMD_POWER) == 0) return true;
    if (!find_client_power(state, sender.client, sender.power, connection_id, (row.needs & CMD_RUNNING) != 0))
        return false;
    return (row.needs & CMD_SURVIVOR) == 0 || !sender.power->second.eliminated;
}

constexpr CommandEntry command_rows[] = {
    {ADM, CMD_NEEDS_NOTHING, handle_adm},
    {DRW, CMD_POWER | CMD_RUNNING, handle_drw},
    {GOF, CMD_POWER | CMD_RUNNING | CMD_SURVIVOR, handle_gof},
    {HLO, CMD_NEEDS_NOTHING, handle_hlo},
    {HST, CMD_NEEDS_NOTHING, handle_hst},
    {IAM, CMD_NEEDS_NOTHING, handle_iam},
    {MAP, CMD_NEEDS_NOTHING, handle_map},
    {MDF, CMD_NEEDS_NOTHING, handle_mdf},
    {MIS, CMD_POWER | CMD_RUNNING | CMD_LOGS_REFUSAL, handle_mis},
    {NME, CMD_NEEDS_NOTHING, handle_nme},
    {NOT, CMD_NEEDS_NOTHING, handle_not},
    {NOW, CMD_NEEDS_NOTHING, handle_now},
    {OBS, CMD_NEEDS_NOTHING, handle_obs},
    {ORD, CMD_NEEDS_NOTHING, handle_ord},
    {REJ, CMD_NEEDS_NOTHING, handle_unhandled},
    {SCO, CMD_NEEDS_NOTHING, handle_sco},
    // Press may go on after the game, while the summary is shown.
    {SND, CMD_POWER | CMD_SURVIVOR, handle_snd},
    {SUB, CMD_POWER | CMD_RUNNING, handle_sub},
    {TME, CMD_NEEDS_NOTHING, handle_tme},
    {YES, CMD_NEEDS_NOTHING, handle_yes},
};

constexpr CommandEntry withdrawal_rows[] = {
    // An eliminated power has no say in when the turn is processed: it could otherwise hold the game
    // until every deadline, or for ever without one.
    {GOF, CMD_POWER | CMD_RUNNING | CMD_SURVIVOR, handle_not_gof},
    {SUB, CMD_POWER | CMD_RUNNING, handle_not_sub},
    {DRW, CMD_POWER | CMD_RUNNING, handle_not_drw},
};

constexpr bool all_well_formed(std::span<const CommandEntry> rows) {
    for (const CommandEntry& row : rows) {
        if (!well_formed(row)) return false;
    }
    return true;
}
static_assert(all_well_formed(command_rows) && all_well_formed(withdrawal_rows));

}  // namespace

const std::span<const CommandEntry> command_table = command_rows;
const std::span<const CommandEntry> withdrawal_table = withdrawal_rows;

namespace {
std::span<const CommandEntry> served_commands = command_rows;
}  // namespace

void serve_commands_from(std::span<const CommandEntry> table) {
    served_commands = table.empty() ? command_table : table;
}

bool serve_command(ServerState& state, std::span<const CommandEntry> table, Token command, const TokenSeq& message,
                   std::int32_t connection_id) {
    for (const CommandEntry& row : table) {
        if (row.command != command) continue;
        Sender sender;
        if (!admitted(state, row, connection_id, sender)) {
            if ((row.needs & CMD_LOGS_REFUSAL) != 0) log_error("Power not found for connection_id");
            reply(REJ, message, connection_id);
        } else if (const auto* handler = std::get_if<PowerCommandHandler>(&row.handler)) {
            (*handler)(state, message, connection_id, sender);
        } else {
            std::get<CommandHandler>(row.handler)(state, message, connection_id);
        }
        return true;
    }
    return false;
}

namespace {

// The GUI thread's processor time (the game's own work left out) as last read, and when. Reading it
// is a system call; the steady clock is not. A thread spends no more processor time than the clock
// time that passes, so a message handled within the allowance by the clock is within it in
// processor time too: the processor time is read only after a message that took longer, and before
// one when the last reading is older than PROCESSOR_MARK_MAX_AGE. What such a message spent is the
// processor time since the last reading less the clock time from that reading to the message's start
// (the most anything else can have spent in it): never more than the message's own, and less by no
// more than that age.
struct ProcessorMark {
    std::int64_t microseconds = 0;
    std::chrono::steady_clock::time_point at{};
};
constexpr auto PROCESSOR_MARK_MAX_AGE = std::chrono::microseconds(INTAKE_FREE_PROCESSOR_MS * 1000 / 4);
ProcessorMark last_processor_mark;

ProcessorMark read_processor_mark() {
    last_processor_mark = {processor_microseconds() - game_processor_microseconds(), std::chrono::steady_clock::now()};
    return last_processor_mark;
}

// The mark a message that starts at started is measured from.
ProcessorMark processor_mark(std::chrono::steady_clock::time_point started) {
    if (last_processor_mark.at == std::chrono::steady_clock::time_point{} ||
        started - last_processor_mark.at > PROCESSOR_MARK_MAX_AGE) {
        return read_processor_mark();
    }
    return last_processor_mark;
}

// The processor time, in microseconds, a message begun at started, measured from mark, spent beyond
// INTAKE_FREE_PROCESSOR_MS (0 or less when it spent no more).
std::int64_t processor_spent_beyond_allowance(const ProcessorMark& mark,
                                              std::chrono::steady_clock::time_point started) {
    const auto free = std::chrono::milliseconds(INTAKE_FREE_PROCESSOR_MS);
    if (std::chrono::steady_clock::now() - started <= free) return 0;
    const ProcessorMark now = read_processor_mark();
    const auto before_start = std::chrono::duration_cast<std::chrono::microseconds>(started - mark.at).count();
    return now.microseconds - mark.microseconds - std::max<std::int64_t>(before_start, 0) -
           std::chrono::duration_cast<std::chrono::microseconds>(free).count();
}

}  // namespace

void handle_not(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    const Token withdrawn = message.get_submessage(1).first_token();
    if (!serve_command(state, withdrawal_table, withdrawn, message, connection_id)) {
        log_error("Unexpected NOT Message - %s", logged_message_text(message).c_str());
    }
}

std::set<std::int32_t> connections_behind_with_answers() {
    std::set<std::int32_t> held;
    if (server_env().library_held_bytes == nullptr) return held;
    // Reused from call to call: the intake asks at every batch.
    thread_local std::vector<std::int32_t> waiting;
    server.message_queue.waiting_connections(waiting);
    for (const std::int32_t id : waiting) {
        if (behind_with_answers(id)) held.insert(id);
    }
    return held;
}

void resume_held_intake() {
    if (server.message_queue.size() != 0) wake_gui_thread();
}

void on_queued_messages() {
    server.message_queue.wake_taken();
    // Without a message loop nothing else waits for the thread: the whole queue goes at once.
    const bool batched = server.view->has_message_loop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(INTAKE_BATCH_MS);
    std::set<std::int32_t> held;
    // Each pop hands the record's buffer back to the queue for the messages to come; the last goes
    // back when the batch ends.
    QueuedMessage record;
    const struct Recycled {
        QueuedMessage& record;
        ~Recycled() { server.message_queue.recycle(record); }
    } recycled{record};
    for (int handled = 0;; ++handled) {
        if (server.view->ended()) return;
        if (batched && (handled == INTAKE_BATCH_MESSAGES || std::chrono::steady_clock::now() >= until)) {
            if (server.message_queue.size() != 0) wake_gui_thread();
            return;
        }
        if (handled == 0) held = connections_behind_with_answers();
        // Only the held connections' messages wait: the timer looks at them again (resume_held_intake).
        if (!server.message_queue.pop(record, held, server_milliseconds())) return;
        // What answering it costs (the bytes it makes the server send, or its processor time where that
        // is more) counts against its sender's share. The game's own messages and work (a turn the
        // message completed) are not its answer.
        const std::uint64_t before = handed_bytes() - game_handed_bytes();
        const auto started = std::chrono::steady_clock::now();
        const ProcessorMark mark = processor_mark(started);
        {
            const HeldSends step;
            on_message(record);
        }
        // Whether a connection that comes to a full house may wait follows what this one did.
        tell_stage_room(server);
        const double answer = static_cast<double>(handed_bytes() - game_handed_bytes() - before);
        const double work = static_cast<double>(processor_spent_beyond_allowance(mark, started)) *
                            INTAKE_BYTES_PER_PROCESSOR_MS / 1000.0;
        server.message_queue.charge(record.connection_id, static_cast<std::size_t>(std::max(answer, work)),
                                    server_milliseconds());
        if (behind_with_answers(record.connection_id)) held.insert(record.connection_id);
    }
}

void on_message(const QueuedMessage& record) {
    const std::int32_t id = record.connection_id;
    // What this message makes the server write to errorlog.txt counts against its connection's address:
    // a client's record has it, a staged connection's record of the stage, and the accept's own record
    // carries it (the client's record comes with its handling).
    const auto client = server.clients.find(id);
    const auto staged = server.staged.find(id);
    const std::uint32_t address = client != server.clients.end()  ? client->second.address
                                  : staged != server.staged.end() ? staged->second.address
                                                                  : record.peer_address;
    const LoggingConnection logging(id, address);
    if (is_staged_place(id)) {
        on_staged_record(server, record);
        return;
    }
    if (!record.message || record.length < ZRP_MSG_HDR_SIZE) {
        log_error("Message too short received - length %d", static_cast<int>(record.length));
        return;
    }
    const std::uint8_t* bytes = record.message.get();
    const std::uint8_t type = bytes[0];
    const std::int32_t needed = type == ZRP_MSG_TYPE_EM   ? (ZRP_MSG_HDR_SIZE + ZRP_EM_BODY_SIZE)
                                : type == ZRP_MSG_TYPE_LM ? ZRP_LM_SIZE
                                                          : ZRP_MSG_HDR_SIZE;
    if (record.length < needed) {
        log_error("Message too short received - type %d, length %d", type, static_cast<int>(record.length));
        return;
    }
    switch (type) {
        case ZRP_MSG_TYPE_IM:
            log_text(id, "Initial Message received");
            start_introduction_time(server, id);
            break;
        case ZRP_MSG_TYPE_RM:
            log_error("Error - Representation message received");
            log_text(id, "Representation Message received");
            break;
        case ZRP_MSG_TYPE_DM:
            note_message_heard(server, id);
            // The copy comes from new[], so the body at offset 4 is aligned for tokens.
            on_tokens_received(reinterpret_cast<const Token*>(bytes + ZRP_MSG_HDR_SIZE),
                               record.length - ZRP_MSG_HDR_SIZE, id);
            break;
        case ZRP_MSG_TYPE_FM:
            log_text(id, "Final Message received");
            break;
        case ZRP_MSG_TYPE_EM:
            log_text(id, "Error Message received");
            log_error("Error Message Received. Error Code = %d",
                      read_field<std::uint16_t>(bytes, offsetof(ZRP_ERROR_MESSAGE, err)));
            break;
        case ZRP_MSG_TYPE_LM:
            on_local_event(bytes, id, record.peer_address);
            break;
        default:
            log_error("Unexpected Message type - %d", type);
            break;
    }
}

void on_local_event(const std::uint8_t* message, std::int32_t connection_id, std::uint32_t peer_address) {
    const int error = static_cast<int>(read_field<std::uint32_t>(message, offsetof(ZRP_LOCAL_MESSAGE, err)));
    const std::uint16_t event = read_field<std::uint16_t>(message, offsetof(ZRP_LOCAL_MESSAGE, event));
    switch (event) {
        case ZRP_LOCAL_EVENT_OUT_OF_MEMORY:
            log_event(connection_id, "Out of Memory Message received. Error code %d", error);
            log_error("Out of Memory");
            break;
        case ZRP_LOCAL_EVENT_LISTEN:
            // The library reports a listen that failed: nothing listens, and nobody can connect.
            log_event(connection_id, "Listen Message received. Error code %d", error);
            if (error != 0) server.view->listen_failed(error);
            break;
        case ZRP_LOCAL_EVENT_ACCEPTED:
            log_event(connection_id, "Accepted Message received. Error code %d", error);
            // A nonzero code is a failed accept on the listening socket: no connection.
            if (error == 0) {
                // From here on what the server sends under the id is for this connection.
                intake_gate.opened(connection_id);
                on_connection_accepted(server, connection_id, peer_address);
                admit_connection(server, connection_id);
            }
            break;
        case ZRP_LOCAL_EVENT_READ:
            log_event(connection_id, "Read Error Message received. Error code %d", error);
            on_connection_closed(server, connection_id);
            relieve_slot_pressure(server);
            break;
        case ZRP_LOCAL_EVENT_WRITE:
            log_event(connection_id, "Write Error Message received. Error code %d", error);
            on_connection_closed(server, connection_id);
            relieve_slot_pressure(server);
            break;
        case ZRP_LOCAL_EVENT_CLOSE:
            log_event(connection_id, "Close Message received. Error code %d", error);
            on_connection_closed(server, connection_id);
            relieve_slot_pressure(server);
            break;
        default:
            log_event(connection_id, "Unexpected Local Message received. Event %d, Error code %d", event, error);
            log_error("Unexpected Local message event %d", event);
            break;
    }
}

void on_tokens_received(const Token* tokens, std::int32_t byte_count, std::int32_t connection_id) {
    const auto client = server.clients.find(connection_id);
    if (client == server.clients.end()) {
        log_text(connection_id, "Tessarch Message received from unknown connection id");
        log_error("Tessarch message received from unknown connection");
        return;
    }
    std::int32_t level = -1;
    if (client->second.player) {
        level = server.settings.press_level;
        if (level < -1) return;  // players are not heard at this level
    }

    TokenSeq message;
    const std::int32_t bracket_error = message.set_tokens(tokens, byte_count / 2);
    if (bracket_error != -1) {
        log_text(connection_id, "Tessarch Message received with parenthesis error");
        send_prn(tokens, byte_count, bracket_error, connection_id);
        return;
    }

    log_message(true, false, message, connection_id);

    const std::int32_t syntax_error = check_message_syntax(message, level);
    if (syntax_error != -1) {
        send_huh(message, syntax_error, connection_id);
        return;
    }

    log_text(connection_id, "Message passed syntax check");
    dispatch_command(message, connection_id);
}

void dispatch_command(const TokenSeq& message, std::int32_t connection_id) {
    // The first element is one token when the message does not open with a bracket (a balanced message
    // cannot open with a closing one): told without building the element index.
    if (message.length() <= 0 || message[0] == OPEN_BRACKET) {
        log_error("Illegal message received and not detected");
    } else if (!serve_command(server, served_commands, message.first_token(), message, connection_id)) {
        log_error("Unknown message received, but got through syntax check. %s", logged_message_text(message).c_str());
        send_huh(message, 0, connection_id);
    }

    end_game_if_decided(server);
}

bool find_client_power(ServerState& state, ClientMap::iterator& client, PowerMap::iterator& power,
                       std::int32_t connection_id, bool only_while_running) {
    if (!state.game_running && (only_while_running || !state.game_over)) return false;
    client = state.clients.find(connection_id);
    if (client == state.clients.end()) {
        log_error("Couldn't find connection for connection id");
        return false;
    }
    power = state.powers.find(client->second.power);
    if (power == state.powers.end()) {
        log_error("Couldn't find power for connection id");
        return false;
    }
    return true;
}

}  // namespace arbitrix
