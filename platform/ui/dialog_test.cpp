// Tests of modal dialogs: layout, the modal run, posted messages, timers, keys and message boxes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ui.h"
#include "ui_qt.h"
#include "ui_test_support.h"
#include "ui_testing.h"

namespace arbitrix::ui {
namespace {

using namespace arbitrix::ui::test;

// Global test environment that creates the one Application before any test runs and deletes it
// after the last one, so every test shares it and Application::instance() can return it.
class UiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The tests need no screen; a display the caller set up is used when asked for explicitly.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Created only after the platform variable is set, so the variable is already in place
        // when the application object is built.
        app_ = new Application();
    }
    void TearDown() override {
        // Runs once, after all tests, so dialogs that tests build on their stacks are gone before
        // the application is deleted.
        delete app_;
        app_ = nullptr;
    }

private:
    Application* app_ = nullptr;
};

// gtest owns the environment it is given, and this static initialiser registers it before main
// reaches RUN_ALL_TESTS; the pointer is kept only for that side effect.
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

// A dialog whose initialisation is a function, so each test says what it does.
class ScriptedDialog : public Dialog {
public:
    // The parent is passed straight to Dialog; the nesting and termination tests use it to put one
    // dialog over another.
    explicit ScriptedDialog(const DialogResource& r, Dialog* parent = nullptr) : Dialog(r, parent) {}
    // Called from on_init inside run_modal, once the dialog is running, so tests start threads,
    // timers and posts here or end the dialog before it shows.
    std::function<void()> init;
    std::function<void()> cancel;  // when set, replaces the default cancel
    // Counts every on_cancel call, whether or not a replacement handler is set.
    int cancels = 0;
    // With no init set, initialisation does nothing and the dialog simply runs until something
    // ends it.
    void on_init() override {
        if (init) init();
    }
    // The count rises before the choice, so requests that a custom handler ignores are still
    // counted.
    void on_cancel() override {
        ++cancels;
        if (cancel)
            cancel();
        else
            Dialog::on_cancel();
    }
};

// Ends a dialog that a test leaves running, so a failing test cannot hang.
void end_after(Dialog& d, int ms, int result = -2) {
    // The default -2 differs from every result the tests expect, so a run that ends only through
    // this fallback fails its EXPECT_EQ instead of hanging.
    testing::later([&d, result] { d.end(result); }, ms);
}

// Each case checks that x and width scale by base.x / 4 and y and height by base.y / 8, rounded
// half away from zero: for base {6, 13}, y 35 gives 35 * 13 / 8 = 56.875, which becomes 57.
TEST(DialogUnits, MapsEachCoordinateByTheFontsBaseUnitsRounded) {
    struct Case {
        Rect in;
        BaseUnits base;
        Rect out;
    };
    const Case cases[] = {
        // The classic 8-point base units, 6 by 13: 7 units across are 10.5 pixels, rounded up.
        {{7, 7, 56, 8}, {6, 13}, {11, 11, 84, 13}},
        {{7, 35, 280, 143}, {6, 13}, {11, 57, 420, 232}},
        {{0, 0, 0, 0}, {6, 13}, {0, 0, 0, 0}},
        {{1, 1, 2, 3}, {7, 14}, {2, 2, 4, 5}},        // 1.75 -> 2, 1.75 -> 2, 3.5 -> 4, 5.25 -> 5
        {{-7, -1, 4, 8}, {6, 12}, {-11, -2, 6, 12}},  // halves go away from zero on both sides
    };
    for (const Case& c : cases) {
        // The streamed input rectangle names the case that failed.
        EXPECT_EQ(map_dialog_rect(c.in, c.base), c.out)
            << c.in.x << "," << c.in.y << "," << c.in.width << "," << c.in.height;
    }
}

