// The deadline clock, its countdown and pause, and the time notices of TME.
#include "deadlines.h"

#include <optional>
#include <set>

#include "commands.h"
#include "game_state.h"
#include "logs.h"
#include "outgoing.h"
#include "server_state.h"
#include "status_view.h"

namespace arbitrix {

namespace {

// One phase kind's deadline switch and length; the default (off, 0 seconds) leaves the clock
// stopped.
struct DeadlineSetting {
    bool on = false;
    std::int32_t seconds = 0;
};

// SPR and FAL take the movement setting, SUM and AUT the retreat setting and WIN the adjustment
// setting. Any other token gives the default, so start_deadline then turns the clock off.
DeadlineSetting setting_of_season(Token season) {
    if (season == SPR || season == FAL)
        return {server.settings.movement_deadline_on, server.settings.movement_deadline_seconds};
    if (season == SUM || season == AUT)
        return {server.settings.retreat_deadline_on, server.settings.retreat_deadline_seconds};
    if (season == WIN) return {server.settings.adjustment_deadline_on, server.settings.adjustment_deadline_seconds};
    return {};
}

// The clock as it stands, with the seconds left when the countdown shows them anew.
void show_deadline(std::optional<std::int32_t> remaining = std::nullopt) {
    using Clock = DeadlineShown::Clock;
    // Not running gives none whatever the paused flag says, so stop_deadline shows no clock even
    // if a pause was pending.
    const Clock clock = !server.deadline_running ? Clock::none
                        : server.deadline_paused ? Clock::paused
                                                 : Clock::running;
    server.view->show_deadline({clock, remaining});
}

// A TME message carrying the seconds as a number token, used for both broadcasts and per-client
// notices.
TokenSeq time_message(std::int32_t seconds) { return TME & Token::from_number(seconds); }

}  // namespace

// A power counts as departed when its connection id is negative; one such power without finished
// orders holds the clock paused from the phase's start.
bool departed_power_owes_orders() {
    for (const auto& [token, power] : server.powers) {
        if (power.connection_id < 0 && !power.orders_done) return true;
    }
    return false;
}

// While paused, the frozen count is returned; otherwise the seconds to the deadline, which are
// zero or negative once it has passed.
std::int32_t remaining_seconds() {
    if (server.deadline_paused) return server.paused_remaining;
    return static_cast<std::int32_t>(server.deadline - server_now());
}

void start_deadline() {
    const DeadlineSetting setting = setting_of_season(game.current_season);
    server.deadline_running = setting.on;
    if (!server.deadline_running) {
        show_deadline();
        return;
    }

    const std::int32_t seconds = setting.seconds;
    // Example: a 300-second movement deadline with a departed power owing orders sets
    // paused_remaining to 300 and broadcasts NOT (TME 300). Otherwise the deadline is now plus 300
    // and TME 300 goes out.
    server.deadline_paused = departed_power_owes_orders();
    if (server.deadline_paused) {
        server.paused_remaining = seconds;
    } else {
        server.deadline = server_now() + seconds;
    }

    // Every client's notices of at most the phase's seconds, without copying them.
    server.pending_time_notices.start_phase(seconds);

    broadcast(server.deadline_paused ? NOT & time_message(seconds) : time_message(seconds));
    show_deadline();
}

DeadlineTick count_down_deadline() {
    // Nothing counts down outside a running game, without a clock or while paused.
    if (!server.game_running || !server.deadline_running || server.deadline_paused) return DeadlineTick::idle;

    const std::int32_t remaining = remaining_seconds();
    show_deadline(remaining);
    // The next phase's notices are measured against its own clock, from the next tick on.
    if (remaining <= 0) return DeadlineTick::passed;

    // Each notice that take_due hands out for this count goes to its connection only if that
    // connection is still in clients; the loop ends when none is left.
    while (const auto notice = server.pending_time_notices.take_due(remaining)) {
        if (server.clients.count(notice->connection_id) != 0) {
            send_to_client(time_message(notice->seconds), notice->connection_id);
        }
    }
    return DeadlineTick::ahead;
}

void pause_deadline() {
    if (!server.deadline_running || server.deadline_paused) return;
    // The guard keeps a second pause from overwriting the frozen count with a stale value.
    server.paused_remaining = static_cast<std::int32_t>(server.deadline - server_now());
    server.deadline_paused = true;
    show_deadline();
    broadcast(NOT & time_message(server.paused_remaining));
}

void resume_deadline() {
    if (!server.deadline_running || !server.deadline_paused) return;
    // Example: paused with 120 seconds left, the deadline becomes now plus 120, and TME 120 is
    // broadcast.
    server.deadline = server_now() + server.paused_remaining;
    server.deadline_paused = false;
    show_deadline();
    broadcast(time_message(server.paused_remaining));
}

// The Pause button toggles the clock; it does nothing outside a running game or when the phase has
// no deadline.
void on_pause_button() {
    if (!server.game_running || !server.deadline_running) return;
    if (server.deadline_paused) {
        resume_deadline();
    } else {
        pause_deadline();
    }
}

void stop_deadline() {
    server.deadline_running = false;
    server.deadline_paused = false;
    // Stopping discards every pending notice, so nothing from this phase reaches clients in the
    // next.
    server.pending_time_notices.clear();
    show_deadline();
}

void drop_time_notices(std::int32_t connection_id) { server.pending_time_notices.drop(connection_id); }

void replace_time_notices(std::int32_t connection_id) {
    const auto client = server.clients.find(connection_id);
    static const std::set<std::int32_t> none;
    const std::set<std::int32_t>& after = client != server.clients.end() ? client->second.time_notices : none;
    server.pending_time_notices.replace(connection_id, after);
    // The notices of the record it takes over that are still to come in this phase come to it now.
    if (!server.deadline_running) return;
    const std::int32_t remaining = remaining_seconds();
    for (const std::int32_t n : after) {
        // The loop relies on the set's ascending order. Example: with 90 seconds left and notices
        // {30, 60, 120}, it adds 30 and 60 and stops at 120. The contains check keeps a notice
        // already pending from being added twice.
        if (n >= remaining) break;
        if (!server.pending_time_notices.contains(n, connection_id)) server.pending_time_notices.add(n, connection_id);
    }
}

void handle_tme(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    // A bare TME asks for the seconds left, which are refused with REJ when no clock runs.
    if (message.submessage_count() < 2) {
        if (state.deadline_running) {
            send_to_client(time_message(remaining_seconds()), connection_id);
        } else {
            reply(REJ, message, connection_id);
        }
        return;
    }

    const Token value = message.get_submessage(1).first_token();
    // A non-number value becomes -1, which the seconds >= 0 check rejects.
    const std::int32_t seconds = value.is_number() ? value.number() : -1;
    // A request is accepted only if some enabled deadline is strictly longer. Example: with only a
    // 300-second movement deadline on, 299 is accepted and 300 is refused.
    const auto fits = [seconds](bool on, std::int32_t deadline_seconds) { return on && deadline_seconds > seconds; };
    const bool acceptable =
        seconds >= 0 && (fits(state.settings.movement_deadline_on, state.settings.movement_deadline_seconds) ||
                         fits(state.settings.retreat_deadline_on, state.settings.retreat_deadline_seconds) ||
                         fits(state.settings.adjustment_deadline_on, state.settings.adjustment_deadline_seconds));
    const auto client = state.clients.find(connection_id);
    if (!acceptable || client == state.clients.end()) {
        reply(REJ, message, connection_id);
        return;
    }

    // The client's set keeps the value for later phases, and keep records it for this connection
    // in the pending notices.
    client->second.time_notices.insert(seconds);
    state.pending_time_notices.keep(connection_id, seconds);
    // Also in the current phase: each request one notice (two identical ones give two), while later
    // phases give one.
    if (state.deadline_running && remaining_seconds() > seconds) state.pending_time_notices.add(seconds, connection_id);
    reply(YES, message, connection_id);
}

}  // namespace arbitrix
