// ui.h - the server's dialog layer: an application object, modal dialogs built from resource tables,
// controls addressed by id, window timers, posted messages and message boxes.
//
// The operator interface is a handful of modal dialogs. This header is all the dialog code sees; the
// toolkit underneath (Qt Widgets) stays behind it, so nothing here includes a toolkit header.
//
// Threads
//   Everything here is for the GUI thread (the thread that created the Application), with one
//   exception: posting a message (Dialog::post, PostHandle::post) may be done from any thread.
//
// Dialogs
//   A Dialog is built from a DialogResource: a title, a client size and control rectangles in dialog
//   units, and a font. Dialog units are scaled to the font actually used: a horizontal unit is a
//   quarter of the font's average character width, a vertical unit an eighth of its character height
//   (map_dialog_rect). A face the machine lacks (the resources' "MS Sans Serif") is stood in for by
//   its sans-serif at the same size, narrowed to the drawn-for face's proportion of letter width to
//   height (6 to 13 pixels at 96 dots per inch), so that the texts fit the rectangles drawn around
//   them; testing::texts_that_do_not_fit checks a dialog for any that still do not. The controls exist from construction until the Dialog is destroyed, so they can
//   be read after the dialog has ended.
//
//   run_modal() calls on_init() before the window shows; on_init may end the dialog (end()), and
//   run_modal then returns that result without ever showing the window. Otherwise the window shows and
//   a nested message loop runs until end() is called. That loop delivers everything for the GUI
//   thread: other dialogs' posted messages and timers, so handlers may re-enter (a handler can open
//   another modal dialog, and while that one runs the first dialog's posts and timers keep arriving).
//   A dialog object runs once; a second run_modal() returns -1. A dialog must not be destroyed while
//   it runs, and a parent dialog must outlive its children. ListView and ListBox handles are valid
//   while their dialog exists.
//
//   Keys and closing: Escape and the window's close box call on_cancel(); the default on_cancel ends
//   the dialog with kIdCancel, an override decides itself whether and when to end. Enter clicks the
//   push button that has the focus, else the default push button (when it is visible and enabled);
//   a dialog without a default push button does not react to Enter otherwise. Alt+letter clicks the
//   button whose text marks that letter with '&' ("E&xit": Alt+X); "&&" shows one '&'.
//
//   Commands: a click on a button or check box calls the handler registered with on_click for its
//   id; without one, id kIdOk calls on_ok() and id kIdCancel calls on_cancel().
//
// Text
//   Every text handed to this layer is a string of bytes 0-255 shown as Latin-1 (client names and
//   versions come off the network as such bytes); texts read back are Latin-1 again, a character
//   that Latin-1 cannot hold (typed by the operator) reads as '?'. A multi-line edit takes and gives
//   its line breaks as "\r\n". Static texts are shown as they are ('&' is not a mnemonic there).
//
// A dialog in outline:
//
//     class SummaryDialog : public ui::Dialog {
//     public:
//         SummaryDialog() : Dialog(summary_resource()) {}   // a DialogResource table
//         void on_init() override { set_text(1029, build_summary_text()); }
//     };
//     ...
//     SummaryDialog summary;
//     summary.run_modal();   // Exit (id 1, the default button), Escape or the close box end it
//
//   Handlers are registered in the constructor or in on_init: on_click(1036, [this] { pause(); }),
//   on_message(0x4149, ...), on_timer(...); a status dialog that must not end on the first
//   Escape overrides on_cancel.
//
// The window menu
//   Every dialog has a window menu (the system menu), opened by a right click on the dialog's
//   background, by the context-menu key or Shift+F10 where the focus does not take them itself, and
//   by Alt+Space. It holds the window's own entries (Minimize when the dialog has a minimise box,
//   Close), then what the dialog appended. Choosing an entry calls the handler registered with
//   on_system_command for its command; without one, Close acts as the close box, Minimize minimises
//   and an appended entry does nothing.
//
// Posted messages
//   post(message, wparam, lparam) queues a message for the dialog's on_message handler; messages from
//   one thread arrive in the order they were posted. A post succeeds only while the dialog runs
//   (from the start of run_modal, on_init included, until end()); after end() a post is refused and
//   messages still queued are dropped undelivered. A PostHandle keeps posting harmless even after the
//   Dialog object itself is gone.
#ifndef ARBITRIX_PLATFORM_UI_H
#define ARBITRIX_PLATFORM_UI_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace arbitrix::ui {

