#include "syntax_check.h"

#include <algorithm>
#include <vector>

namespace arbitrix {

namespace {

constexpr std::int32_t MATCHED = -1;

// Matches one message against the grammar. Everything works on index ranges of the message's tokens and
// on absolute positions: a rule or pattern matched against the part [b, e) of the message reports its
// error as b plus the position inside that part, which is exactly the position in the whole message that
// the element-by-element reading of the grammar gives.
//
// A bracketed part is matched against a rule at most once per check: the result is kept, keyed by the
// part and the rule, because backtracking alternatives and repeat passes otherwise match the same nested
// element again and again (exponentially often in the nesting depth). A part of one token is cheap
// enough to match again.
//
// The recursion goes one level deeper for each bracket a [subXX] steps into, and no deeper than
// SYNTAX_MAX_NESTING; [tokenXX] stays on its element, and the rule loader refuses a grammar that could
// go round through [tokenXX] alone.

// The tables of one check; kept per thread so that a check allocates only when a message is longer
// than every message before it.
struct Scratch {
    // At an opening bracket the position of its closing bracket; at a text token the end of the run of
    // text tokens it begins.
    std::vector<std::int32_t> jump;
    // The opening brackets not yet closed while jump is built.
    std::vector<std::int32_t> open;
    // Kept results: the first entry of the part that begins at a position (-1: none), and the entries,
    // linked per position.
    struct Entry {
        std::uint16_t key;  // the rule, and whether the part is an element or a content
        std::int32_t result;
        std::int32_t next;
    };
    std::vector<std::int32_t> first;
    std::vector<Entry> entries;
};

class Matcher {
public:
    Matcher(const TokenSeq& message, const SyntaxRuleTable& table, std::int32_t level, Scratch& scratch)
        : tok_(message.data()),
          n_(message.length()),
          table_(table),
          level_(level),
          jump_(scratch.jump),
          open_(scratch.open),
          first_(scratch.first),
          entries_(scratch.entries) {}

    // Builds the bracket and text-run tables.
    void prepare() {
        jump_.assign(static_cast<std::size_t>(n_), 0);
        open_.clear();
        for (std::int32_t p = 0; p < n_; ++p) {
            if (tok_[p] == OPEN_BRACKET) {
                open_.push_back(p);
            } else if (tok_[p] == CLOSE_BRACKET) {
                jump_[open_.back()] = p;  // balanced: an opening bracket is open here
                open_.pop_back();
            }
        }
        for (std::int32_t p = n_ - 1; p >= 0; --p) {
            if (tok_[p].is_text()) jump_[p] = (p + 1 < n_ && tok_[p + 1].is_text()) ? jump_[p + 1] : p + 1;
        }
        first_.assign(static_cast<std::size_t>(n_) + 1, -1);
        entries_.clear();
        depth_ = 0;
    }

    enum Part : std::uint16_t { CONTENT = 0, ELEMENT = 0x100, WHOLE = 0x200 };

    // Every alternative of rule id visible at the level against the part [b, e).
    std::int32_t rule(std::uint8_t id, std::int32_t b, std::int32_t e, Part part) {
        // A content part is known by its first position, an element by its own; the kind tells the two
        // apart. Parts of one token or none, and the whole message, are not kept.
        const bool keep = part != WHOLE && e - b > 1;
        const std::uint16_t key = static_cast<std::uint16_t>(part | id);
        if (keep) {
            for (std::int32_t k = first_[b]; k >= 0; k = entries_[k].next) {
                if (entries_[k].key == key) return entries_[k].result;
            }
        }
        std::int32_t result = b;
        // An alternative that begins with a token the part does not begin with fails at b, where the
        // result stands already: only the others are looked at (the error is the furthest any reaches,
        // whatever their order).
        const Token lead = b == e ? END_OF_MESSAGE : tok_[b];
        for (const SyntaxRuleTable::Alternative& alt : table_.alternatives_of(id, lead)) {
            if (alt.min_level > level_) continue;
            // An alternative that begins with a token the part does not begin with fails at b, where
            // the result stands already (most alternatives of a message rule, told by one comparison).
            if (alt.length > 0 && is_literal(alt.first) &&
                (b == e || tok_[b] == OPEN_BRACKET || tok_[b] != alt.first)) {
                continue;
            }
            const std::int32_t r = pattern(alt.tokens, alt.length, b, e);
            if (r == MATCHED) {
                result = MATCHED;  // a later alternative cannot change a match
                break;
            }
            result = std::max(result, r);
        }
        if (keep) {
            entries_.push_back(Scratch::Entry{key, result, first_[b]});
            first_[b] = static_cast<std::int32_t>(entries_.size()) - 1;
        }
        return result;
    }

    // The top-level elements of [b, e) against the pattern of plen tokens (-1: no message). A pattern
    // with [repeat] is matched in passes: each pass after the first starts one element further at the
    // pattern token after [repeat], for as long as the passes fail there.
    std::int32_t pattern(const Token* pat, std::int32_t plen, std::int32_t b, std::int32_t e) {
        std::int32_t best = b;
        Repeat repeat{false, b, 0};
        std::int32_t i = b;
        std::int32_t j = 0;
        for (bool first = true;; first = false) {
            if (!first) {
                i = repeat.i;
                j = repeat.j;
                repeat.i = next(repeat.i, e);
            }
            // Only a pattern ending in [repeat] gets here past the last element, after a pass that
            // matched, which has returned already.
            if (i > e) return MATCHED;
            const PassEnd end = pass(pat, plen, i, j, e, repeat);
            if (end.err == MATCHED) return MATCHED;  // later passes cannot undo a match
            best = std::max(best, end.err);
            if (!repeat.on || end.j == repeat.j) return best;
        }
    }

private:
    // Where the passes of a pattern with [repeat] go on: the element and the pattern token after it.
    struct Repeat {
        bool on;
        std::int32_t i;
        std::int32_t j;
    };
    // Where a pass stopped: the error position (MATCHED: none) and the pattern token it stopped at.
    struct PassEnd {
        std::int32_t err;
        std::int32_t j;
    };
    // One element against one pattern token: the error position (MATCHED: none) and where the next
    // element starts.
    struct Step {
        std::int32_t fail;
        std::int32_t next;
    };