TEST(DialogLayout, ControlsSitAtTheirResourceRectanglesInPixelsOfTheDialogFont) {
    const DialogResource res = demo_resource();
    Dialog d(res);

    // The base units come from the font the dialog really uses: average letter width, height.
    const QFontMetrics fm(d.widget()->font());
    // The 52 letters give twice the average width when divided by 26, and (n + 1) / 2 rounds that
    // average half up: 338 pixels give 13, then (13 + 1) / 2 = 7.
    const int letters = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const BaseUnits base = d.base_units();
    EXPECT_EQ(base.x, (letters / 26 + 1) / 2);
    EXPECT_EQ(base.y, fm.height());
    // These lower bounds make sure a degenerate font cannot make every mapped rectangle collapse,
    // which would let the comparisons below pass without testing anything.
    ASSERT_GT(base.x, 2);
    ASSERT_GT(base.y, 6);

    // The client area maps the resource's own width and height the same way its controls do, with
    // the origin at zero.
    const Rect client = map_dialog_rect({0, 0, res.width, res.height}, base);
    EXPECT_EQ(d.widget()->width(), client.width);
    EXPECT_EQ(d.widget()->height(), client.height);
    for (const ControlResource& c : res.controls) {
        if (c.id == kIdStatic) continue;
        EXPECT_EQ(d.control_rect(c.id), map_dialog_rect(c.rect, base)) << "control " << c.id;
    }
    EXPECT_EQ(d.title(), "Demo Dialog");
    // The demo resource starts with Save disabled and Pause enabled, and text() returns a caption
    // with its ampersand marker kept.
    EXPECT_FALSE(d.is_enabled(kSave));
    EXPECT_TRUE(d.is_enabled(kPause));
    EXPECT_EQ(d.text(kSave), "&Save");
}

// Ending from on_init makes run_modal return that result without the window ever showing, while
// running() is already true during init.
TEST(DialogRun, InitThatEndsTheDialogReturnsItsResultWithoutShowing) {
    ScriptedDialog d(demo_resource());
    bool ran_init = false, was_shown = false, running_in_init = false;
    d.init = [&] {
        ran_init = true;
        running_in_init = d.running();
        was_shown = d.shown() || d.widget()->isVisible();
        d.end(42);
    };
    EXPECT_EQ(d.run_modal(), 42);
    EXPECT_TRUE(ran_init);
    EXPECT_TRUE(running_in_init);
    EXPECT_FALSE(was_shown);
    EXPECT_FALSE(d.widget()->isVisible());
    EXPECT_FALSE(d.running());
    // The controls outlive the run; a dialog object runs once.
    EXPECT_EQ(d.text(kTitle), "Players Required:");
    // A second run of the same object returns -1 at once.
    EXPECT_EQ(d.run_modal(), -1);
}

TEST(DialogRun, InitMayRunAnotherModalDialogFirst) {
    // The status dialog runs the setup dialog from its own initialisation, before it shows.
    ScriptedDialog outer(demo_resource());
    int inner_result = 0;
    outer.init = [&] {
        ScriptedDialog inner(demo_resource());
        inner.init = [&] { testing::later([&] { inner.end(kIdOk); }, 5); };
        inner_result = inner.run_modal();
        // The outer result is 7 only when the inner run returned kIdOk, so checking for 7 proves
        // the inner result reached the outer init.
        outer.end(inner_result == kIdOk ? 7 : 8);
    };
    EXPECT_EQ(outer.run_modal(), 7);
    EXPECT_EQ(inner_result, kIdOk);
}

// 2000 posts go from a worker thread, each carrying i as its first value and -i as its second; the
// handler records them on the GUI thread and ends the dialog when the last one arrives.
TEST(DialogPost, MessagesFromAnotherThreadArriveInOrderOnTheGuiThread) {
    constexpr int kCount = 2000;
    constexpr std::uint32_t kQueued = 0x4149;
    ScriptedDialog d(demo_resource());
    std::vector<std::uintptr_t> seen;
    std::vector<std::intptr_t> lparams;
    bool all_on_gui_thread = true;
    const auto gui = std::this_thread::get_id();
    // Counts posts that post() refused; the dialog runs throughout the sending, so none should be
    // refused.
    std::atomic<int> refused{0};
    std::thread sender;
    d.on_message(kQueued, [&](std::uintptr_t w, std::intptr_t l) {
        all_on_gui_thread = all_on_gui_thread && std::this_thread::get_id() == gui;
        seen.push_back(w);
        lparams.push_back(l);
        if (static_cast<int>(seen.size()) == kCount) d.end(kIdOk);
    });
    // Messages are routed by their number, so a handler for a number nobody posts must never run.
    d.on_message(0x1234, [&](std::uintptr_t, std::intptr_t) { ADD_FAILURE() << "wrong message"; });
    d.init = [&] {
        // The handle is taken inside init because, as the next test shows, posting before the run
        // is refused.
        const PostHandle h = d.post_handle();
        sender = std::thread([h, &refused] {
            for (int i = 0; i < kCount; ++i)
                if (!h.post(kQueued, static_cast<std::uintptr_t>(i), -i)) ++refused;
        });
        end_after(d, 10000);
    };
    EXPECT_EQ(d.run_modal(), kIdOk);
    // The sender is joined after the run; a std::thread still joinable when destroyed terminates
    // the program.
    sender.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(seen[i], static_cast<std::uintptr_t>(i));
        ASSERT_EQ(lparams[i], -i);
    }
    EXPECT_TRUE(all_on_gui_thread);
}

