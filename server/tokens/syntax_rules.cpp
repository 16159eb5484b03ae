/*
 * Reads the rule file's lines into a multimap of alternatives keyed by rule, then lays them out
 * for fast checking. parse_line splits a line into a hex rule id, a decimal level and pattern
 * words, and word_token turns each word into a literal token or a rule pseudo-token. load_lines
 * collects the rules and calls build_index, which copies every pattern into one contiguous block
 * and groups each rule's alternatives by their first literal token. It then calls
 * find_token_cycle, and a cycle refuses the whole grammar. Each load clears the table first, so a
 * failed load leaves it empty; one process-wide table is created lazily by instance() or
 * load_instance().
 */
#include "syntax_rules.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "line_file.h"

namespace arbitrix {

// Created on first use by instance() or load_instance(); nothing here deletes it.
SyntaxRuleTable* SyntaxRuleTable::syntax_rule_table = nullptr;

namespace {

constexpr std::size_t MAX_WORD = 20;

// These are the six characters isspace accepts in the C locale, tested directly so that no locale
// changes what separates words; "\r" is among them, so a CRLF line ending leaves no stray word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void skip_space(std::string_view s, std::size_t& p) {
    while (p < s.size() && is_space(s[p])) ++p;
}

// A ";" ends a line's content just as the end of the text does, so everything after it is a
// comment.
bool at_end(std::string_view s, std::size_t p) { return p >= s.size() || s[p] == ';'; }

// A word runs to the next whitespace, ";" or the end, and is at most MAX_WORD characters long; the
// characters after the twentieth start the next item.
std::string_view read_word(std::string_view s, std::size_t& p) {
    // Empty only when p already sits on a blank, a ";" or the end; parse_line's at_end checks
    // catch those cases.
    const std::size_t begin = p;
    while (p < s.size() && !is_space(s[p]) && s[p] != ';' && p - begin < MAX_WORD) ++p;
    return s.substr(begin, p - begin);
}

// The text read as strtol reads it with base 16 (leading blanks, a sign, "0x", digits up to the first
// that is none; 0 when there is none). False when the value does not fit a long.
bool read_hex(std::string_view text, long& value) {
    // strtol needs a terminated string, which a string_view does not give, hence the copy.
    const std::string copy(text);
    // strtol reports overflow only through errno (returning LONG_MAX or LONG_MIN), so errno is
    // reset first to keep a stale ERANGE from refusing a good number.
    errno = 0;
    value = std::strtol(copy.c_str(), nullptr, 16);
    return errno != ERANGE;
}

// Only word's characters are folded, so prefix must be given in lower case; "[Cat41]" starts with
// "[cat".
bool starts_with_nocase(std::string_view word, std::string_view prefix) {
    if (word.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Cast to unsigned char because tolower of a negative char value is undefined.
        if (std::tolower(static_cast<unsigned char>(word[i])) != prefix[i]) return false;
    }
    return true;
}

// The size check keeps a longer word such as "[repeat]x" from matching "[repeat]".
bool equals_nocase(std::string_view word, std::string_view lower) {
    return word.size() == lower.size() && starts_with_nocase(word, lower);
}

// Two upper-case hex digits of the low byte: 5 gives "05" and 0x1F gives "1F"; these are the rule
// ids in a cycle's text.
std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
    return buf;
}

