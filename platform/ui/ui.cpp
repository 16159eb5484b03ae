// ui.cpp - the dialog layer over Qt Widgets.
#include "ui.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <QThread>
#include <QTreeView>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <cmath>
#include <set>
#include <utility>

#include "ui_qt.h"
#include "ui_testing.h"

namespace arbitrix::ui {

namespace {

// The running Application, set by init() and cleared by its destructor only while it still points
// at that object; message_box reads it for a default caption when none is given.
Application* g_application = nullptr;
// While this holds a callable, message_box returns the hook's answer and shows no box at all; an
// empty hook restores the real boxes.
testing::MessageBoxHook g_message_box_hook;

// The dialogs that run, outermost first, and the message boxes that are open (GUI thread).
std::vector<Dialog*> g_running_dialogs;
// message_box pushes the address of its stack-local box before exec() and removes it after, so an
// entry is valid only while that box's loop runs.
std::vector<QMessageBox*> g_open_boxes;

// Erase-remove drops every occurrence of the item, and does nothing when it is absent, so
// forgetting a dialog twice (in run_modal and again in its destructor) is harmless.
template <typename T>
void forget(std::vector<T*>& list, T* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// The termination signals, and the write end of the pipe their handler notes them in.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
// A volatile sig_atomic_t, so the handler reads the whole value at once. -1 means no pipe, and the
// handler then writes nothing; it is set before the handlers are installed and reset before the
// pipe is closed.
volatile sig_atomic_t g_signal_pipe = -1;

// The signal handler: one byte, the signal's number, and nothing that is not signal-safe. A full pipe
// drops the byte; the GUI thread has enough to read then.
void note_termination_signal(int signal) {
    // write() may change errno, and the code the signal interrupted may be about to read errno, so
    // the handler puts back the value it found.
    const int saved = errno;
    const int fd = g_signal_pipe;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        // The pipe is non-blocking, so a full pipe makes write fail at once instead of hanging the
        // handler; the result is ignored on purpose. The three watched signals' numbers fit in one
        // byte.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// The event type of posted messages, registered once.
QEvent::Type posted_event_type() {
    // A function-local static is initialised exactly once, even when the first call comes from a
    // posting thread, so every thread gets the same registered type.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// The event that carries a posted message to the dialog's window; postEvent takes ownership and Qt
// deletes it after delivery or removal.
struct PostedEvent : QEvent {
    PostedEvent(std::uint32_t m, std::uintptr_t w, std::intptr_t l)
        : QEvent(posted_event_type()), message(m), wparam(w), lparam(l) {}
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

// Dialogs belong to the GUI thread; only posting may come from elsewhere.
void assert_gui_thread() {
    // Compiled out under NDEBUG, where a call from the wrong thread goes unchecked.
    assert(QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread());
}

// a * b / c rounded to the nearest integer, halves away from zero.
int mul_div(int a, int b, int c) {
    // The product is formed in 64 bits, so two large ints cannot overflow before the division.
    // Example: mul_div(7, 6, 4) gives 42, then (42 + 2) / 4 = 11, rounding 10.5 up; mul_div(-7, 6,
    // 4) rounds the magnitude the same way and gives -11. c must be positive.
    const long long p = static_cast<long long>(a) * b;
    const long long q = (std::llabs(p) + c / 2) / c;
    return static_cast<int>(p < 0 ? -q : q);
}

// Every alignment is centred vertically; Left, and any value the switch does not list, fall
// through to the left-aligned default.
Qt::Alignment to_qt(Align a) {
    switch (a) {
        case Align::Right:
            return Qt::AlignRight | Qt::AlignVCenter;
        case Align::Center:
            return Qt::AlignHCenter | Qt::AlignVCenter;
        case Align::Left:
            break;
    }
    return Qt::AlignLeft | Qt::AlignVCenter;
}

// Multi-line edits hold "\n" line breaks; dialogs give and take "\r\n".
QString crlf_to_lf(QString s) { return s.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }
// Only LF is rewritten, so a lone CR already in the text stays; crlf_to_lf likewise turns only CR
// LF pairs into LF and leaves a lone CR.
QString lf_to_crlf(QString s) { return s.replace(QChar('\n'), QStringLiteral("\r\n")); }

// The base units of a font: its average letter width (rounded) and its character height.
BaseUnits measure_base_units(const QFont& font) {
    const QFontMetrics fm(font);
    // The width of all 52 letters divided by 26 is twice the average width, and (x + 1) / 2 halves
    // it, rounding up. Example: 338 pixels gives 338 / 26 = 13, then (13 + 1) / 2 = 7 for an
    // average of 6.5.
    const int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return BaseUnits{(letters / 26 + 1) / 2, fm.height()};
}

// A dialog's font and the base units its resource is laid out in.
struct DialogFont {
    QFont font;
    BaseUnits base;
};

// The font of a dialog resource. A face the machine has is used as it is. A face it lacks (the
// resources name the 8-point sans-serif they were drawn for) gets the machine's sans-serif at the
// same size, narrowed until its average letter is as wide, for its height, as the drawn-for face's
// (6 pixels to 13): its substitutes are wider for their height, and the texts would not fit the
// rectangles drawn around them. The narrowest stretch that still keeps the letter width is taken,
// which leaves the most room for the texts and the same dialog-unit mapping as the original's.
const DialogFont& dialog_font(const QString& face, int points) {
    // Keyed by face and point size, filled on first use and never emptied. Entries in a std::map
    // do not move on insertion, so references already handed out stay valid; the map is unlocked,
    // so it is for the GUI thread only.
    static std::map<std::pair<QString, int>, DialogFont> cache;
    const auto key = std::make_pair(face, points);
    if (auto it = cache.find(key); it != cache.end()) return it->second;

    QFont font(face);
    font.setPointSize(points);
    font.setStyleHint(QFont::SansSerif);
    // Measured before any narrowing: the font's natural base units are what the substitution test
    // below compares against.
    BaseUnits base = measure_base_units(font);
    // QFontInfo reports the family actually resolved, so a mismatch with the requested face
    // (ignoring case) means the machine substituted another font.
    if (QFontInfo(font).family().compare(face, Qt::CaseInsensitive) != 0) {
        constexpr int kDrawnWidth = 6, kDrawnHeight = 13;
        // target is round(base.y * 6 / 13), at least 1. Example: a character height of 16 gives
        // (192 + 13) / 26 = 7.
        const int target = std::max(1, (base.y * kDrawnWidth * 2 + kDrawnHeight) / (kDrawnHeight * 2));
        // Only a face wider than the target is narrowed; one already as narrow or narrower is kept
        // as it is.
        if (base.x > target) {
            int chosen = 100;
            // Steps the stretch down one percent at a time and stops at the first that falls below
            // the target, so chosen is the last stretch still at least as wide as the target. It
            // stays 100 if 99 is already too narrow, and ends at 50 if none gets that narrow.
            for (int stretch = 99; stretch >= 50; --stretch) {
                font.setStretch(stretch);
                if (measure_base_units(font).x < target) break;
                chosen = stretch;
            }
            font.setStretch(chosen);
            // Measured again so the cached base units match the stretched font that the dialog is
            // actually given.
            base = measure_base_units(font);
        }
    }
    // The lookup above failed, so emplace always inserts here, and the returned iterator points at
    // the new entry.
    return cache.emplace(key, DialogFont{font, base}).first->second;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Icons

namespace {

// The program's icon: a seven-pointed gold star, one point for each power of the standard board,
// on a sea-blue tile.
QPixmap draw_program_icon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // A half-pixel inset puts the antialiased outline on pixel centres, so the tile's edge is not
    // clipped at the pixmap border.
    const QRectF tile(0.5, 0.5, s - 1, s - 1);
    QLinearGradient sea(tile.topLeft(), tile.bottomRight());
    sea.setColorAt(0, QColor(0x2f, 0x6d, 0xb5));
    sea.setColorAt(1, QColor(0x12, 0x2e, 0x5c));
    // The outline widths scale with the icon size but never drop below a visible minimum (1 pixel
    // here, 0.8 for the star).
    p.setPen(QPen(QColor(0x0b, 0x1d, 0x3a), std::max<qreal>(1, s / 32)));
    p.setBrush(sea);
    p.drawRoundedRect(tile, s / 6, s / 6);

    // The centre sits a little below the middle (s / 40), which gives the star a little room at
    // the top.
    const QPointF centre(s / 2, s / 2 + s / 40);
    const qreal outer = s * 0.42, inner = s * 0.19;
    QPainterPath star;
    // Fourteen vertices alternate between the outer and inner radius, π/7 apart, so they make
    // seven points. Starting at -π/2 puts the first point straight up.
    for (int i = 0; i < 14; ++i) {
        const qreal r = (i % 2 == 0) ? outer : inner;
        const qreal a = -M_PI / 2 + i * M_PI / 7;
        const QPointF pt(centre.x() + r * std::cos(a), centre.y() + r * std::sin(a));
        if (i == 0)
            star.moveTo(pt);
        else
            star.lineTo(pt);
    }
    star.closeSubpath();
    // The gradient runs from pale at the centre to deep gold at the tips' radius.
    QRadialGradient gold(centre, outer);
    gold.setColorAt(0, QColor(0xff, 0xec, 0x8b));
    gold.setColorAt(1, QColor(0xe0, 0xa1, 0x1b));
    p.setPen(QPen(QColor(0x7a, 0x4e, 0x05), std::max<qreal>(0.8, s / 40)));
    p.setBrush(gold);
    p.drawPath(star);
    // The centre: a small red disc, the board's capital.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xc0, 0x27, 0x2d));
    p.drawEllipse(centre, s * 0.075, s * 0.075);
    return pixmap;
}

}  // namespace

// Only kIconProgram has an image; any other number gives a null QIcon, which set_icon(int) reports
// as failure.
QIcon icon_resource(int icon) {
    if (icon != kIconProgram) return QIcon();
    // Built once and shared by every caller. It holds five rendered sizes, and Qt picks the
    // closest when it draws the icon.
    static const QIcon program = [] {
        QIcon i;
        for (int size : {16, 24, 32, 48, 64}) i.addPixmap(draw_program_icon(size));
        return i;
    }();
    return program;
}

// Horizontal values are quarters of base.x and vertical values eighths of base.y. Example: with
// base {6, 13}, the rect {10, 10, 50, 14} becomes {15, 16, 75, 23}, since 16.25 rounds to 16 and
// 22.75 to 23.
Rect map_dialog_rect(const Rect& r, BaseUnits base) {
    return Rect{mul_div(r.x, base.x, 4), mul_div(r.y, base.y, 8), mul_div(r.width, base.x, 4),
                mul_div(r.height, base.y, 8)};
}

// ---------------------------------------------------------------------------------------------
// Application

struct Application::Impl {
    // QApplication keeps references to argc and argv for its whole life, so the default
    // constructor's copies live here. app is declared after them, so it is destroyed first.
    int argc = 1;
    char name[9] = "arbitrix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    std::string title = "Arbitrix";

    // The termination signals: the pipe, the GUI thread's watch on its read end, the handler.
    int signal_pipe[2] = {-1, -1};
    // Watches the pipe's read end on the GUI thread. It exists only once on_termination_signal has
    // succeeded, and stop_signals uses it as the "set up" flag.
    std::unique_ptr<QSocketNotifier> signal_notifier;
    std::function<void(int)> signal_handler;

    // Drains the pipe 16 bytes at a time until read returns 0 or fails (EAGAIN once the
    // non-blocking pipe is empty). Each byte is one signal, handed to the handler in arrival
    // order.
    void take_signals() {
        unsigned char bytes[16];
        ssize_t n;
        while ((n = ::read(signal_pipe[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                // The handler is copied before the call, so a handler that installs a new one does
                // not destroy the function object that is running.
                const std::function<void(int)> handler = signal_handler;  // it may replace itself
                if (handler) handler(bytes[i]);
            }
        }
    }

    // First restores the default disposition, so no handler can write to the pipe, then clears the
    // global, destroys the notifier, and only then closes both ends, so nothing watches or writes
    // to a closed descriptor.
    void stop_signals() {
        if (!signal_notifier) return;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (int s : kTerminationSignals) sigaction(s, &action, nullptr);
        g_signal_pipe = -1;
        signal_notifier.reset();
        for (int& fd : signal_pipe) {
            ::close(fd);
            fd = -1;
        }
    }
};

// QApplication gets the Impl's own one-entry argument list, which lives as long as the
// Application.
Application::Application() : impl_(std::make_unique<Impl>()) {
    impl_->app = std::make_unique<QApplication>(impl_->argc, impl_->argv);
    init();
}

// QApplication keeps the caller's argc and argv, so they must outlive this Application.
Application::Application(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
    impl_->app = std::make_unique<QApplication>(argc, argv);
    init();
}

void Application::init() {
    // The dialogs decide when the program ends; a window that closes must not end every loop.
    QApplication::setQuitOnLastWindowClosed(false);
    // The most recently constructed Application becomes the one instance() returns.
    g_application = this;
}

Application::~Application() {
    // Signal handling is torn down before impl_ and its QApplication are destroyed, so no handler
    // byte arrives for a notifier that is already gone.
    impl_->stop_signals();
    if (g_application == this) g_application = nullptr;
}

// A second call only replaces the handler and returns true. A failed pipe2 returns false with
// nothing installed. If any sigaction fails, the result is false, but the signals that were
// installed stay installed.
bool Application::on_termination_signal(std::function<void(int)> handler) {
    assert_gui_thread();
    Impl& d = *impl_;
    d.signal_handler = std::move(handler);
    if (d.signal_notifier) return true;
    // Both ends are non-blocking: the handler's write never blocks, and take_signals' read loop
    // ends on EAGAIN instead of waiting.
    if (::pipe2(d.signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // The write end is published before any handler is installed, so the first signal already
    // finds the pipe.
    g_signal_pipe = d.signal_pipe[1];
    d.signal_notifier = std::make_unique<QSocketNotifier>(d.signal_pipe[0], QSocketNotifier::Read);
    // Captures the Impl by reference; the notifier is destroyed in stop_signals before the Impl
    // goes, so the lambda never outlives it.
    QObject::connect(d.signal_notifier.get(), &QSocketNotifier::activated, [&d] { d.take_signals(); });
    struct sigaction action {};
    action.sa_handler = note_termination_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    bool installed = true;
    // sigaction is called before the && test, so all three signals are attempted even after one
    // fails; installed records whether every one succeeded.
    for (int s : kTerminationSignals) installed = sigaction(s, &action, nullptr) == 0 && installed;
    return installed;
}

void Application::end_all_dialogs(int result) {
    assert_gui_thread();
    // Message boxes close first, newest first, through QPointer copies. A box that has gone while
    // an earlier done() ran its handlers reads as null and is skipped. done(0) only ends that
    // box's exec(); message_box then removes it from the list.
    const std::vector<QPointer<QMessageBox>> boxes(g_open_boxes.rbegin(), g_open_boxes.rend());
    for (const QPointer<QMessageBox>& box : boxes) {
        if (box) box->done(0);
    }
    // A copy taken innermost first: ending a dialog can run code that changes g_running_dialogs,
    // so the loop does not walk the live vector.
    const std::vector<Dialog*> dialogs(g_running_dialogs.rbegin(), g_running_dialogs.rend());
    for (Dialog* dialog : dialogs) {
        // A dialog may end another from its own handlers; only those still listed are ended here.
        if (std::find(g_running_dialogs.begin(), g_running_dialogs.end(), dialog) != g_running_dialogs.end()) {
            // end() makes the dialog's loop exit. Each run_modal returns only once control unwinds
            // back to it, so the outer dialogs finish after the inner ones.
            dialog->end(result);
        }
    }
}

Application* Application::instance() { return g_application; }
void Application::set_title(std::string title) { impl_->title = std::move(title); }
const std::string& Application::title() const { return impl_->title; }
void Application::process_events() { QCoreApplication::processEvents(); }

// ---------------------------------------------------------------------------------------------
// Posting

namespace detail {

// Where posts go: the dialog's window while the dialog runs, nowhere otherwise. Shared with the
// post handles, so a post after the dialog is gone finds it closed.
struct Channel {
    // Guards receiver: posting threads read it, and the GUI thread sets and clears it.
    std::mutex mutex;
    // Set by open_channel when run_modal starts and cleared by close_channel at end or
    // destruction.
    QObject* receiver = nullptr;
};

}  // namespace detail

// May be called from any thread. The lock keeps the receiver from being cleared between the check
// and postEvent. The result is false before the dialog runs, after it ends, or for a handle with
// no channel.
bool PostHandle::post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) const {
    if (!channel_) return false;
    std::lock_guard<std::mutex> lock(channel_->mutex);
    if (!channel_->receiver) return false;
    // A post queued before close_channel but not yet delivered is still dropped, because
    // close_channel removes the pending events of this type.
    QCoreApplication::postEvent(channel_->receiver, new PostedEvent(message, wparam, lparam));
    return true;
}

// ---------------------------------------------------------------------------------------------
// List view

namespace detail {

// A flat table model owned by its QTreeView (the Qt parent). Each row keeps one text per column
// plus one integer of caller data, and the insert and delete methods keep every row's texts
// exactly as long as the column list.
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

    // Only the invisible root has children, which keeps the tree view a plain table.
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows.size());
    }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(columns.size());
    }
    // Out-of-range indexes give an empty QVariant. Only the display and alignment roles are
    // answered; alignment comes from the cell's column.
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(rows.size()) ||
            index.column() >= static_cast<int>(columns.size()))
            return {};
        if (role == Qt::DisplayRole) return rows[index.row()].texts[index.column()];
        if (role == Qt::TextAlignmentRole) return QVariant(to_qt(columns[index.column()].align));
        return {};
    }
    // Vertical headers have no data; the horizontal header shows each column's heading with the
    // column's alignment.
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        if (o != Qt::Horizontal || section < 0 || section >= static_cast<int>(columns.size())) return {};
        if (role == Qt::DisplayRole) return columns[section].heading;
        if (role == Qt::TextAlignmentRole) return QVariant(to_qt(columns[section].align));
        return {};
    }

    bool has_row(int r) const { return r >= 0 && r < static_cast<int>(rows.size()); }
    bool has_column(int c) const { return c >= 0 && c < static_cast<int>(columns.size()); }

    // index must already be in [0, columns.size()], which the public wrapper ensures by clamping.
    // Each row gets an empty text at the same position. The width is applied after
    // endInsertColumns, once the header has the new section; a negative width becomes 0.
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
    // The new row gets an empty text for each column. The given text goes to column 0 and is
    // dropped when the list has no columns.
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
    // An empty list returns early, because beginRemoveRows with last = -1 would name an invalid
    // range.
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

// Created and owned by the dialog's Control record; the QListWidget itself is owned by the
// dialog's window.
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
    // Installed on the view's viewport, whose coordinates match indexAt. A left double click below
    // the last row still reports, with row, column and data left at ListClick's defaults.
    // Returning the base result lets the view handle the event too.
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

// A ListView made for a missing id or another kind of control has no impl_, and each method then
// returns its empty answer: 0, -1, false or an empty string.
int ListView::column_count() const { return impl_ ? static_cast<int>(impl_->columns.size()) : 0; }

int ListView::insert_column(int index, const std::string& heading, int width, Align align) {
    if (!impl_) return -1;
    // Out-of-range positions are clamped rather than rejected. Example: with 3 columns, index 10
    // appends at 3 and index -5 inserts at 0.
    return impl_->insert_column(std::clamp(index, 0, column_count()), to_qstring(heading), width, align);
}

bool ListView::delete_column(int index) {
    if (!impl_ || !impl_->has_column(index)) return false;
    impl_->delete_column(index);
    return true;
}

int ListView::column_width(int index) const {
    if (!impl_ || !impl_->has_column(index)) return -1;
    return impl_->view->header()->sectionSize(index);
}

std::string ListView::column_heading(int index) const {
    if (!impl_ || !impl_->has_column(index)) return {};
    return to_bytes(impl_->columns[index].heading);
}

int ListView::row_count() const { return impl_ ? static_cast<int>(impl_->rows.size()) : 0; }

int ListView::insert_row(int index, const std::string& text) {
    if (!impl_) return -1;
    // Clamped like insert_column, so a large index appends; the returned value is the row's actual
    // position.
    return impl_->insert_row(std::clamp(index, 0, row_count()), to_qstring(text));
}

bool ListView::delete_row(int row) {
    if (!impl_ || !impl_->has_row(row)) return false;
    impl_->delete_row(row);
    return true;
}

void ListView::delete_all_rows() {
    if (impl_) impl_->delete_all_rows();
}

bool ListView::set_item_text(int row, int column, const std::string& text) {
    if (!impl_ || !impl_->has_row(row) || !impl_->has_column(column)) return false;
    impl_->set_text(row, column, to_qstring(text));
    return true;
}

std::string ListView::item_text(int row, int column) const {
    if (!impl_ || !impl_->has_row(row) || !impl_->has_column(column)) return {};
    return to_bytes(impl_->rows[row].texts[column]);
}

bool ListView::set_item_data(int row, std::intptr_t data) {
    if (!impl_ || !impl_->has_row(row)) return false;
    impl_->rows[row].data = data;
    return true;
}

std::intptr_t ListView::item_data(int row) const {
    if (!impl_ || !impl_->has_row(row)) return 0;
    return impl_->rows[row].data;
}

// Searches forward from the row after `after` and returns the first match. Any after below 0
// starts at row 0, and the search does not wrap.
int ListView::find_item_data(std::intptr_t data, int after) const {
    if (!impl_) return -1;
    for (int r = std::max(after + 1, 0); r < row_count(); ++r)
        if (impl_->rows[r].data == data) return r;
    return -1;
}

// Orders rows by their item data through compare; the row texts move with their rows. Lists with
// fewer than two rows, and an empty comparator, leave the list untouched.
void ListView::sort_items(const std::function<int(std::intptr_t, std::intptr_t)>& compare) {
    if (!impl_ || !compare || impl_->rows.size() < 2) return;
    const auto& rows = impl_->rows;
    const size_t n = rows.size();
    // A bottom-up merge sort of row positions. It is stable and stays within bounds whatever the
    // comparator answers, even when it is no consistent order.
    std::vector<size_t> order(n), scratch(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // Runs of width 1, 2, 4… are merged in pairs. Example with n = 5: [0][1] [2][3] [4], then
    // [0-1][2-3] [4], then [0-3][4].
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi)
                scratch[out++] = compare(rows[order[b]].data, rows[order[a]].data) < 0 ? order[b++] : order[a++];
            while (a < mid) scratch[out++] = order[a++];
            while (b < hi) scratch[out++] = order[b++];
        }
        // Every position from 0 to n is written in each pass, so the swapped-out vector can serve
        // as scratch for the next one.
        order.swap(scratch);
    }
    impl_->reorder(order);
}

// ---------------------------------------------------------------------------------------------
// List box

namespace {
// Raises the list box's quiet count for its scope and lowers it on every exit path. Nested guards
// stack, so notifications resume only when the outermost guard ends.
struct Quiet {
    explicit Quiet(detail::ListBoxImpl* p) : impl(p) { ++impl->quiet; }
    ~Quiet() { --impl->quiet; }
    detail::ListBoxImpl* impl;
};
}  // namespace

int ListBox::count() const { return impl_ ? impl_->widget->count() : 0; }

// A sorted box inserts after every item that compares less or equal, ignoring case, so equal
// strings keep their insertion order. Example: with "apple" and "Pear", "banana" goes to position
// 1. The item data starts at 0, and no selection notification fires.
int ListBox::add_string(const std::string& text) {
    if (!impl_) return -1;
    Quiet q(impl_);
    const QString s = to_qstring(text);
    int at = count();
    if (impl_->sorted) {
        at = 0;
        while (at < count() && QString::compare(impl_->widget->item(at)->text(), s, Qt::CaseInsensitive) <= 0) ++at;
    }
    auto* item = new QListWidgetItem(s);
    item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(0));
    impl_->widget->insertItem(at, item);
    return at;
}

bool ListBox::delete_string(int index) {
    if (!impl_ || index < 0 || index >= count()) return false;
    Quiet q(impl_);
    // takeItem removes the item and hands over ownership, so it is deleted here.
    delete impl_->widget->takeItem(index);
    return true;
}

void ListBox::clear() {
    if (!impl_) return;
    Quiet q(impl_);
    impl_->widget->clear();
}

std::string ListBox::text(int index) const {
    if (!impl_ || index < 0 || index >= count()) return {};
    return to_bytes(impl_->widget->item(index)->text());
}

bool ListBox::set_item_data(int index, std::intptr_t data) {
    if (!impl_ || index < 0 || index >= count()) return false;
    impl_->widget->item(index)->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(data));
    return true;
}

