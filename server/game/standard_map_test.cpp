// The variant files that ship in data/variants, loaded the way the server loads them: the .rem names go
// into the token name table, then the .mdf, .sco and .now texts are parsed and handed to the map and
// position loaders. A wrong adjacency or home centre here is a wrong game for every player, so the map is
// checked for consistency as a whole and against known facts of the board.
//
// The small variant, for quick game and adjudication tests: three powers on 13 provinces.
//   ARD (Ardia): ARC (inland centre), ARP (port); BEX: BEP, BEF; COR: COF, COP on an island of their own.
//   HGH inland; MRS coastal; seas NOS (north), SOS (south), WOS (west); ISL a neutral one-province island
//   in SOS that an army reaches and leaves only by convoy; NEK a neutral centre with a north coast on NOS
//   and a south coast on SOS, joining the west (ARD) and the east (BEX) of the mainland.
//   BEP and BEF border each other but share no shore: armies move between them, fleets do not.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "game_state.h"
#include "token.h"
#include "token_names.h"
#include "token_seq.h"
#include "variant_files_test_support.h"

namespace arbitrix {
namespace {

using variant_files::is_power_or_province;
using variant_files::message_text;
using variant_files::read_lines;
using variant_files::variant_path;

struct RemEntry {
    Token token;
    std::string name;
};

// The entries of a .rem file: the count on line 1, then "hex value:name" lines.
std::vector<RemEntry> read_rem(const std::string& path) {
    std::vector<std::string> lines = read_lines(path);
    std::vector<RemEntry> entries;
    if (lines.empty()) return entries;
    const int count = std::atoi(lines[0].c_str());
    for (int k = 1; k <= count && k < static_cast<int>(lines.size()); ++k) {
        const std::string& line = lines[k];
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(colon + 1);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const long value = std::strtol(line.substr(0, colon).c_str(), nullptr, 16);
        entries.push_back({Token(static_cast<std::uint16_t>(value)), name});
    }
    return entries;
}

// Province kinds, from the token category: 0x50 + 2 * kind, plus 1 for a supply centre.
enum Kind { INLAND = 0, SEA = 1, COASTAL = 2, MULTI_COAST = 3 };
Kind kind_of(Token province) { return static_cast<Kind>((province.category() - CAT_PROVINCE) >> 1); }

std::set<Token> keys_of(const Province& p) {
    std::set<Token> keys;
    for (const auto& [key, locations] : p.adjacency) keys.insert(key);
    return keys;
}

// Each test loads a variant into the process-wide name table and game state; both are put back
// afterwards so that the tests that share this binary see the standard names and a blank game.
class VariantFiles : public variant_files::SavedNamesTest {
protected:
    // Reads the four files of the variant and loads them; every step must succeed.
    void load(const std::string& variant) {
        const std::vector<RemEntry> entries = read_rem(variant_path(variant, ".rem"));
        ASSERT_FALSE(entries.empty()) << variant << ".rem";
        TokenNameTable& table = TokenNameTable::instance();
        table.remove_power_and_province_names();
        for (const RemEntry& e : entries) ASSERT_TRUE(table.add(e.token, e.name)) << "name clash: " << e.name;

        TokenSeq mdf, sco, now;
        ASSERT_EQ(mdf.set_from_text(message_text(variant_path(variant, ".mdf"))), -1) << variant << ".mdf";
        ASSERT_EQ(sco.set_from_text(message_text(variant_path(variant, ".sco"))), -1) << variant << ".sco";
        ASSERT_EQ(now.set_from_text(message_text(variant_path(variant, ".now"))), -1) << variant << ".now";
        ASSERT_EQ(set_map_from_mdf(game, mdf), -1);
        ASSERT_EQ(set_centres_from_sco(game, sco), -1);
        ASSERT_EQ(set_position_from_now(game, now), -1);
    }

    static Token token_named(const char* name) {
        Token t = END_OF_MESSAGE;
        EXPECT_TRUE(TokenNameTable::instance().find_token(name, t)) << name;
        return t;
    }

    static int index_of(const char* name) { return token_named(name).index(); }

