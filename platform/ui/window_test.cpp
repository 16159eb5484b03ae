// Tests of what the window itself carries: the dialog font and the texts that must fit it, the
// program's icon, the window menu and the About box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <set>
#include <string>
#include <vector>

#include "ui.h"
#include "ui_qt.h"
#include "ui_test_support.h"
#include "ui_testing.h"

namespace arbitrix::ui {
namespace {

class WindowDialog : public Dialog {
public:
    explicit WindowDialog(const DialogResource& r) : Dialog(r) {}
    std::function<void()> init;
    int cancels = 0;
    void on_init() override {
        if (init) init();
    }
    void on_cancel() override {
        ++cancels;
        Dialog::on_cancel();
    }
};

// Ends a dialog that a test leaves running, so a failing test cannot hang.
void end_after(Dialog& d, int ms) {
    testing::later([&d] { d.end(-2); }, ms);
}

// Calls fn with the innermost dialog once one other than opener is on screen; looks again every few
// milliseconds from whatever loop runs, for at most about five seconds.
void when_dialog_opens(Dialog& opener, std::function<void(Dialog&)> fn, int tries = 500) {
    testing::later(
        [&opener, fn, tries] {
            Dialog* box = testing::active_dialog();
            if (box != nullptr && box != &opener)
                fn(*box);
            else if (tries > 0)
                when_dialog_opens(opener, fn, tries - 1);
            else
                ADD_FAILURE() << "no dialog opened";
        },
        10);
}

std::string describe(const std::vector<testing::TextOverflow>& overflows) {
    std::string s;
    for (const auto& o : overflows)
        s += "\"" + o.text + "\" needs " + std::to_string(o.needed_width) + "x" + std::to_string(o.needed_height) +
             ", has " + std::to_string(o.available_width) + "x" + std::to_string(o.available_height) + "\n";
    return s;
}

// The tightest texts of the server's dialogs, in their own rectangles: the summary's heading, the
// narrowest statics, the longest check boxes and the widest button caption.
DialogResource tight_texts_resource() {
    DialogResource r;
    r.title = "Tight Texts";
    r.width = 280;
    r.height = 120;
    r.controls = {
        {kIdStatic, ControlKind::Static, "Game Summary", {7, 7, 50, 8}},
        {kIdStatic, ControlKind::Static, "Status", {7, 20, 21, 8}},
        {kIdStatic, ControlKind::Static, "Power", {40, 20, 21, 8}},
        {kIdStatic, ControlKind::Static, "Client Name", {70, 20, 39, 8}},
        {kIdStatic, ControlKind::Static, "Port Number", {120, 20, 40, 8}},
        {kIdStatic, ControlKind::Static, "seconds", {170, 20, 28, 8}},
        {kIdStatic, ControlKind::Static, "Time to Deadline", {200, 20, 54, 8}},
        {kIdStatic, ControlKind::Static, "Players Required:", {7, 33, 56, 8}},
        {kIdStatic, ControlKind::Static, "Spring 1901 Movement        ", {64, 33, 90, 8}},
        {kIdStatic, ControlKind::Static, "Winter 1901 Adjustments", {160, 33, 90, 8}},
        {1101, ControlKind::CheckBox, "Deadline Stops on Disconnection", {7, 46, 121, 10}},
        {1102, ControlKind::CheckBox, "Server Generates Admin Messages", {135, 46, 127, 10}},
        {1103, ControlKind::CheckBox, "No Press During Adjustments", {7, 60, 107, 10}},
        {1104, ControlKind::CheckBox, "Adjustment Deadlines", {135, 60, 84, 10}},
        {1105, ControlKind::CheckBox, "Retreat Deadlines", {7, 74, 73, 10}},
        {1106, ControlKind::CheckBox, "Log all Messages", {135, 74, 71, 10}},
        {1107, ControlKind::PushButton, "&RealTime Settings", {7, 90, 64, 14}},
        {1108, ControlKind::PushButton, "&Resume", {80, 90, 50, 14}},
        {kIdStatic, ControlKind::GroupBox, "Server Options", {140, 88, 60, 25}},
    };
    return r;
}

TEST(DialogFont, AMissingFaceIsNarrowedToTheDrawnForProportionOfWidthToHeight) {
    // The resources name an 8-point face this machine lacks; it was 6 pixels wide per 13 high.
    Dialog d(test::demo_resource());
    const BaseUnits base = d.base_units();
    EXPECT_EQ(base.x, (base.y * 12 + 13) / 26) << base.x << "x" << base.y;
    // At the offscreen screen's 96 dots per inch, exactly the original's units.
    EXPECT_EQ(base.x, 6);
    EXPECT_EQ(base.y, 13);

    // A face the machine has is used as the resource names it, not narrowed.
    const std::string present = to_bytes(QFontInfo(d.widget()->font()).family());
    DialogResource r = test::demo_resource();
    r.font_face = present;
    Dialog own(r);
    EXPECT_EQ(to_bytes(QFontInfo(own.widget()->font()).family()), present);
    EXPECT_EQ(own.widget()->font().stretch(), QFont::AnyStretch);
}

TEST(DialogFont, TheServersTightestTextsFitTheirRectangles) {
    WindowDialog d(tight_texts_resource());
    EXPECT_TRUE(testing::texts_that_do_not_fit(d).empty()) << describe(testing::texts_that_do_not_fit(d));
    // A picture to look at, in the build folder.
    d.init = [&] {
        testing::later([&] {
            EXPECT_TRUE(testing::grab_to_png(d, "ui_tight_texts.png"));
            d.end(kIdOk);
        });
        end_after(d, 10000);
    };
    EXPECT_EQ(d.run_modal(), kIdOk);
}

TEST(DialogFont, TextsThatOverflowAreReportedByKind) {
    DialogResource r;
    r.title = "Too Narrow";
    r.width = 200;
    r.height = 120;
    r.controls = {
        {kIdStatic, ControlKind::Static, "Game Summary", {7, 7, 36, 8}},         // wraps to a 2nd line
        {1201, ControlKind::Static, "Disconnection", {7, 20, 30, 30}},           // one word, too long
        {1202, ControlKind::CheckBox, "Log all Messages", {7, 52, 60, 10}},      // beside the box
        {1203, ControlKind::PushButton, "&RealTime Settings", {7, 66, 50, 14}},  // inside the frame
        {kIdStatic, ControlKind::GroupBox, "Server Options", {7, 84, 40, 25}},
        {1204, ControlKind::Static, "Game Summary", {100, 7, 90, 8}},              // fits
        {1205, ControlKind::Static, "Two lines of text", {100, 20, 40, 16}},       // fits on two
        {1206, ControlKind::CheckBox, "Log all Messages", {100, 52, 90, 10}},      // fits
        {1207, ControlKind::PushButton, "&RealTime Settings", {100, 66, 90, 14}},  // fits
        {1208, ControlKind::Edit, "A long text in an edit scrolls", {100, 84, 20, 14}},
    };
    Dialog d(r);
    std::vector<int> reported;
    for (const auto& o : testing::texts_that_do_not_fit(d)) {
        reported.push_back(o.index);
        EXPECT_TRUE(o.needed_width > o.available_width || o.needed_height > o.available_height) << o.text;
    }
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2, 3, 4})) << describe(testing::texts_that_do_not_fit(d));
    const auto overflows = testing::texts_that_do_not_fit(d);
    ASSERT_EQ(overflows.size(), 5u);
    EXPECT_EQ(overflows[0].id, kIdStatic);
    EXPECT_EQ(overflows[0].text, "Game Summary");
    EXPECT_GT(overflows[0].needed_height, overflows[0].available_height);
    EXPECT_EQ(overflows[1].id, 1201);
    EXPECT_GT(overflows[1].needed_width, overflows[1].available_width);
}