std::intptr_t ListBox::item_data(int index) const {
    if (!impl_ || index < 0 || index >= count()) return 0;
    // Stored as a qlonglong, which holds any intptr_t the platforms Qt supports.
    return static_cast<std::intptr_t>(impl_->widget->item(index)->data(Qt::UserRole).toLongLong());
}

int ListBox::selection() const {
    if (!impl_) return -1;
    const auto items = impl_->widget->selectedItems();
    // The widget allows only one selection, so the first selected item is the selection.
    return items.isEmpty() ? -1 : impl_->widget->row(items.first());
}

// -1 clears the selection, and any other out-of-range index fails. The Quiet guard keeps the
// selection handler from running for changes made here.
bool ListBox::set_selection(int index) {
    if (!impl_) return false;
    Quiet q(impl_);
    if (index == -1) {
        impl_->widget->clearSelection();
        return true;
    }
    if (index < 0 || index >= count()) return false;
    impl_->widget->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
    return true;
}

int ListBox::find_prefix(const std::string& prefix, int after) const {
    const int n = count();
    // count() is 0 when impl_ is null, so this return also keeps impl_ from being used.
    if (n == 0) return -1;
    const QString p = to_qstring(prefix);
    // The search starts after `after` and wraps around. Example: with n = 4 and after = 2 it
    // checks 3, 0, 1, 2. An after out of range starts at 0.
    const int start = (after < 0 || after >= n) ? 0 : after + 1;
    for (int k = 0; k < n; ++k) {
        const int i = (start + k) % n;
        if (impl_->widget->item(i)->text().startsWith(p, Qt::CaseInsensitive)) return i;
    }
    return -1;
}

