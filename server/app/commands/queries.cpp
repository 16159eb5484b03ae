// The game queries: the current position (NOW), the latest centre ownership (SCO), the sender's own
// HLO, the results since the last movement phase (ORD) and everything of one past turn (HST). Every
// answer is a message the server already sent and stored; nothing is rebuilt and nothing changes.
#include <iterator>
#include <map>

#include "commands.h"
#include "game_state.h"
#include "logs.h"
#include "outgoing.h"
#include "server_state.h"

namespace arbitrix {

namespace {

// The message filed under the greatest turn not after turn, or null.
const TokenSeq* in_force_at(const std::map<Turn, TokenSeq>& filed, const Turn& turn) {
    auto after = filed.upper_bound(turn);
    if (after == filed.begin()) return nullptr;
    return &std::prev(after)->second;
}

// The first turn whose results ORD sends: the last movement phase and every phase processed since.
Turn first_reported_turn() {
    if (game.current_season == SUM || game.current_season == FAL) return Turn(game.current_year, SPR);
    if (game.current_season == AUT || game.current_season == WIN) return Turn(game.current_year, FAL);
    if (game.current_season == SPR) return Turn(game.current_year - 1, FAL);
    log_error("Unknown season token %d", static_cast<int>(game.current_season.value));
    return Turn(1901, SPR);
}

}  // namespace

void handle_now(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    const auto now = state.now_by_turn.find(Turn(game.current_year, game.current_season));
    if (!state.game_running || now == state.now_by_turn.end()) {
        reply(REJ, message, connection_id);
        return;
    }
    send_to_client(now->second, connection_id);
}

void handle_sco(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    if (!state.game_running || state.sco_by_turn.empty()) {
        reply(REJ, message, connection_id);
        return;
    }
    send_to_client(state.sco_by_turn.rbegin()->second, connection_id);
}

void handle_hlo(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    const auto client = state.clients.find(connection_id);
    if (client == state.clients.end()) {
        log_error("Message from non-existant connection - id %d", static_cast<int>(connection_id));
        return;
    }
    const auto power = state.powers.find(client->second.power);
    if (!state.game_running || power == state.powers.end()) {
        reply(REJ, message, connection_id);
        return;
    }
    send_to_client(((HLO & power->first) & Token::from_number(power->second.passcode)) & state.variant_options,
                   connection_id);
}

void handle_ord(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    if (!state.game_running || state.results_by_turn.empty()) {
        reply(REJ, message, connection_id);
        return;
    }
    state.results_by_turn.each_from(first_reported_turn(),
                                    [connection_id](const TokenSeq& result) { send_to_client(result, connection_id); });
}

void handle_hst(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    const TokenSeq asked = message.get_submessage(1);  // season year
    const Turn turn(asked[1].number(), asked[0]);
    if (state.results_by_turn.count(turn) == 0) {
        reply(REJ, message, connection_id);
        return;
    }
    state.results_by_turn.each_of(turn,
                                  [connection_id](const TokenSeq& result) { send_to_client(result, connection_id); });
    if (const TokenSeq* sco = in_force_at(state.sco_by_turn, turn)) send_to_client(*sco, connection_id);
    if (const TokenSeq* now = in_force_at(state.now_by_turn, turn)) send_to_client(*now, connection_id);
}

}  // namespace arbitrix
