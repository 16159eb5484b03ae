// The settings of the run and one row for each setting of the setup dialog: its controls (ids, text,
// width, frame and column), the fields it fills, the values it accepts and what the dialog says of
// another, its variant option in HLO, when its controls are enabled, its default and what the
// real-time settings make of it. The setup dialog lays its frames and controls out from the rows and
// reads them into the settings at New Game; the game start sends the variant options in row order.
// The variant and the press level are the dialog's two lists and have no row.
//
// A new setting is its field, its row and its use.
#ifndef ARBITRIX_APP_SETTINGS_H
#define ARBITRIX_APP_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "token.h"

namespace arbitrix {

// The settings of one run, written together by the setup dialog before the library starts and never
// changed afterwards. Zero and empty until then.
struct ServerSettings {
    std::int32_t server_port = 0;  // as typed (atoi); the low 16 bits are used
    bool show_power_assignments = false;
    bool log_all_messages = false;  // the message log, the library's connection logs and trace
    std::string variant_name;
    std::int32_t press_level = 0;  // any value levels.txt gives, also below -1
    bool movement_deadline_on = false;
    std::int32_t movement_deadline_seconds = 0;  // 1 to 8191 when on, -1 when off
    bool retreat_deadline_on = false;
    std::int32_t retreat_deadline_seconds = 0;
    bool adjustment_deadline_on = false;
    std::int32_t adjustment_deadline_seconds = 0;
    bool deadline_stops_on_disconnection = false;  // only announced
    bool allow_any_orders = false;
    bool allow_partial_draws = false;
    bool no_press_during_retreats = false;
    bool no_press_during_adjustments = false;
    bool no_press_before_deadline_on = false;
    std::int32_t no_press_before_deadline_seconds = 0;
    bool allow_admin_messages = false;
    bool server_admin_messages = false;  // only together with allow_admin_messages
};

// What a row's controls are and which fields they fill.
enum class SettingKind : unsigned char {
    // A check box: on.
    check,
    // A check box, then an edit of seconds and its "seconds" label: on, and value the seconds typed
    // (-1 when unchecked). The edit and the label are enabled while the box is checked. Checked with
    // seconds outside its bounds, the row's error goes to the error log with the text typed, and
    // New Game leaves the dialog open.
    deadline,
    // A label, then an edit: value the leading integer typed. Outside its bounds, the row's error is
    // shown in a message box, and New Game leaves the dialog open.
    number,
};

// The frame of the setup dialog a row's controls sit in; the rows of one frame follow each other, the
// frames in this order. In its frame a row sits in a column, below the rows before it in that column:
// a check box or a number takes one line, a deadline two (its edit and label under its box).
enum class SettingGroup : unsigned char { deadlines, game_options, tcp_ip, server_options };

// When a row's check box is enabled.
enum class SettingEnable : unsigned char {
    always,
    // While the press level chosen is above 0 (its edit, if any, also needs its box checked); disabled
    // until a level is chosen. A box checked before a change to level 0 still counts.
    with_press,
    // While one of the rows that drive it (the phases' deadlines) is checked; enabled until one of
    // their boxes is first clicked. The setting is on only together with one of them.
    with_phase_deadline,
    // While the row that drives it (admin messages allowed) is checked; disabled until then. The
    // setting is on only together with it.
    with_admin_messages,
};

// What the real-time settings make of a row: left as it is, unchecked, or checked (with real_time_text
// in its edit).
enum class SettingPreset : unsigned char { keep, off, on };

// The values a deadline or a number accepts, from min to max.
struct SettingBounds {
    std::int32_t min = 0, max = 0;
    friend constexpr bool operator==(const SettingBounds&, const SettingBounds&) = default;
};

// A deadline's seconds: at least 1, and they go out in a number token.
inline constexpr SettingBounds DEADLINE_SECONDS{1, Token::MAX_NUMBER};
// The error-log line of a deadline outside its bounds, with the text typed.
inline constexpr const char* ILLEGAL_DEADLINE = "Illegal deadline setting - %s";

// One setting of the setup dialog. The rows' order is the controls' tab order and the order of the
// variant options in HLO.
struct SettingRow {
    SettingKind kind = SettingKind::check;
    SettingGroup group = SettingGroup::game_options;
    // The check box (check, deadline) with its text and width in dialog units, as wide as its text
    // needs; for number, the label's text and width (the label has no id).
    int control = 0;
    const char* text = "";
    int width = 0;
    // Its column in its frame, 0 the leftmost.
    int column = 0;
    // deadline, number: the edit; deadline: the "seconds" label.
    int edit = 0;
    int seconds_label = 0;
    // The fields it fills: on (check, deadline), value (deadline, number).
    bool ServerSettings::*on = nullptr;
    std::int32_t ServerSettings::*value = nullptr;
    // deadline, number: the values its edit accepts, and what the dialog says of another (for
    // deadline with the text typed in place of its %s).
    SettingBounds bounds{};
    const char* error = "";
    // The variant option in HLO while on: the token, followed by the seconds for deadline; Token 0 for
    // none.
    Token hlo{};
    SettingEnable enable = SettingEnable::always;
    // The rule of the other rows this row's check box enables (always: none).
    SettingEnable drives = SettingEnable::always;
    // The dialog's start: the box checked; the edit's text.
    bool starts_on = false;
    const char* starts_text = "";
    SettingPreset real_time = SettingPreset::keep;
    const char* real_time_text = "";

