// The state of one game: the map, the position, the orders of the current phase,
// the Winter adjustments and the order-checking flags, with the loaders that fill the map and the position
// and the order checking that records submitted orders.
//
// All of it is one GameState value, which every function here takes as its first parameter: it reads
// and writes that state and no other. Whoever runs a game holds the instance; nothing here locks.
#ifndef ARBITRIX_GAME_GAME_STATE_H
#define ARBITRIX_GAME_GAME_STATE_H

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "token.h"
#include "token_seq.h"

namespace arbitrix {

// A place a unit can stand: a province index and AMY (army), FLT (fleet in a province with one coast) or
// a coast token (fleet on one coast of a province with several). Ordered by province, then by the token's
// unsigned value, so within one province AMY < FLT < every coast.
struct Location {
    int province = 0;
    Token coast;

    constexpr Location() noexcept = default;
    constexpr Location(int p, Token c) noexcept : province(p), coast(c) {}

    friend constexpr bool operator==(const Location&, const Location&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const Location&, const Location&) noexcept = default;
};

// A game turn: year, then season token (SPR < SUM < FAL < AUT < WIN within a year).
struct Turn {
    int year = 1901;
    Token season = SPR;

    constexpr Turn() noexcept = default;
    constexpr Turn(int y, Token s) noexcept : year(y), season(s) {}

    friend constexpr bool operator==(const Turn&, const Turn&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const Turn&, const Turn&) noexcept = default;
};

// One entry of province_table. A unit standing in the province under coast key k (its location's coast)
// can move to exactly the Locations of adjacency[k]; it is adjacent to province q when that set holds
// some Location of q.
struct Province {
    Token token;           // the province's own token, once a map defines it
    bool defined = false;  // the current map defines it
    bool supply_centre = false;
    bool land = false;                              // the map gives it an AMY clause; clear: sea
    std::map<Token, std::set<Location>> adjacency;  // key AMY, FLT or a coast token
    std::set<int> home_powers;                      // power indices whose home centre it is
    Token owner;                                    // owning power's token, or UNO
};

// Order kinds, the values of Unit::order and Unit::effective_order.
inline constexpr int ORDER_NONE = 0;            // no order: holds (movement) or disbands (retreat)
inline constexpr int ORDER_HOLD = 1;            // HLD
inline constexpr int ORDER_MOVE = 2;            // MTO
inline constexpr int ORDER_SUPPORT_HOLD = 3;    // SUP ( unit )
inline constexpr int ORDER_SUPPORT_MOVE = 4;    // SUP ( unit ) MTO province
inline constexpr int ORDER_CONVOY = 5;          // CVY ( army ) CTO province
inline constexpr int ORDER_MOVE_BY_CONVOY = 6;  // CTO province VIA ( provinces )
inline constexpr int ORDER_RETREAT = 7;         // RTO
inline constexpr int ORDER_DISBAND = 8;         // DSB
inline constexpr int ORDER_MOVE_FAILED = 9;     // effective_order only: the move bounced or its convoy failed

// A unit on the board or dislodged. Fields from effective_order on are the adjudicator's working fields.
struct Unit {
    Location location;  // its province is the key of the unit map holding it
    int power = 0;      // power index of the owner
    Token unit_type;    // AMY or FLT
    int order = ORDER_NONE;
    Location target;         // move, move by convoy (coast AMY) or retreat destination
    int order_unit = 0;      // province of the supported unit or of the convoyed army
    int order_target = 0;    // destination province of the supported move or of the convoy
    std::vector<int> route;  // VIA provinces of a move by convoy, in the order given

