// ui_dialog.cpp - a Dialog and its window: keys, the close box, timers, posted messages and the window
// menu, running modally, and the controls' texts, states and lists.
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTimer>
#include <QTimerEvent>

#include "ui_internal.h"

namespace arbitrix::ui {

namespace detail {

// owner_ is cleared by forget_owner before the Dialog's destructor deletes the widget, so each
// handler below checks it and then either falls back to plain QDialog behaviour or does nothing.
DialogWidget::DialogWidget(Dialog* owner, QWidget* parent) : QDialog(parent), owner_(owner) {}

// Returns null once the widget has no owner, as it does for any id the dialog does not know.
QWidget* DialogWidget::control(int id) const { return owner_ ? owner_->impl_->control(id) : nullptr; }

// Keypad Enter carries the keypad modifier, which is masked out so it counts as unmodified; Escape
// becomes the cancel command and Return or Enter goes to the dialog's enter handling, while keys
// with other modifiers take the default path.
void DialogWidget::keyPressEvent(QKeyEvent* event) {
    if (!owner_) return QDialog::keyPressEvent(event);
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
        case Qt::Key_Escape:
            if (mods == Qt::NoModifier) {
                event->accept();
                owner_->impl_->command(kIdCancel);
                return;
            }
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (mods == Qt::NoModifier) {
                event->accept();
                owner_->impl_->enter();
                return;
            }
            break;
        default:
            break;
    }
    // Not QDialog's own handling, which would end the dialog by itself.
    QWidget::keyPressEvent(event);
}

void DialogWidget::closeEvent(QCloseEvent* event) {
    // The close box asks; the dialog's cancel handler decides.
    event->ignore();
    if (owner_) owner_->impl_->command(kIdCancel);
}

void DialogWidget::timerEvent(QTimerEvent* event) {
    if (owner_) owner_->impl_->timer(event->timerId());
}

// Posted messages are consumed even when no owner is left, so a PostedEvent never reaches QDialog;
// a paint request is swallowed while paint_now says it comes too early.
bool DialogWidget::event(QEvent* event) {
    if (event->type() == posted_event_type()) {
        if (owner_) owner_->impl_->message(*static_cast<PostedEvent*>(event));
        return true;
    }
    if (event->type() == QEvent::UpdateRequest && !paint_now()) return true;
    return QDialog::event(event);
}

// Throttles painting to at most once per kRepaintInterval: a request at or after painted_ +
// kRepaintInterval paints and restarts the interval, while an earlier one is dropped and
// paint_due_ keeps a single catch-up timer outstanding.
bool DialogWidget::paint_now() {
    const auto now = std::chrono::steady_clock::now();
    const auto next = painted_ + kRepaintInterval;
    if (now >= next) {
        painted_ = now;
        return true;
    }
    // What changed meanwhile is painted by one request at the end of the interval: the toolkit asks
    // for no other while this one is outstanding.
    if (!paint_due_) {
        paint_due_ = true;
        // Rounded up to whole milliseconds so the timer never fires before next, which would only
        // be dropped and rescheduled again.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        QTimer::singleShot(wait, this, [this] {
            paint_due_ = false;
            // Low priority so the events already queued are handled before the catch-up paint.
            QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
        });
    }
    return false;
}

void DialogWidget::contextMenuEvent(QContextMenuEvent* event) {
    if (!owner_) return QDialog::contextMenuEvent(event);
    // A right click opens the window menu on the dialog's background and its labels and frames;
    // one on a button or a list that does nothing with it stays with that control.
    if (event->reason() == QContextMenuEvent::Mouse) {
        // childAt gives the innermost widget, such as a list's viewport; walking up to the
        // dialog's direct child judges the click by the control that holds it.
        QWidget* at = childAt(event->pos());
        for (QWidget* c = at; c && c != this; c = c->parentWidget()) {
            if (c->parentWidget() == this) {
                at = c;
                break;
            }
        }
        // A null at means the click hit the dialog's own background.
        if (at && !qobject_cast<QLabel*>(at) && !qobject_cast<QGroupBox*>(at)) {
            event->accept();
            return;
        }
    }
    event->accept();
    // From the keyboard the menu opens at the dialog's top-left corner.
    open_system_menu(event->reason() == QContextMenuEvent::Mouse ? event->pos() : QPoint(0, 0));
}

