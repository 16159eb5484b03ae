// The game setup dialog: the one place where a run is configured. The status dialog's start-up runs it
// modally before anything else; New Game stores every setting (server.settings, by the rows of
// settings.h) and ends it with ui::kIdOk once the deadlines are valid; Exit, Escape and the close box
// end it with ui::kIdCancel.
//
//     GameSetupDialog setup;
//     if (setup.run_modal() != ui::kIdOk) { /* leave the program */ }
//
// The variant list shows the variants of the "variants" folder of the working directory (the standard
// variant preselected), the press-level list the lines of "levels.txt" there. GUI thread only.
#ifndef ARBITRIX_APP_SETUP_DIALOG_H
#define ARBITRIX_APP_SETUP_DIALOG_H

#include <cstdint>
#include <string>

#include "settings.h"
#include "ui.h"

namespace arbitrix {

// The press levels file, in the working directory: one level per line, its leading integer the level.
inline constexpr const char* PRESS_LEVELS_FILE = "levels.txt";

// Dialog resource 103.
const ui::DialogResource& game_setup_resource();

class GameSetupDialog : public ui::Dialog {
public:
    // Control ids: the two lists and the buttons; the setting controls are their rows' (settings.h),
    // those the tests name given here.
    static constexpr int VariantList = 1015;
    static constexpr int PressLevelList = 1002;
    static constexpr int RealTimeSettingsButton = 1031;
    static constexpr int NewGameButton = 1000;
    static constexpr int LoadGameButton = 1001;
    static constexpr int ExitButton = 1017;
    static constexpr int MovementDeadlinesCheck = setting_row(&ServerSettings::movement_deadline_on).control;
    static constexpr int MovementSecondsEdit = setting_row(&ServerSettings::movement_deadline_on).edit;
    static constexpr int RetreatDeadlinesCheck = setting_row(&ServerSettings::retreat_deadline_on).control;
    static constexpr int AdjustmentDeadlinesCheck = setting_row(&ServerSettings::adjustment_deadline_on).control;
    static constexpr int DeadlineStopsCheck = setting_row(&ServerSettings::deadline_stops_on_disconnection).control;
    static constexpr int NoPressBeforeDeadlinesCheck =
        setting_row(&ServerSettings::no_press_before_deadline_on).control;
    static constexpr int PressSecondsEdit = setting_row(&ServerSettings::no_press_before_deadline_on).edit;
    static constexpr int AllowAdminMessagesCheck = setting_row(&ServerSettings::allow_admin_messages).control;
    static constexpr int ServerAdminMessagesCheck = setting_row(&ServerSettings::server_admin_messages).control;
    static constexpr int PortEdit = setting_row(&ServerSettings::server_port).edit;
    static constexpr int ShowPowerAssignmentsCheck = setting_row(&ServerSettings::show_power_assignments).control;
    static constexpr int LogAllMessagesCheck = setting_row(&ServerSettings::log_all_messages).control;

    explicit GameSetupDialog(ui::Dialog* parent = nullptr);
    ~GameSetupDialog() override;

    void on_init() override;

private:
    void fill_variant_list();
    void fill_press_level_list();
    void apply_defaults();

    void on_exit();
    void on_load_game();
    void on_new_game();
    // A click on the box of a deadline row (its edit and label follow it) or of a row that drives the
    // enabling of others.
    void on_setting_box(const SettingRow& row);
    void on_selchange_press_level();
    void on_real_time_settings();

    // Whether the rule holds for the controls as they are now.
    bool rule_holds(SettingEnable rule);
    // Enables the check boxes of the rows that follow the rule as it now holds, and their edits and
    // labels while checked too.
    void refresh(SettingEnable rule);

    // Reads one deadline row: unchecked gives on false and -1 seconds; checked, the edit's number,
    // valid within the row's bounds (an invalid one is logged with the row's error).
    bool read_deadline(const SettingRow& row, bool& on, std::int32_t& seconds);
};

}  // namespace arbitrix

#endif
