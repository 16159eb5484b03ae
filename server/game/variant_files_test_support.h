// Test support for tests that load variants into the process-wide name table: the files of data/variants
// read as the server reads them, and the table's power and province names kept and put back, so that the
// tests sharing a binary find the names they began with.
#ifndef ARBITRIX_GAME_VARIANT_FILES_TEST_SUPPORT_H
#define ARBITRIX_GAME_VARIANT_FILES_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "game_state.h"
#include "token.h"
#include "token_names.h"

namespace arbitrix {

// The game state the tests load and check, one in each test program (game_state_test.cpp for the game
// library's tests); the library itself holds none.
extern GameState game;

}  // namespace arbitrix

namespace arbitrix::variant_files {

inline std::string variant_path(const std::string& variant, const char* extension) {
    return std::string(ARBITRIX_DATA_DIR) + "/variants/" + variant + extension;
}

// The lines the server reads from a variant file: a last line without a line break is not read.
inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line) && !in.eof()) lines.push_back(line);
    return lines;
}

// A message file's lines, each right-trimmed and followed by one blank, as the loader joins them.
inline std::string message_text(const std::string& path) {
    std::string text;
    for (const std::string& line : read_lines(path)) {
        text += line;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        text += ' ';
    }
    return text;
}

inline bool is_power_or_province(Token t) {
    return t.category() == CAT_POWER || (t.category() >= CAT_PROVINCE && t.category() <= CAT_PROVINCE_LAST);
}

// The name table's power and province names, kept to be put back after a test.
class SavedNames {
public:
    // Keeps the power and province names the table holds now.
    void save() {
        for (const auto& [token, name] : TokenNameTable::instance().token_to_name())
            if (is_power_or_province(token)) names_.emplace_back(token, name);
    }

    // Gives the table back the kept power and province names in place of those it holds.
    void restore() const {
        TokenNameTable& table = TokenNameTable::instance();
        table.remove_power_and_province_names();
        for (const auto& [token, name] : names_) table.add(token, name);
    }

private:
    std::vector<std::pair<Token, std::string>> names_;
};

// A test that loads names into the name table and the game state: the power and province names are
// put back after it, and it starts and ends with a blank game state.
class SavedNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_names_.save();
        game = GameState{};
    }

    void TearDown() override {
        saved_names_.restore();
        game = GameState{};
    }

private:
    SavedNames saved_names_;
};

}  // namespace arbitrix::variant_files

#endif
