/*
 * Builds the end-of-game report and the dialog that shows it. The dialog layout holds a heading, a
 * read-only multi-line edit and an Exit button. build_summary_text reads the shared game and
 * server records to write one result sentence and then one line per client. The dialog fills its
 * edit from that text during on_init, so the report reflects the state at the moment the dialog
 * opens.
 */
#include "summary_dialog.h"

#include "game_state.h"
#include "status_texts.h"
#include "server_state.h"
#include "token.h"

namespace arbitrix {

const ui::DialogResource& game_summary_resource() {
    // The lambda runs only on the first call, and later calls return the same static object, so
    // the reference passed to Dialog stays valid.
    static const ui::DialogResource resource = [] {
        ui::DialogResource r;
        r.title = "Arbitrix - Game Summary";
        r.width = 241;
        r.height = 194;
        r.controls = {
            {ui::kIdStatic, ui::ControlKind::Static, "Game Summary", {7, 7, 50, 8}},
            {GameSummaryDialog::SummaryEdit,
             ui::ControlKind::Edit,
             "",
             {7, 21, 227, 146},
             ui::kMultiLine | ui::kReadOnly | ui::kAutoHScroll},
            {ui::kIdOk, ui::ControlKind::DefPushButton, "E&xit", {95, 173, 50, 14}},
        };
        return r;
    }();
    return resource;
}

std::string build_summary_text() {
    const std::string year = std::to_string(game.current_year);
    std::string text;

    // The flags are checked in this order, so a full draw outranks a partial draw, which outranks
    // a solo; with none set, text stays empty and the report starts with the period below.
    if (server.draw_declared) {
        text = "DIAS Draw Declared in " + year + ". Powers in the draw are ";
        bool any = false;
        // Only elimination drops a power from the draw; in the tests, the power of a departed
        // player is still listed.
        for (const auto& [token, power] : server.powers) {
            if (power.eliminated) continue;
            if (any) text += ", ";
            text += power_text(token);
            any = true;
        }
    } else if (server.partial_draw_declared) {
        text = "Non-DIAS Draw Declared. Powers in the draw are ";
        bool any = false;
        for (const Token token : server.partial_draw_powers) {
            if (any) text += ", ";
            text += power_text(token);
            any = true;
        }
    } else if (server.solo_declared) {
        text = "Solo Declared in " + year + ". Winner is " + power_text(server.solo_power);
    }
    text += ".\r\n\r\nThe Powers were :\r\n";

    for (const auto& [id, client] : server.clients) {
        if (client.player) {
            text += power_text(client.power) + "   " + client.name + "   " + client.version + "   ";
            const auto power = server.powers.find(client.power);
            if (power != server.powers.end()) {
                // An eliminated power shows the year it fell instead of a centre count, for
                // example GER's 1904; a client whose power has no record gets no number.
                text +=
                    std::to_string(power->second.eliminated ? power->second.year_eliminated : power->second.centres);
            }
        } else {
            text += power_text(OBS) + "   " + client.name + "   " + client.version + "   ";
        }
        text += "\r\n";
    }
    return text;
}

GameSummaryDialog::GameSummaryDialog(ui::Dialog* parent) : Dialog(game_summary_resource(), parent) {}

void GameSummaryDialog::on_init() { set_text(SummaryEdit, build_summary_text()); }

}  // namespace arbitrix