    // What every map must satisfy: each province's clauses fit its kind, every neighbour is a place a
    // unit of that type can stand, and every move can be made back the other way.
    static void check_consistency() {
        for (int p = 0; p < game.province_count; ++p) {
            const Province& prov = game.province_table[p];
            SCOPED_TRACE(testing::Message() << "province " << p);
            ASSERT_TRUE(prov.defined);
            ASSERT_EQ(prov.token.index(), p);
            const Kind kind = kind_of(prov.token);
            EXPECT_EQ(prov.supply_centre, (prov.token.category() & 1) != 0);
            EXPECT_EQ(prov.land, kind != SEA);
            const std::set<Token> keys = keys_of(prov);
            switch (kind) {
                case INLAND:
                    EXPECT_EQ(keys, (std::set<Token>{AMY}));
                    break;
                case SEA:
                    EXPECT_EQ(keys, (std::set<Token>{FLT}));
                    break;
                case COASTAL:
                    EXPECT_EQ(keys, (std::set<Token>{AMY, FLT}));
                    break;
                case MULTI_COAST:
                    EXPECT_TRUE(keys.count(AMY));
                    EXPECT_FALSE(keys.count(FLT));
                    EXPECT_GE(keys.size(), 3u);
                    for (Token k : keys) EXPECT_TRUE(k == AMY || k.category() == CAT_COAST);
                    break;
            }
            if (!prov.home_powers.empty()) {
                EXPECT_TRUE(prov.supply_centre);
            }
            for (int power : prov.home_powers) EXPECT_LT(power, game.power_count);

            for (const auto& [key, locations] : prov.adjacency) {
                if (key != AMY) {
                    EXPECT_FALSE(locations.empty()) << "a fleet clause without moves";
                }
                for (const Location& to : locations) {
                    SCOPED_TRACE(testing::Message() << "key " << key.value << " to " << to.province);
                    ASSERT_GE(to.province, 0);
                    ASSERT_LT(to.province, game.province_count);
                    EXPECT_NE(to.province, p);
                    EXPECT_EQ(key == AMY, to.coast == AMY) << "armies and fleets move only as their own kind";
                    const auto back = game.province_table[to.province].adjacency.find(to.coast);
                    ASSERT_NE(back, game.province_table[to.province].adjacency.end()) << "no such place to stand";
                    EXPECT_TRUE(back->second.count(Location(p, key))) << "no move back";
                }
            }
        }
        for (int p = game.province_count; p < MAX_PROVINCES; ++p) EXPECT_FALSE(game.province_table[p].defined) << p;
    }

    // Home centres of each power index, as the map has loaded them.
    static std::map<int, std::set<int>> home_centres() {
        std::map<int, std::set<int>> homes;
        for (int p = 0; p < game.province_count; ++p)
            for (int power : game.province_table[p].home_powers) homes[power].insert(p);
        return homes;
    }

