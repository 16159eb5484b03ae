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

// One kind of phase's deadline switch and length; the default, off with zero seconds, is what any
// season other than the five named ones gets.
struct DeadlineSetting {
    bool on = false;
    std::int32_t seconds = 0;
};

// Movement seasons (SPR, FAL), retreat seasons (SUM, AUT) and WIN each read their own pair of
// settings; any other season token gives the default, so start_deadline leaves no clock running.
DeadlineSetting setting_of_season(ServerState& state, Token season) {
    if (season == SPR || season == FAL)
        return {state.settings.movement_deadline_on, state.settings.movement_deadline_seconds};
    if (season == SUM || season == AUT)
        return {state.settings.retreat_deadline_on, state.settings.retreat_deadline_seconds};
    if (season == WIN) return {state.settings.adjustment_deadline_on, state.settings.adjustment_deadline_seconds};
    return {};
}

// The clock as it stands, with the seconds left when the countdown shows them anew.
void show_deadline(ServerState& state, std::optional<std::int32_t> remaining = std::nullopt) {
    using Clock = DeadlineShown::Clock;
    // With no deadline running the clock shows none, whatever deadline_paused holds.
    const Clock clock = !state.deadline_running ? Clock::none : state.deadline_paused ? Clock::paused : Clock::running;
    state.view->show_deadline({clock, remaining});
}

TokenSeq time_message(std::int32_t seconds) { return TME & Token::from_number(seconds); }

}  // namespace

// A power under a negative connection id is held by a departed record; one such power without
// completed orders is enough to keep the clock still.
bool departed_power_owes_orders(ServerState& state) {
    for (const auto& [token, power] : state.powers) {
        if (power.connection_id < 0 && !power.orders_done) return true;
    }
    return false;
}

// For example, a deadline of 1'000'042 read at 1'000'000 gives 42; while paused, the kept seconds
// are returned unchanged, however much time passes.
std::int32_t remaining_seconds(ServerState& state) {
    if (state.deadline_paused) return state.paused_remaining;
    return static_cast<std::int32_t>(state.deadline - server_now());
}

void start_deadline(ServerState& state) {
    const DeadlineSetting setting = setting_of_season(state, game.current_season);
    state.deadline_running = setting.on;
    if (!state.deadline_running) {
        show_deadline(state);
        return;
    }

    const std::int32_t seconds = setting.seconds;
    // A paused start sets no deadline: the whole phase length is kept, and resume_deadline later
    // counts it from its own moment. For example, 300 seconds with a departed power owing orders
    // keeps 300 and announces NOT ( TME ( 300 ) ).
    state.deadline_paused = departed_power_owes_orders(state);
    if (state.deadline_paused) {
        state.paused_remaining = seconds;
    } else {
        state.deadline = server_now() + seconds;
    }

    // Every client's notices of at most the phase's seconds, without copying them.
    state.pending_time_notices.start_phase(seconds);

    broadcast(state.deadline_paused ? NOT & time_message(seconds) : time_message(seconds));
    show_deadline(state);
}

DeadlineTick count_down_deadline(ServerState& state) {
    // Nothing is shown or sent while idle, so a paused clock's display stays as pause_deadline
    // left it.
    if (!state.game_running || !state.deadline_running || state.deadline_paused) return DeadlineTick::idle;

    const std::int32_t remaining = remaining_seconds(state);
    show_deadline(state, remaining);
    // The next phase's notices are measured against its own clock, from the next tick on.
    if (remaining <= 0) return DeadlineTick::passed;

    // Each notice that has come due is taken from the schedule; one whose connection has no record
    // any more is consumed without being sent.
    while (const auto notice = state.pending_time_notices.take_due(remaining)) {
        if (state.clients.count(notice->connection_id) != 0) {
            send_to_client(time_message(notice->seconds), notice->connection_id);
        }
    }
    return DeadlineTick::ahead;
}

