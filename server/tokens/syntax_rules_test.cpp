/*
 * Tests the rule table: parse_line on single lines (ids, levels, word kinds, comments, limits and
 * refused numbers), loading from lines and files with error reporting and file order, refusal of
 * grammars with a [tokenXX] cycle, and whether the shipped server_language.txt loads with every
 * word known and every named rule defined. Expected patterns are compared as raw values, in which
 * 0x58 is the [catXX] category, 0x59 [subXX], 0x5A the keywords, 0x5B [tokenXX] and 0x5FFF any
 * unknown word.
 */
#include "syntax_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_test_support.h"

namespace arbitrix {
namespace {

using Kind = SyntaxRuleTable::LineKind;

// A pattern with no message (length -1) gives an empty vector, so the tests check its length
// separately.
std::vector<std::uint16_t> values(const TokenSeq& s) {
    std::vector<std::uint16_t> v;
    for (std::int32_t i = 0; i < s.length(); ++i) v.push_back(s[i].value);
    return v;
}

// Writes bytes to a fresh file in the test's temporary folder and returns its path.
std::string write_file(const std::string& name, const std::string& bytes) {
    return tokens_test::write_test_file("syntax_rules_test", name, bytes);
}

TEST(SyntaxRuleLine, ReadsIdLevelAndPattern) {
    struct Case {
        const char* line;
        std::uint16_t key;
        std::int32_t level;
        std::vector<std::uint16_t> pattern;
    };
    // Each row is a line with its expected key, level and pattern; NME is 0x480C, OBS 0x480F and
    // AUS 0x4100 in the default name table. In the 08 row, [bogus], the unclosed [repeat, the
    // six-letter NMEOBS and the two-letter AB all give 0x5FFF, while zzzz has four letters, reads
    // as hex with no digits and gives 0x0000. "( AUS )" shows that round brackets are plain
    // unknown words; brackets must be written 4000 and 4001.
    const Case cases[] = {
        {"01 5 NME [sub02] [sub03] ; a comment", 0x5901, 5, {0x480C, 0x5902, 0x5903}},
        {"0A -1 OBS", 0x590A, -1, {0x480F}},
        {"02 0", 0x5902, 0, {}},
        {"02 x ; only a comment after the level", 0x5902, 0, {}},
        {"03 0 nme", 0x5903, 0, {0x5FFF}},  // names are case-sensitive
        {"03 0 [STRING] [Cat41]", 0x5903, 0, {0x5A02, 0x5841}},
        {"03 0 [repeat] [ANY] [number] [Province] [token1f] [sub]",
         0x5903,
         0,
         {0x5A00, 0x5A01, 0x5A03, 0x5A04, 0x5B1F, 0x5900}},
        {"04 0 4A00 [subFF]", 0x5904, 0, {0x4A00, 0x59FF}},
        {"04 0 ( AUS )", 0x5904, 0, {0x5FFF, 0x4100, 0x5FFF}},
        {"04 0 4000 AUS 4001", 0x5904, 0, {0x4000, 0x4100, 0x4001}},
        {"06 x 0 NME", 0x5906, 0, {0x480C}},        // the x is passed over
        {"07 level 12 NME", 0x5907, 12, {0x480C}},  // so is a word
        {"07 - NME", 0x5907, 0, {0x480C}},          // a sign with no digits
        {"07\t-30\tNME\r", 0x5907, -30, {0x480C}},
        {"   ff 1 NME;OBS", 0x59FF, 1, {0x480C}},  // ";" ends a word too
        {"08 0 [bogus] [repeat NMEOBS AB zzzz", 0x5908, 0, {0x5FFF, 0x5FFF, 0x5FFF, 0x5FFF, 0x0000}},
        // A word is at most 20 characters; the rest starts the next word.
        {"09 0 ABCDEFGHIJKLMNOPQRSTNME", 0x5909, 0, {0x5FFF, 0x480C}},
        {"09 0 [cat41][cat42]", 0x5909, 0, {0x5841}},  // strtol stops at the "]"
        {"1x 0 NME", 0x5901, 0, {0x480C}},             // the id is read as strtol reads it
    };
    // ASSERT ends the test at the first line that is not a rule, since its key and pattern would
    // mean nothing.
    for (const Case& c : cases) {
        const auto parsed = SyntaxRuleTable::parse_line(c.line, TokenNameTable::instance());
        ASSERT_EQ(parsed.kind, Kind::rule) << c.line;
        EXPECT_EQ(parsed.key.value, c.key) << c.line;
        EXPECT_EQ(parsed.rule.min_level, c.level) << c.line;
        EXPECT_EQ(parsed.rule.pattern.length(), static_cast<std::int32_t>(c.pattern.size())) << c.line;
        EXPECT_EQ(values(parsed.rule.pattern), c.pattern) << c.line;
    }
}

TEST(SyntaxRuleLine, LinesThatDefineNothing) {
    // Empty, blank, comment-only and id-only lines, including an id followed only by a comment,
    // all parse as nothing, unlike "02 0", which is a rule with an empty pattern.
    for (const char* line : {"", "   ", "02", "02   ", "02 ; comment", "; 02 0 NME", ";", "  ;x"}) {
        EXPECT_EQ(SyntaxRuleTable::parse_line(line, TokenNameTable::instance()).kind, Kind::nothing) << line;
    }
}

TEST(SyntaxRuleLine, UnbalancedPatternIsKeptAsNoMessage) {
    // "HLO 4000 AUS" opens a bracket that never closes, and "4001 4000" closes one before opening
    // one; each still parses as a rule, with pattern length -1.
    for (const char* line : {"05 0 HLO 4000 AUS", "05 0 4001 4000"}) {
        const auto parsed = SyntaxRuleTable::parse_line(line, TokenNameTable::instance());
        ASSERT_EQ(parsed.kind, Kind::rule) << line;
        EXPECT_EQ(parsed.rule.pattern.length(), -1) << line;
    }
}

TEST(SyntaxRuleLine, NumbersAboveFFAreRefused) {
    // Each line has one number out of range: the ids 100 and -1, an id beyond a long's range, and
    // the values 100, 1FF, -1 and 123 after a bracket prefix.
    for (const char* line : {"100 0 NME", "-1 0 NME", "FFFFFFFFFFFFFFFFFFF 0 NME", "01 0 [cat100]", "01 0 NME [sub1FF]",
                             "01 0 [token-1]", "01 0 [token123]"}) {
        const auto parsed = SyntaxRuleTable::parse_line(line, TokenNameTable::instance());
        EXPECT_EQ(parsed.kind, Kind::refused) << line;
        EXPECT_FALSE(parsed.error.empty()) << line;
    }
    // A lone id defines nothing, whatever its value.
    EXPECT_EQ(SyntaxRuleTable::parse_line("100", TokenNameTable::instance()).kind, Kind::nothing);
}

TEST(SyntaxRuleLine, NamesComeFromTheGivenTable) {
    // A variant's own names are in the table by the time the rules are read.
    TokenNameTable names;
    // With power and province names removed and NOR added at 0x4100, NOR resolves and AUS becomes
    // 0x5FFF, which shows that parse_line uses the table it is given.
    names.remove_power_and_province_names();
    ASSERT_TRUE(names.add(Token(0x4100), "NOR"));
    const auto parsed = SyntaxRuleTable::parse_line("01 0 NOR AUS", names);
    EXPECT_EQ(values(parsed.rule.pattern), (std::vector<std::uint16_t>{0x4100, 0x5FFF}));
}

TEST(SyntaxRuleTable, AlternativesKeepFileOrderWithinARule) {
    SyntaxRuleTable table;
    // Rule 01's three lines carry levels 0, 3 and -1, out of level order and mixed with other
    // lines; both the multimap and alternatives_of must list them as NME, MAP, MDF.
    const auto result = table.load_lines({"01 0 NME", "00 0 OBS", "01 3 MAP", "; comment", "01 -1 MDF"}, "test");
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.errors.empty());
    ASSERT_EQ(table.rules().size(), 4u);
    auto [first, last] = table.alternatives(Token(0x5901));
    std::vector<std::uint16_t> order;
    for (auto it = first; it != last; ++it) order.push_back(it->second.pattern.first_token().value);
    EXPECT_EQ(order, (std::vector<std::uint16_t>{0x480C, 0x4809, 0x480A}));
    const auto& alts = table.alternatives_of(0x01);
    ASSERT_EQ(alts.size(), 3u);
    EXPECT_EQ(alts[1].min_level, 3);
    EXPECT_EQ(alts[1].tokens[0], MAP);
    // A rule with no lines has an empty list rather than an error.
    EXPECT_TRUE(table.alternatives_of(0x02).empty());
}

TEST(SyntaxRuleTable, RefusedLinesAreReportedAndTheRestLoads) {
    SyntaxRuleTable table;
    const auto result = table.load_lines({"00 0 NME", "100 0 OBS", "00 0 [cat141]", "00 0 MAP"}, "rules.txt");
    EXPECT_TRUE(result.ok);
    ASSERT_EQ(result.errors.size(), 2u);
    EXPECT_NE(result.errors[0].find("rules.txt line 2"), std::string::npos) << result.errors[0];
    EXPECT_NE(result.errors[1].find("rules.txt line 3"), std::string::npos) << result.errors[1];
    EXPECT_EQ(table.rules().size(), 2u);
}

TEST(SyntaxRuleTable, RuleReachingItselfWithoutConsumingIsRefused) {
    struct Case {
        std::vector<std::string> lines;
        bool ok;
    };
    // Each failing row has a chain of [tokenXX] words, at a pattern's start or after [repeat]
    // only, that returns to 05. The passing rows put an element before [token05], go through
    // [sub05], or end the chain at [province].
    const Case cases[] = {
        {{"00 0 [token05]", "05 0 [token05]"}, false},
        {{"05 0 NME", "05 7000 [token05]"}, false},  // at any level
        {{"05 0 [repeat] [token06]", "06 0 OBS", "06 0 [token07] NME", "07 0 [token05]"}, false},
        {{"05 0 NME [token05]"}, true},              // a later element is a smaller part
        {{"05 0 [token06]", "06 0 [sub05]"}, true},  // the content is smaller
        {{"05 0 [token06]", "06 0 [token07]", "07 0 [province]"}, true},
        {{"05 0 [sub05]"}, true},
    };
    for (const Case& c : cases) {
        SyntaxRuleTable table;
        const auto result = table.load_lines(c.lines, "test");
        EXPECT_EQ(result.ok, c.ok) << c.lines[0];
        if (!c.ok) {
            // A refused grammar leaves the table empty, with one error that names rule 05.
            EXPECT_TRUE(table.empty());
            ASSERT_EQ(result.errors.size(), 1u);
            EXPECT_NE(result.errors[0].find("05"), std::string::npos) << result.errors[0];
        }
    }
}

TEST(SyntaxRuleTable, ReadsTheFileWithTheServersLineReader) {
    // The last line has no line break and is still read; a line of more than 999 characters is read
    // whole.
    std::string long_pattern;
    // 300 words of four characters each make a 1200-character line.
    for (int i = 0; i < 300; ++i) long_pattern += " NME";
    const std::string path = write_file("rules.txt", "00 0 OBS\r\n01 0" + long_pattern + "\n02 0 MAP");
    SyntaxRuleTable table;
    const auto result = table.load_file(path);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.errors.empty());
    ASSERT_EQ(table.alternatives_of(0x01).size(), 1u);
    EXPECT_EQ(table.alternatives_of(0x01)[0].length, 300);
    ASSERT_EQ(table.alternatives_of(0x02).size(), 1u);
    // The "\r" of the CRLF ending is read as whitespace, so rule 00 keeps a single token.
    EXPECT_EQ(table.alternatives_of(0x00)[0].length, 1);
}

