/*
 * Stores a message as one token array ending in END_OF_MESSAGE. A message of up to 31 tokens sits
 * in the object's inline buffer; a longer one uses heap storage from ::operator new. Every store
 * goes through reserve_fresh or take_balanced, and both drop the element index, which build_index
 * rebuilds lazily on the first element access. Outside arrays enter through set_tokens, which
 * checks their brackets with scan_brackets. The composing operators write their results directly
 * and work out the element count arithmetically. A length of -1 with a null pointer is the
 * no-message state, restored by release and by move_from on its source.
 */
#include "token_seq.h"

#include <cassert>
#include <cstring>
#include <new>

namespace arbitrix {

namespace {

Token* allocate_tokens(std::int32_t count) {
    // Tokens are trivially copyable: raw storage filled with memcpy holds valid tokens.
    return static_cast<Token*>(::operator new(sizeof(Token) * static_cast<std::size_t>(count)));
}

// Must pair with the ::operator new in allocate_tokens, never with delete[].
void free_tokens(Token* p) noexcept { ::operator delete(p); }

struct BracketScan {
    std::int32_t elements;  // top-level elements met
    std::int32_t failure;   // -1 when balanced, else the position the scan reached
};

// Counts each element once, at its first token: later tokens of a group sit at depth above 0,
// including its CLOSE_BRACKET, whose depth drops only after the test. For A ( B C ) D it counts A,
// ( and D, giving 3. For ") A" it returns failure 1; for "( A" it returns failure 2, that is n.
BracketScan scan_brackets(const Token* p, std::int32_t n) noexcept {
    std::int32_t depth = 0;
    std::int32_t elements = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        if (depth == 0) ++elements;
        if (p[i] == OPEN_BRACKET) {
            ++depth;
        } else if (p[i] == CLOSE_BRACKET) {
            if (--depth < 0) return {elements, i + 1};
        }
    }
    return {elements, depth == 0 ? -1 : n};
}

}  // namespace

// The member initialisers give the no-message state: null tokens and length -1.
TokenSeq::TokenSeq() noexcept = default;

TokenSeq::TokenSeq(const Token& t) noexcept {
    // A lone bracket is not balanced, so it is left as no message, as set_tokens would leave it.
    if (t != OPEN_BRACKET && t != CLOSE_BRACKET) {
        inline_tokens_[0] = t;
        inline_tokens_[1] = END_OF_MESSAGE;
        tokens_ = inline_tokens_;
        num_tokens_ = 1;
        num_submessages_ = 1;
    }
}

TokenSeq::TokenSeq(const TokenSeq& other) {
    // A copy of a sequence with no message keeps the defaults. Otherwise the known element count
    // is reused without a rescan; the index is not copied and is rebuilt when needed.
    if (other.num_tokens_ >= 0) take_balanced(other.tokens_, other.num_tokens_, other.num_submessages_);
}

TokenSeq::TokenSeq(TokenSeq&& other) noexcept { move_from(other); }

TokenSeq& TokenSeq::operator=(const TokenSeq& other) {
    if (this == &other) return *this;
    if (other.num_tokens_ < 0) {
        release();
    } else {
        take_balanced(other.tokens_, other.num_tokens_, other.num_submessages_);
    }
    return *this;
}

TokenSeq& TokenSeq::operator=(TokenSeq&& other) noexcept {
    if (this != &other) {
        release();
        move_from(other);
    }
    return *this;
}

TokenSeq::~TokenSeq() { release(); }

void TokenSeq::release() noexcept {
    drop_index();
    // The inline buffer is part of the object and is never freed.
    if (tokens_ != nullptr && tokens_ != inline_tokens_) free_tokens(tokens_);
    tokens_ = nullptr;
    num_tokens_ = -1;
    num_submessages_ = -1;
}

void TokenSeq::drop_index() const noexcept {
    // delete[] matches the new[] of build_index; the inline starts are never freed.
    if (submessage_starts_ != nullptr && submessage_starts_ != inline_starts_) delete[] submessage_starts_;
    submessage_starts_ = nullptr;
}

void TokenSeq::move_from(TokenSeq& other) noexcept {
    num_tokens_ = other.num_tokens_;
    num_submessages_ = other.num_submessages_;
    // An inline source array lives inside other, so its length+1 tokens, terminator included, are
    // copied and the pointer is aimed at this object's own buffer. A heap array is taken over as
    // it is.
    if (other.tokens_ == other.inline_tokens_) {
        std::memcpy(inline_tokens_, other.inline_tokens_, sizeof(Token) * static_cast<std::size_t>(num_tokens_ + 1));
        tokens_ = inline_tokens_;
    } else {
        tokens_ = other.tokens_;
    }
    // The index is handled the same way: count+1 inline starts are copied, and a heap or null
    // index pointer is taken over.
    if (other.submessage_starts_ == other.inline_starts_) {
        std::memcpy(inline_starts_, other.inline_starts_,
                    sizeof(std::int32_t) * static_cast<std::size_t>(num_submessages_ + 1));
        submessage_starts_ = inline_starts_;
    } else {
        submessage_starts_ = other.submessage_starts_;
    }
    // The source is left with no message, so its destructor frees nothing this object now owns.
    other.tokens_ = nullptr;
    other.submessage_starts_ = nullptr;
    other.num_tokens_ = -1;
    other.num_submessages_ = -1;
}

