// ui_testing.cpp - the test drivers of the dialog layer.
#include "ui_testing.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QListWidget>
#include <QPixmap>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWindow>

#include "ui_qt.h"

namespace arbitrix::ui::testing {

namespace {

QWidget* control(Dialog& dialog, int id) {
    detail::DialogWidget* w = dialog.widget();
    return w ? w->control(id) : nullptr;
}

// Keyboard input goes to the active window; make the dialog that.
void activate(Dialog& dialog) {
    detail::DialogWidget* w = dialog.widget();
    if (!w) return;
    w->activateWindow();
    if (QApplication::activeWindow() != w) QApplication::setActiveWindow(w);
}

}  // namespace

void press_key(Dialog& dialog, Key key) {
    detail::DialogWidget* w = dialog.widget();
    if (!w) return;
    activate(dialog);
    QWidget* target = w->focusWidget() ? w->focusWidget() : w;
    const Qt::Key k = key == Key::Enter ? Qt::Key_Return : key == Key::Escape ? Qt::Key_Escape : Qt::Key_Tab;
    QTest::keyClick(target, k);
}

void press_alt(Dialog& dialog, char letter) {
    detail::DialogWidget* w = dialog.widget();
    if (!w) return;
    activate(dialog);
    QWidget* target = w->focusWidget() ? w->focusWidget() : w;
    QTest::keyClick(target, letter, Qt::AltModifier);
}

void close_box(Dialog& dialog) {
    if (detail::DialogWidget* w = dialog.widget()) w->close();
}

bool click(Dialog& dialog, int id) {
    auto* button = qobject_cast<QAbstractButton*>(control(dialog, id));
    if (!button || !button->isVisible() || !button->isEnabled()) return false;
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
}

bool set_focus(Dialog& dialog, int id) {
    QWidget* c = control(dialog, id);
    if (!c) return false;
    activate(dialog);
    c->setFocus(Qt::OtherFocusReason);
    return true;
}

bool click_column(Dialog& dialog, int list_id, int column) {
    auto* view = qobject_cast<QTreeView*>(control(dialog, list_id));
    if (!view || column < 0 || column >= view->header()->count()) return false;
    QHeaderView* header = view->header();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                    header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    return true;
}

bool double_click_row(Dialog& dialog, int list_id, int row) {
    auto* view = qobject_cast<QTreeView*>(control(dialog, list_id));
    if (!view || !view->model()) return false;
    QPoint at;
    if (row < 0) {
        const int rows = view->model()->rowCount();
        const int bottom = rows > 0 ? view->visualRect(view->model()->index(rows - 1, 0)).bottom() : 0;
        at = QPoint(4, bottom + 4);
        if (at.y() >= view->viewport()->height()) return false;
    } else {
        if (row >= view->model()->rowCount()) return false;
        at = view->visualRect(view->model()->index(row, 0)).center();
    }
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
    return true;
}

bool select_list_box(Dialog& dialog, int id, int index) {
    auto* list = qobject_cast<QListWidget*>(control(dialog, id));
    if (!list || index < 0 || index >= list->count()) return false;
    list->scrollToItem(list->item(index));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(index)).center());
    return true;
}

bool grab_to_png(const Dialog& dialog, const std::string& path) {
    detail::DialogWidget* w = dialog.widget();
    if (!w) return false;
    return w->grab().save(QString::fromLocal8Bit(path.c_str()), "PNG");
}

void later(std::function<void()> fn, int delay_ms) {
    QTimer::singleShot(delay_ms, QCoreApplication::instance(), std::move(fn));
}

bool run_until(const std::function<bool()>& done, int timeout_ms) {
    return QTest::qWaitFor(done, timeout_ms);
}

}  // namespace arbitrix::ui::testing