TEST(DialogPost, NothingIsDeliveredAfterEndAndLatePostsAreHarmless) {
    ScriptedDialog d(demo_resource());
    int delivered = 0;
    d.on_message(1, [&](std::uintptr_t, std::intptr_t) {
        ++delivered;
        d.end(kIdOk);  // the other nine are still queued
    });
    PostHandle h = d.post_handle();
    // Before run_modal there is no running dialog, so even a handle taken earlier refuses.
    EXPECT_FALSE(h.post(1)) << "nothing to post to before the run";
    d.init = [&] {
        // All ten posts are queued in init, before the loop starts delivering any of them.
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(d.post(1));
    };
    EXPECT_EQ(d.run_modal(), kIdOk);
    EXPECT_EQ(delivered, 1);
    EXPECT_FALSE(d.post(1));
    EXPECT_FALSE(h.post(1));
    // Draining the event queue and seeing the count still at 1 shows that the nine queued posts
    // were dropped at the end, not just delayed.
    Application::process_events();
    EXPECT_EQ(delivered, 1);

    // A handle that outlives its dialog stays harmless.
    PostHandle orphan;
    {
        Dialog gone(demo_resource());
        // The handle outlives the dialog it came from, which is destroyed at the closing brace.
        orphan = gone.post_handle();
    }
    EXPECT_FALSE(orphan.post(1));
    // A default-constructed handle has no dialog and refuses as well.
    EXPECT_FALSE(PostHandle().post(1));
}

TEST(DialogPost, PostingWhileTheDialogEndsAndIsDestroyedIsSafe) {
    // A network thread keeps posting while the GUI thread ends the dialog and destroys it.
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0}, refused{0};
    PostHandle h;
    std::thread sender;
    {
        ScriptedDialog d(demo_resource());
        h = d.post_handle();
        int delivered = 0;
        d.on_message(5, [&](std::uintptr_t, std::intptr_t) {
            // The dialog ends after its 50th delivery while the sender keeps posting.
            if (++delivered == 50) d.end(kIdOk);
        });
        d.init = [&] {
            // The sender holds its own copy of the handle and counts every result in atomics until
            // stop is set.
            sender = std::thread([h, &stop, &accepted, &refused] {
                while (!stop.load()) ++(h.post(5) ? accepted : refused);
            });
            end_after(d, 10000);
        };
        EXPECT_EQ(d.run_modal(), kIdOk);
        EXPECT_EQ(delivered, 50);
    }
    // A post accepted just before the end may still be on its way to the count: wait until the
    // sender has been refused once more, after the dialog was gone.
    const int refused_at_end = refused.load();
    for (int i = 0; i < 1000000 && refused.load() == refused_at_end; ++i) std::this_thread::yield();
    // Once a refusal after destruction has been seen, the sender gets up to 1000 more yields; any
    // rise in accepted would mean a post succeeded with no dialog.
    const int before = accepted.load();
    for (int i = 0; i < 1000 && accepted.load() == before; ++i) std::this_thread::yield();
    // Stop is set before the join, because the sender's loop ends only when it sees stop.
    stop = true;
    sender.join();
    EXPECT_EQ(accepted.load(), before) << "posts were accepted after the dialog was gone";
    // Flushes whatever the accepted posts left queued, with no dialog left to deliver it to.
    Application::process_events();
}

TEST(DialogTimer, TicksCarryTheirIdAndStopWhenKilledOrReplaced) {
    ScriptedDialog d(demo_resource());
    std::vector<int> ticks;
    // Expected order: timer 7 ticks three times, is killed, and timer 9 is started; timer 9's
    // first tick ends the dialog, so the vector ends up as 7, 7, 7, 9.
    d.on_timer([&](int id) {
        ticks.push_back(id);
        if (id == 7 && std::count(ticks.begin(), ticks.end(), 7) == 3) {
            // kill_timer succeeds only for a running id, so the second kill of 7 returns false.
            EXPECT_TRUE(d.kill_timer(7));
            EXPECT_FALSE(d.kill_timer(7));
            EXPECT_TRUE(d.set_timer(9, 10));
        }
        if (id == 9) d.end(kIdOk);
    });
    // Timers need a running dialog: set_timer refuses before the run and, as checked at the end,
    // after it.
    EXPECT_FALSE(d.set_timer(7, 10)) << "no timers before the dialog runs";
    d.init = [&] {
        EXPECT_TRUE(d.set_timer(7, 1000));
        EXPECT_TRUE(d.set_timer(7, 10));  // the same id again restarts it with the new period
        end_after(d, 10000);
    };
    EXPECT_EQ(d.run_modal(), kIdOk);
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_EQ(ticks[3], 9);
    EXPECT_EQ(std::count(ticks.begin(), ticks.end(), 7), 3);
    EXPECT_FALSE(d.set_timer(7, 10)) << "no timers after the end";
}

