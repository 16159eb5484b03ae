// Tests of the controls: the report list, list boxes, edits and the Latin-1 text path.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QTreeView>

#include <map>
#include <random>
#include <vector>

#include "ui.h"
#include "ui_qt.h"
#include "ui_test_support.h"
#include "ui_testing.h"

namespace arbitrix::ui {
namespace {

using namespace arbitrix::ui::test;

// Collects each row's item data from top to bottom, so the tests can check row order after
// inserts, deletes and sorts.
std::vector<std::intptr_t> data_order(const ListView& list) {
    std::vector<std::intptr_t> out;
    for (int r = 0; r < list.row_count(); ++r) out.push_back(list.item_data(r));
    return out;
}

// Collects one column's texts, one per row, in row order.
std::vector<std::string> column_texts(const ListView& list, int column) {
    std::vector<std::string> out;
    for (int r = 0; r < list.row_count(); ++r) out.push_back(list.item_text(r, column));
    return out;
}

// Setting a cell to the text it shows tells the view nothing (no repaint); a new text is shown.
TEST(ListView, OnlyACellWhoseTextChangesIsReportedToTheView) {
    Dialog d(demo_resource());
    ListView list = d.list_view(kList);
    list.insert_column(0, "Power", 50);
    list.insert_column(1, "Status", 100);
    list.append_row("FRA ");
    list.append_row("GER ");
    auto* view = qobject_cast<QTreeView*>(d.widget()->control(kList));
    ASSERT_NE(view, nullptr);
    std::vector<std::pair<int, int>> changed;
    // Records the top-left cell of each dataChanged the model emits. Any cell that is not reported
    // would not be repainted.
    QObject::connect(view->model(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex&) {
        changed.emplace_back(from.row(), from.column());
    });

    // Row 1, column 1 goes from empty to a text: one report. Repeating the same text on the next
    // line still returns true but adds no report.
    EXPECT_TRUE(list.set_item_text(1, 1, "Orders Required"));
    EXPECT_TRUE(list.set_item_text(1, 1, "Orders Required"));
    EXPECT_TRUE(list.set_item_text(0, 0, "FRA "));
    // Column 1 of row 0 was never set and reads as empty, so setting it to "" is no change either.
    EXPECT_TRUE(list.set_item_text(0, 1, ""));
    // Of the four calls above, only the first one produced a report.
    EXPECT_EQ(changed, (std::vector<std::pair<int, int>>{{1, 1}}));
    EXPECT_TRUE(list.set_item_text(1, 1, "Go Flag not set"));
    EXPECT_EQ(changed.size(), 2u);
    EXPECT_EQ(list.item_text(1, 1), "Go Flag not set");
    // The new text can be read back through the Qt model itself, as well as through item_text.
    EXPECT_EQ(view->model()->data(view->model()->index(1, 1)).toString(), QString("Go Flag not set"));
}

TEST(ListView, ColumnsAndRowsKeepTheirTextsWhenColumnsComeAndGo) {
    Dialog d(demo_resource());
    ListView list = d.list_view(kList);
    ASSERT_TRUE(list.valid());
    // insert_column returns the index where the column landed. With one column, asking for index 5
    // appends at 1, and "Version" inserted at 1 then pushes Status to index 2.
    EXPECT_EQ(list.insert_column(0, "Name", 140), 0);
    EXPECT_EQ(list.insert_column(5, "Status", 100, Align::Right), 1) << "an index past the end appends";
    EXPECT_EQ(list.insert_column(1, "Version", 80), 1);
    EXPECT_EQ(list.column_count(), 3);
    EXPECT_EQ(list.column_heading(1), "Version");
    EXPECT_EQ(list.column_width(0), 140);
    EXPECT_EQ(list.column_width(2), 100);
    // A column index past the end gives -1 for its width.
    EXPECT_EQ(list.column_width(3), -1);

    EXPECT_EQ(list.append_row("Connection 1"), 0);
    // Inserting at row 0 pushes "Connection 1" down to row 1. Row 99 is past the end, so that
    // insert appends at row 2.
    EXPECT_EQ(list.insert_row(0, "Connection 2"), 0);
    EXPECT_EQ(list.insert_row(99, "Connection 3"), 2);
    EXPECT_TRUE(list.set_item_text(1, 2, "Waiting for name"));
    EXPECT_TRUE(list.set_item_text(1, 1, "v1"));
    // Column 3 and row 3 do not exist, so setting either fails.
    EXPECT_FALSE(list.set_item_text(1, 3, "x"));
    EXPECT_FALSE(list.set_item_text(3, 0, "x"));
    EXPECT_EQ(list.item_text(1, 0), "Connection 1");
    EXPECT_EQ(list.item_text(0, 2), "");

    // Removing the middle column moves the Status texts left with their column.
    EXPECT_TRUE(list.delete_column(1));
    // Once Version is gone, Status is column 1 and keeps both its cell texts and its width.
    EXPECT_EQ(list.item_text(1, 1), "Waiting for name");
    EXPECT_EQ(list.column_width(1), 100);
    EXPECT_FALSE(list.delete_column(2));

    // Rebuilding the header as the game view does: delete column 0 as often as there are columns.
    for (int n = list.column_count(); n > 0; --n) EXPECT_TRUE(list.delete_column(0));
    // Deleting every column leaves the rows in place; only delete_all_rows removes them.
    EXPECT_EQ(list.column_count(), 0);
    EXPECT_EQ(list.row_count(), 3);
    list.delete_all_rows();
    EXPECT_EQ(list.row_count(), 0);
    list.insert_column(0, "Power", 50);
    EXPECT_EQ(list.append_row("FRA "), 0);
    EXPECT_EQ(list.item_text(0, 0), "FRA ");
    EXPECT_TRUE(list.delete_row(0));
    // The second delete finds no row 0 and fails.
    EXPECT_FALSE(list.delete_row(0));

    // A handle for an id that is no list view does nothing.
    ListView none = d.list_view(kName);
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.append_row("x"), -1);
    EXPECT_EQ(none.item_data(0), 0);
}

TEST(ListView, ItemDataFindAndSortByComparator) {
    Dialog d(demo_resource());
    ListView list = d.list_view(kList);
    list.insert_column(0, "Name", 80);
    list.insert_column(1, "Centres", 55);
    // id -> (name, centres); negative ids are departed players.
    const std::map<std::intptr_t, std::pair<std::string, int>> clients = {
        {3, {"Carol", 5}}, {-1, {"Dave", 3}}, {1, {"Alice", 5}}, {2, {"Bob", 9}}, {4, {"Alice", 2}}};
    // std::map iterates in key order, so the rows are appended with data -1, 1, 2, 3, 4. That is
    // why find_item_data(3) lands on row 3.
    for (const auto& [id, c] : clients) {
        const int r = list.append_row(c.first);
        list.set_item_text(r, 1, std::to_string(c.second));
        EXPECT_TRUE(list.set_item_data(r, id));
    }
    EXPECT_EQ(data_order(list), (std::vector<std::intptr_t>{-1, 1, 2, 3, 4}));
    EXPECT_EQ(list.find_item_data(3), 3);
    EXPECT_EQ(list.find_item_data(7), -1);
    EXPECT_FALSE(list.set_item_data(9, 1));

    // By name ascending; the two Alices keep their order (stable).
    list.sort_items([&](std::intptr_t a, std::intptr_t b) { return clients.at(a).first.compare(clients.at(b).first); });
    EXPECT_EQ(column_texts(list, 0), (std::vector<std::string>{"Alice", "Alice", "Bob", "Carol", "Dave"}));
    EXPECT_EQ(data_order(list), (std::vector<std::intptr_t>{1, 4, 2, 3, -1}));
    EXPECT_EQ(list.find_item_data(-1), 4) << "texts and data move together";

    // By centres descending: the texts of every column follow their row.
    list.sort_items([&](std::intptr_t a, std::intptr_t b) { return clients.at(b).second - clients.at(a).second; });
    EXPECT_EQ(column_texts(list, 1), (std::vector<std::string>{"9", "5", "5", "3", "2"}));
    EXPECT_EQ(data_order(list), (std::vector<std::intptr_t>{2, 1, 3, -1, 4}));

    // The last of duplicated data is found by scanning on.
    list.set_item_data(4, 2);
    EXPECT_EQ(list.find_item_data(2), 0);
    EXPECT_EQ(list.find_item_data(2, 0), 4);
    EXPECT_EQ(list.find_item_data(2, 4), -1);
}

// The comparator answers -1, 0 or 1 at random, so it contradicts itself. The sort must still leave
// a permutation of the 49 rows, with each row's text still matching its data. The fixed seed makes
// the run repeatable.
TEST(ListView, AnInconsistentComparatorStillLeavesEveryRowInPlace) {
    Dialog d(demo_resource());
    ListView list = d.list_view(kList);
    list.insert_column(0, "Name", 80);
    for (int i = 0; i < 49; ++i) list.set_item_data(list.append_row(std::to_string(i)), i);
    std::mt19937 random(7);
    list.sort_items([&](std::intptr_t, std::intptr_t) { return static_cast<int>(random() % 3) - 1; });
    std::vector<std::intptr_t> order = data_order(list);
    std::sort(order.begin(), order.end());
    for (int i = 0; i < 49; ++i) ASSERT_EQ(order[i], i);
    for (int r = 0; r < 49; ++r) EXPECT_EQ(list.item_text(r, 0), std::to_string(list.item_data(r)));
}

TEST(ListView, ColumnClicksAndDoubleClicksReportColumnRowAndItemData) {
    class ListDialog : public Dialog {
    public:
        using Dialog::Dialog;
        std::vector<int> columns;
        std::vector<ListClick> doubles;
        // on_init builds the list and its handlers. testing::later defers the simulated clicks
        // until run_modal is running the dialog.
        void on_init() override {
            ListView list = list_view(kList);
            list.insert_column(0, "Name", 80);
            list.insert_column(1, "Version", 60);
            list.set_item_data(list.append_row("first"), 11);
            list.set_item_data(list.append_row("second"), -3);
            on_column_click(kList, [this](int c) { columns.push_back(c); });
            on_double_click(kList, [this](const ListClick& click) { doubles.push_back(click); });
            testing::later([this] {
                testing::click_column(*this, kList, 1);
                testing::click_column(*this, kList, 0);
                testing::double_click_row(*this, kList, 1);
                testing::double_click_row(*this, kList, 0);
                // Row -1 stands for a double click below the last row.
                testing::double_click_row(*this, kList, -1);
                end(kIdOk);
            });
            // A fallback that ends the dialog with -2. If the clicks above never finish the
            // dialog, run_modal returns -2 instead of kIdOk and the test fails.
            testing::later([this] { end(-2); }, 10000);
        }
    };
    ListDialog d(demo_resource());
    EXPECT_EQ(d.run_modal(), kIdOk);
    EXPECT_EQ(d.columns, (std::vector<int>{1, 0}));
    ASSERT_EQ(d.doubles.size(), 3u);
    EXPECT_EQ(d.doubles[0].row, 1);
    EXPECT_EQ(d.doubles[0].item_data, -3);
    EXPECT_EQ(d.doubles[1].row, 0);
    EXPECT_EQ(d.doubles[1].column, 0);
    EXPECT_EQ(d.doubles[1].item_data, 11);
    // A click below the rows reports row -1 and item data 0.
    EXPECT_EQ(d.doubles[2].row, -1) << "below the last row";
    EXPECT_EQ(d.doubles[2].item_data, 0);
}

TEST(ListBox, SortedEntriesItemDataPrefixSearchAndSelection) {
    Dialog d(demo_resource());
    ListBox variants = d.list_box(kVariants);
    ASSERT_TRUE(variants.valid());
    // This list box sorts without regard to case. "standard" comes before "Standard_Old" because
    // it is a prefix of it.
    for (const char* name : {"Standard_Old", "chaos", "a", "Youngstown", "standard"}) variants.add_string(name);
    std::vector<std::string> names;
    for (int i = 0; i < variants.count(); ++i) names.push_back(variants.text(i));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "chaos", "standard", "Standard_Old", "Youngstown"}));
    EXPECT_EQ(variants.selection(), -1);

    // The first entry beginning with the prefix, ignoring case; the search wraps after `after`.
    EXPECT_EQ(variants.find_prefix("STANDARD"), 2);
    EXPECT_EQ(variants.find_prefix("standard", 2), 3);
    EXPECT_EQ(variants.find_prefix("standard", 3), 2);
    EXPECT_EQ(variants.find_prefix("zzz"), -1);
    EXPECT_EQ(variants.select_prefix("stand"), 2);
    EXPECT_EQ(variants.selection(), 2);
    // A failed select_prefix returns -1 and leaves the selection as it was.
    EXPECT_EQ(variants.select_prefix("nothing"), -1);
    EXPECT_EQ(variants.selection(), 2);
    EXPECT_TRUE(variants.set_selection(-1));
    EXPECT_EQ(variants.selection(), -1);
    // There are five entries, indexes 0 to 4, so index 5 is rejected.
    EXPECT_FALSE(variants.set_selection(5));

    // An unsorted list keeps file order; item data rides along.
    DialogResource res = demo_resource();
    // With the style of controls[4] cleared, the list box for kVariants keeps entries in the order
    // they were added.
    res.controls[4].style = kNone;
    Dialog plain(res);
    ListBox levels = plain.list_box(kVariants);
    EXPECT_EQ(levels.add_string("20 Peace and Alliances"), 0);
    EXPECT_EQ(levels.add_string("0 No Press"), 1);
    EXPECT_EQ(levels.add_string(""), 2);
    levels.set_item_data(0, 20);
    levels.set_item_data(2, -1);
    EXPECT_EQ(levels.item_data(0), 20);
    // An entry whose data was never set, and an index past the end, both read 0.
    EXPECT_EQ(levels.item_data(1), 0);
    EXPECT_EQ(levels.item_data(2), -1);
    EXPECT_EQ(levels.item_data(3), 0);
    EXPECT_EQ(levels.text(1), "0 No Press");
    EXPECT_TRUE(levels.delete_string(0));
    // Deleting entry 0 shifts the others up, and their data moves with them: the -1 from entry 2
    // is now at entry 1.
    EXPECT_EQ(levels.item_data(1), -1);
    levels.clear();
    EXPECT_EQ(levels.count(), 0);
}