    static int borders(bool armies) {
        int count = 0;
        for (int p = 0; p < game.province_count; ++p)
            for (const auto& [key, locations] : game.province_table[p].adjacency)
                if ((key == AMY) == armies) count += static_cast<int>(locations.size());
        return count / 2;
    }
};

TEST_F(VariantFiles, EveryLineOfEveryFileIsReadWhole) {
    // The loader drops a last line without a line break, takes a tab as a parse error and cuts lines of
    // 999 characters and more into pieces that it joins with blanks.
    for (const char* variant : {"standard", "small"}) {
        for (const char* extension : {".rem", ".mdf", ".now", ".sco"}) {
            const std::string path = variant_path(variant, extension);
            SCOPED_TRACE(path);
            std::ifstream in(path, std::ios::binary);
            ASSERT_TRUE(in) << "missing";
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_FALSE(bytes.empty());
            EXPECT_EQ(bytes.back(), '\n');
            EXPECT_EQ(bytes.find_first_of("\t\r"), std::string::npos);
            std::size_t start = 0;
            while (start < bytes.size()) {
                std::size_t end = bytes.find('\n', start);
                if (end == std::string::npos) end = bytes.size();
                EXPECT_LT(end - start, 999u) << "line at byte " << start;
                start = end + 1;
            }
        }
    }
}

TEST_F(VariantFiles, StandardNamesAreTheFixedPowerAndProvinceNames) {
    // The standard variant renames nothing: its .rem holds exactly the fixed powers and provinces.
    const std::vector<RemEntry> entries = read_rem(variant_path("standard", ".rem"));
    const TokenNameTable fixed;
    std::map<Token, std::string> expected, actual;
    for (const auto& [token, name] : fixed.token_to_name())
        if (is_power_or_province(token)) expected.emplace(token, name);
    for (const RemEntry& e : entries) EXPECT_TRUE(actual.emplace(e.token, e.name).second) << e.name;
    EXPECT_EQ(entries.size(), 7u + 75u);
    EXPECT_EQ(actual, expected);
}

TEST_F(VariantFiles, StandardMapHasTheBoardsProvincesCentresAndHomes) {
    ASSERT_NO_FATAL_FAILURE(load("standard"));
    EXPECT_EQ(game.power_count, 7);
    EXPECT_EQ(game.province_count, 75);
    ASSERT_NO_FATAL_FAILURE(check_consistency());

    int centres = 0, neutral = 0;
    for (int p = 0; p < game.province_count; ++p) {
        if (!game.province_table[p].supply_centre) continue;
        ++centres;
        if (game.province_table[p].home_powers.empty()) ++neutral;
    }
    EXPECT_EQ(centres, 34);
    EXPECT_EQ(neutral, 12);

    const std::map<int, std::set<int>> expected_homes = {
        {AUS.index(), {BUD.index(), TRI.index(), VIE.index()}},
        {ENG.index(), {EDI.index(), LON.index(), LVP.index()}},
        {FRA.index(), {BRE.index(), MAR.index(), PAR.index()}},
        {GER.index(), {BER.index(), KIE.index(), MUN.index()}},
        {ITA.index(), {NAP.index(), ROM.index(), VEN.index()}},
        {RUS.index(), {MOS.index(), SEV.index(), STP.index(), WAR.index()}},
        {TUR.index(), {ANK.index(), CON.index(), SMY.index()}},
    };
    EXPECT_EQ(home_centres(), expected_homes);

    EXPECT_EQ(keys_of(game.province_table[BUL.index()]), (std::set<Token>{AMY, ECS, SCS}));
    EXPECT_EQ(keys_of(game.province_table[SPA.index()]), (std::set<Token>{AMY, NCS, SCS}));
    EXPECT_EQ(keys_of(game.province_table[STP.index()]), (std::set<Token>{AMY, NCS, SCS}));

    // Counted on the board; a border dropped in both directions passes every other check.
    EXPECT_EQ(borders(true), 111);
    EXPECT_EQ(borders(false), 141);
}

TEST_F(VariantFiles, StandardAdjacenciesMatchTheBoard) {
    ASSERT_NO_FATAL_FAILURE(load("standard"));
    struct Case {
        Location from;
        Location to;
        bool adjacent;
    };
    const Case cases[] = {
        // Coasts of the provinces with two.
        {{SPA.index(), NCS}, {MAO.index(), FLT}, true},
        {{SPA.index(), NCS}, {GAS.index(), FLT}, true},
        {{SPA.index(), NCS}, {GOL.index(), FLT}, false},
        {{SPA.index(), SCS}, {MAO.index(), FLT}, true},
        {{SPA.index(), SCS}, {MAR.index(), FLT}, true},
        {{SPA.index(), SCS}, {WES.index(), FLT}, true},
        {{SPA.index(), SCS}, {GAS.index(), FLT}, false},
        {{POR.index(), FLT}, {SPA.index(), NCS}, true},
        {{POR.index(), FLT}, {SPA.index(), SCS}, true},
        {{STP.index(), NCS}, {BAR.index(), FLT}, true},
        {{STP.index(), NCS}, {NWY.index(), FLT}, true},
        {{STP.index(), NCS}, {GOB.index(), FLT}, false},
        {{STP.index(), SCS}, {FIN.index(), FLT}, true},
        {{STP.index(), SCS}, {LVN.index(), FLT}, true},
        {{STP.index(), SCS}, {BAR.index(), FLT}, false},
        {{BUL.index(), ECS}, {BLA.index(), FLT}, true},
        {{BUL.index(), ECS}, {RUM.index(), FLT}, true},
        {{BUL.index(), ECS}, {GRE.index(), FLT}, false},
        {{BUL.index(), SCS}, {AEG.index(), FLT}, true},
        {{BUL.index(), SCS}, {GRE.index(), FLT}, true},
        {{CON.index(), FLT}, {BUL.index(), ECS}, true},
        {{CON.index(), FLT}, {BUL.index(), SCS}, true},
        // Land borders with no shared shore: armies pass, fleets do not.
        {{EDI.index(), AMY}, {LVP.index(), AMY}, true},
        {{EDI.index(), FLT}, {LVP.index(), FLT}, false},
        {{ROM.index(), AMY}, {VEN.index(), AMY}, true},
        {{ROM.index(), FLT}, {VEN.index(), FLT}, false},
        {{APU.index(), FLT}, {ROM.index(), FLT}, false},
        {{ANK.index(), FLT}, {SMY.index(), FLT}, false},
        {{ARM.index(), FLT}, {SYR.index(), FLT}, false},
        // Shores and straits.
        {{KIE.index(), FLT}, {DEN.index(), FLT}, true},
        {{CON.index(), FLT}, {SMY.index(), FLT}, true},
        {{DEN.index(), FLT}, {SWE.index(), FLT}, true},
        {{HEL.index(), FLT}, {BAL.index(), FLT}, false},
        {{NAF.index(), AMY}, {TUN.index(), AMY}, true},
        // Across the land.
        {{BUR.index(), AMY}, {MAR.index(), AMY}, true},
        {{BOH.index(), AMY}, {GAL.index(), AMY}, true},
        {{TYR.index(), AMY}, {PIE.index(), AMY}, true},
        {{MOS.index(), AMY}, {LVN.index(), AMY}, true},
        {{SER.index(), AMY}, {TRI.index(), AMY}, true},
        {{PRU.index(), AMY}, {MUN.index(), AMY}, false},
    };
    for (const Case& c : cases) {
        const auto& adjacency = game.province_table[c.from.province].adjacency;
        const auto it = adjacency.find(c.from.coast);
        ASSERT_NE(it, adjacency.end()) << c.from.province;
        EXPECT_EQ(it->second.count(c.to) == 1, c.adjacent) << "from " << c.from.province << "/" << c.from.coast.value
                                                           << " to " << c.to.province << "/" << c.to.coast.value;
    }
}

TEST_F(VariantFiles, StandardStartingPositionIsSpring1901) {
    ASSERT_NO_FATAL_FAILURE(load("standard"));
    EXPECT_EQ(game.current_season, SPR);
    EXPECT_EQ(game.current_year, 1901);
    EXPECT_TRUE(game.dislodged_units.empty());

    struct Start {
        Token power;
        Token unit_type;
        Location location;
    };
    const Start starts[] = {
        {AUS, AMY, {BUD.index(), AMY}}, {AUS, AMY, {VIE.index(), AMY}}, {AUS, FLT, {TRI.index(), FLT}},
        {ENG, FLT, {EDI.index(), FLT}}, {ENG, FLT, {LON.index(), FLT}}, {ENG, AMY, {LVP.index(), AMY}},
        {FRA, FLT, {BRE.index(), FLT}}, {FRA, AMY, {MAR.index(), AMY}}, {FRA, AMY, {PAR.index(), AMY}},
        {GER, FLT, {KIE.index(), FLT}}, {GER, AMY, {BER.index(), AMY}}, {GER, AMY, {MUN.index(), AMY}},
        {ITA, FLT, {NAP.index(), FLT}}, {ITA, AMY, {ROM.index(), AMY}}, {ITA, AMY, {VEN.index(), AMY}},
        {RUS, AMY, {MOS.index(), AMY}}, {RUS, FLT, {SEV.index(), FLT}}, {RUS, FLT, {STP.index(), SCS}},
        {RUS, AMY, {WAR.index(), AMY}}, {TUR, FLT, {ANK.index(), FLT}}, {TUR, AMY, {CON.index(), AMY}},
        {TUR, AMY, {SMY.index(), AMY}},
    };
    EXPECT_EQ(game.units_on_board.size(), std::size(starts));
    for (const Start& s : starts) {
        const auto it = game.units_on_board.find(s.location.province);
        ASSERT_NE(it, game.units_on_board.end()) << s.location.province;
        EXPECT_EQ(it->second.power, s.power.index());
        EXPECT_EQ(it->second.unit_type, s.unit_type);
        EXPECT_EQ(it->second.location, s.location);
    }

    // Every home centre starts owned by its power, every other centre neutral.
    int owned = 0;
    for (int p = 0; p < game.province_count; ++p) {
        const Province& prov = game.province_table[p];
        if (!prov.supply_centre) continue;
        if (prov.home_powers.empty()) {
            EXPECT_EQ(prov.owner, UNO) << p;
        } else {
            ASSERT_EQ(prov.home_powers.size(), 1u) << p;
            EXPECT_EQ(prov.owner, Token(CAT_POWER, static_cast<std::uint8_t>(*prov.home_powers.begin()))) << p;
            ++owned;
        }
    }
    EXPECT_EQ(owned, 22);
}

TEST_F(VariantFiles, SmallVariantLoadsWithItsOwnNames) {
    ASSERT_NO_FATAL_FAILURE(load("small"));
    EXPECT_EQ(game.power_count, 3);
    EXPECT_EQ(game.province_count, 13);
    ASSERT_NO_FATAL_FAILURE(check_consistency());

    // The standard names are gone; the variant's stand in their place.
    Token t;
    EXPECT_FALSE(TokenNameTable::instance().find_token("AUS", t));
    EXPECT_FALSE(TokenNameTable::instance().find_token("BOH", t));
    EXPECT_EQ(token_named("ARD"), Token(0x4100));

    const int ard = token_named("ARD").index(), bex = token_named("BEX").index(), cor = token_named("COR").index();
    const std::map<int, std::set<int>> expected_homes = {
        {ard, {index_of("ARC"), index_of("ARP")}},
        {bex, {index_of("BEF"), index_of("BEP")}},
        {cor, {index_of("COF"), index_of("COP")}},
    };
    EXPECT_EQ(home_centres(), expected_homes);
    for (const char* neutral : {"ISL", "NEK"}) {
        const Province& prov = game.province_table[index_of(neutral)];
        EXPECT_TRUE(prov.supply_centre) << neutral;
        EXPECT_TRUE(prov.home_powers.empty()) << neutral;
        EXPECT_EQ(prov.owner, UNO) << neutral;
    }

    const Province& nek = game.province_table[index_of("NEK")];
    EXPECT_EQ(keys_of(nek), (std::set<Token>{AMY, NCS, SCS}));
    EXPECT_TRUE(nek.adjacency.at(NCS).count(Location(index_of("NOS"), FLT)));
    EXPECT_FALSE(nek.adjacency.at(NCS).count(Location(index_of("SOS"), FLT)));
    EXPECT_TRUE(nek.adjacency.at(SCS).count(Location(index_of("SOS"), FLT)));

    // The island: land, but no army move leads off it.
    const Province& isl = game.province_table[index_of("ISL")];
    EXPECT_TRUE(isl.land);
    EXPECT_TRUE(isl.adjacency.at(AMY).empty());
    EXPECT_EQ(isl.adjacency.at(FLT), (std::set<Location>{Location(index_of("SOS"), FLT)}));

    // BEP and BEF: a border without a shared shore.
    EXPECT_TRUE(game.province_table[index_of("BEP")].adjacency.at(AMY).count(Location(index_of("BEF"), AMY)));
    EXPECT_FALSE(game.province_table[index_of("BEP")].adjacency.at(FLT).count(Location(index_of("BEF"), FLT)));

    EXPECT_EQ(game.current_season, SPR);
    EXPECT_EQ(game.current_year, 1901);
    EXPECT_EQ(game.units_on_board.size(), 6u);
    for (const auto& [province, unit] : game.units_on_board) {
        EXPECT_TRUE(game.province_table[province].home_powers.count(unit.power)) << province;
        EXPECT_EQ(game.province_table[province].owner, Token(CAT_POWER, static_cast<std::uint8_t>(unit.power)));
    }
    EXPECT_EQ(game.units_on_board.at(index_of("ARC")).unit_type, AMY);
    EXPECT_EQ(game.units_on_board.at(index_of("ARP")).unit_type, FLT);
}

}  // namespace
}  // namespace arbitrix
