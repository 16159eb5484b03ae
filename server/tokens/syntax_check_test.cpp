#include "syntax_check.h"

#include "syntax_test_reference.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace arbitrix {
namespace {

using test::reference_rule;

TokenSeq parse(const std::string& text) {
    TokenSeq s;
    const std::int32_t err = s.set_from_text(text);
    EXPECT_EQ(err, -1) << "cannot parse: " << text;
    return s;
}

TokenSeq raw(const std::vector<std::uint16_t>& values) {
    std::vector<Token> tokens(values.begin(), values.end());
    TokenSeq s;
    EXPECT_EQ(s.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size())), -1);
    return s;
}

struct Case {
    const char* message;
    std::int32_t level;
    std::int32_t expected;
};

void expect_cases(const SyntaxRuleTable& table, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const TokenSeq m = parse(c.message);
        EXPECT_EQ(check_message_syntax(m, table, c.level), c.expected) << c.message << " at level " << c.level;
        EXPECT_EQ(reference_rule(m, table, c.level, ROOT_RULE), c.expected) << "reference: " << c.message;
    }
}

SyntaxRuleTable& load(SyntaxRuleTable& table, const std::vector<std::string>& lines) {
    const auto result = table.load_lines(lines, "test");
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.errors.empty());
    return table;
}

TEST(SyntaxCheck, ElementsAndErrorPositions) {
    SyntaxRuleTable table;
    load(table, {"00 0 NME [sub01] [sub01]", "01 0 [string]"});
    expect_cases(table, {
                            {"NME ( 'ab' ) ( 'cd' )", 0, -1},
                            {"NME ( 'ab' )", 0, 5},                    // an element missing: the length
                            {"NME ( 'ab' ) ( 'cd' ) OBS", 0, 9},       // the extra element
                            {"NME ( 'ab' ) ( 'cd' ) ( 'e' )", 0, 10},  // extra bracketed: its first inner token
                            {"NME ( 'ab' ) ( 12 )", 0, 6},             // inside the third element
                            {"NME AUS ( 'cd' )", 0, 1},                // single where a bracket is needed
                            {"OBS", 0, 0},
                            {"", 0, 0},                           // an empty message against NME ...
                            {"NME ( ) ( 'cd' )", 0, 2},           // "( )": the close bracket's position
                            {"( NME ) ( 'ab' ) ( 'cd' )", 0, 0},  // a bracket where NME is needed
                        });
}

TEST(SyntaxCheck, RepeatPasses) {
    SyntaxRuleTable table;
    load(table, {"00 0 SUB [repeat] [number] NME"});
    expect_cases(table, {
                            {"SUB 1 2 NME", 0, -1},
                            {"SUB 1 NME", 0, -1},
                            {"SUB NME", 0, 1},  // [number] fails in the first pass and stops the passes
                            {"SUB 1 2", 0, 3},
                            {"SUB 1 OBS 2 NME", 0, 2},
                            {"SUB 1 2 NME OBS", 0, 4},
                        });
    SyntaxRuleTable tail;
    load(tail, {"00 0 SUB [repeat] [number]", "01 0 [repeat] [sub01]", "01 0"});
    expect_cases(tail, {
                           {"SUB 1", 0, -1},
                           {"SUB 1 2 3", 0, -1},
                           {"SUB", 0, 1},
                           {"SUB 1 NME 3", 0, 2},
                       });
}

TEST(SyntaxCheck, LevelsAnyAndLiterals) {
    SyntaxRuleTable levels;
    load(levels, {"00 5 OBS"});
    expect_cases(levels, {{"OBS", 4, 0}, {"OBS", 5, -1}, {"OBS", 8000, -1}});

    SyntaxRuleTable any;
    load(any, {"00 0 HLO [any]"});
    expect_cases(any, {{"HLO 1 ( 2 )", 0, -1}, {"HLO ( )", 0, -1}, {"HLO", 0, 1}, {"NOW 1", 0, 0}});

    // A word that meant nothing (0x5FFF) matches only that token value in a message.
    SyntaxRuleTable nothing;
    load(nothing, {"00 0 NME nme"});
    EXPECT_EQ(check_message_syntax(raw({0x480C, 0x5FFF}), nothing, 0), -1);
    EXPECT_EQ(check_message_syntax(raw({0x480C, 0x4100}), nothing, 0), 1);
}

