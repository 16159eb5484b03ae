// The command table and the grammar the server ships agree: every command the server has a handler for
// is let through by a line of data/server_language.txt. A row whose command no line admits would be
// answered HUH to every client, and nothing would say why.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "intake.h"
#include "syntax_check.h"
#include "token_names.h"

namespace arbitrix {
namespace {

std::string data_file(const char* name) { return std::string(ARBITRIX_DATA_DIR) + "/" + name; }

std::string name_of(Token token) {
    std::string_view name;
    EXPECT_TRUE(TokenNameTable::instance().find_name(token, name));
    return std::string(name);
}

std::vector<std::string> grammar_lines() {
    std::vector<std::string> lines;
    std::ifstream in(data_file("server_language.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The highest press level the setup dialog offers: the last line of data/levels.txt.
std::int32_t highest_press_level() {
    std::ifstream in(data_file("levels.txt"));
    std::int32_t highest = -1;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) highest = std::max(highest, static_cast<std::int32_t>(std::stol(line)));
    }
    return highest;
}

// How far the grammar lets a message in before it fails: -1 when the message matches.
std::int32_t reached(const char* text, const SyntaxRuleTable& grammar, std::int32_t level) {
    TokenSeq message;
    EXPECT_EQ(message.set_from_text(text), -1) << text;
    return check_message_syntax(message, grammar, level);
}

// The commands of the table that no line of the grammar lets through: the command alone must get past
// its first token (a row that needs no power at level -1, where every client is checked before it
// holds one; a player's command at the highest press level), and NOT ( command ) past the withdrawn
// command for each withdrawal row.
std::vector<std::string> commands_the_grammar_refuses(const SyntaxRuleTable& grammar) {
    const std::int32_t top = highest_press_level();
    std::vector<std::string> refused;
    for (const CommandEntry& row : command_table) {
        const std::string name = name_of(row.command);
        const std::int32_t level = (row.needs & CMD_POWER) != 0 ? top : -1;
        const std::int32_t at = reached(name.c_str(), grammar, level);
        if (at == 0) refused.push_back(name);
    }
    for (const CommandEntry& row : withdrawal_table) {
        const std::string text = "NOT ( " + name_of(row.command) + " )";
        const std::int32_t at = reached(text.c_str(), grammar, top);
        if (at != -1 && at <= 2) refused.push_back(text);
    }
    return refused;
}

TEST(CommandGrammar, EveryCommandTheServerServesHasALineThatLetsItThrough) {
    SyntaxRuleTable grammar;
    const SyntaxLoadResult loaded = grammar.load_lines(grammar_lines(), "server_language.txt");
    ASSERT_TRUE(loaded.ok);
    ASSERT_TRUE(loaded.errors.empty());
    EXPECT_EQ(commands_the_grammar_refuses(grammar), std::vector<std::string>{});
}

// The check finds a row whose line is missing: the shipped grammar with the lines of one command, or
// of one withdrawal, taken out.
TEST(CommandGrammar, ARowWithoutItsLineIsFound) {
    struct Case {
        const char* lines_starting;  // the lines taken out
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        {"00 -1 MIS", {"MIS"}},
        {"00 -1 HST", {"HST"}},
        {"00 10 SND", {"SND"}},
        {"07 -1 GOF", {"NOT ( GOF )"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        for (const std::string& line : grammar_lines()) {
            if (line.rfind(c.lines_starting, 0) != 0) lines.push_back(line);
        }
        SyntaxRuleTable grammar;
        ASSERT_TRUE(grammar.load_lines(lines, "server_language.txt").ok);
        EXPECT_EQ(commands_the_grammar_refuses(grammar), c.refused) << "without " << c.lines_starting;
    }
}

}  // namespace
}  // namespace arbitrix
