// The grammar the server ships, data/server_language.txt: what each press level admits, and where a
// wrong message is marked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "line_file.h"
#include "syntax_check.h"
#include "syntax_test_reference.h"

namespace arbitrix {
namespace {

// Checks the shipped grammar file against the syntax checker: what each press level admits, and at
// which token a wrong message is marked. shipped() loads the rule table once and every test shares
// it. check_message_syntax returns -1 when a message is admitted, and otherwise the index of the
// offending token; a quoted string counts one token per character. Most tests check hand-written
// messages at chosen levels. The last test builds random messages from the table's own rules with
// FromGrammar, spoils them, and requires the checker to give the same result as
// test::reference_rule at the same level.
const SyntaxRuleTable& shipped() {
    // The table is built on the first call and never deleted, so it stays valid for every later
    // test. A load failure is reported by the EXPECTs inside whichever test first calls shipped().
    static SyntaxRuleTable* table = [] {
        auto* t = new SyntaxRuleTable();
        const auto result = t->load_file(std::string(ARBITRIX_DATA_DIR) + "/server_language.txt");
        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(result.errors.empty());
        return t;
    }();
    return *table;
}

// One hand-written message, the level it is checked at, and the expected checker result: -1, or
// the index of the token where the message goes wrong.
struct Case {
    std::int32_t level;
    const char* message;
    std::int32_t expected;  // -1: admitted
};

// Parses each message from text and compares the checker's result with the expected one.
void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        TokenSeq m;
        // set_from_text returns -1 when the text parses. A fatal failure returns from this helper,
        // so the remaining cases in the list are not checked.
        ASSERT_EQ(m.set_from_text(c.message), -1) << c.message;
        EXPECT_EQ(check_message_syntax(m, shipped(), c.level), c.expected) << c.message << " at level " << c.level;
    }
}

// The messages any client may send, and the player commands, at every level from -1 up.
const char* const anyone[] = {
    "NME ( 'Alpha' ) ( 'beta 1.0' )",
    "OBS",
    "IAM ( ENG ) ( 1234 )",
    "IAM ( TUR ) ( -5 )",
    "MAP",
    "MDF",
    "YES ( MAP ( 'standard' ) )",
    "REJ ( MAP ( 'standard' ) )",
    "YES ( SVE ( 'game' ) )",
    "REJ ( SVE ( 'game' ) )",
    "REJ ( NME ( 'Alpha' ) ( 'beta' ) )",
    "YES ( OBS )",
    "YES ( HLO ( ENG ) ( 1234 ) ( ( LVL 0 ) ) )",
    "HLO",
    "NOW",
    "SCO",
    "ORD",
    "HST ( SPR 1901 )",
    "HST ( WIN 1905 )",
    "TME",
    "TME ( 60 )",
    "ADM ( 'Alpha' ) ( 'Hello, all' )",
    "SUB",
    "SUB ( ( ENG FLT LON ) HLD )",
    "SUB ( ( ENG FLT LON ) MTO NTH ) ( ( ENG AMY LVP ) MTO YOR ) ( ( ENG FLT EDI ) SUP ( ENG FLT LON ) MTO NTH )",
    "SUB ( ( RUS FLT SEV ) MTO ( STP NCS ) )",
    "SUB ( ( RUS FLT ( STP SCS ) ) MTO GOB )",
    "SUB ( ( AUS AMY VIE ) SUP ( AUS AMY BUD ) )",
    "SUB ( ( FRA FLT MAO ) SUP ( FRA FLT BRE ) MTO ( SPA NCS ) )",
    "SUB ( ( ENG FLT NTH ) CVY ( ENG AMY LON ) CTO NWY )",
    "SUB ( ( ENG AMY LON ) CTO BEL VIA ( ECH ) )",
    "SUB ( ( ENG AMY LON ) CTO TUN VIA ( ECH MAO WES ) )",
    "SUB ( ( TUR FLT ANK ) RTO BLA )",
    "SUB ( ( TUR FLT ( BUL ECS ) ) RTO ( BUL SCS ) )",
    "SUB ( ( TUR FLT ANK ) DSB )",
    "SUB ( ( FRA AMY PAR ) BLD ) ( ( RUS FLT ( STP NCS ) ) BLD ) ( ( GER AMY BER ) REM ) ( GER WVE )",
    "NOT ( SUB )",
    "NOT ( SUB ( ( ENG FLT LON ) BLD ) )",
    "NOT ( SUB ( ENG WVE ) )",
    "NOT ( GOF )",
    "NOT ( DRW )",
    "NOT ( DRW ( ENG FRA ) )",
    "NOT ( TME )",
    "NOT ( TME ( 60 ) )",
    "MIS",
    "GOF",
    "DRW",
    "DRW ( ENG FRA ITA )",
};