int ListBox::select_prefix(const std::string& prefix, int after) {
    // Goes through set_selection, so a match selects without notifying the selection handler.
    const int i = find_prefix(prefix, after);
    if (i >= 0) set_selection(i);
    return i;
}

// ---------------------------------------------------------------------------------------------
// Dialog

struct Dialog::Impl {
    // One record per resource control. widget is owned by the dialog's window; list_box is owned
    // here; list_view is owned by its QTreeView.
    struct Control {
        int id;
        ControlKind kind;
        QWidget* widget;
        std::unique_ptr<detail::ListBoxImpl> list_box;
        detail::ListViewImpl* list_view = nullptr;
    };

    Dialog* self = nullptr;
    // A QPointer reads as null once Qt deletes the window by any route, and every use checks it.
    QPointer<detail::DialogWidget> widget;
    BaseUnits base;
    std::vector<Control> controls;
    QPushButton* default_button = nullptr;

    // Handlers keyed by control id. Setting one again replaces it.
    std::map<int, std::function<void()>> click_handlers, selection_handlers;
    std::map<int, std::function<void(int)>> column_handlers;
    std::map<int, std::function<void(const ListClick&)>> double_click_handlers;
    std::function<void(int)> timer_handler;
    std::map<std::uint32_t, std::function<void(std::uintptr_t, std::intptr_t)>> message_handlers;