// One pattern word as a token. False (with error) for a rule number above FF.
bool word_token(std::string_view word, const TokenNameTable& names, Token& token, std::string& error) {
    if (!word.empty() && word[0] == '[') {
        struct Numbered {
            std::string_view prefix;
            std::uint16_t base;
        };
        // The number after the prefix goes into the low byte of the base token, so [cat41] gives
        // RULE_CATEGORY.value | 0x41.
        static constexpr Numbered numbered[] = {{"[cat", RULE_CATEGORY.value}, {"[sub", RULE_SUB.value}};
        static constexpr std::pair<std::string_view, Token> whole[] = {{"[repeat]", RULE_REPEAT},
                                                                       {"[any]", RULE_ANY},
                                                                       {"[string]", RULE_STRING},
                                                                       {"[number]", RULE_NUMBER},
                                                                       {"[province]", RULE_PROVINCE}};
        auto numbered_token = [&](std::string_view prefix, std::uint16_t base) {
            long n = 0;
            // Whatever follows the prefix is read as strtol reads it: [sub] reads as 00,
            // [cat41][cat42] as 41, and [token-1] as -1, which is refused.
            if (!read_hex(word.substr(prefix.size()), n) || n < 0 || n > 0xFF) {
                error = "the number in " + std::string(word) + " is outside 00 to FF";
                return false;
            }
            // n is 00 to FF here, so the OR fills only the index byte and leaves the category
            // intact.
            token = Token(static_cast<std::uint16_t>(base | n));
            return true;
        };
        for (const auto& entry : numbered) {
            if (starts_with_nocase(word, entry.prefix)) return numbered_token(entry.prefix, entry.base);
        }
        for (const auto& [name, value] : whole) {
            if (equals_nocase(word, name)) {
                token = value;
                return true;
            }
        }
        // Tried after the whole keywords; as with [cat and [sub, no keyword shares this prefix, so
        // the order of the checks changes no result.
        if (starts_with_nocase(word, "[token")) return numbered_token("[token", RULE_TOKEN.value);
        // An unrecognised bracket word, such as [bogus] or [repeat without its closing bracket, is
        // not refused; it gets the same token as any other unknown word and the line still loads.
        token = END_OF_MESSAGE;
        return true;
    }
    // Three characters: a name from the given table, matched as the table stores it, so "nme" is
    // not NME; an unknown name gives END_OF_MESSAGE.
    if (word.size() == 3) {
        if (!names.find_token(word, token)) token = END_OF_MESSAGE;
        return true;
    }
    // Four characters: a raw token value in hex. read_hex's result is ignored because four
    // characters cannot overflow a long; "zzzz" has no hex digit and reads as 0, and "-001" reads
    // as -1, which the mask turns into 0xFFFF.
    if (word.size() == 4) {
        long v = 0;
        read_hex(word, v);
        token = Token(static_cast<std::uint16_t>(static_cast<unsigned long>(v) & 0xFFFFu));
        return true;
    }
    // Words of any other length, such as AB or NMEOBS, are kept as END_OF_MESSAGE rather than
    // refused.
    token = END_OF_MESSAGE;
    return true;
}

}  // namespace

// Gives nothing for blank and comment lines and for a line holding only an id, refused with a
// message when a number is out of range, and otherwise the rule with its key, level and pattern
// tokens.
SyntaxRuleTable::ParsedLine SyntaxRuleTable::parse_line(std::string_view s, const TokenNameTable& names) {
    ParsedLine out;
    std::size_t p = 0;

    // Rule id.
    skip_space(s, p);
    const std::string_view id_word = read_word(s, p);
    skip_space(s, p);
    // This check comes before the id is validated, so a lone out-of-range id such as "100" defines
    // nothing instead of being refused.
    if (at_end(s, p)) return out;
    long id = 0;
    // Hex as strtol reads it: "1x" gives 01 and "ff" gives FF, while "-1", "100" and a value
    // beyond a long's range are refused.
    if (!read_hex(id_word, id) || id < 0 || id > 0xFF) {
        out.kind = LineKind::refused;
        out.error = "rule id " + std::string(id_word) + " is outside 00 to FF";
        return out;
    }
    // The id fills the low byte of RULE_SUB: id 0A gives RULE_SUB.value | 0x0A.
    out.key = Token(static_cast<std::uint16_t>(RULE_SUB.value | id));

    // Minimum level: everything up to the first digit, "-" or ";" is passed over.
    while (p < s.size() && !std::isdigit(static_cast<unsigned char>(s[p])) && s[p] != '-' && s[p] != ';') ++p;
    // Only a "-" directly before the digits counts as a sign; "- NME" gives level 0, since -0 is
    // 0.
    bool negative = false;
    if (p < s.size() && s[p] == '-') {
        negative = true;
        ++p;
    }
    long long level = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
        // Accumulation stops once level reaches INT_MAX while the remaining digits are still
        // consumed, so level stays below about ten times INT_MAX, which a long long holds. The
        // clamp below turns 99999999999 into INT_MAX, and its negative into -INT_MAX.
        if (level < INT_MAX) level = level * 10 + (s[p] - '0');
        ++p;
    }
    if (level > INT_MAX) level = INT_MAX;
    out.rule.min_level = static_cast<std::int32_t>(negative ? -level : level);
    skip_space(s, p);

    // Pattern.
    std::vector<Token> pattern;
    // After skip_space and a false at_end, the next character is neither blank nor ";", so every
    // word read here is non-empty and the loop always advances.
    while (!at_end(s, p)) {
        const std::string_view word = read_word(s, p);
        Token t;
        // One bad word refuses the whole line; the tokens already collected are dropped.
        if (!word_token(word, names, t, out.error)) {
            out.kind = LineKind::refused;
            return out;
        }
        pattern.push_back(t);
        skip_space(s, p);
    }
    // A pattern whose literal brackets do not balance is kept as no message; it never matches.
    out.rule.pattern.set_tokens(pattern.data(), static_cast<std::int32_t>(pattern.size()));
    out.kind = LineKind::rule;
    return out;
}