// None of these messages carries press, so the level must not matter. Each message is parsed once
// and checked at five levels, from -1 through the highest one used here.
TEST(ShippedGrammar, AnyClientMessagesPassAtEveryLevel) {
    for (const char* text : anyone) {
        TokenSeq m;
        ASSERT_EQ(m.set_from_text(text), -1) << text;
        for (const std::int32_t level : {-1, 0, 10, 130, 8000}) {
            EXPECT_EQ(check_message_syntax(m, shipped(), level), -1) << text << " at level " << level;
        }
    }
}

// For example, "NME ( 'Alpha' ) ( 12 )" has NME at 0, a bracket at 1, the five name characters at
// 2–6, a bracket at 7, another at 8 and 12 at 9. A number where the version string belongs is
// therefore marked 9. Likewise, "YES ( MAP ) ( 'x' )" is marked 5, the string that follows a
// complete reply.
TEST(ShippedGrammar, WrongClientMessagesAreMarkedWhereTheyGoWrong) {
    expect_cases({
        // What only the server sends.
        {8000, "HUH ( ERR NME )", 0},
        {8000, "PRN ( NME )", 0},
        {8000, "OFF", 0},
        {8000, "CCD ( ENG )", 0},
        {8000, "FRM ( ENG ) ( FRA ) ( 'hello' )", 0},
        {8000, "THX ( ( ENG FLT LON ) HLD ) ( MBV )", 0},
        {8000, "SLO ( ENG )", 0},
        {8000, "OUT ( ENG )", 0},
        {8000, "LOD ( 'game' )", 0},
        {8000, "SVE ( 'game' )", 0},
        {8000, "MIS ( 1 )", 2},  // a client's MIS has no argument
        {8000, "HLO ( ENG ) ( 1 ) ( ( LVL 0 ) )", 2},
        {-1, "NOT ( CCD ( ENG ) )", 2},  // not a withdrawal the server knows
        {8000, "NOT ( NOT ( GOF ) )", 2},
        // A reply carries a message: a command first.
        {-1, "YES ( )", 2},
        {-1, "YES ( ( MAP ) )", 2},
        {-1, "REJ ( 'x' )", 2},
        {-1, "YES ( MAP ) ( 'x' )", 5},
        {-1, "NOT ( TME ( 'x' ) )", 4},
        // Missing, extra and wrong arguments.
        {-1, "NME ( 'Alpha' )", 8},  // the message's length: the version is missing
        {-1, "NME ( 'Alpha' ) ( 12 )", 9},
        {-1, "NME ( ) ( 'x' )", 2},  // an empty name: the close bracket
        {-1, "NME 'Alpha' ( 'beta' )", 1},
        {-1, "OBS ( 'x' )", 2},
        {-1, "IAM ( ENG ) ( ENG )", 5},
        {-1, "IAM ( 1234 ) ( ENG )", 2},
        {-1, "HST ( 1901 SPR )", 2},
        {-1, "HST ( SPR )", 3},
        {-1, "HST ( FRA 1901 )", 2},
        {-1, "TME ( 'x' )", 2},
        {-1, "TME ( 60 ) ( 30 )", 5},
        {-1, "ADM ( 'a' )", 4},
        {-1, "DRW ( )", 2},
        {-1, "DRW ( ENG 3 )", 3},
        {-1, "NOT ( SUB ( ( ENG FLT LON ) BLD ) ( ( ENG FLT EDI ) BLD ) )", 12},
        // Orders.
        {-1, "SUB ( ( ENG FLT LON ) MTO )", 8},  // the destination is missing
        {-1, "SUB ( ( ENG FLT LON ) MTO NTH HLD )", 9},
        {-1, "SUB ( ( ENG FLT ) HLD )", 5},               // a unit needs its province
        {-1, "SUB ( ( ENG FLT LON ) MTO ( STP ) )", 10},  // a coast is missing
        {-1, "SUB ( ( ENG FLT LON ) MTO ( STP NCS ECS ) )", 11},
        {-1, "SUB ( ( ENG FLT LON ) CTO NWY VIA ( ) )", 11},  // a convoy route needs a sea
        {-1, "SUB ( ( ENG FLT LON ) CTO NWY VIA ( ENG ) )", 11},
        {-1, "SUB ( ENG AMY WVE )", 3},
        {-1, "SUB ( ( ENG FLT LON ) HLD ) HLD", 9},
        {-1, "SUB ( ( ENG FLT LON ) HLD ) ( ( ENG FLT EDI ) NTH )", 15},
        {-1, "SUB ( ( ENG LON FLT ) HLD )", 4},
        {-1, "SUB ( ( ENG FLT LON ) SUP ( ENG AMY LVP ) MTO )", 14},
    });
}

