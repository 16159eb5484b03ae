// The message syntax checker, fed raw token messages at the press levels the server offers, against the
// shipped grammar (loaded once from the data folder) or, in the second mode, against a grammar made of
// the input's own lines.
//
// Every result is compared with a plain reading of the grammar that matches element by element, copying
// elements and trying every alternative and every repeat pass in full, as slow as it is obvious, and
// never looking into an element inside SYNTAX_MAX_NESTING brackets (it fails at its first inner token).
// The checker must give exactly its result; only messages too costly for the plain reading are left to
// the checker alone, which must then still give a position inside the message.
//
// Input, byte 0:
//   bits 0-3     the press level
//   bit 6        the message's tokens are one byte each, words of the protocol's vocabulary (see
//                vocabulary_tokens); else two bytes each in host order
//   bit 7 clear  the shipped grammar; the rest are the message's tokens
//   bit 7 set    the rest is rule-file text up to the first NUL byte, then the message's tokens; the
//                text is also written to a file and read back through the rule file reader
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "fuzz_support.h"
#include "syntax_check.h"
#include "syntax_rules.h"
#include "token.h"
#include "token_seq.h"

namespace arbitrix::fuzz {
namespace {

// The press levels of levels.txt, the level of clients that hold no power, and a few beyond.
constexpr std::int32_t LEVELS[16] = {-1, 0, 10, 20, 30, 40, 50, 60, 80, 100, 110, 120, 130, 8000, 5, -2};

// The plain reading of the grammar. Gives up (valid cleared) when it recurses too deep or works too
// long; the result is then not compared.
class Reference {
public:
    Reference(const SyntaxRuleTable& table, std::int32_t level) : table_(table), level_(level) {}

    bool valid = true;

    std::int32_t rule(const TokenSeq& message, Token key) {
        if (!enter()) return 0;
        std::int32_t result = 0;
        const auto [begin, end] = table_.alternatives(key);
        for (auto it = begin; it != end && valid; ++it) {
            if (it->second.min_level > level_) continue;
            const std::int32_t r = pattern(message, it->second.pattern);
            if (r == -1)
                result = -1;
            else if (result != -1)
                result = std::max(result, r);
        }
        --depth_;
        return result;
    }

private:
    static constexpr int MAX_DEPTH = 200;
    static constexpr long MAX_STEPS = 200000;

    bool enter() {
        if (++depth_ > MAX_DEPTH || ++steps_ > MAX_STEPS) valid = false;
        if (!valid) --depth_;
        return valid;
    }

    static bool is_category_single(const TokenSeq& m, std::int32_t i, Token& token) {
        if (!m.submessage_is_single_token(i)) return false;
        token = m.get_submessage(i).first_token();
        return true;
    }