// The window menu's own commands.
inline constexpr int kScMinimize = 0xF020;
inline constexpr int kScClose = 0xF060;

// Icon resources: pictures the layer draws itself.
inline constexpr int kIconProgram = 128;  // the program's icon

// Command ids and results of dialogs and message boxes.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
// The id of controls nobody addresses (labels, group boxes); such controls cannot be looked up.
inline constexpr int kIdStatic = -1;

// The application object: one per process, created on the GUI thread before any dialog.
class Application {
public:
    Application();                        // no command line
    Application(int& argc, char** argv);  // argc and argv must outlive the application
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    static Application* instance();

    // The caption of message boxes that are not given one.
    void set_title(std::string title);
    const std::string& title() const;

    // Delivers what is already queued for the GUI thread (posted messages, due timers, input) and
    // returns; for callers outside any dialog's loop.
    static void process_events();

    // Termination signals. From this call on SIGTERM, SIGINT and SIGHUP no longer end the process:
    // the signal is noted by a signal-safe write to a pipe that the GUI thread watches, and
    // handler(signal) then runs on the GUI thread from whatever loop runs there (a dialog's, a message
    // box's), once for each signal that arrived. A new handler replaces the old one; the signals take
    // their default action again when the application is destroyed, unless the program has set another
    // disposition for them since.
    // False when the pipe or a handler could not be set up.
    bool on_termination_signal(std::function<void(int signal)> handler);

    // Ends every dialog that runs, the innermost first, as Dialog::end(result) does, and closes every
    // message box that is open (message_box then returns kIdOk, or kIdNo for Yes/No).
    static void end_all_dialogs(int result);

private:
    void init();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

enum class ControlKind {
    Static,    // a line of text
    GroupBox,  // a frame with a caption
    PushButton,
    DefPushButton,  // the dialog's default push button
    CheckBox,       // an automatic check box: a click toggles it, then notifies
    Edit,
    ListBox,
    ListView,  // a report-style list with columns
};

// Control styles, or-ed together.
enum Style : unsigned {
    kNone = 0,
    kDisabled = 1u << 0,
    kHidden = 1u << 1,
    kReadOnly = 1u << 2,     // edits
    kMultiLine = 1u << 3,    // edits
    kAutoHScroll = 1u << 4,  // multi-line edits: lines scroll sideways instead of wrapping
    kSorted = 1u << 5,       // list boxes: strings are kept in case-insensitive order
    kVScroll = 1u << 6,      // list boxes: a vertical scroll bar while the entries need one (a list box
                             // never scrolls sideways: a longer entry is cut at its right edge)
};

// Dialog styles.
enum DialogStyle : unsigned {
    kDialogNone = 0,
    kMinimizeBox = 1u << 0,  // a minimise box; the window is a main window of its own
};

// A rectangle; in dialog units in resources, in pixels elsewhere.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct ControlResource {
    int id = kIdStatic;
    ControlKind kind = ControlKind::Static;
    std::string text;  // Latin-1 bytes
    Rect rect;         // dialog units
    unsigned style = kNone;
};

struct DialogResource {
    std::string title;
    int width = 0, height = 0;  // client area, dialog units
    std::string font_face = "MS Sans Serif";
    int font_points = 8;
    unsigned style = kDialogNone;
    std::vector<ControlResource> controls;  // in tab and creation order
};

