// Read-only views of the top-level elements of a token message, used by the loaders and order checking
// of the game state. A view never copies tokens; it must not outlive the TokenSeq it looks into.
#ifndef ARBITRIX_GAME_ELEMENT_VIEW_H
#define ARBITRIX_GAME_ELEMENT_VIEW_H

#include <cstdint>
#include <vector>

#include "token.h"
#include "token_seq.h"

namespace arbitrix::detail {

// A run of tokens whose brackets balance: a whole message or the content of one element. A length of -1
// stands for no message (an element that is not there).
struct TokenSpan {
    const Token* tokens = nullptr;
    int length = -1;

    TokenSpan() = default;
    TokenSpan(const Token* p, int n) : tokens(p), length(n) {}
    explicit TokenSpan(const TokenSeq& seq) : tokens(seq.data()), length(seq.data() ? seq.length() : -1) {}

    bool present() const { return length >= 0; }
    // The token at i, END_OF_MESSAGE outside the run.
    Token operator[](int i) const { return (i >= 0 && i < length) ? tokens[i] : END_OF_MESSAGE; }
    Token first() const { return (*this)[0]; }
};

// The top-level elements of a span: one token at depth 0, or a bracketed group. The places of up to
// INLINE_STARTS elements are kept in the view itself (an order, a unit, a short message: no allocation).
class Elements {
public:
    explicit Elements(TokenSpan span) : span_(span) {
        int depth = 0;
        for (int i = 0; i < span_.length; ++i) {
            if (depth == 0) add_start(i);
            if (span_.tokens[i] == OPEN_BRACKET)
                ++depth;
            else if (span_.tokens[i] == CLOSE_BRACKET)
                --depth;
        }
        add_start(span_.length < 0 ? 0 : span_.length);
        starts_ = size_ <= INLINE_STARTS ? inline_starts_ : more_starts_.data();
    }
    explicit Elements(const TokenSeq& seq) : Elements(TokenSpan(seq)) {}
    // starts_ may point into the view itself.
    Elements(const Elements&) = delete;
    Elements& operator=(const Elements&) = delete;

    int count() const { return size_ - 1; }
    bool exists(int i) const { return i >= 0 && i < count(); }
    bool bracketed(int i) const { return exists(i) && span_.tokens[starts_[i]] == OPEN_BRACKET; }

    // The position of the element's own first token (its opening bracket when bracketed); -1 if absent.
    int position(int i) const { return exists(i) ? starts_[i] : -1; }
    // Where the element's content starts: the token itself, or just after the opening bracket.
    int start(int i) const { return exists(i) ? starts_[i] + (bracketed(i) ? 1 : 0) : -1; }
    // The content: the one token, or the group without its outer brackets; absent when i is out of range.
    TokenSpan content(int i) const {
        if (!exists(i)) return TokenSpan();
        const int len = starts_[i + 1] - starts_[i];
        if (bracketed(i)) return TokenSpan(span_.tokens + starts_[i] + 1, len - 2);
        return TokenSpan(span_.tokens + starts_[i], len);
    }
    // A single-token element is a bare token or a bracket holding exactly one token.
    bool single_token(int i) const { return content(i).length == 1; }
    Token first(int i) const { return content(i).first(); }

private:
    static constexpr int INLINE_STARTS = 16;

    void add_start(int i) {
        if (size_ < INLINE_STARTS) {
            inline_starts_[size_] = i;
        } else {
            if (size_ == INLINE_STARTS) more_starts_.assign(inline_starts_, inline_starts_ + INLINE_STARTS);
            more_starts_.push_back(i);
        }
        ++size_;
    }

    TokenSpan span_;
    int inline_starts_[INLINE_STARTS];
    std::vector<int> more_starts_;
    const int* starts_ = inline_starts_;
    int size_ = 0;
};

}  // namespace arbitrix::detail

#endif