    // An entry with empty text becomes a separator in the window menu.
    std::vector<std::pair<int, QString>> menu_entries;  // appended to the window menu
    std::map<int, std::function<void()>> system_handlers;
    bool minimize_box = false;

    // Maps the caller's timer ids to the ids startTimer returned; the timerEvent brings back only
    // the latter.
    std::map<int, int> timers;  // our id -> toolkit id
    std::set<int> ticking;      // timers whose handler runs now
    // Held jointly with every PostHandle, so a handle can outlive the Dialog and still find the
    // receiver cleared.
    std::shared_ptr<detail::Channel> channel = std::make_shared<detail::Channel>();

    // started allows one run_modal per dialog; running lasts from the start of run_modal until
    // end() or destruction; shown is true only while the loop runs with the window visible.
    bool started = false, running = false, shown = false;
    int result = 0;
    // Points at run_modal's stack-local loop while it runs, and is null otherwise.
    QEventLoop* loop = nullptr;

    // kIdStatic never matches, so the static labels that share it cannot be addressed. Once the
    // window is gone, every lookup fails. With duplicate ids, the first control wins.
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
        std::lock_guard<std::mutex> lock(channel->mutex);
        channel->receiver = widget.data();
    }
    // Clearing the receiver under the lock stops new posts, and removing the already queued events
    // of this type ensures none is delivered after the end.
    void close_channel() {
        {
            std::lock_guard<std::mutex> lock(channel->mutex);
            channel->receiver = nullptr;
        }
        if (widget) QCoreApplication::removePostedEvents(widget.data(), posted_event_type());
    }
    // Toolkit timers are killed only while the window exists, but the map is always emptied.
    void kill_all_timers() {
        if (widget)
            for (const auto& [id, qt_id] : timers) widget->killTimer(qt_id);
        timers.clear();
    }

    // A command from a button, Escape or the close box.
    void command(int id) {
        // Commands that arrive after end(), such as clicks still queued, are ignored.
        if (!running) return;
        if (auto it = click_handlers.find(id); it != click_handlers.end()) {
            // Without a handler for the id, OK and Cancel fall back to the dialog's on_ok and
            // on_cancel; other ids do nothing.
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
    // Finds the caller's id by searching the map for the toolkit id. A tick for a timer no longer
    // listed, or one that arrives with no handler set, is dropped.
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
    // A focused, enabled push button inside this dialog is clicked. Otherwise the default button
    // is clicked if it is enabled and not hidden. With neither, Enter does nothing.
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

namespace detail {

DialogWidget::DialogWidget(Dialog* owner, QWidget* parent) : QDialog(parent), owner_(owner) {}

// Returns null after the owner has detached itself, so late callers get no control.
QWidget* DialogWidget::control(int id) const { return owner_ ? owner_->impl_->control(id) : nullptr; }

void DialogWidget::keyPressEvent(QKeyEvent* event) {
    if (!owner_) return QDialog::keyPressEvent(event);
    // The keypad modifier is masked out, so the keypad's Enter counts as a plain Enter. Escape or
    // Enter with any other modifier goes to QWidget's handling.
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
    // Every timer of the dialog is started on this widget, so all ticks arrive here.
    if (owner_) owner_->impl_->timer(event->timerId());
}

bool DialogWidget::event(QEvent* event) {
    // Posted messages are consumed (true is returned) even once the owner is gone, so they never
    // reach QDialog.
    if (event->type() == posted_event_type()) {
        if (owner_) owner_->impl_->message(*static_cast<PostedEvent*>(event));
        return true;
    }
    return QDialog::event(event);
}

// Without an owner the default handling applies. A keyboard-triggered menu opens at the window's
// top-left corner.
void DialogWidget::contextMenuEvent(QContextMenuEvent* event) {
    if (!owner_) return QDialog::contextMenuEvent(event);
    // A right click opens the window menu on the dialog's background and its labels and frames;
    // one on a button or a list that does nothing with it stays with that control.
    if (event->reason() == QContextMenuEvent::Mouse) {
        QWidget* at = childAt(event->pos());
        // Climbs from the widget under the mouse to the dialog's direct child, so a click on a
        // list's viewport counts as a click on the list.
        for (QWidget* c = at; c && c != this; c = c->parentWidget()) {
            if (c->parentWidget() == this) {
                at = c;
                break;
            }
        }
        // The event is accepted so it goes no further, and no window menu opens over an active
        // control.
        if (at && !qobject_cast<QLabel*>(at) && !qobject_cast<QGroupBox*>(at)) {
            event->accept();
            return;
        }
    }
    event->accept();
    open_system_menu(event->reason() == QContextMenuEvent::Mouse ? event->pos() : QPoint(0, 0));
}

void DialogWidget::open_system_menu(const QPoint& at) {
    // No menu opens once the dialog has ended or has no owner.
    if (!owner_ || !owner_->impl_->running) return;
    Dialog::Impl& d = *owner_->impl_;
    QMenu menu(this);
    auto add = [&menu](int command, const QString& text) {
        QAction* action = menu.addAction(text);
        action->setData(command);
    };
    // The built-in entries come first: Minimize only with a minimize box, Close always. The
    // caller's entries follow in the order they were appended; each action carries its command in
    // its data.
    if (d.minimize_box) add(kScMinimize, QStringLiteral("Mi&nimize"));
    add(kScClose, QStringLiteral("&Close\tAlt+F4"));
    for (const auto& [command, text] : d.menu_entries) {
        if (text.isEmpty())
            menu.addSeparator();
        else
            add(command, text);
    }
    QPointer<DialogWidget> self(this);
    QAction* chosen = menu.exec(mapToGlobal(at));
    // The menu's loop serves the whole thread: the dialog may have ended, or gone, meanwhile.
    if (!chosen || !self || !owner_) return;
    owner_->impl_->system_command(chosen->data().toInt());
}

// QDialog's own reject and accept paths are routed to the Cancel and OK commands, so the handlers
// decide instead of QDialog ending the dialog.
void DialogWidget::reject() {
    if (owner_) owner_->impl_->command(kIdCancel);
}

void DialogWidget::accept() {
    if (owner_) owner_->impl_->command(kIdOk);
}

}  // namespace detail

void Dialog::Impl::build(const DialogResource& res) {
    // The window comes first: build_control needs its base units and its widget as the parent.
    build_window(res);
    for (const ControlResource& cr : res.controls) controls.push_back(build_control(cr));
}

void Dialog::Impl::build_window(const DialogResource& res) {
    detail::DialogWidget* w = widget.data();
    Qt::WindowFlags flags = Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    // A minimize box makes the window a plain Qt::Window with a minimize button; otherwise it is a
    // Qt::Dialog.
    if (res.style & kMinimizeBox)
        flags |= Qt::Window | Qt::WindowMinimizeButtonHint;
    else
        flags |= Qt::Dialog;
    w->setWindowFlags(flags);
    w->setWindowTitle(to_qstring(res.title));
    minimize_box = res.style & kMinimizeBox;
    // Alt+Space opens the window menu, wherever the focus is.
    auto* menu_key = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), w);
    menu_key->setContext(Qt::WindowShortcut);
    QObject::connect(menu_key, &QShortcut::activated, w, [w] { w->open_system_menu(QPoint(0, 0)); });

    // A point size of zero or less falls back to 8 points.
    const DialogFont& df = dialog_font(to_qstring(res.font_face), res.font_points > 0 ? res.font_points : 8);
    w->setFont(df.font);
    base = df.base;

    const Rect client = map_dialog_rect({0, 0, res.width, res.height}, base);
    // The client size is fixed, so the user cannot resize the window away from the resource's
    // layout.
    w->setFixedSize(client.width, client.height);
}

