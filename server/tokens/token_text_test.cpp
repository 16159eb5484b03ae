/*
 * Exercises the text form of TokenSeq. to_text writes names, decimal numbers and quoted text runs,
 * each followed by a space. set_from_text folds case, skips spaces, wraps numbers to 14 bits and
 * joins adjacent quoted runs. The cases also cover round trips and the text positions reported for
 * errors. They check that a failed parse keeps the previous message and that text beyond the stack
 * buffer parses. Both directions go through TokenNameTable::instance(), so the last case changes
 * the shared table and must restore it for the cases that follow.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "token_names.h"
#include "token_seq.h"
#include "token_seq_test_support.h"

namespace arbitrix {
namespace {

Token text(char c) { return Token::from_char(c); }
Token num(int n) { return Token::from_number(n); }

using tokens_test::seq;
using tokens_test::tokens_of;

TEST(TokenText, Printing) {
    struct Case {
        TokenSeq message;
        std::string text;
    };
    const Case cases[] = {
        {seq({HLO, OPEN_BRACKET, AUS, CLOSE_BRACKET}), "HLO ( AUS ) "},
        {TokenSeq(), ""},
        {seq({}), ""},
        {seq({NME, text('a')}), "NME 'a' "},
        {seq({num(-1), Token(0x2000), Token(0x1FFF), num(0)}), "-1 -8192 8191 0 "},
        {seq({NEC, Token(0x5800), END_OF_MESSAGE, Token(0x490C), AUS}), "??? ??? ??? ??? AUS "},
        {seq({NME, OPEN_BRACKET, text('a'), text('b'), CLOSE_BRACKET, OPEN_BRACKET, text('c'), text('d'), num(1),
              CLOSE_BRACKET}),
         "NME ( 'ab' ) ( 'cd' 1 ) "},
        {seq({text('i'), text('t'), text('\''), text('s')}), "'it's' "},
        {seq({text(' '), text('('), text(')')}), "' ()' "},
        {seq({text('a'), num(5), text('b')}), "'a' 5 'b' "},
        {seq({Token(0x4BE9)}), std::string("'") + static_cast<char>(0xE9) + "' "},
    };
    for (const Case& c : cases) EXPECT_EQ(c.message.to_text(), c.text);
}

TEST(TokenText, Parsing) {
    struct Case {
        std::string text;
        std::vector<Token> tokens;
    };
    // Letters fold to upper case. A '-' with no digits reads as 0, and a '-' after digits starts a
    // new number. Two quoted runs separated only by spaces join with an apostrophe token, while ''
    // adds nothing. 10^20 is a multiple of 2^14, so 10^20 - 1 leaves 0x3FFF and its negative
    // leaves 1.
    const Case cases[] = {
        {"nme ( 'x' )", {NME, OPEN_BRACKET, text('x'), CLOSE_BRACKET}},
        {"NMEOBS", {NME, OBS}},
        {"HLO(AUS)", {HLO, OPEN_BRACKET, AUS, CLOSE_BRACKET}},
        {"-5", {Token(0x3FFB)}},
        {"9000", {Token(0x2328)}},
        {"16384", {Token(0)}},
        {"8191 -8192 8192", {Token(0x1FFF), Token(0x2000), Token(0x2000)}},
        {"-", {Token(0)}},
        {"--5", {Token(0), Token(0x3FFB)}},
        {"12-3", {num(12), num(-3)}},
        // Long runs of digits keep the low 14 bits of the exact value.
        {"99999999999999999999", {Token(0x3FFF)}},
        {"-99999999999999999999", {Token(0x0001)}},
        {"123456789012", {Token(6676)}},
        {"'it''s'", {text('i'), text('t'), text('\''), text('s')}},
        {"'ab' 'cd'", {text('a'), text('b'), text('\''), text('c'), text('d')}},
        {"'ab'   'cd'", {text('a'), text('b'), text('\''), text('c'), text('d')}},
        {"'a'('b')", {text('a'), OPEN_BRACKET, text('b'), CLOSE_BRACKET}},
        {"''", {}},
        {"'' 'a'", {text('a')}},
        {"'( ) x'", {text('('), text(' '), text(')'), text(' '), text('x')}},
        {"'\t\xE9'", {text('\t'), Token(0x4BE9)}},
        {"", {}},
        {"    ", {}},
        {"( ( ) )", {OPEN_BRACKET, OPEN_BRACKET, CLOSE_BRACKET, CLOSE_BRACKET}},
        {"sCo", {SCO}},
    };
    for (const Case& c : cases) {
        TokenSeq s;
        EXPECT_EQ(s.set_from_text(c.text), -1) << c.text;
        EXPECT_EQ(s.length(), static_cast<std::int32_t>(c.tokens.size())) << c.text;
        EXPECT_EQ(tokens_of(s), c.tokens) << c.text;
        // The element count is that of the same tokens set directly.
        TokenSeq direct;
        // The direct set gives the element count that the parsed sequence must match.
        direct.set_tokens(c.tokens.data(), static_cast<std::int32_t>(c.tokens.size()));
        EXPECT_EQ(s.submessage_count(), direct.submessage_count()) << c.text;
    }
}

TEST(TokenText, RoundTrips) {
    // Each text is already in printed form: upper-case names, one space after each token and
    // numbers in decimal.
    const std::string texts[] = {
        "-5 ",
        "HLO ( AUS ) ( 1234 ) ( ( LVL 8000 ) ( MTL 1200 ) ) ",
        "MDF ( AUS ENG ) ( ( AUS BUD TRI VIE ) ( UNO SER ) ) ( ( BOH ( AMY MUN SIL ) ) ( STP ( AMY MOS ) ( FLT ( NCS "
        "BAR ) ) ) ) ",
        "MAP ( 'standard' ) ",
        "SND ( 1 ) ( FRA ) ( PRP ( PCE ( ENG FRA ) ) ) ",
    };
    for (const std::string& t : texts) {
        TokenSeq s;
        ASSERT_EQ(s.set_from_text(t), -1) << t;
        EXPECT_EQ(s.to_text(), t);
    }
    // An apostrophe inside a text run prints as one, so such a message does not read back as itself:
    // 'it's' reads as the run i t and then the name S' at position 4, which is none.
    const TokenSeq with_apostrophe = seq({text('i'), text('t'), text('\''), text('s')});
    EXPECT_EQ(with_apostrophe.to_text(), "'it's' ");
    TokenSeq back;
    EXPECT_EQ(back.set_from_text(with_apostrophe.to_text()), 4);
    // a ' ' b prints as «'a''b' », which reads back as a ' b.
    const TokenSeq two_apostrophes = seq({text('a'), text('\''), text('\''), text('b')});
    ASSERT_EQ(back.set_from_text(two_apostrophes.to_text()), -1);
    EXPECT_EQ(tokens_of(back), (std::vector<Token>{text('a'), text('\''), text('b')}));
}

TEST(TokenText, ErrorPositions) {
    struct Case {
        std::string text;
        std::int32_t position;
    };
    // Positions are byte offsets into the text. An unknown name or stray character fails at its
    // start, an unmatched ) at itself, and an unclosed group or quote at the text's length. Tab,
    // newline and comma are not separators.
    const Case cases[] = {
        {")", 0},         {"NME (", 5},        {"'abc", 4}, {"NME 'abc", 8},       {"XYZ", 0},
        {"NME\tOBS", 3},  {"NME\nOBS", 3},     {"12a", 2},  {"HLO ( AUS ) )", 12}, {"( ( )", 5},
        {"HLO , AUS", 4}, {"NME ( \xE9 )", 6}, {"AU", 0},  // a shorter name at the end of the text
        {"HL", 0},        {"H(O", 0},          {"NM", 0},   {"HLO )(", 4},
    };
    for (const Case& c : cases) {
        TokenSeq s;
        EXPECT_EQ(s.set_from_text(c.text), c.position) << c.text;
        // A fresh sequence whose parse fails still holds no message.
        EXPECT_EQ(s.length(), -1) << c.text;
    }
}

TEST(TokenText, FailedParseLeavesTheMessage) {
    TokenSeq s = seq({HLO, OPEN_BRACKET, AUS, CLOSE_BRACKET});
    EXPECT_EQ(s.submessage_start(1), 2);
    EXPECT_EQ(s.set_from_text("NME ( 'x"), 8);
    EXPECT_EQ(s, seq({HLO, OPEN_BRACKET, AUS, CLOSE_BRACKET}));
    // The element index built before the failed parse still answers correctly.
    EXPECT_EQ(s.submessage_start(1), 2);

    TokenSeq none;
    // "((" leaves both groups open, so it fails at position 2, the length.
    EXPECT_EQ(none.set_from_text("(("), 2);
    EXPECT_EQ(none.length(), -1);
}

TEST(TokenText, LongTextUsesTheHeap) {
    std::string t;
    // 300 copies of "( AUS ) " make 2400 characters and 900 tokens, far past the 256-token stack
    // buffer.
    for (int i = 0; i < 300; ++i) t += "( AUS ) ";
    TokenSeq s;
    ASSERT_EQ(s.set_from_text(t), -1);
    EXPECT_EQ(s.length(), 900);
    EXPECT_EQ(s.submessage_count(), 300);
    EXPECT_EQ(s.to_text(), t);
    // The quote after the valid text never closes, so parsing fails at 2400 + 601 = 3001, the
    // text's length, and the 900-token message stays.
    EXPECT_EQ(s.set_from_text(t + "'" + std::string(600, 'x')), static_cast<std::int32_t>(t.size() + 601));
    EXPECT_EQ(s.length(), 900);
}

// Both directions use the running table, so a variant's own names print and parse.
TEST(TokenText, FollowsTheNameTable) {
    TokenNameTable& table = TokenNameTable::instance();
    // Power and province names are cleared so that new names can be given to the same values.
    table.remove_power_and_province_names();
    ASSERT_TRUE(table.add(Token(0x4100), "ONE"));
    ASSERT_TRUE(table.add(Token(0x5500), "CAP"));

    TokenSeq s;
    EXPECT_EQ(s.set_from_text("SCO ( one cap )"), -1);
    EXPECT_EQ(tokens_of(s), (std::vector<Token>{SCO, OPEN_BRACKET, Token(0x4100), Token(0x5500), CLOSE_BRACKET}));
    EXPECT_EQ(s.to_text(), "SCO ( ONE CAP ) ");
    EXPECT_EQ(seq({ENG, BOH}).to_text(), "??? ??? ");
    // AUS is no longer a name, so the parse fails at position 0.
    EXPECT_EQ(s.set_from_text("AUS"), 0);

    // Give the standard names back for the other tests.
    table.remove_power_and_province_names();
// Only powers and provinces are added again, the two kinds removed above.
#define ARBITRIX_TOKEN(id, raw, name)                                     \
    if (Token(raw).category() == CAT_POWER || Token(raw).is_province()) { \
        ASSERT_TRUE(table.add(id, name));                                 \
    }
#include "token_list.inc"
    EXPECT_EQ(table.size(), 210u);
}

}  // namespace
}  // namespace arbitrix
