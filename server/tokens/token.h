// Token: one 16-bit token of the VELOR protocol, its categories and the server's named token constants.
#ifndef ARBITRIX_TOKENS_TOKEN_H
#define ARBITRIX_TOKENS_TOKEN_H

#include <compare>
#include <cstdint>
#include <type_traits>

namespace arbitrix {

// The high byte of a token that is neither a number nor the end marker.
using TokenCategory = std::uint8_t;

inline constexpr TokenCategory CAT_BRACKET = 0x40;
inline constexpr TokenCategory CAT_POWER = 0x41;
inline constexpr TokenCategory CAT_UNIT_TYPE = 0x42;
inline constexpr TokenCategory CAT_ORDER = 0x43;
inline constexpr TokenCategory CAT_ORDER_NOTE = 0x44;
inline constexpr TokenCategory CAT_RESULT = 0x45;
inline constexpr TokenCategory CAT_COAST = 0x46;
inline constexpr TokenCategory CAT_SEASON = 0x47;
inline constexpr TokenCategory CAT_COMMAND = 0x48;
inline constexpr TokenCategory CAT_PARAMETER = 0x49;
inline constexpr TokenCategory CAT_PRESS = 0x4A;
inline constexpr TokenCategory CAT_TEXT = 0x4B;
// Provinces take the eight categories 0x50 to 0x57, one per province kind.
inline constexpr TokenCategory CAT_PROVINCE = 0x50;
inline constexpr TokenCategory CAT_PROVINCE_LAST = 0x57;
// The categories of the syntax rules' pattern pseudo-tokens (syntax_rules.h); no message uses them.
inline constexpr TokenCategory CAT_RULE_CATEGORY = 0x58;  // [catXX]: one token of category XX
inline constexpr TokenCategory CAT_RULE_SUB = 0x59;       // [subXX]: a bracketed element matching rule XX
inline constexpr TokenCategory CAT_RULE_KEYWORD = 0x5A;   // [repeat], [any], [string], [number], [province]
inline constexpr TokenCategory CAT_RULE_TOKEN = 0x5B;     // [tokenXX]: one element matching rule XX whole

class TokenSeq;

// A token is exactly its 16 bits, in host byte order; arrays of tokens are copied to and from message
// bodies byte for byte.
class Token {
public:
    std::uint16_t value;

    constexpr Token() noexcept : value(0) {}
    constexpr Token(std::uint16_t raw) noexcept : value(raw) {}
    constexpr Token(TokenCategory category, std::uint8_t index) noexcept
        : value(static_cast<std::uint16_t>((category << 8) | index)) {}

    // Unsigned order of the 16 bits: every number token sorts before every other token.
    friend constexpr bool operator==(const Token&, const Token&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const Token&, const Token&) noexcept = default;

    constexpr TokenCategory category() const noexcept { return static_cast<TokenCategory>(value >> 8); }
    constexpr std::uint8_t index() const noexcept { return static_cast<std::uint8_t>(value & 0xFF); }

    // Numbers: 14-bit two's complement, bit 0x2000 the sign: MIN_NUMBER to MAX_NUMBER.
    static constexpr int MIN_NUMBER = -0x2000;
    static constexpr int MAX_NUMBER = 0x1FFF;
    constexpr bool is_number() const noexcept { return (value & 0xC000) == 0; }
    constexpr int number() const noexcept { return (value & 0x2000) ? int(value) - 0x4000 : int(value); }
    // The number token of n, kept to its low 14 bits (a larger magnitude wraps).
    static constexpr Token from_number(int n) noexcept {
        return Token(static_cast<std::uint16_t>(static_cast<unsigned>(n) & 0x3FFFu));
    }

    // Text: one character, taken as an unsigned byte, in the low byte.
    constexpr bool is_text() const noexcept { return category() == CAT_TEXT; }
    constexpr char text_char() const noexcept { return static_cast<char>(index()); }
    static constexpr Token from_char(char c) noexcept {
        return Token(CAT_TEXT, static_cast<std::uint8_t>(static_cast<unsigned char>(c)));
    }

    constexpr bool is_province() const noexcept { return (value & 0xF800) == 0x5000; }
    // Tokens of the CAT_RULE_ categories mean something only in the patterns of the syntax rules.
    constexpr bool is_rule_pseudo_token() const noexcept {
        return category() >= CAT_RULE_CATEGORY && category() <= CAT_RULE_TOKEN;
    }
    constexpr bool is_end_of_message() const noexcept { return value == 0x5FFF; }

    // Composing: the left token is made into its one-token sequence first (see TokenSeq; defined there).
    TokenSeq operator+(const Token& b) const;
    TokenSeq operator&(const Token& b) const;
    TokenSeq operator+(const TokenSeq& b) const;
    TokenSeq operator&(const TokenSeq& b) const;
};

static_assert(sizeof(Token) == 2, "tokens travel byte for byte in message bodies");
static_assert(std::is_trivially_copyable_v<Token>, "tokens travel byte for byte in message bodies");
static_assert(std::is_standard_layout_v<Token>);

// The named tokens: OPEN_BRACKET, CLOSE_BRACKET, AUS ... TUR, AMY, FLT, the orders, notes, results,
// coasts, seasons, commands, parameters, press words, the standard provinces and END_OF_MESSAGE.
#define ARBITRIX_TOKEN(id, raw, name) inline constexpr Token id{static_cast<std::uint16_t>(raw)};
#include "token_list.inc"

// Number of named token constants (END_OF_MESSAGE included).
inline constexpr int TOKEN_CONSTANT_COUNT = 0
#define ARBITRIX_TOKEN(id, raw, name) +1
#include "token_list.inc"
    ;

}  // namespace arbitrix

#endif

// The composing operators of Token return sequences: whoever has a Token has TokenSeq too.
#include "token_seq.h"
