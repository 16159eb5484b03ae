// Submitted orders: the standard map with a position of each season, then fuzzed SUB messages for one
// power in either checking mode. The position is loaded afresh for every input.
//
// Positions: Spring 1901 with the starting units; Fall 1901 with fleets out at sea, so that convoys and
// convoy routes can be checked; Summer and Autumn 1901 with those units and dislodged units of five
// powers (a fleet on a coast among them) waiting to retreat; Winter 1901 with home centres left empty
// and adjustments due: builds for some powers, removals for others.
//
// Input, byte 0:
//   bits 0-2  the season: SPR, SUM, FAL, AUT, WIN (values 5 to 7 read as SPR, SUM, FAL)
//   bit 3     strict order checking (else any orders accepted)
//   bit 4     take the tokens as the whole message (else SUB is put in front of them)
//   bit 5     pass only messages that the shipped grammar accepts at level -1, as the server does
//   bit 6     the tokens are one byte each, words of the protocol's vocabulary (see vocabulary_tokens)
// byte 1: the sender's power (modulo 7); the rest are the tokens, two bytes each in host order unless
// bit 6 says otherwise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "game_state.h"
#include "game_support.h"
#include "syntax_check.h"
#include "syntax_rules.h"
#include "token.h"
#include "token_seq.h"

