// Press between players and administrative messages from clients. SND ( powers ) ( press ) goes to
// every named power's player as FRM ( sender ) ( powers ) ( press ), within the game's press
// restrictions; what the press may say was settled by the syntax check at the game's press level. Both
// go to every recipient or to none: a recipient short of room refuses the senders that filled it most
// (relays.h), and the message gets REJ. While every message is logged, the sender pays the trace of
// every copy from its traced intake budget.
#include <string>
#include <vector>

#include "commands.h"
#include "connections.h"
#include "deadlines.h"
#include "game_state.h"
#include "outgoing.h"
#include "relays.h"
#include "server_state.h"
#include "slots.h"

namespace arbitrix {

namespace {

bool press_forbidden_now(ServerState& state) {
    if (state.settings.no_press_during_retreats && (game.current_season == SUM || game.current_season == AUT))
        return true;
    if (state.settings.no_press_during_adjustments && game.current_season == WIN) return true;
    return state.settings.no_press_before_deadline_on && state.deadline_running &&
           remaining_seconds(state) < state.settings.no_press_before_deadline_seconds;
}

// What a relay's copies cost is paid by its sender (fan_out_paid); a sender past its traced intake
// budget is closed: false, its record gone.
bool paid_by_sender(ServerState& state, std::int32_t sender_id, std::size_t message_bytes, std::size_t recipients,
                    std::size_t log_lines) {
    if (fan_out_paid(sender_id, message_bytes, recipients, log_lines)) return true;
    close_connection(state, sender_id, "more than its traced intake budget of bytes per second");
    return false;
}

std::string text_of(const TokenSeq& text) {
    std::string out;
    for (std::int32_t i = 0; i < text.length(); ++i) {
        if (!text[i].is_text()) return std::string();
        out += text[i].text_char();
    }
    return out;
}

}  // namespace

void handle_snd(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender) {
    const auto [client, power] = sender;
    if (press_forbidden_now(state)) {
        reply(REJ, message, connection_id);
        return;
    }
    const TokenSeq recipients = message.get_submessage(1);
    const TokenSeq press = message.get_submessage(2);

    // A recipient that is no power of this game (a variant with fewer powers than the grammar admits)
    // refuses the whole message before anything is sent. So does a list longer than the game has
    // powers: each recipient gets the whole list back, so one message of a few thousand repeats would
    // otherwise make the server queue gigabytes.
    if (recipients.length() > static_cast<std::int32_t>(state.powers.size())) {
        reply(REJ, message, connection_id);
        return;
    }
    for (std::int32_t i = 0; i < recipients.length(); ++i) {
        if (state.powers.count(recipients[i]) == 0) {
            reply(REJ, message, connection_id);
            return;
        }
    }

    // Recipients that cannot read it are reported, and then nobody gets it.
    bool unreachable = false;
    for (std::int32_t i = 0; i < recipients.length(); ++i) {
        const PowerRecord& recipient = state.powers.find(recipients[i])->second;
        if (recipient.eliminated) {
            send_to_client(OUT & recipients[i], connection_id);
            unreachable = true;
        } else if (recipient.connection_id < 0) {
            send_to_client(CCD & recipients[i], connection_id);
            unreachable = true;
        }
    }
    if (unreachable) return;

    // Every recipient takes it, or nobody gets it: a recipient short of room refuses the senders that
    // filled it most (relays.h).
    const TokenSeq relayed = ((FRM & power->first) & recipients) & press;
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < recipients.length(); ++i) {
        ids.push_back(state.powers.find(recipients[i])->second.connection_id);
    }
    const std::size_t relayed_bytes = build_dm(relayed).size();
    if (!relay_accepted_by_all(ids, client->second.serial, relayed_bytes)) {
        reply(REJ, message, connection_id);
        return;
    }
    // Each FRM is traced and logged for its recipient: the sender pays (and is closed past its budget).
    if (!paid_by_sender(state, connection_id, relayed_bytes, ids.size(), ids.size())) return;
    for (const std::int32_t id : ids) send_to_client(relayed, id);
    reply(YES, message, connection_id);
}

void handle_adm(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    // The name in ADM ( 'name' ) ( 'text' ) must be the sender's own, so that no client can speak as
    // the server or as another client, and never the server's.
    const auto client = state.clients.find(connection_id);
    const std::string name = text_of(message.get_submessage(1));
    const std::size_t bytes = build_dm(message).size();
    if (!state.settings.allow_admin_messages || client == state.clients.end() || name != client->second.name ||
        is_server_admin_name(name) || !broadcast_refusals(client->second.serial, bytes).empty()) {
        reply(REJ, message, connection_id);
        return;
    }
    // Every copy is traced, the broadcast logged once: the sender pays (and is closed past its budget).
    if (!paid_by_sender(state, connection_id, bytes, broadcast_recipients(), 1)) return;
    broadcast(message);
}

}  // namespace arbitrix
