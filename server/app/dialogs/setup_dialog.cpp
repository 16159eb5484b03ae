#include "setup_dialog.h"

#include <algorithm>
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

constexpr std::int32_t MAX_DEADLINE_SECONDS = 8191;
constexpr std::int32_t MAX_PORT = 65535;

// The lists' and buttons' ids are none of the rows'.
constexpr bool own_ids_free() {
    for (int id : {D::VariantList, D::PressLevelList, D::RealTimeSettingsButton, D::NewGameButton, D::LoadGameButton,
                   D::ExitButton}) {
        for (const SettingRow& row : setting_rows) {
            if (id == row.control || id == row.edit || id == row.seconds_label) return false;
        }
    }
    return true;
}
static_assert(own_ids_free());

// The frames of the setting rows, each shown before its first row.
struct Frame {
    SettingGroup group;
    const char* title;
    ui::Rect rect;
};
constexpr Frame frames[] = {
    {SettingGroup::deadlines, "Deadlines", {7, 87, 317, 54}},
    {SettingGroup::game_options, "Game Options", {7, 143, 317, 52}},
    {SettingGroup::tcp_ip, "TCP/IP Setup", {7, 197, 97, 25}},
    {SettingGroup::server_options, "Server Options", {111, 197, 213, 25}},
};

ui::Rect rect_of(const SettingPlace& place) { return {place.x, place.y, place.width, place.height}; }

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
    };
    const Frame* frame = nullptr;
    for (const SettingRow& row : setting_rows) {
        if (frame == nullptr || frame->group != row.group) {
            frame = &*std::ranges::find(frames, row.group, &Frame::group);
            r.controls.push_back({ui::kIdStatic, ControlKind::GroupBox, frame->title, frame->rect});
        }
        switch (row.kind) {
            case SettingKind::check:
                r.controls.push_back({row.control, ControlKind::CheckBox, row.text, rect_of(row.place)});
                break;
            case SettingKind::deadline:
                r.controls.push_back({row.control, ControlKind::CheckBox, row.text, rect_of(row.place)});
                r.controls.push_back({row.edit, ControlKind::Edit, "", rect_of(row.edit_place)});
                r.controls.push_back(
                    {row.seconds_label, ControlKind::Static, "seconds", rect_of(row.seconds_label_place)});
                break;
            case SettingKind::number:
                r.controls.push_back({ui::kIdStatic, ControlKind::Static, row.text, rect_of(row.place)});
                r.controls.push_back({row.edit, ControlKind::Edit, "", rect_of(row.edit_place)});
                break;
        }
    }
    r.controls.insert(r.controls.end(),
                      {
                          {D::RealTimeSettingsButton, ControlKind::PushButton, "&RealTime Settings", {18, 226, 64, 14}},
                          {D::NewGameButton, ControlKind::PushButton, "&New Game", {109, 226, 50, 14}},
                          {D::LoadGameButton, ControlKind::PushButton, "&Load Game", {186, 226, 50, 14}, ui::kDisabled},
                          {D::ExitButton, ControlKind::PushButton, "E&xit", {263, 226, 50, 14}},
                      });
    return r;
}

// Whether the check boxes that follow a rule are enabled when the dialog opens: the deadline stop is,
// before any deadline box is checked; the press options wait for a press level, the server's admin
// messages for allowing them.
bool starts_enabled(SettingEnable rule) {
    return rule == SettingEnable::always || rule == SettingEnable::with_phase_deadline;
}

// A rule driven by other rows' boxes: a setting that follows it is on only together with one of them.
bool driven_by_rows(SettingEnable rule) {
    return rule == SettingEnable::with_phase_deadline || rule == SettingEnable::with_admin_messages;
}

void trim_right(std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
}

}  // namespace

const ui::DialogResource& game_setup_resource() {
    static const ui::DialogResource resource = make_resource();
    return resource;
}

GameSetupDialog::GameSetupDialog(ui::Dialog* parent) : ui::Dialog(game_setup_resource(), parent) {
    on_click(ExitButton, [this] { on_exit(); });
    on_click(LoadGameButton, [this] { on_load_game(); });
    on_click(NewGameButton, [this] { on_new_game(); });
    for (const SettingRow& row : setting_rows) {
        if (row.kind == SettingKind::deadline || row.drives != SettingEnable::always) {
            on_click(row.control, [this, &row] { on_setting_box(row); });
        }
    }
    on_selection_change(PressLevelList, [this] { on_selchange_press_level(); });
    on_click(RealTimeSettingsButton, [this] { on_real_time_settings(); });
}

