/*
 * Exercises Token, a 16-bit value whose high byte is its category and low byte its index. The
 * cases check construction from the two parts and the unsigned order over all 16 bits. They check
 * numbers held in the low 14 bits as two's complement, and text tokens holding one character read
 * unsigned. They check the kind predicates by value range and that a Token array matches the
 * 16-bit wire values. The last case checks the constant list that token_list.inc expands into
 * through the ARBITRIX_TOKEN macro.
 */
#include "token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace arbitrix {
namespace {

TEST(Token, ConstructionAndParts) {
    // CAT_POWER in the high byte and 0x06 in the low byte make 0x4106.
    EXPECT_EQ(Token(CAT_POWER, 0x06), TUR);
    EXPECT_EQ(Token(CAT_POWER, 0x06).value, 0x4106);
    EXPECT_EQ(Token().value, 0);
    // The zero value counts as the number 0.
    EXPECT_TRUE(Token().is_number());
    EXPECT_EQ(Token().number(), 0);
    EXPECT_EQ(STP.category(), 0x57);
    EXPECT_EQ(STP.index(), 0x4A);
    EXPECT_EQ(Token(0x4A21), YDO);
}

TEST(Token, OrderIsUnsignedOverTheSixteenBits) {
    // -1 (0x3FFF) is a number and sorts before every non-number token; 0x5FFF sorts after the brackets.
    const std::set<Token> sorted{END_OF_MESSAGE, OPEN_BRACKET, Token::from_number(-1), Token(0), AUS, STP};
    const std::vector<Token> expected{Token(0), Token(0x3FFF), OPEN_BRACKET, AUS, STP, END_OF_MESSAGE};
    EXPECT_EQ(std::vector<Token>(sorted.begin(), sorted.end()), expected);
    // The most negative number, stored as 0x2000, still sorts below OPEN_BRACKET at 0x4000.
    EXPECT_LT(Token::from_number(-8192), OPEN_BRACKET);
    EXPECT_LT(OPEN_BRACKET, END_OF_MESSAGE);
}

TEST(Token, NumbersAreFourteenBitTwosComplement) {
    struct Case {
        int n;
        std::uint16_t stored;
        int read_back;
    };
    // Inputs outside -8192 to 8191 wrap modulo 16384. So 8192 stores 0x2000 and reads back as
    // -8192, 16384 stores 0, and 9000 stores 0x2328 and reads back as 9000 - 16384 = -7384.
    const Case cases[] = {
        {0, 0x0000, 0},        {1, 0x0001, 1},     {-1, 0x3FFF, -1}, {8191, 0x1FFF, 8191},  {-8192, 0x2000, -8192},
        {8192, 0x2000, -8192}, {16384, 0x0000, 0}, {-5, 0x3FFB, -5}, {9000, 0x2328, -7384},
    };
    for (const Case& c : cases) {
        const Token t = Token::from_number(c.n);
        EXPECT_EQ(t.value, c.stored) << c.n;
        EXPECT_TRUE(t.is_number()) << c.n;
        EXPECT_EQ(t.number(), c.read_back) << c.n;
    }
    EXPECT_FALSE(OPEN_BRACKET.is_number());
    // 0x8000 has its low 14 bits all zero, yet it is not a number.
    EXPECT_FALSE(Token(0x8000).is_number());
}

TEST(Token, TextTakesTheCharacterUnsigned) {
    // Where char is signed, 0xE9 is negative; it must still give 0x4BE9, not a sign-extended
    // value.
    const Token e_acute = Token::from_char(static_cast<char>(0xE9));
    EXPECT_EQ(e_acute.value, 0x4BE9);
    EXPECT_TRUE(e_acute.is_text());
    EXPECT_EQ(static_cast<unsigned char>(e_acute.text_char()), 0xE9);
    EXPECT_EQ(Token::from_char('a').value, 0x4B61);
    EXPECT_EQ(Token::from_char('\0').value, 0x4B00);
    // 0x4C61 has the same low byte as 'a' but another category, so it is not text.
    EXPECT_FALSE(Token(0x4C61).is_text());
}

TEST(Token, KindsByRange) {
    struct Case {
        std::uint16_t value;
        bool province;
        bool pseudo;
        bool end;
    };
    // Provinces run from 0x5000 to 0x57FF and rule pseudo tokens from 0x5800 to 0x5BFF. 0x5C00 is
    // neither, and among these values only 0x5FFF is END_OF_MESSAGE.
    const Case cases[] = {
        {0x5000, true, false, false},  {0x574A, true, false, false}, {0x57FF, true, false, false},
        {0x4FFF, false, false, false}, {0x5800, false, true, false}, {0x5BFF, false, true, false},
        {0x5C00, false, false, false}, {0x5FFF, false, false, true}, {0x4106, false, false, false},
    };
    for (const Case& c : cases) {
        const Token t(c.value);
        EXPECT_EQ(t.is_province(), c.province) << std::hex << c.value;
        EXPECT_EQ(t.is_rule_pseudo_token(), c.pseudo) << std::hex << c.value;
        EXPECT_EQ(t.is_end_of_message(), c.end) << std::hex << c.value;
    }
}

TEST(Token, ArraysAreTheWireLayout) {
    const Token tokens[] = {HLO, OPEN_BRACKET, AUS, CLOSE_BRACKET, END_OF_MESSAGE};
    std::uint16_t raw[5];
    // Copying the array's bytes yields the raw values, so a Token array has the size and layout of
    // an array of uint16_t.
    std::memcpy(raw, tokens, sizeof tokens);
    const std::uint16_t expected[] = {0x4804, 0x4000, 0x4100, 0x4001, 0x5FFF};
    EXPECT_EQ(0, std::memcmp(raw, expected, sizeof expected));
}

// The constant list: 215 distinct values, ascending, with the per-category counts of the protocol.
TEST(Token, ConstantList) {
    std::vector<Token> all;
// Each list entry expands to one push_back, so the constants are collected in list order.
#define ARBITRIX_TOKEN(id, raw, name) all.push_back(id);
#include "token_list.inc"
    ASSERT_EQ(all.size(), 215u);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1], all[i]) << i;

    std::map<unsigned, int> per_category;
    // Province tokens spread over the categories from 0x50 up, so they are counted together under
    // CAT_PROVINCE.
    for (Token t : all) ++per_category[t.is_province() ? CAT_PROVINCE : t.category()];
    const std::map<unsigned, int> expected{
        {0x40, 2}, {0x41, 7},  {0x42, 2},  {0x43, 11}, {0x44, 20}, {0x45, 7}, {0x46, 8},
        {0x47, 5}, {0x48, 30}, {0x49, 13}, {0x4A, 34}, {0x50, 75}, {0x5F, 1},
    };
    EXPECT_EQ(per_category, expected);

    // Province indices run on across the categories without a gap.
    int next_index = 0;
    for (Token t : all) {
        if (t.is_province()) {
            EXPECT_EQ(t.index(), next_index++) << std::hex << t.value;
        }
    }
    // 75 provinces, which matches the count under 0x50 above.
    EXPECT_EQ(next_index, 75);
    EXPECT_EQ(NEC.value, 0x4602);
    EXPECT_EQ(WCS.value, 0x460C);
    EXPECT_EQ(DSD.value, 0x490D);
    EXPECT_EQ(UNO.value, 0x490B);
}

}  // namespace
}  // namespace arbitrix
