// ui_test_support.h - the application object and a demo dialog shared by the layer's tests.
#ifndef ARBITRIX_PLATFORM_UI_TEST_SUPPORT_H
#define ARBITRIX_PLATFORM_UI_TEST_SUPPORT_H

#include "ui.h"

namespace arbitrix::ui::test {

// The ids of the demo dialog.
enum DemoId {
    kTitle = 1001,
    kTurn = 1027,
    kList = 1026,
    kSave = 1031,
    kPause = 1036,
    kName = 1040,
    kSummary = 1041,
    kOption = 1042,
    kVariants = 1043,
};

// A status-style dialog with one control of each kind.
inline DialogResource demo_resource() {
    DialogResource r;
    r.title = "Demo Dialog";
    r.width = 294;
    r.height = 207;
    r.style = kMinimizeBox;
    r.controls = {
        {kTitle, ControlKind::Static, "Players Required:", {7, 7, 56, 8}},
        {kTurn, ControlKind::Static, "Spring 1901 Movement", {64, 7, 90, 8}},
        {kIdStatic, ControlKind::GroupBox, "Options", {170, 40, 117, 60}},
        {kOption, ControlKind::CheckBox, "Log all Messages", {176, 52, 100, 10}},
        {kVariants, ControlKind::ListBox, "", {176, 66, 100, 30}, kSorted},
        {kName, ControlKind::Edit, "", {7, 19, 100, 14}, kReadOnly},
        {kList, ControlKind::ListView, "", {7, 35, 155, 80}},
        {kSummary, ControlKind::Edit, "", {7, 120, 280, 60}, kMultiLine | kReadOnly | kAutoHScroll},
        {kSave, ControlKind::PushButton, "&Save", {79, 186, 50, 14}, kDisabled},
        {kIdCancel, ControlKind::PushButton, "E&xit", {165, 186, 50, 14}},
        {kPause, ControlKind::DefPushButton, "&Pause", {215, 19, 50, 14}},
    };
    return r;
}

}  // namespace arbitrix::ui::test

#endif