Dialog::Impl::Control Dialog::Impl::build_control(const ControlResource& cr) {
    // Every kind starts with no widget, no list box and no model; the switch below fills in the
    // widget and, for lists, the model or list box.
    Control c{cr.id, cr.kind, nullptr, nullptr, nullptr};
    const QString text = to_qstring(cr.text);
    switch (cr.kind) {
        case ControlKind::Static:
            c.widget = make_static(text);
            break;
        case ControlKind::GroupBox:
            c.widget = make_group_box(text);
            break;
        case ControlKind::PushButton:
        case ControlKind::DefPushButton:
            c.widget = make_push_button(cr, text);
            break;
        case ControlKind::CheckBox:
            c.widget = make_check_box(cr.id, text);
            break;
        case ControlKind::Edit:
            c.widget = make_edit(cr, text);
            break;
        case ControlKind::ListBox:
            c.widget = make_list_box(cr, c);
            break;
        case ControlKind::ListView:
            c.widget = make_list_view(cr.id, c);
            break;
    }
    // Controls are placed at absolute pixel positions mapped from dialog units; no layout manager
    // is used.
    const Rect px = map_dialog_rect(cr.rect, base);
    c.widget->setGeometry(px.x, px.y, px.width, px.height);
    c.widget->setProperty("arbitrix_id", cr.id);
    if (cr.style & kDisabled) c.widget->setEnabled(false);
    // A control hidden here stays hidden when the window shows, until show_control reveals it.
    if (cr.style & kHidden) c.widget->hide();
    return c;
}