// Only the first call creates and loads; the outcome is kept only in last_load_result, and later
// calls never reload.
SyntaxRuleTable& SyntaxRuleTable::instance() {
    if (syntax_rule_table == nullptr) {
        syntax_rule_table = new SyntaxRuleTable();
        syntax_rule_table->load_file(SYNTAX_RULE_FILE);
    }
    return *syntax_rule_table;
}

SyntaxLoadResult SyntaxRuleTable::load_instance(const std::string& path) {
    // Unlike instance(), creating the table here does not first load SYNTAX_RULE_FILE; only path
    // is read.
    if (syntax_rule_table == nullptr) syntax_rule_table = new SyntaxRuleTable();
    return syntax_rule_table->load_file(path);
}

// last_result_ is left alone here; the load functions set it after clearing.
void SyntaxRuleTable::clear() {
    rules_.clear();
    for (auto& v : by_rule_) v.clear();
    for (auto& v : by_rule_unled_) v.clear();
    for (auto& v : by_rule_led_) v.clear();
    pattern_tokens_.clear();
}

SyntaxLoadResult SyntaxRuleTable::load_file(const std::string& path, const TokenNameTable& names) {
    std::vector<std::string> lines;
    // A file that cannot be read empties the table rather than keeping the previous rules.
    if (!read_line_file(path, lines)) {
        clear();
        last_result_ = SyntaxLoadResult{false, {"Couldn't open the syntax rules file " + path}};
        return last_result_;
    }
    return load_lines(lines, path, names);
}

SyntaxLoadResult SyntaxRuleTable::load_lines(const std::vector<std::string>& lines, std::string_view source,
                                             const TokenNameTable& names) {
    clear();
    SyntaxLoadResult result;
    result.ok = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ParsedLine parsed = parse_line(lines[i], names);
        if (parsed.kind == LineKind::rule) {
            // multimap::emplace places an equal key after those already present, which keeps a
            // rule's alternatives in file order; duplicate lines are all kept.
            rules_.emplace(parsed.key, std::move(parsed.rule));
        } else if (parsed.kind == LineKind::refused) {
            result.errors.push_back(std::string(source) + " line " + std::to_string(i + 1) + ": " + parsed.error +
                                    "; line ignored");
        }
    }
    // Must come before the cycle search, which reads by_rule_.
    build_index();
    const std::string cycle = find_token_cycle();
    if (!cycle.empty()) {
        // A cycle voids even the lines that loaded; errors from refused lines stay in the list
        // ahead of the cycle message.
        clear();
        result.ok = false;
        // The cycle text begins with the rule on which the cycle closes, so "05 -> 06 -> 07 -> 05"
        // names rule 05.
        result.errors.push_back(std::string(source) + ": rule " + cycle.substr(0, 2) +
                                " reaches itself through [token] without consuming anything (" + cycle +
                                "); no rules loaded");
    }
    last_result_ = result;
    return result;
}

void SyntaxRuleTable::build_index() {
    for (auto& v : by_rule_) v.clear();
    // The patterns are copied into one block, reserved whole so that it never moves: a check then
    // reads a few lines of memory for the patterns it looks at, not one allocation each.
    std::size_t total = 0;
    // A pattern with no message has length -1, hence the max with 0; patterns of 3, -1 and 2
    // tokens reserve 5.
    for (const auto& entry : rules_) total += static_cast<std::size_t>(std::max(entry.second.pattern.length(), 0));
    pattern_tokens_.clear();
    pattern_tokens_.reserve(total);
    for (const auto& [key, rule] : rules_) {
        const std::int32_t length = rule.pattern.length();
        const Token* tokens = rule.pattern.data();
        // An empty or unbalanced pattern keeps the pointer into its own TokenSeq; the loops over
        // tokens stop at once for a length of 0 or -1.
        if (length > 0) {
            const std::size_t at = pattern_tokens_.size();
            pattern_tokens_.insert(pattern_tokens_.end(), tokens, tokens + length);
            // Repointed into the shared block; because of the earlier reserve, later inserts do
            // not reallocate, so the pointers taken for earlier rules stay valid.
            tokens = pattern_tokens_.data() + at;
        }
        // rules_ iterates by key and, within a key, in insertion order, so each by_rule_ slot
        // keeps file order.
        by_rule_[key.index()].push_back(
            Alternative{rule.min_level, length, tokens, length > 0 ? tokens[0] : END_OF_MESSAGE});
    }
    for (std::size_t id = 0; id < by_rule_.size(); ++id) {
        by_rule_unled_[id].clear();
        by_rule_led_[id].clear();
        std::vector<Token> leads;
        for (const Alternative& alt : by_rule_[id]) {
            // An alternative is led when its first token is a literal. Empty, unbalanced and
            // pseudo-token-first alternatives can suit a part with any first token, so they go to
            // the unled list.
            if (alt.length > 0 && !alt.first.is_rule_pseudo_token()) {
                leads.push_back(alt.first);
            } else {
                by_rule_unled_[id].push_back(alt);
            }
        }
        // Sorted and deduplicated by value so that alternatives_of can binary-search by_rule_led_;
        // the leads NME, OBS, NME become NME, OBS.
        std::sort(leads.begin(), leads.end(), [](Token a, Token b) { return a.value < b.value; });
        leads.erase(std::unique(leads.begin(), leads.end()), leads.end());
        for (const Token lead : leads) {
            std::vector<Alternative> matching;
            // Each lead's list mixes the unled alternatives with those led by this token, in file
            // order, so one list holds every candidate for a part starting with it.
            for (const Alternative& alt : by_rule_[id]) {
                const bool led = alt.length > 0 && !alt.first.is_rule_pseudo_token();
                if (!led || alt.first == lead) matching.push_back(alt);
            }
            by_rule_led_[id].emplace_back(lead, std::move(matching));
        }
    }
}

