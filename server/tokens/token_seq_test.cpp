/*
 * Exercises TokenSeq, a sequence of protocol tokens that is either no message (length -1) or a
 * message of zero or more tokens stored with an END_OF_MESSAGE after them. The cases cover bracket
 * checking in set_tokens, reads outside the tokens, the top-level element index (submessage_count,
 * submessage_start, get_submessage), copying out, composing with +, & and enclosed,
 * enclose_in_place, set_text, and copy, move and self-assignment. Several cases read an element
 * first so that the element index is built, then change the sequence. expect_consistent then
 * compares every element answer with a sequence set afresh from the same tokens, which exposes any
 * index kept from before the change.
 */
#include "token_seq.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "token_seq_test_support.h"

namespace arbitrix {
namespace {

// Single-letter text tokens, used where a test needs plain tokens that are neither names nor
// brackets.
const Token A = Token::from_char('a');
const Token B = Token::from_char('b');
const Token C = Token::from_char('c');
const Token D = Token::from_char('d');
// The number 60 as a token; it is the innermost operand of the nested & case in Composing.
const Token NUM60 = Token::from_number(60);

using tokens_test::seq;
using tokens_test::tokens_of;

// Everything an element access can observe, compared with a sequence freshly set from the same tokens:
// catches an element count or index left stale by an operation.
void expect_consistent(const TokenSeq& s) {
    // A sequence holding no message has length -1 and fails here, so callers pass only sequences
    // that hold a message.
    ASSERT_GE(s.length(), 0);
    // Index length is one past the tokens, and reading it gives END_OF_MESSAGE.
    ASSERT_EQ(s[s.length()], END_OF_MESSAGE);
    // The terminator is really stored in the array, so data() points to length + 1 tokens.
    ASSERT_EQ(s.data()[s.length()], END_OF_MESSAGE);
    TokenSeq fresh;
    // set_tokens returns -1 for success; any other value marks a failure.
    ASSERT_EQ(fresh.set_tokens(s.data(), s.length()), -1);
    ASSERT_EQ(s.submessage_count(), fresh.submessage_count());
    // Indices -1 and count lie outside the elements, so the two sequences must also agree on their
    // out-of-range answers.
    for (std::int32_t i = -1; i <= fresh.submessage_count(); ++i) {
        EXPECT_EQ(s.submessage_start(i), fresh.submessage_start(i)) << i;
        EXPECT_EQ(s.submessage_is_single_token(i), fresh.submessage_is_single_token(i)) << i;
        EXPECT_EQ(s.get_submessage(i), fresh.get_submessage(i)) << i;
    }
}

// Everything a sequence with no message shows: length -1, null data, no elements, END_OF_MESSAGE
// from every read and empty text.
void expect_no_message(const TokenSeq& s) {
    EXPECT_EQ(s.length(), -1);
    EXPECT_EQ(s.data(), nullptr);
    EXPECT_EQ(s.submessage_count(), 0);
    EXPECT_EQ(s.first_token(), END_OF_MESSAGE);
    EXPECT_EQ(s[0], END_OF_MESSAGE);
    EXPECT_EQ(s.to_text(), "");
}

TEST(TokenSeq, SetTokensChecksBrackets) {
    struct Case {
        std::vector<Token> tokens;
        std::int32_t result;
        std::int32_t elements;
    };
    // On failure the result is the number of tokens read up to and including the fault. An
    // unmatched ) at index 0 gives 1, and one at index 2 gives 3. A group still open at the end
    // gives the full length n. The element count is the number of top-level elements: each group
    // counts once and each other token counts once.
    const Case cases[] = {
        {{OPEN_BRACKET, AUS, CLOSE_BRACKET, ENG}, -1, 2},
        {{}, -1, 0},
        {{OPEN_BRACKET, CLOSE_BRACKET}, -1, 1},
        {{OPEN_BRACKET, OPEN_BRACKET, AUS, CLOSE_BRACKET, CLOSE_BRACKET, OPEN_BRACKET, CLOSE_BRACKET}, -1, 2},
        {{CLOSE_BRACKET, AUS}, 1, 0},
        {{OPEN_BRACKET, AUS}, 2, 0},
        {{AUS, CLOSE_BRACKET, OPEN_BRACKET}, 2, 0},
        {{OPEN_BRACKET, CLOSE_BRACKET, CLOSE_BRACKET, OPEN_BRACKET}, 3, 0},
        {{OPEN_BRACKET, OPEN_BRACKET, CLOSE_BRACKET}, 3, 0},
    };
    for (const Case& c : cases) {
        TokenSeq s = seq({HLO});  // a failed set replaces a previous message by no message
        const std::int32_t n = static_cast<std::int32_t>(c.tokens.size());
        EXPECT_EQ(s.set_tokens(c.tokens.data(), n), c.result) << n;
        if (c.result == -1) {
            EXPECT_EQ(s.length(), n);
            EXPECT_EQ(s.submessage_count(), c.elements);
            EXPECT_EQ(tokens_of(s), c.tokens);
            expect_consistent(s);
        } else {
            expect_no_message(s);
        }
    }
}

TEST(TokenSeq, EmptyMessageDiffersFromNoMessage) {
    TokenSeq none;
    expect_no_message(none);
    TokenSeq empty;
    // A null pointer with count 0 is accepted and gives a message of zero tokens, which still has
    // storage (non-null data) for its terminator.
    EXPECT_EQ(empty.set_tokens(nullptr, 0), -1);
    EXPECT_EQ(empty.length(), 0);
    EXPECT_NE(empty.data(), nullptr);
    EXPECT_EQ(empty.submessage_count(), 0);
    EXPECT_EQ(empty.first_token(), END_OF_MESSAGE);
    // Equality tells the empty message apart from no message.
    EXPECT_FALSE(empty == none);
    // A single bracket cannot be balanced, so constructing from one gives no message.
    EXPECT_EQ(TokenSeq(OPEN_BRACKET).length(), -1);
    EXPECT_EQ(TokenSeq(CLOSE_BRACKET).length(), -1);
    EXPECT_EQ(TokenSeq(AUS), seq({AUS}));
}

TEST(TokenSeq, Reading) {
    const TokenSeq s = seq({HLO, OPEN_BRACKET, AUS, CLOSE_BRACKET});
    EXPECT_EQ(s.length(), 4);
    EXPECT_FALSE(s.is_single_token());
    EXPECT_TRUE(seq({AUS}).is_single_token());
    EXPECT_EQ(s.first_token(), HLO);
    EXPECT_EQ(s[2], AUS);
    // Any index outside 0 to length-1, whether negative or far past the end, reads as
    // END_OF_MESSAGE instead of failing.
    EXPECT_EQ(s[-1], END_OF_MESSAGE);
    EXPECT_EQ(s[4], END_OF_MESSAGE);
    EXPECT_EQ(s[1000], END_OF_MESSAGE);

    // A received 0x5FFF inside the message is a token like any other: the length bounds the message.
    const TokenSeq with_end = seq({AUS, END_OF_MESSAGE, ENG});
    EXPECT_EQ(with_end.length(), 3);
    // Each token that is not a bracket is its own element, so these three tokens make three
    // elements.
    EXPECT_EQ(with_end.submessage_count(), 3);
    EXPECT_EQ(with_end.get_submessage(2), seq({ENG}));
    EXPECT_EQ(with_end.to_text(), "AUS ??? ENG ");
}

TEST(TokenSeq, CopyTokensNeedsRoomForTheTerminator) {
    const TokenSeq s = seq({HLO, OPEN_BRACKET, AUS, CLOSE_BRACKET});
    Token buffer[6];
    // A marker value in every slot shows exactly which slots copy_tokens writes.
    for (Token& t : buffer) t = Token(0x1234);
    // Capacity 4 holds the four tokens but leaves no room for the terminator, so the call fails
    // and writes nothing.
    EXPECT_FALSE(s.copy_tokens(buffer, 4));
    EXPECT_EQ(buffer[0], Token(0x1234));
    // Capacity 5 is length + 1: the tokens and then END_OF_MESSAGE, with nothing written past
    // them.
    ASSERT_TRUE(s.copy_tokens(buffer, 5));
    EXPECT_EQ(buffer[3], CLOSE_BRACKET);
    EXPECT_EQ(buffer[4], END_OF_MESSAGE);
    EXPECT_EQ(buffer[5], Token(0x1234));
    // No message can never be copied, however much room there is.
    EXPECT_FALSE(TokenSeq().copy_tokens(buffer, 6));
    // The empty message needs exactly one slot, which holds the terminator.
    ASSERT_TRUE(seq({}).copy_tokens(buffer, 1));
    EXPECT_EQ(buffer[0], END_OF_MESSAGE);
}

TEST(TokenSeq, Elements) {
    const TokenSeq s = seq({NME, OPEN_BRACKET, A, B, CLOSE_BRACKET, OPEN_BRACKET, C, D, CLOSE_BRACKET});
    EXPECT_EQ(s.submessage_count(), 3);
    EXPECT_EQ(s.get_submessage(0), seq({NME}));
    EXPECT_EQ(s.get_submessage(1), seq({A, B}));
    EXPECT_EQ(s.get_submessage(2), seq({C, D}));
    EXPECT_EQ(s.get_submessage(1).submessage_count(), 2);
    // For a group, the element starts at its first content token, one past its OPEN_BRACKET. So
    // NME starts at 0, the content of ( A B ) at 2 and the content of ( C D ) at 6.
    EXPECT_EQ(s.submessage_start(0), 0);
    EXPECT_EQ(s.submessage_start(1), 2);
    EXPECT_EQ(s.submessage_start(2), 6);
    EXPECT_TRUE(s.submessage_is_single_token(0));
    EXPECT_FALSE(s.submessage_is_single_token(1));
    // Indices below 0, or at or beyond the count, give no message, start -1 and false for single
    // token.
    for (std::int32_t out : {-1, 3, 100}) {
        EXPECT_EQ(s.get_submessage(out).length(), -1) << out;
        EXPECT_EQ(s.submessage_start(out), -1) << out;
        EXPECT_FALSE(s.submessage_is_single_token(out)) << out;
    }

    // ( AUS ) ENG: the index entries are 0, 3 and 4.
    const TokenSeq pair = seq({OPEN_BRACKET, AUS, CLOSE_BRACKET, ENG});
    EXPECT_EQ(pair.submessage_count(), 2);
    // The start is 1, the AUS inside the group, one past the OPEN_BRACKET at 0.
    EXPECT_EQ(pair.submessage_start(0), 1);
    EXPECT_EQ(pair.submessage_start(1), 3);
    EXPECT_FALSE(pair.submessage_is_single_token(0));
    EXPECT_TRUE(pair.submessage_is_single_token(1));
    EXPECT_EQ(pair.get_submessage(0), seq({AUS}));
    EXPECT_EQ(pair.get_submessage(1), seq({ENG}));

    // ( ) is an element whose content is a message of 0 tokens; its start is its CLOSE_BRACKET.
    const TokenSeq with_empty = seq({HLO, OPEN_BRACKET, CLOSE_BRACKET});
    const TokenSeq empty = with_empty.get_submessage(1);
    EXPECT_EQ(empty.length(), 0);
    EXPECT_EQ(empty.first_token(), END_OF_MESSAGE);
    EXPECT_EQ(with_empty.submessage_start(1), 2);

    // Nested groups stay whole inside their element and count again in the copy.
    const TokenSeq nested = seq({OPEN_BRACKET, OPEN_BRACKET, AUS, CLOSE_BRACKET, ENG, CLOSE_BRACKET, FRA});
    EXPECT_EQ(nested.submessage_count(), 2);
    const TokenSeq inner = nested.get_submessage(0);
    EXPECT_EQ(inner, seq({OPEN_BRACKET, AUS, CLOSE_BRACKET, ENG}));
    EXPECT_EQ(inner.submessage_count(), 2);
    EXPECT_EQ(inner.submessage_start(0), 1);
    EXPECT_EQ(inner.submessage_start(1), 3);

    // No message has no elements.
    const TokenSeq none;
    EXPECT_EQ(none.get_submessage(0).length(), -1);
    EXPECT_EQ(none.submessage_start(0), -1);
}

// Messages longer than the in-object storage, with many elements, behave the same.
TEST(TokenSeq, LongMessages) {
    std::vector<Token> tokens{SCO};
    for (int p = 0; p < 7; ++p) {
        tokens.push_back(OPEN_BRACKET);
        // Each group opens with the power token of index p, from 0 to 6.
        tokens.push_back(Token(CAT_POWER, static_cast<std::uint8_t>(p)));
        // Ten further tokens in each group; each group is 13 tokens in all, counting its brackets.
        for (int c = 0; c < 10; ++c) tokens.push_back(Token(0x5500 | (0x30 + p * 3 + c)));
        tokens.push_back(CLOSE_BRACKET);
    }
    for (int i = 0; i < 20; ++i) tokens.push_back(Token::from_number(i));
    TokenSeq s;
    ASSERT_EQ(s.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size())), -1);
    EXPECT_EQ(s.submessage_count(), 28);
    // Element 7 is the seventh group (p = 6). SCO takes 1 token and six whole groups take 78, and
    // its content starts one past its OPEN_BRACKET, so 1 + 78 + 1 = 80.
    EXPECT_EQ(s.submessage_start(7), 1 + 6 * 13 + 1);
    // A group's content is its power and its ten tokens, 11 in all, without the brackets.
    EXPECT_EQ(s.get_submessage(7).length(), 11);
    // The power with index 6 is TUR, as ConstructionAndParts shows for Token(CAT_POWER, 0x06).
    EXPECT_EQ(s.get_submessage(7).first_token(), TUR);
    // SCO and the 7 groups are elements 0 to 7, so the 20 numbers are elements 8 to 27 and the
    // last holds 19.
    EXPECT_EQ(s.get_submessage(27), seq({Token::from_number(19)}));
    expect_consistent(s);