TEST(SyntaxCheck, AlternativesGiveTheFurthestError) {
    SyntaxRuleTable table;
    load(table, {"00 0 NME [sub01] OBS", "00 0 NME [sub01] [sub01] MAP", "00 3 NME [sub01] [sub01] [sub01] MDF",
                 "01 0 [string]"});
    expect_cases(table, {
                            {"NME ( 'a' ) OBS", 0, -1},
                            {"NME ( 'a' ) ( 'b' ) MAP", 0, -1},
                            {"NME ( 'a' ) ( 'b' ) MDF", 0, 7},  // the second alternative got furthest
                            {"NME ( 'a' ) ( 'b' ) ( 'c' ) MDF", 0, 7},
                            {"NME ( 'a' ) ( 'b' ) ( 'c' ) MDF", 3, -1},
                            {"NME ( 'a' ) ( 'b' ) ( 'c' ) MAP", 3, 10},
                        });
}

// A rule's alternatives that begin with a literal token are looked at only for a part that begins
// with that token; those that begin with a rule word (here [cat48], which NME, OBS and MAP are of) for
// every part. The error is still the furthest any alternative reaches.
TEST(SyntaxCheck, AlternativesLedByOneTokenAndByRuleWords) {
    SyntaxRuleTable table;
    load(table, {"00 0 NME [sub01] OBS", "00 0 [cat48] [sub01] [sub01] MAP", "00 0 OBS", "01 0 [string]",
                 "01 0 MAP [string]"});
    expect_cases(table, {
                            {"NME ( 'a' ) OBS", 0, -1},
                            {"NME ( 'a' ) ( 'b' ) MAP", 0, -1},  // the [cat48] alternative, led by NME too
                            {"MAP ( 'a' ) ( 'b' ) MAP", 0, -1},  // no alternative led by MAP: [cat48] alone
                            {"OBS", 0, -1},
                            {"NME ( 'a' ) ( 'b' ) OBS", 0, 7},  // [cat48] got further than NME's own
                            {"NME ( 'a' ) MAP", 0, 4},
                            {"MAP ( 'a' ) OBS", 0, 4},
                            {"NME ( MAP 'x' ) OBS", 0, -1},  // led by MAP inside the bracket
                            {"NME ( ) OBS", 0, 2},           // an empty part: only what no token leads
                            {"( 'a' )", 0, 0},
                            {"MDF", 0, 1},  // of [cat48], an element too few
                        });
}

