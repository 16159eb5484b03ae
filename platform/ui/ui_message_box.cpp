// ui_message_box.cpp - message boxes and the About box, and the hook through which tests answer
// message boxes.
#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>

#include "ui_internal.h"
#include "ui_testing.h"

namespace arbitrix::ui {

namespace {

// Shows modal message boxes and the About box. When tests set a hook, message_box returns the
// hook's answer and shows nothing. Otherwise it runs a plain-text box, listed in g_open_boxes
// while it is open, and turns the clicked button into a dialog id. The About box is an ordinary
// Dialog built from a resource sized to its text.
testing::MessageBoxHook g_message_box_hook;

}  // namespace

int message_box(const std::string& text, Buttons buttons, Dialog* parent, const std::string& caption) {
    if (g_message_box_hook) {
        // The hook is copied before the call, so it may replace itself through
        // set_message_box_hook.
        auto hook = g_message_box_hook;
        return hook(text, buttons);
    }
    if (!QApplication::instance()) return 0;
    std::string title = caption;
    if (title.empty() && Application::instance()) title = Application::instance()->title();
    // Without a parent dialog, or one with no window, the box has no parent.
    QMessageBox box(parent && parent->widget() ? static_cast<QWidget*>(parent->widget()) : nullptr);
    box.setWindowTitle(to_qstring(title));
    box.setTextFormat(Qt::PlainText);
    box.setText(to_qstring(text));
    box.setIcon(QMessageBox::NoIcon);
    if (buttons == Buttons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
    }
    box.setWindowModality(Qt::ApplicationModal);
    // Listed only while exec runs, so Application::end_all_dialogs can close it.
    g_open_boxes.push_back(&box);
    box.exec();
    forget(g_open_boxes, static_cast<QMessageBox*>(&box));
    QAbstractButton* clicked = box.clickedButton();
    // Any outcome but Yes, including closing with no button clicked, counts as kIdNo.
    if (buttons == Buttons::YesNo) return clicked == box.button(QMessageBox::Yes) ? kIdYes : kIdNo;
    return kIdOk;
}

namespace {

// The About box's layout, in dialog units: the text on one line, OK centred below it.
DialogResource about_resource(const std::string& title, const std::string& text) {
    const DialogFont& font = dialog_font(QStringLiteral("MS Sans Serif"), 8);
    const int text_px = QFontMetrics(font.font).horizontalAdvance(to_qstring(text));
    // This is the ceiling of text_px * 4 / base.x, plus 2: 300 pixels with base.x = 6 gives (1200
    // + 5) / 6 + 2 = 202.
    const int text_du = (text_px * 4 + font.base.x - 1) / std::max(font.base.x, 1) + 2;
    DialogResource r;
    r.title = title;
    // The box is never narrower than 140; 202 gives 222.
    r.width = std::max(text_du + 20, 140);
    r.height = 50;
    r.controls = {
        {kIdStatic, ControlKind::Static, text, {10, 10, r.width - 20, 8}},
        {kIdOk, ControlKind::DefPushButton, "OK", {(r.width - 50) / 2, 28, 50, 14}},
    };
    return r;
}

}  // namespace

int about_box(const std::string& title, const std::string& text, Dialog* parent) {
    Dialog box(about_resource(title, text), parent);
    box.run_modal();
    // The About box answers kIdOk however it was closed.
    return kIdOk;
}

void testing::set_message_box_hook(MessageBoxHook hook) { g_message_box_hook = std::move(hook); }

}  // namespace arbitrix::ui