// Each press message is checked at every rung of the ladder. From its lowest rung up it must be
// admitted. At level 0 it must fail on SND itself (index 0), and at rungs in between it must fail
// somewhere. For example, "SND ( FRA ) ( PRP ( XDO ..." fails at 7 at level 10, because tokens 0–6
// are SND ( FRA ) ( PRP ( and XDO is the first word that level 10 lacks.
TEST(ShippedGrammar, PressClimbsTheLadderOfLevels) {
    struct Press {
        std::int32_t lowest;  // the lowest level that admits it
        const char* message;
        std::int32_t error_below;  // where it fails at the level below that
    };
    // SND ( FRA ) ( press ): the press starts at 5, an arrangement under PRP at 7.
    const Press press[] = {
        {10, "SND ( FRA ) ( PRP ( PCE ( ENG FRA ) ) )", 0},
        {10, "SND ( FRA GER ) ( PRP ( ALY ( ENG FRA ) VSS ( GER ) ) )", 0},
        {10, "SND ( FRA ) ( PRP ( DRW ) )", 0},
        {10, "SND ( FRA ) ( PRP ( DRW ( ENG FRA ) ) )", 0},
        {10, "SND ( FRA ) ( PRP ( SLO ( ENG ) ) )", 0},
        {10, "SND ( FRA ) ( PRP ( NOT ( PCE ( ENG FRA ) ) ) )", 0},
        {10, "SND ( FRA ) ( YES ( PRP ( PCE ( ENG FRA ) ) ) )", 0},
        {10, "SND ( FRA ) ( REJ ( PRP ( DRW ) ) )", 0},
        {10, "SND ( FRA ) ( BWX ( PRP ( DRW ) ) )", 0},
        {10, "SND ( FRA ) ( HUH ( PRP ( DRW ) ) )", 0},
        {10, "SND ( FRA ) ( TRY ( PRP PCE ALY VSS DRW SLO NOT YES REJ BWX ) )", 0},
        {10, "SND ( FRA ) ( TRY ( ) )", 0},
        {20, "SND ( FRA ) ( PRP ( XDO ( ( ENG FLT LON ) MTO NTH ) ) )", 7},
        {20, "SND ( FRA ) ( PRP ( DMZ ( ENG FRA ) ( ECH NTH ) ) )", 7},
        {20, "SND ( FRA ) ( PRP ( NOT ( DMZ ( ENG FRA ) ( ECH ) ) ) )", 9},
        {30, "SND ( FRA ) ( PRP ( AND ( PCE ( ENG FRA ) ) ( XDO ( ( ENG FLT LON ) HLD ) ) ) )", 7},
        {30, "SND ( FRA ) ( PRP ( ORR ( DRW ) ( SLO ( ENG ) ) ( SLO ( FRA ) ) ) )", 7},
        {40, "SND ( FRA ) ( PRP ( SCD ( ENG LON LVP EDI ) ( FRA ) ) )", 7},
        {40, "SND ( FRA ) ( PRP ( OCC ( ENG FLT NTH ) ( FRA AMY BUR ) ) )", 7},
        {50, "SND ( FRA ) ( QRY ( PCE ( ENG FRA ) ) )", 5},
        {50, "SND ( FRA ) ( THK ( NOT ( DRW ) ) )", 5},
        {50, "SND ( FRA ) ( FCT ( ALY ( ENG FRA ) VSS ( GER ) ) )", 5},
        {50, "SND ( FRA ) ( IDK ( QRY ( DRW ) ) )", 5},
        {50, "SND ( FRA ) ( YES ( QRY ( DRW ) ) )", 7},
        {60, "SND ( FRA ) ( INS ( XDO ( ( ENG FLT LON ) HLD ) ) )", 5},
        {60, "SND ( FRA ) ( SUG ( DRW ) )", 5},
        {60, "SND ( FRA ) ( WHT ( ENG FLT NTH ) )", 5},
        {60, "SND ( FRA ) ( HOW ( MUN ) )", 5},
        {60, "SND ( FRA ) ( HOW ( GER ) )", 5},
        {80, "SND ( FRA ) ( PRP ( FOR ( SPR 1902 ) ( XDO ( ( ENG FLT LON ) MTO NTH ) ) ) )", 7},
        {100, "SND ( FRA ) ( IFF ( PCE ( ENG FRA ) ) THN ( PRP ( DRW ) ) )", 5},
        {100, "SND ( FRA ) ( IFF ( DRW ) THN ( PRP ( DRW ) ) ELS ( REJ ( PRP ( DRW ) ) ) )", 5},
        {110, "SND ( FRA ) ( PRP ( XOY ( ENG ) ( FRA ) ) )", 7},
        {110, "SND ( FRA ) ( PRP ( YDO ( ENG ) ( FRA AMY PAR ) ( FRA FLT BRE ) ) )", 7},
        {110, "SND ( FRA ) ( IOU ( XDO ( ( ENG FLT LON ) HLD ) ) )", 5},
        {110, "SND ( FRA ) ( UOM ( DRW ) )", 5},
        {120, "SND ( FRA ) ( PRP ( FWD ( ENG GER ) ( FRA ) ( ITA ) ) )", 7},
        {130, "SND ( FRA ) ( EXP ( SPR 1901 ) ( PRP ( DRW ) ) )", 5},
        {130, "SND ( FRA ) ( WHY ( THK ( DRW ) ) )", 5},
        {130, "SND ( FRA ) ( POB ( WHY ( THK ( DRW ) ) ) )", 5},
        {130, "SND ( FRA ) ( SRY ( EXP ( SPR 1901 ) ( PRP ( DRW ) ) ) )", 5},
        {130, "SND ( FRA ) ( PPT ( PRP ( DRW ) ) )", 5},
        {8000, "SND ( FRA ) ( 'Hello there' )", 5},
        {8000, "SND ( ENG FRA ) ( YES ( 'agreed' ) )", 8},
        {8000, "SND ( ENG ) ( IFF ( DRW ) THN ( 'fine' ) )", 11},
    };
    // The rungs must stay in ascending order, because std::lower_bound below searches them, and
    // each message's lowest level must be one of them.
    const std::int32_t ladder[] = {0, 10, 20, 30, 40, 50, 60, 80, 100, 110, 120, 130, 8000};
    for (const Press& p : press) {
        TokenSeq m;
        ASSERT_EQ(m.set_from_text(p.message), -1) << p.message;
        for (const std::int32_t level : ladder) {
            const std::int32_t got = check_message_syntax(m, shipped(), level);
            // Three outcomes: admitted at or above its rung, marked on SND at level 0, and some
            // error at the rungs in between.
            if (level >= p.lowest) {
                EXPECT_EQ(got, -1) << p.message << " at level " << level;
            } else if (level == 0) {
                EXPECT_EQ(got, 0) << p.message << ": no press at level 0";
            } else {
                EXPECT_NE(got, -1) << p.message << " at level " << level;
            }
        }
        // Just below its own rung it fails where the newer word stands.
        if (p.lowest > 10) {
            // lower_bound finds the message's own rung, and the rung before it is the level just
            // below. For example, lowest 50 finds 50 at position 5, so below is 40. The guard
            // excludes rungs 0 and 10, whose rung below is 0 and is already checked for index 0.
            const std::int32_t* below = std::lower_bound(std::begin(ladder), std::end(ladder), p.lowest) - 1;
            EXPECT_EQ(check_message_syntax(m, shipped(), *below), p.error_below) << p.message << " at " << *below;
        }
        // Players without a power, and observers, send no press.
        EXPECT_EQ(check_message_syntax(m, shipped(), -1), 0) << p.message;
    }
}

