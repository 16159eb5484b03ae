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

constexpr int bottom(const ui::Rect& r) { return r.y + r.height; }
constexpr int right(const ui::Rect& r) { return r.x + r.width; }

// The layout, in dialog units. Below the lists' frames the frames of the setting rows stand in bands,
// one under the other; a band is one frame across the dialog, or frames side by side, each but the last
// as wide as its rows and the last to the dialog's right margin, all as tall as the tallest. In a
// frame the rows stand in its columns, each row under the ones before it in its column; a frame is as
// tall as its lowest control needs. The buttons stand under the last band, and the dialog ends under
// them.
constexpr int DIALOG_WIDTH = 331;
constexpr int MARGIN = 7;  // from the dialog's edges; between frames side by side
// The frames of the variant and the press lists.
constexpr ui::Rect VARIANT_FRAME{7, 7, 155, 78};
constexpr ui::Rect PRESS_FRAME{169, 7, 155, 78};
constexpr int FRAME_GAP = 2;    // between bands
constexpr int FRAME_RIGHT = 5;  // from the right end of its rows to its right edge, for a frame beside another
constexpr int LINE = 15;        // from one line of check boxes to the next
constexpr int CHECK_HEIGHT = 10;
constexpr int EDIT_WIDTH = 40;
constexpr int EDIT_HEIGHT = 14;
constexpr int LABEL_HEIGHT = 8;
constexpr int SECONDS_WIDTH = 28;
constexpr int LABEL_BELOW_EDIT = 3;  // a label's top under its edit's, for the text to sit on one line
constexpr int EDIT_BELOW_BOX = 3;    // a deadline's edit under its box
constexpr int SECONDS_GAP = 5;       // between a deadline's edit and its "seconds"
constexpr int LABEL_GAP = 6;         // between a number's label and its edit
constexpr int BUTTONS_GAP = 4;       // from the last band to the buttons
constexpr int BUTTON_HEIGHT = 14;
constexpr int MAX_COLUMNS = 3;

// The frames of the setting rows, in the order of their groups, each shown before its first row:
// its title, whether it shares the band of the frame before it, where its columns start from its left
// edge, how far under its top edge (its title) its first line stands, and how far under its lowest
// control its lower edge is.
struct Frame {
    SettingGroup group;
    const char* title;
    bool beside_previous;
    int columns[MAX_COLUMNS];
    int top = 9;
    int bottom = 3;
};
constexpr Frame setting_frames[] = {
    {SettingGroup::deadlines, "Deadlines", false, {6, 122, 228}, 9, 5},
    {SettingGroup::game_options, "Game Options", false, {6, 98, 214}, 9, 3},
    {SettingGroup::tcp_ip, "TCP/IP Setup", false, {6}, 10, 3},
    {SettingGroup::server_options, "Server Options", true, {4, 137}, 10, 3},
};

// Two controls the dialog has always drawn a unit off the rule (the retreat deadline's "seconds" one
// unit nearer its edit than the other deadlines', "Log all Messages" one unit above "Show Power
// Assignments"): kept where they stand.
struct Offset {
    int control;
    int dx, dy;
};
constexpr Offset drawn_offsets[] = {{1020, -1, 0}, {1023, 0, -1}};

ui::Rect offset(ui::Rect r, int control) {
    for (const Offset& o : drawn_offsets) {
        if (o.control == control) return {r.x + o.dx, r.y + o.dy, r.width, r.height};
    }
    return r;
}

// A frame for every group in order, each with rows, and every row in a column its frame has.
constexpr bool frames_fit() {
    for (std::size_t i = 0; i < std::size(setting_frames); ++i) {
        if (setting_frames[i].group != static_cast<SettingGroup>(i)) return false;
        if (std::ranges::find(setting_rows, setting_frames[i].group, &SettingRow::group) == std::end(setting_rows)) {
            return false;
        }
    }
    for (const SettingRow& row : setting_rows) {
        const auto group = static_cast<std::size_t>(row.group);
        if (group >= std::size(setting_frames) || row.column >= MAX_COLUMNS) return false;
        if (row.column > 0 && setting_frames[group].columns[row.column] == 0) return false;
    }
    return !setting_frames[0].beside_previous;
}
static_assert(frames_fit());

