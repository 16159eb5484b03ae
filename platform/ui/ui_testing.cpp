// ui_testing.cpp - the test drivers of the dialog layer.
#include "ui_testing.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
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

// Returns null when the dialog has no widget; every driver below casts the result to the control
// kind it needs and treats null, or a failed cast, as a missing control.
QWidget* control(Dialog& dialog, int id) {
    detail::DialogWidget* w = dialog.widget();
    return w ? w->control(id) : nullptr;
}

// Keyboard input goes to the active window; make the dialog that.
void activate(Dialog& dialog) {
    // Does nothing for a dialog without a widget, so the callers' later checks see the same null.
    detail::DialogWidget* w = dialog.widget();
    if (!w) return;
    w->activateWindow();
    // activateWindow is only a request to the window system; when it has not taken effect,
    // setActiveWindow sets Qt's own active window so that focus and shortcuts resolve inside this
    // dialog.
    if (QApplication::activeWindow() != w) QApplication::setActiveWindow(w);
}

}  // namespace

void press_key(Dialog& dialog, Key key) {
    detail::DialogWidget* w = dialog.widget();
    if (!w) return;
    activate(dialog);
    // The focused control gets the key first, as for the operator; with no focus widget the dialog
    // itself receives it.
    QWidget* target = w->focusWidget() ? w->focusWidget() : w;
    // Enter maps to Key_Return, the main keyboard's key rather than the keypad's; any key other
    // than Enter or Escape becomes Tab.
    const Qt::Key k = key == Key::Enter ? Qt::Key_Return : key == Key::Escape ? Qt::Key_Escape : Qt::Key_Tab;
    QTest::keyClick(target, k);
}

void press_alt(Dialog& dialog, char letter) {
    detail::DialogWidget* w = dialog.widget();
    if (!w) return;
    activate(dialog);
    QWidget* target = w->focusWidget() ? w->focusWidget() : w;
    // The letter goes through Qt's shortcut handling with Alt held, so it reaches whichever
    // control's '&' mnemonic matches.
    QTest::keyClick(target, letter, Qt::AltModifier);
}

void close_box(Dialog& dialog) {
    // QWidget::close sends the widget a close event, the same path the title bar's close box
    // takes.
    if (detail::DialogWidget* w = dialog.widget()) w->close();
}

bool click(Dialog& dialog, int id) {
    auto* button = qobject_cast<QAbstractButton*>(control(dialog, id));
    // Statics, lists and edits fail the cast and give false; a hidden or disabled button also
    // gives false, because a click on it would do nothing.
    if (!button || !button->isVisible() || !button->isEnabled()) return false;
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
}

bool set_focus(Dialog& dialog, int id) {
    QWidget* c = control(dialog, id);
    if (!c) return false;
    activate(dialog);
    // The window is activated first so that the focus is the keyboard focus at once.
    c->setFocus(Qt::OtherFocusReason);
    return true;
}

// The connection is kept so that the destructor can cut it before the counter it writes to is
// freed.
struct CellChanges::Impl {
    int count = 0;
    QMetaObject::Connection connection;
};

CellChanges::CellChanges(Dialog& dialog, int list_id) : impl_(std::make_unique<Impl>()) {
    auto* view = qobject_cast<QTreeView*>(control(dialog, list_id));
    // Without a tree view or a model the connection stays invalid and count remains 0.
    if (!view || !view->model()) return;
    impl_->connection = QObject::connect(view->model(), &QAbstractItemModel::dataChanged,
                                         [impl = impl_.get()](const QModelIndex& from, const QModelIndex& to) {
                                             // Each signal covers a rectangle of cells: rows 2 to
                                             // 4 and columns 1 to 3 add 3 × 3 = 9.
                                             impl->count +=
                                                 (to.row() - from.row() + 1) * (to.column() - from.column() + 1);
                                         });
}

// Disconnecting an invalid connection, left by an early return in the constructor, does nothing.
CellChanges::~CellChanges() { QObject::disconnect(impl_->connection); }

int CellChanges::count() const { return impl_->count; }

bool click_column(Dialog& dialog, int list_id, int column) {
    auto* view = qobject_cast<QTreeView*>(control(dialog, list_id));
    // A column outside the header's sections gives false before any geometry is read.
    if (!view || column < 0 || column >= view->header()->count()) return false;
    QHeaderView* header = view->header();
    // The click lands in the middle of the section: a section starting at 120 that is 80 wide is
    // clicked at x = 160, halfway down the header.
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    return true;
}