// nots wraps DRW in n NOT brackets between a prefix and a suffix. For example, nots("", 2, "")
// gives " NOT ( NOT ( DRW ) )".
TEST(ShippedGrammar, NestingBeyondTheLimitIsMarkedWhereTheGrammarStops) {
    auto nots = [](const std::string& prefix, int n, const std::string& suffix) {
        std::string s = prefix;
        for (int i = 0; i < n; ++i) s += " NOT (";
        s += " DRW";
        for (int i = 0; i < n; ++i) s += " )";
        return s + suffix;
    };
    const struct {
        std::string message;
        std::int32_t level, expected;
    } rows[] = {
        // No withdrawal of a NOT: the inner NOT, however deep the rest goes.
        {nots("", 70, ""), -1, 2},
        {nots("", 70, ""), 8000, 2},
        // Press arrangements nest NOT: the first token inside more than the limit's brackets (the k-th
        // bracket of the press, from 0, stands at 4 + 2k).
        {nots("SND ( FRA ) ( PRP (", 70, " ) )"), 10, 4 + 2 * SYNTAX_MAX_NESTING + 1},
        {nots("SND ( FRA ) ( PRP (", SYNTAX_MAX_NESTING - 1, " ) )"), 10, 4 + 2 * SYNTAX_MAX_NESTING + 1},
        {nots("SND ( FRA ) ( PRP (", SYNTAX_MAX_NESTING - 2, " ) )"), 10, -1},
        {nots("SND ( FRA ) ( PRP (", 70, " ) )"), -1, 0},
    };
    // With limit−1 NOTs the press opens limit+1 brackets, so the last open bracket is k = limit at
    // 4+2·limit and DRW follows at 4+2·limit+1. The 70-NOT row fails at that same index, so the
    // check stops at the limit rather than reading deeper. One NOT fewer is admitted.
    for (const auto& r : rows) {
        TokenSeq m;
        ASSERT_EQ(m.set_from_text(r.message), -1);
        EXPECT_EQ(check_message_syntax(m, shipped(), r.level), r.expected) << r.message << " at " << r.level;
    }
}