// A window whose contents change with every message handled paints at most once in its interval, and
// paints what changed last: a burst of changes costs a few paints and loses none.
TEST(DialogPaint, ABurstOfChangesPaintsOnceAnIntervalAndTheLastChangeIsPainted) {
    using Clock = std::chrono::steady_clock;
    // The filter records the time and text of each paint of the kTurn label and returns false, so
    // the label still paints normally.
    ScriptedDialog d(demo_resource());
    struct PaintLog : QObject {
        std::vector<std::pair<Clock::time_point, QString>> paints;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint)
                paints.emplace_back(Clock::now(), static_cast<QLabel*>(watched)->text());
            return false;
        }
    } log;
    constexpr int kChanges = 300;
    Clock::time_point burst_start, burst_end;
    bool last_painted = false;
    d.init = [&] {
        // Installed in init, once the dialog's widgets exist.
        d.widget()->control(kTurn)->installEventFilter(&log);
        // A zero delay runs the burst from inside the modal loop, after the window has started.
        testing::later(
            [&] {
                testing::run_until([&] { return !log.paints.empty(); }, 10000);  // the window's first paint
                // Clearing here leaves only the paints that follow the burst's start.
                log.paints.clear();
                burst_start = Clock::now();
                for (int i = 0; i < kChanges; ++i) {
                    d.set_text(kTurn, "Change " + std::to_string(i));
                    // Processing events after each change lets any paint that is due happen, so
                    // only the throttling, not a starved loop, keeps the paint count low.
                    QCoreApplication::processEvents();
                }
                burst_end = Clock::now();
                const QString last = QString::fromLatin1("Change %1").arg(kChanges - 1);
                // Waits up to 10 s for the newest recorded paint to show the final text, "Change
                // 299".
                last_painted =
                    testing::run_until([&] { return !log.paints.empty() && log.paints.back().second == last; }, 10000);
                d.end(kIdOk);
            },
            0);
        end_after(d, 30000);
    };
    EXPECT_EQ(d.run_modal(), kIdOk);
    EXPECT_TRUE(last_painted) << "the last change was never painted";
    const auto burst = std::chrono::duration_cast<std::chrono::milliseconds>(burst_end - burst_start);
    const auto in_burst =
        std::count_if(log.paints.begin(), log.paints.end(), [&](const auto& p) { return p.first <= burst_end; });
    // The bound is one paint per interval across the burst plus 2 for paints at its edges: a 100
    // ms burst with a 20 ms interval allows 5 + 2 = 7.
    EXPECT_LE(in_burst, burst / detail::kRepaintInterval + 2)
        << kChanges << " changes in " << burst.count() << " ms painted " << in_burst << " times";
}

TEST(DialogNesting, AModalDialogOpenedFromAHandlerKeepsTheOuterTimersAndPostsFlowing) {
    constexpr std::uint32_t kQueued = 0x4149;
    ScriptedDialog outer(demo_resource());
    // depth and max_depth track whether the outer message handler is entered again while an
    // earlier call is still on the stack.
    int ticks = 0, posts = 0, depth = 0, max_depth = 0, inner_runs = 0;
    int ticks_inside = 0, posts_inside = 0;
    bool inner_open = false;
    std::thread sender;
    outer.on_timer([&](int) {
        ++ticks;
        if (inner_open) ++ticks_inside;
    });
    outer.on_message(kQueued, [&](std::uintptr_t w, std::intptr_t) {
        ++posts;
        ++depth;
        max_depth = std::max(max_depth, depth);
        if (inner_open) ++posts_inside;
        // Only the post carrying 0 opens the inner dialog; the three later posts carry 1 to 3 and
        // only get counted.
        if (w == 0) {
            // The summary opens from inside a routed message.
            ScriptedDialog inner(demo_resource(), &outer);
            ++inner_runs;
            inner.init = [&] {
                inner_open = true;
                // The outer dialog's handle is copied into the thread, and the sender starts while
                // the inner dialog is open, so all three posts arrive during the nested run.
                sender = std::thread([h = outer.post_handle()] {
                    for (int i = 1; i <= 3; ++i) h.post(kQueued, i);
                });
                inner.set_timer(1, 5);
                end_after(inner, 10000);
            };
            inner.on_timer([&](int) {
                // The inner dialog ends only after the outer timer and all three posts have been
                // served while it was open.
                if (ticks_inside >= 3 && posts_inside >= 3) inner.end(kIdOk);
            });
            EXPECT_EQ(inner.run_modal(), kIdOk);
            inner_open = false;
            // Still inside the first handler call, after the inner run has returned.
            outer.end(kIdOk);
        }
        --depth;
    });
    outer.init = [&] {
        outer.set_timer(100, 10);
        outer.post(kQueued, 0);
        end_after(outer, 10000);
    };
    EXPECT_EQ(outer.run_modal(), kIdOk);
    // The sender was started inside the handler, so it can only be joined once the outer run is
    // over.
    sender.join();
    EXPECT_EQ(inner_runs, 1);
    EXPECT_GE(ticks_inside, 3);
    EXPECT_EQ(posts_inside, 3);
    // One post carrying 0 plus three from the sender.
    EXPECT_EQ(posts, 4);
    EXPECT_EQ(max_depth, 2) << "the outer handler re-entered while its first call was still open";
}