    constexpr bool accepts(std::int32_t typed) const { return typed >= bounds.min && typed <= bounds.max; }
};

inline constexpr SettingRow setting_rows[] = {
    {.kind = SettingKind::deadline,
     .group = SettingGroup::deadlines,
     .control = 1003,
     .text = "Movement Deadlines",
     .width = 83,
     .edit = 1006,
     .seconds_label = 1019,
     .on = &ServerSettings::movement_deadline_on,
     .value = &ServerSettings::movement_deadline_seconds,
     .bounds = DEADLINE_SECONDS,
     .error = ILLEGAL_DEADLINE,
     .hlo = MTL,
     .drives = SettingEnable::with_phase_deadline,
     .real_time = SettingPreset::on,
     .real_time_text = "300"},
    {.kind = SettingKind::deadline,
     .group = SettingGroup::deadlines,
     .control = 1004,
     .text = "Retreat Deadlines",
     .width = 73,
     .column = 1,
     .edit = 1007,
     .seconds_label = 1020,
     .on = &ServerSettings::retreat_deadline_on,
     .value = &ServerSettings::retreat_deadline_seconds,
     .bounds = DEADLINE_SECONDS,
     .error = ILLEGAL_DEADLINE,
     .hlo = RTL,
     .drives = SettingEnable::with_phase_deadline,
     .real_time = SettingPreset::on,
     .real_time_text = "120"},
    {.kind = SettingKind::deadline,
     .group = SettingGroup::deadlines,
     .control = 1005,
     .text = "Adjustment Deadlines",
     .width = 84,
     .column = 2,
     .edit = 1008,
     .seconds_label = 1021,
     .on = &ServerSettings::adjustment_deadline_on,
     .value = &ServerSettings::adjustment_deadline_seconds,
     .bounds = DEADLINE_SECONDS,
     .error = ILLEGAL_DEADLINE,
     .hlo = BTL,
     .drives = SettingEnable::with_phase_deadline,
     .real_time = SettingPreset::on,
     .real_time_text = "180"},
    {.group = SettingGroup::deadlines,
     .control = 1033,
     .text = "Deadline Stops on Disconnection",
     .width = 121,
     .on = &ServerSettings::deadline_stops_on_disconnection,
     .hlo = DSD,
     .enable = SettingEnable::with_phase_deadline,
     .real_time = SettingPreset::on},
    {.control = 1009,
     .text = "Any Orders Accepted",
     .width = 83,
     .on = &ServerSettings::allow_any_orders,
     .hlo = AOA,
     .real_time = SettingPreset::off},
    {.control = 1010,
     .text = "Partial Draws Allowed",
     .width = 84,
     .on = &ServerSettings::allow_partial_draws,
     .hlo = PDA,
     .enable = SettingEnable::with_press,
     .real_time = SettingPreset::off},
    {.control = 1034,
     .text = "Allow Admin Messages",
     .width = 88,
     .on = &ServerSettings::allow_admin_messages,
     .drives = SettingEnable::with_admin_messages,
     .real_time = SettingPreset::on},
    {.control = 1011,
     .text = "No Press During Retreats",
     .width = 96,
     .column = 1,
     .on = &ServerSettings::no_press_during_retreats,
     .hlo = NPR,
     .enable = SettingEnable::with_press,
     .real_time = SettingPreset::off},
    {.control = 1012,
     .text = "No Press During Adjustments",
     .width = 107,
     .column = 1,
     .on = &ServerSettings::no_press_during_adjustments,
     .hlo = NPB,
     .enable = SettingEnable::with_press,
     .real_time = SettingPreset::off},
    {.control = 1035,
     .text = "Server Generates Admin Messages",
     .width = 127,
     .column = 1,
     .on = &ServerSettings::server_admin_messages,
     .enable = SettingEnable::with_admin_messages,
     .real_time = SettingPreset::on},
    {.kind = SettingKind::deadline,
     .control = 1013,
     .text = "No Press Before Deadlines",
     .width = 98,
     .column = 2,
     .edit = 1014,
     .seconds_label = 1022,
     .on = &ServerSettings::no_press_before_deadline_on,
     .value = &ServerSettings::no_press_before_deadline_seconds,
     .bounds = DEADLINE_SECONDS,
     .error = ILLEGAL_DEADLINE,
     .hlo = PTL,
     .enable = SettingEnable::with_press,
     .real_time = SettingPreset::off},
    {.kind = SettingKind::number,
     .group = SettingGroup::tcp_ip,
     .text = "Port Number",
     .width = 40,
     .edit = 1016,
     .value = &ServerSettings::server_port,
     .bounds = {1, 65535},
     .error = "The Port Number must be between 1 and 65535",
     .starts_text = "16713"},
    {.group = SettingGroup::server_options,
     .control = 1018,
     .text = "Show Power Assignments",
     .width = 97,
     .on = &ServerSettings::show_power_assignments,
     .starts_on = true,
     .real_time = SettingPreset::on},
    {.group = SettingGroup::server_options,
     .control = 1023,
     .text = "Log all Messages",
     .width = 71,
     .column = 1,
     .on = &ServerSettings::log_all_messages,
     .starts_on = true,
     .real_time = SettingPreset::on},
};

// Whether a row's own text (its default or preset: plain digits) is a number it accepts.
constexpr bool accepts_text(const SettingRow& row, const char* text) {
    std::int64_t n = 0;
    for (; *text >= '0' && *text <= '9' && n <= row.bounds.max; ++text) n = n * 10 + (*text - '0');
    return *text == '\0' && n >= row.bounds.min && n <= row.bounds.max;
}

// Whether a row's error fits how it is told: a deadline's holds one %s (the text typed), a number's
// no % at all.
constexpr bool error_fits(const SettingRow& row) {
    int fields = 0;
    for (const char* c = row.error; *c != '\0'; ++c) {
        if (*c != '%') continue;
        if (c[1] != 's') return false;
        ++fields;
        ++c;
    }
    return fields == (row.kind == SettingKind::deadline ? 1 : 0);
}

// A row whose fields fit its kind: a check box and on for check and deadline, an edit, value, bounds
// and error (fit to be told) for deadline and number, the seconds label for deadline only, a width
// for all; a number row has no variant option, no rule and no preset, and starts with text only in
// its edit, within its bounds; a deadline checked by the real-time settings has their seconds, within
// its bounds; a row drives a rule that follows rows, never its own.
constexpr bool well_formed_setting(const SettingRow& row) {
    const bool check = row.kind == SettingKind::check;
    const bool deadline = row.kind == SettingKind::deadline;
    const bool number = row.kind == SettingKind::number;
    if ((row.control != 0) == number || (row.on != nullptr) == number) return false;
    if ((row.edit != 0) == check || (row.value != nullptr) == check) return false;
    if ((row.seconds_label != 0) != deadline) return false;
    if (row.width <= 0 || row.column < 0) return false;
    if (check != (row.bounds == SettingBounds{}) || check != (*row.error == '\0')) return false;
    if (!check && row.bounds.min > row.bounds.max) return false;
    if (!error_fits(row)) return false;
    if (number && (row.hlo != Token() || row.enable != SettingEnable::always || row.drives != SettingEnable::always ||
                   row.starts_on || row.real_time != SettingPreset::keep)) {
        return false;
    }
    if (!number && *row.starts_text != '\0') return false;
    if (number && !accepts_text(row, row.starts_text)) return false;
    if ((row.real_time == SettingPreset::on && deadline) != (*row.real_time_text != '\0')) return false;
    if (*row.real_time_text != '\0' && !accepts_text(row, row.real_time_text)) return false;
    if (row.drives == SettingEnable::with_press) return false;
    return row.drives == SettingEnable::always || row.drives != row.enable;
}

// Every row well formed, the frames in order, and no control id given twice.
constexpr bool setting_rows_fit() {
    int ids[3 * std::size(setting_rows)] = {};
    std::size_t count = 0;
    for (std::size_t i = 0; i < std::size(setting_rows); ++i) {
        const SettingRow& row = setting_rows[i];
        if (!well_formed_setting(row)) return false;
        if (i > 0 && row.group < setting_rows[i - 1].group) return false;
        for (int id : {row.control, row.edit, row.seconds_label}) {
            if (id == 0) continue;
            for (std::size_t k = 0; k < count; ++k) {
                if (ids[k] == id) return false;
            }
            ids[count++] = id;
        }
    }
    return true;
}
static_assert(setting_rows_fit());

// The row that fills a field, at compile time; a field without a row does not compile.
consteval const SettingRow& setting_row(bool ServerSettings::*on) {
    std::size_t i = 0;
    while (i < std::size(setting_rows) && setting_rows[i].on != on) ++i;
    return setting_rows[i];
}
consteval const SettingRow& setting_row(std::int32_t ServerSettings::*value) {
    std::size_t i = 0;
    while (i < std::size(setting_rows) && setting_rows[i].value != value) ++i;
    return setting_rows[i];
}

// The settings this run goes by: the server's records' own (server_state.cpp), for what reads a
// setting without the rest of the records, as the logs do.
const ServerSettings& running_settings();

}  // namespace arbitrix

#endif