TEST(ProgramIcon, IsTheWindowsBigAndSmallIconAndIsDrawnAtEachSize) {
    Dialog d(test::demo_resource());
    EXPECT_FALSE(d.set_icon(kIconProgram + 1));
    EXPECT_TRUE(d.widget()->windowIcon().isNull());
    ASSERT_TRUE(d.set_icon(kIconProgram));
    const QIcon icon = d.widget()->windowIcon();
    const QList<QSize> sizes = icon.availableSizes();
    for (int size : {16, 32, 48}) {
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
        // A picture, not an empty square: opaque corners are round, its middle is drawn in
        // several colours.
        const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_LT(qAlpha(image.pixel(0, 0)), 128) << size;
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << size;
        std::set<QRgb> colours;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 8u) << size;
        EXPECT_TRUE(testing::grab_icon_to_png(kIconProgram, size, "ui_program_icon_" + std::to_string(size) + ".png"));
    }
    // An unknown icon leaves the one set.
    EXPECT_FALSE(d.set_icon(0));
    EXPECT_FALSE(d.widget()->windowIcon().isNull());
    EXPECT_FALSE(testing::grab_icon_to_png(7, 16, "ui_no_icon.png"));
}

constexpr int kAboutCommand = 0x10;

TEST(WindowMenu, HoldsTheWindowsOwnEntriesThenTheAppendedOnesHoweverItIsOpened) {
    WindowDialog d(test::demo_resource());  // with a minimise box
    EXPECT_TRUE(d.append_system_menu(0, ""));
    EXPECT_TRUE(d.append_system_menu(kAboutCommand, "&About Arbitrix..."));
    EXPECT_FALSE(d.append_system_menu(kScClose, "Close Again"));
    EXPECT_TRUE(testing::system_menu(d).empty()) << "a dialog that does not run has no menu open";

    const std::vector<std::string> expected{"Mi&nimize", "&Close\tAlt+F4", "", "&About Arbitrix..."};
    std::vector<std::vector<std::string>> seen;
    d.init = [&] {
        testing::later([&] {
            for (auto how :
                 {testing::MenuOpening::RightClick, testing::MenuOpening::MenuKey, testing::MenuOpening::AltSpace})
                seen.push_back(testing::system_menu(d, how));
            // The focus on a button: the menu keys still reach the window.
            testing::set_focus(d, test::kPause);
            seen.push_back(testing::system_menu(d, testing::MenuOpening::AltSpace));
            seen.push_back(testing::system_menu(d, testing::MenuOpening::MenuKey));
            // A right click on a static is one on the window; a button or a list keeps its own.
            seen.push_back(testing::right_click_menu(d, test::kTitle));
            for (int id : {int(test::kPause), int(test::kList), kIdCancel})
                EXPECT_TRUE(testing::right_click_menu(d, id).empty()) << id;
            d.end(kIdOk);
        });
        end_after(d, 10000);
    };
    EXPECT_EQ(d.run_modal(), kIdOk);
    ASSERT_EQ(seen.size(), 6u);
    for (const auto& menu : seen) EXPECT_EQ(menu, expected);
    EXPECT_EQ(d.cancels, 0) << "reading the menu chose nothing";

    // Without a minimise box there is no Minimize entry.
    DialogResource plain = test::demo_resource();
    plain.style = kDialogNone;
    WindowDialog p(plain);
    std::vector<std::string> plain_menu;
    p.init = [&] {
        testing::later([&] {
            plain_menu = testing::system_menu(p);
            p.end(kIdOk);
        });
        end_after(p, 10000);
    };
    p.run_modal();
    EXPECT_EQ(plain_menu, (std::vector<std::string>{"&Close\tAlt+F4"}));
}

