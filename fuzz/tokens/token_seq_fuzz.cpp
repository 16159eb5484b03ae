// Token sequences from raw tokens, as a received game message becomes one, then every operation on what
// was built, each compared with a plain model of the message.
//
// Input: byte 0 picks where the tokens are split in two for the composing operators, byte 1 the slice
// that is set from the sequence's own tokens; the rest are the tokens, two bytes each in host order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "token.h"
#include "token_names.h"
#include "token_seq.h"

namespace arbitrix::fuzz {
namespace {

using Tokens = std::vector<Token>;

Tokens concat(std::initializer_list<const Tokens*> parts) {
    Tokens out;
    for (const Tokens* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

const Tokens OPEN{OPEN_BRACKET};
const Tokens CLOSE{CLOSE_BRACKET};

// A sequence that holds no message, in every way it can be asked.
void check_no_message(const TokenSeq& seq) {
    require(seq.length() == -1 && seq.data() == nullptr, "no message: length -1 and no tokens");
    require(seq.submessage_count() == 0, "no message: no elements");
    require(seq.first_token() == END_OF_MESSAGE && seq[0] == END_OF_MESSAGE, "no message: no first token");
    require(!seq.is_single_token(), "no message: not a single token");
    require(seq.get_submessage(0).length() == -1, "no message: element 0 holds no message");
    require(seq.submessage_start(0) == -1 && !seq.submessage_is_single_token(0), "no message: no element 0");
    require(seq.to_text().empty(), "no message prints as the empty string");
    Token buffer[4];
    require(!seq.copy_tokens(buffer, 4), "no message: nothing to copy");
}

// A sequence that holds a message: its tokens, its elements and their index.
void check_message(const TokenSeq& seq, const Tokens& tokens) {
    const std::int32_t n = static_cast<std::int32_t>(tokens.size());
    require(holds(seq, tokens), "the sequence holds exactly the tokens it was given");
    require(seq.first_token() == (n > 0 ? tokens[0] : END_OF_MESSAGE), "first token");
    require(seq.is_single_token() == (n == 1), "single token");
    const Scan model = scan(tokens.data(), n);
    require(model.failure == -1, "a message balances");
    const std::int32_t count = static_cast<std::int32_t>(model.elements.size());
    require(seq.submessage_count() == count, "element count");
    Tokens rebuilt;  // the elements put back together
    for (std::int32_t i = 0; i < count; ++i) {
        const auto [begin, end] = model.elements[static_cast<std::size_t>(i)];
        const bool bracketed = tokens[static_cast<std::size_t>(begin)] == OPEN_BRACKET;
        require(bracketed == (end - begin > 1), "an element is one token or a bracketed group");
        require(seq.submessage_start(i) == (bracketed ? begin + 1 : begin), "element start");
        require(seq.submessage_is_single_token(i) == !bracketed, "element is a single token");
        const TokenSeq element = seq.get_submessage(i);
        if (bracketed) {
            require(tokens[static_cast<std::size_t>(end - 1)] == CLOSE_BRACKET, "a group ends in its bracket");
            require(holds(element, tokens.data() + begin + 1, end - begin - 2), "a group's content");
            const TokenSeq group = element.enclosed();
            rebuilt.insert(rebuilt.end(), group.data(), group.data() + group.length());
        } else {
            require(holds(element, tokens.data() + begin, 1), "a single-token element");
            rebuilt.push_back(element.first_token());
        }
    }
    for (std::int32_t i : {-1, count, count + 1}) {
        require(seq.get_submessage(i).length() == -1, "element out of range holds no message");
        require(seq.submessage_start(i) == -1, "element out of range has no start");
        require(!seq.submessage_is_single_token(i), "element out of range is not single");
    }
    require(rebuilt == tokens, "the elements put together give the message back");

    std::vector<Token> buffer(tokens.size() + 1, Token(0x1234));
    require(!seq.copy_tokens(buffer.data(), n), "copy_tokens needs room for the terminator");
    require(seq.copy_tokens(buffer.data(), n + 1), "copy_tokens with room");
    for (std::int32_t i = 0; i < n; ++i)
        require(buffer[static_cast<std::size_t>(i)] == tokens[static_cast<std::size_t>(i)], "copied token");
    require(buffer[tokens.size()] == END_OF_MESSAGE, "copied terminator");
}

void check_either(const TokenSeq& seq, bool message, const Tokens& tokens) {
    if (message)
        check_message(seq, tokens);
    else
        check_no_message(seq);
}

// Whether every token prints as something the parser reads back as that token: numbers, text other
// than the apostrophe, and tokens whose name the table maps back to them.
bool text_carries(const Tokens& tokens) {
    const TokenNameTable& names = TokenNameTable::instance();
    for (Token t : tokens) {
        if (t.is_number()) continue;
        if (t.is_text()) {
            if (t.text_char() == '\'') return false;
            continue;
        }
        std::string_view name;
        Token back;
        if (!names.find_name(t, name) || !names.find_token(name, back) || back != t) return false;
    }
    return true;
}

void check_text(const TokenSeq& seq, const Tokens& tokens) {
    const std::string text = seq.to_text();
    require(text.empty() == tokens.empty(), "only an empty message prints as the empty string");
    if (!text.empty()) require(text.back() == ' ', "every printed item is followed by a blank");
    if (!text_carries(tokens)) return;
    TokenSeq back;
    require(back.set_from_text(text) == -1, "a printed message parses");
    require(back == seq, "a printed message parses back to itself");
}

// Copies, moves and assignments give equal, independent values.
void check_value_semantics(const TokenSeq& seq, bool message, const Tokens& tokens) {
    TokenSeq copy(seq);
    check_either(copy, message, tokens);
    require(copy == seq, "a copy equals its source");
    if (message && !tokens.empty()) require(copy.data() != seq.data(), "a copy has storage of its own");
    TokenSeq assigned(Token(0x2001));
    assigned = seq;
    check_either(assigned, message, tokens);
    TokenSeq& self = assigned;
    assigned = self;
    check_either(assigned, message, tokens);
    TokenSeq moved(std::move(copy));
    check_either(moved, message, tokens);
    TokenSeq move_assigned;
    move_assigned = std::move(moved);
    check_either(move_assigned, message, tokens);
    // The moved-to value must outlive its source and stay intact (inline storage is not left behind).
    {
        TokenSeq source(seq);
        TokenSeq target(std::move(source));
        source = TokenSeq(Token(0x0007));
        check_either(target, message, tokens);
    }
}

// The composing operators on the two halves of the input and on one token.
void check_composing(const Tokens& left, const Tokens& right, Token one) {
    TokenSeq a;
    TokenSeq b;
    const bool a_message = a.set_tokens(left.data(), static_cast<std::int32_t>(left.size())) == -1;
    const bool b_message = b.set_tokens(right.data(), static_cast<std::int32_t>(right.size())) == -1;
    const TokenSeq a_before(a);
    const TokenSeq b_before(b);
    const Tokens empty;
    const Tokens& ta = a_message ? left : empty;
    const Tokens& tb = b_message ? right : empty;

    const TokenSeq sum = a + b;
    check_either(sum, a_message || b_message, concat({&ta, &tb}));
    const TokenSeq group = a & b;
    check_message(group, concat({&ta, &OPEN, &tb, &CLOSE}));
    check_message(a.enclosed(), concat({&OPEN, &ta, &CLOSE}));

    TokenSeq in_place(a);
    (void)in_place.submessage_count();  // the index exists before, and must follow the change
    in_place.enclose_in_place();
    check_message(in_place, concat({&OPEN, &ta, &CLOSE}));

    // A bracket token alone counts as no message.
    const bool one_message = one != OPEN_BRACKET && one != CLOSE_BRACKET;
    const Tokens t_one = one_message ? Tokens{one} : Tokens{};
    check_either(TokenSeq(one), one_message, t_one);
    check_either(a + one, a_message || one_message, concat({&ta, &t_one}));
    check_message(a & one, concat({&ta, &OPEN, &t_one, &CLOSE}));
    check_either(one + b, one_message || b_message, concat({&t_one, &tb}));
    check_message(one & b, concat({&t_one, &OPEN, &tb, &CLOSE}));
    check_either(one + one, one_message, concat({&t_one, &t_one}));

    // Longer chains: the results compose again.
    const TokenSeq chain = (a & b) + (b & a);
    check_message(chain, concat({&ta, &OPEN, &tb, &CLOSE, &tb, &OPEN, &ta, &CLOSE}));

    require(a == a_before && b == b_before, "operands are left unchanged");
}

// set_tokens from a slice of the sequence's own tokens.
void check_self_slice(const TokenSeq& seq, const Tokens& tokens, std::uint8_t pick) {
    const std::int32_t n = static_cast<std::int32_t>(tokens.size());
    if (n == 0) return;
    const std::int32_t begin = pick % n;
    const std::int32_t length = (pick / 16) % (n - begin + 1);
    TokenSeq target(seq);
    (void)target.submessage_count();
    const std::int32_t r = target.set_tokens(target.data() + begin, length);
    const Scan model = scan(tokens.data() + begin, length);
    require(r == model.failure, "set_tokens from its own tokens reports as from any others");
    const Tokens slice(tokens.begin() + begin, tokens.begin() + begin + length);
    check_either(target, r == -1, slice);
}

void check_set_text(const std::uint8_t* data, std::size_t size) {
    TokenSeq seq;
    seq.set_text(std::string_view(reinterpret_cast<const char*>(data), size));
    Tokens model;
    for (std::size_t i = 0; i < size; ++i) model.push_back(Token(static_cast<std::uint16_t>(0x4B00 | data[i])));
    check_message(seq, model);
}

}  // namespace
}  // namespace arbitrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace arbitrix;
    using namespace arbitrix::fuzz;
    if (size < 2) return 0;
    const std::uint8_t split = data[0];
    const std::uint8_t slice = data[1];
    const Tokens tokens = tokens_of(data + 2, size - 2);
    const std::int32_t n = static_cast<std::int32_t>(tokens.size());

    TokenSeq seq(Token(0x0001));  // set_tokens replaces whatever was there
    const std::int32_t r = seq.set_tokens(tokens.data(), n);
    const Scan model = scan(tokens.data(), n);
    require(r == model.failure, "set_tokens reports where the brackets fail");
    const bool message = r == -1;
    check_either(seq, message, tokens);
    check_value_semantics(seq, message, tokens);
    if (message) {
        check_text(seq, tokens);
        check_self_slice(seq, tokens, slice);
    }

    const std::size_t k = n == 0 ? 0 : split % (tokens.size() + 1);
    const Tokens left(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(k));
    const Tokens right(tokens.begin() + static_cast<std::ptrdiff_t>(k), tokens.end());
    const Token one = k < tokens.size() ? tokens[k] : Token(static_cast<std::uint16_t>(0x4800 | slice));
    check_composing(left, right, one);

    check_set_text(data + 2, size - 2);
    return 0;
}