    // One pass: the elements from i on against the pattern tokens from j on, then the counts of both.
    PassEnd pass(const Token* pat, std::int32_t plen, std::int32_t i, std::int32_t j, std::int32_t e, Repeat& repeat) {
        while (i < e && j < plen) {
            if (pat[j] == RULE_REPEAT) {
                ++j;
                repeat = Repeat{true, end_of(i), j};
                continue;
            }
            const Step step = element(pat[j], i, e);
            if (step.fail != MATCHED) return PassEnd{step.fail, j};
            i = step.next;
            ++j;
        }
        if (i != e) return PassEnd{start_of(i), j};  // an element too many
        if (j != plen) return PassEnd{e, j};         // an element too few
        return PassEnd{MATCHED, j};
    }

    // Element i of the part ending at e against the pattern token t (not [repeat]).
    Step element(Token t, std::int32_t i, std::int32_t e) {
        const std::uint8_t x = t.index();
        const bool one = tok_[i] != OPEN_BRACKET;
        std::int32_t fail = MATCHED;
        switch (t.category()) {
            case CAT_RULE_CATEGORY:
                if (!one || tok_[i].category() != x) fail = i;
                break;
            case CAT_RULE_SUB:
                fail = sub_element(x, i, one);
                break;
            case CAT_RULE_KEYWORD:
                return keyword(t, i, e, one);
            case CAT_RULE_TOKEN:
                fail = rule(x, i, end_of(i), ELEMENT);
                break;
            default:  // a literal token
                if (!one || tok_[i] != t) fail = i;
                break;
        }
        return Step{fail, end_of(i)};
    }

    // [subXX]: the content of the bracketed element at i against rule id, one bracket deeper.
    std::int32_t sub_element(std::uint8_t id, std::int32_t i, bool one) {
        if (one) return i;
        if (depth_ == SYNTAX_MAX_NESTING) return i + 1;  // not looked into: fails at its first inner token
        ++depth_;
        const std::int32_t r = rule(id, i + 1, jump_[i], CONTENT);
        --depth_;
        return r;
    }

    // [any], [string], [number], [province], or a keyword with no meaning, which never matches.
    Step keyword(Token t, std::int32_t i, std::int32_t e, bool one) const {
        if (t == RULE_ANY) return Step{MATCHED, e};
        if (t == RULE_STRING) {
            if (one && tok_[i].is_text()) return Step{MATCHED, std::min(jump_[i], e)};
            return Step{i, i};
        }
        std::int32_t fail = MATCHED;
        if (t == RULE_NUMBER) {
            if (!one || !tok_[i].is_number()) fail = i;
        } else if (t == RULE_PROVINCE) {
            if (!one || !tok_[i].is_province()) fail = i;
        } else {
            fail = start_of(i);
        }
        return Step{fail, end_of(i)};
    }

    // A pattern token that an element matches by being that token.
    static bool is_literal(Token t) {
        const std::uint8_t c = t.category();
        return c != CAT_RULE_CATEGORY && c != CAT_RULE_SUB && c != CAT_RULE_KEYWORD && c != CAT_RULE_TOKEN;
    }

    // For a bracketed element its opening bracket stands at i; an element with any other first token is
    // that one token.
    std::int32_t end_of(std::int32_t i) const { return tok_[i] == OPEN_BRACKET ? jump_[i] + 1 : i + 1; }
    std::int32_t start_of(std::int32_t i) const { return tok_[i] == OPEN_BRACKET ? i + 1 : i; }
    std::int32_t next(std::int32_t i, std::int32_t e) const { return i < e ? end_of(i) : i + 1; }

    const Token* tok_;
    std::int32_t n_;
    const SyntaxRuleTable& table_;
    std::int32_t level_;
    std::vector<std::int32_t>& jump_;
    std::vector<std::int32_t>& open_;
    std::vector<std::int32_t>& first_;
    std::vector<Scratch::Entry>& entries_;
    // How many brackets enclose the part being matched.
    std::int32_t depth_ = 0;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

}  // namespace

std::int32_t check_message_syntax(const TokenSeq& message, std::int32_t level) {
    return check_message_syntax(message, SyntaxRuleTable::instance(), level);
}

std::int32_t check_message_syntax(const TokenSeq& message, const SyntaxRuleTable& table, std::int32_t level) {
    return match_rule(message, table, level, ROOT_RULE);
}

std::int32_t match_rule(const TokenSeq& message, const SyntaxRuleTable& table, std::int32_t level, Token key) {
    if (message.length() < 0) return 0;
    if (key.category() != RULE_SUB.category()) return 0;  // no rule has such a key
    Matcher m(message, table, level, scratch());
    m.prepare();
    return m.rule(key.index(), 0, message.length(), Matcher::WHOLE);
}

std::int32_t match_pattern(const TokenSeq& message, const SyntaxRuleTable& table, const TokenSeq& pattern,
                           std::int32_t level) {
    if (message.length() < 0) return 0;
    Matcher m(message, table, level, scratch());
    m.prepare();
    return m.pattern(pattern.data(), pattern.length(), 0, message.length());
}

}  // namespace arbitrix
