// The deadline clock of a running game and the time notices clients ask for with TME.
//
// The clock starts with every phase whose kind has a deadline, is counted down by the status dialog's
// 250 ms timer (on_deadline_timer, which processes the turn once the deadline has passed), stands
// still while paused (by the operator, or while a departed power owes orders) and is stopped when the
// game ends. The handler of TME lives here too (declared in commands.h).
//
// GUI thread only: the timer, the Pause button and the command handlers all run in the status dialog's
// message loop. The clock reads server_now(), so tests can drive it with a fake clock.
#ifndef ARBITRIX_APP_DEADLINES_H
#define ARBITRIX_APP_DEADLINES_H

#include <cstdint>

namespace arbitrix {

struct ServerState;

// Starts the clock of the current phase from the deadline setting of its season: nothing runs when that
// deadline is off; the clock starts paused while a departed power still owes orders. Schedules every
// client's time notices that fit in the phase and announces the deadline to all (TME ( s ), or
// NOT ( TME ( s ) ) when paused).
void start_deadline(ServerState& state);

// What a tick of the countdown found: the deadline still ahead (the time notices that came due were
// sent), or passed (the turn is then for its owner to process; no notice was sent).
enum class DeadlineTick { idle, ahead, passed };

// One tick of the countdown: shows the remaining time and sends the time notices that have come due,
// or reports that the deadline has passed; idle while no clock counts down (the game not running, no
// deadline, or paused). on_deadline_timer (server_tick.h) acts on what it reports.
DeadlineTick count_down_deadline(ServerState& state);

// The Pause button: resumes a paused clock, pauses a running one; nothing while no clock runs.
void on_pause_button(ServerState& state);

// Pauses the running clock (the operator, or a departure): keeps the remaining seconds and announces
// NOT ( TME ( remaining ) ) to all.
void pause_deadline(ServerState& state);
// Resumes the paused clock with the seconds it kept (the operator, or a reclaim) and announces
// TME ( remaining ) to all.
void resume_deadline(ServerState& state);
// Stops the clock for good at the end of the game: no deadline runs, the caption, the countdown and the
// Pause button are cleared and nothing is processed any more.
void stop_deadline(ServerState& state);

// Some departed power still owes orders for the current phase; the deadline then stands still.
bool departed_power_owes_orders(ServerState& state);

// Seconds left to the deadline: deadline − now while running (zero or negative once it has passed),
// the kept seconds while paused. Meaningful only while a deadline runs.
std::int32_t remaining_seconds(ServerState& state);

// The connection's time notices leave the schedule, those pending in this phase and those kept for
// later ones (it closed or left). Costs what it holds.
void drop_time_notices(ServerState& state, std::int32_t connection_id);
// The record under the connection id has been replaced (a player reclaimed its power): what was pending
// for the connection in this phase still goes out in it, the notices of its new record still to come in
// this phase (below the remaining time) go out too, and from the next phase on it has the notices of
// its new record. Costs what the two hold.
void replace_time_notices(ServerState& state, std::int32_t connection_id);

}  // namespace arbitrix

#endif
