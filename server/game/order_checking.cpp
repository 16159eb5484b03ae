// Order checking: every submitted order is checked against the season, the position and, under strict
// checking, the map; an accepted order is recorded in its unit or in the power's Winter record, and every
// order gets a note for the player. Also the questions asked about orders: whether a power has ordered
// everything, and the withdrawal of one Winter order.
#include <set>

#include "element_view.h"
#include "game_state.h"

namespace arbitrix {

namespace {

using detail::Elements;
using detail::TokenSpan;

// Each constant is compared with order_group's result, so it stands for every order token sharing
// its upper bits; any other group makes check_order_span return NOT_AN_ORDER.
constexpr int GROUP_MOVEMENT = 0x4320;
constexpr int GROUP_RETREAT = 0x4340;
constexpr int GROUP_ADJUSTMENT = 0x4380;

// The note for an element that is none of the order forms: an unknown or missing order token, or VIA.
constexpr Token NOT_AN_ORDER = NRS;

// Clears the low four bits, so tokens whose values differ only there share a group; for example, a
// value of 0x4325 gives 0x4320, GROUP_MOVEMENT.
int order_group(Token t) { return t.value & 0xFFF0; }

// The set of Locations a unit can move to from where it stands; null when its province has no such key.
const std::set<Location>* moves_of(const GameState& game, const Unit& unit) {
    // Checks the range before indexing province_table. The lookup key is the unit's coast, so an
    // army looks under AMY and a fleet under FLT or under its coast token.
    if (unit.location.province < 0 || unit.location.province >= MAX_PROVINCES) return nullptr;
    const auto& adjacency = game.province_table[unit.location.province].adjacency;
    const auto found = adjacency.find(unit.location.coast);
    return found == adjacency.end() ? nullptr : &found->second;
}

// Masks the index to its low eight bits before indexing, so callers may pass any int.
bool is_sea(const GameState& game, int province) { return !game.province_table[province & 0xFF].land; }

// The Winter limits compare counts as unsigned numbers.
unsigned orders_and_waives(const AdjustmentRecord& record) {
    return static_cast<unsigned>(static_cast<int>(record.orders.size()) + record.waives);
}
unsigned allowed_of(const AdjustmentRecord& record) { return static_cast<unsigned>(record.allowed); }

// A single token is a bare province whose coast is the unit type; otherwise the element is (
// province coast ), e.g. ( BIC NCS ) gives Location(BIC, NCS).
Location parse_location(TokenSpan element, Token unit_type) {
    if (element.length == 1) return Location(element.first().index(), unit_type);
    return Location(element[0].index(), element[1]);
}

// Expects ( power unit_type location ) with single tokens first. The unit is looked up by province
// and must then match the coast, power and unit type exactly, so naming another coast or power
// gives null.
Unit* find_unit(GameState& game, TokenSpan content, std::map<int, Unit>& unit_map) {
    const Elements elements(content);
    if (elements.count() != 3 || !elements.single_token(0) || !elements.single_token(1)) return nullptr;
    const Token power = elements.first(0);
    const Token unit_type = elements.first(1);
    const Location location = parse_location(elements.content(2), unit_type);
    // Provinces at or beyond province_count are refused before the map lookup.
    if (location.province >= game.province_count) return nullptr;
    const auto found = unit_map.find(location.province);
    if (found == unit_map.end()) return nullptr;
    Unit& unit = found->second;
    if (unit.location.coast != location.coast || unit.power != power.index() || unit.unit_type != unit_type)
        return nullptr;
    return &unit;
}

// The location named by the unit of a BLD (and of its withdrawal): a bare province token takes the unit
// type as its coast; otherwise ( province coast ).
Location build_location(TokenSpan unit) {
    const Elements elements(unit);
    if (elements.exists(2) && !elements.bracketed(2)) return Location(elements.first(2).index(), unit[1]);
    const TokenSpan where = elements.content(2);
    return Location(where[0].index(), where[1]);
}

// An army stands on AMY, a fleet on FLT or on one coast.
bool unit_fits_coast(Token unit_type, Token coast) {
    if (unit_type == AMY) return coast == AMY;
    if (unit_type == FLT) return coast != AMY;
    // Other unit types are not judged here.
    return true;
}

// Refusals come in a fixed order. When not building, or when the allowance is already used up, the
// answer is NMB before the unit is examined: with allowed 2 and one build plus one waive recorded,
// 1 + 1 >= 2, so a third build gets NMB.
Token check_build(GameState& game, const Elements& order, AdjustmentRecord& record, int power) {
    if (!record.building) return NMB;
    if (orders_and_waives(record) >= allowed_of(record)) return NMB;
    const TokenSpan unit = order.content(0);
    const Location at = build_location(unit);
    if (unit[0].index() != power) return NYU;
    const Province& province = game.province_table[at.province & 0xFF];
    if (!province.supply_centre) return NSC;
    if (!province.home_powers.count(power)) return HSC;
    // Unowned (UNO) or owned by another power gives YSC.
    if (province.owner == UNO || province.owner.index() != power) return YSC;
    if (game.units_on_board.count(at.province)) return ESC;
    // The coast must be one of the province's adjacency keys and must suit the unit type, so a
    // fleet built on a province keyed only AMY gets CST.
    if (!province.adjacency.count(at.coast) || !unit_fits_coast(unit[1], at.coast)) return CST;
    if (game.strict_order_checking) {
        // Under strict checking, a second build in the same province on any coast is refused:
        // lower_bound finds the first recorded build at or after that province, and its province
        // is compared.
        const auto same_province = record.orders.lower_bound(Location(at.province, Token()));
        if (same_province != record.orders.end() && same_province->first.province == at.province) return ESC;
    }
    record.orders.emplace(at, MBV);
    return MBV;
}

// Removals do not count waives, since waives are only accepted while building; the unit must stand
// on the board and belong to the power.
Token check_remove(GameState& game, const Elements& order, AdjustmentRecord& record, int power) {
    if (record.building) return NMR;
    if (static_cast<unsigned>(record.orders.size()) >= allowed_of(record)) return NMR;
    const Unit* unit = find_unit(game, order.content(0), game.units_on_board);
    if (!unit) return NSU;
    if (unit->power != power) return NYU;
    // The removal is recorded under the unit's own location, which withdraw_adjustment_order later
    // erases by exact match.
    record.orders.emplace(unit->location, MBV);
    return MBV;
}

// has_order_form has already ensured that element 0 is a single power token. Waives share the
// allowance with builds.
Token check_waive(const Elements& order, AdjustmentRecord& record, int power) {
    if (!record.building) return NMB;
    if (orders_and_waives(record) >= allowed_of(record)) return NMB;
    if (order.first(0).index() != power) return NYU;
    ++record.waives;
    return MBV;
}

// Three elements mean support to hold; five mean support to move, with the destination as element
// 4. Only provinces are stored, as units are keyed by province.
Token check_support(GameState& game, const Elements& order, Unit& unit) {
    Unit* supported = find_unit(game, order.content(2), game.units_on_board);
    if (order.count() == 3) {
        if (!supported) return NSU;
        // The supporter must border the supported unit's province and must not stand in it.
        if (game.strict_order_checking) {
            if (!is_adjacent_province(game, unit, supported->location.province)) return FAR;
            if (supported->location.province == unit.location.province) return FAR;
        }
        unit.order = ORDER_SUPPORT_HOLD;
        unit.order_unit = supported->location.province;
        return MBV;
    }
    const int destination = order.first(4).index();
    if (!supported) return NSU;
    if (game.strict_order_checking) {
        // The supported unit must be able to reach the destination, directly or by convoy, and the
        // supporter must border the destination.
        if (!can_reach_by_convoy(game, *supported, destination)) return FAR;
        if (!is_adjacent_province(game, unit, destination)) return FAR;
        if (supported->location.province == unit.location.province) return FAR;
    }
    unit.order = ORDER_SUPPORT_MOVE;
    unit.order_unit = supported->location.province;
    unit.order_target = destination;
    return MBV;
}

// Outside strict checking, any order naming an existing unit is recorded. Strict checking tests,
// in order, that the convoying unit is a fleet, that it stands at sea, that the carried unit is an
// army and that the army can reach the destination.
Token check_convoy(GameState& game, const Elements& order, Unit& unit) {
    const Unit* army = find_unit(game, order.content(2), game.units_on_board);
    const int destination = order.first(4).index();
    if (!army) return NSU;
    if (game.strict_order_checking) {
        if (unit.unit_type != FLT) return NSF;
        if (!is_sea(game, unit.location.province)) return NAS;
        if (army->unit_type != AMY) return NSA;
        if (!can_reach_by_convoy(game, *army, destination)) return FAR;
    }
    unit.order = ORDER_CONVOY;
    unit.order_unit = army->location.province;
    unit.order_target = destination;
    return MBV;
}

// The destination is element 2 and the route is element 4; has_order_form allows 3 to 5 elements,
// so a short order arrives here with an empty route.
Token check_move_by_convoy(GameState& game, const Elements& order, Unit& unit) {
    if (game.strict_order_checking && unit.unit_type != AMY) return NSA;
    const int destination = order.first(2).index();
    const TokenSpan route = order.content(4);
    // A convoy needs a route, and ends on land, whatever the checking mode.
    if (route.length <= 0) return FAR;
    if (!game.province_table[destination].land) return FAR;
    if (game.strict_order_checking) {
        int previous = unit.location.province;
        const Unit* fleet = nullptr;
        // Each route province must hold a unit and be sea, and that unit must border the previous
        // step, starting from the army's own province. Example: an army on HOM via NSE needs a
        // unit on NSE bordering HOM, then bordering the destination.
        for (int j = 0; j < route.length; ++j) {
            const int step = route[j].index();
            const auto found = game.units_on_board.find(step);
            if (found == game.units_on_board.end()) return NSF;
            if (!is_sea(game, step)) return NAS;
            fleet = &found->second;
            if (!is_adjacent_province(game, *fleet, previous)) return FAR;
            previous = step;
        }
        // fleet is set here because the route has at least one step.
        if (!is_adjacent_province(game, *fleet, destination)) return FAR;
        // A convoy carries the army away; back to where it stands is no move.
        if (destination == unit.location.province) return FAR;
    }
    unit.order = ORDER_MOVE_BY_CONVOY;
    // The army's target is keyed AMY, and any earlier route is replaced.
    unit.target = Location(destination, AMY);
    unit.route.clear();
    for (int j = 0; j < route.length; ++j) unit.route.push_back(route[j].index());
    return MBV;
}

// Under strict checking, the retreat must be an ordinary legal move into a province that had no
// standoff, is empty and is not where the attacker came from.
Token check_retreat(GameState& game, const Elements& order, Unit& unit) {
    const Location destination = parse_location(order.content(2), unit.unit_type);
    if (game.strict_order_checking) {
        if (!can_move_to(game, unit, destination)) return FAR;
        if (game.standoff_provinces.count(destination.province)) return NVR;
        if (game.units_on_board.count(destination.province)) return NVR;
        if (destination.province == unit.attacker_origin) return NVR;
    }
    unit.order = ORDER_RETREAT;
    unit.target = destination;
    return MBV;
}

// The number of elements each order form has; an element that fits none is refused, whatever the mode.
// A move by convoy whose route is missing is left to the route check.
bool has_order_form(Token order_token, const Elements& order) {
    // Counts include the unit element and the order token, so ( unit ) HLD has 2 elements and (
    // unit ) SUP ( unit ) MTO province has 5; for WVE, element 0 is the power itself.
    const int n = order.count();
    if (order_token == HLD || order_token == DSB || order_token == BLD || order_token == REM) return n == 2;
    if (order_token == MTO || order_token == RTO) return n == 3;
    if (order_token == SUP) return n == 3 || n == 5;
    if (order_token == CVY) return n == 5;
    if (order_token == CTO) return n >= 3 && n <= 5;
    if (order_token == WVE) return n == 2 && order.single_token(0) && order.first(0).category() == CAT_POWER;
    return false;
}

// Element 1 is the order token. Its group fixes the season and which map the unit is found in, and
// the shape is checked only after that lookup, so a malformed order for a missing unit gets NSU.
Token check_order_span(GameState& game, TokenSpan content, int power) {
    const Elements order(content);
    const Token order_token = order.first(1);
    Unit* unit = nullptr;
    AdjustmentRecord* record = nullptr;

    switch (order_group(order_token)) {
        case GROUP_MOVEMENT:
            if (game.current_season != SPR && game.current_season != FAL) return NRS;
            unit = find_unit(game, order.content(0), game.units_on_board);
            if (!unit) return NSU;
            if (unit->power != power) return NYU;
            break;
        case GROUP_RETREAT:
            if (game.current_season != SUM && game.current_season != AUT) return NRS;
            unit = find_unit(game, order.content(0), game.dislodged_units);
            // A retreat names a dislodged unit, so not finding one gives NRN instead of NSU.
            if (!unit) return NRN;
            if (unit->power != power) return NYU;
            break;
        case GROUP_ADJUSTMENT:
            if (game.current_season != WIN) return NRS;
            // operator[] creates an empty record for a power that has none.
            record = &game.adjustments[power];
            break;
        default:
            return NOT_AN_ORDER;
    }

    if (!has_order_form(order_token, order)) return NOT_AN_ORDER;
    if (order_token == HLD) {
        unit->order = ORDER_HOLD;
        return MBV;
    }
    if (order_token == MTO) {
        const Location destination = parse_location(order.content(2), unit->unit_type);
        // Without strict checking, any destination is accepted.
        if (game.strict_order_checking && !can_move_to(game, *unit, destination)) return FAR;
        unit->order = ORDER_MOVE;
        unit->target = destination;
        return MBV;
    }
    if (order_token == SUP) return check_support(game, order, *unit);
    if (order_token == CVY) return check_convoy(game, order, *unit);
    if (order_token == CTO) return check_move_by_convoy(game, order, *unit);
    if (order_token == RTO) return check_retreat(game, order, *unit);
    if (order_token == DSB) {
        unit->order = ORDER_DISBAND;
        return MBV;
    }
    if (order_token == BLD) return check_build(game, order, *record, power);
    if (order_token == REM) return check_remove(game, order, *record, power);
    if (order_token == WVE) return check_waive(order, *record, power);
    return NOT_AN_ORDER;
}

}  // namespace

void set_order_checking(GameState& game, bool strict, bool any_orders) {
    game.strict_order_checking = strict;
    game.any_orders_accepted = any_orders;
}

// Returns 0 unless element 0 is the single token SUB. Otherwise it fills one note per order, in
// message order, and returns -1. Orders are checked one after another against the same game, so
// earlier ones count: with allowed 1, a second BLD gets NMB.
int check_sub_orders(GameState& game, const TokenSeq& sub, int power, std::vector<Token>& notes) {
    const Elements elements(sub);
    if (!elements.single_token(0) || elements.first(0) != SUB) return 0;
    notes.assign(elements.count() - 1, Token());
    for (int i = 1; i < elements.count(); ++i) notes[i - 1] = check_order_span(game, elements.content(i), power);
    return -1;
}

Token check_order(GameState& game, const TokenSeq& order, int power) {
    return check_order_span(game, TokenSpan(order), power);
}

Unit* find_unit(GameState& game, const TokenSeq& unit, std::map<int, Unit>& unit_map) {
    return find_unit(game, TokenSpan(unit), unit_map);
}

Location parse_location(const TokenSeq& element, Token unit_type) {
    return parse_location(TokenSpan(element), unit_type);
}

// Requires an exact Location match, coast included: on the fixture board a fleet on HOM can move
// to ( BIC NCS ) but not to BIC keyed FLT.
bool can_move_to(const GameState& game, const Unit& unit, const Location& location) {
    const std::set<Location>* moves = moves_of(game, unit);
    return moves && moves->count(location);
}

bool is_adjacent_province(const GameState& game, const Unit& unit, int province) {
    const std::set<Location>* moves = moves_of(game, unit);
    if (!moves) return false;
    // Starting the search at Location(province, Token()) lands on the first neighbour in that
    // province, whatever its coast.
    const auto found = moves->lower_bound(Location(province, Token()));
    return found != moves->end() && found->province == province;
}

// Direct adjacency is tried first; otherwise only an army going to land can be convoyed. The
// search spreads from the army's province through sea provinces that hold any unit; each land
// province reached is checked against the destination and searched no further.
bool can_reach_by_convoy(const GameState& game, const Unit& unit, int province) {
    if (is_adjacent_province(game, unit, province)) return true;
    if (unit.unit_type != AMY || province < 0 || province >= MAX_PROVINCES || !game.province_table[province].land)
        return false;
    if (unit.location.province < 0 || unit.location.province >= MAX_PROVINCES) return false;

    // The army's own province starts out visited, so a convoy back to where it stands is found
    // only through direct adjacency.
    std::set<int> visited{unit.location.province};
    std::set<int> frontier;
    const auto add_neighbours = [&game, &frontier](int from) {
        for (const auto& [key, locations] : game.province_table[from].adjacency)
            for (const Location& loc : locations) frontier.insert(loc.province);
    };
    add_neighbours(unit.location.province);
    while (!frontier.empty()) {
        const int q = *frontier.begin();
        frontier.erase(frontier.begin());
        if (!visited.insert(q).second) continue;
        if (q < 0 || q >= MAX_PROVINCES) continue;
        if (game.province_table[q].land) {
            // Land ends a convoy: only the destination counts, nothing beyond is searched.
            if (q == province) return true;
        } else if (game.units_on_board.count(q)) {
            add_neighbours(q);
        }
    }
    return false;
}

// In movement and retreat seasons, a power is complete when none of its units on the relevant map
// is left at ORDER_NONE. In Winter it is complete when orders plus waives reach the allowance,
// e.g. allowed 2 with one build and one waive. Any other season counts as complete.
bool orders_complete(const GameState& game, int power) {
    if (game.current_season == SPR || game.current_season == FAL || game.current_season == SUM ||
        game.current_season == AUT) {
        const auto& unit_map =
            (game.current_season == SPR || game.current_season == FAL) ? game.units_on_board : game.dislodged_units;
        for (const auto& [province, unit] : unit_map)
            if (unit.power == power && unit.order == ORDER_NONE) return false;
        return true;
    }
    if (game.current_season == WIN) {
        const auto found = game.adjustments.find(power);
        if (found == game.adjustments.end()) return true;
        return !(allowed_of(found->second) > orders_and_waives(found->second));
    }
    return true;
}

// not_message holds the SUB message as element 1, whose element 1 is the order itself. A WVE
// withdrawal lowers the waive count while building; BLD is withdrawn only while building and REM
// only while removing.
bool withdraw_adjustment_order(GameState& game, const TokenSeq& not_message, int power) {
    const Elements message(not_message);
    const Elements sub(message.content(1));
    const TokenSpan content = sub.content(1);
    const Elements order(content);
    const Token order_token = order.first(1);
    if (order_group(order_token) != GROUP_ADJUSTMENT || game.current_season != WIN) return false;
    AdjustmentRecord& record = game.adjustments[power];

    if (order_token == WVE) {
        if (!record.building || record.waives <= 0 || order.first(0).index() != power) return false;
        --record.waives;
        return true;
    }
    if (order_token == BLD) {
        if (!record.building) return false;
    } else if (order_token == REM) {
        if (record.building) return false;
    } else {
        return false;
    }
    const TokenSpan unit = order.content(0);
    const Location at = build_location(unit);
    if (unit[0].index() != power) return false;
    // erase returns 1 only when that exact location, coast included, was recorded, so the
    // withdrawal must name the same coast as the order.
    return record.orders.erase(at) == 1;
}

}  // namespace arbitrix
