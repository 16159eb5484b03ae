// Movement adjudication, first half: the driver, the reset, the legality re-check, the matching of
// convoys and supports, support cutting by plain moves, support registration and the resolution of
// moves by convoy (the free loop, the two settling steps and the paradox rule).
#include <algorithm>

#include "adjudicate.h"
#include "adjudicate_internal.h"

namespace arbitrix {

void adjudicate(GameState& game) {
    MovementWork movement;
    adjudicate(game, movement);
}

// Chooses the phase by season alone: SPR and FAL adjudicate movement, SUM and AUT adjudicate
// retreats, and every other season adjudicates adjustments. Only the movement branch uses the
// caller's working set.
void adjudicate(GameState& game, MovementWork& movement) {
    if (game.current_season == SPR || game.current_season == FAL) {
        adjudicate_movement(game, movement);
    } else if (game.current_season == SUM || game.current_season == AUT) {
        adjudicate_retreats(game);
    } else {
        adjudicate_adjustments(game);
    }
}

// The order of the steps matters. match_convoys sets ORDER_MOVE_FAILED on armies whose route does
// not match, and match_supports reads that. Supports cut by plain moves are dropped before
// register_supports, so they never reach any supporters set. The convoy dependencies read the
// supports that still stand after both of those steps.
void adjudicate_movement(GameState& game, MovementWork& movement) {
    prepare_movement(game, movement);
    // When this is skipped, the orders that prepare_movement copied into effective_order are used
    // as they are.
    if (game.any_orders_accepted) {
        validate_movement_orders(game);
    }
    register_movement_orders(game, movement);
    match_convoys(game, movement);
    match_supports(game, movement);
    cut_supports_by_moves(game, movement);
    register_supports(game, movement);
    build_convoy_dependencies(game, movement);

    // The convoy loop. Each settling step runs at most once, so the loop ends.
    bool other_fleets_done = false;
    bool support_test_done = false;
    // The loop first drains the free entries. It then tries the other-fleets step once, and if
    // that step settled anything, it drains again. It then runs the support test once and, if that
    // settled anything, drains one last time before breaking. A drain is repeated because freeing
    // an entry can free another entry that the same pass has already gone by.
    for (;;) {
        while (resolve_free_convoys(game, movement)) {
        }
        if (!other_fleets_done) {
            other_fleets_done = true;
            if (settle_convoys_by_other_fleets(game, movement)) {
                continue;
            }
        }
        if (support_test_done) {
            break;
        }
        support_test_done = true;
        if (!settle_convoys_by_support_test(game, movement)) {
            break;
        }
    }
    // Whatever is still in convoy_dependencies at this point could not be decided above.
    // fail_paradoxical_convoys fails all of it and leaves the map empty.
    fail_paradoxical_convoys(game, movement);

    // By now every successful convoy has added its attack, so attacks holds every move still to be
    // resolved when the cycle and battle steps run.
    find_move_cycles(game, movement);
    resolve_rings(game, movement);
    resolve_unbalanced_head_to_heads(game, movement);
    resolve_balanced_head_to_heads(game, movement);
    resolve_remaining_attacks(game, movement);
}

void prepare_movement(GameState& game, MovementWork& movement) {
    // Assigning a fresh MovementWork also clears the resolving bitset and the convoy dependencies,
    // so nothing carries over from an earlier phase.
    movement = MovementWork();
    game.standoff_provinces.clear();

    for (auto& [province, unit] : game.units_on_board) {
        // effective_order starts as the given order. Later steps change only effective_order, and
        // some steps, such as match_supports and match_convoys, still consult the given order.
        unit.effective_order = unit.order;
        unit.supporters.clear();
        unit.dislodging_supports = 0;
        unit.support_may_dislodge = 0;
        unit.route_unmatched = 0;
        unit.convoy_unmatched = 0;
        unit.convoy_disrupted = 0;
        unit.support_unmatched = 0;
        unit.support_cut = 0;
        unit.bounced = 0;
        unit.dislodged = 0;
        unit.moved = 0;
        unit.cycle_index = -1;
        unit.has_note = 0;
    }
}

namespace {

// The given order is left as it was. For example, a support of a move whose check failed here
// still sees order ORDER_MOVE, so match_supports voids that support without marking it unmatched.
void fail_check(Unit& unit, Token note) {
    unit.effective_order = ORDER_HOLD;
    unit.has_note = 1;
    unit.note = note;
}

// The note a move by convoy earns under the re-check, or END_OF_MESSAGE when it is legal.
Token check_move_by_convoy(GameState& game, const Unit& army) {
    // Only an army can be convoyed, so any other unit type earns NSA before its route is looked
    // at.
    if (army.unit_type != AMY) {
        return NSA;
    }
    Token note = END_OF_MESSAGE;
    std::int32_t previous = army.location.province;
    const Unit* last_fleet = nullptr;
    // Each step of the route must hold a unit in a non-land province that is adjacent to the
    // previous step, starting from the army's own province. The note is overwritten step by step,
    // so the last failing step decides it. For example, an empty first step followed by a land
    // province gives NAS rather than NSF.
    for (std::int32_t step : army.route) {
        const Unit* fleet = unit_at(game, step);
        if (fleet == nullptr) {
            note = NSF;
        } else if (game.province_table[fleet->location.province].land) {
            note = NAS;
        } else if (!is_adjacent_province(game, *fleet, previous)) {
            note = FAR;
        }
        last_fleet = fleet;
        previous = step;
    }
    if (note != END_OF_MESSAGE) {
        return note;
    }
    const std::int32_t destination = army.target.province;
    // A convoy goes from land to some other land; with no fleet at all there is nothing to carry it.
    if (last_fleet == nullptr || !is_valid_province(destination) || !game.province_table[destination].land ||
        destination == army.location.province || !is_adjacent_province(game, *last_fleet, destination)) {
        return FAR;
    }
    return END_OF_MESSAGE;
}

}  // namespace

// Any unit without an order ends up holding, and it gets no note.
void validate_movement_orders(GameState& game) {
    for (auto& [province, unit] : game.units_on_board) {
        switch (unit.order) {
            case ORDER_NONE:
                unit.effective_order = ORDER_HOLD;
                break;
            case ORDER_HOLD:
                break;
            case ORDER_MOVE:
                if (!can_move_to(game, unit, unit.target)) {
                    fail_check(unit, FAR);
                }
                break;
            case ORDER_SUPPORT_HOLD:
                // The supporter must be adjacent to the province of the unit it supports. A unit
                // that names its own province is rejected, so it cannot support itself.
                if (!is_adjacent_province(game, unit, unit.order_unit) || unit.order_unit == province) {
                    fail_check(unit, FAR);
                }
                break;
            case ORDER_SUPPORT_MOVE:
                // Here adjacency is tested against the province the supported move goes to. A unit
                // cannot support its own move.
                if (!is_adjacent_province(game, unit, unit.order_target) || unit.order_unit == province) {
                    fail_check(unit, FAR);
                }
                break;
            case ORDER_CONVOY: {
                const Unit* army = unit_at(game, unit.order_unit);
                // The checks run in this order, so an army ordered to convoy earns NSF even when
                // other checks would fail too. The route and the army's destination are not
                // checked here; match_convoys checks them.
                if (unit.unit_type != FLT) {
                    fail_check(unit, NSF);
                } else if (game.province_table[province].land) {
                    fail_check(unit, NAS);
                } else if (army == nullptr || army->unit_type != AMY) {
                    fail_check(unit, NSA);
                }
                break;
            }
            case ORDER_MOVE_BY_CONVOY: {
                const Token note = check_move_by_convoy(game, unit);
                if (note != END_OF_MESSAGE) {
                    fail_check(unit, note);
                }
                break;
            }
            default:  // retreat and disband orders mean nothing in a movement phase
                unit.effective_order = ORDER_HOLD;
                break;
        }
    }
}

// Only plain moves enter attacks at this point. A move by convoy joins attacks only once
// complete_convoy decides its convoy.
void register_movement_orders(GameState& game, MovementWork& movement) {
    for (auto& [province, unit] : game.units_on_board) {
        switch (unit.effective_order) {
            case ORDER_MOVE:
                movement.attacks.emplace(unit.target.province, province);
                break;
            case ORDER_SUPPORT_HOLD:
            case ORDER_SUPPORT_MOVE:
                movement.supporting_units.insert(province);
                break;
            case ORDER_CONVOY:
                movement.convoying_fleets.insert(province);
                break;
            case ORDER_MOVE_BY_CONVOY:
                movement.convoyed_armies.insert(province);
                break;
            default:
                break;
        }
    }
}

void match_convoys(GameState& game, MovementWork& movement) {
    // Every route step is checked, with no early exit. The army stands only when each step holds a
    // unit that still convoys exactly this army to its target. Erasing through the returned
    // iterator keeps the walk valid while failed armies are removed.
    for (auto it = movement.convoyed_armies.begin(); it != movement.convoyed_armies.end();) {
        Unit& army = *unit_at(game, *it);
        // An empty route names no fleet, so nothing carries the army.
        bool matches = !army.route.empty();
        for (std::int32_t step : army.route) {
            const Unit* fleet = unit_at(game, step);
            if (fleet == nullptr || fleet->effective_order != ORDER_CONVOY || fleet->order_unit != *it ||
                fleet->order_target != army.target.province) {
                matches = false;
            }
        }
        if (matches) {
            ++it;
        } else {
            army.effective_order = ORDER_MOVE_FAILED;
            army.route_unmatched = 1;
            it = movement.convoyed_armies.erase(it);
        }
    }

    // This pass runs after the army pass, so a fleet whose army was just failed sees
    // ORDER_MOVE_FAILED and drops. Route membership is not checked here; army_carried_by checks it
    // later.
    for (auto it = movement.convoying_fleets.begin(); it != movement.convoying_fleets.end();) {
        Unit& fleet = *unit_at(game, *it);
        const Unit* army = unit_at(game, fleet.order_unit);
        if (army != nullptr && army->order == ORDER_MOVE_BY_CONVOY && army->target.province == fleet.order_target &&
            army->effective_order == ORDER_MOVE_BY_CONVOY) {
            ++it;
        } else {
            fleet.convoy_unmatched = 1;
            fleet.effective_order = ORDER_HOLD;
            it = movement.convoying_fleets.erase(it);
        }
    }
}

void match_supports(GameState& game, MovementWork& movement) {
    // A support stands only when the supported unit exists and its orders fit. Every support that
    // does not stand becomes a hold and leaves supporting_units.
    for (auto it = movement.supporting_units.begin(); it != movement.supporting_units.end();) {
        Unit& supporter = *unit_at(game, *it);
        const Unit* supported = unit_at(game, supporter.order_unit);
        bool stands = false;
        if (supported == nullptr) {
            supporter.support_unmatched = 1;
        } else if (supporter.effective_order == ORDER_SUPPORT_HOLD) {
            // A support to hold is unmatched when the supported unit moves, including an army
            // whose convoy route failed to match and so carries ORDER_MOVE_FAILED.
            const std::int32_t e = supported->effective_order;
            if (e == ORDER_MOVE || e == ORDER_MOVE_BY_CONVOY || e == ORDER_MOVE_FAILED) {
                supporter.support_unmatched = 1;
            } else {
                stands = true;
            }
        } else if ((supported->order == ORDER_MOVE || supported->order == ORDER_MOVE_BY_CONVOY) &&
                   supported->target.province == supporter.order_target) {
            // A support of a move that has already failed is void but is not reported as unmatched.
            stands = supported->effective_order == ORDER_MOVE || supported->effective_order == ORDER_MOVE_BY_CONVOY;
        } else {
            supporter.support_unmatched = 1;
        }
        if (stands) {
            ++it;
        } else {
            supporter.effective_order = ORDER_HOLD;
            it = movement.supporting_units.erase(it);
        }
    }
}

void cut_supports_by_moves(GameState& game, MovementWork& movement) {
    // attacks holds only plain moves here, so armies arriving by convoy cut supports later, in
    // complete_convoy. An attack from the same power never cuts. A support to hold is always cut.
    // A support of a move is cut unless the attack comes from the very province the support is
    // aimed at. For example, a unit in X supports a move into Y, and the unit in Y attacks X: the
    // support stands. A second attack on an already cut supporter finds it holding and changes
    // nothing.
    for (const auto& [destination, origin] : movement.attacks) {
        Unit* target = unit_at(game, destination);
        const Unit& attacker = *unit_at(game, origin);
        if (target == nullptr || target->power == attacker.power) {
            continue;
        }
        const bool cut = target->effective_order == ORDER_SUPPORT_HOLD ||
                         (target->effective_order == ORDER_SUPPORT_MOVE && target->order_target != origin);
        if (cut) {
            target->support_cut = 1;
            target->effective_order = ORDER_HOLD;
            movement.supporting_units.erase(destination);
        }
    }
}

void register_supports(GameState& game, MovementWork& movement) {
    // Supporters are recorded by province in the supported unit's set.
    for (std::int32_t province : movement.supporting_units) {
        Unit& supporter = *unit_at(game, province);
        Unit& supported = *unit_at(game, supporter.order_unit);
        supported.supporters.insert(province);
        if (supporter.effective_order == ORDER_SUPPORT_MOVE) {
            const Unit* defender = unit_at(game, supporter.order_target);
            // A support of a move counts towards dislodging only when the target province is
            // empty, or when its occupant belongs to neither the supporter's power nor the
            // supported unit's power. For example, a power supporting another power's move against
            // its own unit still adds strength, but it does not raise dislodging_supports.
            if (defender == nullptr || (defender->power != supporter.power && defender->power != supported.power)) {
                supporter.support_may_dislodge = 1;
                ++supported.dislodging_supports;
            }
        }
    }
}

namespace {

bool route_holds(const Unit& army, std::int32_t province) {
    return std::find(army.route.begin(), army.route.end(), province) != army.route.end();
}

// The army whose convoy the fleet at fleet_province carries, when that fleet's convoy stands and the
// fleet lies on that army's route; -1 otherwise.
std::int32_t army_carried_by(GameState& game, MovementWork& movement, std::int32_t fleet_province) {
    // The fleet must still convoy, its army must still be in convoyed_armies, and the fleet must
    // lie on that army's route. A fleet whose army's move is no longer by convoy carries no one.
    const Unit* fleet = unit_at(game, fleet_province);
    if (fleet == nullptr || fleet->effective_order != ORDER_CONVOY) {
        return -1;
    }
    const Unit* army = unit_at(game, fleet->order_unit);
    if (army == nullptr || movement.convoyed_armies.count(fleet->order_unit) == 0 ||
        !route_holds(*army, fleet_province)) {
        return -1;
    }
    return fleet->order_unit;
}

}  // namespace

void build_convoy_dependencies(GameState& game, MovementWork& movement) {
    // Army A arrives at a province that may hold a foreign unit whose support decides whether a
    // fleet carrying army B is dislodged. A's arrival would cut that support, so A's entry names
    // B. The power test matches the rule complete_convoy uses for cutting. B can be A itself.
    for (std::int32_t army_province : movement.convoyed_armies) {
        const Unit& army = *unit_at(game, army_province);
        ConvoyDependency entry;
        const Unit* s = unit_at(game, army.target.province);
        if (s != nullptr && s->power != army.power) {
            if (s->effective_order == ORDER_SUPPORT_HOLD) {
                entry.affected_army = army_carried_by(game, movement, s->order_unit);
            } else if (s->effective_order == ORDER_SUPPORT_MOVE) {
                entry.affected_army = army_carried_by(game, movement, s->order_target);
            }
        }
        movement.convoy_dependencies.emplace(army_province, entry);
    }
    // Every entry exists before this pass runs, so each named army is found. Each army that names
    // B raises B's count by one.
    for (const auto& [army_province, entry] : movement.convoy_dependencies) {
        if (entry.affected_army == -1) {
            continue;
        }
        auto affected = movement.convoy_dependencies.find(entry.affected_army);
        if (affected != movement.convoy_dependencies.end()) {
            affected->second.state = DEPENDENCY_PENDING;
            ++affected->second.pending_attacks;
        }
    }
}

void fail_convoy(GameState& game, std::int32_t army_province) {
    // The fleets on the route go back to holding. The army never entered attacks, so there is
    // nothing to remove there. Clearing its supporters takes away whatever strength the move had.
    Unit& army = *unit_at(game, army_province);
    for (std::int32_t step : army.route) {
        if (Unit* fleet = unit_at(game, step)) {
            fleet->effective_order = ORDER_HOLD;
        }
    }
    army.effective_order = ORDER_MOVE_FAILED;
    army.convoy_disrupted = 1;
    army.supporters.clear();
    army.dislodging_supports = 0;
}

void complete_convoy(GameState& game, MovementWork& movement, std::int32_t army_province) {
    // Deciding the convoy does not decide the move. The army's attack is resolved later, together
    // with every other attack on its destination.
    const Unit& army = *unit_at(game, army_province);
    const std::int32_t destination = army.target.province;
    const Unit* occupant = unit_at(game, destination);
    // Unlike a plain move, an army arriving by convoy also cuts a support given into its own province.
    if (occupant != nullptr && occupant->power != army.power) {
        cut_support_at(game, destination);
    }
    movement.attacks.emplace(destination, army_province);
}

namespace {

// One entry fewer names army as affected; at none the army's convoy is free to be resolved, also when
// the support test had found a paradox for it: the attack that raised it has been decided since.
void release_one_pending(MovementWork& movement, std::int32_t army) {
    auto it = movement.convoy_dependencies.find(army);
    if (it == movement.convoy_dependencies.end()) {
        return;
    }
    // The count never drops below zero. The entry stays in the map, and a later
    // resolve_free_convoys pass resolves it.
    if (it->second.pending_attacks > 0) {
        --it->second.pending_attacks;
    }
    if (it->second.pending_attacks == 0) {
        it->second.state = DEPENDENCY_FREE;
    }
}

// B's convoy has been decided: the army B affects is freed outright and B's entry goes away.
void remove_decided_entry(MovementWork& movement, std::int32_t army) {
    auto it = movement.convoy_dependencies.find(army);
    if (it == movement.convoy_dependencies.end()) {
        return;
    }
    // The entry is erased before next is looked up. An entry that names itself therefore finds
    // nothing to free.
    const std::int32_t next = it->second.affected_army;
    movement.convoy_dependencies.erase(it);
    auto released = next == -1 ? movement.convoy_dependencies.end() : movement.convoy_dependencies.find(next);
    if (released != movement.convoy_dependencies.end()) {
        released->second.pending_attacks = 0;
        released->second.state = DEPENDENCY_FREE;
    }
}

// A's attack no longer touches B's convoy once A's entry is gone or B is decided; drop the link.
void clear_affected(MovementWork& movement, std::int32_t army) {
    auto it = movement.convoy_dependencies.find(army);
    // Only the link is dropped. A's own convoy stays in the map, whatever its state is.
    if (it != movement.convoy_dependencies.end()) {
        it->second.affected_army = -1;
    }
}

// The supporter at A's destination that links A to the army it affects, while its support still stands.
const Unit* standing_supporter(GameState& game, const Unit& attacking_army) {
    // The power of the unit is not checked again, because build_convoy_dependencies already
    // required a foreign occupant. This returns null as soon as the unit's effective order is no
    // longer a support.
    const Unit* s = unit_at(game, attacking_army.target.province);
    if (s == nullptr || (s->effective_order != ORDER_SUPPORT_HOLD && s->effective_order != ORDER_SUPPORT_MOVE)) {
        return nullptr;
    }
    return s;
}

// The province of the fleet whose fate the support of s decides.
std::int32_t questioned_fleet(const Unit& s) {
    // For a support to hold, this is the unit being held. For a support of a move, it is the
    // province being attacked.
    return s.effective_order == ORDER_SUPPORT_HOLD ? s.order_unit : s.order_target;
}

// The entries (army A, affected army B) the settling steps look at, in key order; each visit starts
// from the smallest key after the last one visited, since visits remove entries.
template <typename Visit>
bool for_each_linked_entry(GameState& game, MovementWork& movement, Visit visit) {
    // A link whose army B has left the map is dropped without a release, since there is no count
    // left to lower. A link dropped because its support was cut lowers B's count and counts as
    // progress.
    bool progress = false;
    for (auto it = movement.convoy_dependencies.begin(); it != movement.convoy_dependencies.end();) {
        const std::int32_t a = it->first;
        const std::int32_t b = it->second.affected_army;
        if (b != -1) {
            if (movement.convoy_dependencies.count(b) == 0) {
                // B's convoy was decided meanwhile; A's attack has nothing left to change.
                it->second.affected_army = -1;
            } else if (standing_supporter(game, *unit_at(game, a)) == nullptr) {
                // The support that linked A to B has been cut since: A's attack no longer changes B's
                // convoy.
                it->second.affected_army = -1;
                release_one_pending(movement, b);
                progress = true;
            } else if (visit(a, b)) {
                progress = true;
            }
        }
        // Looking up the next key, instead of advancing the iterator, keeps the walk valid after a
        // visit erases entries, including entry a itself when a equals b.
        it = movement.convoy_dependencies.upper_bound(a);
    }
    return progress;
}

}  // namespace

bool resolve_free_convoys(GameState& game, MovementWork& movement) {
    bool progress = false;
    // Every occupied province on the route is resolved, even after one fleet has already fallen.
    // resolve_attack_on_occupied settles all the attacks there as a side effect. Releasing the
    // affected army can free an entry later in the map during this same pass. An entry earlier in
    // the map has to wait for the driver's next pass.
    for (auto it = movement.convoy_dependencies.begin(); it != movement.convoy_dependencies.end();) {
        if (it->second.state != DEPENDENCY_FREE) {
            ++it;
            continue;
        }
        const std::int32_t army_province = it->first;
        const std::int32_t affected = it->second.affected_army;
        const Unit& army = *unit_at(game, army_province);
        bool fleet_dislodged = false;
        for (std::int32_t step : army.route) {
            if (unit_at(game, step) != nullptr && resolve_attack_on_occupied(game, movement, step)) {
                fleet_dislodged = true;
            }
        }
        if (fleet_dislodged) {
            fail_convoy(game, army_province);
        } else {
            complete_convoy(game, movement, army_province);
        }
        if (affected != -1) {
            release_one_pending(movement, affected);
        }
        it = movement.convoy_dependencies.erase(it);
        progress = true;
    }
    return progress;
}

namespace {

// Settles B's convoy as failed, on behalf of A's entry.
void settle_failed(GameState& game, MovementWork& movement, std::int32_t a, std::int32_t b) {
    // B's entry is removed, which frees the army that B affected. A only loses its link, and when
    // A is B its entry has already gone.
    fail_convoy(game, b);
    remove_decided_entry(movement, b);
    if (a != b) {
        clear_affected(movement, a);
    }
}

}  // namespace

bool settle_convoys_by_other_fleets(GameState& game, MovementWork& movement) {
    // Every occupied province on B's route other than the questioned fleet's is resolved. If any
    // of them is dislodged, B fails whatever A does. When nothing falls, the battles at those
    // provinces are still settled, and the entry stays as it was.
    return for_each_linked_entry(game, movement, [&](std::int32_t a, std::int32_t b) {
        const Unit& s = *standing_supporter(game, *unit_at(game, a));
        const std::int32_t q = questioned_fleet(s);
        bool dislodged = false;
        for (std::int32_t step : unit_at(game, b)->route) {
            if (step != q && unit_at(game, step) != nullptr && resolve_attack_on_occupied(game, movement, step)) {
                dislodged = true;
            }
        }
        if (!dislodged) {
            return false;
        }
        settle_failed(game, movement, a, b);
        return true;
    });
}

bool settle_convoys_by_support_test(GameState& game, MovementWork& movement) {
    return for_each_linked_entry(game, movement, [&](std::int32_t a, std::int32_t b) {
        const Unit& s = *standing_supporter(game, *unit_at(game, a));
        const std::int32_t s_province = s.location.province;
        const std::int32_t q = questioned_fleet(s);
        if (unit_at(game, q) == nullptr) {
            return false;
        }
        // r1 is the fleet's dislodger with every support counted. r2 is its dislodger with S's
        // support taken out for a moment, and the support is put back before anything is decided.
        // The counted guard keeps dislodging_supports from going below zero, and it only undoes a
        // count that register_supports made.
        const std::int32_t r1 = find_dislodging_attacker(game, movement, q, false);
        std::int32_t r2 = r1;
        if (Unit* supported = unit_at(game, s.order_unit);
            supported != nullptr && supported->supporters.erase(s_province)) {
            const bool counted = s.support_may_dislodge && supported->dislodging_supports > 0;
            if (counted) {
                --supported->dislodging_supports;
            }
            r2 = find_dislodging_attacker(game, movement, q, false);
            supported->supporters.insert(s_province);
            if (counted) {
                ++supported->dislodging_supports;
            }
        }
        // If the fleet falls both with and without the support, B fails no matter what A does.
        if (r1 != -1 && r2 != -1) {
            settle_failed(game, movement, a, b);
            return true;
        }
        if (r1 != -1) {
            return false;  // the fleet falls only with the support: A's attack decides
        }
        // If the fleet falls only without the support, it survives because of the very support
        // that A's arrival would cut. That is the paradox the last step breaks.
        if (r2 != -1) {
            movement.convoy_dependencies.find(b)->second.state = DEPENDENCY_PARADOX;
            return false;
        }
        // If the fleet survives either way, B's convoy goes through no matter what A does.
        complete_convoy(game, movement, b);
        remove_decided_entry(movement, b);
        if (a != b) {
            clear_affected(movement, a);
        }
        return true;
    });
}

void fail_paradoxical_convoys(GameState& game, MovementWork& movement) {
    // Each round walks the chain of affected armies from the smallest key. If any entry on the
    // chain is a paradox, every attack on every route province of those armies fails, so their
    // fleets are not dislodged. The second walk then fails each convoy along the chain. Each round
    // erases at least the first entry, so the loop ends. For example, with A naming B and B naming
    // A, both convoys fail and all attacks on their fleets bounce.
    while (!movement.convoy_dependencies.empty()) {
        // The dependency chain from the first entry; a chain that runs into a loop not through the first
        // entry stops where it meets an entry already visited.
        std::set<std::int32_t> visited;
        bool paradox = false;
        for (std::int32_t army = movement.convoy_dependencies.begin()->first;;) {
            auto it = movement.convoy_dependencies.find(army);
            if (it == movement.convoy_dependencies.end() || !visited.insert(army).second) {
                break;
            }
            paradox = paradox || it->second.state == DEPENDENCY_PARADOX;
            army = it->second.affected_army;
        }

        if (paradox) {
            for (std::int32_t army : visited) {
                for (std::int32_t step : unit_at(game, army)->route) {
                    auto [first, last] = movement.attacks.equal_range(step);
                    for (auto at = first; at != last; ++at) {
                        fail_attacker(*unit_at(game, at->second));
                    }
                    movement.attacks.erase(step);
                }
            }
        }

        // Erasing as it goes lets a loop end where it meets an entry that is already gone.
        for (std::int32_t army = movement.convoy_dependencies.begin()->first;;) {
            auto it = movement.convoy_dependencies.find(army);
            if (it == movement.convoy_dependencies.end()) {
                break;
            }
            const std::int32_t next = it->second.affected_army;
            fail_convoy(game, army);
            movement.convoy_dependencies.erase(it);
            army = next;
        }
    }
}

}  // namespace arbitrix