QWidget* Dialog::Impl::make_static(const QString& text) {
    auto* label = new QLabel(widget.data());
    // Plain text, so characters such as '<' are shown and not read as markup; the text wraps
    // inside the control's rectangle.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setText(text);
    return label;
}

QWidget* Dialog::Impl::make_group_box(const QString& text) {
    // The caption sits on the frame's top line, as dialog resources are drawn for.
    auto* group = new QGroupBox(text, widget.data());
    // The top margin of half a character height puts the frame's top line through the middle of
    // the caption, which is indented by one average letter. Example: base {6, 13} gives margin-top
    // 6px and left 6px.
    group->setStyleSheet(
        QStringLiteral("QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: %1px; }"
                       "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
                       " left: %2px; padding: 0 2px; }")
            .arg(base.y / 2)
            .arg(base.x));
    return group;
}

QWidget* Dialog::Impl::make_push_button(const ControlResource& cr, const QString& text) {
    const int id = cr.id;
    auto* button = new QPushButton(text, widget.data());
    // Enter is the dialog's to route (see enter()), not the button's.
    button->setAutoDefault(false);
    // Only the first DefPushButton becomes the default; any later one behaves as a plain button.
    if (cr.kind == ControlKind::DefPushButton && !default_button) {
        button->setDefault(true);
        default_button = button;
    }
    // The window is the connection's context, so the connection ends when the window is destroyed;
    // the lambda captures the Impl.
    QObject::connect(button, &QPushButton::clicked, widget.data(), [this, id] { command(id); });
    return button;
}

