// ui_internal.h - what the layer's source files share: posted messages, the gui-thread check, text
// and alignment conversions, dialog fonts, the list controls' models and the state behind a Dialog.
// Only the layer's own sources include this.
#ifndef ARBITRIX_PLATFORM_UI_INTERNAL_H
#define ARBITRIX_PLATFORM_UI_INTERNAL_H

#include <QAbstractTableModel>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFont>
#include <QHeaderView>
#include <QListWidget>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTreeView>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "locks.h"
#include "ui.h"
#include "ui_qt.h"

class QMessageBox;

namespace arbitrix::ui {

// The dialogs that run, outermost first, and the message boxes that are open (GUI thread), for
// Application::end_all_dialogs.
extern std::vector<Dialog*> g_running_dialogs;
extern std::vector<QMessageBox*> g_open_boxes;

template <typename T>
void forget(std::vector<T*>& list, T* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// The event type of posted messages, registered once.
QEvent::Type posted_event_type();

// A posted message as an event. A few live in spare room of their own, taken by any thread and given
// back when the toolkit deletes the event: a post in steady use allocates nothing.
struct PostedEvent : QEvent {
    PostedEvent(std::uint32_t m, std::uintptr_t w, std::intptr_t l)
        : QEvent(posted_event_type()), message(m), wparam(w), lparam(l) {}
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

// Dialogs belong to the GUI thread; only posting may come from elsewhere.
void assert_gui_thread();

Qt::Alignment to_qt(Align a);

// Multi-line edits hold "\n" line breaks; dialogs give and take "\r\n".
QString crlf_to_lf(QString s);
QString lf_to_crlf(QString s);

// A dialog's font and the base units its resource is laid out in.
struct DialogFont {
    QFont font;
    BaseUnits base;
};

// The font of a dialog resource, its face stood in for when the machine lacks it (ui_application.cpp).
const DialogFont& dialog_font(const QString& face, int points);

namespace detail {

// Where posts go: the dialog's window while the dialog runs, nowhere otherwise. Shared with the
// post handles, so a post after the dialog is gone finds it closed.
struct Channel {
    locks::Mutex mutex;
    QObject* receiver GUARDED_BY(mutex) = nullptr;
};

struct ListViewImpl : QAbstractTableModel {
    struct Column {
        QString heading;
        Align align;
    };
    struct Row {
        std::vector<QString> texts;
        std::intptr_t data = 0;
    };

    explicit ListViewImpl(QTreeView* v) : QAbstractTableModel(v), view(v) {}

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows.size());
    }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(columns.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(rows.size()) ||
            index.column() >= static_cast<int>(columns.size()))
            return {};
        if (role == Qt::DisplayRole) return rows[index.row()].texts[index.column()];
        if (role == Qt::TextAlignmentRole) return QVariant(to_qt(columns[index.column()].align));
        return {};
    }
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        if (o != Qt::Horizontal || section < 0 || section >= static_cast<int>(columns.size())) return {};
        if (role == Qt::DisplayRole) return columns[section].heading;
        if (role == Qt::TextAlignmentRole) return QVariant(to_qt(columns[section].align));
        return {};
    }

    bool has_row(int r) const { return r >= 0 && r < static_cast<int>(rows.size()); }
    bool has_column(int c) const { return c >= 0 && c < static_cast<int>(columns.size()); }