TEST(WindowMenu, AChosenEntryRunsItsHandlerAndCloseActsAsTheCloseBox) {
    WindowDialog d(test::demo_resource());
    d.append_system_menu(0, "");
    d.append_system_menu(kAboutCommand, "&About Arbitrix...");
    d.append_system_menu(0x20, "Nothing Here");
    int abouts = 0;
    d.on_system_command(kAboutCommand, [&] { ++abouts; });
    bool unknown = true, quiet = false;
    d.init = [&] {
        testing::later([&] {
            EXPECT_TRUE(testing::choose_system_menu(d, kAboutCommand));
            EXPECT_TRUE(testing::choose_system_menu(d, kAboutCommand, testing::MenuOpening::AltSpace));
            // An entry without a handler does nothing; a command the menu lacks is not chosen.
            quiet = testing::choose_system_menu(d, 0x20);
            unknown = testing::choose_system_menu(d, 0x30);
            EXPECT_TRUE(d.running());
            EXPECT_EQ(d.cancels, 0);
            // Close without a handler of its own: the dialog's cancel, as the close box.
            EXPECT_TRUE(testing::choose_system_menu(d, kScClose));
        });
        end_after(d, 10000);
    };
    EXPECT_EQ(d.run_modal(), kIdCancel);
    EXPECT_EQ(abouts, 2);
    EXPECT_TRUE(quiet);
    EXPECT_FALSE(unknown);
    EXPECT_EQ(d.cancels, 1);

    // A handler for Close replaces the close box's behaviour.
    WindowDialog h(test::demo_resource());
    int closes = 0;
    h.on_system_command(kScClose, [&] { ++closes; });
    h.init = [&] {
        testing::later([&] {
            EXPECT_TRUE(testing::choose_system_menu(h, kScClose));
            EXPECT_TRUE(h.running());
            h.end(kIdOk);
        });
        end_after(h, 10000);
    };
    EXPECT_EQ(h.run_modal(), kIdOk);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(h.cancels, 0);
}

