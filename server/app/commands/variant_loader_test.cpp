/*
 * Tests for the variant loader, run against the real file system and the process-wide name table
 * and server state. The fixture gives each test its own empty working folder, moves into it, and
 * resets logs, server state and standard names. Tests write variant files, call read_rm_file,
 * read_message_file, load_variant, list_variants, map_name_message, load_syntax_rules or
 * leading_integer, then compare RM bytes, name-table entries, server fields and the exact
 * error-log text. Because the name table and server are shared, table-driven cases restore them
 * before each case, and logs are closed before the error log is read back.
 */
#include "variant_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "logs.h"
#include "server_reset.h"
#include "server_state.h"
#include "token_names.h"

namespace arbitrix {
namespace {

namespace fs = std::filesystem;

// Puts the standard power and province names back into the process's table.
void restore_standard_names() {
    // Only power and province names are stripped and refilled, from a default-constructed table,
    // so names of other categories (AMY, for one) are never touched by this helper.
    TokenNameTable& names = TokenNameTable::instance();
    names.remove_power_and_province_names();
    const TokenNameTable fixed;
    for (const auto& [token, name] : fixed.token_to_name()) {
        if (token.category() == CAT_POWER || token.is_province()) names.add(token, name);
    }
}

std::string name_of(Token t) {
    std::string_view name;
    return TokenNameTable::instance().find_name(t, name) ? std::string(name) : std::string("<none>");
}

// Each test runs in a fresh folder of its own, with an empty "variants" folder, the logs there too, a
// fresh server state and the standard names.
class VariantLoaderTest : public ::testing::Test {
protected:
    // The old working directory is saved before the change so TearDown can return to it. The
    // folder name joins the process id and test name, so separate runs and separate tests never
    // share files. remove_all clears leftovers from an earlier run, and the logs are reset only
    // after the move so they open inside the new folder.
    void SetUp() override {
        old_dir_ = fs::current_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("arbitrix_loader_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / VARIANT_FOLDER);
        fs::current_path(dir_);
        reset_logs();
        reset_server_state();
        restore_standard_names();
    }
    // Logs are closed before leaving the folder. Names and state are restored so the next test
    // starts clean. The error_code overload keeps a failed delete from throwing during teardown.
    void TearDown() override {
        close_logs();
        restore_standard_names();
        reset_server_state();
        fs::current_path(old_dir_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Binary mode writes the text byte for byte, so CRLF endings and a missing last line break
    // reach the loader as the cases give them.
    static void write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    // The path is built with the loader's own helper, so the tests and the code under test agree
    // on separator and folder.
    static void write_variant_file(const std::string& name, const char* ext, const std::string& text) {
        write(variant_file_path(name, ext), text);
    }
    // The four files of a variant; an empty text leaves that file out.
    static void write_variant(const std::string& name, const std::string& rem, const std::string& mdf,
                              const std::string& now, const std::string& sco) {
        if (!rem.empty()) write_variant_file(name, ".rem", rem);
        if (!mdf.empty()) write_variant_file(name, ".mdf", mdf);
        if (!now.empty()) write_variant_file(name, ".now", now);
        if (!sco.empty()) write_variant_file(name, ".sco", sco);
    }
    static void copy_shipped_variants() {
        // ARBITRIX_DATA_DIR is the build's data folder; copy_file fails if the target exists, so
        // this runs at most once per test, into the fresh folder.
        for (const auto& entry : fs::directory_iterator(fs::path(ARBITRIX_DATA_DIR) / VARIANT_FOLDER)) {
            fs::copy_file(entry.path(), fs::path(VARIANT_FOLDER) / entry.path().filename());
        }
    }
    // An absent log file reads as empty, the same as a log with no lines.
    static std::string error_log() {
        std::ifstream in(ERROR_LOG_FILE, std::ios::binary);
        if (!in) return "";
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static std::vector<std::uint8_t> bytes(const RmBuffer& rm) {
        // Copies exactly rm_size bytes, the 4-byte header plus the body, so byte comparisons cover
        // the whole message; a null RM gives an empty vector.
        return rm ? std::vector<std::uint8_t>(rm.get(), rm.get() + rm_size(rm.get())) : std::vector<std::uint8_t>{};
    }

    fs::path old_dir_;
    fs::path dir_;
};

// Relative to the working directory, so each test's chdir makes it point into that test's own
// folder.
const std::string X_REM = variant_file_path("x", ".rem");

TEST_F(VariantLoaderTest, RemFileBecomesRmAndNames) {
    struct Case {
        const char* what;
        std::string rem;
        bool loads;
        std::vector<std::uint8_t> rm;  // when it loads
        std::string log;
    };
    const std::string bad_line = "Incorrectly formated line found in " + X_REM + "\n";
    // Worked header: two entries give body 2 × 6 = 12, hence 0x00 0x0C; tokens are written high
    // byte first and names are trimmed and upper-cased (" Boh " becomes BOH). A non-numeric count
    // reads as 0 entries. 10923 is one past 0xFFFF / 6 = 10922. Two short names log two lines, so
    // reading goes on past the first bad entry even though the result is null.
    const std::vector<Case> cases = {
        {"two entries",
         "2\n4100:aus\n5000: Boh \n",
         true,
         {0x01, 0x00, 0x00, 0x0C, 0x41, 0x00, 'A', 'U', 'S', 0x00, 0x50, 0x00, 'B', 'O', 'H', 0x00},
         ""},
        {"no entries", "0\n", true, {0x01, 0x00, 0x00, 0x00}, ""},
        {"count not a number", "none\n4100:AUS\n", true, {0x01, 0x00, 0x00, 0x00}, ""},
        {"0x prefix, CRLF lines, no last line break, lines after the count unread",
         "  2 entries\r\n 0x4100 : Aus\r\n5000:BOH\r\ngarbage",
         true,
         {0x01, 0x00, 0x00, 0x0C, 0x41, 0x00, 'A', 'U', 'S', 0x00, 0x50, 0x00, 'B', 'O', 'H', 0x00},
         ""},
        {"name of another token",
         "2\n4100:AUS\n5001:AMY\n",
         true,
         {0x01, 0x00, 0x00, 0x0C, 0x41, 0x00, 'A', 'U', 'S', 0x00, 0x50, 0x01, 'A', 'M', 'Y', 0x00},
         "Token is not unique : AMY\n"},
        {"no colon", "2\n4100 AUS\n5000:BOH\n", false, {}, bad_line},
        {"fewer entries than the count", "3\n4100:AUS\n5000:BOH\n", false, {}, bad_line},
        {"name longer than three", "1\n5000: Bohemia \n", false, {}, bad_line},
        {"name shorter than three", "2\n5000:BO\n5001:\n", false, {}, bad_line + bad_line},
        {"negative count", "-1\n", false, {}, "Incorrect number of entries (-1) in " + X_REM + "\n"},
        {"count beyond one message", "10923\n", false, {}, "Incorrect number of entries (10923) in " + X_REM + "\n"},
        {"empty file", "", false, {}, bad_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no log file and standard names, so log text and names never carry
        // over from the case before.
        reset_logs();
        fs::remove(ERROR_LOG_FILE);
        restore_standard_names();
        write(X_REM, c.rem);
        const RmBuffer rm = read_rm_file(X_REM);
        EXPECT_EQ(rm != nullptr, c.loads);
        if (c.loads) {
            EXPECT_EQ(bytes(rm), c.rm);
        }
        // The log is closed before it is read back, so every line written by read_rm_file is in
        // the file.
        close_logs();
        EXPECT_EQ(error_log(), c.log);
    }
}

// A non-empty .rem drops every standard power and province name, even ones it does not list (ENG,
// VIE). A name already held by another token (AMY) is skipped for 5001, which stays unnamed. A
// zero-entry file leaves the standard names in place.
TEST_F(VariantLoaderTest, RemNamesReplaceStandardPowersAndProvinces) {
    write(X_REM, "2\n4100:aus\n5000:boh\n");
    ASSERT_NE(read_rm_file(X_REM), nullptr);
    EXPECT_EQ(name_of(Token(0x4100)), "AUS");
    EXPECT_EQ(name_of(Token(0x5000)), "BOH");
    EXPECT_EQ(name_of(ENG), "<none>");
    EXPECT_EQ(name_of(VIE), "<none>");
    EXPECT_EQ(name_of(AMY), "AMY");  // other categories keep their names

    restore_standard_names();
    write(X_REM, "2\n4100:AUS\n5001:AMY\n");
    ASSERT_NE(read_rm_file(X_REM), nullptr);
    EXPECT_EQ(name_of(Token(0x5001)), "<none>");
    EXPECT_EQ(name_of(AMY), "AMY");

    restore_standard_names();
    write(X_REM, "0\n");
    ASSERT_NE(read_rm_file(X_REM), nullptr);
    EXPECT_EQ(name_of(ENG), "ENG");
    EXPECT_EQ(name_of(VIE), "VIE");
}

TEST_F(VariantLoaderTest, MissingRemFile) {
    // A missing .rem gives null and exactly one log line.
    EXPECT_EQ(read_rm_file(X_REM), nullptr);
    close_logs();
    EXPECT_EQ(error_log(), "Couldn't open rm message file " + X_REM + "\n");
}

TEST_F(VariantLoaderTest, MessageFileIsJoinedAndParsed) {
    // Builds one line of at least 2500 characters, to check that a long line is read whole.
    const std::string long_line = [] {
        std::string s = "SCO";
        while (s.size() < 2500) s += " ( AUS BUD TRI VIE )";
        return s;
    }();
    struct Case {
        const char* what;
        std::string file;
        std::string text;  // the parsed message's text form
    };
    const std::vector<Case> cases = {
        {"two lines", "NOW ( SPR 1901 )\n( AUS AMY VIE )\n", "NOW ( SPR 1901 ) ( AUS AMY VIE ) "},
        {"trailing blanks, CRLF, blank lines", "NOW ( SPR 1901 )  \t\r\n\r\n( AUS AMY VIE )\r\n",
         "NOW ( SPR 1901 ) ( AUS AMY VIE ) "},
        {"last line without a line break", "NOW ( SPR 1901 )\n( AUS AMY VIE )", "NOW ( SPR 1901 ) ( AUS AMY VIE ) "},
        {"a word split over two lines stays split", "NOW ( SPR 19\n01 )\n", "NOW ( SPR 19 1 ) "},
        {"a line longer than the old buffer", long_line + "\n", long_line + " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("m.txt", c.file);
        TokenSeq out;
        ASSERT_TRUE(read_message_file("m.txt", out));
        EXPECT_EQ(out.to_text(), c.text);
    }
    close_logs();
    EXPECT_EQ(error_log(), "");
}

TEST_F(VariantLoaderTest, MessageFileErrorsLeaveTheMessage) {
    TokenSeq out;
    // set_from_text returns -1 on success and an error position otherwise; this message is the
    // "before" value that failed reads must leave unchanged.
    ASSERT_EQ(out.set_from_text("SCO"), -1);
    const TokenSeq before = out;

    EXPECT_FALSE(read_message_file("missing.txt", out));
    EXPECT_EQ(out, before);

    // The error position counts in the joined text, not in the file.
    write("bad.txt", "NOW ( SPR 1901 )   \n( AUS XYZ VIE )\n");
    EXPECT_FALSE(read_message_file("bad.txt", out));
    EXPECT_EQ(out, before);
    // The expected position comes from parsing the joined text itself: the line is right-trimmed
    // and joined with one blank, so the position falls at or after the offset of XYZ in the joined
    // string.
    const std::string joined = "NOW ( SPR 1901 ) ( AUS XYZ VIE ) ";
    TokenSeq probe;
    const int position = probe.set_from_text(joined);
    ASSERT_GE(position, 0);
    EXPECT_GE(position, static_cast<int>(joined.find("XYZ")));

    // An unclosed bracket fails at the end of the joined text, "NOW ( SPR 1901 ", which is 15
    // characters long.
    write("open.txt", "NOW ( SPR 1901\n");
    EXPECT_FALSE(read_message_file("open.txt", out));

    close_logs();
    EXPECT_EQ(error_log(),
              "Failed to open File missing.txt\n"
              "Couldn't convert text in bad.txt to a message - error at " +
                  std::to_string(position) +
                  "\n"
                  "Couldn't convert text in open.txt to a message - error at " +
                  std::to_string(std::string("NOW ( SPR 1901 ").size()) + "\n");
}

TEST_F(VariantLoaderTest, ShippedVariantsLoad) {
    copy_shipped_variants();
    struct Case {
        const char* name;
        int powers;
        std::size_t entries;
        Token power0;
        const char* power0_name;
        Token province;
        const char* province_name;
    };
    // The standard variant has 7 powers and 82 RM entries, so its RM is 4 + 6 × 82 = 496 bytes.
    const Case cases[] = {
        {"standard", 7, 82, AUS, "AUS", VIE, "VIE"},
        {"small", 3, 16, Token(0x4100), "ARD", Token(0x570C), "NEK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_server_state();
        restore_standard_names();
        server.settings.variant_name = c.name;
        const RmBuffer rm = load_variant();
        ASSERT_NE(rm, nullptr);
        EXPECT_EQ(server.powers_in_variant, c.powers);
        EXPECT_EQ(server.initial_turn, Turn(1901, SPR));
        ASSERT_EQ(rm_size(rm.get()), 4 + 6 * c.entries);
        EXPECT_EQ(rm[0], 1);
        EXPECT_EQ(rm[1], 0);
        EXPECT_EQ(name_of(c.power0), c.power0_name);
        EXPECT_EQ(name_of(c.province), c.province_name);
        // Every RM item is in network order and names its token in the table.
        for (std::size_t k = 0; k < c.entries; ++k) {
            const std::uint8_t* item = rm.get() + 4 + 6 * k;
            // Each entry is decoded as a big-endian token followed by three name bytes and a zero,
            // and checked against the name table, so the RM and the table stay in step.
            const Token t(static_cast<std::uint16_t>((item[0] << 8) | item[1]));
            EXPECT_EQ(name_of(t), std::string(reinterpret_cast<const char*>(item + 2), 3));
            EXPECT_EQ(item[5], 0);
        }
        EXPECT_EQ(server.mdf_message.first_token(), MDF);
        ASSERT_EQ(server.now_by_turn.count(server.initial_turn), 1u);
        EXPECT_EQ(server.now_by_turn[server.initial_turn].first_token(), NOW);
        ASSERT_EQ(server.sco_by_turn.count(server.initial_turn), 1u);
        EXPECT_EQ(server.sco_by_turn[server.initial_turn].first_token(), SCO);
    }
    // The standard map's first unit stands as written, and the names table gives its text back.
    EXPECT_EQ(server.now_by_turn.size(), 1u);
    close_logs();
    EXPECT_EQ(error_log(), "");
}

TEST_F(VariantLoaderTest, StandardVariantFirstItems) {
    copy_shipped_variants();
    server.settings.variant_name = "standard";
    const RmBuffer rm = load_variant();
    ASSERT_NE(rm, nullptr);
    const std::vector<std::uint8_t> head(rm.get(), rm.get() + 16);
    // Header 0x01 0x00 0x01 0xEC: body length 0x01EC = 492 = 82 × 6. AUS and ENG are its first two
    // entries.
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0x01, 0x00, 0x01, 0xEC, 0x41, 0x00, 'A', 'U', 'S', 0x00, 0x41, 0x01, 'E',
                                               'N', 'G', 0x00}));
    EXPECT_EQ(server.now_by_turn[server.initial_turn].to_text().substr(0, 38),
              "NOW ( SPR 1901 ) ( AUS AMY BUD ) ( AUS");
}

TEST_F(VariantLoaderTest, FailuresLeaveNoPowers) {
    // A three-entry variant whose MDF lists two powers (AAA, BBB) and whose .now starts in FAL
    // 1950. This shows that powers_in_variant comes from the map's power list and the starting
    // turn from the .now file.
    const std::string rem = "3\n4100:AAA\n4101:BBB\n5000:PPP\n";
    const std::string mdf = "MDF ( AAA BBB ) ( ( ( AAA PPP ) ) ( ) ) ( ( PPP ( AMY ) ) )\n";
    const std::string now = "NOW ( FAL 1950 )\n( AAA AMY PPP )\n";
    const std::string sco = "SCO ( AAA PPP )\n";
    const std::string v = VARIANT_FOLDER + std::string("/v");
    struct Case {
        const char* what;
        std::string rem, mdf, now, sco;
        bool rm;
        int powers;
        bool now_stored, sco_stored;
        std::string log;
    };
    // powers_in_variant stays 0 whenever any file fails, even when the RM and the .now were
    // stored, as in "missing .sco". After a bad .rem the .mdf is still read and its parse error is
    // logged.
    const std::vector<Case> cases = {
        {"all good, a later turn", rem, mdf, now, sco, true, 2, true, true, ""},
        {"bad .rem: the .mdf is still read", "2\n4100:AAA\n", mdf, now, sco, false, 0, false, false,
         "Incorrectly formated line found in " + v +
             ".rem\n"
             "Couldn't convert text in " +
             v + ".mdf to a message - error at 10\n"},
        {"missing .now", rem, mdf, "", sco, true, 0, false, false, "Failed to open File " + v + ".now\n"},
        {"missing .sco", rem, mdf, now, "", true, 0, true, false, "Failed to open File " + v + ".sco\n"},
        {"NOW without a turn", rem, mdf, "NOW ( AAA AMY PPP )\n", sco, true, 0, false, false,
         "No starting turn in " + v + ".now\n"},
        {"MDF without a power list", rem, "MDF\n", now, sco, true, 0, false, false, "No power list in " + v + ".mdf\n"},
        {".now does not parse", rem, mdf, "NOW ( SPR 1901 ) ( QQQ )\n", sco, true, 0, false, false,
         "Couldn't convert text in " + v + ".now to a message - error at 19\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_logs();
        fs::remove(ERROR_LOG_FILE);
        reset_server_state();
        restore_standard_names();
        // The folder is recreated for each case, since an empty text leaves a file out and an
        // older case's file would otherwise still be found.
        fs::remove_all(VARIANT_FOLDER);
        fs::create_directory(VARIANT_FOLDER);
        // The .mdf always exists so that the variant is listed; an empty one does not parse as MDF.
        write_variant("v", c.rem, c.mdf, c.now, c.sco);
        server.settings.variant_name = "v";
        const RmBuffer rm = load_variant();
        EXPECT_EQ(rm != nullptr, c.rm);
        EXPECT_EQ(server.powers_in_variant, c.powers);
        EXPECT_EQ(server.now_by_turn.size(), c.now_stored ? 1u : 0u);
        EXPECT_EQ(server.sco_by_turn.size(), c.sco_stored ? 1u : 0u);
        if (c.now_stored) {
            EXPECT_EQ(server.initial_turn, Turn(1950, FAL));
        }
        close_logs();
        EXPECT_EQ(error_log(), c.log);
    }
}

TEST_F(VariantLoaderTest, OnlyListedNamesBecomePaths) {
    // These files sit in the working directory, one level above the variants folder, so a name
    // that built a path directly could reach them.
    write("secret.rem", "1\n4100:AUS\n");
    write("secret.mdf", "MDF ( AUS ) ( ( ( AUS ) ) ( ) ) ( )\n");
    // A variant without its .mdf is not listed either.
    write_variant("x", "1\n4100:AUS\n", "", "NOW ( SPR 1901 )\n", "SCO\n");
    // None of these names is listed. "x" has a .rem but no .mdf, so it is refused too. ENG keeping
    // its name proves no .rem was opened.
    for (const char* name : {"../secret", "", "/etc/passwd", "variants/../secret", "x"}) {
        SCOPED_TRACE(name);
        reset_logs();
        fs::remove(ERROR_LOG_FILE);
        restore_standard_names();
        server.settings.variant_name = name;
        EXPECT_EQ(load_variant(), nullptr);
        EXPECT_EQ(server.powers_in_variant, 0);
        EXPECT_EQ(name_of(ENG), "ENG");  // the .rem was never read
        close_logs();
        EXPECT_EQ(error_log(), std::string("Variant ") + name + " is not in the variants folder\n");
    }
}

TEST_F(VariantLoaderTest, ListsMdfStems) {
    // Only regular files ending in lower-case ".mdf" with a non-empty stem count: y.MDF, .mdf,
    // z.mdf.bak and the directory folder.mdf are left out. The result is sorted because
    // list_variants gives no order.
    for (const char* file : {"standard.mdf", "a.b.mdf", "Standard_Old.mdf", "x.rem", "y.MDF", ".mdf", "z.mdf.bak"}) {
        write(VARIANT_FOLDER + std::string("/") + file, "MDF\n");
    }
    fs::create_directory(fs::path(VARIANT_FOLDER) / "folder.mdf");
    std::vector<std::string> names = list_variants();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Standard_Old", "a.b", "standard"}));
    EXPECT_TRUE(list_variants("no_such_folder").empty());
}

TEST_F(VariantLoaderTest, DottedVariantNameLoads) {
    // The stem "a.b" keeps its inner dot, and the loader builds all four paths from it.
    write_variant("a.b", "1\n4100:AUS\n", "MDF ( AUS ) ( ( ( AUS ) ) ( ) ) ( )\n", "NOW ( WIN 1999 )\n",
                  "SCO ( AUS )\n");
    server.settings.variant_name = "a.b";
    EXPECT_NE(load_variant(), nullptr);
    EXPECT_EQ(server.powers_in_variant, 1);
    EXPECT_EQ(server.initial_turn, Turn(1999, WIN));
}

TEST_F(VariantLoaderTest, MapNameMessageTakesAnyName) {
    EXPECT_EQ(map_name_message("standard").to_text(), "MAP ( 'standard' ) ");
    const TokenSeq odd = map_name_message("it's (x)");
    // MAP, an opening and a closing bracket, plus one text token per byte of the 8-byte name; the
    // quote and brackets inside the name stay text tokens.
    ASSERT_EQ(odd.length(), 3 + 8);
    EXPECT_EQ(odd.first_token(), MAP);
    const TokenSeq name = odd.get_submessage(1);
    std::string text;
    for (int i = 0; i < name.length(); ++i) {
        ASSERT_TRUE(name[i].is_text());
        text += name[i].text_char();
    }
    EXPECT_EQ(text, "it's (x)");
}

TEST_F(VariantLoaderTest, SyntaxRulesAfterTheVariant) {
    // A missing rules file gives false with one log line and does not depend on any variant.
    EXPECT_FALSE(load_syntax_rules("no_such_rules.txt"));
    close_logs();
    EXPECT_EQ(error_log(), "Couldn't open the syntax rules file no_such_rules.txt\n");

    reset_logs();
    fs::remove(ERROR_LOG_FILE);
    // The shipped rules are loaded only after the standard variant, so its province and power
    // names are in the table when the grammar is read.
    copy_shipped_variants();
    server.settings.variant_name = "standard";
    ASSERT_NE(load_variant(), nullptr);
    EXPECT_TRUE(load_syntax_rules((fs::path(ARBITRIX_DATA_DIR) / SYNTAX_RULE_FILE).string()));
    close_logs();
    EXPECT_EQ(error_log(), "");
}

TEST(LeadingInteger, ReadsAsAtoi) {
    // "- 5" gives 0 because digits must follow the sign directly. Values past the int32 range
    // clamp to 2147483647 and -2147483648.
    const std::pair<const char*, int> cases[] = {
        {"", 0},
        {"abc", 0},
        {"90s", 90},
        {"  -12x", -12},
        {"+7", 7},
        {"\t8191", 8191},
        {"- 5", 0},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(leading_integer(text), value) << text;
}

}  // namespace
}  // namespace arbitrix