QWidget* Dialog::Impl::make_check_box(int id, const QString& text) {
    auto* box = new QCheckBox(text, widget.data());
    // clicked is emitted for user clicks but not for setChecked, so set_checked never runs the
    // click handler.
    QObject::connect(box, &QCheckBox::clicked, widget.data(), [this, id] { command(id); });
    return box;
}

QWidget* Dialog::Impl::make_edit(const ControlResource& cr, const QString& text) {
    if (cr.style & kMultiLine) {
        auto* edit = new QPlainTextEdit(widget.data());
        edit->setPlainText(crlf_to_lf(text));
        edit->setReadOnly(cr.style & kReadOnly);
        // kAutoHScroll turns off wrapping; otherwise lines wrap at the widget's width.
        edit->setLineWrapMode((cr.style & kAutoHScroll) ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
        // Tab moves the focus instead of inserting a tab character.
        edit->setTabChangesFocus(true);
        return edit;
    }
    auto* edit = new QLineEdit(text, widget.data());
    edit->setReadOnly(cr.style & kReadOnly);
    return edit;
}

QWidget* Dialog::Impl::make_list_box(const ControlResource& cr, Control& c) {
    const int id = cr.id;
    auto* list = new QListWidget(widget.data());
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy((cr.style & kVScroll) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    c.list_box = std::make_unique<detail::ListBoxImpl>();
    c.list_box->widget = list;
    c.list_box->sorted = cr.style & kSorted;
    // The ListBoxImpl lives on the heap, so this pointer stays valid after the Control is moved
    // into the controls vector.
    detail::ListBoxImpl* lb = c.list_box.get();
    QObject::connect(list, &QListWidget::itemSelectionChanged, widget.data(), [this, id, lb] {
        // Changes made through ListBox run under a Quiet guard, so only user changes reach the
        // selection handler.
        if (lb->quiet == 0) selection_changed(id);
    });
    return list;
}

QWidget* Dialog::Impl::make_list_view(int id, Control& c) {
    auto* view = new QTreeView(widget.data());
    auto* model = new detail::ListViewImpl(view);
    view->setModel(model);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    view->setExpandsOnDoubleClick(false);
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Rows are ordered only by sort_items; a header click goes to the column handler instead.
    view->setSortingEnabled(false);
    view->header()->setStretchLastSection(false);
    view->header()->setSectionsClickable(true);
    view->header()->setSectionsMovable(false);
    QObject::connect(view->header(), &QHeaderView::sectionClicked, widget.data(),
                     [this, id](int column) { column_clicked(id, column); });
    // The filter is parented to the view and is deleted with it.
    view->viewport()->installEventFilter(new detail::DoubleClickFilter(
        model, [this, id](const ListClick& click) { double_clicked(id, click); }, view));
    c.list_view = model;
    return view;
}

Dialog::Dialog(const DialogResource& resource, Dialog* parent) : impl_(std::make_unique<Impl>()) {
    assert_gui_thread();
    impl_->self = this;
    // The parent's window, when there is one, becomes the Qt parent of this dialog's window.
    impl_->widget = new detail::DialogWidget(this, parent ? parent->widget() : nullptr);
    impl_->build(resource);
}

// Leaves the running list, stops handlers, posts and timers, and makes a loop still running for it
// return -1. It then detaches the window from this object before deleting it, so events arriving
// during the deletion reach no handler.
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

int Dialog::run_modal() {
    assert_gui_thread();
    Impl& d = *impl_;
    // Runs at most once, and not without a window: a second call gets -1.
    if (d.started || !d.widget) return -1;
    d.started = true;
    d.running = true;
    d.result = 0;
    // The channel opens and running is set before on_init, so on_init may already post, set timers
    // or end the dialog.
    d.open_channel();
    g_running_dialogs.push_back(this);

    on_init();

    // If on_init ended the dialog, the window is never shown and the result set by end() is
    // returned at once.
    if (d.running && d.widget) {
        d.widget->setWindowModality(Qt::ApplicationModal);
        d.widget->show();
        d.widget->activateWindow();
        d.shown = true;
        QEventLoop loop;
        d.loop = &loop;
        // running is checked again just before exec, so an end() that came in between does not
        // leave the loop waiting forever.
        if (d.running) loop.exec(QEventLoop::DialogExec);
        d.loop = nullptr;
        if (d.widget) d.widget->hide();
        d.shown = false;
    }
    forget(g_running_dialogs, this);
    return d.result;
}

// Only the first end() counts; later calls, and calls before run_modal, change nothing.
void Dialog::end(int result) {
    assert_gui_thread();
    Impl& d = *impl_;
    if (!d.running) return;
    d.running = false;
    d.result = result;
    d.close_channel();
    d.kill_all_timers();
    // exit(0) only asks the loop to return; run_modal resumes once the current handler returns.
    if (d.loop) d.loop->exit(0);
}

bool Dialog::running() const { return impl_->running; }
bool Dialog::shown() const { return impl_->shown; }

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

// QAbstractButton covers push buttons and check boxes. An unknown id, or a list, returns false
// because every cast of a null or list widget fails. A multi-line edit's text is converted to LF
// line breaks.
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

std::string Dialog::text(int id) const {
    QWidget* w = impl_->control(id);
    if (auto* label = qobject_cast<QLabel*>(w)) return to_bytes(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return to_bytes(button->text());
    if (auto* line = qobject_cast<QLineEdit*>(w)) return to_bytes(line->text());
    // A multi-line edit's text comes back with CR LF line breaks.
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
    // isEnabled is also false when the dialog window itself is disabled.
    return w && w->isEnabled();
}

bool Dialog::show_control(int id, bool visible) {
    QWidget* w = impl_->control(id);
    if (!w) return false;
    w->setVisible(visible);
    return true;
}

bool Dialog::is_visible(int id) const {
    QWidget* w = impl_->control(id);
    // isHidden, not isVisible: a control counts as visible even before the window is shown or
    // while it is minimized.
    return w && !w->isHidden();
}

bool Dialog::set_checked(int id, bool checked) {
    auto* box = qobject_cast<QCheckBox*>(impl_->control(id));
    if (!box) return false;
    box->setChecked(checked);
    return true;
}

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

ListView Dialog::list_view(int id) {
    const Impl::Control* c = impl_->find(id);
    // An unknown id, or a control of another kind, gives a ListView with no model, whose methods
    // return empty answers.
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

bool Dialog::set_icon(const std::string& image_file) {
    if (!impl_->widget) return false;
    QIcon icon(QString::fromLocal8Bit(image_file.c_str()));
    // A path that loads nothing still gives a QIcon with no sizes, so both checks are needed.
    if (icon.isNull() || icon.availableSizes().isEmpty()) return false;
    impl_->widget->setWindowIcon(icon);
    return true;
}

bool Dialog::set_icon(int icon_resource) {
    if (!impl_->widget) return false;
    const QIcon icon = ui::icon_resource(icon_resource);
    if (icon.isNull()) return false;
    impl_->widget->setWindowIcon(icon);
    return true;
}

bool Dialog::append_system_menu(int command, const std::string& text) {
    // Close and Minimize are already built into the menu, so entries with text cannot reuse their
    // commands; a separator (empty text) may use any command.
    if (!text.empty() && (command == kScClose || command == kScMinimize)) return false;
    impl_->menu_entries.emplace_back(command, to_qstring(text));
    return true;
}

void Dialog::on_system_command(int command, std::function<void()> handler) {
    impl_->system_handlers[command] = std::move(handler);
}

bool Dialog::set_timer(int timer_id, unsigned period_ms) {
    assert_gui_thread();
    Impl& d = *impl_;
    if (!d.running || !d.widget) return false;
    // As short as 10 ms; a zero period would tick whenever the loop is idle.
    const int period = static_cast<int>(std::clamp<unsigned>(period_ms, 10u, 0x7fffffffu));
    // Setting an id that already runs restarts it with the new period.
    if (auto it = d.timers.find(timer_id); it != d.timers.end()) {
        d.widget->killTimer(it->second);
        d.timers.erase(it);
    }
    const int qt_id = d.widget->startTimer(period, Qt::PreciseTimer);
    // startTimer returns 0 when the toolkit cannot start a timer; the id is then left unset.
    if (qt_id == 0) return false;
    d.timers[timer_id] = qt_id;
    return true;
}

bool Dialog::kill_timer(int timer_id) {
    Impl& d = *impl_;
    auto it = d.timers.find(timer_id);
    // After end() the map has been emptied, so every kill reports false.
    if (it == d.timers.end()) return false;
    if (d.widget) d.widget->killTimer(it->second);
    d.timers.erase(it);
    return true;
}

bool Dialog::post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    // Takes the same path as a handle from post_handle: false unless the dialog is running.
    return PostHandle(impl_->channel).post(message, wparam, lparam);
}

PostHandle Dialog::post_handle() const { return PostHandle(impl_->channel); }

BaseUnits Dialog::base_units() const { return impl_->base; }

Rect Dialog::control_rect(int id) const {
    QWidget* w = impl_->control(id);
    if (!w) return {};
    const QRect g = w->geometry();
    // Pixels relative to the dialog's client area, as placed from the resource or changed since;
    // an unknown id gives an empty Rect.
    return Rect{g.x(), g.y(), g.width(), g.height()};
}

detail::DialogWidget* Dialog::widget() const { return impl_->widget.data(); }

// ---------------------------------------------------------------------------------------------
// Message boxes

int message_box(const std::string& text, Buttons buttons, Dialog* parent, const std::string& caption) {
    if (g_message_box_hook) {
        // The hook is copied before the call, so one that replaces itself stays alive while it
        // runs.
        auto hook = g_message_box_hook;
        return hook(text, buttons);
    }
    // Without a QApplication, no box can be shown, and 0 is returned.
    if (!QApplication::instance()) return 0;
    std::string title = caption;
    if (title.empty() && Application::instance()) title = Application::instance()->title();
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
    // Listing the box lets end_all_dialogs close it; it is removed again as soon as exec returns.
    g_open_boxes.push_back(&box);
    box.exec();
    forget(g_open_boxes, static_cast<QMessageBox*>(&box));
    QAbstractButton* clicked = box.clickedButton();
    // Any close other than Yes, whether No, Escape or end_all_dialogs, counts as No; the OK box
    // always answers kIdOk.
    if (buttons == Buttons::YesNo) return clicked == box.button(QMessageBox::Yes) ? kIdYes : kIdNo;
    return kIdOk;
}

namespace {

// The About box's layout, in dialog units: the text on one line, OK centred below it.
DialogResource about_resource(const std::string& title, const std::string& text) {
    const DialogFont& font = dialog_font(QStringLiteral("MS Sans Serif"), 8);
    // The text's pixel width is converted to dialog units, rounded up, plus 2. Example: base.x = 6
    // and 300 pixels give (1200 + 5) / 6 = 200, plus 2 is 202, so the box is 222 units wide; short
    // texts get the minimum width of 140.
    const int text_px = QFontMetrics(font.font).horizontalAdvance(to_qstring(text));
    const int text_du = (text_px * 4 + font.base.x - 1) / std::max(font.base.x, 1) + 2;
    DialogResource r;
    r.title = title;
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
    // The static text uses kIdStatic, and the OK button is the only addressable control.
    Dialog box(about_resource(title, text), parent);
    box.run_modal();
    return kIdOk;
}

// Passing an empty hook brings back the real message boxes.
void testing::set_message_box_hook(MessageBoxHook hook) { g_message_box_hook = std::move(hook); }

}  // namespace arbitrix::ui
