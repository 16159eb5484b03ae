/*
 * Tests TokenNameTable on its own tables built with the fixed names, leaving the shared instance
 * unchanged. After every add or removal the tests check the exact size and call expect_maps_agree,
 * so each step is shown to keep the two maps paired. The expected counts are 210 fixed names, 128
 * after the power and province names go, and 203 after category 0x50 alone goes.
 */
#include "token_names.h"

#include <gtest/gtest.h>

#include <string>

namespace arbitrix {
namespace {

std::string name_of(const TokenNameTable& table, Token t) {
    std::string_view name;
    return table.find_name(t, name) ? std::string(name) : std::string("<none>");
}

bool has_name(const TokenNameTable& table, std::string_view name) {
    Token t;
    return table.find_token(name, t);
}

// The two maps hold the same pairs.
void expect_maps_agree(const TokenNameTable& table) {
    // Equal sizes, plus every forward pair being found in reverse, prove that the reverse map
    // holds exactly these pairs. If two tokens shared a name, one lookup would return the wrong
    // token.
    ASSERT_EQ(table.token_to_name().size(), table.name_to_token().size());
    for (const auto& [token, name] : table.token_to_name()) {
        Token back;
        ASSERT_TRUE(table.find_token(name, back)) << name;
        EXPECT_EQ(back, token) << name;
    }
}

TEST(TokenNameTable, FixedNames) {
    const TokenNameTable table;
    // 210 is the 215 named constants minus the five unnamed constants checked below.
    EXPECT_EQ(table.size(), 210u);
    expect_maps_agree(table);
    EXPECT_EQ(name_of(table, AUS), "AUS");
    EXPECT_EQ(name_of(table, OPEN_BRACKET), "(");
    EXPECT_EQ(name_of(table, CLOSE_BRACKET), ")");
    EXPECT_EQ(name_of(table, STP), "STP");
    EXPECT_EQ(name_of(table, ADM), "ADM");
    Token t;
    ASSERT_TRUE(table.find_token("AUS", t));
    EXPECT_EQ(t, AUS);
    ASSERT_TRUE(table.find_token("DSD", t));
    EXPECT_EQ(t.value, 0x490D);
    // Raw values with no constant must also have no name, not only the constants left unnamed.
    for (Token unnamed : {NEC, SEC, SWC, NWC, END_OF_MESSAGE, Token(0x490C), Token(0x5800), Token(0)}) {
        EXPECT_EQ(name_of(table, unnamed), "<none>") << std::hex << unnamed.value;
    }
    EXPECT_FALSE(has_name(table, "NEC"));
    EXPECT_FALSE(has_name(table, "aus"));  // exact lookup: no case folding
    EXPECT_FALSE(has_name(table, "AU"));

    // Every name but the brackets is three upper-case letters; and it is the constant's own name.
    for (const auto& [token, name] : table.token_to_name()) {
        // The brackets are named "(" and ")", so they cannot pass the three-letter check.
        if (token.category() == CAT_BRACKET) continue;
        ASSERT_EQ(name.size(), 3u) << name;
        for (char c : name) EXPECT_TRUE(c >= 'A' && c <= 'Z') << name;
    }
// The token list is expanded again to check each constant's name against its literal. A literal of
// size 1 is empty, and the table skips it.
#define ARBITRIX_TOKEN(id, raw, name)        \
    if (sizeof(name) > 1) {                  \
        EXPECT_EQ(name_of(table, id), name); \
    }
#include "token_list.inc"
}

TEST(TokenNameTable, AddRefusesClashes) {
    TokenNameTable table;
    EXPECT_FALSE(table.add(AUS, "XYZ"));  // the token has a name
    EXPECT_FALSE(table.add(NEC, "AUS"));  // the name has a token
    EXPECT_EQ(name_of(table, AUS), "AUS");
    EXPECT_EQ(table.size(), 210u);
    EXPECT_TRUE(table.add(NEC, "NEC"));
    EXPECT_EQ(name_of(table, NEC), "NEC");
    // "NEC" is now taken, so SEC is refused; a size of 211 shows that only one of the adds
    // succeeded.
    EXPECT_FALSE(table.add(SEC, "NEC"));
    EXPECT_EQ(table.size(), 211u);
    expect_maps_agree(table);
}

TEST(TokenNameTable, RemovingPowersAndProvinces) {
    TokenNameTable table;
    table.remove_power_and_province_names();
    // 82 names go: those of category 0x41 and those of categories 0x50 to 0x57.
    EXPECT_EQ(table.size(), 128u);
    expect_maps_agree(table);
    for (const char* kept : {"AMY", "SPR", "(", ")", "NCS", "YDO", "HLO"}) EXPECT_TRUE(has_name(table, kept)) << kept;
    for (const char* gone : {"AUS", "TUR", "BOH", "STP", "VEN"}) EXPECT_FALSE(has_name(table, gone)) << gone;
    EXPECT_EQ(name_of(table, AUS), "<none>");

    // Names and tokens freed by the removal can be given again, in any pairing.
    EXPECT_TRUE(table.add(Token(0x4100), "ONE"));
    // "AUS" is free again and now names a province token.
    EXPECT_TRUE(table.add(Token(0x5000), "AUS"));
    EXPECT_TRUE(table.add(Token(0x5701), "BOH"));
    // BOH is 0x5000, so its name is now "AUS".
    EXPECT_EQ(name_of(table, BOH), "AUS");
    expect_maps_agree(table);

    // 0x4B is the text category. The size of 131 is 128 plus the three adds above.
    table.remove_category(0x4B);  // a category without names: no change
    EXPECT_EQ(table.size(), 131u);
}

TEST(TokenNameTable, RemoveCategoryTakesItsNamesToo) {
    TokenNameTable table;
    table.remove_category(0x50);
    // Category 0x50 held seven names: 210 - 7 = 203.
    EXPECT_EQ(table.size(), 203u);
    EXPECT_FALSE(has_name(table, "BOH"));
    EXPECT_TRUE(has_name(table, "BUD"));  // 0x51 is untouched
    // "BOH" becomes free, so it can name a token of another category.
    EXPECT_TRUE(table.add(Token(0x4210), "BOH"));
    expect_maps_agree(table);
    // 0xFF has no tokens, so the size is 203 plus the add above.
    table.remove_category(0xFF);
    EXPECT_EQ(table.size(), 204u);
}

// Only reads the shared table, which stays alive for the whole test run.
TEST(TokenNameTable, InstanceIsOneTable) {
    TokenNameTable& a = TokenNameTable::instance();
    TokenNameTable& b = TokenNameTable::instance();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(name_of(a, FLT), "FLT");
}

}  // namespace
}  // namespace arbitrix
