// Test support for token sequences: building one from a list of tokens, and reading its tokens back.
#ifndef ARBITRIX_SERVER_TOKENS_TOKEN_SEQ_TEST_SUPPORT_H
#define ARBITRIX_SERVER_TOKENS_TOKEN_SEQ_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "token_seq.h"

namespace arbitrix::tokens_test {

// A sequence set from the tokens; setting them must succeed.
inline TokenSeq seq(std::initializer_list<Token> tokens) {
    TokenSeq s;
    EXPECT_EQ(s.set_tokens(tokens.begin(), static_cast<std::int32_t>(tokens.size())), -1);
    return s;
}

// The tokens of the sequence, without its end marker.
inline std::vector<Token> tokens_of(const TokenSeq& s) {
    std::vector<Token> out;
    for (std::int32_t i = 0; i < s.length(); ++i) out.push_back(s[i]);
    return out;
}

}  // namespace arbitrix::tokens_test

#endif
