// The server's 250 ms tick.
#include "server_tick.h"

#include "deadlines.h"
#include "intake.h"
#include "logs.h"
#include "outgoing.h"
#include "slots.h"

namespace arbitrix {

void server_tick() {
    // The HeldSends object lives for the whole tick, so all four steps below run within its scope.
    const HeldSends step;
    on_deadline_timer();
    relieve_slot_pressure();
    resume_held_intake();
    flush_left_out_error_lines();
}

}  // namespace arbitrix
