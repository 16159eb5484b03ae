// Loading the map from an MDF message: MDF ( powers ) ( provinces ) ( adjacencies ).
//
// Every step takes the content of one element and returns -1, or the position of the offending token
// relative to what it was given; each caller adds the start of the element it handed down, so the value
// that reaches the top is the offending token's index in the whole message. Nothing is rolled back.
#include <algorithm>
#include <array>
#include <set>

#include "element_view.h"
#include "game_state.h"

namespace arbitrix {

namespace {

using detail::Elements;
using detail::TokenSpan;

bool is_power_token(Token t) { return t.category() == CAT_POWER; }

// The powers list: its index bytes must be exactly 0 to power_count - 1, each once, in any order.
int set_powers_from_mdf(GameState& game, TokenSpan list) {
    const int n = std::max(list.length, 0);
    // A list longer than the data model allows fails at its first repeated index byte; the count is kept
    // within the model so that nothing later indexes past MAX_POWERS powers.
    game.power_count = std::min(n, MAX_POWERS);
    std::array<bool, MAX_POWERS> seen{};
    for (int j = 0; j < n; ++j) {
        const int index = list[j].index();
        if (index >= game.power_count || seen[index]) return j;
        seen[index] = true;
    }
    return -1;
}

// One supply-centre group: powers (bare, or a bracketed list), UNO and centres. The powers named before a
// centre are its home powers; the last one named is its owner (UNO when none was).
int set_supply_centre_group(GameState& game, TokenSpan group) {
    const Elements elements(group);
    std::set<int> named;
    Token owner = UNO;
    for (int i = 0; i < elements.count(); ++i) {
        const TokenSpan item = elements.content(i);
        if (item.length == 1) {
            const Token t = item.first();
            if (is_power_token(t)) {
                if (t.index() >= game.power_count) return elements.start(i);
                named.insert(t.index());
                owner = t;
            } else if (t.is_province()) {
                Province& p = game.province_table[t.index()];
                if (p.defined) return elements.start(i);
                p.token = t;
                p.defined = true;
                p.supply_centre = true;
                p.home_powers = named;
                p.owner = owner;
            } else if (t != UNO) {
                return elements.start(i);
            }
            continue;
        }
        for (int j = 0; j < item.length; ++j) {
            const Token t = item[j];
            if (!is_power_token(t)) return elements.start(i);
            if (t.index() >= game.power_count) return elements.start(i) + j;
            named.insert(t.index());
            owner = t;
        }
    }
    return -1;
}

int set_supply_centres_from_mdf(GameState& game, TokenSpan groups) {
    const Elements elements(groups);
    for (int i = 0; i < elements.count(); ++i) {
        const int r = set_supply_centre_group(game, elements.content(i));
        if (r != -1) return r + elements.start(i);
    }
    return -1;
}

int set_non_supply_centres(GameState& game, TokenSpan list) {
    for (int j = 0; j < list.length; ++j) {
        const Token t = list[j];
        if (t == UNO) continue;
        if (!t.is_province()) return j;
        Province& p = game.province_table[t.index()];
        if (p.defined) return j;
        p.token = t;
        p.defined = true;
        p.owner = UNO;
    }
    return -1;
}

// ( ( supply-centre group ) ... ) ( non-supply-centre province ... )
int set_provinces_from_mdf(GameState& game, TokenSpan provinces) {
    for (Province& p : game.province_table) {
        p.defined = false;
        p.supply_centre = false;
        p.land = false;
        p.adjacency.clear();
        p.home_powers.clear();
    }
    const Elements elements(provinces);
    int r = set_supply_centres_from_mdf(game, elements.content(0));
    if (r != -1) return r + elements.start(0);
    r = set_non_supply_centres(game, elements.content(1));
    if (r != -1) return r + elements.start(1);

    game.province_count = MAX_PROVINCES;
    for (int i = 0; i < MAX_PROVINCES; ++i) {
        if (!game.province_table[i].defined) {
            game.province_count = i;
            break;
        }
    }
    for (int i = game.province_count + 1; i < MAX_PROVINCES; ++i) {
        if (game.province_table[i].defined) {
            // The defined indices have a gap: blame the non-supply-centre list (its opening bracket), or
            // the end of the provinces section when the list is missing.
            return elements.exists(1) ? elements.position(1) : std::max(provinces.length, 0);
        }
    }
    return -1;
}

// ( key neighbour ... ): key AMY, FLT or ( FLT coast ); a neighbour is a province or ( province coast ).
int add_adjacency_clause(Province& province, TokenSpan clause) {
    const Elements elements(clause);
    Token key;
    Token unit_type;
    const TokenSpan key_element = elements.content(0);
    if (key_element.length == 1) {
        key = unit_type = key_element.first();
        if (key == AMY) province.land = true;
    } else {
        key = key_element[1];
        unit_type = FLT;
    }
    std::set<Location>& neighbours = province.adjacency[key];
    if (!neighbours.empty()) return 0;
    for (int k = 1; k < elements.count(); ++k) {
        const TokenSpan n = elements.content(k);
        if (n.length == 1)
            neighbours.emplace(n.first().index(), unit_type);
        else
            neighbours.emplace(n[0].index(), n[1]);
    }
    return -1;
}

// ( province clause clause ... )
int set_province_adjacencies(GameState& game, TokenSpan entry) {
    Province& province = game.province_table[entry.first().index()];
    if (!province.defined || !province.adjacency.empty()) return 0;
    const Elements elements(entry);
    for (int k = 1; k < elements.count(); ++k) {
        const int r = add_adjacency_clause(province, elements.content(k));
        if (r != -1) return r + elements.start(k);
    }
    return -1;
}

int set_adjacencies_from_mdf(GameState& game, TokenSpan list) {
    const Elements elements(list);
    for (int i = 0; i < elements.count(); ++i) {
        const int r = set_province_adjacencies(game, elements.content(i));
        if (r != -1) return r + elements.start(i);
    }
    return -1;
}

}  // namespace

int set_map_from_mdf(GameState& game, const TokenSeq& mdf) {
    const Elements elements(mdf);
    if (elements.count() != 4) return 0;
    if (!elements.single_token(0) || elements.first(0) != MDF) return 0;
    int r = set_powers_from_mdf(game, elements.content(1));
    if (r != -1) return r + elements.start(1);
    r = set_provinces_from_mdf(game, elements.content(2));
    if (r != -1) return r + elements.start(2);
    r = set_adjacencies_from_mdf(game, elements.content(3));
    if (r != -1) return r + elements.start(3);
    return -1;
}

}  // namespace arbitrix
