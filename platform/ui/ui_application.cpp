// ui_application.cpp - the dialog layer over Qt Widgets: the application object, posting, the
// program's icon, dialog units and fonts, and the small conversions the other files share.
#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QPainter>
#include <QMessageBox>
#include <QPainterPath>
#include <QSocketNotifier>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <sanitizer/asan_interface.h>  // its poisoning does nothing without the address sanitizer
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "ui_internal.h"

namespace arbitrix::ui {

std::vector<Dialog*> g_running_dialogs;
std::vector<QMessageBox*> g_open_boxes;

namespace {

Application* g_application = nullptr;

// The termination signals, and the write end of the pipe their handler notes them in.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t g_signal_pipe = -1;

// The signal handler: one byte, the signal's number, and nothing that is not signal-safe. A full pipe
// drops the byte; the GUI thread has enough to read then.
void note_termination_signal(int signal) {
    const int saved = errno;
    const int fd = g_signal_pipe;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// a * b / c rounded to the nearest integer, halves away from zero.
int mul_div(int a, int b, int c) {
    const long long p = static_cast<long long>(a) * b;
    const long long q = (std::llabs(p) + c / 2) / c;
    return static_cast<int>(p < 0 ? -q : q);
}

// The base units of a font: its average letter width (rounded) and its character height.
BaseUnits measure_base_units(const QFont& font) {
    const QFontMetrics fm(font);
    const int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return BaseUnits{(letters / 26 + 1) / 2, fm.height()};
}

}  // namespace

// The event type of posted messages, registered once.
QEvent::Type posted_event_type() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Dialogs belong to the GUI thread; only posting may come from elsewhere.
void assert_gui_thread() {
    assert(QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread());
}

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
QString lf_to_crlf(QString s) { return s.replace(QChar('\n'), QStringLiteral("\r\n")); }

// The font of a dialog resource. A face the machine has is used as it is. A face it lacks (the
// resources name the 8-point sans-serif they were drawn for) gets the machine's sans-serif at the
// same size, narrowed until its average letter is as wide, for its height, as the drawn-for face's
// (6 pixels to 13): its substitutes are wider for their height, and the texts would not fit the
// rectangles drawn around them. The narrowest stretch that still keeps the letter width is taken,
// which leaves the most room for the texts and the same dialog-unit mapping as the original's.
const DialogFont& dialog_font(const QString& face, int points) {
    static std::map<std::pair<QString, int>, DialogFont> cache;
    const auto key = std::make_pair(face, points);
    if (auto it = cache.find(key); it != cache.end()) return it->second;

    QFont font(face);
    font.setPointSize(points);
    font.setStyleHint(QFont::SansSerif);
    BaseUnits base = measure_base_units(font);
    if (QFontInfo(font).family().compare(face, Qt::CaseInsensitive) != 0) {
        constexpr int kDrawnWidth = 6, kDrawnHeight = 13;
        const int target = std::max(1, (base.y * kDrawnWidth * 2 + kDrawnHeight) / (kDrawnHeight * 2));
        if (base.x > target) {
            int chosen = 100;
            for (int stretch = 99; stretch >= 50; --stretch) {
                font.setStretch(stretch);
                if (measure_base_units(font).x < target) break;
                chosen = stretch;
            }
            font.setStretch(chosen);
            base = measure_base_units(font);
        }
    }
    return cache.emplace(key, DialogFont{font, base}).first->second;
}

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
    const QRectF tile(0.5, 0.5, s - 1, s - 1);
    QLinearGradient sea(tile.topLeft(), tile.bottomRight());
    sea.setColorAt(0, QColor(0x2f, 0x6d, 0xb5));
    sea.setColorAt(1, QColor(0x12, 0x2e, 0x5c));
    p.setPen(QPen(QColor(0x0b, 0x1d, 0x3a), std::max<qreal>(1, s / 32)));
    p.setBrush(sea);
    p.drawRoundedRect(tile, s / 6, s / 6);

    const QPointF centre(s / 2, s / 2 + s / 40);
    const qreal outer = s * 0.42, inner = s * 0.19;
    QPainterPath star;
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

QIcon icon_resource(int icon) {
    if (icon != kIconProgram) return QIcon();
    static const QIcon program = [] {
        QIcon i;
        for (int size : {16, 24, 32, 48, 64}) i.addPixmap(draw_program_icon(size));
        return i;
    }();
    return program;
}

Rect map_dialog_rect(const Rect& r, BaseUnits base) {
    return Rect{mul_div(r.x, base.x, 4), mul_div(r.y, base.y, 8), mul_div(r.width, base.x, 4),
                mul_div(r.height, base.y, 8)};
}

// ---------------------------------------------------------------------------------------------
// Application

struct Application::Impl {
    int argc = 1;
    char name[9] = "arbitrix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    std::string title = "Arbitrix";

    // The termination signals: the pipe, the GUI thread's watch on its read end, the handler.
    int signal_pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> signal_notifier;
    std::function<void(int)> signal_handler;

