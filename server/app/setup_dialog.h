// The game setup dialog: the one place where a run is configured. The status dialog's start-up runs it
// modally before anything else; New Game stores every setting (server_state.h: server.settings) and ends it
// with ui::kIdOk once the deadlines are valid; Exit, Escape and the close box end it with ui::kIdCancel.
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

#include "ui.h"

namespace arbitrix {

// The press levels file, in the working directory: one level per line, its leading integer the level.
inline constexpr const char* PRESS_LEVELS_FILE = "levels.txt";

// Dialog resource 103.
const ui::DialogResource& game_setup_resource();

class GameSetupDialog : public ui::Dialog {
public:
    // Control ids.
    static constexpr int ServerAdminMessagesCheck = 1035;
    static constexpr int AllowAdminMessagesCheck = 1034;
    static constexpr int DeadlineStopsCheck = 1033;
    static constexpr int LogAllMessagesCheck = 1023;
    static constexpr int RetreatSecondsLabel = 1020;
    static constexpr int PressSecondsLabel = 1022;
    static constexpr int MovementSecondsLabel = 1019;
    static constexpr int AdjustmentSecondsLabel = 1021;
    static constexpr int VariantList = 1015;
    static constexpr int PressLevelList = 1002;
    static constexpr int RetreatSecondsEdit = 1007;
    static constexpr int PortEdit = 1016;
    static constexpr int PressSecondsEdit = 1014;
    static constexpr int MovementSecondsEdit = 1006;
    static constexpr int AdjustmentSecondsEdit = 1008;
    static constexpr int ShowPowerAssignmentsCheck = 1018;
    static constexpr int RetreatDeadlinesCheck = 1004;
    static constexpr int PartialDrawsCheck = 1010;
    static constexpr int NoPressRetreatsCheck = 1011;
    static constexpr int NoPressAdjustmentsCheck = 1012;
    static constexpr int NoPressBeforeDeadlinesCheck = 1013;
    static constexpr int MovementDeadlinesCheck = 1003;
    static constexpr int AnyOrdersCheck = 1009;
    static constexpr int AdjustmentDeadlinesCheck = 1005;
    static constexpr int RealTimeSettingsButton = 1031;
    static constexpr int NewGameButton = 1000;
    static constexpr int LoadGameButton = 1001;
    static constexpr int ExitButton = 1017;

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
    void on_movement_deadlines();
    void on_retreat_deadlines();
    void on_adjustment_deadlines();
    void on_deadline_box(int box, int edit, int label);
    void on_no_press_before_deadlines();
    void on_selchange_press_level();
    void on_real_time_settings();
    void on_allow_admin_messages();

    // Reads one deadline: unchecked gives on false and -1 seconds; checked, the edit's number, valid
    // from 1 to 8191 (an invalid one is logged).
    bool read_deadline(int box, int edit, bool& on, std::int32_t& seconds);
};

}  // namespace arbitrix

#endif