    int effective_order = ORDER_NONE;
    std::set<int> supporters;     // provinces of the units whose support this unit receives
    int dislodging_supports = 0;  // how many of those supports to move may be used to dislodge
    bool support_may_dislodge = false;
    int cycle_index = 0;  // -1: not visited by the search for rings of moves
    int ring_outcome = 0;
    bool route_unmatched = false;    // NSO
    bool convoy_unmatched = false;   // NSO
    bool convoy_disrupted = false;   // DSR
    bool support_unmatched = false;  // NSO
    bool support_cut = false;        // CUT
    bool bounced = false;            // BNC
    bool dislodged = false;          // RET
    bool moved = false;
    int attacker_origin = 0;  // where the dislodging unit came from: no retreat there
    bool has_note = false;    // failed the legality check at adjudication; note is its result
    Token note;
};

// One power's Winter adjustment. orders maps each BLD or REM Location to its note (MBV when ordered,
// SUC once adjudicated): for a build the coast or unit type the order names, for a removal the removed
// unit's own location.
struct AdjustmentRecord {
    std::map<Location, Token> orders;
    int waives = 0;   // WVE orders; the adjudicator raises it to fill unused builds
    int allowed = 0;  // builds (building) or removals due
    bool building = false;
};
using AdjustmentOrder = std::map<Location, Token>::value_type;  // first: location, second: note

inline constexpr int MAX_PROVINCES = 256;  // a province index is one byte
inline constexpr int MAX_POWERS = 256;     // so is a power index

// The game state: the map, the position, the Winter adjustments and the order-checking flags.
struct GameState {
    bool any_orders_accepted = false;             // AOA: orders accepted unchecked, judged at adjudication
    bool strict_order_checking = false;           // map and position checks at submission
    int current_year = 0;                         // 0 until the first NOW is loaded
    Token current_season;                         // Token 0 until the first NOW is loaded
    int power_count = 0;                          // 0 to MAX_POWERS
    std::map<int, AdjustmentRecord> adjustments;  // by power index
    std::map<int, Unit> dislodged_units;          // by province index
    std::map<int, Unit> units_on_board;           // by province index
    std::set<int> standoff_provinces;             // left empty by a standoff: no retreat there
    int province_count = 0;                       // the first province index the map leaves undefined
    std::array<Province, MAX_PROVINCES> province_table;
};

// Loaders. Each returns -1 when loaded, 0 when the message is not of the expected kind, else the index of
// the offending token in the whole message. Nothing is rolled back after an error.
int set_map_from_mdf(GameState& game, const TokenSeq& mdf);       // MDF ( powers ) ( provinces ) ( adjacencies )
int set_centres_from_sco(GameState& game, const TokenSeq& sco);   // SCO ( owner centre ... ) ...
int set_position_from_now(GameState& game, const TokenSeq& now);  // NOW ( season year ) unit ...

// Order checking.
void set_order_checking(GameState& game, bool strict, bool any_orders);
// Checks and records the orders of a SUB message for a power. Returns 0, leaving notes untouched, when
// element 0 is not SUB; otherwise notes holds one note per order element (note i-1 for element i) and the
// result is -1.
int check_sub_orders(GameState& game, const TokenSeq& sub, int power, std::vector<Token>& notes);
// One order (the content of an order element) for a power: its note, MBV when accepted and recorded.
Token check_order(GameState& game, const TokenSeq& order, int power);
// The unit named by the content ( power unit-type location ) in a unit map, or null.
Unit* find_unit(GameState& game, const TokenSeq& unit, std::map<int, Unit>& unit_map);
// A province token gives (its index, unit_type); ( province coast ) gives (province index, coast).
Location parse_location(const TokenSeq& element, Token unit_type);
// The unit's adjacency set under its coast key holds exactly the location.
bool can_move_to(const GameState& game, const Unit& unit, const Location& location);
// That set holds some Location of the province, whatever its coast.
bool is_adjacent_province(const GameState& game, const Unit& unit, int province);
// Adjacent, or an army that can reach the land province over seas that hold units.
bool can_reach_by_convoy(const GameState& game, const Unit& unit, int province);
// The power has ordered everything its phase requires.
bool orders_complete(const GameState& game, int power);
// Withdraws the one Winter order or waive of NOT ( SUB ( order ) ); true when it was found and withdrawn.
bool withdraw_adjustment_order(GameState& game, const TokenSeq& not_message, int power);

}  // namespace arbitrix

#endif