    void take_signals() {
        unsigned char bytes[16];
        ssize_t n;
        while ((n = ::read(signal_pipe[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                const std::function<void(int)> handler = signal_handler;  // it may replace itself
                if (handler) handler(bytes[i]);
            }
        }
    }

    void stop_signals() {
        if (!signal_notifier) return;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (int s : kTerminationSignals) {
            // Only its own handler goes: what the program has set in its place since (SIG_IGN for its
            // last instants, say) stays, so that no signal finds the default action in between.
            struct sigaction current {};
            if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == note_termination_signal) {
                sigaction(s, &action, nullptr);
            }
        }
        g_signal_pipe = -1;
        signal_notifier.reset();
        for (int& fd : signal_pipe) {
            ::close(fd);
            fd = -1;
        }
    }
};

namespace {

// The toolkit's own event loop rather than its glib one: it takes fewer calls for each wake-up (a
// posted message, a timer), and the dialogs use nothing of glib. Chosen before the application object
// is made; a choice the environment makes stands.
void choose_event_loop() {
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
}

}  // namespace

Application::Application() : impl_(std::make_unique<Impl>()) {
    choose_event_loop();
    impl_->app = std::make_unique<QApplication>(impl_->argc, impl_->argv);
    init();
}

Application::Application(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
    choose_event_loop();
    impl_->app = std::make_unique<QApplication>(argc, argv);
    init();
}

void Application::init() {
    // The dialogs decide when the program ends; a window that closes must not end every loop.
    QApplication::setQuitOnLastWindowClosed(false);
    g_application = this;
}

Application::~Application() {
    impl_->stop_signals();
    if (g_application == this) g_application = nullptr;
}

bool Application::on_termination_signal(std::function<void(int)> handler) {
    assert_gui_thread();
    Impl& d = *impl_;
    d.signal_handler = std::move(handler);
    if (d.signal_notifier) return true;
    if (::pipe2(d.signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_signal_pipe = d.signal_pipe[1];
    d.signal_notifier = std::make_unique<QSocketNotifier>(d.signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(d.signal_notifier.get(), &QSocketNotifier::activated, [&d] { d.take_signals(); });
    struct sigaction action {};
    action.sa_handler = note_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool installed = true;
    for (int s : kTerminationSignals) installed = sigaction(s, &action, nullptr) == 0 && installed;
    return installed;
}

void Application::end_all_dialogs(int result) {
    assert_gui_thread();
    const std::vector<QPointer<QMessageBox>> boxes(g_open_boxes.rbegin(), g_open_boxes.rend());
    for (const QPointer<QMessageBox>& box : boxes) {
        if (box) box->done(0);
    }
    const std::vector<Dialog*> dialogs(g_running_dialogs.rbegin(), g_running_dialogs.rend());
    for (Dialog* dialog : dialogs) {
        // A dialog may end another from its own handlers; only those still listed are ended here.
        if (std::find(g_running_dialogs.begin(), g_running_dialogs.end(), dialog) != g_running_dialogs.end()) {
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

namespace {

// A spare slot is out of bounds for the address sanitizer while it is free: an event used after its
// delete is caught as it would be on the heap.
void free_spare_room(void* room) { ASAN_POISON_MEMORY_REGION(room, sizeof(PostedEvent)); }

void take_spare_room(void* room) { ASAN_UNPOISON_MEMORY_REGION(room, sizeof(PostedEvent)); }

// The spare room of posted events: taken and given back by any thread, a slot at a time.
constexpr std::size_t kSparePostedEvents = 8;
struct SparePostedEvents {
    alignas(PostedEvent) unsigned char room[kSparePostedEvents][sizeof(PostedEvent)];
    std::atomic<bool> taken[kSparePostedEvents] = {};
};
SparePostedEvents& spare_posted_events() {
    // Never destroyed: an event may be deleted while the program ends.
    static SparePostedEvents* spares = new SparePostedEvents;
    return *spares;
}

}  // namespace

void* PostedEvent::operator new(std::size_t size) {
    if (size == sizeof(PostedEvent)) {
        SparePostedEvents& spares = spare_posted_events();
        for (std::size_t i = 0; i < kSparePostedEvents; ++i) {
            if (!spares.taken[i].load(std::memory_order_relaxed) &&
                !spares.taken[i].exchange(true, std::memory_order_acquire)) {
                take_spare_room(spares.room[i]);
                return spares.room[i];
            }
        }
    }
    return ::operator new(size);
}

void PostedEvent::operator delete(void* p) noexcept {
    SparePostedEvents& spares = spare_posted_events();
    const auto* at = static_cast<unsigned char*>(p);
    if (at >= &spares.room[0][0] && at < &spares.room[0][0] + sizeof spares.room) {
        free_spare_room(p);
        spares.taken[static_cast<std::size_t>(at - &spares.room[0][0]) / sizeof(PostedEvent)].store(
            false, std::memory_order_release);
        return;
    }
    ::operator delete(p);
}

bool PostHandle::post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) const {
    if (!channel_) return false;
    locks::MutexLock lock(&channel_->mutex);
    if (!channel_->receiver) return false;
    QCoreApplication::postEvent(channel_->receiver, new PostedEvent(message, wparam, lparam));
    return true;
}

}  // namespace arbitrix::ui
