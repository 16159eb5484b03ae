// For the tests: the grammar matched exactly as the element-by-element reading of the rules goes, with
// every element copied into a sequence of its own and every alternative and pass tried in full, and the
// content of an element inside SYNTAX_MAX_NESTING brackets never looked into (it fails at its first
// token). The checker must agree with it on every message.
#ifndef ARBITRIX_TOKENS_SYNTAX_TEST_REFERENCE_H
#define ARBITRIX_TOKENS_SYNTAX_TEST_REFERENCE_H

#include <algorithm>
#include <cstdint>

#include "syntax_check.h"
#include "syntax_rules.h"
#include "token_seq.h"

namespace arbitrix::test {

// depth: how many brackets enclose m in the whole message.
inline std::int32_t reference_rule(const TokenSeq& m, const SyntaxRuleTable& t, std::int32_t level, Token key,
                                   std::int32_t depth = 0);

// Returns -1 when m matches, and otherwise the furthest failure over all passes. A later pass
// restarts at the word after [repeat], with one more element counted as taken by the repeat, for
// as long as the previous pass matched or failed beyond that word.
inline std::int32_t reference_pattern(const TokenSeq& m, const SyntaxRuleTable& t, const TokenSeq& pattern,
                                      std::int32_t level, std::int32_t depth = 0) {
    const std::int32_t count = m.submessage_count();
    std::int32_t best = 0;
    bool repeat = false;
    std::int32_t repeat_i = 0, repeat_j = 0;
    std::int32_t i = 0, j = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            i = repeat_i;
            j = repeat_j;
            ++repeat_i;
        }
        bool failed = false;
        std::int32_t err = 0, err_j = -1;
        while (i < count && j < pattern.length()) {
            const Token p = pattern[j];
            const bool single = m.submessage_is_single_token(i);
            const std::int32_t start = m.submessage_start(i);
            const Token token = m.get_submessage(i).first_token();
            std::int32_t fail = -1;
            const std::uint8_t cat = p.category();
            if (cat == CAT_RULE_CATEGORY) {
                // Single-token tests report a failure at start for a single token and at start - 1
                // for a bracketed element.
                if (!(single && token.category() == p.index())) fail = single ? start : start - 1;
            } else if (cat == CAT_RULE_SUB) {
                // At the nesting limit the content is never looked into, so the element fails at
                // its start just as a single token does.
                if (single || depth == SYNTAX_MAX_NESTING) {
                    fail = start;
                } else {
                    // depth + 1 because the content sits inside one more bracket; r is relative to
                    // the element, hence start + r.
                    const std::int32_t r = reference_rule(m.get_submessage(i), t, level, p, depth + 1);
                    if (r != -1) fail = start + r;
                }
            } else if (p == RULE_REPEAT) {
                ++j;
                repeat = true;
                repeat_j = j;
                repeat_i = i + 1;
                continue;
            } else if (p == RULE_ANY) {
                // [any] takes every remaining element; it is reached only while one remains, so
                // with none left the pattern fails at the end of m.
                i = count;
                ++j;
                continue;
            } else if (p == RULE_STRING) {
                // [string] takes the longest run of single text tokens, at least one, and gives
                // none back.
                if (single && token.is_text()) {
                    ++i;
                    while (i < count && m.submessage_is_single_token(i) &&
                           m.get_submessage(i).first_token().is_text()) {
                        ++i;
                    }
                    ++j;
                    continue;
                }
                fail = single ? start : start - 1;
            } else if (p == RULE_NUMBER) {
                if (!(single && token.is_number())) fail = single ? start : start - 1;
            } else if (p == RULE_PROVINCE) {
                if (!(single && token.is_province())) fail = single ? start : start - 1;
            } else if (cat == CAT_RULE_KEYWORD) {
                // Any other keyword value fails at once.
                fail = start;
            } else if (cat == CAT_RULE_TOKEN) {
                // [tokenXX] checks the element whole against rule XX at the same depth: a single
                // token as a one-token sequence, a bracketed element through enclosed().
                const TokenSeq element = single ? TokenSeq(token) : m.get_submessage(i).enclosed();
                const Token key(CAT_RULE_SUB, p.index());
                const std::int32_t r = reference_rule(element, t, level, key, depth);
                if (r != -1) fail = single ? start + r : start - 1 + r;
            } else {
                // A literal matches only a single-token element equal to it, so no bracketed
                // element matches any literal, 4000 included.
                if (!(single && token == p)) fail = single ? start : start - 1;
            }
            if (fail != -1) {
                failed = true;
                err = fail;
                err_j = j;
                break;
            }
            ++i;
            ++j;
        }
        if (!failed) {
            // Leftover elements fail at the next element's start; a start of -1 counts as no
            // failure.
            if (i != count) {
                err = m.submessage_start(i);
                err_j = j;
                failed = err != -1;
            } else if (j != pattern.length()) {
                err = m.length();
                err_j = j;
                failed = true;
            }
        }
        if (!failed) {
            best = -1;
        } else if (best != -1 && err > best) {
            best = err;
        }
        // Another pass runs only after a [repeat] and when this pass matched or failed past the
        // repeated word.
        if (!(repeat && err_j != repeat_j)) return best;
    }
}

inline std::int32_t reference_rule(const TokenSeq& m, const SyntaxRuleTable& t, std::int32_t level, Token key,
                                   std::int32_t depth) {
    // Starting at 0 means a key with no alternatives at this level fails at position 0.
    std::int32_t result = 0;
    auto [first, last] = t.alternatives(key);
    for (auto it = first; it != last; ++it) {
        // Alternatives above the press level are treated as absent.
        if (it->second.min_level > level) continue;
        const std::int32_t r = reference_pattern(m, t, it->second.pattern, level, depth);
        // Any matching alternative makes the rule match; otherwise the furthest failure wins,
        // whatever the file order.
        if (r == -1) {
            result = -1;
        } else if (result != -1) {
            result = std::max(result, r);
        }
    }
    return result;
}

}  // namespace arbitrix::test

#endif
