// Test support for the game state: a small test board with its own power and province names, message
// parsing against those names, and positions of tokens in a message.
#ifndef ARBITRIX_GAME_GAME_TEST_SUPPORT_H
#define ARBITRIX_GAME_GAME_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game_state.h"
#include "token_names.h"
#include "token_seq.h"
#include "variant_files_test_support.h"

namespace arbitrix::game_test {

// The test board: three powers (RED, BLU, GRN; PUR is a named power the board does not use) and ten
// provinces, indices 0 to 9. RIM is a named province outside the board.
//
//   HOM (0) RED home centre, coastal        MID (1) inland
//   CAP (2) BLU home centre, coastal        TWN (3) neutral centre, coastal
//   BIC (4) RED home centre, north and south coasts
//   ISL (5) neutral island centre           GRH (6) GRN home centre, coastal
//   NSE (7), SSE (8), DEP (9) seas
//
// Armies: HOM-MID, HOM-BIC, MID-CAP, MID-TWN, MID-BIC, CAP-TWN, CAP-BIC, TWN-GRH.
// Fleets: NSE touches HOM, BIC north coast and DEP; SSE touches CAP, TWN, GRH, BIC south coast and DEP;
// DEP touches NSE, SSE, ISL and GRH; along the shore HOM-BIC(nc), CAP-BIC(sc), CAP-TWN, TWN-GRH.
inline const char* const TEST_MAP =
    "MDF ( RED BLU GRN ) "
    "( ( ( RED HOM BIC ) ( BLU CAP ) ( GRN GRH ) ( UNO TWN ISL ) ) ( MID NSE SSE DEP ) ) "
    "( ( HOM ( AMY MID BIC ) ( FLT NSE ( BIC NCS ) ) ) "
    "  ( MID ( AMY HOM CAP TWN BIC ) ) "
    "  ( CAP ( AMY MID TWN BIC ) ( FLT SSE TWN ( BIC SCS ) ) ) "
    "  ( TWN ( AMY MID CAP GRH ) ( FLT CAP SSE GRH ) ) "
    "  ( BIC ( AMY HOM MID CAP ) ( ( FLT NCS ) HOM NSE ) ( ( FLT SCS ) CAP SSE ) ) "
    "  ( ISL ( AMY ) ( FLT DEP ) ) "
    "  ( GRH ( AMY TWN ) ( FLT TWN SSE DEP ) ) "
    "  ( NSE ( FLT HOM ( BIC NCS ) DEP ) ) "
    "  ( SSE ( FLT CAP TWN GRH ( BIC SCS ) DEP ) ) "
    "  ( DEP ( FLT NSE SSE ISL GRH ) ) )";

// Power and province indices of the test board.
namespace idx {
enum : int { RED = 0, BLU = 1, GRN = 2 };
enum : int { HOM = 0, MID = 1, CAP = 2, TWN = 3, BIC = 4, ISL = 5, GRH = 6, NSE = 7, SSE = 8, DEP = 9 };
}  // namespace idx

// Swaps the test board's names into the process-wide name table for the life of the object, and starts
// from a blank game state.
class GameStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_.save();
        TokenNameTable& table = TokenNameTable::instance();
        table.remove_power_and_province_names();
        const std::pair<std::uint16_t, const char*> names[] = {
            {0x4100, "RED"}, {0x4101, "BLU"}, {0x4102, "GRN"}, {0x4103, "PUR"}, {0x5500, "HOM"},
            {0x5001, "MID"}, {0x5502, "CAP"}, {0x5503, "TWN"}, {0x5704, "BIC"}, {0x5505, "ISL"},
            {0x5506, "GRH"}, {0x5207, "NSE"}, {0x5208, "SSE"}, {0x5209, "DEP"}, {0x500A, "RIM"},
        };
        for (const auto& [value, name] : names) ASSERT_TRUE(table.add(Token(value), name)) << name;
        game = GameState{};
    }

    void TearDown() override {
        saved_.restore();
        game = GameState{};
    }

    static TokenSeq msg(const std::string& text) {
        TokenSeq seq;
        const int r = seq.set_from_text(text);
        EXPECT_EQ(r, -1) << "test message does not parse: " << text;
        return seq;
    }

    static Token tok(const std::string& name) {
        Token t;
        EXPECT_TRUE(TokenNameTable::instance().find_token(name, t)) << name;
        return t;
    }

    // Index of the n-th (1-based) occurrence of the named token in the message; -1 when there is none.
    static int index_of(const TokenSeq& seq, const std::string& name, int n = 1) {
        const Token t = name == "(" ? OPEN_BRACKET : name == ")" ? CLOSE_BRACKET : tok(name);
        for (int i = 0; i < seq.length(); ++i)
            if (seq[i] == t && --n == 0) return i;
        return -1;
    }

    void load_test_map() { ASSERT_EQ(set_map_from_mdf(game, msg(TEST_MAP)), -1); }
    void load_position(const std::string& now) { ASSERT_EQ(set_position_from_now(game, msg(now)), -1); }

private:
    variant_files::SavedNames saved_;
};

}  // namespace arbitrix::game_test

#endif
