/*
 * Exercises set_map_from_mdf, which fills the shared game object's powers, provinces, supply
 * centres and adjacency from an MDF token message, and reads the result back through
 * province_table, power_count and province_count. Maps come either from load_test_map or from text
 * parsed by msg, and `game` is reset to GameState{} wherever a test needs a clean start. The
 * return value has three meanings throughout: -1 when the map is taken, 0 when the message is not
 * an MDF map and the game is left as it was, and otherwise the positive index of the offending
 * token. Several tests also check what stays in the game after a failed load.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "game_state.h"
#include "game_test_support.h"

namespace arbitrix {
namespace {

using game_test::GameStateTest;
namespace idx = game_test::idx;

using MapLoaderTest = GameStateTest;

// Returns a copy of the Location set that a province lists under one adjacency key (a unit type or
// a coast), or an empty set when the key is absent, so tests treat a missing key and an empty
// entry alike.
std::set<Location> adjacency(int province, Token key) {
    const auto& adj = game.province_table[province].adjacency;
    const auto found = adj.find(key);
    return found == adj.end() ? std::set<Location>() : found->second;
}

// The fixture board has three powers and ten provinces: a home centre owned by its home power, a
// neutral centre owned by UNO and a non-centre land province with no owner.
TEST_F(MapLoaderTest, LoadsTheTestBoard) {
    load_test_map();
    EXPECT_EQ(game.power_count, 3);
    EXPECT_EQ(game.province_count, 10);

    const Province& hom = game.province_table[idx::HOM];
    EXPECT_EQ(hom.token, tok("HOM"));
    EXPECT_TRUE(hom.defined && hom.supply_centre && hom.land);
    EXPECT_EQ(hom.home_powers, std::set<int>{idx::RED});
    EXPECT_EQ(hom.owner, tok("RED"));

    const Province& twn = game.province_table[idx::TWN];
    EXPECT_TRUE(twn.supply_centre);
    EXPECT_TRUE(twn.home_powers.empty());
    EXPECT_EQ(twn.owner, UNO);

    const Province& mid = game.province_table[idx::MID];
    EXPECT_TRUE(mid.defined && mid.land);
    EXPECT_FALSE(mid.supply_centre);
    EXPECT_EQ(mid.owner, UNO);

    // Seas have only fleet clauses; a province with several coasts keys each coast.
    EXPECT_FALSE(game.province_table[idx::NSE].land);
    EXPECT_TRUE(game.province_table[idx::NSE].defined);
    EXPECT_FALSE(game.province_table[idx::DEP].supply_centre);
    // BIC carries three adjacency keys, of which only NCS and AMY are checked; a fleet on HOM
    // reaches BIC's NCS coast, so coast-keyed Locations appear on both sides of an adjacency.
    EXPECT_EQ(game.province_table[idx::BIC].adjacency.size(), 3u);
    EXPECT_EQ(adjacency(idx::BIC, NCS), (std::set<Location>{{idx::HOM, FLT}, {idx::NSE, FLT}}));
    EXPECT_EQ(adjacency(idx::BIC, AMY), (std::set<Location>{{idx::HOM, AMY}, {idx::MID, AMY}, {idx::CAP, AMY}}));
    EXPECT_EQ(adjacency(idx::HOM, FLT), (std::set<Location>{{idx::NSE, FLT}, {idx::BIC, NCS}}));
    EXPECT_TRUE(game.province_table[idx::ISL].land);
    // ISL is land yet has no army neighbours, so a land province may have an empty or absent AMY
    // entry.
    EXPECT_TRUE(adjacency(idx::ISL, AMY).empty());
    // The slot just past DEP stays undefined, so the board defines nothing beyond DEP.
    EXPECT_FALSE(game.province_table[idx::DEP + 1].defined);
}

// Traced through the group ( RED HOM BLU MID ( GRN RED ) CAP UNO TWN ): HOM gets {RED}; MID gets
// {RED, BLU} with owner BLU; CAP gets all three powers with owner RED; TWN keeps owner RED.
TEST_F(MapLoaderTest, HomePowersAccumulateWithinAGroup) {
    ASSERT_EQ(
        set_map_from_mdf(game, msg("MDF ( RED BLU GRN ) ( ( ( RED HOM BLU MID ( GRN RED ) CAP UNO TWN ) ) ( ) ) ( )")),
        -1);
    EXPECT_EQ(game.province_table[idx::HOM].home_powers, std::set<int>{idx::RED});
    EXPECT_EQ(game.province_table[idx::HOM].owner, tok("RED"));
    EXPECT_EQ(game.province_table[idx::MID].home_powers, (std::set<int>{idx::RED, idx::BLU}));
    EXPECT_EQ(game.province_table[idx::MID].owner, tok("BLU"));
    // A bracketed list makes every listed power a home power, the last one the owner; UNO changes nothing.
    EXPECT_EQ(game.province_table[idx::CAP].home_powers, (std::set<int>{idx::RED, idx::BLU, idx::GRN}));
    EXPECT_EQ(game.province_table[idx::CAP].owner, tok("RED"));
    EXPECT_EQ(game.province_table[idx::TWN].owner, tok("RED"));
    // Four centres and an empty non-centre list give province_count 4.
    EXPECT_EQ(game.province_count, 4);

    // The powers may come in any order.
    EXPECT_EQ(set_map_from_mdf(game, msg("MDF ( BLU RED ) ( ( ( BLU HOM ) ) ( ) ) ( )")), -1);
    EXPECT_EQ(game.power_count, 2);
    EXPECT_EQ(game.province_table[idx::HOM].home_powers, std::set<int>{idx::BLU});
}

// Each malformed message must return 0 and leave the loaded board exactly as it was: the same
// counts, with DEP still defined.
TEST_F(MapLoaderTest, OtherMessagesAreNotMaps) {
    load_test_map();
    const char* const not_maps[] = {
        "MDF ( RED ) ( ( ) ( HOM ) )",              // 3 elements
        "MDF ( RED ) ( ( ) ( HOM ) ) ( ) ( )",      // 5 elements
        "NOW ( RED ) ( ( ) ( HOM ) ) ( )",          // another command
        "( MDF RED ) ( RED ) ( ( ) ( HOM ) ) ( )",  // a bracket of several tokens
        "( ) ( RED ) ( ( ) ( HOM ) ) ( )",
        "",
    };
    for (const char* text : not_maps) {
        EXPECT_EQ(set_map_from_mdf(game, msg(text)), 0) << text;
        EXPECT_EQ(game.power_count, 3) << text;
        EXPECT_EQ(game.province_count, 10) << text;
        EXPECT_TRUE(game.province_table[idx::DEP].defined) << text;
    }
    // An empty token sequence is also reported as "not a map" rather than as an error.
    EXPECT_EQ(set_map_from_mdf(game, TokenSeq()), 0);
    // A bracket holding MDF alone is accepted as the command element; the map that follows defines
    // HOM and MID, so province_count becomes 2.
    EXPECT_EQ(set_map_from_mdf(game, msg("( MDF ) ( RED ) ( ( ( HOM ) ) ( MID ) ) ( ( HOM ( AMY MID ) ) )")), -1);
    EXPECT_EQ(game.province_count, 2);
}

// One malformed map. The expected return value is found by locating the occurrence-th copy of
// token in the parsed message, so no case needs a hand-counted index.
struct MdfErrorCase {
    const char* what;
    const char* text;
    const char* token;  // the offending token: its occurrence below gives the expected index
    int occurrence;
    int power_count;     // afterwards
    int province_count;  // afterwards, -2 when not looked at
};

TEST_F(MapLoaderTest, ErrorsAreReportedAtTheOffendingToken) {
    const MdfErrorCase cases[] = {
        {"power given twice", "MDF ( RED RED ) ( ( ) ( HOM ) ) ( )", "RED", 2, 2, -2},
        {"power index beyond the list", "MDF ( RED GRN ) ( ( ) ( HOM ) ) ( )", "GRN", 1, 2, -2},
        {"centre in two groups", "MDF ( RED ) ( ( ( RED HOM ) ( MID HOM ) ) ( ) ) ( )", "HOM", 2, 1, -2},
        {"centre also a non-centre", "MDF ( RED ) ( ( ( RED HOM ) ) ( MID HOM ) ) ( )", "HOM", 2, 1, -2},
        {"non-centre given twice", "MDF ( RED ) ( ( ) ( MID MID ) ) ( )", "MID", 2, 1, -2},
        {"UNO inside a power list", "MDF ( RED ) ( ( ( ( RED UNO ) HOM ) ) ( ) ) ( )", "RED", 2, 1, -2},
        {"unknown power inside a power list", "MDF ( RED BLU ) ( ( ( ( RED BLU GRN ) HOM ) ) ( ) ) ( )", "GRN", 1, 2,
         -2},
        {"unknown power before a centre", "MDF ( RED ) ( ( ( BLU HOM ) ) ( ) ) ( )", "BLU", 1, 1, -2},
        {"unit type in a group", "MDF ( RED ) ( ( ( RED AMY HOM ) ) ( ) ) ( )", "AMY", 1, 1, -2},
        {"bracket in the non-centre list", "MDF ( RED ) ( ( ( HOM ) ) ( MID ( CAP ) ) ) ( )", "(", 6, 1, -2},
        {"power in the non-centre list", "MDF ( RED ) ( ( ( HOM ) ) ( MID RED ) ) ( )", "RED", 2, 1, -2},
        {"gap in the province indices", "MDF ( RED ) ( ( ( HOM MID CAP ) ) ( TWN BIC GRH ) ) ( )", "(", 5, 1, 5},
        {"adjacency of an undefined province",
         "MDF ( RED ) ( ( ( HOM ) ) ( ) ) ( ( HOM ( AMY ) ) ( MID ( AMY HOM ) ) )", "MID", 1, 1, 1},
        {"second entry for a province", "MDF ( RED ) ( ( ( HOM ) ) ( MID ) ) ( ( HOM ( AMY MID ) ) ( HOM ( AMY ) ) )",
         "HOM", 3, 1, 2},
        {"key given again after neighbours",
         "MDF ( RED ) ( ( ( HOM ) ) ( MID ) ) ( ( MID ( AMY HOM ) ) ( HOM ( AMY MID ) ( FLT ) ( AMY MID ) ) )", "AMY",
         3, 1, 2},
        {"coast given again after neighbours",
         "MDF ( RED ) ( ( ( HOM ) ) ( MID ) ) ( ( HOM ( ( FLT NCS ) MID ) ( ( FLT NCS ) MID ) ) )", "(", 11, 1, 2},
    };
    for (const MdfErrorCase& c : cases) {
        // Each case starts from an empty GameState, so powers and provinces from earlier cases
        // cannot affect its counts.
        game = GameState{};
        const TokenSeq mdf = msg(c.text);
        const int expected = index_of(mdf, c.token, c.occurrence);
        // Stops the test when the token and occurrence give no positive position, so a misspelt
        // case cannot pass by comparing against a meaningless index.
        ASSERT_GT(expected, 0) << c.what;
        EXPECT_EQ(set_map_from_mdf(game, mdf), expected) << c.what;
        EXPECT_EQ(game.power_count, c.power_count) << c.what;
        // -2 marks cases whose province count is left unchecked.
        if (c.province_count != -2) {
            EXPECT_EQ(game.province_count, c.province_count) << c.what;
        }
    }
}

// A failure part-way through the adjacency list keeps the entries already loaded.
TEST_F(MapLoaderTest, WhatLoadedBeforeAnErrorStays) {
    const TokenSeq mdf =
        msg("MDF ( RED BLU ) ( ( ( RED HOM ) ( BLU MID ) ) ( CAP ) ) "
            "( ( HOM ( AMY MID ) ) ( MID ( AMY HOM ) ) ( RIM ( AMY HOM ) ) )");
    // RIM has neither a centre nor a non-centre entry, so its adjacency entry is refused. The
    // earlier HOM and MID entries stay, and the three listed provinces are counted.
    EXPECT_EQ(set_map_from_mdf(game, mdf), index_of(mdf, "RIM"));
    EXPECT_EQ(game.province_count, 3);
    EXPECT_EQ(adjacency(idx::HOM, AMY), (std::set<Location>{{idx::MID, AMY}}));
    EXPECT_EQ(adjacency(idx::MID, AMY), (std::set<Location>{{idx::HOM, AMY}}));

    // A failed group keeps the centres defined before it; the province count is not recomputed.
    game = GameState{};
    // BLU is not among the declared powers (only RED), so the load stops at BLU; HOM and MID, read
    // before it, stay defined, CAP after it does not, and province_count stays 0.
    const TokenSeq bad_group = msg("MDF ( RED ) ( ( ( RED HOM ) ( MID BLU CAP ) ) ( ) ) ( )");
    EXPECT_EQ(set_map_from_mdf(game, bad_group), index_of(bad_group, "BLU"));
    EXPECT_TRUE(game.province_table[idx::HOM].defined && game.province_table[idx::MID].defined);
    EXPECT_FALSE(game.province_table[idx::CAP].defined);
    EXPECT_EQ(game.province_count, 0);
}

// An empty entry ( HOM ) and an empty clause ( AMY ) do not block a later entry or clause for the
// same province or key. The repeated MID collapses into one set member, and UNO in the non-centre
// list does not fail the load.
TEST_F(MapLoaderTest, EmptyClausesAndEntriesMayBeGivenAgain) {
    ASSERT_EQ(
        set_map_from_mdf(game, msg("MDF ( RED ) ( ( ( HOM ) ) ( MID UNO ) ) "
                                   "( ( HOM ) ( HOM ( AMY ) ( AMY MID MID ) ) ( MID ( FLT ) ( ( FLT NCS ) HOM ) ) )")),
        -1);
    EXPECT_EQ(adjacency(idx::HOM, AMY), (std::set<Location>{{idx::MID, AMY}}));
    EXPECT_TRUE(game.province_table[idx::HOM].land);
    // Only fleet and coast clauses: a sea.
    EXPECT_FALSE(game.province_table[idx::MID].land);
    // A fleet on MID's NCS coast reaches HOM as a fleet; the empty ( FLT ) clause leaves nothing
    // under FLT.
    EXPECT_EQ(adjacency(idx::MID, NCS), (std::set<Location>{{idx::HOM, FLT}}));
    EXPECT_TRUE(adjacency(idx::MID, FLT).empty());
}

// Builds the token list by hand with 256 non-centre province tokens, indices 0 to 255, to show
// that the full index range loads and province 255 is defined.
TEST_F(MapLoaderTest, AMapOfAll256Provinces) {
    std::vector<Token> tokens = {MDF,          OPEN_BRACKET, Token(0x4100), CLOSE_BRACKET,
                                 OPEN_BRACKET, OPEN_BRACKET, CLOSE_BRACKET, OPEN_BRACKET};
    for (int i = 0; i < 256; ++i) tokens.push_back(Token(CAT_PROVINCE, static_cast<std::uint8_t>(i)));
    for (Token t : {CLOSE_BRACKET, CLOSE_BRACKET, OPEN_BRACKET, CLOSE_BRACKET}) tokens.push_back(t);
    TokenSeq mdf;
    // set_tokens returns -1 when it takes the tokens.
    ASSERT_EQ(mdf.set_tokens(tokens.data(), static_cast<int>(tokens.size())), -1);
    EXPECT_EQ(set_map_from_mdf(game, mdf), -1);
    EXPECT_EQ(game.province_count, 256);
    EXPECT_TRUE(game.province_table[255].defined);
}

// 300 power tokens with indices i % 256 make the power list overflow the 256 possible indices.
TEST_F(MapLoaderTest, APowerListBeyond256PowersFailsWithinTheModel) {
    std::vector<Token> tokens = {MDF, OPEN_BRACKET};
    for (int i = 0; i < 300; ++i) tokens.push_back(Token(CAT_POWER, static_cast<std::uint8_t>(i % 256)));
    for (Token t : {CLOSE_BRACKET, OPEN_BRACKET, OPEN_BRACKET, CLOSE_BRACKET, OPEN_BRACKET, CLOSE_BRACKET,
                    CLOSE_BRACKET, OPEN_BRACKET, CLOSE_BRACKET})
        tokens.push_back(t);
    TokenSeq mdf;
    ASSERT_EQ(mdf.set_tokens(tokens.data(), static_cast<int>(tokens.size())), -1);
    // The 257th power repeats index 0.
    EXPECT_EQ(set_map_from_mdf(game, mdf), 2 + 256);
    // Whatever was loaded before the error, power_count stays within 0 to 256.
    EXPECT_LE(game.power_count, 256);
    EXPECT_GE(game.power_count, 0);
}

}  // namespace
}  // namespace arbitrix