TEST(SyntaxRuleTable, MissingFileFailsTheLoadAndEmptiesTheTable) {
    SyntaxRuleTable table;
    // Loading something first shows that the failed load empties a table that had rules.
    ASSERT_TRUE(table.load_lines({"00 0 OBS"}, "test").ok);
    // ".missing" is appended to a file just written, which gives a path in an existing folder
    // where nothing was written.
    const std::string path = write_file("x.txt", "") + ".missing";
    const auto result = table.load_file(path);
    EXPECT_FALSE(result.ok);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_NE(result.errors[0].find(path), std::string::npos);
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(table.last_load_result().ok);
}

TEST(SyntaxRuleTable, ShippedGrammarLoadsCleanly) {
    SyntaxRuleTable table;
    const auto result = table.load_file(std::string(ARBITRIX_DATA_DIR) + "/server_language.txt");
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.errors.empty());
    // Every word means something: no pattern holds 0x5FFF or is unbalanced, and every rule that a
    // pattern names has alternatives.
    for (const auto& [key, rule] : table.rules()) {
        ASSERT_GE(rule.pattern.length(), 0) << std::hex << key.value;
        for (std::int32_t i = 0; i < rule.pattern.length(); ++i) {
            const Token t = rule.pattern[i];
            // parse_line gives END_OF_MESSAGE for any unknown word, so finding it here means a
            // misspelt word.
            EXPECT_NE(t, END_OF_MESSAGE) << std::hex << key.value << " word " << i;
            // 0x59 and 0x5B are [subXX] and [tokenXX]; a rule they name with no alternatives makes
            // every such element fail.
            if (t.category() == 0x59 || t.category() == 0x5B) {
                EXPECT_FALSE(table.alternatives_of(t.index()).empty()) << std::hex << t.value;
            }
        }
    }
}

}  // namespace
}  // namespace arbitrix
