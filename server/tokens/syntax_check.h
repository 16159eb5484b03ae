// The message syntax checker: does a received message match the grammar at a press level?
#ifndef ARBITRIX_TOKENS_SYNTAX_CHECK_H
#define ARBITRIX_TOKENS_SYNTAX_CHECK_H

#include <cstdint>

#include "syntax_rules.h"
#include "token.h"
#include "token_seq.h"

namespace arbitrix {

// The deepest bracket nesting the checker looks into. No message a client has reason to send comes near
// it (the deepest orders and press nest a dozen levels). Where the grammar asks to match the content of a
// bracketed element that lies inside this many brackets already, the element does not match and the
// error is its first inner token (the first token inside more than this many brackets); everything the
// grammar decides before it gets there is decided as usual. This bounds the checker's recursion
// whatever arrives from the network.
inline constexpr std::int32_t SYNTAX_MAX_NESTING = 64;

// All three return -1 when the message matches, else the position (index into the message's tokens) of
// the error; the position may equal the message's length (the message ended too early). Alternatives of
// a rule are considered only when their minimum level is not above level. The result is the largest
// position reached by any alternative or pass; a message that matches rule 00 through any alternative
// gives -1. A sequence that holds no message gives 0.
//
// The message is only read. Each check takes time linear in the message's length for a given grammar
// (a rule is matched at most once against each bracketed part of the message) and stack bounded by
// SYNTAX_MAX_NESTING. The working tables of a check are kept per thread and reused.

// Checks the message against rule 00 of the process's table (SyntaxRuleTable::instance, which the first
// call creates and loads if the server has not loaded it already).
std::int32_t check_message_syntax(const TokenSeq& message, std::int32_t level);
// The same against the given table.
std::int32_t check_message_syntax(const TokenSeq& message, const SyntaxRuleTable& table, std::int32_t level);

// The message against every alternative of the rule with the given key (RULE_SUB | id). A rule with no
// alternative visible at this level gives 0.
std::int32_t match_rule(const TokenSeq& message, const SyntaxRuleTable& table, std::int32_t level, Token key);

// The message's top-level elements against one pattern.
std::int32_t match_pattern(const TokenSeq& message, const SyntaxRuleTable& table, const TokenSeq& pattern,
                           std::int32_t level);

}  // namespace arbitrix

#endif