TEST(SyntaxCheck, PseudoTokenRows) {
    SyntaxRuleTable table;
    load(table, {
                    // Four-character words are raw token values: 000A is the number 10.
                    "00 0 000A [cat41] [cat41]",
                    "00 0 000B [number] [province]",
                    "00 0 000C [string] NME",
                    "00 0 000D [token01] [token01]",
                    "00 0 000E 5A07",  // a 0x5A value with no meaning never matches
                    "01 0 [province]",
                    "01 0 [sub02]",
                    "02 0 [province] [cat46]",
                });
    struct RawCase {
        std::vector<std::uint16_t> tokens;
        std::int32_t expected;
    };
    const std::uint16_t O = 0x4000, C = 0x4001;
    const RawCase cases[] = {
        {{0x000A, 0x4100, 0x4106}, -1},
        {{0x000A, 0x4100, O, 0x4106, C}, 2},  // [cat41] on a bracket: the bracket's position
        {{0x000A, 0x4200, 0x4106}, 1},
        {{0x000B, 0x1FFF, 0x5748}, -1},
        {{0x000B, 0x5748, 0x5748}, 1},
        {{0x000B, 0x3FFF, O, 0x5748, C}, 2},
        {{0x000C, 0x4B61, 0x4B62, 0x4B63, 0x480C}, -1},
        {{0x000C, 0x4B61, 0x480C}, -1},
        {{0x000C, 0x480C}, 1},
        {{0x000C, O, 0x4B61, C, 0x480C}, 1},
        {{0x000C, 0x4B61, 0x4B62, 0x4100}, 3},
        {{0x000D, 0x5000, O, 0x5748, 0x4600, C}, -1},
        {{0x000D, 0x5000, O, 0x5748, 0x4100, C}, 4},  // inside the bracketed element: its own rule's error
        {{0x000D, 0x4100, 0x5000}, 1},                // single: the token's own position
        {{0x000D, 0x5000, O, O, 0x5748, 0x4600, C, C}, 3},
        {{0x000E, 0x4100}, 1},
        {{0x000E, O, 0x4100, C}, 2},  // start(i): the first inner token
    };
    for (const RawCase& c : cases) {
        const TokenSeq m = raw(c.tokens);
        EXPECT_EQ(check_message_syntax(m, table, 0), c.expected) << m.to_text();
        EXPECT_EQ(reference_rule(m, table, 0, ROOT_RULE), c.expected) << "reference: " << m.to_text();
    }
}

TEST(SyntaxCheck, PublicEntryPoints) {
    SyntaxRuleTable table;
    load(table, {"00 0 NME [sub01]", "01 0 [string]", "01 0 [number]"});
    EXPECT_EQ(match_rule(parse("'abc'"), table, 0, Token(0x5901)), -1);
    EXPECT_EQ(match_rule(parse("'abc' 1"), table, 0, Token(0x5901)), 3);
    EXPECT_EQ(match_rule(parse("'abc'"), table, 0, Token(0x5902)), 0);  // no such rule
    EXPECT_EQ(match_rule(parse("'abc'"), table, 0, NME), 0);            // not a rule key
    EXPECT_EQ(match_pattern(parse("NME ( 1 )"), table, raw({0x480C, 0x5901}), 0), -1);
    EXPECT_EQ(match_pattern(parse("NME ( OBS )"), table, raw({0x480C, 0x5901}), 0), 2);
    EXPECT_EQ(match_pattern(parse(""), table, raw({}), 0), -1);
    EXPECT_EQ(match_pattern(parse("NME"), table, TokenSeq(), 0), 0);  // a pattern that holds no message
    EXPECT_EQ(match_pattern(parse(""), table, TokenSeq(), 0), 0);

    // No message, and an empty table.
    EXPECT_EQ(check_message_syntax(TokenSeq(), table, 0), 0);
    SyntaxRuleTable empty;
    EXPECT_EQ(check_message_syntax(parse("NME ( 'a' )"), empty, 0), 0);
    EXPECT_EQ(check_message_syntax(parse(""), empty, 0), 0);
}

// A message nested depth brackets deep: ( ( ... ( OBS ) ... ) ).
TokenSeq nested(std::int32_t depth, Token inner) {
    std::vector<Token> t(static_cast<std::size_t>(depth), OPEN_BRACKET);
    t.push_back(inner);
    t.insert(t.end(), static_cast<std::size_t>(depth), CLOSE_BRACKET);
    TokenSeq s;
    s.set_tokens(t.data(), static_cast<std::int32_t>(t.size()));
    return s;
}

