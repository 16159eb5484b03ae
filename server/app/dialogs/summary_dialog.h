// The game summary: shown modally when a game has been decided (a solo, a draw of all survivors or an
// agreed partial draw), before the server closes. GUI thread only.
#ifndef ARBITRIX_APP_SUMMARY_DIALOG_H
#define ARBITRIX_APP_SUMMARY_DIALOG_H

#include <string>

#include "ui.h"

namespace arbitrix {

// Dialog resource 131.
const ui::DialogResource& game_summary_resource();

// The summary text from the server's records and the game year: the sentence of the result, then
// "The Powers were :" and one line per client in ascending connection id. Lines end with "\r\n".
std::string build_summary_text();

class GameSummaryDialog : public ui::Dialog {
public:
    static constexpr int SummaryEdit = 1029;

    explicit GameSummaryDialog(ui::Dialog* parent = nullptr);

    // Builds the summary text and shows it. Exit (the default button), Escape and the close box end
    // the dialog.
    void on_init() override;
};

}  // namespace arbitrix

#endif