    TokenSeq copy = s;
    EXPECT_EQ(copy, s);
    expect_consistent(copy);
    TokenSeq moved = std::move(copy);
    EXPECT_EQ(moved, s);
    // Moving out leaves the source holding no message.
    EXPECT_EQ(copy.length(), -1);  // NOLINT: moved-from holds no message
    expect_consistent(moved);
}

TEST(TokenSeq, Composing) {
    const TokenSeq none;
    const TokenSeq aus = seq({AUS});
    struct Case {
        const char* what;
        TokenSeq result;
        std::int32_t length;
        std::vector<Token> tokens;
    };
    // enclosed wraps a sequence in brackets. + appends and treats no message as zero tokens, so
    // only none + none stays none. & appends the right operand inside brackets. A bare bracket
    // token converts to no message, so aus + ( adds nothing and aus & ) adds an empty group.
    const Case cases[] = {
        {"enclosed none", none.enclosed(), 2, {OPEN_BRACKET, CLOSE_BRACKET}},
        {"enclosed", seq({AUS, ENG}).enclosed(), 4, {OPEN_BRACKET, AUS, ENG, CLOSE_BRACKET}},
        {"none + none", none + none, -1, {}},
        {"none & none", none & none, 2, {OPEN_BRACKET, CLOSE_BRACKET}},
        {"aus & none", aus & none, 3, {AUS, OPEN_BRACKET, CLOSE_BRACKET}},
        {"none & aus", none & aus, 3, {OPEN_BRACKET, AUS, CLOSE_BRACKET}},
        {"none + aus", none + aus, 1, {AUS}},
        {"aus + none", aus + none, 1, {AUS}},
        {"aus + (", aus + OPEN_BRACKET, 1, {AUS}},
        {"aus & )", aus & CLOSE_BRACKET, 3, {AUS, OPEN_BRACKET, CLOSE_BRACKET}},
        {"HUH + ERR", HUH + ERR, 2, {HUH, ERR}},
        {"NOT & (TME & 60)",
         NOT & (TME & NUM60),
         7,
         {NOT, OPEN_BRACKET, TME, OPEN_BRACKET, NUM60, CLOSE_BRACKET, CLOSE_BRACKET}},
        {"YES & seq",
         YES & seq({MAP, OPEN_BRACKET, A, CLOSE_BRACKET}),
         7,
         {YES, OPEN_BRACKET, MAP, OPEN_BRACKET, A, CLOSE_BRACKET, CLOSE_BRACKET}},
        {"seq + seq",
         seq({OPEN_BRACKET, AUS, CLOSE_BRACKET}) + seq({ENG, OPEN_BRACKET, CLOSE_BRACKET}),
         6,
         {OPEN_BRACKET, AUS, CLOSE_BRACKET, ENG, OPEN_BRACKET, CLOSE_BRACKET}},
        {"token + seq", SCO + seq({OPEN_BRACKET, AUS, CLOSE_BRACKET}), 4, {SCO, OPEN_BRACKET, AUS, CLOSE_BRACKET}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result.length(), c.length) << c.what;
        // Only a result that holds a message has tokens to compare.
        if (c.length >= 0) {
            EXPECT_EQ(tokens_of(c.result), c.tokens) << c.what;
            expect_consistent(c.result);
        }
    }
    // Operands are left alone.
    EXPECT_EQ(aus, seq({AUS}));
    EXPECT_EQ(none.length(), -1);
}

