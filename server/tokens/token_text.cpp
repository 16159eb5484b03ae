// The text form of token sequences: printing and parsing.
#include <charconv>
#include <memory>

#include "token_names.h"
#include "token_seq.h"

namespace arbitrix {

namespace {

// Printed for any token the name table cannot name.
constexpr std::string_view NO_NAME = "???";

bool is_ascii_letter(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The text token inserted where two quoted runs meet.
constexpr Token APOSTROPHE_TEXT = Token::from_char('\'');

}  // namespace

std::string TokenSeq::to_text() const {
    std::string out;
    // No message (-1) and the empty message both print as empty text.
    if (num_tokens_ <= 0) return out;
    // Room for a three-letter name and a space per token, plus the closing quote and space.
    out.reserve(static_cast<std::size_t>(num_tokens_) * 4 + 2);
    const TokenNameTable& names = TokenNameTable::instance();
    bool in_text = false;
    for (std::int32_t i = 0; i < num_tokens_; ++i) {
        const Token t = tokens_[i];
        // Text tokens in a row share one quoted run, which closes at the next token that is not
        // text or at the end.
        if (t.is_text()) {
            if (!in_text) {
                out += '\'';
                in_text = true;
            }
            out += t.text_char();
            continue;
        }
        if (in_text) {
            out += "' ";
            in_text = false;
        }
        if (t.is_number()) {
            // Eight characters are more than enough for the widest number, -8192, which is five.
            char digits[8];
            const auto res = std::to_chars(digits, digits + sizeof digits, t.number());
            out.append(digits, res.ptr);
        } else {
            std::string_view name;
            out += names.find_name(t, name) ? name : NO_NAME;
        }
        out += ' ';
    }
    if (in_text) out += "' ";
    return out;
}

// Returns -1 on success, or else the text position of the first error. set_tokens is reached only
// after the whole text has parsed, so a failed parse leaves the sequence as it was.
std::int32_t TokenSeq::set_from_text(std::string_view text) {
    const std::size_t len = text.size();
    // No character yields more than one token.
    constexpr std::size_t STACK_TOKENS = 256;
    Token stack_buffer[STACK_TOKENS];
    std::unique_ptr<Token[]> heap_buffer;
    Token* buf = stack_buffer;
    // Text longer than 256 characters gets a heap buffer of one token per character.
    if (len > STACK_TOKENS) {
        heap_buffer.reset(new Token[len]);
        buf = heap_buffer.get();
    }
    const TokenNameTable& names = TokenNameTable::instance();

    std::size_t n = 0;
    std::size_t p = 0;
    std::int64_t depth = 0;
    while (p < len) {
        const auto c = static_cast<unsigned char>(text[p]);
        if (c == ' ') {
            ++p;
        } else if (c == '(') {
            buf[n++] = OPEN_BRACKET;
            ++depth;
            ++p;
        } else if (c == ')') {
            buf[n++] = CLOSE_BRACKET;
            // An unmatched ) fails at its own position.
            if (--depth < 0) return static_cast<std::int32_t>(p);
            ++p;
        } else if (c == '\'') {
            ++p;
            // A quote that follows text continues the run with an apostrophe where the two meet.
            if (n > 0 && buf[n - 1].is_text()) buf[n++] = APOSTROPHE_TEXT;
            while (p < len && text[p] != '\'') buf[n++] = Token::from_char(text[p++]);
            // A quote that is never closed fails at the end of the text.
            if (p >= len) return static_cast<std::int32_t>(len);
            ++p;
        } else if (is_ascii_letter(c)) {
            char name[3];
            // Near the end of the text fewer than three characters are taken, so AU is looked up
            // as itself and fails at its start.
            const std::size_t name_len = (len - p < 3) ? len - p : 3;
            for (std::size_t k = 0; k < name_len; ++k) name[k] = ascii_upper(text[p + k]);
            Token t;
            if (!names.find_token(std::string_view(name, name_len), t)) return static_cast<std::int32_t>(p);
            buf[n++] = t;
            // p always advances by three, so names need no separator: NMEOBS reads as NME and then
            // OBS.
            p += 3;
        } else if (is_ascii_digit(c) || c == '-') {
            const bool negative = (c == '-');
            if (negative) ++p;
            // Only the low 14 bits are kept, so the value is reduced as it is read.
            std::uint32_t value = 0;
            while (p < len && is_ascii_digit(static_cast<unsigned char>(text[p]))) {
                // Masking at each step keeps the exact value modulo 16384, because (v * 10 + d)
                // mod 2^14 depends only on v mod 2^14.
                value = (value * 10 + static_cast<std::uint32_t>(text[p] - '0')) & 0x3FFFu;
                ++p;
            }
            // Negation in 14 bits: -5 becomes 0x4000 - 5 = 0x3FFB, and a lone '-' with no digits
            // gives 0.
            if (negative) value = (0u - value) & 0x3FFFu;
            buf[n++] = Token(static_cast<std::uint16_t>(value));
        } else {
            return static_cast<std::int32_t>(p);
        }
    }
    // A group still open at the end fails at the text's length.
    if (depth != 0) return static_cast<std::int32_t>(len);
    set_tokens(buf, static_cast<std::int32_t>(n));
    return -1;
}

}  // namespace arbitrix
