// The server's 250 ms tick: what runs on the clock rather than on a message, in one handling step.
//
// GUI thread only: the status dialog's countdown timer calls it once a tick.
#ifndef ARBITRIX_APP_SERVER_TICK_H
#define ARBITRIX_APP_SERVER_TICK_H

namespace arbitrix {

// Counts the deadline down (and processes the turn once it has passed, sending the notices due), makes
// room for a connection that waits for a slot, resumes the intake of connections held for their unread
// answers, and writes the error lines left out in the last second; what it sends leaves together.
void server_tick();

// One tick of the deadline clock (count_down_deadline, deadlines.h): once the deadline has passed,
// processes the turn and then runs the end-of-game check that follows every dispatched command.
void on_deadline_timer();

}  // namespace arbitrix

#endif