// Timer 1's first tick opens an inner dialog; while that runs, timer 1 must not fire again, though
// timer 2 keeps ticking, and its second tick after the inner closes ends the outer dialog.
TEST(DialogNesting, ATimerWhoseHandlerOpensADialogDoesNotRunInsideItselfWhileOthersTick) {
    ScriptedDialog outer(demo_resource());
    int depth = 0, max_depth = 0, slow_ticks = 0, fast_ticks_inside = 0;
    bool inner_open = false;
    outer.on_timer([&](int id) {
        if (id == 2) {
            if (inner_open) ++fast_ticks_inside;
            return;
        }
        ++slow_ticks;
        // depth is raised only for timer 1, since timer 2 returns above.
        max_depth = std::max(max_depth, ++depth);
        if (slow_ticks == 1) {
            ScriptedDialog inner(demo_resource());
            inner.init = [&] {
                inner_open = true;
                inner.set_timer(1, 5);
                end_after(inner, 10000);
            };
            // Long enough for timer 1 (10 ms) to have come due several times meanwhile.
            inner.on_timer([&](int) {
                // At timer 2's 10 ms period, five ticks take about 50 ms, several periods of timer
                // 1.
                if (fast_ticks_inside >= 5) inner.end(kIdOk);
            });
            EXPECT_EQ(inner.run_modal(), kIdOk);
            inner_open = false;
        } else {
            outer.end(kIdOk);
        }
        --depth;
    });
    outer.init = [&] {
        outer.set_timer(1, 10);
        outer.set_timer(2, 10);
        end_after(outer, 10000);
    };
    EXPECT_EQ(outer.run_modal(), kIdOk);
    // A depth of 1 shows that timer 1's handler never ran inside itself, although it came due
    // during the nested run.
    EXPECT_EQ(max_depth, 1);
    EXPECT_GE(fast_ticks_inside, 5);
    EXPECT_EQ(slow_ticks, 2);
}

// Escape, the close box and the Exit button each call on_cancel; the replacement handler ends the
// dialog only on the third request.
TEST(DialogKeys, EscapeAndTheCloseBoxGoToTheCancelHandlerWhichDecides) {
    ScriptedDialog d(demo_resource());
    int asked = 0;
    d.cancel = [&] {
        if (++asked == 3) d.end(kIdCancel);  // only the third request ends the dialog
    };
    d.init = [&] {
        testing::later([&] {
            testing::set_focus(d, kName);
            testing::press_key(d, testing::Key::Escape);
            EXPECT_TRUE(d.running());
            testing::close_box(d);
            EXPECT_TRUE(d.running());
            // After the close box the dialog is still running and its window is still on screen.
            EXPECT_TRUE(d.widget()->isVisible()) << "the close box alone does not close";
            testing::click(d, kIdCancel);  // the Exit button has id 2: the same handler
        });
        end_after(d, 10000);
    };
    EXPECT_EQ(d.run_modal(), kIdCancel);
    EXPECT_EQ(asked, 3);

    // Without an override, Escape ends with kIdCancel.
    Dialog plain(demo_resource());
    // Scheduled before run_modal, so it fires 5 ms into the plain dialog's loop; the base
    // on_cancel ends it with kIdCancel.
    testing::later([&] { testing::press_key(plain, testing::Key::Escape); }, 5);
    end_after(plain, 10000);
    EXPECT_EQ(plain.run_modal(), kIdCancel);
}