TEST(SyntaxCheck, NestingLimit) {
    SyntaxRuleTable table;
    load(table, {"00 0 [sub00]", "00 0 OBS"});
    EXPECT_EQ(check_message_syntax(nested(SYNTAX_MAX_NESTING, OBS), table, 0), -1);
    EXPECT_EQ(check_message_syntax(nested(SYNTAX_MAX_NESTING, NME), table, 0), SYNTAX_MAX_NESTING);
    // One more level: the first token inside more brackets than the limit, whatever the grammar.
    EXPECT_EQ(check_message_syntax(nested(SYNTAX_MAX_NESTING + 1, OBS), table, 0), SYNTAX_MAX_NESTING + 1);
    EXPECT_EQ(check_message_syntax(nested(20000, OBS), table, 0), SYNTAX_MAX_NESTING + 1);
    EXPECT_EQ(match_rule(nested(20000, OBS), table, 0, ROOT_RULE), SYNTAX_MAX_NESTING + 1);
    EXPECT_EQ(match_pattern(nested(20000, OBS), table, raw({0x5900}), 0), SYNTAX_MAX_NESTING + 1);
    // The limit is on depth, not on the number of brackets.
    std::string wide = "NME";
    for (int i = 0; i < 2000; ++i) wide += " ( ( OBS ) )";
    SyntaxRuleTable any;
    load(any, {"00 0 NME [any]"});
    EXPECT_EQ(check_message_syntax(parse(wide), any, 0), -1);
}

// prefix, then n times "open (", then inner, then n closing brackets, then suffix.
std::string deep(const std::string& prefix, const std::string& open, int n, const std::string& inner,
                 const std::string& suffix = "") {
    std::string s = prefix;
    for (int i = 0; i < n; ++i) s += " " + open + " (";
    s += " " + inner;
    for (int i = 0; i < n; ++i) s += " )";
    return s + suffix;
}

TEST(SyntaxCheck, ErrorPositionsOfMessagesNestedBeyondTheLimit) {
    // The bound lies inside the matching: what the grammar rejects before it reaches the limit is
    // marked where the grammar rejects it, and only a grammar that follows the nesting down meets the
    // limit, at the first token inside more than SYNTAX_MAX_NESTING brackets.
    SyntaxRuleTable table;
    load(table, {"00 -1 NOT [sub07]", "07 -1 GOF", "07 -1 SUB", "00 -1 NME [sub01] [sub01]", "01 -1 [string]",
                 "00 -1 ADM [any]", "00 10 SND [sub20]", "20 10 NOT [sub20]", "20 10 GOF", "00 10 TRY [sub20] GOF",
                 "00 10 TRY [any] OBS"});
    constexpr int N = 70;
    static_assert(N > SYNTAX_MAX_NESTING);
    // SND ( NOT ( NOT ( ...: the k-th bracket stands at 2k + 1, so the first token inside more than
    // the limit at 2 * SYNTAX_MAX_NESTING + 2.
    constexpr std::int32_t at_limit = 2 * SYNTAX_MAX_NESTING + 2;
    const std::vector<std::tuple<std::string, std::int32_t, std::int32_t>> rows = {
        // No rule for NOT inside NOT at this level: the inner NOT, whatever follows.
        {deep("NOT (", "NOT", N - 1, "GOF", " )"), -1, 2},
        {deep("NOT (", "NOT", N - 1, "GOF", " )"), 10, 2},
        // No rule for SND at level -1: its first token.
        {deep("SND (", "NOT", N - 1, "GOF", " )"), -1, 0},
        // The name is no string: its opening bracket.
        {"NME ( 'a' ) " + deep("", "", N, "'b'"), -1, 5},
        // [any] takes the nesting without looking into it.
        {"ADM " + deep("", "", N, "OBS"), -1, -1},
        // Wrong inside the nesting but above the limit: there.
        {deep("SND (", "NOT", 2, "HLO", " )"), 10, 6},
        {deep("SND ( NOT ( NOT ( HLO ) ) NOT (", "NOT", N, "GOF", " ) )"), 10, 6},
        // The press follows NOT down to the limit.
        {deep("SND (", "NOT", N - 1, "GOF", " )"), 10, at_limit},
        {deep("SND (", "NOT", SYNTAX_MAX_NESTING - 1, "GOF", " )"), 10, -1},
        {deep("SND (", "NOT", SYNTAX_MAX_NESTING, "GOF", " )"), 10, at_limit},
        // The limit is one error position among the others, and the largest one is reported: here the
        // message's length (3N + 1 tokens), where the second TRY misses its OBS ([any] took everything).
        {deep("TRY (", "NOT", N - 1, "GOF", " )"), 10, 3 * N + 1},
    };
    for (const auto& [text, level, expected] : rows) {
        const TokenSeq m = parse(text);
        EXPECT_EQ(check_message_syntax(m, table, level), expected) << text << " at level " << level;
        EXPECT_EQ(reference_rule(m, table, level, ROOT_RULE), expected) << "reference: " << text;
    }
}