TEST(TokenSeq, EncloseInPlaceRefreshesElements) {
    TokenSeq s = seq({HLO, OPEN_BRACKET, AUS, CLOSE_BRACKET, ENG});
    EXPECT_EQ(s.submessage_count(), 3);
    EXPECT_EQ(s.submessage_start(1), 2);  // builds the index
    s.enclose_in_place();
    EXPECT_EQ(tokens_of(s),
              (std::vector<Token>{OPEN_BRACKET, HLO, OPEN_BRACKET, AUS, CLOSE_BRACKET, ENG, CLOSE_BRACKET}));
    // The whole sequence is now one group, so it has one element, and the index built before must
    // not be used again.
    EXPECT_EQ(s.submessage_count(), 1);
    // Index 1 was valid before enclosing and is now out of range.
    EXPECT_EQ(s.submessage_start(1), -1);
    expect_consistent(s);

    TokenSeq none;
    // Enclosing no message gives the empty group, just as enclosed() does.
    none.enclose_in_place();
    EXPECT_EQ(tokens_of(none), (std::vector<Token>{OPEN_BRACKET, CLOSE_BRACKET}));
    expect_consistent(none);
}

TEST(TokenSeq, SetTextIsOneTokenPerRawByte) {
    TokenSeq s = seq({OPEN_BRACKET, AUS, CLOSE_BRACKET});
    EXPECT_EQ(s.submessage_start(0), 1);  // builds the index
    std::string all_bytes;
    // Every byte value from 0 to 255, including NUL, so that each one becomes its own text token.
    for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
    s.set_text(all_bytes);
    ASSERT_EQ(s.length(), 256);
    // Each byte is taken unsigned into the low byte of 0x4B00, so byte 0xE9 gives 0x4BE9.
    for (int c = 0; c < 256; ++c) EXPECT_EQ(s[c].value, 0x4B00 + c);
    // Each text token is an element, so the one-element index built above has to be replaced.
    EXPECT_EQ(s.submessage_count(), 256);
    expect_consistent(s);

    // Empty text gives an empty message of length 0, not no message.
    s.set_text("");
    EXPECT_EQ(s.length(), 0);
    s.set_text("ab");
    EXPECT_EQ(s, seq({A, B}));
    expect_consistent(s);
}