// Where a row's controls stand: its check box or label, its edit, its "seconds" label.
struct RowPlaces {
    ui::Rect box, edit, seconds;
};

struct Layout {
    ui::Rect frames[std::size(setting_frames)];
    RowPlaces rows[std::size(setting_rows)];
    int buttons_y = 0;
    int height = 0;
};

// The places of a row whose line starts at (x, y).
RowPlaces place_row(const SettingRow& row, int x, int y) {
    RowPlaces p;
    switch (row.kind) {
        case SettingKind::check:
            p.box = {x, y, row.width, CHECK_HEIGHT};
            break;
        case SettingKind::deadline:
            p.box = {x, y, row.width, CHECK_HEIGHT};
            p.edit = {x, y + CHECK_HEIGHT + EDIT_BELOW_BOX, EDIT_WIDTH, EDIT_HEIGHT};
            p.seconds = {right(p.edit) + SECONDS_GAP, p.edit.y + LABEL_BELOW_EDIT, SECONDS_WIDTH, LABEL_HEIGHT};
            break;
        case SettingKind::number:
            // The edit centred on the line of check boxes, its label on the left.
            p.edit = {x + row.width + LABEL_GAP, y - (EDIT_HEIGHT - CHECK_HEIGHT) / 2, EDIT_WIDTH, EDIT_HEIGHT};
            p.box = {x, p.edit.y + LABEL_BELOW_EDIT, row.width, LABEL_HEIGHT};
            break;
    }
    return p;
}

// The lines a row takes in its column: a deadline's edit stands under its box.
int lines_of(const SettingRow& row) { return row.kind == SettingKind::deadline ? 2 : 1; }

Layout lay_out() {
    Layout layout;
    int band_top = std::max(bottom(VARIANT_FRAME), bottom(PRESS_FRAME)) + FRAME_GAP;
    int band_bottom = band_top;
    std::size_t band_first = 0;
    // Sets the height of the band's frames to the tallest's.
    auto close_band = [&](std::size_t end) {
        for (std::size_t f = band_first; f < end; ++f) layout.frames[f].height = band_bottom - band_top;
    };
    for (std::size_t f = 0; f < std::size(setting_frames); ++f) {
        ui::Rect& frame = layout.frames[f];
        if (f == 0 || !setting_frames[f].beside_previous) {
            if (f > 0) {
                close_band(f);
                band_top = band_bottom + FRAME_GAP;
            }
            band_first = f;
            band_bottom = band_top;
            frame.x = MARGIN;
        } else {
            frame.x = right(layout.frames[f - 1]) + MARGIN;
        }
        frame.y = band_top;
        int lines[MAX_COLUMNS] = {};
        int rows_right = frame.x;
        int rows_bottom = frame.y;
        for (std::size_t i = 0; i < std::size(setting_rows); ++i) {
            const SettingRow& row = setting_rows[i];
            if (row.group != setting_frames[f].group) continue;
            const int x = frame.x + setting_frames[f].columns[row.column];
            const int y = frame.y + setting_frames[f].top + LINE * lines[row.column];
            lines[row.column] += lines_of(row);
            RowPlaces& p = layout.rows[i];
            p = place_row(row, x, y);
            p.box = offset(p.box, row.control);
            p.seconds = offset(p.seconds, row.seconds_label);
            for (const ui::Rect& r : {p.box, p.edit, p.seconds}) {
                if (r.width == 0) continue;
                rows_right = std::max(rows_right, right(r));
                rows_bottom = std::max(rows_bottom, bottom(r));
            }
        }
        const bool last_of_band = f + 1 == std::size(setting_frames) || !setting_frames[f + 1].beside_previous;
        frame.width = (last_of_band ? DIALOG_WIDTH - MARGIN : rows_right + FRAME_RIGHT) - frame.x;
        band_bottom = std::max(band_bottom, rows_bottom + setting_frames[f].bottom);
    }
    close_band(std::size(setting_frames));
    layout.buttons_y = band_bottom + BUTTONS_GAP;
    layout.height = layout.buttons_y + BUTTON_HEIGHT + MARGIN;
    return layout;
}

