// The map and position loaders fed raw token messages, as a variant's files may hold them, then the code
// that reads what they loaded: the unit texts of NOW, finding units, moves and order checking over the
// loaded map. The game state is reset before every input.
//
// Input, byte 0:
//   bits 0-1  0: a fuzzed MDF, then the standard SCO and NOW on whatever map it gave
//             1: the standard map, a fuzzed SCO, then the standard NOW
//             2: the standard map and SCO, then a fuzzed NOW
//             3: a fuzzed MDF, then a fuzzed NOW; byte 1 says where the tokens are cut in two
//   bit 2     put the command token (MDF, SCO or NOW) in front of each fuzzed message
//   bit 3     strict order checking (else any orders accepted)
//   bit 4     the tokens are one byte each, words of the protocol's vocabulary (see vocabulary_tokens)
// the rest are the tokens, two bytes each in host order unless bit 4 says otherwise.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "game_state.h"
#include "game_support.h"
#include "token.h"
#include "token_seq.h"
#include "unit_text.h"

namespace arbitrix::fuzz {
namespace {

// The fuzzed message; bracket errors make no message, which every loader must refuse without harm.
TokenSeq fuzzed(Token command, bool prefix, const Token* tokens, std::size_t count) {
    std::vector<Token> all;
    if (prefix) all.push_back(command);
    all.insert(all.end(), tokens, tokens + count);
    TokenSeq seq;
    seq.set_tokens(all.data(), static_cast<std::int32_t>(all.size()));
    return seq;
}

void load_map(const TokenSeq& mdf) {
    const std::int32_t r = set_map_from_mdf(game, mdf);
    check_loader_result(r, mdf, "MDF result is -1, 0 or a position in the message");
    if (mdf.length() < 0) require(r == 0, "MDF: no message is not a map");
    check_state_bounds();
}

void load_centres(const TokenSeq& sco) {
    const std::int32_t r = set_centres_from_sco(game, sco);
    check_loader_result(r, sco, "SCO result is -1, 0 or a position in the message");
    if (sco.length() < 0) require(r == 0, "SCO: no message is not a centre list");
    check_state_bounds();
}

void load_position(const TokenSeq& now) {
    const std::int32_t r = set_position_from_now(game, now);
    check_loader_result(r, now, "NOW result is -1, 0 or a position in the message");
    if (now.length() < 0) require(r == 0, "NOW: no message is not a position");
    check_state_bounds();
}

// What reads the loaded state: the texts of NOW, units found again from their texts, and orders.
void exercise_state(bool strict) {
    (void)turn_message(game);
    for (const auto& [province, unit] : game.dislodged_units) {
        const TokenSeq text = dislodged_unit_message(game, unit);
        if (plain_unit(unit)) require(text.length() > 0, "a dislodged unit has a text");
    }
    set_order_checking(game, strict, !strict);
    int examined = 0;
    for (auto& [province, unit] : game.units_on_board) {
        if (++examined > 12) break;
        const TokenSeq text = unit_message(game, unit);
        if (!plain_unit(unit)) continue;
        require(text.length() > 0 && text.submessage_count() == 1, "a unit's text is one bracketed element");
        const TokenSeq content = text.get_submessage(0);
        require(find_unit(game, content, game.units_on_board) == &unit, "a unit is found again from its own text");

        for (int p = 0; p < std::min(game.province_count, 80); p += 7) (void)can_reach_by_convoy(game, unit, p);

        // Moves to every place the map gives the unit: accepted in a movement phase, also when strict.
        const auto moves = game.province_table[static_cast<std::size_t>(province)].adjacency.find(unit.location.coast);
        if (moves == game.province_table[static_cast<std::size_t>(province)].adjacency.end()) continue;
        int tried = 0;
        for (const Location& to : moves->second) {
            if (++tried > 6) break;
            const TokenSeq destination = location_message(game, to);
            if (destination.length() <= 0) continue;
            const TokenSeq order = content.enclosed() + MTO + destination;
            const Token note = check_order(game, order, unit.power);
            require(order_note(note), "a move gets an order note");
            const bool nameable =
                to.province < game.province_count &&
                game.province_table[static_cast<std::size_t>(to.province)].token.index() == to.province &&
                (unit.unit_type == AMY ? to.coast == AMY : (to.coast == FLT || to.coast.category() == CAT_COAST));
            if ((game.current_season == SPR || game.current_season == FAL) && nameable)
                require(note == MBV, "a move to a place the map gives the unit is accepted");
        }
        const TokenSeq hold = content.enclosed() + HLD;
        require(order_note(check_order(game, hold, unit.power)), "a hold gets an order note");
        const TokenSeq support = content.enclosed() + SUP + content.enclosed();
        require(order_note(check_order(game, support, unit.power)), "a support gets an order note");
        (void)orders_complete(game, unit.power);
    }
    check_recorded_orders();
}

}  // namespace
}  // namespace arbitrix::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    arbitrix::fuzz::standard_variant();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace arbitrix;
    using namespace arbitrix::fuzz;
    if (size < 2) return 0;
    const int mode = data[0] & 0x03;
    const bool prefix = (data[0] & 0x04) != 0;
    const bool strict = (data[0] & 0x08) != 0;
    const std::vector<Token> tokens =
        (data[0] & 0x10) ? vocabulary_tokens(data + 2, size - 2) : tokens_of(data + 2, size - 2);
    const StandardVariant& standard = standard_variant();

    game = GameState{};
    switch (mode) {
        case 0:
            load_map(fuzzed(MDF, prefix, tokens.data(), tokens.size()));
            load_centres(standard.sco);
            load_position(standard.now);
            break;
        case 1:
            load_map(standard.mdf);
            load_centres(fuzzed(SCO, prefix, tokens.data(), tokens.size()));
            load_position(standard.now);
            break;
        case 2:
            load_map(standard.mdf);
            load_centres(standard.sco);
            load_position(fuzzed(NOW, prefix, tokens.data(), tokens.size()));
            break;
        default: {
            const std::size_t cut = tokens.size() * data[1] / 256;
            load_map(fuzzed(MDF, prefix, tokens.data(), cut));
            load_position(fuzzed(NOW, prefix, tokens.data() + cut, tokens.size() - cut));
            break;
        }
    }
    exercise_state(strict);
    return 0;
}
