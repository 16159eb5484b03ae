// The connection information dialog: what it shows for each kind of client, and Eject.
#include "commands.h"
#include "connections.h"
#include "info_dialog.h"
#include "main_dialog_test_support.h"

namespace arbitrix::test {
namespace {

namespace uit = ui::testing;
using C = ConnectionInfoDialog;

constexpr Token FRA{0x4102};

class InfoDialogTest : public DialogTest {
protected:
    // The six edits, top to bottom: number, name, version, status, power, passcode.
    std::vector<std::string> shown(int id) {
        std::vector<std::string> texts;
        C dialog;
        dialog.ConnectionId = id;
        run_with(dialog, [&] {
            for (int edit : {C::ConnectionNumberEdit, C::ClientNameEdit, C::ClientVersionEdit, C::StatusEdit,
                             C::PowerEdit, C::PasscodeEdit})
                texts.push_back(dialog.text(edit));
            EXPECT_TRUE(uit::click(dialog, ui::kIdOk));
        });
        return texts;
    }
    using Texts = std::vector<std::string>;
};

TEST_F(InfoDialogTest, ContentsBeforeTheGame) {
    add_client(1, false, false);
    add_client(2, true, false).name = "Observer";
    add_player(3, "Bot", "1.5");
    add_player(4, "Ready", "2").map_ready = true;
    EXPECT_EQ(shown(1), (Texts{"1", "", "", "Waiting for name", "", ""}));
    EXPECT_EQ(shown(2), (Texts{"2", "Observer", "", "Observing", "", ""}));
    EXPECT_EQ(shown(3), (Texts{"3", "Bot", "1.5", "Processing map", "", ""}));
    EXPECT_EQ(shown(4), (Texts{"4", "Ready", "2", "Ready to play", "", ""}));
    EXPECT_EQ(shown(9), (Texts{"", "", "", "", "", ""}));  // gone, or a click below the last row
}

TEST_F(InfoDialogTest, ContentsDuringTheGame) {
    server.game_running = true;
    add_client(1, false, false);  // never introduced itself
    add_client(2, true, false).name = "Observer";
    add_player(3, "Bot", "1.5", FRA);
    PowerRecord& fra = server.powers[FRA];
    fra.passcode = 8191;
    EXPECT_EQ(shown(1), (Texts{"1", "Observer", "", "Observing", "", ""}));
    EXPECT_EQ(shown(2), (Texts{"2", "Observer", "", "Observing", "", ""}));
    EXPECT_EQ(shown(3), (Texts{"3", "Bot", "1.5", "Orders Required", "FRA ", "8191"}));
    fra.orders_done = true;
    EXPECT_EQ(shown(3)[3], "Go Flag not set");
    fra.go_flag = true;
    EXPECT_EQ(shown(3)[3], "Ready to Process");
    // A departed player shows as disconnected, also once its power is eliminated.
    ClientRecord departed = server.clients[3];
    departed.departed = true;
    server.clients.erase(3);
    server.clients[-1] = departed;
    fra.eliminated = true;
    EXPECT_EQ(shown(-1), (Texts{"-1", "Bot", "1.5", "Disconnected", "FRA ", "8191"}));
}

TEST_F(InfoDialogTest, Eject) {
    struct Case {
        const char* name;
        int id;
        bool introduced;  // the client shown had sent NME
        int answer;
        std::function<void()> meanwhile;  // while the dialog is open
        std::vector<std::string> sent;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"yes", 3, true, ui::kIdYes, [] {}, {"3: OFF "}, true},
        {"no", 3, true, ui::kIdNo, [] {}, {}, false},
        // The client left and a new connection got its id: nothing is sent to the newcomer.
        {"replaced",
         3,
         true,
         ui::kIdYes,
         [] {
             on_connection_closed(server, 3);
             on_connection_accepted(server, 3);
         },
         {},
         true},
        {"left", 3, true, ui::kIdYes, [] { on_connection_closed(server, 3); }, {}, true},
        // The same client may have moved on meanwhile (accepted the map): still the one shown.
        {"same client", 3, true, ui::kIdYes, [] { server.clients[3].map_ready = true; }, {"3: OFF "}, true},
        // A client that never introduced itself looks just like a newcomer under the same id.
        {"unintroduced", 3, false, ui::kIdYes, [] {}, {"3: OFF "}, true},
        {"unintroduced replaced",
         3,
         false,
         ui::kIdYes,
         [] {
             on_connection_closed(server, 3);
             on_connection_accepted(server, 3);
         },
         {},
         true},
        {"unintroduced then named", 3, false, ui::kIdYes, [] { server.clients[3].joined = true; }, {"3: OFF "}, true},
        // A departed record: nothing goes to ids of 0 and below.
        {"departed", -1, true, ui::kIdYes, [] {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clients.clear();
        sent().clear();
        if (c.introduced) {
            add_player(3, "Bot", "1.5");
        } else {
            on_connection_accepted(server, 3);
        }
        add_player(-1, "Gone", "1").departed = true;
        std::vector<std::string> boxes;
        uit::set_message_box_hook([&](const std::string& text, ui::Buttons buttons) {
            boxes.push_back(text);
            EXPECT_EQ(buttons, ui::Buttons::YesNo);
            return c.answer;
        });
        C dialog;
        dialog.ConnectionId = c.id;
        bool still_open = false;
        run_with(dialog, [&] {
            EXPECT_EQ(dialog.text(C::EjectButton), "&Eject");
            EXPECT_EQ(dialog.text(ui::kIdOk), "Done");
            if (std::string(c.name) == "yes") grab(dialog, "info_dialog.png");
            c.meanwhile();
            EXPECT_TRUE(uit::click(dialog, C::EjectButton));
            still_open = dialog.running();
            if (still_open) dialog.end(ui::kIdOk);
        });
        EXPECT_EQ(boxes, (std::vector<std::string>{"Are you sure you want to eject this client"}));
        std::vector<std::string> offs;
        for (const std::string& text : sent_texts())
            if (text.find("OFF") != std::string::npos) offs.push_back(text);
        EXPECT_EQ(offs, c.sent);
        EXPECT_EQ(still_open, !c.closes);
    }
}

// A connection shown before it introduced itself that meanwhile reclaims a departed power is still
// the one shown: it keeps its own serial under the player's record.
TEST_F(InfoDialogTest, EjectReachesAConnectionThatReclaimedAPower) {
    server.game_running = true;
    add_player(-1, "Gone", "1", FRA).departed = true;
    server.powers[FRA].connection_id = -1;
    server.powers[FRA].passcode = 77;
    on_connection_accepted(server, 3);
    uit::set_message_box_hook([](const std::string&, ui::Buttons) { return ui::kIdYes; });
    C dialog;
    dialog.ConnectionId = 3;
    run_with(dialog, [&] {
        handle_iam(server, msg("IAM ( FRA ) ( 77 )"), 3);
        ASSERT_EQ(server.powers[FRA].connection_id, 3);
        sent().clear();
        EXPECT_TRUE(uit::click(dialog, C::EjectButton));
    });
    EXPECT_EQ(sent_texts(), (std::vector<std::string>{"3: OFF "}));
}

}  // namespace
}  // namespace arbitrix::test
