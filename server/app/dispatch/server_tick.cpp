// The server's 250 ms tick.
#include "server_tick.h"

#include "connections.h"
#include "deadlines.h"
#include "intake.h"
#include "logs.h"
#include "outgoing.h"
#include "slots.h"
#include "turn_cycle.h"

namespace arbitrix {

void on_deadline_timer() {
    if (count_down_deadline(server) != DeadlineTick::passed) return;
    process_turn(server);
    // The end-of-game check that follows every dispatched command, for a turn the clock processed; the
    // end of the game stops the clock.
    end_game_if_decided(server);
}

void server_tick() {
    const HeldSends step;
    on_deadline_timer();
    relieve_slot_pressure(server);
    resume_held_intake();
    flush_left_out_error_lines();
}

}  // namespace arbitrix