    int insert_column(int index, const QString& heading, int width, Align align) {
        beginInsertColumns(QModelIndex(), index, index);
        columns.insert(columns.begin() + index, {heading, align});
        for (auto& row : rows) row.texts.insert(row.texts.begin() + index, QString());
        endInsertColumns();
        view->header()->resizeSection(index, std::max(width, 0));
        return index;
    }
    void delete_column(int index) {
        beginRemoveColumns(QModelIndex(), index, index);
        columns.erase(columns.begin() + index);
        for (auto& row : rows) row.texts.erase(row.texts.begin() + index);
        endRemoveColumns();
    }
    int insert_row(int index, const QString& text) {
        beginInsertRows(QModelIndex(), index, index);
        Row row;
        row.texts.resize(columns.size());
        if (!row.texts.empty()) row.texts[0] = text;
        rows.insert(rows.begin() + index, std::move(row));
        endInsertRows();
        return index;
    }
    void delete_row(int index) {
        beginRemoveRows(QModelIndex(), index, index);
        rows.erase(rows.begin() + index);
        endRemoveRows();
    }
    void delete_all_rows() {
        if (rows.empty()) return;
        beginRemoveRows(QModelIndex(), 0, static_cast<int>(rows.size()) - 1);
        rows.clear();
        endRemoveRows();
    }
    // A cell that already shows the text is left alone: the view would repaint it for nothing.
    void set_text(int row, int column, const QString& text) {
        if (rows[row].texts[column] == text) return;
        rows[row].texts[column] = text;
        const QModelIndex i = index(row, column);
        emit dataChanged(i, i, {Qt::DisplayRole});
    }
    // Puts the rows in the given order (order[i] is the old position of the new row i).
    void reorder(const std::vector<size_t>& order) {
        const size_t n = rows.size();
        emit layoutAboutToBeChanged();
        std::vector<Row> sorted;
        sorted.reserve(n);
        std::vector<int> new_position(n);
        for (size_t i = 0; i < n; ++i) {
            new_position[order[i]] = static_cast<int>(i);
            sorted.push_back(std::move(rows[order[i]]));
        }
        rows.swap(sorted);
        const QModelIndexList persistent = persistentIndexList();
        for (const QModelIndex& old : persistent)
            if (old.row() >= 0 && old.row() < static_cast<int>(n))
                changePersistentIndex(old, index(new_position[old.row()], old.column()));
        emit layoutChanged();
    }

    QTreeView* view;
    std::vector<Column> columns;
    std::vector<Row> rows;
};

struct ListBoxImpl {
    QListWidget* widget = nullptr;
    bool sorted = false;
    int quiet = 0;  // > 0 while the layer itself changes the list: no notifications
};

// Reports double clicks on a list view's rows, and below them.
class DoubleClickFilter : public QObject {
public:
    DoubleClickFilter(ListViewImpl* list, std::function<void(const ListClick&)> report, QObject* parent)
        : QObject(parent), list_(list), report_(std::move(report)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonDblClick) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
                ListClick click;
                const QModelIndex index = list_->view->indexAt(me->position().toPoint());
                if (index.isValid() && list_->has_row(index.row())) {
                    click.row = index.row();
                    click.column = index.column();
                    click.item_data = list_->rows[index.row()].data;
                }
                report_(click);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    ListViewImpl* list_;
    std::function<void(const ListClick&)> report_;
};

}  // namespace detail

struct Dialog::Impl {
    struct Control {
        int id;
        ControlKind kind;
        QWidget* widget;
        std::unique_ptr<detail::ListBoxImpl> list_box;
        detail::ListViewImpl* list_view = nullptr;
    };

    Dialog* self = nullptr;
    QPointer<detail::DialogWidget> widget;
    BaseUnits base;
    std::vector<Control> controls;
    QPushButton* default_button = nullptr;

    std::map<int, std::function<void()>> click_handlers, selection_handlers;
    std::map<int, std::function<void(int)>> column_handlers;
    std::map<int, std::function<void(const ListClick&)>> double_click_handlers;
    std::function<void(int)> timer_handler;
    std::map<std::uint32_t, std::function<void(std::uintptr_t, std::intptr_t)>> message_handlers;

    std::vector<std::pair<int, QString>> menu_entries;  // appended to the window menu
    std::map<int, std::function<void()>> system_handlers;
    bool minimize_box = false;

    std::map<int, int> timers;  // our id -> toolkit id
    std::set<int> ticking;      // timers whose handler runs now
    std::shared_ptr<detail::Channel> channel = std::make_shared<detail::Channel>();

