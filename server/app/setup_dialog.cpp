/*
 * Builds the Game Setup dialog and keeps its controls consistent while the user edits them, then
 * copies what they chose into server.settings at New Game. The template is built once and shared.
 * After init has filled the variant and press-level lists, apply_defaults disables every control
 * that depends on another box or on the press level. The click handlers then enable or disable
 * those controls as boxes are checked. on_new_game reads every control, checks the deadlines and
 * the port, and ends the dialog with OK only when all of them are valid.
 */
#include "setup_dialog.h"

#include <cctype>
#include <string>
#include <vector>

#include "line_file.h"
#include "logs.h"
#include "server_state.h"
#include "variant_loader.h"

namespace arbitrix {

namespace {

using ui::ControlKind;
using D = GameSetupDialog;

// read_deadline accepts a checked deadline only from 1 to this value, so zero and negatives fail
// as well; for example "9000" is logged and refused.
constexpr std::int32_t MAX_DEADLINE_SECONDS = 8191;
// This is the highest TCP port. on_new_game refuses a port outside 1 to 65535 with a message box
// and keeps the dialog open.
constexpr std::int32_t MAX_PORT = 65535;

// Every control gets its id, kind, text and place in dialog units. The variant list is sorted,
// while the press list keeps the order of the levels file. Load Game starts disabled.
ui::DialogResource make_resource() {
    ui::DialogResource r;
    r.title = "Arbitrix - Game Setup";
    r.width = 331;
    r.height = 247;
    r.font_face = "MS Sans Serif";
    r.font_points = 8;
    r.controls = {
        {ui::kIdStatic, ControlKind::GroupBox, "Variant", {7, 7, 155, 78}},
        {D::VariantList, ControlKind::ListBox, "", {12, 16, 145, 64}, ui::kSorted | ui::kVScroll},
        {ui::kIdStatic, ControlKind::GroupBox, "Press", {169, 7, 155, 78}},
        {D::PressLevelList, ControlKind::ListBox, "", {174, 16, 145, 64}, ui::kVScroll},
        {ui::kIdStatic, ControlKind::GroupBox, "Deadlines", {7, 87, 317, 54}},
        {D::MovementDeadlinesCheck, ControlKind::CheckBox, "Movement Deadlines", {13, 96, 83, 10}},
        {D::MovementSecondsEdit, ControlKind::Edit, "", {13, 109, 40, 14}},
        {D::MovementSecondsLabel, ControlKind::Static, "seconds", {58, 112, 28, 8}},
        {D::RetreatDeadlinesCheck, ControlKind::CheckBox, "Retreat Deadlines", {129, 96, 73, 10}},
        {D::RetreatSecondsEdit, ControlKind::Edit, "", {129, 109, 40, 14}},
        {D::RetreatSecondsLabel, ControlKind::Static, "seconds", {173, 112, 28, 8}},
        {D::AdjustmentDeadlinesCheck, ControlKind::CheckBox, "Adjustment Deadlines", {235, 96, 84, 10}},
        {D::AdjustmentSecondsEdit, ControlKind::Edit, "", {235, 109, 40, 14}},
        {D::AdjustmentSecondsLabel, ControlKind::Static, "seconds", {280, 112, 28, 8}},
        {D::DeadlineStopsCheck, ControlKind::CheckBox, "Deadline Stops on Disconnection", {13, 126, 121, 10}},
        {ui::kIdStatic, ControlKind::GroupBox, "Game Options", {7, 143, 317, 52}},
        {D::AnyOrdersCheck, ControlKind::CheckBox, "Any Orders Accepted", {13, 152, 83, 10}},
        {D::PartialDrawsCheck, ControlKind::CheckBox, "Partial Draws Allowed", {13, 167, 84, 10}},
        {D::AllowAdminMessagesCheck, ControlKind::CheckBox, "Allow Admin Messages", {13, 182, 88, 10}},
        {D::NoPressRetreatsCheck, ControlKind::CheckBox, "No Press During Retreats", {105, 152, 96, 10}},
        {D::NoPressAdjustmentsCheck, ControlKind::CheckBox, "No Press During Adjustments", {105, 167, 107, 10}},
        {D::ServerAdminMessagesCheck, ControlKind::CheckBox, "Server Generates Admin Messages", {105, 182, 127, 10}},
        {D::NoPressBeforeDeadlinesCheck, ControlKind::CheckBox, "No Press Before Deadlines", {221, 152, 98, 10}},
        {D::PressSecondsEdit, ControlKind::Edit, "", {221, 165, 40, 14}},
        {D::PressSecondsLabel, ControlKind::Static, "seconds", {266, 168, 28, 8}},
        {ui::kIdStatic, ControlKind::GroupBox, "TCP/IP Setup", {7, 197, 97, 25}},
        {ui::kIdStatic, ControlKind::Static, "Port Number", {13, 208, 40, 8}},
        {D::PortEdit, ControlKind::Edit, "", {59, 205, 40, 14}},
        {ui::kIdStatic, ControlKind::GroupBox, "Server Options", {111, 197, 213, 25}},
        {D::ShowPowerAssignmentsCheck, ControlKind::CheckBox, "Show Power Assignments", {115, 207, 97, 10}},
        {D::LogAllMessagesCheck, ControlKind::CheckBox, "Log all Messages", {248, 206, 71, 10}},
        {D::RealTimeSettingsButton, ControlKind::PushButton, "&RealTime Settings", {18, 226, 64, 14}},
        {D::NewGameButton, ControlKind::PushButton, "&New Game", {109, 226, 50, 14}},
        {D::LoadGameButton, ControlKind::PushButton, "&Load Game", {186, 226, 50, 14}, ui::kDisabled},
        {D::ExitButton, ControlKind::PushButton, "E&xit", {263, 226, 50, 14}},
    };
    return r;
}

// A line's trailing spaces or line-end characters would otherwise show in the press list and
// become part of the item's text.
void trim_right(std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
}

}  // namespace

// The function-local static builds the template on the first call and hands the same one to every
// dialog made afterwards.
const ui::DialogResource& game_setup_resource() {
    static const ui::DialogResource resource = make_resource();
    return resource;
}

// Boxes with no handler here, such as Any Orders, change nothing else and are only read at New
// Game.
GameSetupDialog::GameSetupDialog(ui::Dialog* parent) : ui::Dialog(game_setup_resource(), parent) {
    on_click(ExitButton, [this] { on_exit(); });
    on_click(LoadGameButton, [this] { on_load_game(); });
    on_click(NewGameButton, [this] { on_new_game(); });
    on_click(AdjustmentDeadlinesCheck, [this] { on_adjustment_deadlines(); });
    on_click(MovementDeadlinesCheck, [this] { on_movement_deadlines(); });
    on_click(NoPressBeforeDeadlinesCheck, [this] { on_no_press_before_deadlines(); });
    on_click(RetreatDeadlinesCheck, [this] { on_retreat_deadlines(); });
    on_selection_change(PressLevelList, [this] { on_selchange_press_level(); });
    on_click(RealTimeSettingsButton, [this] { on_real_time_settings(); });
    on_click(AllowAdminMessagesCheck, [this] { on_allow_admin_messages(); });
}

GameSetupDialog::~GameSetupDialog() = default;

// The lists are filled before apply_defaults, which only touches the other controls.
void GameSetupDialog::on_init() {
    fill_variant_list();
    fill_press_level_list();
    apply_defaults();
}

// select_prefix returns a negative index when no variant starts with "standard", and the first
// item is then chosen instead. An empty list leaves no selection, which on_new_game refuses.
void GameSetupDialog::fill_variant_list() {
    ui::ListBox list = list_box(VariantList);
    for (const std::string& name : list_variants()) list.add_string(name);
    if (list.select_prefix("standard") < 0 && list.count() > 0) list.set_selection(0);
}

// Each line becomes an item whose data is the line's leading integer, and that number is read back
// as the press level. When the file is missing the error is logged and the list stays empty, so
// New Game cannot go on.
void GameSetupDialog::fill_press_level_list() {
    ui::ListBox list = list_box(PressLevelList);
    LineFile file;
    if (!file.open(PRESS_LEVELS_FILE)) {
        log_error("Couldn't open the Language Levels file");
        return;
    }
    std::string line;
    while (file.read_line(line)) {
        trim_right(line);
        const int index = list.add_string(line);
        list.set_item_data(index, leading_integer(line));
    }
    if (list.count() > 0) list.set_selection(0);
}

// The phase deadlines' edits and labels, the four press options, the press seconds and Server
// Admin Messages all start disabled. They come on only through the handlers below.
void GameSetupDialog::apply_defaults() {
    for (int id :
         {MovementSecondsEdit, MovementSecondsLabel, RetreatSecondsEdit, RetreatSecondsLabel, AdjustmentSecondsEdit,
          AdjustmentSecondsLabel, PartialDrawsCheck, NoPressRetreatsCheck, NoPressAdjustmentsCheck,
          NoPressBeforeDeadlinesCheck, PressSecondsEdit, PressSecondsLabel, ServerAdminMessagesCheck}) {
        enable(id, false);
    }
    set_text(PortEdit, "16713");
    set_checked(ShowPowerAssignmentsCheck, true);
    set_checked(LogAllMessagesCheck, true);
}

// Exit closes the dialog as a cancel.
void GameSetupDialog::on_exit() { on_cancel(); }

void GameSetupDialog::on_load_game() {}

// The three phase deadline boxes share this handler. A box's own edit and label follow its state,
// and Deadline Stops is enabled while any of the three is checked. For example, unchecking
// Movement while Retreat stays checked keeps Deadline Stops enabled.
void GameSetupDialog::on_deadline_box(int box, int edit, int label) {
    const bool on = is_checked(box);
    enable(edit, on);
    enable(label, on);
    enable(DeadlineStopsCheck, is_checked(MovementDeadlinesCheck) || is_checked(RetreatDeadlinesCheck) ||
                                   is_checked(AdjustmentDeadlinesCheck));
}

void GameSetupDialog::on_movement_deadlines() {
    on_deadline_box(MovementDeadlinesCheck, MovementSecondsEdit, MovementSecondsLabel);
}

void GameSetupDialog::on_retreat_deadlines() {
    on_deadline_box(RetreatDeadlinesCheck, RetreatSecondsEdit, RetreatSecondsLabel);
}

void GameSetupDialog::on_adjustment_deadlines() {
    on_deadline_box(AdjustmentDeadlinesCheck, AdjustmentSecondsEdit, AdjustmentSecondsLabel);
}

// Only the box's own state counts here; the box itself is enabled only while press is on.
void GameSetupDialog::on_no_press_before_deadlines() {
    const bool on = is_checked(NoPressBeforeDeadlinesCheck);
    enable(PressSecondsEdit, on);
    enable(PressSecondsLabel, on);
}

// With no selection the level counts as -1. A level above 0 enables the four press boxes, and the
// press seconds also need their box checked. Check states are never cleared here, so a box checked
// before switching to level 0 is still read as checked by on_new_game.
void GameSetupDialog::on_selchange_press_level() {
    ui::ListBox list = list_box(PressLevelList);
    const int selected = list.selection();
    const std::intptr_t level = selected < 0 ? -1 : list.item_data(selected);
    const bool press = level > 0;
    for (int id : {PartialDrawsCheck, NoPressRetreatsCheck, NoPressAdjustmentsCheck, NoPressBeforeDeadlinesCheck}) {
        enable(id, press);
    }
    const bool press_time = press && is_checked(NoPressBeforeDeadlinesCheck);
    enable(PressSecondsEdit, press_time);
    enable(PressSecondsLabel, press_time);
}

// Unchecking Allow Admin Messages only disables Server Admin Messages; on_new_game then ANDs the
// two together.
void GameSetupDialog::on_allow_admin_messages() {
    enable(ServerAdminMessagesCheck, is_checked(AllowAdminMessagesCheck));
}

// The first press level is selected and the press rule rerun, so whether the press boxes end up
// enabled depends on that level's number.
void GameSetupDialog::on_real_time_settings() {
    list_box(PressLevelList).set_selection(0);
    on_selchange_press_level();

    // The box is set without going through on_deadline_box, so its edit and label are enabled
    // explicitly here. The same holds for each phase.
    set_checked(MovementDeadlinesCheck, true);
    set_text(MovementSecondsEdit, "300");
    enable(MovementSecondsEdit);
    enable(MovementSecondsLabel);

    set_checked(RetreatDeadlinesCheck, true);
    set_text(RetreatSecondsEdit, "120");
    enable(RetreatSecondsEdit);
    enable(RetreatSecondsLabel);

    set_checked(AdjustmentDeadlinesCheck, true);
    set_text(AdjustmentSecondsEdit, "180");
    enable(AdjustmentSecondsEdit);
    enable(AdjustmentSecondsLabel);

    set_checked(DeadlineStopsCheck, true);
    enable(DeadlineStopsCheck);

    // The press options are unchecked. Their enabled state stays as the press rule above left it.
    for (int id : {AnyOrdersCheck, PartialDrawsCheck, NoPressRetreatsCheck, NoPressAdjustmentsCheck,
                   NoPressBeforeDeadlinesCheck}) {
        set_checked(id, false);
    }
    enable(PressSecondsEdit, false);

    set_checked(AllowAdminMessagesCheck, true);
    set_checked(ServerAdminMessagesCheck, true);
    enable(ServerAdminMessagesCheck);

    set_checked(ShowPowerAssignmentsCheck, true);
    set_checked(LogAllMessagesCheck, true);
}

// An unchecked box gives on false and seconds -1 and counts as valid. A checked box is valid only
// with 1 to 8191 seconds. Otherwise the typed text is logged and false is returned, leaving on
// true and seconds the value read.
bool GameSetupDialog::read_deadline(int box, int edit, bool& on, std::int32_t& seconds) {
    if (!is_checked(box)) {
        on = false;
        seconds = -1;
        return true;
    }
    on = true;
    const std::string typed = text(edit);
    seconds = leading_integer(typed);
    if (seconds > 0 && seconds <= MAX_DEADLINE_SECONDS) return true;
    log_error("Illegal deadline setting - %s", typed.c_str());
    return false;
}

// The settings are written into server.settings as they are read, before any check. An attempt
// that is refused still leaves them partly changed, and the next New Game overwrites them.
void GameSetupDialog::on_new_game() {
    ui::ListBox variants = list_box(VariantList);
    ui::ListBox levels = list_box(PressLevelList);
    if (variants.selection() < 0 || levels.selection() < 0) {
        ui::message_box("You must select a Variant and a Press Level", ui::Buttons::Ok, this);
        return;
    }
    ServerSettings& s = server.settings;
    s.variant_name = variants.text(variants.selection());
    s.press_level = static_cast<std::int32_t>(levels.item_data(levels.selection()));

    // Every deadline is read (and an invalid one logged) even when an earlier one is invalid.
    bool valid =
        read_deadline(MovementDeadlinesCheck, MovementSecondsEdit, s.movement_deadline_on, s.movement_deadline_seconds);
    // &= rather than && keeps every later read running, so each invalid deadline gets its own log
    // line.
    valid &=
        read_deadline(RetreatDeadlinesCheck, RetreatSecondsEdit, s.retreat_deadline_on, s.retreat_deadline_seconds);
    valid &= read_deadline(AdjustmentDeadlinesCheck, AdjustmentSecondsEdit, s.adjustment_deadline_on,
                           s.adjustment_deadline_seconds);
    // A box checked while a phase deadline was on still counts as off once no phase deadline is
    // checked.
    s.deadline_stops_on_disconnection =
        is_checked(DeadlineStopsCheck) && (s.movement_deadline_on || s.retreat_deadline_on || s.adjustment_deadline_on);

    s.allow_any_orders = is_checked(AnyOrdersCheck);
    s.allow_partial_draws = is_checked(PartialDrawsCheck);
    s.no_press_during_retreats = is_checked(NoPressRetreatsCheck);
    s.no_press_during_adjustments = is_checked(NoPressAdjustmentsCheck);
    valid &= read_deadline(NoPressBeforeDeadlinesCheck, PressSecondsEdit, s.no_press_before_deadline_on,
                           s.no_press_before_deadline_seconds);

    s.allow_admin_messages = is_checked(AllowAdminMessagesCheck);
    // Server Admin Messages counts only together with Allow Admin Messages.
    s.server_admin_messages = is_checked(ServerAdminMessagesCheck) && s.allow_admin_messages;

    s.server_port = leading_integer(text(PortEdit));
    s.show_power_assignments = is_checked(ShowPowerAssignmentsCheck);
    s.log_all_messages = is_checked(LogAllMessagesCheck);

    // The port is checked after every other field has been written.
    if (s.server_port < 1 || s.server_port > MAX_PORT) {
        ui::message_box("The Port Number must be between 1 and 65535", ui::Buttons::Ok, this);
        return;
    }
    // An invalid deadline keeps the dialog open, with only the log line to show why; no message
    // box is raised.
    if (valid) end(ui::kIdOk);
}

}  // namespace arbitrix