Token* TokenSeq::reserve_fresh(std::int32_t n) {
    release();
    // With n = 31 the inline buffer is used, with the terminator at index 31. With n = 32 the
    // storage moves to the heap with 33 slots.
    tokens_ = (n < INLINE_TOKENS) ? inline_tokens_ : allocate_tokens(n + 1);
    tokens_[n] = END_OF_MESSAGE;
    num_tokens_ = n;
    // Callers fill the tokens and then set the real element count.
    num_submessages_ = 0;
    return tokens_;
}

// Stores n balanced tokens with count elements. p may point into this sequence's own storage: the
// tokens are copied before the old storage is released.
void TokenSeq::take_balanced(const Token* p, std::int32_t n, std::int32_t count) {
    // The old heap block is freed only after the copy, so p stays readable when it points into it.
    // memmove allows p and dst to be the same inline buffer.
    Token* old_heap = (tokens_ != nullptr && tokens_ != inline_tokens_) ? tokens_ : nullptr;
    Token* dst = (n < INLINE_TOKENS) ? inline_tokens_ : allocate_tokens(n + 1);
    if (n > 0) std::memmove(dst, p, sizeof(Token) * static_cast<std::size_t>(n));
    dst[n] = END_OF_MESSAGE;
    drop_index();
    if (old_heap != nullptr) free_tokens(old_heap);
    tokens_ = dst;
    num_tokens_ = n;
    num_submessages_ = count;
}

// Writes one start per top-level element and then a final entry equal to the length, so element i
// spans starts[i] to starts[i+1]. For A ( B C ) D the starts are 0, 1 and 5, and the final entry
// is 6. Up to 7 elements fit in the inline starts.
void TokenSeq::build_index() const {
    const std::int32_t count = num_submessages_;
    std::int32_t* starts =
        (count < INLINE_STARTS) ? inline_starts_ : new std::int32_t[static_cast<std::size_t>(count) + 1];
    std::int32_t depth = 0;
    std::int32_t k = 0;
    for (std::int32_t i = 0; i < num_tokens_; ++i) {
        if (depth == 0) starts[k++] = i;
        if (tokens_[i] == OPEN_BRACKET) {
            ++depth;
        } else if (tokens_[i] == CLOSE_BRACKET) {
            --depth;
        }
    }
    // Holds only if every setter stored the correct num_submessages_.
    assert(k == count);
    starts[k] = num_tokens_;
    submessage_starts_ = starts;
}

bool TokenSeq::copy_tokens(Token* buffer, std::int32_t capacity) const noexcept {
    // The terminator needs a slot too: 3 tokens need a capacity of at least 4.
    if (num_tokens_ < 0 || capacity <= num_tokens_) return false;
    std::memcpy(buffer, tokens_, sizeof(Token) * static_cast<std::size_t>(num_tokens_ + 1));
    return true;
}

std::int32_t TokenSeq::submessage_count() const noexcept { return num_tokens_ < 0 ? 0 : num_submessages_; }

TokenSeq TokenSeq::get_submessage(std::int32_t i) const {
    TokenSeq result;
    if (i < 0 || i >= submessage_count()) return result;
    // The index is built on demand; the mutable members allow this from a const method.
    if (submessage_starts_ == nullptr) build_index();
    const std::int32_t start = submessage_starts_[i];
    const std::int32_t len = submessage_starts_[i + 1] - start;
    // An element of length 1 is a single token. A longer one is a group whose outer brackets are
    // dropped, and its content, already balanced, is rescanned only to count its elements. "( )"
    // gives a message of 0 tokens.
    if (len == 1) {
        result.take_balanced(tokens_ + start, 1, 1);
    } else {
        const Token* inner = tokens_ + start + 1;
        result.take_balanced(inner, len - 2, scan_brackets(inner, len - 2).elements);
    }
    return result;
}

std::int32_t TokenSeq::submessage_start(std::int32_t i) const {
    if (i < 0 || i >= submessage_count()) return -1;
    if (submessage_starts_ == nullptr) build_index();
    const std::int32_t start = submessage_starts_[i];
    return tokens_[start] == OPEN_BRACKET ? start + 1 : start;
}