// Builds the menu afresh on each opening: Minimize only with a minimize box, Close always, then
// the appended entries, where an empty text stands for a separator. Each action's data holds its
// command number.
void DialogWidget::open_system_menu(const QPoint& at) {
    if (!owner_ || !owner_->impl_->running) return;
    Dialog::Impl& d = *owner_->impl_;
    QMenu menu(this);
    auto add = [&menu](int command, const QString& text) {
        QAction* action = menu.addAction(text);
        action->setData(command);
    };
    if (d.minimize_box) add(kScMinimize, QStringLiteral("Mi&nimize"));
    add(kScClose, QStringLiteral("&Close\tAlt+F4"));
    for (const auto& [command, text] : d.menu_entries) {
        if (text.isEmpty())
            menu.addSeparator();
        else
            add(command, text);
    }
    // Tracks whether the widget is deleted while the menu's nested loop runs.
    QPointer<DialogWidget> self(this);
    QAction* chosen = menu.exec(mapToGlobal(at));
    // The menu's loop serves the whole thread: the dialog may have ended, or gone, meanwhile.
    if (!chosen || !self || !owner_) return;
    owner_->impl_->system_command(chosen->data().toInt());
}

// Overridden so that QDialog never ends itself; the dialog's cancel command decides instead.
void DialogWidget::reject() {
    if (owner_) owner_->impl_->command(kIdCancel);
}

// Like reject, routed to the dialog's OK command rather than QDialog's own accept handling.
void DialogWidget::accept() {
    if (owner_) owner_->impl_->command(kIdOk);
}

}  // namespace detail

// The window is made and filled from the resource at once, with the parent dialog's widget as its
// parent; the dialog is not shown until run_modal.
Dialog::Dialog(const DialogResource& resource, Dialog* parent) : impl_(std::make_unique<Impl>()) {
    assert_gui_thread();
    impl_->self = this;
    impl_->widget = new detail::DialogWidget(this, parent ? parent->widget() : nullptr);
    impl_->build(resource);
}

// Order matters: leaving the running list keeps end_all_dialogs away, the channel and timers stop
// further callbacks, a running loop is told to exit with -1, and the widget forgets its owner
// before deletion so events during its teardown do not call into this object.
Dialog::~Dialog() {
    forget(g_running_dialogs, this);
    impl_->running = false;
    impl_->close_channel();
    impl_->kill_all_timers();
    if (impl_->loop) impl_->loop->exit(-1);
    if (impl_->widget) {
        impl_->widget->forget_owner();
        delete impl_->widget.data();
    }
}

// A dialog runs once; a second call, or a missing widget, returns -1. The channel opens before
// on_init so posts made there are delivered, and on_init may call end, in which case no window
// appears and its result is returned directly.
int Dialog::run_modal() {
    assert_gui_thread();
    Impl& d = *impl_;
    if (d.started || !d.widget) return -1;
    d.started = true;
    d.running = true;
    d.result = 0;
    d.open_channel();
    g_running_dialogs.push_back(this);

    on_init();

    if (d.running && d.widget) {
        d.widget->setWindowModality(Qt::ApplicationModal);
        d.widget->show();
        d.widget->activateWindow();
        d.shown = true;
        QEventLoop loop;
        d.loop = &loop;
        // Checked again because show and activate may already have ended the dialog; exec would
        // otherwise wait with nothing to stop it.
        if (d.running) loop.exec(QEventLoop::DialogExec);
        d.loop = nullptr;
        if (d.widget) d.widget->hide();
        d.shown = false;
    }
    forget(g_running_dialogs, this);
    return d.result;
}