bool double_click_row(Dialog& dialog, int list_id, int row) {
    auto* view = qobject_cast<QTreeView*>(control(dialog, list_id));
    if (!view || !view->model()) return false;
    QPoint at;
    // Any negative row takes this branch, not only -1.
    if (row < 0) {
        const int rows = view->model()->rowCount();
        // An empty model gives bottom 0, so the click falls at (4, 4) in the empty viewport.
        const int bottom = rows > 0 ? view->visualRect(view->model()->index(rows - 1, 0)).bottom() : 0;
        at = QPoint(4, bottom + 4);
        // When the rows fill the viewport there is no empty space below them to click, so this
        // gives false.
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
    // Scrolling first keeps the item's rectangle inside the viewport, so the click hits it; a real
    // click goes through the list's own selection path and its notifications.
    list->scrollToItem(list->item(index));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(index)).center());
    return true;
}

ScrollBars scroll_bars(Dialog& dialog, int id) {
    auto* area = qobject_cast<QAbstractScrollArea*>(control(dialog, id));
    // Anything that is not a scroll area reports neither bar.
    if (!area) return {};
    return {area->horizontalScrollBar()->isVisible(), area->verticalScrollBar()->isVisible()};
}

bool list_box_entry_shown(Dialog& dialog, int id, int index) {
    auto* list = qobject_cast<QListWidget*>(control(dialog, id));
    if (!list || index < 0 || index >= list->count()) return false;
    list->scrollToItem(list->item(index));
    const QRect entry = list->visualItemRect(list->item(index));
    // QRect::bottom is top + height - 1: in a viewport 60 high, an entry at 48 that is 13 high
    // ends at 60 and counts as not shown.
    return entry.top() >= 0 && entry.bottom() < list->viewport()->height();
}

bool grab_to_png(const Dialog& dialog, const std::string& path) {
    detail::DialogWidget* w = dialog.widget();
    if (!w) return false;
    // The path's bytes are read in the local 8-bit encoding; save gives false when the file cannot
    // be written.
    return w->grab().save(QString::fromLocal8Bit(path.c_str()), "PNG");
}

bool grab_icon_to_png(int icon_resource, int size, const std::string& path) {
    const QIcon icon = ui::icon_resource(icon_resource);
    // An unknown resource id gives a null icon and therefore false, without creating a file.
    if (icon.isNull()) return false;
    return icon.pixmap(size, size).save(QString::fromLocal8Bit(path.c_str()), "PNG");
}

namespace {

// Opens the dialog's window menu the operator's way and hands the open menu to act, which must
// close it; act is not called when no menu opens.
void with_system_menu(Dialog& dialog, MenuOpening how, const std::function<void(QMenu&)>& act,
                      int control_id = kIdStatic) {
    detail::DialogWidget* w = dialog.widget();
    // A menu can only be opened on a dialog that is on screen.
    if (!w || !dialog.running()) return;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&act] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) act(*menu);
    });
    // The zero-delay timer fires from the first event loop that runs next; a menu opened modally
    // by the event below runs such a loop, so act sees the menu while it is open.
    timer.start(0);
    activate(dialog);
    switch (how) {
        case MenuOpening::RightClick: {
            // On the background, or in the middle of a control (which may pass it on to the window).
            QWidget* target = control_id == kIdStatic ? w : w->control(control_id);
            // An unknown control opens nothing, so act is never called.
            if (!target) break;
            // The window is hit near its top-left corner; a control is hit at its centre.
            const QPoint at = target == w ? QPoint(2, 2) : target->rect().center();
            QContextMenuEvent e(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
            QApplication::sendEvent(target, &e);
            break;
        }
        case MenuOpening::MenuKey: {
            QWidget* target = w->focusWidget() ? w->focusWidget() : w;
            QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(0, 0), target->mapToGlobal(QPoint(0, 0)));
            QApplication::sendEvent(target, &e);
            break;
        }
        case MenuOpening::AltSpace: {
            QWidget* target = w->focusWidget() ? w->focusWidget() : w;
            QTest::keyClick(target, Qt::Key_Space, Qt::AltModifier);
            break;
        }
    }
    // When no loop ran, stopping the timer keeps act from running after the return.
    timer.stop();
}

