// The message grammar: the rule file server_language.txt and the rule table read from it.
#ifndef ARBITRIX_TOKENS_SYNTAX_RULES_H
#define ARBITRIX_TOKENS_SYNTAX_RULES_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "token.h"
#include "token_names.h"
#include "token_seq.h"

namespace arbitrix {

// Pseudo-tokens of the rule patterns (the CAT_RULE_ categories); no protocol message uses them.
inline constexpr Token RULE_CATEGORY{CAT_RULE_CATEGORY, 0};  // | XX: one token of category XX
inline constexpr Token RULE_SUB{CAT_RULE_SUB, 0};           // | XX: one bracketed element whose content matches rule XX
inline constexpr Token RULE_REPEAT{CAT_RULE_KEYWORD, 0};    // the pattern token after it may match several elements
inline constexpr Token RULE_ANY{CAT_RULE_KEYWORD, 1};       // the rest of the message
inline constexpr Token RULE_STRING{CAT_RULE_KEYWORD, 2};    // a run of text tokens
inline constexpr Token RULE_NUMBER{CAT_RULE_KEYWORD, 3};    // one number token
inline constexpr Token RULE_PROVINCE{CAT_RULE_KEYWORD, 4};  // one province token
inline constexpr Token RULE_TOKEN{CAT_RULE_TOKEN, 0};  // | XX: one element, bracketed or not, matching rule XX whole

// The key of rule XX is RULE_SUB | XX; rule 00 is the root every message is checked against.
inline constexpr Token ROOT_RULE = RULE_SUB;

// The rule file, read from the working directory.
inline constexpr const char* SYNTAX_RULE_FILE = "server_language.txt";

// One alternative of a rule.
struct SyntaxRule {
    TokenSeq pattern;        // literal tokens and pseudo-tokens; no message when its brackets do not balance
    std::int32_t min_level;  // the lowest press level at which the alternative is considered
};

// What loading the rules gave. ok is false when the file could not be opened or its grammar was
// refused as a whole (a rule reaching itself through [tokenXX] without consuming anything); the table is
// then empty and the server must not start. Refused lines (a rule id or XX above FF) are listed in errors
// and left out, and the rest of the file still loads with ok true.
struct SyntaxLoadResult {
    bool ok = false;
    std::vector<std::string> errors;  // one line per problem, in file order; for the error log
};

// The grammar: every alternative of every rule, keyed by rule, in file order within a rule.
//
// Line format (one alternative per line; ";" starts a comment; blank and comment lines, and a line with
// only a rule id, define nothing):
//     <rule id, hex 00 to FF> <minimum press level, decimal, may be negative> <pattern word> ...
// A pattern word is a three-letter token name (case-sensitive, as the name table has it), a token value
// of four hexadecimal digits (4000 and 4001 are the brackets), or one of [catXX] [subXX] [tokenXX]
// [repeat] [any] [string] [number] [province] (any case). Words are at most 20 characters; any other
// word stands for the token 0x5FFF.
class SyntaxRuleTable {
public:
    using Rules = std::multimap<Token, SyntaxRule>;

    // An alternative as the checker walks it: the pattern's tokens (length -1: the pattern holds no
    // message), its level, and its first token kept beside them (END_OF_MESSAGE when it has none), so
    // that passing over the alternatives that begin with another token reads none of their patterns.
    struct Alternative {
        std::int32_t min_level;
        std::int32_t length;
        const Token* tokens;
        Token first;
    };

    // The process's table. The first call creates it; when load_instance has not been called before, that
    // first call reads SYNTAX_RULE_FILE (see last_load_result for what came of it).
    static SyntaxRuleTable& instance();
    // Creates the process's table if need be and (re)loads it from path. The server calls this at
    // start-up, once the variant's names are in the name table, and ends the start-up when it fails.
    static SyntaxLoadResult load_instance(const std::string& path = SYNTAX_RULE_FILE);

    // An empty table (every message fails at position 0). Tables other than instance() are for tests and
    // tools.
    SyntaxRuleTable() = default;
    // Alternatives point into the stored patterns, so a table is neither copied nor moved.
    SyntaxRuleTable(const SyntaxRuleTable&) = delete;
    SyntaxRuleTable& operator=(const SyntaxRuleTable&) = delete;

    // Replaces the rules by those of the file at path; three-letter words are looked up in names.
    SyntaxLoadResult load_file(const std::string& path, const TokenNameTable& names = TokenNameTable::instance());
    // Replaces the rules by those of the given lines; source names them in error lines.
    SyntaxLoadResult load_lines(const std::vector<std::string>& lines, std::string_view source,
                                const TokenNameTable& names = TokenNameTable::instance());

    const SyntaxLoadResult& last_load_result() const noexcept { return last_result_; }

    // Every alternative, by key (RULE_SUB | id), in file order within a key.
    const Rules& rules() const noexcept { return rules_; }
    std::pair<Rules::const_iterator, Rules::const_iterator> alternatives(Token key) const {
        return rules_.equal_range(key);
    }
    // The alternatives of rule id, in file order.
    const std::vector<Alternative>& alternatives_of(std::uint8_t id) const noexcept { return by_rule_[id]; }
    // Those of them a part that begins with the token first can match (first END_OF_MESSAGE: an empty
    // part): the alternatives that begin with no literal token, and, when first is no bracket, those
    // that begin with first itself; in file order. An alternative left out fails at the part's start.
    const std::vector<Alternative>& alternatives_of(std::uint8_t id, Token first) const noexcept;
    bool empty() const noexcept { return rules_.empty(); }

    // What one line of the rule file holds.
    enum class LineKind { nothing, rule, refused };
    struct ParsedLine {
        LineKind kind = LineKind::nothing;
        Token key;  // RULE_SUB | id, for a rule
        SyntaxRule rule{TokenSeq(), 0};
        std::string error;  // why the line was refused
    };
    static ParsedLine parse_line(std::string_view line, const TokenNameTable& names);

private:
    void clear();
    void build_index();
    // A rule that reaches itself through [tokenXX] without consuming anything, as "05 -> 07 -> 05";
    // empty when there is none.
    std::string find_token_cycle() const;

    Rules rules_;
    std::array<std::vector<Alternative>, 256> by_rule_;
    // By rule: the alternatives that begin with no literal token, and for each literal token an
    // alternative begins with, those together with the ones that begin with it, sorted by the token.
    std::array<std::vector<Alternative>, 256> by_rule_unled_;
    std::array<std::vector<std::pair<Token, std::vector<Alternative>>>, 256> by_rule_led_;
    // The tokens of every pattern in one block, which the alternatives point into.
    std::vector<Token> pattern_tokens_;
    SyntaxLoadResult last_result_;

    static SyntaxRuleTable* syntax_rule_table;
};

}  // namespace arbitrix

#endif
