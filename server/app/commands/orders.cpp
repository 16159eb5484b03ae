// The order commands of a power's player: SUB submits orders, MIS lists what is still missing, GOF and
// NOT ( GOF ) set and clear the go flag, NOT ( SUB ) withdraws orders; NOT passes its forms on. A SUB or
// GOF that leaves every power ready has the turn processed at once. What each needs (the sender's power,
// a running game) is checked by the dispatcher (the rows in intake.cpp).
#include <vector>

#include "commands.h"
#include "element_view.h"
#include "game_state.h"
#include "logs.h"
#include "outgoing.h"
#include "server_state.h"
#include "status_view.h"
#include "turn_cycle.h"
#include "unit_text.h"
#include "unit_text_internal.h"

namespace arbitrix {

namespace {

bool is_movement_season(Token season) { return season == SPR || season == FAL; }

// The orders still owed in Winter: builds negative, removals positive; 0 without an adjustment.
int adjustments_owed(int power_index) {
    const auto record = game.adjustments.find(power_index);
    if (record == game.adjustments.end()) return 0;
    const AdjustmentRecord& a = record->second;
    const int owed = a.allowed - a.waives - static_cast<int>(a.orders.size());
    return a.building ? -owed : owed;
}

}  // namespace

void handle_sub(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender) {
    const auto power = sender.power;
    const int power_index = power->first.index();
    // Kept between calls (GUI thread only), so that a SUB allocates none once it has been as long.
    static std::vector<Token> notes;
    notes.clear();
    check_sub_orders(game, message, power_index, notes);

    // One THX ( order ) ( note ) per order, in the order given, each put together in one array kept
    // between calls and made a message once.
    static std::vector<Token> thx;
    static TokenSeq thx_message;
    const detail::Elements orders(message);
    for (int i = 1; i < orders.count(); ++i) {
        const std::size_t n = static_cast<std::size_t>(i - 1);
        const Token note = n < notes.size() ? notes[n] : Token();
        const detail::TokenSpan order = orders.content(i);
        thx.assign({THX, OPEN_BRACKET});
        thx.insert(thx.end(), order.tokens, order.tokens + order.length);
        thx.insert(thx.end(), {CLOSE_BRACKET, OPEN_BRACKET, note, CLOSE_BRACKET});
        thx_message.set_tokens(thx.data(), static_cast<std::int32_t>(thx.size()));
        send_to_client(thx_message, connection_id);
    }

    power->second.orders_done = orders_complete(game, power_index);
    state.view->client_changed(connection_id);
    if (!power->second.orders_done) {
        handle_mis(state, message, connection_id, sender);
    } else {
        const GameSends turn;
        check_all_ready(state);
    }
}

void handle_mis(ServerState& /*state*/, const TokenSeq& /*message*/, std::int32_t connection_id, const Sender& sender) {
    const int power_index = sender.power->first.index();
    // The tokens are put together in one array, kept between calls (GUI thread only), and made a
    // message once.
    static std::vector<Token> tokens;
    tokens.assign(1, MIS);
    if (is_movement_season(game.current_season)) {
        for (const auto& [province, unit] : game.units_on_board) {
            if (unit.power == power_index && unit.order == ORDER_NONE) text_build::append_unit(game, tokens, unit);
        }
    } else if (game.current_season == SUM || game.current_season == AUT) {
        for (const auto& [province, unit] : game.dislodged_units) {
            if (unit.power == power_index && unit.order == ORDER_NONE) {
                const TokenSeq retreats = dislodged_unit_message(game, unit);
                if (retreats.length() > 0)
                    tokens.insert(tokens.end(), retreats.data(), retreats.data() + retreats.length());
            }
        }
    } else if (game.current_season == WIN) {
        tokens.insert(tokens.end(), {OPEN_BRACKET, Token::from_number(adjustments_owed(power_index)), CLOSE_BRACKET});
    }
    TokenSeq missing;
    missing.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size()));
    send_to_client(missing, connection_id);
}

void handle_gof(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender) {
    sender.power->second.go_flag = true;
    reply(YES, message, connection_id);
    state.view->client_changed(connection_id);
    const GameSends turn;
    check_all_ready(state);
}

void handle_not_gof(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender) {
    sender.power->second.go_flag = false;
    state.view->client_changed(connection_id);
    reply(YES, message, connection_id);
}

void handle_not_sub(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender) {
    const int power_index = sender.power->first.index();
    PowerRecord& record = sender.power->second;

    // NOT ( SUB ( order ) ): one Winter order or waive.
    if (message.get_submessage(1).submessage_count() > 1) {
        if (game.current_season != WIN || !withdraw_adjustment_order(game, message, power_index)) {
            reply(REJ, message, connection_id);
            return;
        }
        record.orders_done = false;
        state.view->client_changed(connection_id);
        reply(YES, message, connection_id);
        return;
    }

    // NOT ( SUB ): every order of the phase. Only the order kind goes; an unordered unit is what MIS,
    // the completeness check and the adjudication look for.
    if (game.current_season == WIN) {
        const auto adjustment = game.adjustments.find(power_index);
        if (adjustment != game.adjustments.end() && adjustment->second.allowed > 0) {
            adjustment->second.orders.clear();
            adjustment->second.waives = 0;
            record.orders_done = false;
        }
    } else {
        std::map<int, Unit>& units =
            is_movement_season(game.current_season) ? game.units_on_board : game.dislodged_units;
        bool has_units = false;
        for (auto& [province, unit] : units) {
            if (unit.power != power_index) continue;
            unit.order = ORDER_NONE;
            has_units = true;
        }
        if (has_units) record.orders_done = false;
    }
    state.view->client_changed(connection_id);
    reply(YES, message, connection_id);
}

}  // namespace arbitrix