void pause_deadline(ServerState& state) {
    // The guard makes a second departure, or a second press, change nothing: the remaining seconds
    // are taken only once, from the running deadline.
    if (!state.deadline_running || state.deadline_paused) return;
    state.paused_remaining = static_cast<std::int32_t>(state.deadline - server_now());
    state.deadline_paused = true;
    show_deadline(state);
    broadcast(NOT & time_message(state.paused_remaining));
}

void resume_deadline(ServerState& state) {
    if (!state.deadline_running || !state.deadline_paused) return;
    // The paused time does not count against the phase: with 42 seconds kept and a resume at
    // 1'000'100, the deadline becomes 1'000'142.
    state.deadline = server_now() + state.paused_remaining;
    state.deadline_paused = false;
    show_deadline(state);
    broadcast(time_message(state.paused_remaining));
}

void on_pause_button(ServerState& state) {
    if (!state.game_running || !state.deadline_running) return;
    if (state.deadline_paused) {
        resume_deadline(state);
    } else {
        pause_deadline(state);
    }
}

// Clearing both flags and the schedule makes every later count_down_deadline return idle and
// leaves no notice to send.
void stop_deadline(ServerState& state) {
    state.deadline_running = false;
    state.deadline_paused = false;
    state.pending_time_notices.clear();
    show_deadline(state);
}

void drop_time_notices(ServerState& state, std::int32_t connection_id) {
    state.pending_time_notices.drop(connection_id);
}

void replace_time_notices(ServerState& state, std::int32_t connection_id) {
    const auto client = state.clients.find(connection_id);
    // A connection with no record takes this empty set, so it is left with no notices kept for
    // later phases.
    static const std::set<std::int32_t> none;
    const std::set<std::int32_t>& after = client != state.clients.end() ? client->second.time_notices : none;
    // The notices of the record it takes over that are still to come in this phase come to it now.
    state.pending_time_notices.replace(connection_id, after, state.deadline_running ? remaining_seconds(state) : 0);
}

void handle_tme(ServerState& state, const TokenSeq& message, std::int32_t connection_id) {
    // A TME with no number asks for the remaining time: a running deadline answers with its
    // seconds, paused or not; otherwise the request is rejected.
    if (message.submessage_count() < 2) {
        if (state.deadline_running) {
            send_to_client(time_message(remaining_seconds(state)), connection_id);
        } else {
            reply(REJ, message, connection_id);
        }
        return;
    }

    const Token value = message.get_submessage(1).first_token();
    // A non-number becomes -1, which the seconds >= 0 test rejects.
    const std::int32_t seconds = value.is_number() ? value.number() : -1;
    // The request must fit strictly inside some enabled deadline kind: with only movement on at
    // 300 seconds, 299 is accepted and 300 is rejected.
    const auto fits = [seconds](bool on, std::int32_t deadline_seconds) { return on && deadline_seconds > seconds; };
    const bool acceptable =
        seconds >= 0 && (fits(state.settings.movement_deadline_on, state.settings.movement_deadline_seconds) ||
                         fits(state.settings.retreat_deadline_on, state.settings.retreat_deadline_seconds) ||
                         fits(state.settings.adjustment_deadline_on, state.settings.adjustment_deadline_seconds));
    const auto client = state.clients.find(connection_id);
    // A connection with no record is refused as well, even for a value that fits.
    if (!acceptable || client == state.clients.end()) {
        reply(REJ, message, connection_id);
        return;
    }

    // The set keeps one entry per value, so asking twice for the same seconds still gives one
    // notice in each later phase.
    client->second.time_notices.insert(seconds);
    state.pending_time_notices.keep(connection_id, seconds);
    // Also in the current phase: each request one notice (two identical ones give two), while later
    // phases give one.
    if (state.deadline_running && remaining_seconds(state) > seconds)
        state.pending_time_notices.add(seconds, connection_id);
    reply(YES, message, connection_id);
}

}  // namespace arbitrix