TEST(ListBox, OnlyTheOperatorsSelectionNotifies) {
    class LevelDialog : public Dialog {
    public:
        using Dialog::Dialog;
        std::vector<int> seen;
        void on_init() override {
            ListBox levels = list_box(kVariants);
            for (const char* l : {"a", "b", "c"}) levels.add_string(l);
            // The handler reads the selection at the moment it is notified.
            on_selection_change(kVariants, [this] { seen.push_back(list_box(kVariants).selection()); });
            // The set_selection here, the one in the later callback and the add_string there all
            // come from the program and raise no notification. Only the two operator selections
            // do, giving {2, 0}.
            levels.set_selection(0);  // the program's own: silent
            testing::later([this] {
                testing::select_list_box(*this, kVariants, 2);
                list_box(kVariants).set_selection(1);
                list_box(kVariants).add_string("d");
                testing::select_list_box(*this, kVariants, 0);
                end(kIdOk);
            });
            testing::later([this] { end(-2); }, 10000);
        }
    };
    LevelDialog d(demo_resource());
    EXPECT_EQ(d.run_modal(), kIdOk);
    EXPECT_EQ(d.seen, (std::vector<int>{2, 0}));
}

TEST(Text, EveryByteRoundTripsAsLatin1ThroughEveryTextControl) {
    std::string all;
    // Bytes 1 to 255, for the controls that keep line breaks; 32 to 255 for the one-line ones.
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::string printable;  // what a one-line control keeps: no line breaks
    for (int b = 32; b < 256; ++b) printable.push_back(static_cast<char>(b));

    // The conversion itself: one character per byte, of the same value.
    const QString q = to_qstring(all);
    ASSERT_EQ(q.size(), 255);
    // Each byte becomes the character with the same code, in order.
    for (int i = 0; i < q.size(); ++i) ASSERT_EQ(q[i].unicode(), i + 1);
    EXPECT_EQ(to_bytes(q), all);
    // A character outside Latin-1 comes back as "?".
    EXPECT_EQ(to_bytes(QString::fromUtf8("\xe2\x82\xac")), "?") << "beyond Latin-1";
    // An embedded zero byte is kept and does not cut the string short.
    EXPECT_EQ(to_qstring(std::string("a\0b", 3)).size(), 3);

    DialogResource res = demo_resource();
    // An extra Edit with id 1070, so that a plain edit is one of the controls the loop checks.
    res.controls.push_back({1070, ControlKind::Edit, "", {7, 100, 100, 14}});
    Dialog d(res);
    for (int id : {int(kTitle), int(kName), 1070, int(kOption), int(kSave)}) {
        ASSERT_TRUE(d.set_text(id, printable)) << id;
        EXPECT_EQ(d.text(id), printable) << id;
    }
    // What the operator sees is the Latin-1 reading of the bytes.
    d.set_text(kName, "Ren\xe9");
    EXPECT_EQ(qobject_cast<QLineEdit*>(d.widget()->control(kName))->text(), QString::fromUtf8("Ren\xc3\xa9"));

    ListView list = d.list_view(kList);
    list.insert_column(0, printable, 80);
    list.append_row(all);
    EXPECT_EQ(list.item_text(0, 0), all);
    EXPECT_EQ(list.column_heading(0), printable);
    ListBox box = d.list_box(kVariants);
    box.add_string(all);
    EXPECT_EQ(box.text(0), all);
    d.set_title(printable);
    EXPECT_EQ(d.title(), printable);

    // The multi-line edit takes and gives "\r\n" line breaks.
    const std::string summary =
        "Solo Declared in 1907. Winner is FRA .\r\n\r\nThe Powers were :\r\nFRA    Ren\xe9   1.0   18\r\n";
    // The multi-line edit gives back the same "\r\n" pairs it was given, including the empty line.
    ASSERT_TRUE(d.set_text(kSummary, summary));
    EXPECT_EQ(d.text(kSummary), summary);

    // An unknown id fails to set and reads as "". A list view has no text of its own either.
    EXPECT_FALSE(d.set_text(4242, "x"));
    EXPECT_EQ(d.text(4242), "");
    EXPECT_FALSE(d.set_text(kList, "x")) << "a list has no text of its own";
}