TEST(AboutBox, ShowsItsLineAndOkOverTheDialogThatOpenedItAndEndsByOkEnterOrEscape) {
    WindowDialog d(test::demo_resource());
    d.append_system_menu(0, "");
    d.append_system_menu(kAboutCommand, "&About Arbitrix...");
    int results = 0;
    d.on_system_command(kAboutCommand, [&] {
        EXPECT_EQ(about_box("About Arbitrix", "Arbitrix Version 1.0", &d), kIdOk);
        ++results;
    });
    std::vector<std::string> titles, lines;
    bool fits = false, default_ok = false, ticks_went_on = false;
    int ticks = 0;
    d.on_timer([&](int) { ++ticks; });
    // Each way of leaving the box, in turn.
    const std::vector<std::function<void(Dialog&)>> leave{
        [](Dialog& box) { EXPECT_TRUE(testing::click(box, kIdOk)); },
        [](Dialog& box) { testing::press_key(box, testing::Key::Enter); },
        [](Dialog& box) { testing::press_key(box, testing::Key::Escape); },
    };
    d.init = [&] {
        d.set_timer(1, 10);
        testing::later([&] {
            for (const auto& how : leave) {
                when_dialog_opens(d, [&](Dialog& opened) {
                    Dialog* box = &opened;
                    titles.push_back(box->title());
                    const auto labels = box->widget()->findChildren<QLabel*>();
                    for (QLabel* l : labels) lines.push_back(to_bytes(l->text()));
                    auto* ok = qobject_cast<QPushButton*>(box->widget()->control(kIdOk));
                    default_ok = ok && ok->isDefault() && to_bytes(ok->text()) == "OK";
                    fits = testing::texts_that_do_not_fit(*box).empty();
                    const int before = ticks;
                    ticks_went_on = testing::run_until([&] { return ticks > before; }, 5000);
                    testing::grab_to_png(*box, "ui_about_box.png");
                    how(*box);
                });
                EXPECT_TRUE(testing::choose_system_menu(d, kAboutCommand));
            }
            EXPECT_TRUE(d.running()) << "the About box ended only itself";
            d.end(kIdOk);
        });
        end_after(d, 20000);
    };
    EXPECT_EQ(d.run_modal(), kIdOk);
    EXPECT_EQ(results, 3);
    EXPECT_EQ(titles, (std::vector<std::string>(3, "About Arbitrix")));
    EXPECT_EQ(lines, (std::vector<std::string>(3, "Arbitrix Version 1.0")));
    EXPECT_TRUE(default_ok);
    EXPECT_TRUE(fits);
    EXPECT_TRUE(ticks_went_on) << "the opener's timer goes on while the box is open";
}

}  // namespace
}  // namespace arbitrix::ui
