// Loading the position: centre owners from SCO, season, year and units from NOW.
//
// A NOW of a retreat phase lists, for each dislodged unit, where it may retreat, but not why the other
// adjacent provinces are barred. The loader rebuilds the standoff provinces and each dislodged unit's
// attacker origin from those lists, so that retreats can be checked and listed again.
//
// Results as for the map: -1 loaded, 0 not the expected message, else the offending token's index in the
// whole message; nothing is rolled back.
#include <map>
#include <set>

#include "element_view.h"
#include "game_state.h"

namespace arbitrix {

namespace {

using detail::Elements;
using detail::TokenSpan;

// ( owner centre centre ... )
int set_centre_owners(GameState& game, TokenSpan group) {
    const Token owner = group.first();
    // Owners index per-power tables: only UNO or one of the map's powers may own a centre.
    if (owner != UNO && !(owner.category() == CAT_POWER && owner.index() < game.power_count)) return 0;
    for (int j = 1; j < group.length; ++j) {
        const Token t = group[j];
        if (!t.is_province() || t.index() >= game.province_count) return j;
        game.province_table[t.index()].owner = owner;
    }
    return -1;
}

struct RetreatInference {
    std::set<int> listed_retreat_provinces;  // listed, adjacent to their unit, for some dislodged unit
    std::map<int, int> tentative_standoffs;  // suspected standoff -> the dislodged unit that left it out
};

void add_dislodged_unit_from_now(GameState& game, Unit unit, TokenSpan retreats, RetreatInference& work) {
    std::set<int> listed;
    const Elements elements(retreats);
    for (int i = 0; i < elements.count(); ++i) listed.insert(elements.first(i).index());

    bool found = false;
    int fallback = 0;
    const Province& here = game.province_table[unit.location.province];
    const auto keyed = here.adjacency.find(unit.location.coast);
    if (keyed != here.adjacency.end()) {
        for (const Location& loc : keyed->second) {
            const int p = loc.province;
            if (listed.count(p)) {
                // Listed here: not a standoff, so a unit that left it out was attacked from there.
                const auto tentative = work.tentative_standoffs.find(p);
                if (tentative != work.tentative_standoffs.end()) {
                    const auto other = game.dislodged_units.find(tentative->second);
                    if (other != game.dislodged_units.end()) other->second.attacker_origin = p;
                    work.tentative_standoffs.erase(tentative);
                    game.standoff_provinces.erase(p);
                }
                work.listed_retreat_provinces.insert(p);
                if (fallback == p) ++fallback;
            } else if (work.listed_retreat_provinces.count(p)) {
                // Open to another unit, so neither occupied nor a standoff: the attacker came from there.
                found = true;
                unit.attacker_origin = p;
            } else if (game.standoff_provinces.count(p)) {
                // Left out by two units: a standoff for good.
                const auto tentative = work.tentative_standoffs.find(p);
                if (tentative != work.tentative_standoffs.end() && tentative->second != unit.location.province)
                    work.tentative_standoffs.erase(tentative);
            } else {
                game.standoff_provinces.insert(p);
                work.tentative_standoffs[p] = unit.location.province;
            }
        }
    }
    // The smallest province that is no listed retreat: it never bars a retreat the message allows.
    if (!found) unit.attacker_origin = fallback;
    unit.dislodged = true;
    game.dislodged_units.insert_or_assign(unit.location.province, std::move(unit));
}

// ( power unit-type location ) or ( power unit-type location MRT ( retreat ... ) ); errors are 0 (the
// power) or 2 (the location), relative to the unit's content.
int add_unit_from_now(GameState& game, TokenSpan content, RetreatInference& work) {
    const Elements elements(content);
    const int power = content[0].index();
    if (power >= game.power_count) return 0;
    const Token unit_type = content[1];

    Location location;
    const TokenSpan where = elements.content(2);
    if (where.length == 1) {
        location = Location(where.first().index(), unit_type);
    } else {
        // Only a fleet names a coast, and a fleet never stands where armies do.
        if (unit_type != FLT || where[1] == AMY) return 2;
        location = Location(where[0].index(), where[1]);
    }
    if (location.province >= game.province_count) return 2;
    if (!game.province_table[location.province].adjacency.count(location.coast)) return 2;

    Unit unit;
    unit.location = location;
    unit.power = power;
    unit.unit_type = unit_type;
    unit.order = ORDER_NONE;
    if (elements.count() == 3) {
        game.units_on_board.insert_or_assign(location.province, std::move(unit));
        return -1;
    }
    add_dislodged_unit_from_now(game, std::move(unit), elements.content(4), work);
    return -1;
}

}  // namespace

int set_centres_from_sco(GameState& game, const TokenSeq& sco) {
    const Elements elements(sco);
    if (!elements.single_token(0) || elements.first(0) != SCO) return 0;
    for (int i = 1; i < elements.count(); ++i) {
        const int r = set_centre_owners(game, elements.content(i));
        if (r != -1) return r + elements.start(i);
    }
    return -1;
}

int set_position_from_now(GameState& game, const TokenSeq& now) {
    const Elements elements(now);
    if (!elements.single_token(0) || elements.first(0) != NOW) return 0;
    const TokenSpan turn = elements.content(1);
    game.current_season = turn[0];
    // The year is a 14-bit two's-complement number: 0x3FFF is -1.
    game.current_year = turn[1].value & 0x3FFF;
    if (game.current_year & 0x2000) game.current_year -= 0x4000;
    game.units_on_board.clear();
    game.dislodged_units.clear();
    game.standoff_provinces.clear();
    RetreatInference work;
    for (int i = 2; i < elements.count(); ++i) {
        const int r = add_unit_from_now(game, elements.content(i), work);
        if (r != -1) return r + elements.start(i);
    }
    return -1;
}

}  // namespace arbitrix