// Only the first call while running counts, so its result is the one run_modal returns; later
// calls are ignored. Called before the loop exists, it only marks the dialog ended.
void Dialog::end(int result) {
    assert_gui_thread();
    Impl& d = *impl_;
    if (!d.running) return;
    d.running = false;
    d.result = result;
    d.close_channel();
    d.kill_all_timers();
    if (d.loop) d.loop->exit(0);
}

bool Dialog::running() const { return impl_->running; }
bool Dialog::shown() const { return impl_->shown; }

// Each handler map is keyed by control id; registering again for the same id replaces the earlier
// handler.
void Dialog::on_click(int id, std::function<void()> h) { impl_->click_handlers[id] = std::move(h); }
void Dialog::on_selection_change(int id, std::function<void()> h) { impl_->selection_handlers[id] = std::move(h); }
void Dialog::on_column_click(int id, std::function<void(int)> h) { impl_->column_handlers[id] = std::move(h); }
void Dialog::on_double_click(int id, std::function<void(const ListClick&)> h) {
    impl_->double_click_handlers[id] = std::move(h);
}
void Dialog::on_timer(std::function<void(int)> h) { impl_->timer_handler = std::move(h); }
void Dialog::on_message(std::uint32_t message, std::function<void(std::uintptr_t, std::intptr_t)> h) {
    impl_->message_handlers[message] = std::move(h);
}

bool Dialog::has_control(int id) const { return impl_->control(id) != nullptr; }

// QLabel is tested before QAbstractButton, and multi-line edits take CRLF text; false for a
// missing id or a control with no text, such as a list.
bool Dialog::set_text(int id, const std::string& text) {
    QWidget* w = impl_->control(id);
    const QString s = to_qstring(text);
    if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(s);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        button->setText(s);
    } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
        line->setText(s);
    } else if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) {
        edit->setPlainText(crlf_to_lf(s));
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
        group->setTitle(s);
    } else {
        return false;
    }
    return true;
}

// An empty string here may mean an empty text, an unknown id or a control with no text.
std::string Dialog::text(int id) const {
    QWidget* w = impl_->control(id);
    if (auto* label = qobject_cast<QLabel*>(w)) return to_bytes(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return to_bytes(button->text());
    if (auto* line = qobject_cast<QLineEdit*>(w)) return to_bytes(line->text());
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) return to_bytes(lf_to_crlf(edit->toPlainText()));
    if (auto* group = qobject_cast<QGroupBox*>(w)) return to_bytes(group->title());
    return {};
}

bool Dialog::enable(int id, bool enabled) {
    QWidget* w = impl_->control(id);
    if (!w) return false;
    w->setEnabled(enabled);
    return true;
}

bool Dialog::is_enabled(int id) const {
    QWidget* w = impl_->control(id);
    return w && w->isEnabled();
}

bool Dialog::show_control(int id, bool visible) {
    QWidget* w = impl_->control(id);
    if (!w) return false;
    w->setVisible(visible);
    return true;
}

// isHidden rather than isVisible, so a control reports visible even before its window is shown.
bool Dialog::is_visible(int id) const {
    QWidget* w = impl_->control(id);
    return w && !w->isHidden();
}

bool Dialog::set_checked(int id, bool checked) {
    auto* box = qobject_cast<QCheckBox*>(impl_->control(id));
    if (!box) return false;
    box->setChecked(checked);
    return true;
}

// False for a missing id and for any control that is not a checkbox.
bool Dialog::is_checked(int id) const {
    auto* box = qobject_cast<QCheckBox*>(impl_->control(id));
    return box && box->isChecked();
}

bool Dialog::set_read_only(int id, bool read_only) {
    QWidget* w = impl_->control(id);
    if (auto* line = qobject_cast<QLineEdit*>(w)) {
        line->setReadOnly(read_only);
    } else if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) {
        edit->setReadOnly(read_only);
    } else {
        return false;
    }
    return true;
}