TEST(SyntaxCheck, BacktrackingAlternativesStayLinear) {
    // Two alternatives share a prefix that descends into the same element, and the failure is found
    // only in the innermost element: matched naively, every level doubles the work (2^60 here).
    SyntaxRuleTable table;
    load(table, {"00 0 IFF [sub00] THN [sub00]", "00 0 IFF [sub00] THN [sub00] ELS [sub00]", "00 0 OBS"});
    std::string m = "NME";
    for (int i = 0; i < 60; ++i) m = "IFF ( " + m + " ) THN ( OBS ) ELS ( OBS )";
    const TokenSeq message = parse(m);
    EXPECT_EQ(check_message_syntax(message, table, 0), 60 * 2);  // the NME at the centre
    std::string ok = "OBS";
    for (int i = 0; i < 60; ++i) ok = "IFF ( " + ok + " ) THN ( OBS ) ELS ( OBS )";
    EXPECT_EQ(check_message_syntax(parse(ok), table, 0), -1);
}

TEST(SyntaxCheck, RepeatOverALongStringStaysLinear) {
    // Each pass takes the whole remaining text run before the pattern fails at its end.
    SyntaxRuleTable table;
    load(table, {"00 0 SUB [repeat] [string] NME"});
    TokenSeq m;
    std::vector<Token> t{SUB};
    for (int i = 0; i < 30000; ++i) t.push_back(Token::from_char('a'));
    m.set_tokens(t.data(), static_cast<std::int32_t>(t.size()));
    EXPECT_EQ(check_message_syntax(m, table, 0), 30001);
    t.push_back(NME);
    m.set_tokens(t.data(), static_cast<std::int32_t>(t.size()));
    EXPECT_EQ(check_message_syntax(m, table, 0), -1);
}

// ---------------------------------------------------------------------------------------------------
// Random messages against small grammars that use every kind of pattern word: the checker and the
// reference must agree on every one.

class RandomMessages {
public:
    explicit RandomMessages(std::uint32_t seed) : rng_(seed) {}

    TokenSeq message(int max_depth) {
        std::vector<Token> t;
        const int n = pick(0, 6);
        for (int k = 0; k < n; ++k) element(t, max_depth);
        TokenSeq s;
        s.set_tokens(t.data(), static_cast<std::int32_t>(t.size()));
        return s;
    }

    // A message one of whose elements goes spine brackets deep, with random elements beside the
    // brackets at every level.
    TokenSeq deep_message(int spine) {
        std::vector<Token> t;
        for (int k = pick(0, 2); k > 0; --k) element(t, 2);
        int closes = 0;
        for (int level = 0; level < spine; ++level) {
            t.push_back(OPEN_BRACKET);
            ++closes;
            for (int k = pick(0, 2); k > 0; --k) element(t, 1);
        }
        element(t, 0);
        while (closes-- > 0) {
            for (int k = pick(0, 1); k > 0; --k) element(t, 1);
            t.push_back(CLOSE_BRACKET);
        }
        for (int k = pick(0, 2); k > 0; --k) element(t, 2);
        TokenSeq s;
        s.set_tokens(t.data(), static_cast<std::int32_t>(t.size()));
        return s;
    }

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
    void element(std::vector<Token>& t, int depth) {
        if (depth > 0 && pick(0, 3) == 0) {
            t.push_back(OPEN_BRACKET);
            const int n = pick(0, 4);
            for (int k = 0; k < n; ++k) element(t, depth - 1);
            t.push_back(CLOSE_BRACKET);
            return;
        }
        static const std::uint16_t pool[] = {0x480C, 0x480F, 0x4809, 0x4100, 0x4106, 0x4200, 0x5000,
                                             0x5748, 0x4600, 0x0001, 0x3FFF, 0x4B61, 0x4B62, 0x4B62,
                                             0x4A00, 0x5FFF, 0x5841, 0x000A, 0x000B};
        t.push_back(Token(pool[pick(0, sizeof pool / sizeof pool[0] - 1)]));
    }

