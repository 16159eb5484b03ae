// TokenSeq: a token message with balanced brackets, its top-level elements, composing operators and
// its text form.
#ifndef ARBITRIX_TOKENS_TOKEN_SEQ_H
#define ARBITRIX_TOKENS_TOKEN_SEQ_H

#include <cstdint>
#include <string>
#include <string_view>

#include "token.h"

namespace arbitrix {

// A sequence either holds no message (length -1: never set, or set from tokens whose brackets do not
// balance) or a message of zero or more tokens whose brackets balance. The token array always ends in
// END_OF_MESSAGE, but the length bounds the message: a token inside it may itself be 0x5FFF.
//
// A top-level element is one token at depth 0, or a bracketed group from an OPEN_BRACKET at depth 0 to
// its matching CLOSE_BRACKET. The element index is built on the first element access and dropped when
// the tokens change; element access therefore writes, and a sequence must not be shared between threads
// even for reading.
//
// Values are copied, never shared. Short messages live inside the object; longer ones on the heap.
class TokenSeq {
public:
    TokenSeq() noexcept;
    // The one-token message of t; a bracket alone does not balance and gives no message.
    TokenSeq(const Token& t) noexcept;
    TokenSeq(const TokenSeq& other);
    TokenSeq(TokenSeq&& other) noexcept;
    TokenSeq& operator=(const TokenSeq& other);
    TokenSeq& operator=(TokenSeq&& other) noexcept;
    ~TokenSeq();

    // Reading.
    std::int32_t length() const noexcept { return num_tokens_; }  // -1: no message
    bool is_single_token() const noexcept { return num_tokens_ == 1; }
    Token first_token() const noexcept { return num_tokens_ > 0 ? tokens_[0] : END_OF_MESSAGE; }
    // The token at i, or END_OF_MESSAGE when i is not in 0 to length()-1.
    Token operator[](std::int32_t i) const noexcept {
        return (i >= 0 && i < num_tokens_) ? tokens_[i] : END_OF_MESSAGE;
    }
    // The tokens followed by END_OF_MESSAGE (length() + 1 of them); null when there is no message.
    const Token* data() const noexcept { return tokens_; }
    // Copies the tokens and the terminator into buffer; false (buffer untouched) when there is no
    // message or capacity <= length().
    bool copy_tokens(Token* buffer, std::int32_t capacity) const noexcept;

    // Top-level elements.
    std::int32_t submessage_count() const noexcept;  // 0 when there is no message
    // Element i: a one-token message, or the content of a bracketed group without its outer brackets;
    // no message when i is out of range.
    TokenSeq get_submessage(std::int32_t i) const;
    // Position of element i's first token, plus 1 when the element is bracketed; -1 out of range.
    std::int32_t submessage_start(std::int32_t i) const;
    bool submessage_is_single_token(std::int32_t i) const;

    // Setting.
    // Replaces the message by the n tokens at p (n >= 0; p may point into this sequence's own tokens).
    // Returns -1 on success; when the brackets do not balance returns one past the CLOSE_BRACKET that went
    // below depth 0, or n when brackets are left open, and the sequence then holds no message.
    std::int32_t set_tokens(const Token* p, std::int32_t n);
    // One text token per byte of text; an empty text gives a message of 0 tokens.
    void set_text(std::string_view text);
    // Parses the text form. Returns -1 when the whole text was converted; otherwise the 0-based position
    // of the first error (the text's length for an open bracket or quote), leaving the sequence unchanged.
    std::int32_t set_from_text(std::string_view text);
    // The text form: names, brackets, numbers and quoted text, every item followed by one blank.
    std::string to_text() const;

    // Composing. None of these changes its operands.
    TokenSeq enclosed() const;  // ( this ); no message gives ( )
    void enclose_in_place();    // this becomes ( this ); no message becomes ( )
    // Concatenation; a side with no message contributes nothing (no message when both hold none).
    TokenSeq operator+(const TokenSeq& b) const;
    // This followed by ( b ).
    TokenSeq operator&(const TokenSeq& b) const;
    TokenSeq operator+(const Token& b) const;
    TokenSeq operator&(const Token& b) const;

    // Same state and the same tokens.
    bool operator==(const TokenSeq& other) const noexcept;

private:
    // Most replies and every usual order result fit within the object.
    static constexpr std::int32_t INLINE_TOKENS = 32;  // terminator included
    static constexpr std::int32_t INLINE_STARTS = 8;

    // Storage for n tokens and the terminator; the old storage is released. Leaves the index dropped.
    Token* reserve_fresh(std::int32_t n);
    void release() noexcept;
    void drop_index() const noexcept;
    void build_index() const;
    void take_balanced(const Token* p, std::int32_t n, std::int32_t count);
    void move_from(TokenSeq& other) noexcept;

    Token* tokens_ = nullptr;
    std::int32_t num_tokens_ = -1;
    mutable std::int32_t* submessage_starts_ = nullptr;
    std::int32_t num_submessages_ = -1;
    Token inline_tokens_[INLINE_TOKENS];
    mutable std::int32_t inline_starts_[INLINE_STARTS];
};

}  // namespace arbitrix

#endif