// For example, "SND ( FRA ) ( PRP ( PCE ( ENG LON ) ) )" puts ENG at 9 and LON at 10. A province
// where PCE expects a second power is therefore marked 10.
TEST(ShippedGrammar, WrongPressIsMarkedWhereItGoesWrong) {
    expect_cases({
        {10, "SND ( ) ( PRP ( DRW ) )", 2},
        {10, "SND ( FRA ) ( PRP ( PCE ( ) ) )", 9},
        {10, "SND ( FRA ) ( PRP ( ALY ( ENG ) ) )", 11},  // VSS is missing
        {10, "SND ( FRA ) ( PRP ( PCE ( ENG FRA ) ) ) ( 'extra' )", 15},
        {10, "SND ( FRA ) ( 'hello' )", 5},
        {10, "SND ( FRA ) PRP ( DRW )", 4},
        {10, "SND ( FRA ) ( PRP ( PCE ( ENG LON ) ) )", 10},
        {10, "SND ( FRA ) ( YES ( YES ( PRP ( DRW ) ) ) )", -1},
        {10, "SND ( FRA ) ( TRY ( PRP ( DRW ) ) )", 9},
        {30, "SND ( FRA ) ( PRP ( AND ( DRW ) ) )", 11},  // AND needs two
        {40, "SND ( FRA ) ( PRP ( SCD ( LON ENG ) ) )", 9},
        {100, "SND ( FRA ) ( IFF ( DRW ) THN ( PRP ( DRW ) ) ELS )", 17},
        {100, "SND ( FRA ) ( IFF ( DRW ) ( PRP ( DRW ) ) )", 9},
        {130, "SND ( FRA ) ( EXP ( 1901 ) ( PRP ( DRW ) ) )", 7},
        {8000, "SND ( FRA ) ( 'a' 'b' ( 'c' ) )", 9},
    });
}

