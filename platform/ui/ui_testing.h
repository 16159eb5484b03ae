// ui_testing.h - driving dialogs from tests as the operator would, without the toolkit.
//
// For the tests of the layer and of the dialogs built on it: keys and clicks go through the same
// paths as the operator's (focus, shortcuts, mouse events), message boxes can be answered by a hook,
// and a dialog can be saved as a PNG picture. GUI thread only; a dialog must be on screen (inside its
// run_modal) for keys and clicks to reach it.
#ifndef ARBITRIX_PLATFORM_UI_TESTING_H
#define ARBITRIX_PLATFORM_UI_TESTING_H

#include <functional>
#include <string>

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
// A click on a list view's column heading.
bool click_column(Dialog& dialog, int list_id, int column);
// A double click on a list view's row (column 0); row -1 double-clicks below the last row.
bool double_click_row(Dialog& dialog, int list_id, int row);
// The operator's selection of a list box entry (notifies, unlike ListBox::set_selection).
bool select_list_box(Dialog& dialog, int id, int index);

// Saves what the dialog shows as a PNG file.
bool grab_to_png(const Dialog& dialog, const std::string& path);

// Runs fn on the GUI thread from whatever loop runs next (after delay_ms).
void later(std::function<void()> fn, int delay_ms = 0);
// Runs the GUI thread's loop until done() holds or timeout_ms pass; returns done().
bool run_until(const std::function<bool()>& done, int timeout_ms = 5000);

}  // namespace arbitrix::ui::testing

#endif
