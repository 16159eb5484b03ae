// The settings of the run and one row for each setting of the setup dialog: its controls (ids, text,
// place), the fields it fills, its variant option in HLO, when its controls are enabled, its default
// and what the real-time settings make of it. The setup dialog builds its controls from the rows and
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
    // (1 to 8191 when checked, else -1). The edit and the label are enabled while the box is checked.
    deadline,
    // A label, then an edit: value the leading integer typed.
    number,
};

// The frame of the setup dialog a row's controls sit in; the rows of one frame follow each other, the
// frames in this order.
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

// A control's place in the setup dialog, in dialog units.
struct SettingPlace {
    int x = 0, y = 0, width = 0, height = 0;
};

// One setting of the setup dialog. The rows' order is the controls' tab order and the order of the
// variant options in HLO.
struct SettingRow {
    SettingKind kind = SettingKind::check;
    SettingGroup group = SettingGroup::game_options;
    // The check box (check, deadline) with its text and place; for number, the label's text and place
    // (the label has no id).
    int control = 0;
    const char* text = "";
    SettingPlace place{};
    // deadline, number: the edit and its place; deadline: the "seconds" label's id and place.
    int edit = 0;
    SettingPlace edit_place{};
    int seconds_label = 0;
    SettingPlace seconds_label_place{};
    // The fields it fills: on (check, deadline), value (deadline, number).
    bool ServerSettings::*on = nullptr;
    std::int32_t ServerSettings::*value = nullptr;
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
};

