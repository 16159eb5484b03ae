// ui_testing.h - driving dialogs from tests as the operator would, without the toolkit.
//
// For the tests of the layer and of the dialogs built on it: keys and clicks go through the same
// paths as the operator's (focus, shortcuts, mouse events), message boxes can be answered by a hook,
// and a dialog can be saved as a PNG picture. GUI thread only; a dialog must be on screen (inside its
// run_modal) for keys and clicks to reach it.
#ifndef ARBITRIX_PLATFORM_UI_TESTING_H
#define ARBITRIX_PLATFORM_UI_TESTING_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui.h"

namespace arbitrix::ui::testing {

// While a hook is set, message_box shows nothing: it calls the hook with its text and buttons and
// returns what the hook returns. An empty hook restores the real boxes.
using MessageBoxHook = std::function<int(const std::string& text, Buttons buttons)>;
void set_message_box_hook(MessageBoxHook hook);

enum class Key { Enter, Escape, Tab };

// A key typed into the dialog: it reaches the control that has the focus first.
void press_key(Dialog& dialog, Key key);
// Alt+letter, through the dialog's keyboard shortcuts.
void press_alt(Dialog& dialog, char letter);
// The window's close box.
void close_box(Dialog& dialog);
// A left click on a button or check box; false when there is no such control or it cannot be
// clicked (hidden or disabled: the click then does nothing, as for the operator).
bool click(Dialog& dialog, int id);
// Gives a control the keyboard focus.
bool set_focus(Dialog& dialog, int id);
// Counts the cells of a list view whose text changes while it lives: each cell the view is told to
// show anew (a cell set to the text it shows is not one).
class CellChanges {
public:
    CellChanges(Dialog& dialog, int list_id);
    ~CellChanges();
    CellChanges(const CellChanges&) = delete;
    CellChanges& operator=(const CellChanges&) = delete;
    int count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A click on a list view's column heading.
bool click_column(Dialog& dialog, int list_id, int column);
// A double click on a list view's row (column 0); row -1 double-clicks below the last row.
bool double_click_row(Dialog& dialog, int list_id, int row);
// The operator's selection of a list box entry (notifies, unlike ListBox::set_selection).
bool select_list_box(Dialog& dialog, int id, int index);

// The scroll bars a list box, list view or multi-line edit shows now (the dialog on screen).
struct ScrollBars {
    bool horizontal = false, vertical = false;
    friend bool operator==(const ScrollBars&, const ScrollBars&) = default;
};
ScrollBars scroll_bars(Dialog& dialog, int id);
// Scrolls a list box to an entry and tells whether the entry's whole height then shows in it.
bool list_box_entry_shown(Dialog& dialog, int id, int index);

// Saves what the dialog shows as a PNG file.
bool grab_to_png(const Dialog& dialog, const std::string& path);
// Saves an icon resource at one of its sizes as a PNG file.
bool grab_icon_to_png(int icon_resource, int size, const std::string& path);

// How the operator opens the window menu: a right click on the dialog's background, the
// context-menu key, or Alt+Space.
enum class MenuOpening { RightClick, MenuKey, AltSpace };
// Opens the window menu and reads its entries in order ("" for a separator, an entry's text with
// its '&'), then closes it without choosing. Empty when no menu opens (the dialog does not run).
std::vector<std::string> system_menu(Dialog& dialog, MenuOpening how = MenuOpening::RightClick);
// A right click in the middle of control id: the entries of the window menu it opens (on a static,
// which passes the click on to the window), or empty when it opens none (a button, a list).
std::vector<std::string> right_click_menu(Dialog& dialog, int id);
// Opens the window menu and chooses the entry of that command with the keyboard; its command then
// runs (and whatever it opens runs modally inside this call). False when no menu opened or it has
// no such entry (it is then closed without choosing).
bool choose_system_menu(Dialog& dialog, int command, MenuOpening how = MenuOpening::RightClick);
// The innermost modal dialog of the layer that is on screen (an About box, say), or null.
Dialog* active_dialog();

// A control whose text does not fit its rectangle in the dialog's font: one line of text wider than
// the room the control gives it (a check box's room is beside its box, a button's inside its
// frame), or a static's text that, wrapped at its width, needs more lines than its height holds.
struct TextOverflow {
    int index = 0;  // the control's place among the dialog's controls, from 0
    int id = 0;
    std::string text;
    int needed_width = 0, available_width = 0;
    int needed_height = 0, available_height = 0;
};
std::vector<TextOverflow> texts_that_do_not_fit(const Dialog& dialog);

// Runs fn on the GUI thread from whatever loop runs next (after delay_ms).
void later(std::function<void()> fn, int delay_ms = 0);
// Runs the GUI thread's loop until done() holds or timeout_ms pass; returns done().
bool run_until(const std::function<bool()>& done, int timeout_ms = 5000);

}  // namespace arbitrix::ui::testing

#endif