namespace arbitrix::fuzz {
namespace {

// After Spring 1901, English, French and Italian fleets at sea.
const char* const MOVED_UNITS =
    "( AUS FLT TRI ) ( AUS AMY VIE ) ( AUS AMY SER ) "
    "( ENG FLT NTH ) ( ENG FLT NWG ) ( ENG AMY YOR ) "
    "( FRA FLT MAO ) ( FRA AMY BUR ) ( FRA AMY SPA ) "
    "( GER AMY RUH ) ( GER FLT HOL ) ( GER AMY KIE ) "
    "( ITA FLT ION ) ( ITA AMY APU ) ( ITA AMY VEN ) "
    "( RUS AMY GAL ) ( RUS FLT BLA ) ( RUS FLT ( STP SCS ) ) ( RUS AMY UKR ) "
    "( TUR FLT ANK ) ( TUR AMY BUL ) ( TUR AMY ARM ) ";
// Dislodged in Spring 1901: Austria's army in Galicia driven out from Warsaw, Turkey's fleet in the Black
// Sea from Sevastopol, Germany's fleet in Holland, Russia's fleet on the south coast of St Petersburg and
// France's army in Burgundy; one list left empty.
const char* const DISLODGED_UNITS =
    "( AUS AMY GAL MRT ( BOH BUD SIL ) ) "
    "( TUR FLT BLA MRT ( CON RUM ) ) "
    "( GER FLT HOL MRT ( BEL HEL ) ) "
    "( RUS FLT ( STP SCS ) MRT ( ) ) "
    "( FRA AMY BUR MRT ( GAS PAR PIC ) ) ";

// After Fall 1901, home centres left empty for builds.
const char* const WINTER_UNITS =
    "( AUS FLT ALB ) ( AUS AMY SER ) ( AUS AMY GAL ) "
    "( ENG FLT NWY ) ( ENG FLT NTH ) ( ENG AMY YOR ) "
    "( FRA FLT POR ) ( FRA AMY SPA ) ( FRA AMY BEL ) "
    "( GER AMY DEN ) ( GER FLT HOL ) ( GER AMY MUN ) "
    "( ITA FLT ION ) ( ITA AMY TUN ) ( ITA AMY VEN ) "
    "( RUS AMY RUM ) ( RUS FLT SEV ) ( RUS FLT ( STP SCS ) ) ( RUS AMY WAR ) ( RUS AMY UKR ) "
    "( TUR FLT ANK ) ( TUR AMY BUL ) ";
// Centres after Fall 1901.
const char* const WINTER_CENTRES =
    "SCO ( AUS BUD TRI VIE SER ) ( ENG EDI LON LVP NWY ) ( FRA BRE MAR PAR POR SPA BEL ) "
    "( GER BER KIE MUN DEN HOL ) ( ITA NAP ROM VEN TUN ) ( RUS MOS SEV STP WAR RUM ) ( TUR ANK CON ) "
    "( UNO BUL GRE SWE SMY ) ";

struct Positions {
    TokenSeq spring;
    TokenSeq fall;
    TokenSeq summer;
    TokenSeq autumn;
    TokenSeq winter;
    TokenSeq winter_centres;
};

const Positions& positions() {
    static const Positions p = [] {
        const StandardVariant& standard = standard_variant();
        Positions out;
        out.spring = standard.now;
        out.fall = message(std::string("NOW ( FAL 1901 ) ") + MOVED_UNITS);
        out.summer = message(std::string("NOW ( SUM 1901 ) ") + MOVED_UNITS + DISLODGED_UNITS);
        out.autumn = message(std::string("NOW ( AUT 1901 ) ") + MOVED_UNITS + DISLODGED_UNITS);
        out.winter = message(std::string("NOW ( WIN 1901 ) ") + WINTER_UNITS);
        out.winter_centres = message(WINTER_CENTRES);
        return out;
    }();
    return p;
}

void require_loaded(std::int32_t r, const char* what) {
    if (r != -1) {
        std::fprintf(stderr, "the fixture %s does not load: %d\n", what, r);
        std::abort();
    }
}

// The standard map and the position of the season, from scratch.
void load_position(int season) {
    const StandardVariant& standard = standard_variant();
    const Positions& p = positions();
    game = GameState{};
    require_loaded(set_map_from_mdf(game, standard.mdf), "standard map");
    switch (season) {
        case 0:
            require_loaded(set_centres_from_sco(game, standard.sco), "SCO");
            require_loaded(set_position_from_now(game, p.spring), "Spring");
            break;
        case 1:
            require_loaded(set_centres_from_sco(game, standard.sco), "SCO");
            require_loaded(set_position_from_now(game, p.summer), "Summer");
            break;
        case 2:
            require_loaded(set_centres_from_sco(game, standard.sco), "SCO");
            require_loaded(set_position_from_now(game, p.fall), "Fall");
            break;
        case 3:
            require_loaded(set_centres_from_sco(game, standard.sco), "SCO");
            require_loaded(set_position_from_now(game, p.autumn), "Autumn");
            break;
        default: {
            require_loaded(set_centres_from_sco(game, p.winter_centres), "Winter SCO");
            require_loaded(set_position_from_now(game, p.winter), "Winter");
            // The adjustments due are set directly, chosen to run the limits rather than counted from the
            // centres: builds for Austria to Italy, removals for Russia and Turkey.
            const struct {
                int power;
                int allowed;
                bool building;
            } due[] = {{0, 1, true}, {1, 2, true},  {2, 3, true}, {3, 2, true},
                       {4, 1, true}, {5, 1, false}, {6, 2, false}};
            for (const auto& d : due) {
                AdjustmentRecord& record = game.adjustments[d.power];
                record.allowed = d.allowed;
                record.building = d.building;
            }
            break;
        }
    }
}

const SyntaxRuleTable& grammar() {
    static const SyntaxRuleTable& table = []() -> const SyntaxRuleTable& {
        const SyntaxLoadResult result = SyntaxRuleTable::load_instance(data_dir() + "/server_language.txt");
        if (!result.ok) {
            std::fprintf(stderr, "cannot load the grammar (set ARBITRIX_DATA_DIR)\n");
            std::abort();
        }
        return SyntaxRuleTable::instance();
    }();
    return table;
}

}  // namespace
}  // namespace arbitrix::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    arbitrix::fuzz::standard_variant();
    arbitrix::fuzz::positions();
    arbitrix::fuzz::grammar();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace arbitrix;
    using namespace arbitrix::fuzz;
    if (size < 2) return 0;
    const int season = (data[0] & 0x07) % 5;
    const bool strict = (data[0] & 0x08) != 0;
    const bool whole = (data[0] & 0x10) != 0;
    const bool filtered = (data[0] & 0x20) != 0;
    const int power = data[1] % 7;

    std::vector<Token> tokens;
    if (!whole) tokens.push_back(SUB);
    const std::vector<Token> body =
        (data[0] & 0x40) ? vocabulary_tokens(data + 2, size - 2) : tokens_of(data + 2, size - 2);
    tokens.insert(tokens.end(), body.begin(), body.end());
    TokenSeq sub;
    if (sub.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size())) != -1) return 0;  // PRN
    if (filtered && check_message_syntax(sub, grammar(), -1) != -1) return 0;                     // HUH

    load_position(season);
    set_order_checking(game, strict, !strict);
    const std::set<UnitKey> units_before = unit_keys();

    std::vector<Token> notes(3, Token(0x1234));
    const int r = check_sub_orders(game, sub, power, notes);
    // Element 0 must hold the one token SUB, bare or in brackets.
    const TokenSeq first = sub.get_submessage(0);
    const bool is_sub = first.length() == 1 && first.first_token() == SUB;
    if (!is_sub) {
        require(r == 0, "a message that is not SUB is refused");
        require(notes.size() == 3 && notes[0] == Token(0x1234), "a refused message writes no notes");
        return 0;
    }
    require(r == -1, "a SUB is checked");
    require(notes.size() == static_cast<std::size_t>(sub.submessage_count() - 1), "one note per order");
    for (Token note : notes) require(order_note(note), "every order gets an order note");

    require(unit_keys() == units_before, "order checking moves, adds and removes no unit");
    check_recorded_orders();
    check_adjustment_limits();
    for (int p = 0; p < game.power_count; ++p) (void)orders_complete(game, p);

    // Outside Winter an order's checks read the units, never the orders recorded before it, so the same
    // SUB can be checked in the other mode and compared order by order: when any orders are accepted only
    // the season, the ordering unit and its owner, and the unit a support or convoy names are checked,
    // so every order strict checking accepts is accepted too. A move by convoy is also refused (FAR) in
    // both modes when it has no route or does not end on land.
    if (season != 4) {
        load_position(season);
        set_order_checking(game, !strict, strict);
        std::vector<Token> other;
        require(check_sub_orders(game, sub, power, other) == -1 && other.size() == notes.size(),
                "the other mode checks the SUB");
        const std::vector<Token>& strict_notes = strict ? notes : other;
        const std::vector<Token>& any_notes = strict ? other : notes;
        for (std::size_t i = 0; i < notes.size(); ++i) {
            const Token a = any_notes[i];
            const bool by_convoy =
                sub.get_submessage(static_cast<std::int32_t>(i) + 1).get_submessage(1).first_token() == CTO;
            require(a == MBV || a == NRS || a == NSU || a == NYU || a == NRN || (by_convoy && a == FAR),
                    "with any orders accepted only the season, the units named and their owner are checked");
            if (strict_notes[i] == MBV) require(a == MBV, "an order accepted under strict checking is accepted");
        }
    }

    // In Winter, NOT ( SUB ( first order ) ) withdraws at most that one order or waive.
    if (season == 4 && sub.submessage_count() > 1 && !sub.submessage_is_single_token(1)) {
        const TokenSeq withdrawal = NOT & (SUB & sub.get_submessage(1));
        const auto counted = [] {
            std::size_t total = 0;
            for (const auto& [p, record] : game.adjustments)
                total += record.orders.size() + static_cast<std::size_t>(record.waives);
            return total;
        };
        const std::size_t before = counted();
        const bool withdrawn = withdraw_adjustment_order(game, withdrawal, power);
        require(counted() + (withdrawn ? 1 : 0) == before, "a withdrawal takes away exactly what it reports");
        check_adjustment_limits();
        (void)orders_complete(game, power);
    }
    return 0;
}
