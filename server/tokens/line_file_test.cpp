/*
 * Checks LineFile and read_line_file against files written into each test's own temporary folder.
 * It covers a table of byte contents with the lines each must give, and the reports for a path
 * that does not exist. It also covers how a LineFile behaves at the end of its file, after a move
 * and after reopening.
 */
#include "line_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_test_support.h"

namespace arbitrix {
namespace {

// Writes bytes to a fresh file in the test's temporary folder and returns its path.
std::string write_file(const std::string& name, const std::string& bytes) {
    return tokens_test::write_test_file("line_file_test", name, bytes);
}

TEST(LineFile, ReadsEveryLineWholeWithoutItsBreak) {
    const std::string long_line(5000, 'x');
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"empty file", "", {}},
        {"one line break", "\n", {""}},
        {"two lines", "a\nb\n", {"a", "b"}},
        {"last line without break", "a\nlast", {"a", "last"}},
        {"blank lines kept", "a\n\n\nb\n", {"a", "", "", "b"}},
        {"CRLF breaks", "a\r\nb\r\n", {"a", "b"}},
        {"CR kept inside a line", "a\rb\n", {"a\rb"}},
        {"long line in one piece", long_line + "\n" + "next\n", {long_line, "next"}},
        {"long last line", "x\n" + long_line, {"x", long_line}},
        {"NUL byte inside", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
        {"trailing blanks kept", "a  \t\n", {"a  \t"}},
    };
    for (const Case& c : cases) {
        // Seeded with a stale entry, so each case also checks that read_line_file replaces the
        // vector's contents rather than appending.
        std::vector<std::string> lines{"left over"};
        // Every case rewrites the same case.txt; the trunc mode in the support writer drops the
        // previous case's bytes.
        EXPECT_TRUE(read_line_file(write_file("case.txt", c.bytes), lines)) << c.what;
        EXPECT_EQ(lines, c.lines) << c.what;
    }
}

TEST(LineFile, MissingFileIsReported) {
    std::vector<std::string> lines{"left over"};
    // Appending ".missing" to a freshly written path gives a name that write_file never created.
    EXPECT_FALSE(read_line_file(write_file("dummy.txt", "") + ".missing", lines));
    EXPECT_TRUE(lines.empty());

    LineFile file;
    EXPECT_FALSE(file.open(write_file("dummy.txt", "") + ".missing"));
    EXPECT_FALSE(file.is_open());
    std::string line = "x";
    EXPECT_FALSE(file.read_line(line));
    EXPECT_TRUE(line.empty());
}

TEST(LineFile, StaysAtTheEndAndMovesWithItsFile) {
    LineFile file;
    // The last line has no break, so the second read returns it and the next read finds the end.
    ASSERT_TRUE(file.open(write_file("two.txt", "one\ntwo")));
    std::string line;
    ASSERT_TRUE(file.read_line(line));
    EXPECT_EQ(line, "one");

    LineFile moved(std::move(file));
    EXPECT_FALSE(file.is_open());
    ASSERT_TRUE(moved.read_line(line));
    EXPECT_EQ(line, "two");
    EXPECT_FALSE(moved.read_line(line));
    // Reading again past the end still fails and leaves line empty.
    EXPECT_FALSE(moved.read_line(line));
    EXPECT_TRUE(line.empty());

    // Reopening starts again from the top.
    ASSERT_TRUE(moved.open(write_file("three.txt", "3\n")));
    ASSERT_TRUE(moved.read_line(line));
    EXPECT_EQ(line, "3");
    moved.close();
    EXPECT_FALSE(moved.is_open());
}

}  // namespace
}  // namespace arbitrix
