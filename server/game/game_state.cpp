// The game-state globals.
#include "game_state.h"

namespace arbitrix {

bool any_orders_accepted = false;
bool strict_order_checking = false;
int current_year = 0;
Token current_season;
int power_count = 0;
std::map<int, AdjustmentRecord> adjustments;
std::map<int, Unit> dislodged_units;
std::map<int, Unit> units_on_board;
std::set<int> standoff_provinces;
int province_count = 0;
std::array<Province, MAX_PROVINCES> province_table;

void reset_game_state() {
    any_orders_accepted = false;
    strict_order_checking = false;
    current_year = 0;
    current_season = Token();
    power_count = 0;
    adjustments.clear();
    dislodged_units.clear();
    units_on_board.clear();
    standoff_provinces.clear();
    province_count = 0;
    for (Province& p : province_table) p = Province();
}

}  // namespace arbitrix
