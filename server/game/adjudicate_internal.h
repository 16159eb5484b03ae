// The adjudicator's steps, its working set and the helpers its source files share; not part of the game
// library's interface (adjudicate.h is), read by the adjudicator's own tests.
#ifndef ARBITRIX_GAME_ADJUDICATE_INTERNAL_H
#define ARBITRIX_GAME_ADJUDICATE_INTERNAL_H

#include <bitset>
#include <cstdint>
#include <map>
#include <set>

#include "game_state.h"

namespace arbitrix {

// The unit on the board at province, or null when the province is empty.
inline Unit* unit_at(GameState& game, std::int32_t province) {
    auto it = game.units_on_board.find(province);
    return it == game.units_on_board.end() ? nullptr : &it->second;
}

// Province indices that index province_table.
inline bool is_valid_province(std::int32_t province) { return province >= 0 && province < MAX_PROVINCES; }

// The attacker's move fails: it bounces and loses every support it had.
inline void fail_attacker(Unit& attacker) {
    attacker.effective_order = ORDER_MOVE_FAILED;
    attacker.supporters.clear();
    attacker.dislodging_supports = 0;
    attacker.bounced = 1;
}

// ---------------------------------------------------------------------------------------------------
// Movement: working containers (emptied at the start of every movement adjudication, local to it)
// ---------------------------------------------------------------------------------------------------

// States of a convoy dependency.
inline constexpr std::int32_t DEPENDENCY_FREE = 0;     // nothing pending affects this convoy
inline constexpr std::int32_t DEPENDENCY_PENDING = 1;  // a pending convoyed attack affects it
inline constexpr std::int32_t DEPENDENCY_PARADOX = 4;  // its questioned fleet survives only thanks to
                                                       // the support the other army attacks

// One move by convoy not yet resolved, keyed by the convoyed army's province A.
struct ConvoyDependency {
    std::int32_t affected_army = -1;   // army B whose convoy A's attack can change, or -1
    std::int32_t pending_attacks = 0;  // how many entries still name this army as affected_army
    std::int32_t state = DEPENDENCY_FREE;
};

// The movement adjudicator's working set.
struct MovementWork {
    // Moves not yet resolved: destination province -> origin province, equal destinations in insertion
    // order.
    std::multimap<std::int32_t, std::int32_t> attacks;
    std::set<std::int32_t> supporting_units;  // supports still standing (until register_supports)
    std::set<std::int32_t> convoying_fleets;  // convoys still standing
    std::set<std::int32_t> convoyed_armies;   // moves by convoy whose route still matches
    std::map<std::int32_t, ConvoyDependency> convoy_dependencies;
    std::set<std::int32_t> move_rings;                // a province on each ring of moves
    std::set<std::int32_t> balanced_head_to_heads;    // first visited unit of each even swap
    std::set<std::int32_t> unbalanced_head_to_heads;  // winner of each uneven swap
    // Provinces whose destination is being resolved further up the chain; a chain never comes back to
    // one of them once the cycles are broken, and this keeps it from looping if it did.
    std::bitset<MAX_PROVINCES> resolving;
};

// Adjudicates the current phase as adjudicate(game) does, with the caller's working set (which the
// movement adjudication starts by emptying), so that a test can look at it afterwards.
void adjudicate(GameState& game, MovementWork& movement);

// Outcome of one attacker at its destination, from the attacks on that destination alone.
inline constexpr std::int32_t OUTCOME_WINS_DISLODGING = 0;
inline constexpr std::int32_t OUTCOME_WINS = 1;
inline constexpr std::int32_t OUTCOME_TIE = 2;
inline constexpr std::int32_t OUTCOME_LOSES = 3;
inline constexpr std::int32_t OUTCOME_LOSES_TO_DISLODGER = 4;

// ---------------------------------------------------------------------------------------------------
// Movement: the driver and its steps, in the order the driver runs them
// ---------------------------------------------------------------------------------------------------

void adjudicate_movement(GameState& game, MovementWork& movement);

// Empties the containers and resets the units' working fields.
void prepare_movement(GameState& game, MovementWork& movement);
// The legality re-check, only when any orders are accepted.
void validate_movement_orders(GameState& game);
// Attacks, supports, convoys and convoyed armies from the effective orders.
void register_movement_orders(GameState& game, MovementWork& movement);
void match_convoys(GameState& game, MovementWork& movement);
void match_supports(GameState& game, MovementWork& movement);
void cut_supports_by_moves(GameState& game, MovementWork& movement);
void register_supports(GameState& game, MovementWork& movement);
void build_convoy_dependencies(GameState& game, MovementWork& movement);
bool resolve_free_convoys(GameState& game, MovementWork& movement);            // true when it resolved an entry
bool settle_convoys_by_other_fleets(GameState& game, MovementWork& movement);  // true when it settled an entry
bool settle_convoys_by_support_test(GameState& game, MovementWork& movement);  // true when it settled an entry
void fail_paradoxical_convoys(GameState& game, MovementWork& movement);
void find_move_cycles(GameState& game, MovementWork& movement);
void resolve_rings(GameState& game, MovementWork& movement);
void resolve_unbalanced_head_to_heads(GameState& game, MovementWork& movement);
void resolve_balanced_head_to_heads(GameState& game, MovementWork& movement);
void resolve_remaining_attacks(GameState& game, MovementWork& movement);
void resolve_destination(GameState& game, MovementWork& movement, std::int32_t province);

// The convoy of the army at army_province fails: its route fleets hold, the army's move fails (DSR).
void fail_convoy(GameState& game, std::int32_t army_province);
// The convoy of the army at army_province succeeds: it cuts the support at its destination and its
// attack joins the attacks.
void complete_convoy(GameState& game, MovementWork& movement, std::int32_t army_province);

// ---------------------------------------------------------------------------------------------------
// Movement: battle primitives (province indices)
// ---------------------------------------------------------------------------------------------------

// The attacker from origin moves; every other attack on its destination fails.
void move_succeeds(GameState& game, MovementWork& movement, std::int32_t origin);
// Every attack on province fails; province becomes a standoff province.
void standoff_at(GameState& game, MovementWork& movement, std::int32_t province);
// That one unit's move fails; other attacks on its destination stay.
void bounce_unit(MovementWork& movement, Unit& unit);
// The support given by the unit at province, if it supports, is cut.
void cut_support_at(GameState& game, std::int32_t province);
// Origin of the attacker that takes province, or -1. With ignore_occupant clear the occupant's support
// to hold is counted against the attackers.
std::int32_t find_dislodging_attacker(GameState& game, MovementWork& movement, std::int32_t province,
                                      bool ignore_occupant);
// Origin of the strictly strongest attacker on province, all supports counted, or -1.
std::int32_t find_strongest_attacker(GameState& game, MovementWork& movement, std::int32_t province);
// One of the OUTCOME_ codes for the attacker from origin at destination.
std::int32_t attack_outcome_code(GameState& game, MovementWork& movement, std::int32_t destination,
                                 std::int32_t origin);
// Settles every attack on an occupied province; true when the occupant is dislodged.
bool resolve_attack_on_occupied(GameState& game, MovementWork& movement, std::int32_t province);

// ---------------------------------------------------------------------------------------------------
// Retreats and adjustments
// ---------------------------------------------------------------------------------------------------

void adjudicate_retreats(GameState& game);
void validate_retreat_orders(GameState& game);  // legality re-check, only when any orders are accepted
void adjudicate_adjustments(GameState& game);
// Adds removal orders for power until its record holds as many as are due, farthest from home first.
void order_default_removals(GameState& game, std::int32_t power, AdjustmentRecord& record);

// Distance given to a unit from which no home centre of its power can be reached: farther than any
// real distance, so such units are removed first.
inline constexpr std::int32_t NO_HOME_CENTRE_DISTANCE = 0x7FFFFFFF;
// Province steps, over every kind of adjacency, from the unit to the nearest home centre of its power.
std::int32_t distance_to_home_centre(const GameState& game, const Unit& unit);

}  // namespace arbitrix

#endif
