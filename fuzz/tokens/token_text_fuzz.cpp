// The text form: any text into set_from_text, compared with a plain reading of the text form, then the
// printed form of what was parsed and its reparse.
//
// Input: the text itself, every byte of it (no terminator; NUL bytes are characters like any other).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "token.h"
#include "token_names.h"
#include "token_seq.h"

namespace arbitrix::fuzz {
namespace {

// Whether the message prints as a text that parses back to it. Parsed messages hold numbers, named
// tokens and text; only a text apostrophe prints as something else (a lone apostrophe, which ends the
// quoted run when read back).
bool reparses(const TokenSeq& seq) {
    for (std::int32_t i = 0; i < seq.length(); ++i)
        if (seq[i] == Token::from_char('\'')) return false;
    return true;
}

// The text form read character by character: -1 and the tokens, or the position of the first error.
struct Reading {
    std::int32_t result = -1;
    std::vector<Token> tokens;
};

Reading read_text(std::string_view text) {
    Reading out;
    std::vector<Token>& buf = out.tokens;
    const std::size_t n = text.size();
    std::size_t p = 0;
    int depth = 0;
    auto is_letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto is_digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    while (p < n && out.result == -1) {
        const unsigned char c = static_cast<unsigned char>(text[p]);
        if (c == ' ') {
            ++p;
        } else if (c == '(') {
            buf.push_back(OPEN_BRACKET);
            ++depth;
            ++p;
        } else if (c == ')') {
            buf.push_back(CLOSE_BRACKET);
            if (--depth < 0) out.result = static_cast<std::int32_t>(p);
            ++p;
        } else if (c == '\'') {
            ++p;
            if (!buf.empty() && buf.back().is_text()) buf.push_back(Token::from_char('\''));
            while (p < n && text[p] != '\'') buf.push_back(Token::from_char(text[p++]));
            if (p < n)
                ++p;
            else
                out.result = static_cast<std::int32_t>(n);
        } else if (is_letter(c)) {
            std::string name;
            for (std::size_t k = p; k < p + 3 && k < n; ++k) {
                const unsigned char ch = static_cast<unsigned char>(text[k]);
                name += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : static_cast<char>(ch);
            }
            Token t;
            if (TokenNameTable::instance().find_token(name, t)) {
                buf.push_back(t);
                p += 3;
            } else {
                out.result = static_cast<std::int32_t>(p);
            }
        } else if (c == '-' || is_digit(c)) {
            const bool negative = c == '-';
            if (negative) ++p;
            std::uint32_t value = 0;  // only the low 14 bits are kept, so wrapping changes nothing
            while (p < n && is_digit(static_cast<unsigned char>(text[p])))
                value = value * 10u + static_cast<std::uint32_t>(text[p++] - '0');
            if (negative) value = 0u - value;
            buf.push_back(Token(static_cast<std::uint16_t>(value & 0x3FFFu)));
        } else {
            out.result = static_cast<std::int32_t>(p);
        }
    }
    if (out.result == -1 && depth != 0) out.result = static_cast<std::int32_t>(n);
    if (out.result != -1) buf.clear();
    return out;
}

void check_parse(std::string_view text, TokenSeq& seq) {
    const TokenSeq before(seq);
    const std::int32_t r = seq.set_from_text(text);
    const std::int32_t length = static_cast<std::int32_t>(text.size());
    const Reading expected = read_text(text);
    if (r != expected.result) {
        std::fprintf(stderr, "set_from_text %d, plain reading %d\n", r, expected.result);
        fail("set_from_text and the plain reading of the text form disagree");
    }
    if (r == -1) require(holds(seq, expected.tokens), "set_from_text gives the tokens the text names");
    if (r != -1) {
        require(r >= 0 && r <= length, "an error position lies within the text or at its end");
        require(seq == before, "a failed parse leaves the sequence as it was");
        return;
    }
    require(seq.length() >= 0 && seq.length() <= length, "a parse gives at most one token per character");
    require(scan(seq.data(), seq.length()).failure == -1, "a parsed message balances");
    for (std::int32_t i = 0; i < seq.length(); ++i)
        require(!seq[i].is_rule_pseudo_token() && !seq[i].is_end_of_message(),
                "parsed tokens are names, numbers and text");

    const std::string printed = seq.to_text();
    if (!reparses(seq)) return;
    TokenSeq back;
    require(back.set_from_text(printed) == -1, "the printed form parses");
    require(back == seq, "the printed form parses back to the same message");
    require(back.to_text() == printed, "printing is a fixed point");
}

}  // namespace
}  // namespace arbitrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace arbitrix;
    using namespace arbitrix::fuzz;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TokenSeq none;
    check_parse(text, none);
    TokenSeq some = HLO & AUS;
    check_parse(text, some);
    return 0;
}