// The wrapper holds null when the id is missing or names another kind of control.
ListView Dialog::list_view(int id) {
    const Impl::Control* c = impl_->find(id);
    return ListView(c ? c->list_view : nullptr);
}

ListBox Dialog::list_box(int id) {
    const Impl::Control* c = impl_->find(id);
    return ListBox(c ? c->list_box.get() : nullptr);
}

void Dialog::set_title(const std::string& title) {
    if (impl_->widget) impl_->widget->setWindowTitle(to_qstring(title));
}

std::string Dialog::title() const { return impl_->widget ? to_bytes(impl_->widget->windowTitle()) : std::string(); }

// A path that loads no image yields an icon with no sizes, which is refused.
bool Dialog::set_icon(const std::string& image_file) {
    if (!impl_->widget) return false;
    QIcon icon(QString::fromLocal8Bit(image_file.c_str()));
    if (icon.isNull() || icon.availableSizes().isEmpty()) return false;
    impl_->widget->setWindowIcon(icon);
    return true;
}

// icon_resource gives a null icon for every number but kIconProgram, so any other number returns
// false.
bool Dialog::set_icon(int icon_resource) {
    if (!impl_->widget) return false;
    const QIcon icon = ui::icon_resource(icon_resource);
    if (icon.isNull()) return false;
    impl_->widget->setWindowIcon(icon);
    return true;
}

// Close and Minimize are added by the menu itself, so they may not come back as text entries; a
// separator, with empty text, takes any command.
bool Dialog::append_system_menu(int command, const std::string& text) {
    if (!text.empty() && (command == kScClose || command == kScMinimize)) return false;
    impl_->menu_entries.emplace_back(command, to_qstring(text));
    return true;
}

void Dialog::on_system_command(int command, std::function<void()> handler) {
    impl_->system_handlers[command] = std::move(handler);
}

// Works only while running. The period is clamped, so 0 or 5 becomes 10 and values past the int
// range become its maximum; a timer with the same id is replaced.
bool Dialog::set_timer(int timer_id, unsigned period_ms) {
    assert_gui_thread();
    Impl& d = *impl_;
    if (!d.running || !d.widget) return false;
    // As short as 10 ms; a zero period would tick whenever the loop is idle.
    const int period = static_cast<int>(std::clamp<unsigned>(period_ms, 10u, 0x7fffffffu));
    if (auto it = d.timers.find(timer_id); it != d.timers.end()) {
        d.widget->killTimer(it->second);
        d.timers.erase(it);
    }
    const int qt_id = d.widget->startTimer(period, Qt::PreciseTimer);
    if (qt_id == 0) return false;
    d.timers[timer_id] = qt_id;
    return true;
}

// False when the id has no timer, for example after end has killed them all.
bool Dialog::kill_timer(int timer_id) {
    Impl& d = *impl_;
    auto it = d.timers.find(timer_id);
    if (it == d.timers.end()) return false;
    if (d.widget) d.widget->killTimer(it->second);
    d.timers.erase(it);
    return true;
}

// Goes through the same channel as a PostHandle, so posting fails once the channel has no
// receiver.
bool Dialog::post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    return PostHandle(impl_->channel).post(message, wparam, lparam);
}

PostHandle Dialog::post_handle() const { return PostHandle(impl_->channel); }

BaseUnits Dialog::base_units() const { return impl_->base; }

// Gives the control's geometry in pixels within its parent, or an empty Rect for an unknown id.
Rect Dialog::control_rect(int id) const {
    QWidget* w = impl_->control(id);
    if (!w) return {};
    const QRect g = w->geometry();
    return Rect{g.x(), g.y(), g.width(), g.height()};
}

// May be null if the widget has already been deleted, since it is held by a QPointer.
detail::DialogWidget* Dialog::widget() const { return impl_->widget.data(); }

}  // namespace arbitrix::ui