    std::int32_t pattern(const TokenSeq& m, const TokenSeq& p) {
        std::int32_t best = 0;
        bool repeat = false;
        std::int32_t repeat_i = 0;
        std::int32_t repeat_j = 0;
        bool first_pass = true;
        const std::int32_t count = m.submessage_count();
        const std::int32_t plen = p.length();
        for (;;) {
            if (!valid || ++steps_ > MAX_STEPS) {
                valid = false;
                return 0;
            }
            std::int32_t i = 0;
            std::int32_t j = 0;
            if (!first_pass) {
                i = repeat_i;
                j = repeat_j;
                ++repeat_i;
            }
            first_pass = false;
            bool failed = false;
            std::int32_t error = -1;
            std::int32_t err_j = -1;
            while (i < count && j < plen && !failed) {
                const Token t = p[j];
                const bool single = m.submessage_is_single_token(i);
                const std::int32_t start = m.submessage_start(i);
                Token e;
                const bool has_token = is_category_single(m, i, e);
                const std::int32_t plain_error = single ? start : start - 1;
                auto fail_at = [&](std::int32_t position) {
                    failed = true;
                    error = position;
                    err_j = j;
                };
                const std::uint8_t high = t.category();
                if (high == 0x58) {
                    if (has_token && e.category() == t.index())
                        ++i, ++j;
                    else
                        fail_at(plain_error);
                } else if (high == 0x59) {
                    if (single || nesting_ == SYNTAX_MAX_NESTING) {
                        fail_at(start);
                    } else {
                        ++nesting_;
                        const std::int32_t r = rule(m.get_submessage(i), t);
                        --nesting_;
                        if (!valid) return 0;
                        if (r == -1)
                            ++i, ++j;
                        else
                            fail_at(start + r);
                    }
                } else if (t == RULE_REPEAT) {
                    ++j;
                    repeat = true;
                    repeat_j = j;
                    repeat_i = i + 1;
                } else if (t == RULE_ANY) {
                    i = count;
                    ++j;
                } else if (t == RULE_STRING) {
                    if (has_token && e.is_text()) {
                        ++i;
                        Token next;
                        while (i < count && is_category_single(m, i, next) && next.is_text()) ++i;
                        ++j;
                    } else {
                        fail_at(plain_error);
                    }
                } else if (t == RULE_NUMBER) {
                    if (has_token && e.is_number())
                        ++i, ++j;
                    else
                        fail_at(plain_error);
                } else if (t == RULE_PROVINCE) {
                    if (has_token && e.is_province())
                        ++i, ++j;
                    else
                        fail_at(plain_error);
                } else if (high == 0x5A) {
                    fail_at(start);
                } else if (high == 0x5B) {
                    const TokenSeq element = single ? m.get_submessage(i) : m.get_submessage(i).enclosed();
                    const std::int32_t r = rule(element, Token(static_cast<std::uint16_t>(0x5900 | t.index())));
                    if (!valid) return 0;
                    if (r == -1)
                        ++i, ++j;
                    else
                        fail_at(plain_error + r);
                } else {
                    if (has_token && e == t)
                        ++i, ++j;
                    else
                        fail_at(plain_error);
                }
            }
            if (!failed) {
                if (i != count) {
                    error = m.submessage_start(i);
                    err_j = j;
                } else if (j != plen) {
                    error = m.length();
                    err_j = j;
                }
            }
            if (error == -1)
                best = -1;
            else if (best != -1)
                best = std::max(best, error);
            if (!(repeat && err_j != repeat_j)) return best;
        }
    }

    const SyntaxRuleTable& table_;
    std::int32_t level_;
    int depth_ = 0;
    int nesting_ = 0;  // the brackets around the message being matched
    long steps_ = 0;
};

void check_against_reference(const TokenSeq& message, const SyntaxRuleTable& table, std::int32_t level,
                             std::int32_t result) {
    require(result == -1 || (result >= 0 && result <= message.length()),
            "a syntax error lies inside the message or at its end");
    Reference reference(table, level);
    const std::int32_t expected = reference.rule(message, ROOT_RULE);
    if (reference.valid && expected != result) {
        std::fprintf(stderr, "level %d: checker %d, plain reading %d: %s\n", level, result, expected,
                     message.to_text().c_str());
        fail("the checker and the plain reading of the grammar disagree");
    }
}

const SyntaxRuleTable& shipped_grammar() {
    static const SyntaxRuleTable& table = []() -> const SyntaxRuleTable& {
        const std::string path = data_dir() + "/server_language.txt";
        const SyntaxLoadResult result = SyntaxRuleTable::load_instance(path);
        if (!result.ok || SyntaxRuleTable::instance().empty()) {
            std::fprintf(stderr, "cannot load the grammar %s (set ARBITRIX_DATA_DIR)\n", path.c_str());
            for (const std::string& e : result.errors) std::fprintf(stderr, "  %s\n", e.c_str());
            std::abort();
        }
        return SyntaxRuleTable::instance();
    }();
    return table;
}

// The message checked before this one, to check again after it: results must not depend on what was
// checked in between (the checker keeps working tables from one check to the next).
struct Previous {
    TokenSeq message;
    std::int32_t level = 0;
    std::int32_t result = 0;
};

std::vector<Token> message_tokens(bool words, const std::uint8_t* data, std::size_t size) {
    return words ? vocabulary_tokens(data, size) : tokens_of(data, size);
}

void fuzz_shipped(std::int32_t level, bool words, const std::uint8_t* data, std::size_t size) {
    const SyntaxRuleTable& table = shipped_grammar();
    const std::vector<Token> tokens = message_tokens(words, data, size);
    TokenSeq message;
    if (message.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size())) != -1) {
        // The intake answers such a message with PRN and never checks it; the checker still must not
        // trip over it.
        require(check_message_syntax(message, level) == 0, "no message fails at position 0");
        return;
    }
    const std::int32_t result = check_message_syntax(message, level);
    require(check_message_syntax(message, table, level) == result, "the process's table is the table given");
    check_against_reference(message, table, level, result);