const std::vector<SyntaxRuleTable::Alternative>& SyntaxRuleTable::alternatives_of(std::uint8_t id,
                                                                                  Token first) const noexcept {
    const auto& led = by_rule_led_[id];
    // A part starting with a bracket gets only the unled list, even when an alternative begins
    // with the literal 4000: in the reference matcher a literal matches only a single-token
    // element, and a bracketed element is not one.
    if (first == OPEN_BRACKET) return by_rule_unled_[id];
    // Binary search over the sorted leads; a first token that no alternative begins with falls
    // back to the unled list.
    const auto found = std::lower_bound(led.begin(), led.end(), first,
                                        [](const auto& entry, Token t) { return entry.first.value < t.value; });
    return found != led.end() && found->first == first ? found->second : by_rule_unled_[id];
}

std::string SyntaxRuleTable::find_token_cycle() const {
    // Rule X leads to rule Y without consuming when an alternative of X has [tokenY] where nothing
    // before it has taken an element: at its start, or after [repeat] words only. A cycle of such steps
    // would hand the same element round for ever.
    std::array<std::vector<std::uint8_t>, 256> next;
    // Press levels are ignored, so an alternative at any level counts. One edge is added per such
    // alternative, duplicates included.
    for (unsigned x = 0; x < 256; ++x) {
        for (const Alternative& alt : by_rule_[x]) {
            for (std::int32_t j = 0; j < alt.length; ++j) {
                const Token t = alt.tokens[j];
                // [repeat] consumes nothing itself, so the scan looks past it to the word that
                // follows.
                if (t == RULE_REPEAT) continue;
                if (t.category() == RULE_TOKEN.category()) next[x].push_back(t.index());
                // Any other first word ends the scan: a literal or [subXX] takes an element or
                // looks inside a bracket, which leaves a smaller part.
                break;
            }
        }
    }
    // Depth-first search with colours; the path on the stack gives the cycle's text.
    std::array<std::uint8_t, 256> colour{};  // 0 unseen, 1 on the path, 2 done
    // Each entry holds a rule and the index of its next edge to follow, in place of recursion.
    std::vector<std::pair<std::uint8_t, std::size_t>> stack;
    for (unsigned root = 0; root < 256; ++root) {
        if (colour[root] != 0) continue;
        stack.push_back({static_cast<std::uint8_t>(root), 0});
        colour[root] = 1;
        while (!stack.empty()) {
            // These references are used only before the push_back below, which may reallocate; k
            // is advanced before that happens.
            auto& [x, k] = stack.back();
            if (k == next[x].size()) {
                colour[x] = 2;
                stack.pop_back();
                continue;
            }
            const std::uint8_t y = next[x][k++];
            // An edge to a rule still on the path closes a cycle. The text starts at that rule's
            // place on the stack, so for 00 -> 05 with 05 -> 05 the lead-in is dropped and the
            // result is "05 -> 05".
            if (colour[y] == 1) {
                std::string text;
                std::size_t from = 0;
                while (stack[from].first != y) ++from;
                for (std::size_t s = from; s < stack.size(); ++s) text += hex2(stack[s].first) + " -> ";
                return text + hex2(y);
            }
            // A rule coloured 2 has no cycle through it, so it is not searched again.
            if (colour[y] == 0) {
                colour[y] = 1;
                stack.push_back({y, 0});
            }
        }
    }
    // No cycle was found among all 256 rules.
    return {};
}

}  // namespace arbitrix