// First, no word in any rule pattern may be a power or a province token. Then a SUB order is
// assembled from token values taken directly from numbers, and it must be admitted at level -1.
TEST(ShippedGrammar, ServesEveryVariant) {
    // Powers and provinces are named by category, never by name: a variant's own names change nothing.
    for (const auto& [key, rule] : shipped().rules()) {
        for (std::int32_t i = 0; i < rule.pattern.length(); ++i) {
            const Token t = rule.pattern[i];
            // The rule key is printed in hex along with the position of the offending word in its
            // pattern.
            EXPECT_FALSE(t.category() == CAT_POWER || t.is_province()) << std::hex << key.value << " word " << i;
        }
    }
    // A power and provinces that the standard map does not have.
    TokenSeq m;
    const Token power(0x410B), home(0x5160), sea(0x5270);
    m = SUB & ((power + AMY + home).enclosed() + MTO + sea);
    EXPECT_EQ(check_message_syntax(m, shipped(), -1), -1) << m.to_text();
}

// Each line must be longer than two characters, and its leading number is read with atoi. A line
// with no leading digits therefore reads as 0, which the duplicate check catches unless it is the
// first line. Rules with a negative min_level are skipped; every other rule's min_level must
// appear among the offered levels.
TEST(ShippedGrammar, EveryPressLevelIsOfferedInLevelsFile) {
    // levels.txt: one level per line, its leading number first, level 0 first and in ascending order;
    // every level at which the grammar admits something more is among them.
    std::vector<std::string> lines;
    ASSERT_TRUE(read_line_file(std::string(ARBITRIX_DATA_DIR) + "/levels.txt", lines));
    ASSERT_FALSE(lines.empty());
    std::vector<int> offered;
    for (const std::string& line : lines) {
        EXPECT_GT(line.size(), 2u) << "a level needs a description";
        offered.push_back(std::atoi(line.c_str()));
    }
    EXPECT_EQ(offered.front(), 0);
    EXPECT_TRUE(std::is_sorted(offered.begin(), offered.end()));
    // Offered levels are distinct exactly when the set built from them is as large as the list.
    EXPECT_EQ(std::set<int>(offered.begin(), offered.end()).size(), offered.size());
    for (const auto& [key, rule] : shipped().rules()) {
        if (rule.min_level < 0) continue;
        EXPECT_NE(std::find(offered.begin(), offered.end(), rule.min_level), offered.end())
            << "level " << rule.min_level << " of rule " << std::hex << key.value << " is not offered";
    }
}

// load_instance fills the process-wide table. The two-argument check_message_syntax uses that
// table instead of shipped(). Index 7 is XDO, the word that level 10 lacks.
TEST(ShippedGrammar, ServerLoadsItAtStartUp) {
    // The server loads the process's table explicitly; later checks use it without reading the file again.
    const auto result = SyntaxRuleTable::load_instance(std::string(ARBITRIX_DATA_DIR) + "/server_language.txt");
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_FALSE(SyntaxRuleTable::instance().empty());
    TokenSeq m;
    ASSERT_EQ(m.set_from_text("SND ( FRA ) ( PRP ( XDO ( ( ENG FLT LON ) MTO NTH ) ) )"), -1);
    EXPECT_EQ(check_message_syntax(m, 20), -1);
    EXPECT_EQ(check_message_syntax(m, 10), 7);
}

// ---------------------------------------------------------------------------------------------------
// Messages made from the shipped grammar, then spoiled at random: the checker and the reference must
// agree on every one, at every level.

class FromGrammar {
public:
    // Holds a reference to the table, which must outlive the generator. The fixed seed makes every
    // run produce the same sequence of messages.
    FromGrammar(const SyntaxRuleTable& table, std::uint32_t seed) : table_(table), rng_(seed) {}