// The pixel size of one horizontal and one vertical dialog unit, times 4 and times 8: the average
// character width and the character height of the dialog's font.
struct BaseUnits {
    int x = 0, y = 0;
};

// x and width scale by base.x / 4, y and height by base.y / 8, each rounded to the nearest pixel
// (halves away from zero).
Rect map_dialog_rect(const Rect& dialog_units, BaseUnits base);

enum class Align { Left, Right, Center };

namespace detail {
struct ListViewImpl;
struct ListBoxImpl;
struct Channel;
class DialogWidget;
}  // namespace detail

// A report-style list: rows of texts in columns, each row with an item datum. A handle on a control
// of a dialog; a handle for an id that is no list view does nothing and reads as empty.
class ListView {
public:
    int column_count() const;
    // Inserts a column at index (clamped to 0..count), width in pixels; returns its index.
    int insert_column(int index, const std::string& heading, int width, Align align = Align::Left);
    bool delete_column(int index);
    int column_width(int index) const;  // -1 for no such column
    std::string column_heading(int index) const;

    int row_count() const;
    // Inserts a row at index (clamped to 0..count) with the text of column 0 and item data 0;
    // returns its index.
    int insert_row(int index, const std::string& text);
    int append_row(const std::string& text) { return insert_row(row_count(), text); }
    bool delete_row(int row);
    void delete_all_rows();
    bool set_item_text(int row, int column, const std::string& text);
    std::string item_text(int row, int column) const;  // empty for no such cell
    bool set_item_data(int row, std::intptr_t data);
    std::intptr_t item_data(int row) const;  // 0 for no such row
    // The first row after `after` whose item data equals data, or -1.
    int find_item_data(std::intptr_t data, int after = -1) const;
    // Orders the rows by comparing their item data: negative when the first row goes first.
    // Rows that compare equal keep their order.
    void sort_items(const std::function<int(std::intptr_t, std::intptr_t)>& compare);

    bool valid() const { return impl_ != nullptr; }

private:
    friend class Dialog;
    explicit ListView(detail::ListViewImpl* impl) : impl_(impl) {}
    detail::ListViewImpl* impl_;
};

// A list box of strings, each with an item datum. Selection changes made through this handle do
// not notify; only the operator's do.
class ListBox {
public:
    int count() const;
    // Adds a string (at the end, or in order in a sorted list box); returns its index.
    int add_string(const std::string& text);
    bool delete_string(int index);
    void clear();
    std::string text(int index) const;
    bool set_item_data(int index, std::intptr_t data);
    std::intptr_t item_data(int index) const;  // 0 for no such entry
    int selection() const;                     // -1 when nothing is selected
    bool set_selection(int index);             // -1 clears the selection
    // The first entry after `after` that begins with prefix, ignoring case, searching from the
    // start again after the end; -1 when none does.
    int find_prefix(const std::string& prefix, int after = -1) const;
    // Selects the entry find_prefix finds; returns its index or -1 (the selection then stays).
    int select_prefix(const std::string& prefix, int after = -1);

    bool valid() const { return impl_ != nullptr; }

private:
    friend class Dialog;
    explicit ListBox(detail::ListBoxImpl* impl) : impl_(impl) {}
    detail::ListBoxImpl* impl_;
};

// The row and column of a double click in a list view; row -1 and item data 0 when the click was
// below the last row (or beside the columns).
struct ListClick {
    int row = -1;
    int column = -1;
    std::intptr_t item_data = 0;
};

// Posts messages to one dialog from any thread; harmless (refused) once the dialog has ended or is
// gone. Copyable; a default-made handle refuses every post.
class PostHandle {
public:
    PostHandle() = default;
    bool post(std::uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0) const;

private:
    friend class Dialog;
    explicit PostHandle(std::shared_ptr<detail::Channel> c) : channel_(std::move(c)) {}
    std::shared_ptr<detail::Channel> channel_;
};

