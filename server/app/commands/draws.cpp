// Draws. Without partial draws every power, eliminated ones included, must send DRW in the same turn.
// With partial draws a power proposes sets of powers (DRW ( powers ), or DRW for all survivors) and the
// draw that every survivor proposed is declared. The end-of-game check after the command ends the game.
#include "draws.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include "commands.h"
#include "outgoing.h"
#include "server_state.h"

namespace arbitrix {

namespace {

using PowerSet = std::set<Token>;

PowerSet surviving_powers(ServerState& state) {
    PowerSet survivors;
    for (const auto& [token, record] : state.powers) {
        if (!record.eliminated) survivors.insert(token);
    }
    return survivors;
}

// The listed tokens of DRW ( powers ), given the content of the list.
PowerSet listed_powers(const TokenSeq& list) {
    PowerSet listed;
    for (std::int32_t i = 0; i < list.length(); ++i) listed.insert(list[i]);
    return listed;
}

// A proposal names only powers of the game that are still in it, and at least one.
bool valid_proposal(ServerState& state, const TokenSeq& list) {
    if (list.length() <= 0) return false;
    for (std::int32_t i = 0; i < list.length(); ++i) {
        const auto power = state.powers.find(list[i]);
        if (power == state.powers.end() || power->second.eliminated) return false;
    }
    return true;
}

}  // namespace

void handle_drw(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender) {
    const auto power = sender.power;
    const bool has_list = message.submessage_count() > 1;
    if (!state.settings.allow_partial_draws) {
        if (has_list) {
            reply(REJ, message, connection_id);
            return;
        }
        power->second.draw_requested = true;
        reply(YES, message, connection_id);
        check_draw(state);
        return;
    }

    PowerSet proposal;
    if (has_list) {
        const TokenSeq list = message.get_submessage(1);
        if (!valid_proposal(state, list)) {
            reply(REJ, message, connection_id);
            return;
        }
        proposal = listed_powers(list);
    } else {
        proposal = surviving_powers(state);
    }
    reply(YES, message, connection_id);
    power->second.draw_proposals.insert(std::move(proposal));
    check_partial_draw(state);
}

void handle_not_drw(ServerState& state, const TokenSeq& message, std::int32_t connection_id, const Sender& sender) {
    const auto power = sender.power;
    const TokenSeq withdrawn = message.get_submessage(1);  // DRW, or DRW ( powers )
    const bool has_list = withdrawn.submessage_count() > 1;
    if (!state.settings.allow_partial_draws) {
        if (has_list) {
            reply(REJ, message, connection_id);
            return;
        }
        power->second.draw_requested = false;
    } else {
        const PowerSet proposal = has_list ? listed_powers(withdrawn.get_submessage(1)) : surviving_powers(state);
        power->second.draw_proposals.erase(proposal);
    }
    reply(YES, message, connection_id);
}

void check_draw(ServerState& state) {
    if (state.powers.empty()) return;
    const bool all_requested = std::all_of(state.powers.begin(), state.powers.end(),
                                           [](const auto& entry) { return entry.second.draw_requested; });
    if (!all_requested) return;
    state.draw_declared = true;
    broadcast(TokenSeq(DRW));
}

void check_partial_draw(ServerState& state) {
    std::set<PowerSet> common;
    bool first = true;
    for (const auto& [token, record] : state.powers) {
        if (record.eliminated) continue;
        if (first) {
            common = record.draw_proposals;
            first = false;
            continue;
        }
        std::set<PowerSet> kept;
        std::set_intersection(common.begin(), common.end(), record.draw_proposals.begin(), record.draw_proposals.end(),
                              std::inserter(kept, kept.end()));
        common = std::move(kept);
    }
    if (common.empty()) return;

    state.partial_draw_declared = true;
    state.partial_draw_powers = *common.begin();
    TokenSeq powers;
    if (!state.partial_draw_powers.empty()) {
        std::vector<Token> tokens(state.partial_draw_powers.begin(), state.partial_draw_powers.end());
        powers.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size()));
    }
    broadcast(DRW & powers);
}

}  // namespace arbitrix
