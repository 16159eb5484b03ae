// Movement adjudication, second half: the battle primitives, the search for cycles of moves, rings,
// head-to-heads and the remaining attacks, one destination at a time.
#include <algorithm>
#include <vector>

#include "adjudicate.h"
#include "adjudicate_internal.h"

namespace arbitrix {

namespace {

// Holds the result of one pass over the attacks on a province. The -1 starting values let a lone
// unsupported attacker still become best while second_count stays -1. Example: counts 1, 2, 2 in
// that order make best 1, then best 2 with second 1. The last 2 is not greater, so it raises
// second to 2, giving a tie.
struct BestAttacker {
    std::int32_t origin = -1;        // -1: no attack
    std::int32_t best_count = -1;    // support count of the best attacker
    std::int32_t second_count = -1;  // greatest support count among the other attackers
};

// Walks the attacks on province in their order; the first of equal counts wins.
BestAttacker best_attacker(GameState& game, MovementWork& movement, std::int32_t province) {
    BestAttacker best;
    auto [first, last] = movement.attacks.equal_range(province);
    for (auto it = first; it != last; ++it) {
        const std::int32_t count = static_cast<std::int32_t>(unit_at(game, it->second)->supporters.size());
        if (count > best.best_count) {
            best.second_count = std::max(best.second_count, best.best_count);
            best.best_count = count;
            best.origin = it->second;
        } else {
            best.second_count = std::max(best.second_count, count);
        }
    }
    return best;
}

// Plain and convoyed moves both count; any other order ends a chain of moves.
bool is_moving(const Unit& unit) {
    return unit.effective_order == ORDER_MOVE || unit.effective_order == ORDER_MOVE_BY_CONVOY;
}

// Only marks the occupant, which stays where it is; retreat validation later refuses
// attacker_origin as a destination. An empty province is left alone.
void dislodge(GameState& game, std::int32_t province, std::int32_t attacker_origin) {
    if (Unit* occupant = unit_at(game, province)) {
        occupant->dislodged = 1;
        occupant->attacker_origin = attacker_origin;
    }
}

}  // namespace

// A unit must stand at origin. Every other attack on the same destination fails, and all attacks
// on it are erased, so no later search finds an attacker there.
void move_succeeds(GameState& game, MovementWork& movement, std::int32_t origin) {
    Unit& mover = *unit_at(game, origin);
    mover.moved = 1;
    const std::int32_t destination = mover.target.province;
    auto [first, last] = movement.attacks.equal_range(destination);
    for (auto it = first; it != last; ++it) {
        if (it->second != origin) {
            fail_attacker(*unit_at(game, it->second));
        }
    }
    movement.attacks.erase(destination);
}

// Every attacker fails. The recorded standoff later makes retreat validation refuse the province
// with NVR.
void standoff_at(GameState& game, MovementWork& movement, std::int32_t province) {
    auto [first, last] = movement.attacks.equal_range(province);
    for (auto it = first; it != last; ++it) {
        fail_attacker(*unit_at(game, it->second));
    }
    movement.attacks.erase(province);
    game.standoff_provinces.insert(province);
}

// One side of a head-to-head: the attacker found for the province dislodges the unit there and moves
// in, unless there is none or it is the other unit of the head-to-head, which cannot; then the
// province sees a standoff.
void dislodge_or_stand_off(GameState& game, MovementWork& movement, std::int32_t province, std::int32_t attacker,
                           std::int32_t other_side) {
    if (attacker != -1 && attacker != other_side) {
        move_succeeds(game, movement, attacker);
        dislodge(game, province, attacker);
    } else {
        standoff_at(game, movement, province);
    }
}

// Unlike standoff_at, this removes only the unit's own attack, so other attacks on its target
// remain. The loop stops right after the erase, which invalidates the iterator.
void bounce_unit(MovementWork& movement, Unit& unit) {
    fail_attacker(unit);
    auto [first, last] = movement.attacks.equal_range(unit.target.province);
    for (auto it = first; it != last; ++it) {
        if (it->second == unit.location.province) {
            movement.attacks.erase(it);
            break;
        }
    }
}

// Only a support order can be cut. dislodging_supports drops only if the support was still counted
// and may dislodge, and never below zero. The supporter then holds, so a second cut does nothing.
void cut_support_at(GameState& game, std::int32_t province) {
    Unit* supporter = unit_at(game, province);
    if (supporter == nullptr ||
        (supporter->effective_order != ORDER_SUPPORT_HOLD && supporter->effective_order != ORDER_SUPPORT_MOVE)) {
        return;
    }
    if (Unit* supported = unit_at(game, supporter->order_unit)) {
        // A supported unit whose move has already failed has lost its supports and counts already.
        const bool was_counted = supported->supporters.erase(province) > 0;
        if (was_counted && supporter->support_may_dislodge && supported->dislodging_supports > 0) {
            --supported->dislodging_supports;
        }
    }
    supporter->effective_order = ORDER_HOLD;
    supporter->support_cut = 1;
}

// The best attacker dislodges only if its dislodging supports are positive and exceed both the
// best count among the other attackers and, unless ignore_occupant, the occupant's supports.
// Example: dislodging 2, another attacker with 1 and an occupant with 1 gives 2 > 1, a
// dislodgement; an occupant with 2 gives -1.
std::int32_t find_dislodging_attacker(GameState& game, MovementWork& movement, std::int32_t province,
                                      bool ignore_occupant) {
    const BestAttacker best = best_attacker(game, movement, province);
    if (best.origin == -1) {
        return -1;
    }
    std::int32_t second = best.second_count;
    if (!ignore_occupant) {
        if (const Unit* occupant = unit_at(game, province)) {
            second = std::max(second, static_cast<std::int32_t>(occupant->supporters.size()));
        }
    }
    const std::int32_t dislodging = unit_at(game, best.origin)->dislodging_supports;
    return dislodging > second && dislodging > 0 ? best.origin : -1;
}

// Suits a province with no unit left holding it. A lone attacker always wins, and equal best
// counts give -1.
std::int32_t find_strongest_attacker(GameState& game, MovementWork& movement, std::int32_t province) {
    const BestAttacker best = best_attacker(game, movement, province);
    return best.origin != -1 && best.best_count > best.second_count ? best.origin : -1;
}

// Gives the outcome of origin's attack for ring resolution; the occupant's strength is not
// weighed. The winner counts as dislodging when its dislodging supports beat the runner-up's
// total.
std::int32_t attack_outcome_code(GameState& game, MovementWork& movement, std::int32_t destination,
                                 std::int32_t origin) {
    const BestAttacker best = best_attacker(game, movement, destination);
    if (best.origin == -1 || best.best_count == best.second_count) {
        return OUTCOME_TIE;
    }
    const std::int32_t dislodging = unit_at(game, best.origin)->dislodging_supports;
    const bool dislodges = dislodging > 0 && dislodging > best.second_count;
    if (best.origin == origin) {
        return dislodges ? OUTCOME_WINS_DISLODGING : OUTCOME_WINS;
    }
    return dislodges ? OUTCOME_LOSES_TO_DISLODGER : OUTCOME_LOSES;
}

// The occupant is still in place, holding or after a failed move. When it is dislodged, its own
// support, if any, is cut before the attacker moves in.
bool resolve_attack_on_occupied(GameState& game, MovementWork& movement, std::int32_t province) {
    const std::int32_t attacker = find_dislodging_attacker(game, movement, province, false);
    if (attacker == -1) {
        standoff_at(game, movement, province);
        return false;
    }
    cut_support_at(game, province);
    move_succeeds(game, movement, attacker);
    dislodge(game, province, attacker);
    return true;
}

// Follows each attacker along its chain of targets, numbering units with one running step;
// cycle_index must be -1 on entry. Meeting a unit numbered in the current walk closes a cycle of
// step - k units. Example: A moves to B and B to A. A gets 0 and B gets 1, and the walk returns to
// A with k 0, giving length 2, a head-to-head. Three or more units, or a convoyed move in the
// cycle, make a ring.
void find_move_cycles(GameState& game, MovementWork& movement) {
    std::int32_t step = 0;
    for (const auto& [destination, origin] : movement.attacks) {
        const std::int32_t start = step;
        std::int32_t last_convoy = -1;
        Unit* unit = unit_at(game, origin);
        while (unit != nullptr) {
            if (unit->cycle_index == -1) {
                if (!is_moving(*unit)) {
                    break;
                }
                unit->cycle_index = step;
                if (unit->effective_order == ORDER_MOVE_BY_CONVOY) {
                    last_convoy = step;
                }
                ++step;
                unit = unit_at(game, unit->target.province);
                continue;
            }
            const std::int32_t k = unit->cycle_index;
            if (k < start) {
                break;  // reached by an earlier walk
            }
            const std::int32_t length = step - k;
            const std::int32_t province = unit->location.province;
            if (length >= 3 || last_convoy >= k) {
                movement.move_rings.insert(province);
            } else {
                const Unit& other = *unit_at(game, unit->target.province);
                // A head-to-head is unbalanced when one side's dislodging supports exceed the
                // other side's total supports. It is stored under the stronger side's province,
                // which the unbalanced resolver treats as the winner.
                if (unit->dislodging_supports > static_cast<std::int32_t>(other.supporters.size())) {
                    movement.unbalanced_head_to_heads.insert(province);
                } else if (other.dislodging_supports > static_cast<std::int32_t>(unit->supporters.size())) {
                    movement.unbalanced_head_to_heads.insert(other.location.province);
                } else {
                    movement.balanced_head_to_heads.insert(province);
                }
            }
            break;
        }
    }
}

// Follows targets from the stored province back round to it, recording each member's outcome. If
// no member ties or loses, all move together. Otherwise the last such member found breaks the
// ring. A tie there stands off at its target, and a loss to a dislodger bounces only the breaker.
void resolve_rings(GameState& game, MovementWork& movement) {
    for (std::int32_t ring : movement.move_rings) {
        std::vector<Unit*> members;
        Unit* unit = unit_at(game, ring);
        // A ring has at most one member per province; the bound only guards against a broken ring.
        while (unit != nullptr && members.size() < static_cast<std::size_t>(MAX_PROVINCES)) {
            unit->ring_outcome = attack_outcome_code(game, movement, unit->target.province, unit->location.province);
            members.push_back(unit);
            unit = unit_at(game, unit->target.province);
            if (unit != nullptr && unit->location.province == ring) {
                break;
            }
        }
        const std::size_t n = members.size();
        std::size_t breaker = n;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t code = members[i]->ring_outcome;
            if (code == OUTCOME_TIE || code == OUTCOME_LOSES || code == OUTCOME_LOSES_TO_DISLODGER) {
                breaker = i;
            }
        }
        if (breaker == n) {
            for (Unit* member : members) {
                move_succeeds(game, movement, member->location.province);
            }
            continue;
        }
        Unit& b = *members[breaker];
        if (b.ring_outcome == OUTCOME_TIE) {
            standoff_at(game, movement, b.target.province);
            continue;
        }
        if (b.ring_outcome == OUTCOME_LOSES_TO_DISLODGER) {
            bounce_unit(movement, b);
            continue;
        }
        // The breaker loses at its destination without being dislodged: look back along the ring at
        // whoever moves into its province.
        auto back = [n](std::size_t i) { return i == 0 ? n - 1 : i - 1; };
        std::size_t i = back(breaker);
        Unit& m = *members[i];
        if (m.ring_outcome == OUTCOME_LOSES_TO_DISLODGER) {
            bounce_unit(movement, m);
            continue;
        }
        if (m.ring_outcome != OUTCOME_WINS_DISLODGING) {
            standoff_at(game, movement, m.target.province);
            continue;
        }
        // The predecessor wins into the breaker's province with a dislodging attack. The walk
        // therefore goes further back, for at most one lap, to the first member that loses, which
        // bounces, or ties, which stands off at its target.
        for (std::size_t steps = 0; steps < n; ++steps) {
            i = back(i);
            Unit& m2 = *members[i];
            if (m2.ring_outcome == OUTCOME_LOSES || m2.ring_outcome == OUTCOME_LOSES_TO_DISLODGER) {
                bounce_unit(movement, m2);
                break;
            }
            if (m2.ring_outcome == OUTCOME_TIE) {
                standoff_at(game, movement, m2.target.province);
                break;
            }
        }
    }
}