// Assignment to itself and set_tokens from the sequence's own tokens, short and long.
TEST(TokenSeq, SelfAssignmentAndOwnTokens) {
    // extra = 0 gives a 3-token message and extra = 40 a 43-token one, so both a short and a long
    // message meet self-assignment and aliasing.
    for (int extra : {0, 40}) {
        std::vector<Token> tokens{OPEN_BRACKET, AUS};
        for (int i = 0; i < extra; ++i) tokens.push_back(Token::from_number(i));
        tokens.push_back(CLOSE_BRACKET);
        const TokenSeq original = seq({});
        TokenSeq s;
        ASSERT_EQ(s.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size())), -1);
        const TokenSeq expected = s;

        // The index is built before the self-assignment, so an index freed or lost by it would
        // show in expect_consistent.
        EXPECT_EQ(s.submessage_start(0), 1);
        TokenSeq& alias = s;
        s = alias;
        EXPECT_EQ(s, expected) << extra;
        expect_consistent(s);

        // The source is the sequence's own array, so set_tokens must read it completely before
        // replacing it.
        EXPECT_EQ(s.set_tokens(s.data(), s.length()), -1);
        EXPECT_EQ(s, expected) << extra;
        expect_consistent(s);

        // The content of the group, taken from inside the sequence's own array.
        EXPECT_EQ(s.set_tokens(s.data() + 1, s.length() - 2), -1);
        EXPECT_EQ(tokens_of(s), std::vector<Token>(tokens.begin() + 1, tokens.end() - 1)) << extra;
        expect_consistent(s);
    }
}

TEST(TokenSeq, CopiesAndMovesAreIndependent) {
    TokenSeq a = seq({HLO, OPEN_BRACKET, AUS, CLOSE_BRACKET});
    EXPECT_EQ(a.submessage_start(1), 2);  // index built in a's own storage
    TokenSeq b = a;
    // Changing a after the copy must leave b as it was, so the copy has its own tokens and its own
    // index.
    a.set_text("x");
    EXPECT_EQ(b, seq({HLO, OPEN_BRACKET, AUS, CLOSE_BRACKET}));
    expect_consistent(b);

    TokenSeq c = std::move(b);
    EXPECT_EQ(b.length(), -1);  // NOLINT: moved-from holds no message
    EXPECT_EQ(c.submessage_start(1), 2);
    expect_consistent(c);
    b = c;
    // Assigning a default-constructed sequence leaves no message.
    c = TokenSeq();
    EXPECT_EQ(c.length(), -1);
    EXPECT_EQ(b.get_submessage(1), seq({AUS}));
    TokenSeq& alias = b;
    b = std::move(alias);  // a self-move leaves it intact
    EXPECT_EQ(b.get_submessage(1), seq({AUS}));
}

}  // namespace
}  // namespace arbitrix