    std::mt19937 rng_;
};

const std::vector<std::vector<std::string>> random_grammars = {
    {"00 0 NME [sub01] [sub01]", "01 0 [string]", "00 0 OBS [any]", "00 1 [repeat] [token02] MAP", "02 0 [cat41]",
     "02 0 [sub03]", "03 0 [province] [cat46]", "03 -1 [number]"},
    {"00 0 [repeat] [sub00]", "00 0", "00 0 NME [repeat] [number] [repeat] [string] OBS", "00 2 [any] NME",
     "00 0 MAP [repeat]", "00 0 4000 NME 4001", "00 0 HLO 4000", "00 0 5A09 NME"},
    {"00 -1 [token01] [repeat] [token01]", "01 0 [sub00]", "01 0 NME", "01 0 [string]", "01 0 [repeat] [cat41] OBS",
     "00 0 [repeat] [any] [number]", "00 0 nme [repeat] [province]"},
    {"00 0 [repeat] [token01] [sub00]", "00 0 [repeat] [string] [repeat] [token01]", "01 0 [cat4B]", "01 0 [cat42]",
     "01 0 [sub01]", "01 0 [repeat] [number]", "01 0"},
    {"00 0 [repeat] [sub00]", "00 0 NME [any]", "00 0 [token01] [repeat] [sub00]", "01 0 [repeat] [cat41]",
     "01 0 [sub00] OBS", "00 0 [number]", "00 0"},
};

TEST(SyntaxCheck, AgreesWithTheReferenceOnRandomMessages) {
    const auto& grammars = random_grammars;
    RandomMessages gen(12345);
    int matched = 0, deep = 0;
    for (const auto& lines : grammars) {
        SyntaxRuleTable table;
        load(table, lines);
        for (int k = 0; k < 3000; ++k) {
            const TokenSeq m = gen.message(4);
            const std::int32_t level = gen.pick(-1, 2);
            const std::int32_t result = check_message_syntax(m, table, level);
            ASSERT_EQ(result, reference_rule(m, table, level, ROOT_RULE))
                << lines[0] << " | " << m.to_text() << " at level " << level;
            matched += result == -1;
            deep += result > 2;
        }
    }
    // The messages reach both outcomes often enough for the comparison to mean something.
    EXPECT_GT(matched, 200);
    EXPECT_GT(deep, 1000);
}

TEST(SyntaxCheck, AgreesWithTheReferenceAroundTheNestingLimit) {
    RandomMessages gen(2024);
    int matched = 0, at_limit = 0;
    for (const auto& lines : random_grammars) {
        SyntaxRuleTable table;
        load(table, lines);
        for (int k = 0; k < 300; ++k) {
            const int spine = gen.pick(SYNTAX_MAX_NESTING - 2, SYNTAX_MAX_NESTING + 3);
            const TokenSeq m = gen.deep_message(spine);
            const std::int32_t level = gen.pick(-1, 2);
            const std::int32_t result = check_message_syntax(m, table, level);
            ASSERT_EQ(result, reference_rule(m, table, level, ROOT_RULE)) << lines[0] << " | " << m.to_text();
            matched += result == -1;
            at_limit += result > 2 * SYNTAX_MAX_NESTING;
        }
    }
    EXPECT_GT(matched, 10);
    EXPECT_GT(at_limit, 10);
}

}  // namespace
}  // namespace arbitrix