// w is the stronger side, and x is sought ignoring the loser, which is moving out. If x is w, the
// loser bounces, w moves in and the loser is dislodged. Otherwise each province goes to its own
// attacker or stands off, and neither head-to-head unit may take the other's.
void resolve_unbalanced_head_to_heads(GameState& game, MovementWork& movement) {
    for (std::int32_t w : movement.unbalanced_head_to_heads) {
        Unit& winner = *unit_at(game, w);
        Unit* loser_ptr = unit_at(game, winner.target.province);
        if (loser_ptr == nullptr) {
            continue;
        }
        Unit& loser = *loser_ptr;
        const std::int32_t l = loser.location.province;
        const std::int32_t x = find_dislodging_attacker(game, movement, l, true);
        if (x == w) {
            bounce_unit(movement, loser);
            move_succeeds(game, movement, w);
            dislodge(game, l, w);
            continue;
        }
        // The loser still keeps others out of the winner's province: take its strength before it bounces.
        const std::int32_t y = find_dislodging_attacker(game, movement, w, true);
        bounce_unit(movement, loser);
        dislodge_or_stand_off(game, movement, l, x, w);  // x is not w here
        dislodge_or_stand_off(game, movement, w, y, l);
    }
}

// Both attackers are found before either province is settled. Settling a erases every attack on a,
// b's included, which would change the contest at b.
void resolve_balanced_head_to_heads(GameState& game, MovementWork& movement) {
    for (std::int32_t a : movement.balanced_head_to_heads) {
        const Unit* other = unit_at(game, unit_at(game, a)->target.province);
        if (other == nullptr) {
            continue;
        }
        const std::int32_t b = other->location.province;
        const std::int32_t x = find_dislodging_attacker(game, movement, a, true);
        const std::int32_t y = find_dislodging_attacker(game, movement, b, true);
        dislodge_or_stand_off(game, movement, a, x, b);
        dislodge_or_stand_off(game, movement, b, y, a);
    }
}