bool TokenSeq::submessage_is_single_token(std::int32_t i) const {
    if (i < 0 || i >= submessage_count()) return false;
    if (submessage_starts_ == nullptr) build_index();
    // A bracketed element has at least two tokens, so length 1 can only be a single token.
    return submessage_starts_[i + 1] - submessage_starts_[i] == 1;
}

std::int32_t TokenSeq::set_tokens(const Token* p, std::int32_t n) {
    // Bad arguments stop debug builds. In other builds the check below clears the sequence and
    // returns 0.
    assert(n >= 0 && (n == 0 || p != nullptr));
    if (n < 0 || (n > 0 && p == nullptr)) {
        release();
        return 0;
    }
    const BracketScan scan = scan_brackets(p, n);
    // On failure the sequence holds no message and the scan position is returned.
    if (scan.failure >= 0) {
        release();
        return scan.failure;
    }
    take_balanced(p, n, scan.elements);
    return -1;
}

void TokenSeq::set_text(std::string_view text) {
    const auto n = static_cast<std::int32_t>(text.size());
    Token* dst = reserve_fresh(n);
    for (std::int32_t i = 0; i < n; ++i) dst[i] = Token::from_char(text[static_cast<std::size_t>(i)]);
    // Text tokens are never brackets, so each byte is its own element; "ab" has 2 elements.
    num_submessages_ = n;
}

TokenSeq TokenSeq::enclosed() const {
    // No message is treated as empty, so the result is "( )".
    const std::int32_t inner = num_tokens_ < 0 ? 0 : num_tokens_;
    TokenSeq result;
    Token* dst = result.reserve_fresh(inner + 2);
    dst[0] = OPEN_BRACKET;
    if (inner > 0) std::memcpy(dst + 1, tokens_, sizeof(Token) * static_cast<std::size_t>(inner));
    dst[inner + 1] = CLOSE_BRACKET;
    // The whole result is one bracketed element.
    result.num_submessages_ = 1;
    return result;
}

// The temporary is move-assigned, which releases the old storage.
void TokenSeq::enclose_in_place() { *this = enclosed(); }

TokenSeq TokenSeq::operator+(const TokenSeq& b) const {
    // Returns a copy of b; neither operand changes.
    if (num_tokens_ < 0) return b;
    if (b.num_tokens_ < 0) return *this;
    TokenSeq result;
    Token* dst = result.reserve_fresh(num_tokens_ + b.num_tokens_);
    std::memcpy(dst, tokens_, sizeof(Token) * static_cast<std::size_t>(num_tokens_));
    std::memcpy(dst + num_tokens_, b.tokens_, sizeof(Token) * static_cast<std::size_t>(b.num_tokens_));
    // Joining two balanced sequences keeps every element: 2 elements plus 3 elements give 5.
    result.num_submessages_ = num_submessages_ + b.num_submessages_;
    return result;
}

TokenSeq TokenSeq::operator&(const TokenSeq& b) const {
    const std::int32_t left = num_tokens_ < 0 ? 0 : num_tokens_;
    const std::int32_t right = b.num_tokens_ < 0 ? 0 : b.num_tokens_;
    TokenSeq result;
    Token* dst = result.reserve_fresh(left + right + 2);
    if (left > 0) std::memcpy(dst, tokens_, sizeof(Token) * static_cast<std::size_t>(left));
    dst[left] = OPEN_BRACKET;
    if (right > 0) std::memcpy(dst + left + 1, b.tokens_, sizeof(Token) * static_cast<std::size_t>(right));
    dst[left + right + 1] = CLOSE_BRACKET;
    // The left side's elements plus the new group: A B & C gives A B ( C ), with 3 elements.
    result.num_submessages_ = (num_tokens_ < 0 ? 0 : num_submessages_) + 1;
    return result;
}

TokenSeq TokenSeq::operator+(const Token& b) const { return *this + TokenSeq(b); }
TokenSeq TokenSeq::operator&(const Token& b) const { return *this & TokenSeq(b); }

bool TokenSeq::operator==(const TokenSeq& other) const noexcept {
    if (num_tokens_ != other.num_tokens_) return false;
    // Lengths -1 and 0 are equal without comparing tokens. Element counts follow from the tokens,
    // so they are not compared.
    return num_tokens_ <= 0 ||
           std::memcmp(tokens_, other.tokens_, sizeof(Token) * static_cast<std::size_t>(num_tokens_)) == 0;
}

// A bracket on the left becomes no message, so under + only b remains, and under & the result is
// just ( b ).
TokenSeq Token::operator+(const Token& b) const { return TokenSeq(*this) + TokenSeq(b); }
TokenSeq Token::operator&(const Token& b) const { return TokenSeq(*this) & TokenSeq(b); }
TokenSeq Token::operator+(const TokenSeq& b) const { return TokenSeq(*this) + b; }
TokenSeq Token::operator&(const TokenSeq& b) const { return TokenSeq(*this) & b; }

}  // namespace arbitrix