    bool started = false, running = false, shown = false;
    int result = 0;
    QEventLoop* loop = nullptr;

    const Control* find(int id) const {
        if (id == kIdStatic || !widget) return nullptr;
        for (const auto& c : controls)
            if (c.id == id) return &c;
        return nullptr;
    }
    QWidget* control(int id) const {
        const Control* c = find(id);
        return c ? c->widget : nullptr;
    }

    void open_channel() {
        locks::MutexLock lock(&channel->mutex);
        channel->receiver = widget.data();
    }
    void close_channel() {
        {
            locks::MutexLock lock(&channel->mutex);
            channel->receiver = nullptr;
        }
        if (widget) QCoreApplication::removePostedEvents(widget.data(), posted_event_type());
    }
    void kill_all_timers() {
        if (widget)
            for (const auto& [id, qt_id] : timers) widget->killTimer(qt_id);
        timers.clear();
    }

    // A command from a button, Escape or the close box.
    void command(int id) {
        if (!running) return;
        if (auto it = click_handlers.find(id); it != click_handlers.end()) {
            auto handler = it->second;  // the handler may replace itself
            handler();
        } else if (id == kIdOk) {
            self->on_ok();
        } else if (id == kIdCancel) {
            self->on_cancel();
        }
    }
    void selection_changed(int id) {
        if (!running) return;
        if (auto it = selection_handlers.find(id); it != selection_handlers.end()) {
            auto handler = it->second;
            handler();
        }
    }
    void column_clicked(int id, int column) {
        if (!running) return;
        if (auto it = column_handlers.find(id); it != column_handlers.end()) {
            auto handler = it->second;
            handler(column);
        }
    }
    void double_clicked(int id, const ListClick& click) {
        if (!running) return;
        if (auto it = double_click_handlers.find(id); it != double_click_handlers.end()) {
            auto handler = it->second;
            handler(click);
        }
    }
    void timer(int qt_id) {
        if (!running || !timer_handler) return;
        for (const auto& [id, q] : timers) {
            if (q == qt_id) {
                const int timer_id = id;
                // A tick that comes while the same timer's handler still runs (it opened a dialog) is
                // skipped, so a handler never runs inside itself.
                if (!ticking.insert(timer_id).second) return;
                auto handler = timer_handler;
                handler(timer_id);
                ticking.erase(timer_id);
                return;
            }
        }
    }
    void message(const PostedEvent& e) {
        if (!running) return;
        if (auto it = message_handlers.find(e.message); it != message_handlers.end()) {
            auto handler = it->second;
            handler(e.wparam, e.lparam);
        }
    }
    // An entry of the window menu.
    void system_command(int command) {
        if (!running) return;
        if (auto it = system_handlers.find(command); it != system_handlers.end()) {
            auto handler = it->second;
            handler();
        } else if (command == kScClose) {
            this->command(kIdCancel);
        } else if (command == kScMinimize && minimize_box && widget) {
            widget->showMinimized();
        }
    }
    void enter() {
        if (!running || !widget) return;
        auto* focused = qobject_cast<QPushButton*>(widget->focusWidget());
        if (focused && focused->isEnabled() && widget->isAncestorOf(focused)) {
            focused->click();
        } else if (default_button && default_button->isEnabled() && !default_button->isHidden()) {
            default_button->click();
        }
    }

    // The window from its resource, then each control in the resource's order.
    void build(const DialogResource& res);
    void build_window(const DialogResource& res);
    Control build_control(const ControlResource& cr);
    // One per kind of control: the widget, parented to the dialog, with its notifications routed.
    QWidget* make_static(const QString& text);
    QWidget* make_group_box(const QString& text);
    QWidget* make_push_button(const ControlResource& cr, const QString& text);
    QWidget* make_check_box(int id, const QString& text);
    QWidget* make_edit(const ControlResource& cr, const QString& text);
    QWidget* make_list_box(const ControlResource& cr, Control& c);
    QWidget* make_list_view(int id, Control& c);
};

}  // namespace arbitrix::ui

#endif
