// The texts of the status dialogs.
#include "status_texts.h"

#include <cstdio>

#include "token_seq.h"

namespace arbitrix {

namespace {

// The ampersand marks the label's access-key letter in Windows control text; the two labels
// alternate on the one Pause button.
constexpr const char* DEADLINE_CAPTION = "Time to Deadline";
constexpr const char* PAUSE_TEXT = "&Pause";
constexpr const char* RESUME_TEXT = "&Resume";

}  // namespace

// The order of the checks decides: before the game an unjoined client reads "Waiting for name"
// whatever else it has, and during it a non-player reads "Observing" even when departed.
std::string client_status_text(const ClientRecord& client, const PowerRecord* power, bool game_running) {
    if (!game_running) {
        if (!client.joined) return "Waiting for name";
        if (!client.player) return "Observing";
        return client.map_ready ? "Ready to play" : "Processing map";
    }
    if (!client.player) return "Observing";
    // A departed player reads "Departed" only when its power record exists and is eliminated;
    // otherwise it reads "Disconnected".
    if (client.departed) return power != nullptr && power->eliminated ? "Departed" : "Disconnected";
    // A missing power record counts as orders still required.
    if (power == nullptr || !power->orders_done) return "Orders Required";
    return power->go_flag ? "Ready to Process" : "Go Flag not set";
}

// SUM and AUT are the retreat phases of Spring and Fall, so (1901, AUT) gives "Fall 1901
// Retreats".
std::string turn_text(int year, Token season) {
    const char* season_word = "";
    const char* phase_word = "";
    if (season == SPR) {
        season_word = "Spring";
        phase_word = "Movement";
    } else if (season == SUM) {
        season_word = "Spring";
        phase_word = "Retreats";
    } else if (season == FAL) {
        season_word = "Fall";
        phase_word = "Movement";
    } else if (season == AUT) {
        season_word = "Fall";
        phase_word = "Retreats";
    } else if (season == WIN) {
        season_word = "Winter";
        phase_word = "Adjustments";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s %d %s", season_word, year, phase_word);
    return text;
}

std::string power_text(Token power) { return TokenSeq(power).to_text(); }

// Both parts come from truncating division, so 125 gives 2 minutes and 5 seconds left, shown as
// "2:05" through the %.2d padding.
std::string countdown_text(std::int32_t seconds) {
    const std::int32_t minutes = seconds / 60;
    char text[32];
    std::snprintf(text, sizeof text, "%d:%.2d", static_cast<int>(minutes), static_cast<int>(seconds - 60 * minutes));
    return text;
}

DeadlineWidgets deadline_widgets(const DeadlineShown& deadline) {
    DeadlineWidgets widgets;
    // With no deadline the countdown is cleared with an explicit empty text, while pause_text
    // stays unset, so that label keeps what it shows.
    if (deadline.clock == DeadlineShown::Clock::none) {
        widgets.countdown = "";
        return widgets;
    }
    widgets.caption = DEADLINE_CAPTION;
    widgets.pause_visible = true;
    widgets.pause_text = deadline.clock == DeadlineShown::Clock::paused ? RESUME_TEXT : PAUSE_TEXT;
    if (deadline.remaining) widgets.countdown = countdown_text(*deadline.remaining);
    return widgets;
}

}  // namespace arbitrix