namespace {

// If the occupant is moving and has not yet moved, its destination is settled first to learn
// whether it leaves. The resolving bit makes a chain that returns to d stop there instead of
// recursing forever. A vacated or empty province goes to its strongest attacker or stands off. The
// bit is cleared at the end so d can be settled again.
void resolve_destination_guarded(GameState& game, MovementWork& movement, std::int32_t d) {
    if (!is_valid_province(d) || movement.resolving.test(static_cast<std::size_t>(d))) {
        return;
    }
    movement.resolving.set(static_cast<std::size_t>(d));
    const Unit* occupant = unit_at(game, d);
    if (occupant != nullptr && is_moving(*occupant) && !occupant->moved) {
        resolve_destination_guarded(game, movement, occupant->target.province);
    }
    occupant = unit_at(game, d);
    if (occupant != nullptr && !occupant->moved) {
        resolve_attack_on_occupied(game, movement, d);
    } else {
        const std::int32_t a = find_strongest_attacker(game, movement, d);
        if (a == -1) {
            standoff_at(game, movement, d);
        } else {
            move_succeeds(game, movement, a);
        }
    }
    movement.resolving.reset(static_cast<std::size_t>(d));
}

}  // namespace

void resolve_destination(GameState& game, MovementWork& movement, std::int32_t province) {
    resolve_destination_guarded(game, movement, province);
}

// Settles one destination at a time, always taking the first entry left in movement.attacks, until
// no attack remains.
void resolve_remaining_attacks(GameState& game, MovementWork& movement) {
    while (!movement.attacks.empty()) {
        const std::int32_t d = movement.attacks.begin()->first;
        resolve_destination(game, movement, d);
        // Resolving d removes every attack on it; should one be left, it fails, so the loop always ends.
        if (movement.attacks.count(d) != 0) {
            standoff_at(game, movement, d);
        }
    }
}

}  // namespace arbitrix