ui::DialogResource make_resource() {
    const Layout layout = lay_out();
    ui::DialogResource r;
    r.title = "Arbitrix - Game Setup";
    r.width = DIALOG_WIDTH;
    r.height = layout.height;
    r.font_face = "MS Sans Serif";
    r.font_points = 8;
    r.controls = {
        {ui::kIdStatic, ControlKind::GroupBox, "Variant", VARIANT_FRAME},
        {D::VariantList, ControlKind::ListBox, "", {12, 16, 145, 64}, ui::kSorted | ui::kVScroll},
        {ui::kIdStatic, ControlKind::GroupBox, "Press", PRESS_FRAME},
        {D::PressLevelList, ControlKind::ListBox, "", {174, 16, 145, 64}, ui::kVScroll},
    };
    std::size_t frame = std::size(setting_frames);
    for (std::size_t i = 0; i < std::size(setting_rows); ++i) {
        const SettingRow& row = setting_rows[i];
        const RowPlaces& p = layout.rows[i];
        if (frame != static_cast<std::size_t>(row.group)) {
            frame = static_cast<std::size_t>(row.group);
            r.controls.push_back(
                {ui::kIdStatic, ControlKind::GroupBox, setting_frames[frame].title, layout.frames[frame]});
        }
        switch (row.kind) {
            case SettingKind::check:
                r.controls.push_back({row.control, ControlKind::CheckBox, row.text, p.box});
                break;
            case SettingKind::deadline:
                r.controls.push_back({row.control, ControlKind::CheckBox, row.text, p.box});
                r.controls.push_back({row.edit, ControlKind::Edit, "", p.edit});
                r.controls.push_back({row.seconds_label, ControlKind::Static, "seconds", p.seconds});
                break;
            case SettingKind::number:
                r.controls.push_back({ui::kIdStatic, ControlKind::Static, row.text, p.box});
                r.controls.push_back({row.edit, ControlKind::Edit, "", p.edit});
                break;
        }
    }
    const int y = layout.buttons_y;
    r.controls.insert(
        r.controls.end(),
        {
            {D::RealTimeSettingsButton, ControlKind::PushButton, "&RealTime Settings", {18, y, 64, BUTTON_HEIGHT}},
            {D::NewGameButton, ControlKind::PushButton, "&New Game", {109, y, 50, BUTTON_HEIGHT}},
            {D::LoadGameButton, ControlKind::PushButton, "&Load Game", {186, y, 50, BUTTON_HEIGHT}, ui::kDisabled},
            {D::ExitButton, ControlKind::PushButton, "E&xit", {263, y, 50, BUTTON_HEIGHT}},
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

bool GameSetupDialog::read_deadline(const SettingRow& row, bool& on, std::int32_t& seconds) {
    if (!is_checked(row.control)) {
        on = false;
        seconds = -1;
        return true;
    }
    on = true;
    const std::string typed = text(row.edit);
    seconds = leading_integer(typed);
    if (row.accepts(seconds)) return true;
    log_error(row.error, typed.c_str());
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

    // Every deadline is read (and an invalid one logged) even when an earlier one is invalid; a number
    // outside its bounds is told once every row is read.
    bool valid = true;
    const SettingRow* refused = nullptr;
    for (const SettingRow& row : setting_rows) {
        switch (row.kind) {
            case SettingKind::check:
                s.*row.on = is_checked(row.control) && (!driven_by_rows(row.enable) || rule_holds(row.enable));
                break;
            case SettingKind::deadline:
                valid &= read_deadline(row, s.*row.on, s.*row.value);
                break;
            case SettingKind::number:
                s.*row.value = leading_integer(text(row.edit));
                if (refused == nullptr && !row.accepts(s.*row.value)) refused = &row;
                break;
        }
    }

    if (refused != nullptr) {
        ui::message_box(refused->error, ui::Buttons::Ok, this);
        return;
    }
    if (valid) end(ui::kIdOk);
}

}  // namespace arbitrix