TEST(DialogKeys, EnterClicksTheFocusedOrDefaultButtonAndNothingWithoutOne) {
    struct Case {
        const char* what;
        bool has_default;
        bool default_hidden;
        bool default_disabled;
        int focus;
        int expected;  // the button clicked, 0 for none
    };
    // The id of an ordinary push button, distinct from the default button kPause.
    constexpr int kOther = 1050;
    const Case cases[] = {
        {"default button, focus in an edit", true, false, false, kName, kPause},
        {"default button, focus in a read-only multi-line edit", true, false, false, kSummary, kPause},
        {"focus on another push button", true, false, false, kOther, kOther},
        {"no default button", false, false, false, kName, 0},
        {"default button hidden", true, true, false, kName, 0},
        {"default button disabled", true, false, true, kName, 0},
    };
    for (const Case& c : cases) {
        // Each case builds its own resource: an edit, a read-only multi-line edit, the Other
        // button, Pause as default or plain and possibly hidden or disabled, and OK.
        DialogResource res;
        res.title = c.what;
        res.width = 200;
        res.height = 60;
        res.controls = {
            {kName, ControlKind::Edit, "", {7, 7, 100, 14}},
            {kSummary, ControlKind::Edit, "a\r\nb", {110, 7, 80, 20}, kMultiLine | kReadOnly},
            {kOther, ControlKind::PushButton, "Other", {7, 30, 50, 14}},
            {kPause,
             c.has_default ? ControlKind::DefPushButton : ControlKind::PushButton,
             "&Pause",
             {70, 30, 50, 14},
             (c.default_hidden ? kHidden : kNone) | (c.default_disabled ? kDisabled : kNone)},
            {kIdOk, ControlKind::PushButton, "OK", {130, 30, 50, 14}},
        };
        ScriptedDialog d(res);
        int clicked = 0;
        d.on_click(kPause, [&] { clicked = kPause; });
        d.on_click(kOther, [&] { clicked = kOther; });
        d.init = [&] {
            testing::later([&] {
                testing::set_focus(d, c.focus);
                // Checks that the focus really landed on the intended control; otherwise the case
                // would test a different situation.
                EXPECT_EQ(d.widget()->focusWidget(), d.widget()->control(c.focus)) << c.what;
                testing::press_key(d, testing::Key::Enter);
                // 100 is a result no button produces, so getting it back from run_modal shows that
                // Enter did not end the dialog.
                d.end(100);  // still running: Enter did not end the dialog
            });
            end_after(d, 10000);
        };
        EXPECT_EQ(d.run_modal(), 100) << c.what;
        EXPECT_EQ(clicked, c.expected) << c.what;
    }
}

TEST(DialogKeys, AltLetterClicksTheButtonWithThatMnemonicAndDoubleAmpersandIsLiteral) {
    DialogResource res;
    res.title = "Mnemonics";
    res.width = 200;
    res.height = 60;
    // In "Save && &Load" the doubled ampersand is a literal one and &L marks L; Exit's &x marks x
    // and has id kIdCancel.
    res.controls = {
        {kName, ControlKind::Edit, "", {7, 7, 100, 14}},
        {1060, ControlKind::PushButton, "Save && &Load", {7, 30, 60, 14}},
        {kIdCancel, ControlKind::PushButton, "E&xit", {80, 30, 50, 14}},
    };
    ScriptedDialog d(res);
    std::vector<int> clicks;
    d.on_click(1060, [&] { clicks.push_back(1060); });
    d.cancel = [&] { clicks.push_back(kIdCancel); };
    d.init = [&] {
        testing::later([&] {
            testing::set_focus(d, kName);
            // Alt+S matches no mnemonic, so only the Alt+L below clicks the button.
            testing::press_alt(d, 's');  // "&&" marks no letter
            testing::press_alt(d, 'l');
            // Clicks may arrive later than the key press, so the loop runs until one is seen or 2
            // s pass.
            testing::run_until([&] { return clicks.size() == 1; }, 2000);
            testing::set_focus(d, kName);
            // Exit has the cancel id, so Alt+X reaches the cancel handler rather than an on_click
            // handler.
            testing::press_alt(d, 'x');
            testing::run_until([&] { return clicks.size() == 2; }, 2000);
            d.end(kIdOk);
        });
        end_after(d, 10000);
    };
    EXPECT_EQ(d.run_modal(), kIdOk);
    EXPECT_EQ(clicks, (std::vector<int>{1060, kIdCancel}));
    // The button keeps its resource text exactly, markers included.
    EXPECT_EQ(qobject_cast<QPushButton*>(d.widget()->control(1060))->text(), "Save && &Load");
}

