/*
 * Tests of the game setup dialog, run against files it reads from the working directory. Each test
 * gets a fresh folder holding a variants folder and a levels file, fresh logs and server state,
 * and a message-box hook that records each box's text and answers OK. run() queues the operator's
 * actions on the GUI loop, waits until the dialog is shown, performs them and ends a dialog still
 * running with kStillOpen, so run_modal always returns. The first tests check the resource built
 * from setting_rows (texts, tab order, layout, exact places). The rest check the filled lists,
 * enabling, deadline and port checks, what New Game writes to server.settings, cancelling and the
 * real-time preset, reading results from server.settings, the error log file and the recorded
 * boxes.
 */
#include "setup_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "logs.h"
#include "server_reset.h"
#include "server_state.h"
#include "ui_testing.h"
#include "variant_loader.h"

namespace arbitrix {
namespace {

namespace fs = std::filesystem;
using D = GameSetupDialog;

// What run() returns when the dialog was still open after the test's actions.
constexpr int kStillOpen = 77;

// Covers each parsing case the lists test: a line of blanks, which becomes an empty entry of level
// 0; trailing spaces and a tab, which are trimmed; a negative level; a large one; and a last line
// with no line break. StartsWithTheDefaults expects the entries "0 No press", "", "10 Peace and
// alliances", "-3 Odd", "8000 Free text" with item data 0, 0, 10, -3, 8000.
const char* const TEST_LEVELS = "0 No press\n  \n10 Peace and alliances   \t\n-3 Odd\n8000 Free text";

// One application object for the whole binary, destroyed at its end.
class UiEnvironment : public ::testing::Environment {
public:
    // A single Application exists before the first test and outlives the last, so every dialog in
    // the binary shares it.
    void SetUp() override { app_ = new ui::Application(); }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    ui::Application* app_ = nullptr;
};

// Registration runs during static initialisation, before main; gtest owns the environment it is
// given. The variable exists only for that side effect, hence [[maybe_unused]].
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

// Each test runs in a folder of its own holding a variants folder and levels.txt; logs go there too.
class SetupDialogTest : public ::testing::Test {
protected:
    // Taken once, before any test moves into its own folder, so TearDown can return here and the
    // screenshot lands beside the binary.
    static void SetUpTestSuite() { build_dir_ = fs::current_path(); }

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep concurrent runs of the binary, and the tests
        // within one run, out of each other's folders.
        dir_ = fs::temp_directory_path() / ("arbitrix_setup_" + std::to_string(::getpid()) + "_" + info->name());
        // Clears what an earlier run with the same process id and test name left behind, so the
        // folder starts empty.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / VARIANT_FOLDER);
        // The dialog finds the variants folder and the levels file relative to the working
        // directory, so the test must be standing in its folder.
        fs::current_path(dir_);
        // Follows the folder change so the logs start fresh in the test's own folder;
        // ShippedDataAndScreenshot instead passes the folder explicitly before it moves away.
        reset_logs();
        reset_server_state();
        // "standard" is the name the dialog preselects; "a.b" and "Standard_Old" put a dot and
        // mixed case into the sorted list.
        for (const char* name : {"standard", "small", "a.b", "Standard_Old"}) add_variant(name);
        write(PRESS_LEVELS_FILE, TEST_LEVELS);
        boxes_.clear();
        // Every message box returns OK at once, so none blocks the modal loop, and its text is
        // kept for comparison.
        ui::testing::set_message_box_hook([this](const std::string& text, ui::Buttons) {
            boxes_.push_back(text);
            return ui::kIdOk;
        });
    }
    void TearDown() override {
        // The hook captures this fixture; clearing it keeps a later box from writing into a
        // destroyed boxes_.
        ui::testing::set_message_box_hook({});
        // Logs are closed and the working directory left before the folder is removed, since the
        // folder cannot be deleted while it is still in use; the error_code overload keeps a
        // failed removal from throwing out of TearDown.
        close_logs();
        reset_server_state();
        fs::current_path(build_dir_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static void write(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    // The file's content is not read by any assertion here; the tests check only which names the
    // variant list shows.
    static void add_variant(const std::string& name) { write(variant_file_path(name, ".mdf"), "MDF\n"); }
    // Closes the logs first so everything written so far is in the file; a missing file reads as
    // the empty string, which is how the tests say "nothing logged".
    static std::string error_log() {
        close_logs();
        std::ifstream in(ERROR_LOG_FILE, std::ios::binary);
        std::ostringstream out;
        if (in) out << in.rdbuf();
        return out.str();
    }

    // Runs the dialog modally; act runs once it is on screen, as the operator. Returns the dialog's
    // result, or kStillOpen when act left it open.
    static int run(D& d, const std::function<void(D&)>& act) {
        // later runs the lambda from inside run_modal's loop, so the references to d and act stay
        // valid for the whole call; run_until first waits until the window is actually shown.
        ui::testing::later([&] {
            ASSERT_TRUE(ui::testing::run_until([&] { return d.shown(); }));
            act(d);
            // Ends a dialog the actions left open with a result no button gives, so a test can
            // tell "still open" from kIdOk and kIdCancel.
            if (d.running()) d.end(kStillOpen);
        });
        // Blocks until the dialog ends, by a button or by the queued lambda.
        return d.run_modal();
    }
    // Types the operator's text into an edit (the layer has no keystroke helper for edits).
    static void type(D& d, int id, const std::string& text) { d.set_text(id, text); }

    // Entries in the list's own order, which for the sorted variant list is the sorted order.
    static std::vector<std::string> entries(D& d, int id) {
        std::vector<std::string> out;
        ui::ListBox list = d.list_box(id);
        for (int i = 0; i < list.count(); ++i) out.push_back(list.text(i));
        return out;
    }
    static std::string selected(D& d, int id) {
        ui::ListBox list = d.list_box(id);
        return list.selection() < 0 ? "<none>" : list.text(list.selection());
    }
    // Finds an entry by its item data, the level read from its line, not by its position; the
    // first match wins, so level 0 gives index 0 although the blank line also carries 0. -1 when
    // no entry has the level.
    static int level_index(D& d, std::intptr_t level) {
        ui::ListBox list = d.list_box(D::PressLevelList);
        for (int i = 0; i < list.count(); ++i) {
            if (list.item_data(i) == level) return i;
        }
        return -1;
    }

    static fs::path build_dir_;
    fs::path dir_;
    std::vector<std::string> boxes_;
};

fs::path SetupDialogTest::build_dir_;

// Checks the resource's title, width and font and the captions of every control with text, on a
// dialog that is constructed but never run.
TEST_F(SetupDialogTest, ControlsAndTextsOfTheResource) {
    const ui::DialogResource& r = game_setup_resource();
    EXPECT_EQ(r.title, "Arbitrix - Game Setup");
    EXPECT_EQ(r.width, 331);
    EXPECT_EQ(r.font_face, "MS Sans Serif");
    EXPECT_EQ(r.font_points, 8);

    const std::vector<std::pair<int, const char*>> texts = {
        {1003, "Movement Deadlines"},
        {1019, "seconds"},
        {1004, "Retreat Deadlines"},
        {1020, "seconds"},
        {1005, "Adjustment Deadlines"},
        {1021, "seconds"},
        {1033, "Deadline Stops on Disconnection"},
        {1009, "Any Orders Accepted"},
        {1010, "Partial Draws Allowed"},
        {1034, "Allow Admin Messages"},
        {1011, "No Press During Retreats"},
        {1012, "No Press During Adjustments"},
        {1035, "Server Generates Admin Messages"},
        {1013, "No Press Before Deadlines"},
        {1022, "seconds"},
        {1018, "Show Power Assignments"},
        {1023, "Log all Messages"},
        {1031, "&RealTime Settings"},
        {1000, "&New Game"},
        {1001, "&Load Game"},
        {1017, "E&xit"},
    };
    D d;
    EXPECT_EQ(d.title(), "Arbitrix - Game Setup");
    for (const auto& [id, text] : texts) EXPECT_EQ(d.text(id), text) << id;
    // The two lists and the edits carry no text, so only their presence is checked.
    for (int id : {1015, 1002, 1006, 1007, 1008, 1014, 1016}) EXPECT_TRUE(d.has_control(id)) << id;
    // Load Game is disabled already by the resource, before on_init runs.
    EXPECT_FALSE(d.is_enabled(D::LoadGameButton));
    // Group boxes and labels carry their captions; the port label sits left of the port edit.
    std::vector<std::string> captions;
    for (const ui::ControlResource& c : r.controls) {
        // kIdStatic marks the controls without an id of their own: the frames and the port's
        // label, listed in resource order.
        if (c.id == ui::kIdStatic) captions.push_back(c.text);
    }
    EXPECT_EQ(captions, (std::vector<std::string>{"Variant", "Press", "Deadlines", "Game Options", "TCP/IP Setup",
                                                  "Port Number", "Server Options"}));
}

// Builds the expected control list from setting_rows the same way the resource is meant to be laid
// out, then compares it entry by entry.
TEST_F(SetupDialogTest, EveryControlInTabOrder) {
    // The resource's order is the tab order: the lists in their frames, then the setting rows' controls
    // in row order, each frame before its first row, then the buttons; ids, kinds, texts and styles.
    using K = ui::ControlKind;
    struct Expected {
        int id;
        K kind;
        std::string text;
        unsigned style = ui::kNone;
    };
    std::vector<Expected> expected = {
        {ui::kIdStatic, K::GroupBox, "Variant"},
        {1015, K::ListBox, "", ui::kSorted | ui::kVScroll},
        {ui::kIdStatic, K::GroupBox, "Press"},
        {1002, K::ListBox, "", ui::kVScroll},
    };
    // Indexed by the SettingGroup value, so this array's order must match the enum's order.
    const char* const titles[] = {"Deadlines", "Game Options", "TCP/IP Setup", "Server Options"};
    const SettingRow* previous = nullptr;
    for (const SettingRow& row : setting_rows) {
        // A frame is added whenever the group changes from the row before, so the rows of one
        // group must stand together in setting_rows or a second frame of the same title is
        // expected.
        if (previous == nullptr || previous->group != row.group) {
            expected.push_back({ui::kIdStatic, K::GroupBox, titles[static_cast<int>(row.group)]});
        }
        previous = &row;
        // A number row has a label with no id followed by its edit; check and deadline rows have a
        // check box under their own id.
        if (row.kind == SettingKind::number) {
            expected.push_back({ui::kIdStatic, K::Static, row.text});
        } else {
            expected.push_back({row.control, K::CheckBox, row.text});
        }
        // Deadline and number rows own an edit; only deadline rows add the "seconds" label after
        // it.
        if (row.kind != SettingKind::check) expected.push_back({row.edit, K::Edit, ""});
        if (row.kind == SettingKind::deadline) expected.push_back({row.seconds_label, K::Static, "seconds"});
    }
    expected.insert(expected.end(), {{1031, K::PushButton, "&RealTime Settings"},
                                     {1000, K::PushButton, "&New Game"},
                                     {1001, K::PushButton, "&Load Game", ui::kDisabled},
                                     {1017, K::PushButton, "E&xit"}});
    const std::vector<ui::ControlResource>& controls = game_setup_resource().controls;
    // Asserted rather than expected, so the loop below never indexes past either vector.
    ASSERT_EQ(controls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(controls[i].id, expected[i].id);
        EXPECT_EQ(controls[i].kind, expected[i].kind);
        EXPECT_EQ(controls[i].text, expected[i].text);
        EXPECT_EQ(controls[i].style, expected[i].style);
    }
}

TEST_F(SetupDialogTest, TheRowsLayOutTheFrames) {
    // Where the rows put the controls: each inside the frame shown before it, none over another, the
    // frames inside the dialog and apart, the buttons on one line under the last frame and the dialog
    // ending under them; in a frame, a column's controls start at one x, each row under the ones
    // before it in its column, a deadline's edit under its box with the label beside it, the port's
    // edit beside its label. The lists and the buttons keep their places.
    const ui::DialogResource& r = game_setup_resource();
    const std::vector<ui::ControlResource>& controls = r.controls;
    // Strictly inside: a control touching its frame's border fails.
    auto inside = [](const ui::Rect& in, const ui::Rect& out) {
        return in.x > out.x && in.y > out.y && in.x + in.width < out.x + out.width &&
               in.y + in.height < out.y + out.height;
    };
    // Apart when separated along either axis; shared edges count as apart.
    auto apart = [](const ui::Rect& a, const ui::Rect& b) {
        return a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
    };
    // Reports a missing id and returns an empty rect so the rest of the test still runs.
    auto place = [&](int id) {
        for (const ui::ControlResource& c : controls) {
            if (c.id == id) return c.rect;
        }
        ADD_FAILURE() << "no control " << id;
        return ui::Rect{};
    };
    const ui::Rect dialog{0, 0, r.width, r.height};

    std::vector<ui::Rect> frames;
    std::vector<ui::Rect> others;
    const ui::Rect* frame = nullptr;
    // Each group box becomes the current frame; every later control that is not a button must lie
    // inside the current frame.
    for (const ui::ControlResource& c : controls) {
        SCOPED_TRACE(c.text + " " + std::to_string(c.id));
        if (c.kind == ui::ControlKind::GroupBox) {
            EXPECT_TRUE(inside(c.rect, dialog));
            for (const ui::Rect& other : frames) EXPECT_TRUE(apart(c.rect, other));
            frames.push_back(c.rect);
            // Taken after the push, because push_back may move the rects already stored and leave
            // an older pointer dangling.
            frame = &frames.back();
            continue;
        }
        if (c.kind == ui::ControlKind::PushButton) {
            // The last control in the resource is a button, so all buttons share its line; with
            // the table's values 226 + 14 + 7 = 247, the dialog height.
            EXPECT_EQ(c.rect.y, controls.back().rect.y);
            for (const ui::Rect& f : frames) EXPECT_GT(c.rect.y, f.y + f.height);
            EXPECT_EQ(c.rect.y + c.rect.height + 7, r.height);
        } else {
            ASSERT_NE(frame, nullptr);
            EXPECT_TRUE(inside(c.rect, *frame)) << frame->x << "," << frame->y;
        }
        for (const ui::Rect& other : others) EXPECT_TRUE(apart(c.rect, other));
        others.push_back(c.rect);
    }
    // The Variant and Press frames plus the four setting groups.
    EXPECT_EQ(frames.size(), 6u);

    // Columns and lines, by frame.
    struct Column {
        SettingGroup group;
        int column;
        int x;
        int bottom;
    };
    std::vector<Column> columns;
    for (const SettingRow& row : setting_rows) {
        SCOPED_TRACE(row.text);
        // The row's first control: its check box, or the label before its edit (it has no id).
        std::vector<ui::Rect> own;
        // The number row's label has no id, so it is found as the control just before its edit;
        // the begin check keeps std::prev valid.
        if (row.kind == SettingKind::number) {
            const auto edit = std::ranges::find(controls, row.edit, &ui::ControlResource::id);
            ASSERT_TRUE(edit != controls.begin() && edit != controls.end());
            EXPECT_EQ(std::prev(edit)->text, row.text);
            own = {std::prev(edit)->rect, edit->rect};
        } else {
            own = {place(row.control)};
            if (row.kind == SettingKind::deadline) own.insert(own.end(), {place(row.edit), place(row.seconds_label)});
        }
        const ui::Rect& lead = own[0];
        // The row's width field sets the width of its leading control.
        EXPECT_EQ(lead.width, row.width);
        if (row.kind != SettingKind::check) {
            const ui::Rect& edit = own[1];
            // For a number row the label is left of the edit; for a deadline row the edit is left
            // of the seconds label and sits under the box at its x. From the places table: box
            // 1003 at {13,96,83,10}, edit 1006 at {13,109,40,14} (109 > 96+10), label 1019 at
            // {58,112,28,8} (58 > 13+40, and 112 falls within 109..123).
            const ui::Rect& beside = row.kind == SettingKind::number ? lead : own[2];
            const ui::Rect& left = row.kind == SettingKind::number ? lead : edit;
            const ui::Rect& right = row.kind == SettingKind::number ? edit : own[2];
            // A label on the edit's line, the one left of the other.
            EXPECT_GT(beside.y + beside.height, edit.y);
            EXPECT_LT(beside.y, edit.y + edit.height);
            EXPECT_GT(right.x, left.x + left.width);
            if (row.kind == SettingKind::deadline) {
                EXPECT_EQ(edit.x, lead.x);
                EXPECT_GT(edit.y, lead.y + lead.height);
            }
        }
        // The vertical span of all of the row's controls, used to stack rows in a column.
        int top = lead.y;
        int bottom = lead.y + lead.height;
        for (const ui::Rect& c : own) {
            top = std::min(top, c.y);
            bottom = std::max(bottom, c.y + c.height);
        }
        auto same = std::ranges::find_if(
            columns, [&](const Column& c) { return c.group == row.group && c.column == row.column; });
        // The first row of a column sets its x; each later row must share it and start below the
        // previous row's bottom, e.g. 1033 at y 126 below the movement row's edit ending at 109+14
        // = 123.
        if (same == columns.end()) {
            columns.push_back({row.group, row.column, lead.x, bottom});
        } else {
            EXPECT_EQ(lead.x, same->x);
            EXPECT_GT(top, same->bottom);
            same->bottom = bottom;
        }
    }
    // Left to right by column in each frame.
    for (const Column& a : columns) {
        for (const Column& b : columns) {
            if (a.group == b.group && a.column < b.column) {
                EXPECT_LT(a.x, b.x);
            }
        }
    }

    EXPECT_EQ(place(D::VariantList), (ui::Rect{12, 16, 145, 64}));
    EXPECT_EQ(place(D::PressLevelList), (ui::Rect{174, 16, 145, 64}));
    // Indexes 0 and 2 are the Variant and Press frames, by the tab order checked above.
    EXPECT_EQ(controls[0].rect, (ui::Rect{7, 7, 155, 78}));
    EXPECT_EQ(controls[2].rect, (ui::Rect{169, 7, 155, 78}));
    const std::vector<std::pair<int, std::pair<int, int>>> buttons = {
        {1031, {18, 64}}, {1000, {109, 50}}, {1001, {186, 50}}, {1017, {263, 50}}};
    for (const auto& [id, across] : buttons) {
        EXPECT_EQ(place(id).x, across.first) << id;
        EXPECT_EQ(place(id).width, across.second) << id;
        EXPECT_EQ(place(id).height, 14) << id;
    }
}

// Pins every control with an id to its exact place; any change to setting_rows that moves a
// control must update this table.
TEST_F(SetupDialogTest, TheRowsDrawTheDialogWhereItHasAlwaysStood) {
    // The places the rows give today's controls, to the unit: the dialog the operator knows. A new row
    // moves what stands under it, and this table with it.
    const std::vector<std::pair<int, ui::Rect>> places = {
        {1015, {12, 16, 145, 64}},  {1002, {174, 16, 145, 64}},  {1003, {13, 96, 83, 10}},
        {1006, {13, 109, 40, 14}},  {1019, {58, 112, 28, 8}},    {1004, {129, 96, 73, 10}},
        {1007, {129, 109, 40, 14}}, {1020, {173, 112, 28, 8}},   {1005, {235, 96, 84, 10}},
        {1008, {235, 109, 40, 14}}, {1021, {280, 112, 28, 8}},   {1033, {13, 126, 121, 10}},
        {1009, {13, 152, 83, 10}},  {1010, {13, 167, 84, 10}},   {1034, {13, 182, 88, 10}},
        {1011, {105, 152, 96, 10}}, {1012, {105, 167, 107, 10}}, {1035, {105, 182, 127, 10}},
        {1013, {221, 152, 98, 10}}, {1014, {221, 165, 40, 14}},  {1022, {266, 168, 28, 8}},
        {1016, {59, 205, 40, 14}},  {1018, {115, 207, 97, 10}},  {1023, {248, 206, 71, 10}},
        {1031, {18, 226, 64, 14}},  {1000, {109, 226, 50, 14}},  {1001, {186, 226, 50, 14}},
        {1017, {263, 226, 50, 14}},
    };
    const ui::DialogResource& r = game_setup_resource();
    EXPECT_EQ(r.width, 331);
    EXPECT_EQ(r.height, 247);
    for (const auto& [id, rect] : places) {
        const auto c = std::ranges::find(r.controls, id, &ui::ControlResource::id);
        ASSERT_NE(c, r.controls.end()) << id;
        EXPECT_EQ(c->rect, rect) << id;
    }
    // The controls without an id: the frames and the port's label, in their order.
    std::vector<std::pair<std::string, ui::Rect>> unnamed;
    for (const ui::ControlResource& c : r.controls) {
        if (c.id == ui::kIdStatic) unnamed.emplace_back(c.text, c.rect);
    }
    const std::vector<std::pair<std::string, ui::Rect>> expected = {
        {"Variant", {7, 7, 155, 78}},
        {"Press", {169, 7, 155, 78}},
        {"Deadlines", {7, 87, 317, 54}},
        {"Game Options", {7, 143, 317, 52}},
        {"TCP/IP Setup", {7, 197, 97, 25}},
        {"Port Number", {13, 208, 40, 8}},
        {"Server Options", {111, 197, 213, 25}},
    };
    EXPECT_EQ(unnamed, expected);
}

// Without any action, checks the filled lists, the default check states and port, and which
// controls start disabled: the deadline edits and labels, the press options at level 0, the
// press-time edit, the server admin box and Load Game.
TEST_F(SetupDialogTest, StartsWithTheDefaults) {
    D d;
    EXPECT_EQ(
        run(d,
            [&](D& d) {
                // The list is sorted, so the order differs from the order the files were created
                // in.
                EXPECT_EQ(entries(d, D::VariantList),
                          (std::vector<std::string>{"a.b", "small", "standard", "Standard_Old"}));
                EXPECT_EQ(selected(d, D::VariantList), "standard");
                // File order; right-trimmed; an empty line is an entry of level 0; the last line
                // needs no line break.
                EXPECT_EQ(
                    entries(d, D::PressLevelList),
                    (std::vector<std::string>{"0 No press", "", "10 Peace and alliances", "-3 Odd", "8000 Free text"}));
                ui::ListBox levels = d.list_box(D::PressLevelList);
                // The blank line's entry carries level 0, like "0 No press".
                const std::vector<std::intptr_t> data = {0, 0, 10, -3, 8000};
                for (int i = 0; i < levels.count(); ++i) EXPECT_EQ(levels.item_data(i), data[i]) << i;
                EXPECT_EQ(levels.selection(), 0);

                // The port edit shows the default port; the deadline edits start empty.
                EXPECT_EQ(d.text(D::PortEdit), "16713");
                for (int id : {1006, 1007, 1008, 1014}) EXPECT_EQ(d.text(id), "") << id;
                for (int id : {1003, 1004, 1005, 1033, 1009, 1010, 1011, 1012, 1013, 1034, 1035}) {
                    EXPECT_FALSE(d.is_checked(id)) << id;
                }
                EXPECT_TRUE(d.is_checked(D::ShowPowerAssignmentsCheck));
                EXPECT_TRUE(d.is_checked(D::LogAllMessagesCheck));
                for (int id : {1006, 1019, 1007, 1020, 1008, 1021, 1010, 1011, 1012, 1013, 1014, 1022, 1035, 1001}) {
                    EXPECT_FALSE(d.is_enabled(id)) << id;
                }
                for (int id : {1015, 1002, 1003, 1004, 1005, 1033, 1009, 1034, 1016, 1018, 1023, 1031, 1000, 1017}) {
                    EXPECT_TRUE(d.is_enabled(id)) << id;
                }
            }),
        kStillOpen);
    EXPECT_EQ(error_log(), "");
}

// By these cases: an exact "standard" wins; failing that, a name such as "Standard_Old" or
// "STANDARDS" that matches it in any case as a prefix; failing that, the first entry in sorted
// order; with no variants, no selection at all.
TEST_F(SetupDialogTest, PreselectsTheStandardVariant) {
    struct Case {
        std::vector<const char*> files;
        const char* selected;
    };
    const std::vector<Case> cases = {
        {{"small", "a.b", "Standard_Old", "standard"}, "standard"},
        {{"small", "Standard_Old", "zeta"}, "Standard_Old"},
        {{"STANDARDS", "small"}, "STANDARDS"},
        {{"zeta", "small"}, "small"},
        {{}, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected);
        // Each case rebuilds the variants folder so only its own files are listed.
        fs::remove_all(VARIANT_FOLDER);
        fs::create_directory(VARIANT_FOLDER);
        for (const char* f : c.files) add_variant(f);
        D d;
        run(d, [&](D& d) { EXPECT_EQ(selected(d, D::VariantList), c.selected); });
    }
}

// Iteration 0 removes the variants folder; iteration 1 restores it with one variant and removes
// the levels file instead.
TEST_F(SetupDialogTest, NewGameNeedsAVariantAndAPressLevel) {
    // No variants folder, then no levels file: the message box, nothing stored, the dialog stays.
    for (int missing = 0; missing < 2; ++missing) {
        SCOPED_TRACE(missing);
        // Resetting each time makes the checks on variant_name and server_port prove that this
        // iteration stored nothing.
        reset_server_state();
        boxes_.clear();
        if (missing == 0) {
            fs::remove_all(VARIANT_FOLDER);
        } else {
            fs::create_directory(VARIANT_FOLDER);
            add_variant("standard");
            fs::remove(PRESS_LEVELS_FILE);
        }
        D d;
        EXPECT_EQ(run(d, [](D& d) { ASSERT_TRUE(ui::testing::click(d, D::NewGameButton)); }), kStillOpen);
        EXPECT_EQ(boxes_, std::vector<std::string>{"You must select a Variant and a Press Level"});
        EXPECT_EQ(server.settings.variant_name, "");
        EXPECT_EQ(server.settings.server_port, 0);
    }
    // Logs are not reset between iterations, so the single line shows that only the missing levels
    // file is logged, not the missing variants folder.
    EXPECT_EQ(error_log(), "Couldn't open the Language Levels file\n");
}

// Enabling follows the boxes and the selected press level, while check states and edit texts are
// never cleared by a disable.
TEST_F(SetupDialogTest, EnablingFollowsTheBoxesAndThePressLevel) {
    D d;
    run(d, [&](D& d) {
        using ui::testing::click;
        // Deadline boxes: their edit and label; 1033 while any of them is checked.
        ASSERT_TRUE(click(d, D::RetreatDeadlinesCheck));
        EXPECT_TRUE(d.is_enabled(1007));
        EXPECT_TRUE(d.is_enabled(1020));
        EXPECT_FALSE(d.is_enabled(1006));
        EXPECT_TRUE(d.is_enabled(1033));
        // Text typed before unchecking must survive the disable, checked below.
        type(d, 1007, "120");
        ASSERT_TRUE(click(d, D::DeadlineStopsCheck));
        ASSERT_TRUE(click(d, D::RetreatDeadlinesCheck));
        EXPECT_FALSE(d.is_enabled(1007));
        EXPECT_FALSE(d.is_enabled(1020));
        EXPECT_FALSE(d.is_enabled(1033));
        EXPECT_TRUE(d.is_checked(1033));  // unchecking keeps 1033's check
        EXPECT_EQ(d.text(1007), "120");   // and the edit's text
        ASSERT_TRUE(click(d, D::AdjustmentDeadlinesCheck));
        EXPECT_TRUE(d.is_enabled(1008));
        EXPECT_TRUE(d.is_enabled(1021));
        EXPECT_TRUE(d.is_enabled(1033));

        // A press level above 0 enables the press options; 1014 and 1022 only with 1013 checked.
        ASSERT_TRUE(ui::testing::select_list_box(d, D::PressLevelList, level_index(d, 10)));
        for (int id : {1010, 1011, 1012, 1013}) EXPECT_TRUE(d.is_enabled(id)) << id;
        EXPECT_FALSE(d.is_enabled(1014));
        ASSERT_TRUE(click(d, D::NoPressBeforeDeadlinesCheck));
        EXPECT_TRUE(d.is_enabled(1014));
        EXPECT_TRUE(d.is_enabled(1022));
        // Level -3 is not above 0, so every press control is disabled again, including the ones
        // enabled through 1013.
        ASSERT_TRUE(ui::testing::select_list_box(d, D::PressLevelList, level_index(d, -3)));
        for (int id : {1010, 1011, 1012, 1013, 1014, 1022}) EXPECT_FALSE(d.is_enabled(id)) << id;
        EXPECT_TRUE(d.is_checked(1013));  // check states stay
        // Level 8000 restores them, and 1014 comes back at once because 1013 kept its check.
        ASSERT_TRUE(ui::testing::select_list_box(d, D::PressLevelList, level_index(d, 8000)));
        EXPECT_TRUE(d.is_enabled(1014));
        ASSERT_TRUE(click(d, D::NoPressBeforeDeadlinesCheck));
        EXPECT_FALSE(d.is_enabled(1014));
        EXPECT_FALSE(d.is_enabled(1022));

        // Admin messages.
        ASSERT_TRUE(click(d, D::AllowAdminMessagesCheck));
        EXPECT_TRUE(d.is_enabled(1035));
        ASSERT_TRUE(click(d, D::ServerAdminMessagesCheck));
        ASSERT_TRUE(click(d, D::AllowAdminMessagesCheck));
        EXPECT_FALSE(d.is_enabled(1035));
        EXPECT_TRUE(d.is_checked(1035));
    });
}

// From these cases: the leading integer of the text is read, so "90s" gives 90 and " 1" gives 1;
// valid values run from 1 to 8191; text without a number reads as 0; an overflowing number is
// stored as the largest int32. The value is stored even when invalid, and each invalid one is
// logged with the text as typed.
TEST_F(SetupDialogTest, DeadlineValues) {
    struct Case {
        const char* typed;
        bool valid;
        int seconds;
    };
    const std::vector<Case> cases = {
        {"90", true, 90},      {"90s", true, 90},
        {" 1", true, 1},       {"8191", true, 8191},
        {"8192", false, 8192}, {"0", false, 0},
        {"-5", false, -5},     {"abc", false, 0},
        {"", false, 0},        {"99999999999", false, 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Logs, error file and server state are reset per case so each case's single log line and
        // stored value stand alone.
        reset_logs();
        fs::remove(ERROR_LOG_FILE);
        reset_server_state();
        D d;
        const int result = run(d, [&](D& d) {
            ASSERT_TRUE(ui::testing::click(d, D::MovementDeadlinesCheck));
            type(d, D::MovementSecondsEdit, c.typed);
            ASSERT_TRUE(ui::testing::click(d, D::NewGameButton));
        });
        EXPECT_EQ(result, c.valid ? ui::kIdOk : kStillOpen);
        EXPECT_TRUE(server.settings.movement_deadline_on);
        EXPECT_EQ(server.settings.movement_deadline_seconds, c.seconds);
        // Settings are written before the deadline check ends the click, so they remain even when
        // the dialog stays open.
        EXPECT_EQ(server.settings.variant_name, "standard");  // stored so far, also when it stays open
        EXPECT_EQ(error_log(), c.valid ? "" : std::string("Illegal deadline setting - ") + c.typed + "\n");
    }
    // Invalid deadlines go only to the error log, never to a message box.
    EXPECT_TRUE(boxes_.empty());
}

// All three invalid deadlines are logged on one click, not just the first; a second click with
// corrected values then ends the dialog, adding no log lines.
TEST_F(SetupDialogTest, EveryInvalidDeadlineIsLoggedAndTheOperatorCanCorrectIt) {
    D d;
    const int result = run(d, [&](D& d) {
        using ui::testing::click;
        ASSERT_TRUE(ui::testing::select_list_box(d, D::PressLevelList, level_index(d, 10)));
        for (int id : {1003, 1004, 1005, 1013}) ASSERT_TRUE(click(d, id));
        type(d, 1006, "0");
        type(d, 1007, "9000");
        type(d, 1008, "x");
        type(d, 1014, "30");
        ASSERT_TRUE(click(d, D::NewGameButton));
        EXPECT_TRUE(d.running());
        // Written on the first click despite being invalid; the valid press time is stored as
        // well.
        EXPECT_EQ(server.settings.retreat_deadline_seconds, 9000);
        EXPECT_EQ(server.settings.no_press_before_deadline_seconds, 30);
        type(d, 1006, "300");
        type(d, 1007, "120");
        type(d, 1008, "180");
        ASSERT_TRUE(click(d, D::NewGameButton));
    });
    EXPECT_EQ(result, ui::kIdOk);
    EXPECT_EQ(error_log(),
              "Illegal deadline setting - 0\nIllegal deadline setting - 9000\nIllegal deadline setting - x\n");
    EXPECT_EQ(server.settings.movement_deadline_seconds, 300);
    EXPECT_EQ(server.settings.retreat_deadline_seconds, 120);
    EXPECT_EQ(server.settings.adjustment_deadline_seconds, 180);
}

// The press-time row is read whenever its box is checked, enabled or not, so its invalid text
// keeps the dialog open.
TEST_F(SetupDialogTest, DisabledPressDeadlineStillCounts) {
    // Checked at a press level above 0, then disabled by a change to level 0: still read, still checked.
    D d;
    const int result = run(d, [&](D& d) {
        ASSERT_TRUE(ui::testing::select_list_box(d, D::PressLevelList, level_index(d, 10)));
        ASSERT_TRUE(ui::testing::click(d, D::NoPressBeforeDeadlinesCheck));
        type(d, D::PressSecondsEdit, "none");
        ASSERT_TRUE(ui::testing::select_list_box(d, D::PressLevelList, 0));
        EXPECT_FALSE(d.is_enabled(D::NoPressBeforeDeadlinesCheck));
        ASSERT_TRUE(ui::testing::click(d, D::NewGameButton));
    });
    EXPECT_EQ(result, kStillOpen);
    EXPECT_TRUE(server.settings.no_press_before_deadline_on);
    EXPECT_EQ(server.settings.press_level, 0);
    EXPECT_EQ(error_log(), "Illegal deadline setting - none\n");
}

// Touches every setting away from its default and checks each stored value.
TEST_F(SetupDialogTest, NewGameStoresEverySetting) {
    D d;
    const int result = run(d, [&](D& d) {
        using ui::testing::click;
        // Index 3 of the sorted list.
        ASSERT_TRUE(ui::testing::select_list_box(d, D::VariantList, 3));  // Standard_Old
        ASSERT_TRUE(ui::testing::select_list_box(d, D::PressLevelList, level_index(d, 8000)));
        for (int id : {1003, 1005, 1033, 1009, 1010, 1011, 1012, 1013, 1034, 1035, 1018})
            ASSERT_TRUE(click(d, id)) << id;
        type(d, 1006, "600");
        type(d, 1008, "45");
        type(d, 1014, "20");
        // A leading space is accepted, as for deadlines.
        type(d, D::PortEdit, " 4000");
        ASSERT_TRUE(click(d, D::NewGameButton));
    });
    EXPECT_EQ(result, ui::kIdOk);
    const ServerSettings& s = server.settings;
    EXPECT_EQ(s.variant_name, "Standard_Old");
    EXPECT_EQ(s.press_level, 8000);
    EXPECT_TRUE(s.movement_deadline_on);
    EXPECT_EQ(s.movement_deadline_seconds, 600);
    EXPECT_FALSE(s.retreat_deadline_on);
    // An unchecked deadline row stores -1 seconds.
    EXPECT_EQ(s.retreat_deadline_seconds, -1);
    EXPECT_TRUE(s.adjustment_deadline_on);
    EXPECT_EQ(s.adjustment_deadline_seconds, 45);
    EXPECT_TRUE(s.deadline_stops_on_disconnection);
    EXPECT_TRUE(s.allow_any_orders);
    EXPECT_TRUE(s.allow_partial_draws);
    EXPECT_TRUE(s.no_press_during_retreats);
    EXPECT_TRUE(s.no_press_during_adjustments);
    EXPECT_TRUE(s.no_press_before_deadline_on);
    EXPECT_EQ(s.no_press_before_deadline_seconds, 20);
    EXPECT_TRUE(s.allow_admin_messages);
    EXPECT_TRUE(s.server_admin_messages);
    EXPECT_EQ(s.server_port, 4000);
    // Show Power Assignments starts checked, so the click above turned it off.
    EXPECT_FALSE(s.show_power_assignments);  // clicked off
    EXPECT_TRUE(s.log_all_messages);
    EXPECT_EQ(error_log(), "");
}

// A dependent box that stays checked while its partner is off stores false: 1033 needs some
// deadline on, 1035 needs 1034.
TEST_F(SetupDialogTest, DependentSettingsNeedTheirPartner) {
    D d;
    const int result = run(d, [&](D& d) {
        using ui::testing::click;
        // 1033 checked, then every deadline off again; 1035 checked, then 1034 off.
        ASSERT_TRUE(click(d, D::MovementDeadlinesCheck));
        ASSERT_TRUE(click(d, D::DeadlineStopsCheck));
        ASSERT_TRUE(click(d, D::MovementDeadlinesCheck));
        ASSERT_TRUE(click(d, D::AllowAdminMessagesCheck));
        ASSERT_TRUE(click(d, D::ServerAdminMessagesCheck));
        ASSERT_TRUE(click(d, D::AllowAdminMessagesCheck));
        EXPECT_TRUE(d.is_checked(D::DeadlineStopsCheck));
        EXPECT_TRUE(d.is_checked(D::ServerAdminMessagesCheck));
        ASSERT_TRUE(click(d, D::NewGameButton));
    });
    EXPECT_EQ(result, ui::kIdOk);
    EXPECT_FALSE(server.settings.deadline_stops_on_disconnection);
    EXPECT_FALSE(server.settings.server_admin_messages);
    EXPECT_FALSE(server.settings.allow_admin_messages);
    EXPECT_EQ(server.settings.movement_deadline_seconds, -1);
    EXPECT_EQ(server.settings.no_press_before_deadline_seconds, -1);
    // The untouched port edit still holds the default, which New Game stores.
    EXPECT_EQ(server.settings.server_port, 16713);
}

// The port must be a number from 1 to 65535; as with deadlines, trailing text after the number is
// ignored ("16713x"), while 0, out-of-range, non-numeric, empty and overflowing input each raise
// one message box and keep the dialog open.
TEST_F(SetupDialogTest, PortMustBeUsable) {
    struct Case {
        const char* typed;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"1", true},   {"65535", true}, {"16713x", true}, {"0", false},           {"65536", false},
        {"-1", false}, {"port", false}, {"", false},      {"99999999999", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        boxes_.clear();
        D d;
        const int result = run(d, [&](D& d) {
            type(d, D::PortEdit, c.typed);
            ASSERT_TRUE(ui::testing::click(d, D::NewGameButton));
        });
        EXPECT_EQ(result, c.accepted ? ui::kIdOk : kStillOpen);
        EXPECT_EQ(boxes_.size(), c.accepted ? 0u : 1u);
        if (!c.accepted && !boxes_.empty()) {
            EXPECT_EQ(boxes_[0], "The Port Number must be between 1 and 65535");
        }
    }
}

// Each way of cancelling must return kIdCancel and store nothing; Enter must return kStillOpen.
TEST_F(SetupDialogTest, ExitEscapeAndCloseBoxCancel) {
    const std::vector<std::pair<const char*, std::function<void(D&)>>> ways = {
        {"Exit", [](D& d) { ASSERT_TRUE(ui::testing::click(d, D::ExitButton)); }},
        {"Alt+X",
         [](D& d) {
             // E&xit's mnemonic; the key press is queued, so the test waits for the dialog to
             // close.
             ui::testing::press_alt(d, 'x');
             ui::testing::run_until([&] { return !d.running(); }, 2000);
         }},
        {"Escape", [](D& d) { ui::testing::press_key(d, ui::testing::Key::Escape); }},
        {"close box", [](D& d) { ui::testing::close_box(d); }},
        // No default button: Enter alone ends nothing.
        {"Enter",
         [](D& d) {
             ui::testing::press_key(d, ui::testing::Key::Enter);
             // A short wait gives Enter the chance to end the dialog, which it must not take.
             ui::testing::run_until([&] { return !d.running(); }, 200);
         }},
    };
    for (const auto& [what, act] : ways) {
        SCOPED_TRACE(what);
        D d;
        EXPECT_EQ(run(d, act), std::string(what) == "Enter" ? kStillOpen : ui::kIdCancel);
        EXPECT_EQ(server.settings.variant_name, "");
        EXPECT_EQ(server.settings.server_port, 0);
    }
    // Load Game does nothing and cannot be clicked.
    D d;
    // The click helper returns false for the disabled Load Game button.
    EXPECT_EQ(run(d, [](D& d) { EXPECT_FALSE(ui::testing::click(d, D::LoadGameButton)); }), kStillOpen);
}

// Real-time Settings checks all three deadlines with 300, 120 and 180 seconds, 1033, 1034 and
// 1035, 1018 and 1023; unchecks the game and press options; selects the first press level. It
// leaves the variant and the port as they were.
TEST_F(SetupDialogTest, RealTimeSettings) {
    // The first press level is chosen whatever its value: here 10, so the press options are enabled.
    write(PRESS_LEVELS_FILE, "10 Peace\n0 No press\n");
    D d;
    const int result = run(d, [&](D& d) {
        using ui::testing::click;
        ASSERT_TRUE(ui::testing::select_list_box(d, D::VariantList, 1));  // small
        ASSERT_TRUE(ui::testing::select_list_box(d, D::PressLevelList, 1));
        // 1009 turned on and 1018 and 1023 turned off, so the preset's effect on each is visible.
        for (int id : {1009, 1018, 1023}) ASSERT_TRUE(click(d, id));
        type(d, D::PortEdit, "5000");
        ASSERT_TRUE(click(d, D::RealTimeSettingsButton));

        EXPECT_EQ(d.list_box(D::PressLevelList).selection(), 0);
        for (int id : {1010, 1011, 1012, 1013}) EXPECT_TRUE(d.is_enabled(id)) << id;
        for (int id : {1003, 1004, 1005, 1033, 1034, 1035, 1018, 1023}) EXPECT_TRUE(d.is_checked(id)) << id;
        for (int id : {1009, 1010, 1011, 1012, 1013}) EXPECT_FALSE(d.is_checked(id)) << id;
        EXPECT_EQ(d.text(1006), "300");
        EXPECT_EQ(d.text(1007), "120");
        EXPECT_EQ(d.text(1008), "180");
        for (int id : {1006, 1019, 1007, 1020, 1008, 1021, 1033, 1035}) EXPECT_TRUE(d.is_enabled(id)) << id;
        EXPECT_FALSE(d.is_enabled(1014));
        EXPECT_EQ(d.text(D::PortEdit), "5000");
        EXPECT_EQ(selected(d, D::VariantList), "small");
        ASSERT_TRUE(click(d, D::NewGameButton));
    });
    EXPECT_EQ(result, ui::kIdOk);
    EXPECT_EQ(server.settings.variant_name, "small");
    EXPECT_EQ(server.settings.press_level, 10);
    EXPECT_EQ(server.settings.movement_deadline_seconds, 300);
    EXPECT_EQ(server.settings.retreat_deadline_seconds, 120);
    EXPECT_EQ(server.settings.adjustment_deadline_seconds, 180);
    EXPECT_TRUE(server.settings.deadline_stops_on_disconnection);
    EXPECT_FALSE(server.settings.allow_any_orders);
    EXPECT_TRUE(server.settings.server_admin_messages);
    EXPECT_TRUE(server.settings.show_power_assignments);
    EXPECT_TRUE(server.settings.log_all_messages);
    EXPECT_EQ(server.settings.server_port, 5000);
}

// Records what the preset does to a checked press-time row: box unchecked but enabled, edit
// disabled with its text kept, label left enabled.
TEST_F(SetupDialogTest, RealTimeSettingsOverAPressDeadline) {
    // The real-time settings uncheck the press-time box and disable its edit; its label keeps what the
    // press level gave it.
    write(PRESS_LEVELS_FILE, "10 Peace\n");
    D d;
    run(d, [&](D& d) {
        // The first press over the only level enables the press options.
        ASSERT_TRUE(ui::testing::click(d, D::RealTimeSettingsButton));
        ASSERT_TRUE(ui::testing::click(d, D::NoPressBeforeDeadlinesCheck));
        type(d, D::PressSecondsEdit, "30");
        EXPECT_TRUE(d.is_enabled(1014));
        ASSERT_TRUE(ui::testing::click(d, D::RealTimeSettingsButton));
        EXPECT_FALSE(d.is_checked(1013));
        EXPECT_TRUE(d.is_enabled(1013));
        EXPECT_FALSE(d.is_enabled(1014));
        EXPECT_TRUE(d.is_enabled(1022));
        EXPECT_EQ(d.text(1014), "30");
    });
}

// Runs against the shipped data folder and saves a picture of the dialog beside the test binary.
TEST_F(SetupDialogTest, ShippedDataAndScreenshot) {
    // The run command starts the server in the data folder: the standard variant comes preselected.
    reset_logs(dir_.string());
    fs::current_path(ARBITRIX_DATA_DIR);
    D d;
    const std::string png = (build_dir_ / "setup_dialog.png").string();
    run(d, [&](D& d) {
        EXPECT_EQ(entries(d, D::VariantList), (std::vector<std::string>{"small", "standard"}));
        EXPECT_EQ(selected(d, D::VariantList), "standard");
        EXPECT_EQ(selected(d, D::PressLevelList), "0 No press");
        EXPECT_EQ(d.list_box(D::PressLevelList).count(), 13);
        // Both lists scroll up and down only, as their resource says: the thirteen levels need the
        // vertical bar, the two variants none, and no entry wider than its list brings a horizontal
        // one, which would cover the last entry.
        using Bars = ui::testing::ScrollBars;
        // The scroll bar may appear only once the list has laid itself out, so the test waits for
        // it before comparing.
        EXPECT_TRUE(ui::testing::run_until([&] { return ui::testing::scroll_bars(d, D::PressLevelList).vertical; }));
        EXPECT_EQ(ui::testing::scroll_bars(d, D::PressLevelList), (Bars{false, true}));
        EXPECT_EQ(ui::testing::scroll_bars(d, D::VariantList), (Bars{false, false}));
        // The last and the first of the thirteen levels must both be reachable, so no horizontal
        // bar hides entry 12.
        EXPECT_TRUE(ui::testing::list_box_entry_shown(d, D::PressLevelList, 12));
        EXPECT_TRUE(ui::testing::list_box_entry_shown(d, D::PressLevelList, 0));
        EXPECT_TRUE(ui::testing::grab_to_png(d, png));
    });
    // Back in the test's folder before TearDown closes the logs and removes it; the picture's path
    // is absolute, so the check below still finds it.
    fs::current_path(dir_);
    EXPECT_TRUE(fs::exists(png));
}

}  // namespace
}  // namespace arbitrix