inline constexpr SettingRow setting_rows[] = {
    {.kind = SettingKind::deadline,
     .group = SettingGroup::deadlines,
     .control = 1003,
     .text = "Movement Deadlines",
     .place = {13, 96, 83, 10},
     .edit = 1006,
     .edit_place = {13, 109, 40, 14},
     .seconds_label = 1019,
     .seconds_label_place = {58, 112, 28, 8},
     .on = &ServerSettings::movement_deadline_on,
     .value = &ServerSettings::movement_deadline_seconds,
     .hlo = MTL,
     .drives = SettingEnable::with_phase_deadline,
     .real_time = SettingPreset::on,
     .real_time_text = "300"},
    {.kind = SettingKind::deadline,
     .group = SettingGroup::deadlines,
     .control = 1004,
     .text = "Retreat Deadlines",
     .place = {129, 96, 73, 10},
     .edit = 1007,
     .edit_place = {129, 109, 40, 14},
     .seconds_label = 1020,
     .seconds_label_place = {173, 112, 28, 8},
     .on = &ServerSettings::retreat_deadline_on,
     .value = &ServerSettings::retreat_deadline_seconds,
     .hlo = RTL,
     .drives = SettingEnable::with_phase_deadline,
     .real_time = SettingPreset::on,
     .real_time_text = "120"},
    {.kind = SettingKind::deadline,
     .group = SettingGroup::deadlines,
     .control = 1005,
     .text = "Adjustment Deadlines",
     .place = {235, 96, 84, 10},
     .edit = 1008,
     .edit_place = {235, 109, 40, 14},
     .seconds_label = 1021,
     .seconds_label_place = {280, 112, 28, 8},
     .on = &ServerSettings::adjustment_deadline_on,
     .value = &ServerSettings::adjustment_deadline_seconds,
     .hlo = BTL,
     .drives = SettingEnable::with_phase_deadline,
     .real_time = SettingPreset::on,
     .real_time_text = "180"},
    {.group = SettingGroup::deadlines,
     .control = 1033,
     .text = "Deadline Stops on Disconnection",
     .place = {13, 126, 121, 10},
     .on = &ServerSettings::deadline_stops_on_disconnection,
     .hlo = DSD,
     .enable = SettingEnable::with_phase_deadline,
     .real_time = SettingPreset::on},
    {.control = 1009,
     .text = "Any Orders Accepted",
     .place = {13, 152, 83, 10},
     .on = &ServerSettings::allow_any_orders,
     .hlo = AOA,
     .real_time = SettingPreset::off},
    {.control = 1010,
     .text = "Partial Draws Allowed",
     .place = {13, 167, 84, 10},
     .on = &ServerSettings::allow_partial_draws,
     .hlo = PDA,
     .enable = SettingEnable::with_press,
     .real_time = SettingPreset::off},
    {.control = 1034,
     .text = "Allow Admin Messages",
     .place = {13, 182, 88, 10},
     .on = &ServerSettings::allow_admin_messages,
     .drives = SettingEnable::with_admin_messages,
     .real_time = SettingPreset::on},
    {.control = 1011,
     .text = "No Press During Retreats",
     .place = {105, 152, 96, 10},
     .on = &ServerSettings::no_press_during_retreats,
     .hlo = NPR,
     .enable = SettingEnable::with_press,
     .real_time = SettingPreset::off},
    {.control = 1012,
     .text = "No Press During Adjustments",
     .place = {105, 167, 107, 10},
     .on = &ServerSettings::no_press_during_adjustments,
     .hlo = NPB,
     .enable = SettingEnable::with_press,
     .real_time = SettingPreset::off},
    {.control = 1035,
     .text = "Server Generates Admin Messages",
     .place = {105, 182, 127, 10},
     .on = &ServerSettings::server_admin_messages,
     .enable = SettingEnable::with_admin_messages,
     .real_time = SettingPreset::on},
    {.kind = SettingKind::deadline,
     .control = 1013,
     .text = "No Press Before Deadlines",
     .place = {221, 152, 98, 10},
     .edit = 1014,
     .edit_place = {221, 165, 40, 14},
     .seconds_label = 1022,
     .seconds_label_place = {266, 168, 28, 8},
     .on = &ServerSettings::no_press_before_deadline_on,
     .value = &ServerSettings::no_press_before_deadline_seconds,
     .hlo = PTL,
     .enable = SettingEnable::with_press,
     .real_time = SettingPreset::off},
    {.kind = SettingKind::number,
     .group = SettingGroup::tcp_ip,
     .text = "Port Number",
     .place = {13, 208, 40, 8},
     .edit = 1016,
     .edit_place = {59, 205, 40, 14},
     .value = &ServerSettings::server_port,
     .starts_text = "16713"},
    {.group = SettingGroup::server_options,
     .control = 1018,
     .text = "Show Power Assignments",
     .place = {115, 207, 97, 10},
     .on = &ServerSettings::show_power_assignments,
     .starts_on = true,
     .real_time = SettingPreset::on},
    {.group = SettingGroup::server_options,
     .control = 1023,
     .text = "Log all Messages",
     .place = {248, 206, 71, 10},
     .on = &ServerSettings::log_all_messages,
     .starts_on = true,
     .real_time = SettingPreset::on},
};

// A row whose fields fit its kind: a check box and on for check and deadline, an edit and value for
// deadline and number, the seconds label for deadline only; a number row has no variant option, no
// rule and no preset, and starts with text only in its edit; a deadline checked by the real-time
// settings has their seconds; a row drives a rule that follows rows, never its own.
constexpr bool well_formed_setting(const SettingRow& row) {
    const bool check = row.kind == SettingKind::check;
    const bool deadline = row.kind == SettingKind::deadline;
    const bool number = row.kind == SettingKind::number;
    if ((row.control != 0) == number || (row.on != nullptr) == number) return false;
    if ((row.edit != 0) == check || (row.value != nullptr) == check) return false;
    if ((row.seconds_label != 0) != deadline) return false;
    if (number && (row.hlo != Token() || row.enable != SettingEnable::always || row.drives != SettingEnable::always ||
                   row.starts_on || row.real_time != SettingPreset::keep)) {
        return false;
    }
    if (!number && *row.starts_text != '\0') return false;
    if ((row.real_time == SettingPreset::on && deadline) != (*row.real_time_text != '\0')) return false;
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

}  // namespace arbitrix

#endif
