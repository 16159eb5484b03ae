// The texts the status dialogs show of the server's records: a connection's status, the turn, a power,
// and the deadline's caption, countdown and Pause button. The status dialog, the connection
// information and the game summary share them; the tests' recording view shows the deadline with them.
#ifndef ARBITRIX_APP_STATUS_TEXTS_H
#define ARBITRIX_APP_STATUS_TEXTS_H

#include <cstdint>
#include <optional>
#include <string>

#include "server_state.h"
#include "status_view.h"
#include "token.h"

namespace arbitrix {

// The status text of a connection's row, by its records: "Waiting for name", "Observing",
// "Processing map", "Ready to play" before the game; "Observing", "Departed", "Disconnected",
// "Orders Required", "Go Flag not set", "Ready to Process" during it. power may be null (no record).
std::string client_status_text(const ClientRecord& client, const PowerRecord* power, bool game_running);

// "Spring 1901 Movement" and the like; a season that is no season token gives two empty words.
std::string turn_text(int year, Token season);

// The text form of the one-token message holding a power (or any token): its name and one blank.
std::string power_text(Token power);

// The countdown text of r seconds: "%d:%.2d" of minutes (truncated towards zero) and the seconds left,
// so 605 shows "10:05" and -1 shows "0:-01".
std::string countdown_text(std::int32_t seconds);

// What the deadline's widgets show of a DeadlineShown; a text that is not set keeps what it shows.
// No deadline: the caption and the countdown empty, the Pause button hidden. A deadline: the caption
// "Time to Deadline", the Pause button shown with "&Pause", or "&Resume" while paused, and the
// countdown of the seconds left when the state carries them.
struct DeadlineWidgets {
    std::string caption;
    std::optional<std::string> countdown;
    bool pause_visible = false;
    std::optional<std::string> pause_text;
};
DeadlineWidgets deadline_widgets(const DeadlineShown& deadline);

}  // namespace arbitrix

#endif
