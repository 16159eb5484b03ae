// Texts of turns, places and units. Each text is built as a token array and stored once.
#include "unit_text.h"

#include <vector>

#include "unit_text_internal.h"

namespace arbitrix {

namespace text_build {

// An index outside 0 to MAX_PROVINCES-1 yields a default `Token` instead of reading past the
// table.
Token province_token(const GameState& game, std::int32_t province) {
    return province >= 0 && province < MAX_PROVINCES ? game.province_table[province].token : Token();
}

// Only the low eight bits of the power index reach the token.
Token power_token(std::int32_t power) { return Token(CAT_POWER, static_cast<std::uint8_t>(power)); }

void append_turn(const GameState& game, std::vector<Token>& out) {
    out.push_back(OPEN_BRACKET);
    out.push_back(game.current_season);
    // The year is masked to fourteen bits before it becomes a number token. For example, 1901
    // passes through unchanged, while -1 becomes 0x3FFF.
    out.push_back(Token::from_number(game.current_year & 0x3FFF));
    out.push_back(CLOSE_BRACKET);
}

void append_location(const GameState& game, std::vector<Token>& out, const Location& location) {
    // Only a coast token gets the bracketed form. A location whose coast is AMY or FLT writes the
    // province alone, for example `STP SCS` gives `( STP SCS )` but `LON` with AMY gives `LON`.
    if (location.coast.category() == CAT_COAST) {
        out.push_back(OPEN_BRACKET);
        out.push_back(province_token(game, location.province));
        out.push_back(location.coast);
        out.push_back(CLOSE_BRACKET);
    } else {
        out.push_back(province_token(game, location.province));
    }
}

void append_unit(const GameState& game, std::vector<Token>& out, const Unit& unit) {
    out.push_back(OPEN_BRACKET);
    out.push_back(power_token(unit.power));
    out.push_back(unit.unit_type);
    append_location(game, out, unit.location);
    out.push_back(CLOSE_BRACKET);
}

TokenSeq to_seq(const std::vector<Token>& tokens) {
    TokenSeq seq;
    // The return value of `set_tokens` is not checked here.
    seq.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size()));
    return seq;
}

// The array is thread-local and is emptied on every call. A second call on the same thread
// therefore clears a text still being built, so each builder below turns `out` into a `TokenSeq`
// before returning.
std::vector<Token>& scratch_tokens() {
    thread_local std::vector<Token> tokens;
    tokens.clear();
    return tokens;
}

}  // namespace text_build

using namespace text_build;

TokenSeq turn_message(const GameState& game) {
    std::vector<Token>& out = scratch_tokens();
    append_turn(game, out);
    return to_seq(out);
}

TokenSeq location_message(const GameState& game, const Location& location) {
    std::vector<Token>& out = scratch_tokens();
    append_location(game, out, location);
    return to_seq(out);
}

TokenSeq unit_message(const GameState& game, const Unit& unit) {
    std::vector<Token>& out = scratch_tokens();
    append_unit(game, out, unit);
    return to_seq(out);
}

// Writes into the caller's array, not the scratch array, so it can extend a larger message.
void append_unit_message(const GameState& game, const Unit& unit, std::vector<Token>& out) {
    append_unit(game, out, unit);
}

TokenSeq dislodged_unit_message(const GameState& game, const Unit& unit) {
    std::vector<Token>& out = scratch_tokens();
    append_dislodged_unit_message(game, unit, out);
    return to_seq(out);
}

// Retreats are read from the adjacency entry keyed by the unit's own coast, which may be AMY, FLT
// or a coast token. A fleet in `( SPA NCS )` therefore lists only the places that coast reaches.
void append_dislodged_unit_message(const GameState& game, const Unit& unit, std::vector<Token>& out) {
    out.push_back(OPEN_BRACKET);
    out.push_back(power_token(unit.power));
    out.push_back(unit.unit_type);
    append_location(game, out, unit.location);
    out.push_back(MRT);
    out.push_back(OPEN_BRACKET);
    const std::int32_t province = unit.location.province;
    // A province out of range, or a coast missing from the adjacency map, leaves the list empty:
    // `MRT ( )`.
    if (province >= 0 && province < MAX_PROVINCES) {
        const auto& adjacency = game.province_table[province].adjacency;
        auto it = adjacency.find(unit.location.coast);
        if (it != adjacency.end()) {
            for (const Location& l : it->second) {
                // Skips the attacker's origin, any province holding a unit and any standoff
                // province. The remaining places are listed in the adjacency set's own order.
                if (l.province == unit.attacker_origin || game.units_on_board.count(l.province) != 0 ||
                    game.standoff_provinces.count(l.province) != 0) {
                    continue;
                }
                append_location(game, out, l);
            }
        }
    }
    // The first bracket closes the retreat list and the second closes the unit.
    out.push_back(CLOSE_BRACKET);
    out.push_back(CLOSE_BRACKET);
}

}  // namespace arbitrix
