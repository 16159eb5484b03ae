// ORD messages: ORD ( season year ) ( order text ) ( result ).
#include "results.h"

#include "unit_text_internal.h"

namespace arbitrix {

using namespace text_build;

namespace {

// Returns a pointer into units_on_board, or nullptr when no unit stands on province;
// dislodged_units is not consulted.
const Unit* unit_on_board(const GameState& game, std::int32_t province) {
    auto it = game.units_on_board.find(province);
    return it == game.units_on_board.end() ? nullptr : &it->second;
}

// The supported or convoyed unit, or an empty group should it be missing.
void append_order_unit(const GameState& game, std::vector<Token>& out, std::int32_t province) {
    // order_unit is a province index, looked up on the board only, so a supported or convoyed unit
    // that is not in units_on_board is written as ( ).
    if (const Unit* other = unit_on_board(game, province)) {
        append_unit(game, out, *other);
    } else {
        out.push_back(OPEN_BRACKET);
        out.push_back(CLOSE_BRACKET);
    }
}

// Leaves the order-text bracket open; every caller finishes with end_ord, whose first push closes
// it, so the two must always be paired.
void begin_ord(const GameState& game, std::vector<Token>& out) {
    out.push_back(ORD);
    append_turn(game, out);
    out.push_back(OPEN_BRACKET);
}

// Closes the order text and writes ( result ), with RET after it for a dislodged unit.
void end_ord(std::vector<Token>& out, Token result, bool dislodged) {
    out.push_back(CLOSE_BRACKET);
    out.push_back(OPEN_BRACKET);
    out.push_back(result);
    // The guard keeps RET from appearing twice: a dislodged unit that held reports ( RET ), while
    // a dislodged unit whose move bounced reports ( BNC RET ).
    if (dislodged && result != RET) {
        out.push_back(RET);
    }
    out.push_back(CLOSE_BRACKET);
}

// Precedence is cut, then unmatched, then note; a support both cut and unmatched reports CUT.
// Dislodgement is not checked here because end_ord appends RET for it.
Token support_result(const Unit& u) {
    if (u.support_cut) return CUT;
    if (u.support_unmatched) return NSO;
    if (u.has_note) return u.note;
    return SUC;
}

// Each ORD after what out holds.
void append_movement_result(const GameState& game, const Unit& u, std::vector<Token>& out) {
    begin_ord(game, out);
    append_unit(game, out, u);
    // SUC is only a default; every case below overwrites it with its own chain.
    Token result = SUC;
    switch (u.order) {
        case ORDER_MOVE:
            out.push_back(MTO);
            append_location(game, out, u.target);
            // A bounce outranks any note, so a bounced move with a note still reports BNC.
            result = u.bounced ? BNC : u.has_note ? u.note : SUC;
            break;
        case ORDER_SUPPORT_HOLD:
            out.push_back(SUP);
            append_order_unit(game, out, u.order_unit);
            result = support_result(u);
            break;
        case ORDER_SUPPORT_MOVE:
            out.push_back(SUP);
            append_order_unit(game, out, u.order_unit);
            out.push_back(MTO);
            out.push_back(province_token(game, u.order_target));
            result = support_result(u);
            break;
        case ORDER_CONVOY:
            out.push_back(CVY);
            append_order_unit(game, out, u.order_unit);
            out.push_back(CTO);
            out.push_back(province_token(game, u.order_target));
            // A dislodged convoying fleet reports RET directly; end_ord then adds nothing more,
            // because the result is already RET.
            result = u.convoy_unmatched ? NSO : u.has_note ? u.note : u.dislodged ? RET : SUC;
            break;
        case ORDER_MOVE_BY_CONVOY:
            out.push_back(CTO);
            append_location(game, out, u.target);
            out.push_back(VIA);
            out.push_back(OPEN_BRACKET);
            for (std::int32_t step : u.route) {
                out.push_back(province_token(game, step));
            }
            out.push_back(CLOSE_BRACKET);
            // Checked in this order: unmatched route, then disrupted convoy, then bounce, then
            // note. A move that is both disrupted and bounced therefore reports DSR.
            result = u.route_unmatched ? NSO : u.convoy_disrupted ? DSR : u.bounced ? BNC : u.has_note ? u.note : SUC;
            break;
        default:  // no order, or a hold
            out.push_back(HLD);
            // A dislodged holder gets RET here rather than SUC RET, thanks to the guard in
            // end_ord.
            result = u.dislodged ? RET : SUC;
            break;
    }
    end_ord(out, result, u.dislodged);
}

void append_retreat_result(const GameState& game, const Unit& u, std::vector<Token>& out) {
    begin_ord(game, out);
    append_unit(game, out, u);
    Token result = SUC;
    if (u.order == ORDER_RETREAT) {
        out.push_back(RTO);
        append_location(game, out, u.target);
        result = u.bounced ? BNC : u.has_note ? u.note : SUC;
    } else {
        out.push_back(DSB);  // a dislodged unit left without an order disbands
    }
    // Passing false means RET is never appended in a retreat phase. An unordered unit reports DSB
    // with SUC.
    end_ord(out, result, false);
}

void append_adjustment_result(const GameState& game, std::int32_t power, const AdjustmentRecord& record,
                              const AdjustmentOrder& order, std::vector<Token>& out) {
    // The unit type comes from the coast: an AMY coast gives an army, and any other coast,
    // including a named one, gives a fleet.
    const auto& [location, note] = order;
    begin_ord(game, out);
    out.push_back(OPEN_BRACKET);
    out.push_back(power_token(power));
    out.push_back(location.coast == AMY ? AMY : FLT);
    append_location(game, out, location);
    out.push_back(CLOSE_BRACKET);
    out.push_back(record.building ? BLD : REM);
    // A build that could not be carried out fails; every other Winter order succeeds.
    end_ord(out, note == FLD ? FLD : SUC, false);
}

// The power token stands alone, not inside a unit group, followed by WVE; a waive always succeeds.
void append_waive_result(const GameState& game, std::int32_t power, std::vector<Token>& out) {
    begin_ord(game, out);
    out.push_back(power_token(power));
    out.push_back(WVE);
    end_ord(out, SUC, false);
}

}  // namespace

TokenSeq movement_result_message(const GameState& game, const Unit& u) {
    // Builds into the buffer scratch_tokens returns, appending after whatever it holds, and hands
    // the tokens to to_seq.
    std::vector<Token>& out = scratch_tokens();
    append_movement_result(game, u, out);
    return to_seq(out);
}

TokenSeq retreat_result_message(const GameState& game, const Unit& u) {
    std::vector<Token>& out = scratch_tokens();
    append_retreat_result(game, u, out);
    return to_seq(out);
}

TokenSeq adjustment_result_message(const GameState& game, std::int32_t power, const AdjustmentRecord& record,
                                   const AdjustmentOrder& order) {
    std::vector<Token>& out = scratch_tokens();
    append_adjustment_result(game, power, record, order, out);
    return to_seq(out);
}

TokenSeq waive_result_message(const GameState& game, std::int32_t power) {
    std::vector<Token>& out = scratch_tokens();
    append_waive_result(game, power, out);
    return to_seq(out);
}

namespace {

// The results of each kind back to back in tokens, each ending where ends says (both replaced).
void movement_results_into(const GameState& game, std::vector<Token>& tokens, std::vector<std::uint32_t>& ends) {
    // One message per unit, in the order units_on_board iterates. ends gets each message's end
    // offset, so message k spans ends[k-1] (or 0) to ends[k].
    for (const auto& [province, unit] : game.units_on_board) {
        append_movement_result(game, unit, tokens);
        ends.push_back(static_cast<std::uint32_t>(tokens.size()));
    }
}

void retreat_results_into(const GameState& game, std::vector<Token>& tokens, std::vector<std::uint32_t>& ends) {
    // Only dislodged units report in a retreat phase; units on the board produce nothing.
    for (const auto& [province, unit] : game.dislodged_units) {
        append_retreat_result(game, unit, tokens);
        ends.push_back(static_cast<std::uint32_t>(tokens.size()));
    }
}

void adjustment_results_into(const GameState& game, std::vector<Token>& tokens, std::vector<std::uint32_t>& ends) {
    // Powers 0 to power_count-1 in turn; a power with no adjustment record is skipped, so the
    // message count can be lower than the number of powers.
    for (std::int32_t p = 0; p < game.power_count; ++p) {
        auto it = game.adjustments.find(p);
        if (it == game.adjustments.end()) {
            continue;
        }
        const AdjustmentRecord& record = it->second;
        for (const AdjustmentOrder& order : record.orders) {
            append_adjustment_result(game, p, record, order, tokens);
            ends.push_back(static_cast<std::uint32_t>(tokens.size()));
        }
        // Waives are reported only for a building power, one WVE message per waive, after that
        // power's orders.
        if (record.building) {
            for (std::int32_t w = 0; w < record.waives; ++w) {
                append_waive_result(game, p, tokens);
                ends.push_back(static_cast<std::uint32_t>(tokens.size()));
            }
        }
    }
}

using ResultsInto = void (*)(const GameState&, std::vector<Token>&, std::vector<std::uint32_t>&);

// The results as one sequence each, built in the thread's kept arrays.
std::int32_t results_as_messages(const GameState& game, ResultsInto into, std::vector<TokenSeq>& results) {
    // Kept per thread and cleared on each call, so repeated calls reuse their capacity and
    // concurrent threads do not share them.
    thread_local std::vector<Token> tokens;
    thread_local std::vector<std::uint32_t> ends;
    tokens.clear();
    ends.clear();
    into(game, tokens, ends);
    // results ends up with exactly one entry per message; any extra entries from a previous call
    // are dropped. For example, ends {7, 15} gives results[0] tokens 0 to 7 and results[1] tokens
    // 7 to 15.
    results.resize(ends.size());
    std::uint32_t start = 0;
    for (std::size_t k = 0; k < ends.size(); ++k) {
        results[k].set_tokens(tokens.data() + start, static_cast<std::int32_t>(ends[k] - start));
        start = ends[k];
    }
    return static_cast<std::int32_t>(results.size());
}

ResultsInto results_of_phase(const GameState& game) {
    // SPR and FAL are movement phases, SUM and AUT retreat phases; any other season, in practice
    // WIN, falls through to adjustments.
    if (game.current_season == SPR || game.current_season == FAL) return movement_results_into;
    if (game.current_season == SUM || game.current_season == AUT) return retreat_results_into;
    return adjustment_results_into;
}

}  // namespace

std::int32_t build_movement_results(const GameState& game, std::vector<TokenSeq>& results) {
    return results_as_messages(game, movement_results_into, results);
}

std::int32_t build_retreat_results(const GameState& game, std::vector<TokenSeq>& results) {
    return results_as_messages(game, retreat_results_into, results);
}

std::int32_t build_adjustment_results(const GameState& game, std::vector<TokenSeq>& results) {
    return results_as_messages(game, adjustment_results_into, results);
}

std::int32_t build_phase_results(const GameState& game, std::vector<TokenSeq>& results) {
    return results_as_messages(game, results_of_phase(game), results);
}

std::int32_t build_phase_results(const GameState& game, std::vector<Token>& tokens, std::vector<std::uint32_t>& ends) {
    // The caller's arrays are cleared first, so the end offsets count from 0, just as the
    // thread-local arrays do in results_as_messages.
    tokens.clear();
    ends.clear();
    results_of_phase(game)(game, tokens, ends);
    return static_cast<std::int32_t>(ends.size());
}

}  // namespace arbitrix
