// ui_dialog_build.cpp - a Dialog's window and controls made from its resource, laid out in dialog
// units of the resource's font, with their notifications routed to the dialog's handlers.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QShortcut>

#include "ui_internal.h"

namespace arbitrix::ui {

// Builds a dialog's window and controls from its resource, in dialog units of the resource's font.
// build_window sets the window up and stores the font's base units, which every later control uses
// to map its rectangle to pixels, so it must run before any control is built. Each control is made
// by a helper for its kind, parented to the dialog's widget, then placed and given its style bits.
// Its notifications reach the Impl's command, selection_changed, column_clicked or double_clicked
// through lambdas that hold this and the control id.
void Dialog::Impl::build(const DialogResource& res) {
    build_window(res);
    for (const ControlResource& cr : res.controls) controls.push_back(build_control(cr));
}

void Dialog::Impl::build_window(const DialogResource& res) {
    detail::DialogWidget* w = widget.data();
    Qt::WindowFlags flags = Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    // With a minimize box the window becomes a plain top-level window with a minimize button;
    // otherwise it is a dialog window. minimize_box later lets system_command minimize only such
    // windows.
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
    // The menu opens at the window's origin, the point given being in window coordinates.
    QObject::connect(menu_key, &QShortcut::activated, w, [w] { w->open_system_menu(QPoint(0, 0)); });

    // A resource with zero or negative points gets 8 points.
    const DialogFont& df = dialog_font(to_qstring(res.font_face), res.font_points > 0 ? res.font_points : 8);
    w->setFont(df.font);
    base = df.base;

    // The fixed size keeps the client area exactly the resource's size, so controls placed in
    // absolute pixels stay inside it.
    const Rect client = map_dialog_rect({0, 0, res.width, res.height}, base);
    w->setFixedSize(client.width, client.height);
}

Dialog::Impl::Control Dialog::Impl::build_control(const ControlResource& cr) {
    // list_box and list_view stay null except for the two list kinds, whose helpers fill them
    // through c.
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
    // Mapped with the same base units as the window, so the controls line up with the client size.
    const Rect px = map_dialog_rect(cr.rect, base);
    c.widget->setGeometry(px.x, px.y, px.width, px.height);
    c.widget->setProperty("arbitrix_id", cr.id);
    if (cr.style & kDisabled) c.widget->setEnabled(false);
    // Applied after setGeometry, so a control that is shown later already has its place.
    if (cr.style & kHidden) c.widget->hide();
    return c;
}

QWidget* Dialog::Impl::make_static(const QString& text) {
    auto* label = new QLabel(widget.data());
    // Plain text keeps a '<' or '&' in the resource text from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setText(text);
    return label;
}

QWidget* Dialog::Impl::make_group_box(const QString& text) {
    // The caption sits on the frame's top line, as dialog resources are drawn for.
    auto* group = new QGroupBox(text, widget.data());
    // margin-top of half base.y leaves room above the frame for the caption, and the title starts
    // base.x pixels in; with base {6, 13} that is 6 and 6 pixels, because 13 / 2 truncates.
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
    // Only the first DefPushButton becomes the default; any later one stays a plain button.
    // enter() clicks default_button when the focus is not on a button.
    if (cr.kind == ControlKind::DefPushButton && !default_button) {
        button->setDefault(true);
        default_button = button;
    }
    // The dialog widget is the context, so the connection ends when that widget is destroyed.
    QObject::connect(button, &QPushButton::clicked, widget.data(), [this, id] { command(id); });
    return button;
}

QWidget* Dialog::Impl::make_check_box(int id, const QString& text) {
    auto* box = new QCheckBox(text, widget.data());
    // clicked comes from the user, not from setChecked, so the dialog setting a box raises no
    // command.
    QObject::connect(box, &QCheckBox::clicked, widget.data(), [this, id] { command(id); });
    return box;
}

QWidget* Dialog::Impl::make_edit(const ControlResource& cr, const QString& text) {
    if (cr.style & kMultiLine) {
        auto* edit = new QPlainTextEdit(widget.data());
        // Resource text may hold "\r\n"; the edit keeps only "\n".
        edit->setPlainText(crlf_to_lf(text));
        edit->setReadOnly(cr.style & kReadOnly);
        // With kAutoHScroll lines do not wrap and scroll sideways; otherwise they wrap at the
        // widget's width.
        edit->setLineWrapMode((cr.style & kAutoHScroll) ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
        // Tab moves the focus instead of typing a tab into the text.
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
    // add_string reads this to insert new strings in order.
    c.list_box->sorted = cr.style & kSorted;
    // The ListBoxImpl lives on the heap behind the unique_ptr, so this pointer stays valid when c
    // is moved into controls.
    detail::ListBoxImpl* lb = c.list_box.get();
    QObject::connect(list, &QListWidget::itemSelectionChanged, widget.data(), [this, id, lb] {
        // quiet is above zero while ListBox's own calls change the list, so only the user's
        // selections notify.
        if (lb->quiet == 0) selection_changed(id);
    });
    return list;
}

namespace {

// A report-style list's view. Its rows are one line of text each, all of one height: a changed cell
// repaints its rectangle and nothing more. The tree view's own handling measures the first row's every
// cell again whenever a cell of it changes (its height might have), which set and shaped every text of
// that row for each change of a status list's first client.
class ReportView : public QTreeView {
public:
    using QTreeView::QTreeView;

protected:
    // Skips QTreeView's override, which measures the row again; that is sound only because
    // make_list_view sets uniform row heights.
    void dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right, const QList<int>& roles) override {
        QAbstractItemView::dataChanged(top_left, bottom_right, roles);
    }
};

}  // namespace

QWidget* Dialog::Impl::make_list_view(int id, Control& c) {
    auto* view = new ReportView(widget.data());
    // The model is parented to the view, so it is deleted with it; c.list_view only points at it.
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
    // Clicks on a heading go to column_clicked; rows are put in order only by
    // ListView::sort_items.
    view->setSortingEnabled(false);
    view->header()->setStretchLastSection(false);
    view->header()->setSectionsClickable(true);
    view->header()->setSectionsMovable(false);
    QObject::connect(view->header(), &QHeaderView::sectionClicked, widget.data(),
                     [this, id](int column) { column_clicked(id, column); });
    // Mouse events arrive at the viewport, not the view. A double click below the rows is reported
    // too, with the click's row and column left as ListClick sets them.
    view->viewport()->installEventFilter(new detail::DoubleClickFilter(
        model, [this, id](const ListClick& click) { double_clicked(id, click); }, view));
    c.list_view = model;
    return view;
}

}  // namespace arbitrix::ui