TEST(DialogClicks, ButtonsAndCheckBoxesNotifyTheirHandlersAndOkAndCancelHaveDefaults) {
    DialogResource res = demo_resource();
    // Adds an OK button to the demo resource with no click handler of its own.
    res.controls.push_back({kIdOk, ControlKind::PushButton, "OK", {100, 186, 50, 14}});
    ScriptedDialog d(res);
    std::vector<std::string> events;
    // The handler reads the state after the toggle, so two clicks record on, then off.
    d.on_click(kOption, [&] { events.push_back(d.is_checked(kOption) ? "on" : "off"); });
    d.on_click(kPause, [&] {
        events.push_back("pause");
        d.set_text(kPause, "&Resume");
    });
    d.init = [&] {
        testing::later([&] {
            EXPECT_FALSE(testing::click(d, kSave)) << "a disabled button cannot be clicked";
            testing::click(d, kOption);
            testing::click(d, kOption);
            // Set by the program, so no "on" is recorded; is_checked still reads true at the end.
            d.set_checked(kOption, true);  // set by the program: no notification
            testing::click(d, kPause);
            d.show_control(kPause, false);
            // A hidden button cannot be clicked, just like the disabled Save.
            EXPECT_FALSE(testing::click(d, kPause));
            testing::click(d, kIdOk);  // no handler registered: on_ok ends with kIdOk
        });
        end_after(d, 10000);
    };
    EXPECT_EQ(d.run_modal(), kIdOk);
    EXPECT_EQ(events, (std::vector<std::string>{"on", "off", "pause"}));
    EXPECT_TRUE(d.is_checked(kOption));
    // The Pause handler's rename stays in place after the run.
    EXPECT_EQ(d.text(kPause), "&Resume");
    EXPECT_FALSE(d.is_visible(kPause));
}

TEST(MessageBox, RealBoxesAreModalWithoutParentAndKeepTheLoopServing) {
    constexpr std::uint32_t kQueued = 0x4149;
    ScriptedDialog d(demo_resource());
    int posts_while_open = 0;
    int answer_yes_no = 0, answer_ok = 0;
    std::string shown_text;
    bool box_open = false;
    // Counts only posts delivered while a box is open, showing that each box's loop still serves
    // the dialog's messages.
    d.on_message(kQueued, [&](std::uintptr_t, std::intptr_t) {
        if (box_open) ++posts_while_open;
    });
    // Answers the box on screen once a post has arrived while it is open.
    auto answer = [&](QMessageBox::StandardButton which) {
        // Must be scheduled before message_box is called, because message_box blocks until the box
        // is answered.
        testing::later(
            [&, which] {
                testing::run_until([&] { return posts_while_open > 0; }, 2000);
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    // Picks the visible message box among the top-level windows, records its text,
                    // checks that it is modal and presses the chosen button.
                    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                        shown_text = box->text().toStdString();
                        EXPECT_TRUE(box->isModal());
                        box->button(which)->click();
                    }
                }
            },
            5);
    };
    d.init = [&] {
        testing::later([&] {
            // Set before posting, so the post's delivery during the box counts.
            box_open = true;
            d.post(kQueued);
            answer(QMessageBox::No);
            // The first box has no parent and must still be modal; the second one is given the
            // dialog.
            answer_yes_no = message_box("Are you sure you want to eject this client", Buttons::YesNo);
            EXPECT_EQ(shown_text, "Are you sure you want to eject this client");
            d.post(kQueued);
            answer(QMessageBox::Ok);
            answer_ok = message_box("You must select a Variant and a Press Level", Buttons::Ok, &d);
            box_open = false;
            d.end(kIdOk);
        });
        end_after(d, 10000);
    };
    EXPECT_EQ(d.run_modal(), kIdOk);
    EXPECT_EQ(answer_yes_no, kIdNo);
    EXPECT_EQ(answer_ok, kIdOk);
    // One post was delivered during each of the two boxes.
    EXPECT_EQ(posts_while_open, 2);
}

TEST(MessageBox, TheTestHookAnswersInsteadOfShowing) {
    std::vector<std::string> texts;
    // While a hook is set, message_box only calls it: YesNo boxes answer kIdYes, all others kIdOk.
    testing::set_message_box_hook([&](const std::string& text, Buttons b) {
        texts.push_back(text);
        return b == Buttons::YesNo ? kIdYes : kIdOk;
    });
    EXPECT_EQ(message_box("one", Buttons::YesNo), kIdYes);
    EXPECT_EQ(message_box("two"), kIdOk);
    // An empty hook restores real boxes for the tests that follow.
    testing::set_message_box_hook({});
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
}