QString shown_text(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A '&' with a character after it is dropped and that character kept: "E&xit" gives
        // "Exit", "&&" gives "&", and a trailing '&' stays.
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> system_menu(Dialog& dialog, MenuOpening how) {
    std::vector<std::string> entries;
    with_system_menu(dialog, how, [&entries](QMenu& menu) {
        // Texts keep their '&' and any tab, and closing the menu ends its loop, as
        // with_system_menu requires.
        for (QAction* a : menu.actions()) entries.push_back(a->isSeparator() ? std::string() : to_bytes(a->text()));
        menu.close();
    });
    return entries;
}

std::vector<std::string> right_click_menu(Dialog& dialog, int id) {
    std::vector<std::string> entries;
    // Without the control there is nothing to click, so the result stays empty.
    if (!control(dialog, id)) return entries;
    with_system_menu(
        dialog, MenuOpening::RightClick,
        [&entries](QMenu& menu) {
            for (QAction* a : menu.actions()) entries.push_back(a->isSeparator() ? std::string() : to_bytes(a->text()));
            menu.close();
        },
        id);
    return entries;
}

bool choose_system_menu(Dialog& dialog, int command, MenuOpening how) {
    bool found = false;
    with_system_menu(dialog, how, [&found, command](QMenu& menu) {
        for (QAction* a : menu.actions()) {
            // Commands are matched against each action's data; separators never match, even when
            // their data is 0.
            if (!a->isSeparator() && a->data().toInt() == command) {
                found = true;
                menu.setActiveAction(a);
                // Return on the active action triggers it as a keyboard choice; the menu closes
                // itself, and the command's handler runs inside this call.
                QTest::keyClick(&menu, Qt::Key_Return);
                return;
            }
        }
        // No matching entry: the menu is closed so that the loop ends and found stays false.
        menu.close();
    });
    return found;
}

Dialog* active_dialog() {
    // Modal widgets that are not dialogs of this layer fail the cast and give null.
    auto* w = dynamic_cast<detail::DialogWidget*>(QApplication::activeModalWidget());
    return w && w->isVisible() ? w->owner() : nullptr;
}

std::vector<TextOverflow> texts_that_do_not_fit(const Dialog& dialog) {
    std::vector<TextOverflow> out;
    detail::DialogWidget* w = dialog.widget();
    if (!w) return out;
    int index = -1;
    for (QWidget* c : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (qobject_cast<QMenu*>(c)) continue;
        // Every direct child other than a menu counts, including the kinds skipped below, so index
        // is the child's place in the order findChildren returns the children.
        ++index;
        const QFontMetrics fm(c->font());
        QString text;
        // One line's height is what a check box, button or group caption needs; only statics
        // compute their own.
        int needed_w = 0, needed_h = fm.height();
        QRect room;
        if (auto* label = qobject_cast<QLabel*>(c)) {
            // Wrapped at the static's width, as it is shown; trailing blanks take no room.
            text = label->text();
            QString shown = text;
            while (!shown.isEmpty() && shown.back().isSpace()) shown.chop(1);
            room = label->contentsRect();
            const QRect need = fm.boundingRect(QRect(0, 0, room.width(), 100000),
                                               Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, shown);
            // The bounding rectangle, wrapped at the static's width and given ample height, tells
            // how many lines the text takes.
            needed_h = need.height();
            // A single word longer than the width is cut, not wrapped.
            needed_w = 0;
            // Wrapped lines are never wider than the room unless one word is, so the widest word
            // is the width the text needs.
            for (const QString& word : shown.split(QChar(' '), Qt::SkipEmptyParts))
                needed_w = std::max(needed_w, fm.horizontalAdvance(word));
        } else if (auto* box = qobject_cast<QCheckBox*>(c)) {
            text = box->text();
            QStyleOptionButton opt;
            opt.initFrom(box);
            opt.text = text;
            room = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, box);
            needed_w = fm.horizontalAdvance(shown_text(text));
        } else if (auto* button = qobject_cast<QPushButton*>(c)) {
            text = button->text();
            QStyleOptionButton opt;
            opt.initFrom(button);
            opt.text = text;
            room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
            const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, &opt, button);
            // PM_ButtonMargin is split between the two sides: a margin of 6 takes 3 pixels off
            // each side.
            room.adjust(margin / 2, 0, -margin / 2, 0);
            needed_w = fm.horizontalAdvance(shown_text(text));
        } else if (auto* group = qobject_cast<QGroupBox*>(c)) {
            // The caption sits on the frame's top line, a character in from each side.
            text = group->title();
            const int inset = dialog.base_units().x;
            // The room is the group's width minus one base x unit on each side: a group 120 wide
            // with x = 6 leaves 108.
            room = QRect(0, 0, group->width() - 2 * inset, fm.height());
            needed_w = fm.horizontalAdvance(text) + 4;
        } else {
            // Edits, lists and other kinds are not measured, although they still count in index.
            continue;
        }
        // An empty text is never reported, whatever its room.
        if (text.isEmpty()) continue;
        if (needed_w > room.width() || needed_h > room.height()) {
            TextOverflow o;
            o.index = index;
            // Controls without the arbitrix_id property are reported as kIdStatic.
            o.id = c->property("arbitrix_id").isValid() ? c->property("arbitrix_id").toInt() : kIdStatic;
            o.text = to_bytes(text);
            o.needed_width = needed_w;
            o.available_width = room.width();
            o.needed_height = needed_h;
            o.available_height = room.height();
            out.push_back(std::move(o));
        }
    }
    return out;
}

void later(std::function<void()> fn, int delay_ms) {
    // With the application object as context, fn runs on its thread, the GUI thread; a zero delay
    // means the next pass of any running loop.
    QTimer::singleShot(delay_ms, QCoreApplication::instance(), std::move(fn));
}

// qWaitFor processes events and re-checks done until it holds or the time runs out, and returns
// done's last value.
bool run_until(const std::function<bool()>& done, int timeout_ms) { return QTest::qWaitFor(done, timeout_ms); }

}  // namespace arbitrix::ui::testing