GameSetupDialog::~GameSetupDialog() = default;

void GameSetupDialog::on_init() {
    fill_variant_list();
    fill_press_level_list();
    apply_defaults();
}

void GameSetupDialog::fill_variant_list() {
    ui::ListBox list = list_box(VariantList);
    for (const std::string& name : list_variants()) list.add_string(name);
    if (list.select_prefix("standard") < 0 && list.count() > 0) list.set_selection(0);
}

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

void GameSetupDialog::apply_defaults() {
    for (const SettingRow& row : setting_rows) {
        if (row.kind == SettingKind::number) {
            set_text(row.edit, row.starts_text);
            continue;
        }
        if (!starts_enabled(row.enable)) enable(row.control, false);
        if (row.kind == SettingKind::deadline) {
            enable(row.edit, false);
            enable(row.seconds_label, false);
        }
        if (row.starts_on) set_checked(row.control, true);
    }
}

void GameSetupDialog::on_exit() { on_cancel(); }

void GameSetupDialog::on_load_game() {}

bool GameSetupDialog::rule_holds(SettingEnable rule) {
    if (rule == SettingEnable::always) return true;
    if (rule == SettingEnable::with_press) {
        ui::ListBox list = list_box(PressLevelList);
        const int selected = list.selection();
        return (selected < 0 ? -1 : list.item_data(selected)) > 0;
    }
    for (const SettingRow& row : setting_rows) {
        if (row.drives == rule && is_checked(row.control)) return true;
    }
    return false;
}

void GameSetupDialog::refresh(SettingEnable rule) {
    const bool holds = rule_holds(rule);
    for (const SettingRow& row : setting_rows) {
        if (row.enable != rule) continue;
        enable(row.control, holds);
        if (row.kind != SettingKind::deadline) continue;
        const bool edit = holds && is_checked(row.control);
        enable(row.edit, edit);
        enable(row.seconds_label, edit);
    }
}

void GameSetupDialog::on_setting_box(const SettingRow& row) {
    if (row.kind == SettingKind::deadline) {
        const bool on = is_checked(row.control);
        enable(row.edit, on);
        enable(row.seconds_label, on);
    }
    if (row.drives != SettingEnable::always) refresh(row.drives);
}

void GameSetupDialog::on_selchange_press_level() { refresh(SettingEnable::with_press); }

void GameSetupDialog::on_real_time_settings() {
    list_box(PressLevelList).set_selection(0);
    on_selchange_press_level();

    for (const SettingRow& row : setting_rows) {
        if (row.real_time == SettingPreset::keep) continue;
        const bool on = row.real_time == SettingPreset::on;
        set_checked(row.control, on);
        if (row.kind != SettingKind::deadline) continue;
        if (on) {
            set_text(row.edit, row.real_time_text);
            enable(row.edit);
            enable(row.seconds_label);
        } else {
            // Unchecked: its edit is disabled, its label keeps what the press level gave it.
            enable(row.edit, false);
        }
    }
    for (const SettingRow& row : setting_rows) {
        if (row.real_time != SettingPreset::keep && row.drives != SettingEnable::always) refresh(row.drives);
    }
}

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
    bool valid = true;
    for (const SettingRow& row : setting_rows) {
        switch (row.kind) {
            case SettingKind::check:
                s.*row.on = is_checked(row.control) && (!driven_by_rows(row.enable) || rule_holds(row.enable));
                break;
            case SettingKind::deadline:
                valid &= read_deadline(row.control, row.edit, s.*row.on, s.*row.value);
                break;
            case SettingKind::number:
                s.*row.value = leading_integer(text(row.edit));
                break;
        }
    }

    if (s.server_port < 1 || s.server_port > MAX_PORT) {
        ui::message_box("The Port Number must be between 1 and 65535", ui::Buttons::Ok, this);
        return;
    }
    if (valid) end(ui::kIdOk);
}

}  // namespace arbitrix
