// Several parties of one game in one process: each holds its own copy of the game state, swapped in
// for the process-wide globals while it acts, as separate processes would each have their own.
#ifndef ARBITRIX_TESTCLIENT_GAME_CONTEXT_H
#define ARBITRIX_TESTCLIENT_GAME_CONTEXT_H

#include <array>
#include <map>
#include <set>
#include <utility>

#include "game_state.h"

namespace arbitrix::bot {

// One party's game state, held apart from the globals while another party acts.
struct GameContext {
    bool any = false;
    bool strict = false;
    int year = 0;
    Token season;
    int powers = 0;
    std::map<int, AdjustmentRecord> adjustment_records;
    std::map<int, Unit> dislodged;
    std::map<int, Unit> board;
    std::set<int> standoffs;
    int provinces = 0;
    std::array<Province, MAX_PROVINCES> table{};

    void swap_with_globals() {
        std::swap(any, any_orders_accepted);
        std::swap(strict, strict_order_checking);
        std::swap(year, current_year);
        std::swap(season, current_season);
        std::swap(powers, power_count);
        std::swap(adjustment_records, adjustments);
        std::swap(dislodged, dislodged_units);
        std::swap(board, units_on_board);
        std::swap(standoffs, standoff_provinces);
        std::swap(provinces, province_count);
        std::swap(table, province_table);
    }
};

// The context is the game state while the object lives.
class Acting {
public:
    explicit Acting(GameContext& c) : c_(c) { c_.swap_with_globals(); }
    ~Acting() { c_.swap_with_globals(); }
    Acting(const Acting&) = delete;
    Acting& operator=(const Acting&) = delete;

private:
    GameContext& c_;
};

}  // namespace arbitrix::bot

#endif