    // Expands rule 0x00 at depth 0 into a token list, spoils it, and copies the tokens into a
    // sequence directly, with no text parsing.
    TokenSeq message(std::int32_t level) {
        std::vector<Token> t;
        rule(0x00, level, 0, t);
        spoil(t);
        TokenSeq s;
        s.set_tokens(t.data(), static_cast<std::int32_t>(t.size()));
        return s;
    }

    // uniform_int_distribution includes both ends, so pick(0, 3) yields one of four values.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
    // Only alternatives whose min_level is at or below the level are eligible. If none is, nothing
    // is emitted, and the enclosing message has a gap there.
    void rule(std::uint8_t id, std::int32_t level, int depth, std::vector<Token>& t) {
        std::vector<const SyntaxRuleTable::Alternative*> visible;
        for (const auto& alt : table_.alternatives_of(id)) {
            if (alt.min_level <= level) visible.push_back(&alt);
        }
        if (visible.empty()) return;
        // Deep down, take the shortest alternatives so that the message ends.
        const SyntaxRuleTable::Alternative* alt = visible[static_cast<std::size_t>(pick(0, int(visible.size()) - 1))];
        // Past depth 6, an alternative strictly shorter than the random pick replaces it, and the
        // earliest of equally short ones is kept. This keeps the expansion from growing without
        // bound.
        if (depth > 6) {
            for (const auto* a : visible) {
                if (a->length < alt->length) alt = a;
            }
        }
        // RULE_REPEAT is not emitted itself: it makes the next pattern word appear one to three
        // times. For example, the pattern A, RULE_REPEAT, B gives A followed by one to three Bs.
        // times then resets to 1 for the words after.
        int times = 1;
        for (std::int32_t j = 0; j < alt->length; ++j) {
            const Token p = alt->tokens[j];
            if (p == RULE_REPEAT) {
                times = pick(1, 3);
                continue;
            }
            for (int k = 0; k < times; ++k) word(p, level, depth, t);
            times = 1;
        }
    }

    // Rule-sub words expand the named rule inside a bracket pair. Rule-token words expand it
    // inline. Rule-category words emit a token built from the pattern's index and a random second
    // byte from 0 to 7.
    void word(Token p, std::int32_t level, int depth, std::vector<Token>& t) {
        switch (p.category()) {
            case CAT_RULE_CATEGORY:
                t.push_back(Token(p.index(), static_cast<std::uint8_t>(pick(0, 7))));
                return;
            case CAT_RULE_SUB:
                t.push_back(OPEN_BRACKET);
                rule(p.index(), level, depth + 1, t);
                t.push_back(CLOSE_BRACKET);
                return;
            case CAT_RULE_TOKEN:
                rule(p.index(), level, depth + 1, t);
                return;
            default:
                break;
        }
        // Placeholder words get random fillers: a string of one to four lowercase characters, a
        // number from -100 to 3000, or a token built from a first byte in 0x50–0x57 and a second
        // from 0 to 80. RULE_ANY becomes NME, and any other word is copied as it stands.
        if (p == RULE_STRING) {
            for (int k = pick(1, 4); k > 0; --k) t.push_back(Token::from_char(static_cast<char>('a' + pick(0, 25))));
        } else if (p == RULE_NUMBER) {
            t.push_back(Token::from_number(pick(-100, 3000)));
        } else if (p == RULE_PROVINCE) {
            t.push_back(Token(static_cast<std::uint8_t>(0x50 + pick(0, 7)), static_cast<std::uint8_t>(pick(0, 80))));
        } else if (p == RULE_ANY) {
            t.push_back(NME);
        } else {
            t.push_back(p);
        }
    }