    static Previous previous;
    if (previous.message.length() >= 0)
        require(check_message_syntax(previous.message, previous.level) == previous.result,
                "a check gives the same result after other checks");
    require(check_message_syntax(message, level) == result, "a check gives the same result again");
    previous = {message, level, result};
}

// The lines of a rule file as the line reader gives them: split at line feeds, a carriage return before
// the line feed dropped, a last line without a line break read like any other.
std::vector<std::string> file_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t b = 0;
    while (b < text.size()) {
        std::size_t e = text.find('\n', b);
        const bool ended = e != std::string_view::npos;
        if (!ended) e = text.size();
        std::string line(text.substr(b, e - b));
        if (ended && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        b = e + 1;
    }
    return lines;
}

bool same_rules(const SyntaxRuleTable& a, const SyntaxRuleTable& b) {
    if (a.rules().size() != b.rules().size()) return false;
    for (auto i = a.rules().begin(), j = b.rules().begin(); i != a.rules().end(); ++i, ++j)
        if (i->first != j->first || i->second.min_level != j->second.min_level ||
            !(i->second.pattern == j->second.pattern))
            return false;
    return true;
}

// The grammar read from a file holding the text is the grammar of its lines.
void check_file_reading(std::string_view text, const SyntaxRuleTable& from_lines, const SyntaxLoadResult& loaded) {
    static const std::string path = [] {
        std::string p = "/tmp/arbitrix_syntax_fuzz_" + std::to_string(getpid()) + ".txt";
        std::atexit([] { std::remove(("/tmp/arbitrix_syntax_fuzz_" + std::to_string(getpid()) + ".txt").c_str()); });
        return p;
    }();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    std::fclose(f);
    if (!written) return;
    SyntaxRuleTable from_file;
    const SyntaxLoadResult result = from_file.load_file(path);
    require(result.ok == loaded.ok && result.errors.size() == loaded.errors.size(),
            "a rule file loads as its lines do");
    require(same_rules(from_file, from_lines), "a rule file gives the rules of its lines");
}

void fuzz_grammar(std::int32_t level, bool words, const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t text_size = nul ? static_cast<std::size_t>(nul - data) : size;
    const std::string_view text(reinterpret_cast<const char*>(data), text_size);
    SyntaxRuleTable table;
    const SyntaxLoadResult loaded = table.load_lines(file_lines(text), "fuzz");
    check_file_reading(text, table, loaded);
    if (!loaded.ok) {
        require(table.empty(), "a refused grammar leaves the table empty");
        return;
    }
    const std::size_t rest = nul ? size - text_size - 1 : 0;
    const std::vector<Token> tokens = message_tokens(words, nul ? nul + 1 : data, rest);
    TokenSeq message;
    if (message.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size())) != -1) return;
    const std::int32_t result = check_message_syntax(message, table, level);
    check_against_reference(message, table, level, result);
    require(check_message_syntax(message, table, level) == result, "a check gives the same result again");
}

}  // namespace
}  // namespace arbitrix::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    arbitrix::fuzz::shipped_grammar();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace arbitrix::fuzz;
    if (size == 0) return 0;
    const std::int32_t level = LEVELS[data[0] & 0x0F];
    const bool words = (data[0] & 0x40) != 0;
    if (data[0] & 0x80)
        fuzz_grammar(level, words, data + 1, size - 1);
    else
        fuzz_shipped(level, words, data + 1, size - 1);
    return 0;
}
