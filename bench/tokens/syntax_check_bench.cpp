// The syntax check against the shipped grammar: ordinary messages, and messages built to make a checker
// slow or deep: 64 KiB of brackets, wide messages that fail at their last element, nested alternatives
// that fail at their centre, long text runs. The time per check should grow with the message's length
// only.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "syntax_check.h"
#include "syntax_test_reference.h"

namespace {

using namespace arbitrix;

// The largest message the protocol can carry: a 16-bit body length.
constexpr int MAX_TOKENS = 0xFFFF / 2;

const SyntaxRuleTable& grammar() {
    static SyntaxRuleTable* table = [] {
        auto* t = new SyntaxRuleTable();
        const auto result = t->load_file(std::string(ARBITRIX_DATA_DIR) + "/server_language.txt");
        if (!result.ok) {
            std::fprintf(stderr, "cannot load the grammar\n");
            std::exit(1);
        }
        return t;
    }();
    return *table;
}

TokenSeq text(const std::string& s) {
    TokenSeq m;
    if (m.set_from_text(s) != -1) {
        std::fprintf(stderr, "cannot parse %s\n", s.c_str());
        std::exit(1);
    }
    return m;
}

TokenSeq tokens(const std::vector<Token>& t) {
    TokenSeq m;
    m.set_tokens(t.data(), static_cast<std::int32_t>(t.size()));
    return m;
}

void run(benchmark::State& state, const TokenSeq& m, std::int32_t level, std::int32_t expected) {
    const std::int32_t got = check_message_syntax(m, grammar(), level);
    if (got != expected) {
        state.SkipWithError(("unexpected result " + std::to_string(got)).c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(check_message_syntax(m, grammar(), level));
    state.SetBytesProcessed(state.iterations() * m.length() * 2);
    state.counters["tokens"] = m.length();
}

// ---- ordinary messages -----------------------------------------------------------------------------

void BM_Ordinary_Nme(benchmark::State& state) { run(state, text("NME ( 'Alpha' ) ( 'version 1.0' )"), -1, -1); }

void BM_Ordinary_SubFullTurn(benchmark::State& state) {
    // A power with many units ordering all of them.
    std::string s = "SUB";
    for (int i = 0; i < 17; ++i) s += " ( ( RUS FLT ( STP SCS ) ) SUP ( RUS AMY MOS ) MTO LVN )";
    run(state, text(s), 0, -1);
}

void BM_Ordinary_Press(benchmark::State& state) {
    run(state,
        text("SND ( ENG GER ) ( IFF ( AND ( PCE ( ENG FRA ) ) ( XDO ( ( FRA FLT MAO ) MTO NAO ) ) ) THN "
             "( PRP ( ALY ( ENG FRA ) VSS ( GER ) ) ) ELS ( REJ ( PRP ( DRW ) ) ) )"),
        8000, -1);
}

// ---- hostile messages ----------------------------------------------------------------------------

// A whole message of brackets, as deep as they go, in press that the grammar follows down: it stops at
// the nesting limit.
void BM_Hostile_DeepBrackets(benchmark::State& state) {
    std::vector<Token> t{SND, OPEN_BRACKET, ENG, CLOSE_BRACKET, OPEN_BRACKET, PRP};
    const int depth = (MAX_TOKENS - 8) / 3;
    for (int i = 0; i < depth; ++i) {
        t.push_back(OPEN_BRACKET);
        t.push_back(NOT);
    }
    t.push_back(DRW);
    t.insert(t.end(), depth, CLOSE_BRACKET);
    t.push_back(CLOSE_BRACKET);
    // The k-th bracket of the press stands at 4 + 2k.
    run(state, tokens(t), 8000, 4 + 2 * SYNTAX_MAX_NESTING + 1);
}

// Conditionals nested to the limit, failing at their centre: both IFF alternatives descend into the
// same condition at every level.
TokenSeq nested_conditionals(int depth) {
    std::string s = "NME";
    for (int i = 0; i < depth; ++i) s = "IFF ( NOT ( DRW ) ) THN ( " + s + " ) ELS ( PRP ( DRW ) )";
    return text("SND ( ENG ) ( " + s + " )");
}

void BM_Hostile_NestedConditionals(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const TokenSeq m = nested_conditionals(depth);
    run(state, m, 8000, 5 + 9 * depth);
}

// The same message matched the naive way (every alternative in full, elements copied): doubles with
// every level.
void BM_Naive_NestedConditionals(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const TokenSeq m = nested_conditionals(depth);
    for (auto _ : state) benchmark::DoNotOptimize(test::reference_rule(m, grammar(), 8000, ROOT_RULE));
    state.counters["tokens"] = m.length();
}

// As many orders as fit, the last one broken: every repeat pass walks one more order.
void BM_Hostile_WideSub(benchmark::State& state) {
    std::vector<Token> order{OPEN_BRACKET, OPEN_BRACKET, ENG, FLT, LON, CLOSE_BRACKET, MTO, NTH, CLOSE_BRACKET};
    std::vector<Token> t{SUB};
    while (t.size() + order.size() < static_cast<std::size_t>(MAX_TOKENS))
        t.insert(t.end(), order.begin(), order.end());
    t[t.size() - 2] = ENG;  // MTO ENG: not a province
    run(state, tokens(t), -1, static_cast<std::int32_t>(t.size()) - 2);
}

// AND of as many arrangements as fit, the last one broken.
void BM_Hostile_WideAnd(benchmark::State& state) {
    std::vector<Token> t{SND, OPEN_BRACKET, ENG, CLOSE_BRACKET, OPEN_BRACKET, PRP, OPEN_BRACKET, AND};
    const std::vector<Token> part{OPEN_BRACKET, PCE, OPEN_BRACKET, ENG, FRA, CLOSE_BRACKET, CLOSE_BRACKET};
    while (t.size() + part.size() + 3 < static_cast<std::size_t>(MAX_TOKENS))
        t.insert(t.end(), part.begin(), part.end());
    t[t.size() - 3] = LON;
    const std::int32_t error = static_cast<std::int32_t>(t.size()) - 3;
    t.insert(t.end(), 2, CLOSE_BRACKET);
    run(state, tokens(t), 30, error);
}

// One text run filling the message, with the wrong token at its end.
void BM_Hostile_LongText(benchmark::State& state) {
    std::vector<Token> t{SND, OPEN_BRACKET, ENG, CLOSE_BRACKET, OPEN_BRACKET};
    while (t.size() + 2 < static_cast<std::size_t>(MAX_TOKENS)) t.push_back(Token::from_char('a'));
    t.push_back(NME);
    t.push_back(CLOSE_BRACKET);
    run(state, tokens(t), 8000, static_cast<std::int32_t>(t.size()) - 2);
}

// A list of press words filling the message, one of them wrong at the end: one repeat pass per word.
void BM_Hostile_LongTry(benchmark::State& state) {
    std::vector<Token> t{SND, OPEN_BRACKET, ENG, CLOSE_BRACKET, OPEN_BRACKET, TRY, OPEN_BRACKET};
    while (t.size() + 3 < static_cast<std::size_t>(MAX_TOKENS)) t.push_back(PRP);
    t.push_back(LON);
    t.push_back(CLOSE_BRACKET);
    t.push_back(CLOSE_BRACKET);
    run(state, tokens(t), 10, static_cast<std::int32_t>(t.size()) - 3);
}

BENCHMARK(BM_Ordinary_Nme);
BENCHMARK(BM_Ordinary_SubFullTurn);
BENCHMARK(BM_Ordinary_Press);
BENCHMARK(BM_Hostile_DeepBrackets);
BENCHMARK(BM_Hostile_NestedConditionals)->Arg(8)->Arg(12)->Arg(16)->Arg(30)->Arg(60);
BENCHMARK(BM_Naive_NestedConditionals)->Arg(8)->Arg(12)->Arg(16);
BENCHMARK(BM_Hostile_WideSub);
BENCHMARK(BM_Hostile_WideAnd);
BENCHMARK(BM_Hostile_LongText);
BENCHMARK(BM_Hostile_LongTry);

}  // namespace
