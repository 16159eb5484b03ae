// ui_lists.cpp - the list controls of a dialog: the list view (columns, rows, item data, sorting) and
// the list box.
#include <QListWidget>

#include <algorithm>
#include <numeric>

#include "ui_internal.h"

namespace arbitrix::ui {

// Implements the list view and list box handles over the models shared in ui_internal.h. Every
// call first checks impl_ and the index it is given. A missing list or index makes it return -1,
// false, 0 or empty text without touching the model, and insert positions are clamped into range.
// List view sorting works out a permutation of row positions and hands it to the model's reorder.
// List box calls that change the list hold a Quiet guard, so their own changes raise no selection
// notification.
int ListView::column_count() const { return impl_ ? static_cast<int>(impl_->columns.size()) : 0; }

int ListView::insert_column(int index, const std::string& heading, int width, Align align) {
    if (!impl_) return -1;
    // Out-of-range positions are clamped: -5 inserts first, 99 with three columns appends as
    // column 3.
    return impl_->insert_column(std::clamp(index, 0, column_count()), to_qstring(heading), width, align);
}

bool ListView::delete_column(int index) {
    if (!impl_ || !impl_->has_column(index)) return false;
    impl_->delete_column(index);
    return true;
}

int ListView::column_width(int index) const {
    if (!impl_ || !impl_->has_column(index)) return -1;
    // This is the header's current section size, which can differ from the width given at
    // insertion.
    return impl_->view->header()->sectionSize(index);
}

std::string ListView::column_heading(int index) const {
    if (!impl_ || !impl_->has_column(index)) return {};
    return to_bytes(impl_->columns[index].heading);
}

int ListView::row_count() const { return impl_ ? static_cast<int>(impl_->rows.size()) : 0; }

int ListView::insert_row(int index, const std::string& text) {
    if (!impl_) return -1;
    // The text goes into column 0; a view with no columns gets a row of no texts.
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
    // Told apart in Latin-1 first: a status row set again with what it shows makes no string.
    const QLatin1String bytes(text.data(), static_cast<qsizetype>(text.size()));
    // Only a differing text builds a QString; set_text then repaints just that one cell.
    if (impl_->rows[row].texts[column] != bytes) impl_->set_text(row, column, QString(bytes));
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
    // A missing row and a row whose data is 0 both give 0.
    if (!impl_ || !impl_->has_row(row)) return 0;
    return impl_->rows[row].data;
}

int ListView::find_item_data(std::intptr_t data, int after) const {
    if (!impl_) return -1;
    // The search starts after `after`: -1 or less starts at row 0, and 2 starts at row 3.
    for (int r = std::max(after + 1, 0); r < row_count(); ++r)
        if (impl_->rows[r].data == data) return r;
    return -1;
}

void ListView::sort_items(const std::function<int(std::intptr_t, std::intptr_t)>& compare) {
    if (!impl_ || !compare || impl_->rows.size() < 2) return;
    const auto& rows = impl_->rows;
    const size_t n = rows.size();
    // A bottom-up merge sort of row positions. It is stable and stays within bounds whatever the
    // comparator answers, even when it is no consistent order.
    std::vector<size_t> order(n), scratch(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // Runs of width 1, 2, 4… are merged; with n = 5 the passes merge [0,1)+[1,2), [0,2)+[2,4),
    // then [0,4)+[4,5), with a lone tail copied through.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi)
                scratch[out++] = compare(rows[order[b]].data, rows[order[a]].data) < 0 ? order[b++] : order[a++];
            while (a < mid) scratch[out++] = order[a++];
            while (b < hi) scratch[out++] = order[b++];
        }
        // Each pass writes every position of scratch, so after the swap the whole order is the new
        // input.
        order.swap(scratch);
    }
    // order[i] is the old position of the new row i, as reorder expects.
    impl_->reorder(order);
}

// ---------------------------------------------------------------------------------------------
// List box

namespace {
// The guard counts rather than sets a flag, so nested guards work and an early return still
// restores quiet.
struct Quiet {
    explicit Quiet(detail::ListBoxImpl* p) : impl(p) { ++impl->quiet; }
    ~Quiet() { --impl->quiet; }
    detail::ListBoxImpl* impl;
};
}  // namespace

int ListBox::count() const { return impl_ ? impl_->widget->count() : 0; }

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
    // Every new item starts with item data 0.
    item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(0));
    impl_->widget->insertItem(at, item);
    return at;
}

bool ListBox::delete_string(int index) {
    if (!impl_ || index < 0 || index >= count()) return false;
    Quiet q(impl_);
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
    return static_cast<std::intptr_t>(impl_->widget->item(index)->data(Qt::UserRole).toLongLong());
}

int ListBox::selection() const {
    if (!impl_) return -1;
    const auto items = impl_->widget->selectedItems();
    return items.isEmpty() ? -1 : impl_->widget->row(items.first());
}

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
    // count() is 0 without impl_, so this return also covers a missing list before impl_ is used.
    if (n == 0) return -1;
    const QString p = to_qstring(prefix);
    // The search wraps around: with n = 4 and after = 2 it checks 3, 0, 1, 2. An out-of-range
    // `after` starts at 0, and an empty prefix matches the first item checked.
    const int start = (after < 0 || after >= n) ? 0 : after + 1;
    for (int k = 0; k < n; ++k) {
        const int i = (start + k) % n;
        if (impl_->widget->item(i)->text().startsWith(p, Qt::CaseInsensitive)) return i;
    }
    return -1;
}

int ListBox::select_prefix(const std::string& prefix, int after) {
    const int i = find_prefix(prefix, after);
    // set_selection holds a Quiet guard, so selecting by prefix notifies no handler.
    if (i >= 0) set_selection(i);
    return i;
}

}  // namespace arbitrix::ui