    // Up to three changes that keep the brackets balanced: replace, drop or add a token, or drop or add a
    // pair of brackets.
    void spoil(std::vector<Token>& t) {
        // Replacement and insertion words, mixing commands, powers, units, provinces, a coast, a
        // season, orders, a number and a character.
        static const Token pool[] = {NME,
                                     OBS,
                                     SUB,
                                     DRW,
                                     PRP,
                                     AND,
                                     ENG,
                                     FRA,
                                     AMY,
                                     FLT,
                                     LON,
                                     STP,
                                     NCS,
                                     SPR,
                                     MTO,
                                     HLD,
                                     Token::from_number(7),
                                     Token::from_char('x')};
        // pick(0, 3) may choose zero changes, leaving the message as generated. Any change whose
        // condition does not hold is skipped, so a message can get fewer changes than chosen.
        for (int n = pick(0, 3); n > 0; --n) {
            const int op = pick(0, 4);
            // at may equal the size, so an insertion can append at the end. Replacement and
            // removal need an existing token.
            const std::size_t at = static_cast<std::size_t>(pick(0, int(t.size())));
            const Token any = pool[pick(0, sizeof pool / sizeof pool[0] - 1)];
            // Replacement and removal never touch a bracket, which keeps the pairs balanced.
            const bool bracket = at < t.size() && (t[at] == OPEN_BRACKET || t[at] == CLOSE_BRACKET);
            if (op == 0 && at < t.size() && !bracket) {
                t[at] = any;
            } else if (op == 1 && at < t.size() && !bracket) {
                t.erase(t.begin() + long(at));
            } else if (op == 2) {
                t.insert(t.begin() + long(at), any);
            } else if (op == 3 && at < t.size() && t[at] == OPEN_BRACKET) {
                // depth counts the bracket at `at` as 1, so the scan stops at its own matching
                // close. Removing the close before the open leaves `at` pointing at the open
                // bracket.
                std::size_t close = at, depth = 0;
                for (; close < t.size(); ++close) {
                    if (t[close] == OPEN_BRACKET) ++depth;
                    if (t[close] == CLOSE_BRACKET && --depth == 0) break;
                }
                t.erase(t.begin() + long(close));
                t.erase(t.begin() + long(at));
            } else if (op == 4) {
                // end equals at or at+1. With end == at an empty "( )" is inserted. Otherwise the
                // single non-bracket token at `at` is wrapped. The close is inserted first so that
                // `at` still marks the spot for the open. When at equals the size, at+1 fails the
                // bound and nothing changes.
                const std::size_t end = at + static_cast<std::size_t>(pick(0, 1));
                if (end <= t.size() && (end == at || (t[at] != OPEN_BRACKET && t[at] != CLOSE_BRACKET))) {
                    t.insert(t.begin() + long(end), CLOSE_BRACKET);
                    t.insert(t.begin() + long(at), OPEN_BRACKET);
                }
            }
        }
    }

    const SyntaxRuleTable& table_;
    std::mt19937 rng_;
};

// 4000 messages are checked with the seed fixed at 2024. The level each message is made at is
// random among the fourteen. One time in four the checking level is drawn again independently;
// otherwise it equals the making level. Every result must equal the reference's result for the
// root rule.
TEST(ShippedGrammar, AgreesWithTheReferenceOnSpoiledMessages) {
    const std::int32_t levels[] = {-1, 0, 10, 20, 30, 40, 50, 60, 80, 100, 110, 120, 130, 8000};
    FromGrammar gen(shipped(), 2024);
    int matched = 0, failed = 0;
    for (int k = 0; k < 4000; ++k) {
        const std::int32_t made_at = levels[gen.pick(0, 13)];
        const std::int32_t checked_at = gen.pick(0, 3) == 0 ? levels[gen.pick(0, 13)] : made_at;
        const TokenSeq m = gen.message(made_at);
        // A negative length would mean set_tokens rejected the spoiled tokens.
        ASSERT_GE(m.length(), 0);
        const std::int32_t got = check_message_syntax(m, shipped(), checked_at);
        ASSERT_EQ(got, test::reference_rule(m, shipped(), checked_at, ROOT_RULE))
            << m.to_text() << " at level " << checked_at;
        (got == -1 ? matched : failed) += 1;
    }
    // More than 1000 of each outcome shows the spoiling yields a real mix, so the agreement is
    // tested on both admitted and rejected messages.
    EXPECT_GT(matched, 1000);
    EXPECT_GT(failed, 1000);
}

}  // namespace
}  // namespace arbitrix