TEST(Screenshot, TheDemoDialogCanBeSavedAsAPicture) {
    ScriptedDialog d(demo_resource());
    const std::string path = "ui_demo_dialog.png";
    // Removing any earlier file keeps a leftover picture from passing the load check.
    std::remove(path.c_str());
    d.init = [&] {
        ListView list = d.list_view(kList);
        list.insert_column(0, "Name", 80);
        list.insert_column(1, "Version", 60);
        list.insert_column(2, "Status", 90, Align::Right);
        const char* names[][3] = {{"Connection 1", "", "Waiting for name"},
                                  {"Ren\xe9", "1.0", "Ready to play"},
                                  {"Observer", "", "Observing"}};
        for (auto& n : names) {
            // append_row returns the index of the new row, which the next two calls use to fill
            // its other columns.
            const int r = list.append_row(n[0]);
            list.set_item_text(r, 1, n[1]);
            list.set_item_text(r, 2, n[2]);
        }
        ListBox variants = d.list_box(kVariants);
        variants.add_string("standard");
        variants.add_string("chaos");
        variants.select_prefix("standard");
        d.set_text(kName, "Fran\xe7ois");
        d.set_text(kSummary, "Solo Declared in 1907. Winner is FRA .\r\n\r\nThe Powers were :\r\n");
        d.set_checked(kOption, true);
        testing::later(
            [&] {
                // Grabbed 20 ms after init, once the filled dialog is running.
                EXPECT_TRUE(testing::grab_to_png(d, path));
                d.end(kIdOk);
            },
            20);
        end_after(d, 10000);
    };
    EXPECT_EQ(d.run_modal(), kIdOk);
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull());
    // The picture has the pixel size of the dialog's widget.
    EXPECT_EQ(image.width(), d.widget()->width());
    EXPECT_EQ(image.height(), d.widget()->height());
    // Any picture will do as a window icon.
    EXPECT_TRUE(d.set_icon(path));
    EXPECT_FALSE(d.widget()->windowIcon().isNull());
}

// A termination signal: its handler runs on the GUI thread, from the loop that runs then (here a
// message box's over a nested dialog), once for each signal; end_all_dialogs there ends the box and
// both dialogs, the innermost first.
TEST(TerminationSignals, HandlerRunsInTheLoopThatRunsAndEndAllDialogsEndsEveryOne) {
    // The Application created by the global environment.
    Application* app = Application::instance();
    ASSERT_NE(app, nullptr);
    std::vector<int> seen;
    std::vector<std::string> ended;
    bool on_gui_thread = true;
    const std::thread::id gui = std::this_thread::get_id();
    // The handler records each signal and the thread it ran on, then ends every running dialog
    // with kIdCancel.
    ASSERT_TRUE(app->on_termination_signal([&](int signal) {
        seen.push_back(signal);
        on_gui_thread = on_gui_thread && std::this_thread::get_id() == gui;
        Application::end_all_dialogs(kIdCancel);
    }));
    ScriptedDialog outer(demo_resource());
    ScriptedDialog inner(demo_resource(), &outer);
    int inner_result = 0;
    int box_result = 0;
    outer.init = [&] {
        // The inner dialog runs from inside the outer's loop, after the outer has started.
        testing::later([&] {
            inner_result = inner.run_modal();
            ended.push_back("inner");
        });
    };
    inner.init = [&] {
        // The kill is scheduled to run once message_box has started its loop, and the thread is
        // joined so the signal has been sent before that callback returns.
        testing::later([&] {
            // Sent from another thread, as a signal may arrive on any.
            testing::later([] { std::thread([] { ::kill(::getpid(), SIGTERM); }).join(); });
            box_result = message_box("Waiting for the signal", Buttons::YesNo, &inner);
            ended.push_back("box");
        });
    };
    EXPECT_EQ(outer.run_modal(), kIdCancel);
    ended.push_back("outer");
    EXPECT_EQ(inner_result, kIdCancel);
    // The box that end_all_dialogs closes answers kIdNo.
    EXPECT_EQ(box_result, kIdNo);
    // The box ends first, then the inner dialog, then the outer one.
    EXPECT_EQ(ended, (std::vector<std::string>{"box", "inner", "outer"}));
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM}));
    EXPECT_TRUE(on_gui_thread);

    // The other two, with no dialog running: each reaches the handler once, in order.
    seen.clear();
    ::raise(SIGINT);
    ::raise(SIGHUP);
    // Signals raised here are handled only once events are processed, so the loop runs until both
    // have arrived.
    EXPECT_TRUE(testing::run_until([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGHUP}));
    // From here on a signal ends the test program as it would without the handler.
    app->on_termination_signal([](int signal) {
        // Restores the default action and raises the signal again, so that action happens as if no
        // handler had been set.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    });
}

}  // namespace
}  // namespace arbitrix::ui
