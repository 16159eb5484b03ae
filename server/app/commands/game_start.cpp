// The game start: power assignment, the board set up from the variant, HLO to every client, the
// starting centres and position, the first turn.
#include "game_start.h"

#include <random>
#include <utility>
#include <vector>

#include "deadlines.h"
#include "game_state.h"
#include "logs.h"
#include "outgoing.h"
#include "server_state.h"
#include "settings.h"
#include "turn_cycle.h"

namespace arbitrix {

namespace {

// Passcodes must not be guessable by the other players: they reclaim a power after a departure. Both
// they and the order of the powers come from the operating system's secure generator.
std::uint32_t secure_random_below(std::uint32_t bound) {
    static std::random_device device;
    std::uniform_int_distribution<std::uint32_t> distribution(0, bound - 1);
    return distribution(device);
}

std::uint32_t random_below(ServerState& state, std::uint32_t bound) {
    if (bound <= 1) return 0;
    const std::uint32_t value = state.random_below ? state.random_below(bound) : secure_random_below(bound);
    return value < bound ? value : value % bound;
}

const TokenSeq* stored_message(const std::map<Turn, TokenSeq>& by_turn, const Turn& turn) {
    const auto found = by_turn.find(turn);
    return found != by_turn.end() ? &found->second : nullptr;
}

// Loads one of the variant's starting messages into the game state; a message the state refuses (or
// one that is missing) is logged and the start goes on with what the setter left.
void load_start_message(int (*setter)(GameState&, const TokenSeq&), const TokenSeq* message, const char* failure) {
    if (message == nullptr || setter(game, *message) != -1) log_error("%s", failure);
}

TokenSeq option(Token name) { return TokenSeq(name); }
TokenSeq option(Token name, std::int32_t value) { return name + Token::from_number(value); }

}  // namespace

void set_random_source(ServerState& state, RandomBelow source) { state.random_below = std::move(source); }

void start_game(ServerState& state) {
    if (state.game_running || state.game_over) return;  // one game per run

    state.game_running = true;
    state.game_over = false;
    state.draw_declared = false;
    state.partial_draw_declared = false;
    state.solo_declared = false;

    assign_powers(state);

    load_start_message(set_map_from_mdf, &state.mdf_message, "Error setting the map");
    load_start_message(set_centres_from_sco, stored_message(state.sco_by_turn, state.initial_turn),
                       "Error setting the initial centre ownership");
    load_start_message(set_position_from_now, stored_message(state.now_by_turn, state.initial_turn),
                       "Error setting the initial unit locations");
    set_order_checking(game, !state.settings.allow_any_orders, state.settings.allow_any_orders);

    build_now(state);
    build_sco(state);

    send_hlo_all(state);

    // The turn the position just set is the one build_now and build_sco stored under.
    const Turn start(game.current_year, game.current_season);
    if (const TokenSeq* sco = stored_message(state.sco_by_turn, start)) broadcast(*sco);
    if (const TokenSeq* now = stored_message(state.now_by_turn, start)) broadcast(*now);

    start_of_turn(state);
    start_deadline(server);
    state.view->show_game_view();
}

void assign_powers(ServerState& state) {
    std::vector<std::int32_t> ids;
    for (auto& [id, client] : state.clients) {
        if (static_cast<std::int32_t>(ids.size()) >= state.powers_in_variant) break;
        if (client.player && client.map_ready) ids.push_back(id);
    }
    const auto n = static_cast<std::uint32_t>(ids.size());

    std::vector<Token> held(n);
    for (std::uint32_t i = 0; i < n; ++i) held[i] = Token(CAT_POWER, static_cast<std::uint8_t>(i));
    for (std::uint32_t i = 0; i + 1 < n; ++i) std::swap(held[i], held[i + random_below(state, n - i)]);

    for (std::uint32_t k = 0; k < n; ++k) {
        state.clients[ids[k]].power = held[k];
        PowerRecord record;
        record.connection_id = ids[k];
        record.passcode = static_cast<std::int32_t>(random_below(state, 8192));
        state.powers.insert_or_assign(held[k], std::move(record));
    }
}

void send_hlo_all(ServerState& state) {
    TokenSeq options;
    options.set_text("");
    options = options & option(LVL, state.settings.press_level);
    for (const SettingRow& row : setting_rows) {
        if (row.hlo == Token() || !(state.settings.*row.on)) continue;
        options = options &
                  (row.kind == SettingKind::deadline ? option(row.hlo, state.settings.*row.value) : option(row.hlo));
    }
    state.variant_options = options;
    state.observer_hlo = ((HLO & UNO) & Token::from_number(0)) & options;

    for (auto& [id, client] : state.clients) {
        if (!client.player) {
            send_to_client(state.observer_hlo, id);
            continue;
        }
        const auto power = client.map_ready ? state.powers.find(client.power) : state.powers.end();
        if (power == state.powers.end() || power->second.connection_id != id) {
            // Joined but not ready (or beyond the variant's players): no power, it stays as an observer.
            send_to_client(TokenSeq(OFF), id);
            client.player = false;
            continue;
        }
        send_to_client(((HLO & client.power) & Token::from_number(power->second.passcode)) & options, id);
    }
}

}  // namespace arbitrix
