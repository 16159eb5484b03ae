// One Spring on the standard map with 34 units: moves, supports, cuts, a head-to-head, two convoys
// (one over two fleets), attacks on convoying fleets and dislodgements. Timed from adjudicate through
// build_phase_results and apply_results; RestorePosition times the copy of the position that every
// iteration starts with, to be taken off the phase's figure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "adjudicate.h"
#include "game_state.h"
#include "phase.h"
#include "results.h"

namespace {

using namespace arbitrix;

// The one game state every benchmark here plays on: ordered_position fills it once, and restore
// puts it back before each iteration, since adjudicate and apply_results change it.
GameState game;  // the game state the benchmarks play

// Any setup failure ends the program with status 1, so no benchmark ever runs on a partly loaded
// map or position.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Any return from set_from_text other than -1 counts as a failure to parse.
TokenSeq parse(const std::string& text) {
    TokenSeq seq;
    if (seq.set_from_text(text) != -1) fail("cannot parse " + text);
    return seq;
}

// Reads a message from the variants folder under ARBITRIX_DATA_DIR and turns each line break into
// a space, so the whole file parses as one token sequence.
std::string message_file(const std::string& name) {
    std::ifstream in(std::string(ARBITRIX_DATA_DIR) + "/variants/" + name);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

// 34 units, one per order below; the check after loading the position expects exactly this count.
const char* const units[] = {
    "ENG AMY LON", "ENG FLT NTH", "ENG AMY WAL", "ENG FLT ECH", "ENG FLT NWG",  //
    "FRA AMY PIC", "FRA AMY PAR", "FRA AMY BUR", "FRA FLT MAO", "FRA FLT BRE",  //
    "GER AMY RUH", "GER AMY MUN", "GER FLT HEL", "GER FLT DEN", "GER AMY SIL",  //
    "ITA AMY TYR", "ITA AMY VEN", "ITA AMY NAP", "ITA FLT TYS", "ITA FLT ION",  //
    "AUS AMY VIE", "AUS AMY BUD", "AUS AMY GAL", "AUS FLT TRI", "AUS AMY SER",  //
    "RUS AMY WAR", "RUS AMY UKR", "RUS FLT SEV", "RUS AMY MOS", "RUS FLT ( STP SCS )",
    "TUR AMY BUL", "TUR AMY CON", "TUR FLT BLA", "TUR FLT AEG",
};

// Each order must be accepted with MBV when set up; the second token, the power after the opening
// bracket, names who gives it.
const char* const orders[] = {
    "( ENG AMY LON ) CTO BEL VIA ( NTH )",
    "( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO BEL",
    "( ENG AMY WAL ) CTO PIC VIA ( ECH )",
    "( ENG FLT ECH ) CVY ( ENG AMY WAL ) CTO PIC",
    "( ENG FLT NWG ) MTO NWY",
    "( FRA AMY PIC ) MTO BEL",
    "( FRA AMY BUR ) SUP ( FRA AMY PIC ) MTO BEL",
    "( FRA AMY PAR ) MTO PIC",
    "( FRA FLT MAO ) MTO ( SPA NCS )",
    "( FRA FLT BRE ) SUP ( FRA AMY PAR ) MTO PIC",
    "( GER AMY RUH ) MTO BUR",
    "( GER AMY MUN ) MTO TYR",
    "( GER FLT HEL ) MTO NTH",
    "( GER FLT DEN ) SUP ( GER FLT HEL ) MTO NTH",
    "( GER AMY SIL ) SUP ( RUS AMY WAR ) MTO GAL",
    "( ITA AMY TYR ) MTO MUN",
    "( ITA AMY VEN ) MTO TRI",
    "( ITA AMY NAP ) CTO GRE VIA ( TYS ION )",
    "( ITA FLT TYS ) CVY ( ITA AMY NAP ) CTO GRE",
    "( ITA FLT ION ) CVY ( ITA AMY NAP ) CTO GRE",
    "( AUS AMY VIE ) SUP ( AUS AMY GAL )",
    "( AUS AMY BUD ) MTO RUM",
    "( AUS AMY GAL ) HLD",
    "( AUS FLT TRI ) HLD",
    "( AUS AMY SER ) MTO GRE",
    "( RUS AMY WAR ) MTO GAL",
    "( RUS AMY UKR ) SUP ( RUS AMY WAR ) MTO GAL",
    "( RUS FLT SEV ) MTO RUM",
    "( RUS AMY MOS ) MTO LVN",
    "( RUS FLT ( STP SCS ) ) MTO GOB",
    "( TUR AMY BUL ) MTO SER",
    "( TUR AMY CON ) MTO BUL",
    "( TUR FLT BLA ) SUP ( RUS FLT SEV ) MTO RUM",
    "( TUR FLT AEG ) MTO ION",
};

// The ordered position, kept aside once set up.
const std::map<int, Unit>& ordered_position() {
    // The initialiser runs only on the first call. It loads map, centres and position into the
    // global game as a side effect and keeps a copy of the units for every restore.
    static const std::map<int, Unit> position = [] {
        game = GameState{};
        if (set_map_from_mdf(game, parse(message_file("standard.mdf"))) != -1) fail("cannot load the map");
        if (set_centres_from_sco(game, parse(message_file("standard.sco"))) != -1) fail("cannot load the centres");
        std::string now = "NOW ( SPR 1901 )";
        for (const char* u : units) now += std::string(" ( ") + u + " )";
        if (set_position_from_now(game, parse(now)) != -1) fail("cannot load the position");
        if (game.units_on_board.size() != 34) fail("expected 34 units");
        set_order_checking(game, true, false);
        for (const char* o : orders) {
            const TokenSeq order = parse(o);
            // Any order answered with something other than MBV stops the program before a
            // benchmark is timed.
            if (check_order(game, order, order.data()[1].index()) != MBV) fail(std::string("order refused: ") + o);
        }
        return game.units_on_board;
    }();
    return position;
}

// Resets only the units, the dislodged units and the season and year; that copy is what
// RestorePosition times, to be taken off the other figures.
void restore() {
    game.units_on_board = ordered_position();
    game.dislodged_units.clear();
    game.current_season = SPR;
    game.current_year = 1901;
}

// Calling ordered_position before the loop keeps the one-time setup out of the timed iterations.
void MovementPhase(benchmark::State& state) {
    ordered_position();
    std::vector<TokenSeq> results;
    std::int64_t messages = 0;
    for (auto _ : state) {
        restore();
        adjudicate(game);
        // The message counts are summed over all iterations and averaged into the results counter;
        // the results vector is reused from one iteration to the next.
        messages += build_phase_results(game, results);
        benchmark::DoNotOptimize(apply_results(game));
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["results"] = benchmark::Counter(static_cast<double>(messages) / state.iterations());
    // Read after the last iteration, so it counts the dislodgements of one phase, not a total.
    state.counters["dislodged"] = static_cast<double>(game.dislodged_units.size());
}
BENCHMARK(MovementPhase);

// Times the adjudication without building or applying results, restore included.
void AdjudicateOnly(benchmark::State& state) {
    ordered_position();
    for (auto _ : state) {
        restore();
        adjudicate(game);
        benchmark::DoNotOptimize(game.units_on_board);
    }
}
BENCHMARK(AdjudicateOnly);

// Times restore alone, the part common to both phase benchmarks.
void RestorePosition(benchmark::State& state) {
    ordered_position();
    for (auto _ : state) {
        restore();
        benchmark::DoNotOptimize(game.units_on_board);
    }
}
BENCHMARK(RestorePosition);

}  // namespace
