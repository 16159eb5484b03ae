// The turn cycle: turn start, readiness, processing a phase, and the NOW and SCO of every turn.
#include "turn_cycle.h"

#include <vector>

#include "adjudicate.h"
#include "deadlines.h"
#include "game_state.h"
#include "outgoing.h"
#include "phase.h"
#include "results.h"
#include "server_state.h"
#include "unit_text.h"

namespace arbitrix {

namespace {

Token power_of_index(std::int32_t index) { return Token(CAT_POWER, static_cast<std::uint8_t>(index)); }

// The power index of an owner or unit power that names one of the variant's powers, else -1.
std::int32_t variant_power_index(ServerState& state, std::int32_t index) {
    return index >= 0 && index < state.powers_in_variant ? index : -1;
}

void broadcast_stored(const std::map<Turn, TokenSeq>& by_turn, const Turn& turn) {
    const auto found = by_turn.find(turn);
    if (found != by_turn.end()) broadcast(found->second);
}

Turn current_turn() { return Turn(game.current_year, game.current_season); }

// The next phase would fall in a year that no message can carry: once the turn's results are out, the
// game ends in the turn it processed as a draw of every power still in it. The powers that the turn
// left without units and centres are out of it, as at a turn's start.
void end_in_last_year(ServerState& state, const Turn& processed) {
    start_of_turn(state);
    game.current_year = processed.year;
    game.current_season = processed.season;
    state.draw_declared = true;
    broadcast(TokenSeq(DRW));
}

}  // namespace

void start_of_turn(ServerState& state) {
    for (auto& [token, power] : state.powers) {
        power.start_turn(orders_complete(game, token.index()));
        if (power.centres == 0 && power.units == 0 && !power.eliminated) {
            // The turn has already advanced: the last phase the power took part in was in this year,
            // or in the year before when this is a Spring.
            power.year_eliminated = game.current_season == SPR ? game.current_year - 1 : game.current_year;
            power.eliminated = true;
        }
    }
}

void check_all_ready(ServerState& state) {
    if (!state.game_running || state.solo_declared || state.powers.empty()) return;
    for (const auto& [token, power] : state.powers) {
        if (!power.orders_done || !power.go_flag) return;
    }
    process_turn(state);
}

void process_turn(ServerState& state) {
    const Turn processed = current_turn();
    state.deadline_running = false;

    adjudicate(game);
    // The results back to back in one array, which keeps its room from turn to turn (a turn processed
    // meanwhile, from a dialog the status view runs, starts with an empty one).
    static std::vector<Token> spare_tokens;
    static std::vector<std::uint32_t> spare_ends;
    std::vector<Token> tokens = std::move(spare_tokens);
    std::vector<std::uint32_t> ends = std::move(spare_ends);
    build_phase_results(game, tokens, ends);
    broadcast_each(tokens, ends);
    state.results_by_turn.add(processed, tokens, ends);
    spare_tokens = std::move(tokens);
    spare_ends = std::move(ends);

    if (apply_results(game)) {
        build_sco(state);
        broadcast_stored(state.sco_by_turn, current_turn());
    }
    if (game.current_year > Token::MAX_NUMBER) {
        end_in_last_year(state, processed);
        return;
    }
    build_now(state);
    if (state.solo_declared) broadcast(SLO & state.solo_power);
    broadcast_stored(state.now_by_turn, current_turn());

    if (state.solo_declared) return;  // the game is decided: no further turn
    start_of_turn(state);
    start_deadline(server);
    // The phase's results, its position and its deadline leave now; the status view catches up after.
    HeldSends::send_now();
    state.view->show_turn(game.current_year, game.current_season);
}

void build_now(ServerState& state) {
    const auto power_total = static_cast<std::size_t>(state.powers_in_variant > 0 ? state.powers_in_variant : 0);
    // Built in arrays that keep their room from turn to turn: only the stored message takes memory.
    thread_local std::vector<Token> now;
    // Each power's units on the board and its dislodged units, in the maps' order: both maps walked
    // once, not once a power.
    thread_local std::vector<std::vector<const Unit*>> on_board;
    thread_local std::vector<std::vector<const Unit*>> dislodged;
    now.clear();
    if (on_board.size() < power_total) on_board.resize(power_total);
    if (dislodged.size() < power_total) dislodged.resize(power_total);
    for (std::vector<const Unit*>& units : on_board) units.clear();
    for (std::vector<const Unit*>& units : dislodged) units.clear();
    for (const auto& [province, unit] : game.units_on_board) {
        const std::int32_t i = variant_power_index(state, unit.power);
        if (i >= 0) on_board[static_cast<std::size_t>(i)].push_back(&unit);
    }
    for (const auto& [province, unit] : game.dislodged_units) {
        const std::int32_t i = variant_power_index(state, unit.power);
        if (i >= 0) dislodged[static_cast<std::size_t>(i)].push_back(&unit);
    }
    now.insert(now.end(),
               {NOW, OPEN_BRACKET, game.current_season, Token::from_number(game.current_year), CLOSE_BRACKET});
    // Each power's units on the board, then its dislodged units, the powers in their order.
    for (std::size_t i = 0; i < power_total; ++i) {
        for (const Unit* unit : on_board[i]) append_unit_message(game, *unit, now);
        for (const Unit* unit : dislodged[i]) append_dislodged_unit_message(game, *unit, now);
    }
    TokenSeq message;
    message.set_tokens(now.data(), static_cast<std::int32_t>(now.size()));
    state.now_by_turn.insert_or_assign(current_turn(), std::move(message));

    for (std::size_t i = 0; i < power_total; ++i) {
        const auto power = state.powers.find(power_of_index(static_cast<std::int32_t>(i)));
        if (power != state.powers.end())
            power->second.units = static_cast<std::int32_t>(on_board[i].size() + dislodged[i].size());
    }
}

void build_sco(ServerState& state) {
    const auto power_total = static_cast<std::size_t>(state.powers_in_variant > 0 ? state.powers_in_variant : 0);
    // As for the NOW: arrays that keep their room from turn to turn.
    thread_local std::vector<std::vector<Token>> owned;
    thread_local std::vector<Token> unowned;
    thread_local std::vector<Token> sco;
    if (owned.size() < power_total) owned.resize(power_total);
    for (std::vector<Token>& centres : owned) centres.clear();
    unowned.clear();
    std::int32_t centre_count = 0;
    for (std::int32_t p = 0; p < game.province_count && p < MAX_PROVINCES; ++p) {
        const Province& province = game.province_table[static_cast<std::size_t>(p)];
        if (!province.supply_centre) continue;
        ++centre_count;
        if (province.owner == UNO) {
            unowned.push_back(province.token);
        } else if (province.owner.category() == CAT_POWER && variant_power_index(state, province.owner.index()) >= 0) {
            owned[province.owner.index()].push_back(province.token);
        }
        // Any other owner token is listed under no power.
    }

    // SCO, then ( owner centre ... ) for each power that owns any, then for the unowned.
    sco.assign(1, SCO);
    const auto group = [](Token owner, const std::vector<Token>& centres) {
        sco.push_back(OPEN_BRACKET);
        sco.push_back(owner);
        sco.insert(sco.end(), centres.begin(), centres.end());
        sco.push_back(CLOSE_BRACKET);
    };
    for (std::size_t i = 0; i < power_total; ++i) {
        if (!owned[i].empty()) group(power_of_index(static_cast<std::int32_t>(i)), owned[i]);
    }
    if (!unowned.empty()) group(UNO, unowned);
    TokenSeq message;
    message.set_tokens(sco.data(), static_cast<std::int32_t>(sco.size()));
    state.sco_by_turn.insert_or_assign(current_turn(), std::move(message));

    for (std::size_t i = 0; i < power_total; ++i) {
        const Token token = power_of_index(static_cast<std::int32_t>(i));
        const auto power = state.powers.find(token);
        if (power == state.powers.end()) continue;
        power->second.centres = static_cast<std::int32_t>(owned[i].size());
        if (power->second.centres > centre_count / 2) {
            state.solo_declared = true;
            state.solo_power = token;
        }
    }
}

}  // namespace arbitrix