class Dialog {
public:
    explicit Dialog(const DialogResource& resource, Dialog* parent = nullptr);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Runs the dialog modally; returns the result given to end(), or -1 when it cannot run.
    int run_modal();
    // Ends the dialog with result: its loop returns once the running handler has returned. Timers
    // stop and posts are refused from here on.
    void end(int result);
    bool running() const;  // between the start of run_modal and end()
    bool shown() const;    // the window is on screen

    // Overridables: the framework's virtual slots.
    virtual void on_init() {}
    virtual void on_ok() { end(kIdOk); }
    virtual void on_cancel() { end(kIdCancel); }

    // The message map: handlers by control id or message. A new handler replaces the old one.
    void on_click(int id, std::function<void()> handler);
    void on_selection_change(int id, std::function<void()> handler);  // list boxes
    void on_column_click(int id, std::function<void(int column)> handler);
    void on_double_click(int id, std::function<void(const ListClick&)> handler);
    void on_timer(std::function<void(int timer_id)> handler);
    void on_message(std::uint32_t message, std::function<void(std::uintptr_t, std::intptr_t)> handler);

    // Any control by id. Unknown ids do nothing and read as empty / false.
    bool has_control(int id) const;
    bool set_text(int id, const std::string& text);
    std::string text(int id) const;
    bool enable(int id, bool enabled = true);
    bool is_enabled(int id) const;
    bool show_control(int id, bool visible = true);
    bool is_visible(int id) const;  // not hidden (whether or not the dialog is on screen)
    bool set_checked(int id, bool checked);
    bool is_checked(int id) const;
    bool set_read_only(int id, bool read_only);
    ListView list_view(int id);
    ListBox list_box(int id);

    void set_title(const std::string& title);
    std::string title() const;
    // Sets the window icon from an image file; false when it cannot be read.
    bool set_icon(const std::string& image_file);
    // Sets an icon resource (kIconProgram) as the window's big and small icon, which the desktop
    // shows in the title bar, the task bar and for the minimised window; false for an unknown icon.
    bool set_icon(int icon_resource);

    // Appends an entry to the window menu (see "The window menu" above); an empty text appends a
    // separator (its command is not used). False for a command of the window's own entries.
    bool append_system_menu(int command, const std::string& text);
    // The handler of a window menu entry; a new handler replaces the old one.
    void on_system_command(int command, std::function<void()> handler);

    // Window timers: set_timer starts (or restarts) timer id with a period in milliseconds (10 at
    // least); its ticks go to the on_timer handler on the GUI thread while the dialog runs. A timer
    // whose handler is still running (inside a nested dialog) skips its ticks until it returns;
    // other timers and posts go on. end() stops them all.
    bool set_timer(int timer_id, unsigned period_ms);
    bool kill_timer(int timer_id);

    // See "Posted messages" above. Safe from any thread while this object exists.
    bool post(std::uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);
    PostHandle post_handle() const;

    // The base units of the dialog's font, and a control's rectangle in pixels.
    BaseUnits base_units() const;
    Rect control_rect(int id) const;

    // The toolkit window, for the layer's own helpers (the testing helpers); opaque to dialogs.
    detail::DialogWidget* widget() const;

private:
    friend class detail::DialogWidget;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Message boxes: modal, with or without a parent dialog; while one is open the GUI thread keeps
// delivering posts and timers. The caption defaults to the application's title.
enum class Buttons { Ok, YesNo };
int message_box(const std::string& text, Buttons buttons = Buttons::Ok, Dialog* parent = nullptr,
                const std::string& caption = {});

// The program's About box: a modal dialog with the given title, one line of text and an OK button
// (Enter, Escape and the close box end it too). Returns kIdOk.
int about_box(const std::string& title, const std::string& text, Dialog* parent = nullptr);

}  // namespace arbitrix::ui

#endif