TEST(Controls, EnableShowAndReadOnlyByIdAndUnknownIdsAreHarmless) {
    Dialog d(demo_resource());
    EXPECT_TRUE(d.has_control(kPause));
    // kIdStatic has no control here, so the loop below treats it like an unknown id.
    EXPECT_FALSE(d.has_control(kIdStatic));
    EXPECT_TRUE(d.enable(kSave, true));
    EXPECT_TRUE(d.is_enabled(kSave));
    EXPECT_TRUE(d.enable(kSave, false));
    EXPECT_FALSE(d.is_enabled(kSave));
    EXPECT_TRUE(d.is_visible(kPause));
    EXPECT_TRUE(d.show_control(kPause, false));
    EXPECT_FALSE(d.is_visible(kPause));
    EXPECT_TRUE(d.show_control(kPause));
    EXPECT_TRUE(d.is_visible(kPause));

    auto* name = qobject_cast<QLineEdit*>(d.widget()->control(kName));
    ASSERT_NE(name, nullptr);
    // kName starts read-only and can be made editable. kPause refuses both read-only and check,
    // and it reads as unchecked.
    EXPECT_TRUE(name->isReadOnly());
    EXPECT_TRUE(d.set_read_only(kName, false));
    EXPECT_FALSE(name->isReadOnly());
    EXPECT_FALSE(d.set_read_only(kPause, true));
    EXPECT_FALSE(d.set_checked(kPause, true));
    EXPECT_FALSE(d.is_checked(kPause));

    // Each call on an id without a control returns false, an empty Rect or an invalid handle, and
    // does nothing else.
    for (int id : {0, 9999, kIdStatic}) {
        EXPECT_FALSE(d.enable(id));
        EXPECT_FALSE(d.is_enabled(id));
        EXPECT_FALSE(d.show_control(id));
        EXPECT_FALSE(d.is_visible(id));
        EXPECT_EQ(d.control_rect(id), Rect{});
        EXPECT_FALSE(d.list_box(id).valid());
    }
    // An icon file that does not exist is refused.
    EXPECT_FALSE(d.set_icon("/nonexistent/icon.png"));
}

}  // namespace
}  // namespace arbitrix::ui
