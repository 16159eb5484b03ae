// The game summary: its text for each way a game ends, and the dialog that shows it.
#include "game_state.h"
#include "main_dialog_test_support.h"
#include "summary_dialog.h"

namespace arbitrix::test {
namespace {

namespace uit = ui::testing;

constexpr Token AUS{0x4100};
constexpr Token ENG{0x4101};
constexpr Token FRA{0x4102};
constexpr Token GER{0x4103};

class SummaryTest : public DialogTest {
protected:
    // A departed AUS player, ENG and FRA still connected, GER eliminated in 1904, an observer.
    void SetUp() override {
        DialogTest::SetUp();
        game.current_year = 1908;
        // Id -1 makes this client's line come first, and being departed removes it from neither
        // the client lines nor the full draw.
        add_player(-1, "Austria Bot", "1.0", AUS).departed = true;
        add_player(2, "English Bot", "2.1", ENG);
        add_player(1, "French Bot", "0.3", FRA);
        add_player(3, "German Bot", "", GER);
        // This client has no power, so its line shows OBS and no number.
        ClientRecord& observer = add_client(4, true, false);
        observer.name = "Observer";
        server.powers[AUS].centres = 2;
        server.powers[ENG].centres = 11;
        server.powers[FRA].centres = 18;
        server.powers[GER].eliminated = true;
        server.powers[GER].year_eliminated = 1904;
    }
    // Client lines follow connection id (-1, 1, 2, 3, 4) rather than the order added, which puts
    // FRA before ENG; GER's empty version leaves its separators side by side.
    static constexpr const char* powers_lines =
        ".\r\n\r\nThe Powers were :\r\n"
        "AUS    Austria Bot   1.0   2\r\n"
        "FRA    French Bot   0.3   18\r\n"
        "ENG    English Bot   2.1   11\r\n"
        "GER    German Bot      1904\r\n"
        "OBS    Observer      \r\n";
};

TEST_F(SummaryTest, TextForEachResult) {
    server.solo_declared = true;
    server.solo_power = FRA;
    EXPECT_EQ(build_summary_text(), std::string("Solo Declared in 1908. Winner is FRA ") + powers_lines);

    // A draw of all survivors lists every power not eliminated; it takes precedence.
    server.draw_declared = true;
    // GER is eliminated, so it is the one power missing from this list.
    EXPECT_EQ(build_summary_text(),
              std::string("DIAS Draw Declared in 1908. Powers in the draw are AUS , ENG , FRA ") + powers_lines);

    server.draw_declared = false;
    server.partial_draw_declared = true;
    // The powers are assigned FRA first but printed ENG first, so the container keeps its own
    // order; solo_declared is still set, yet the partial draw wins.
    server.partial_draw_powers = {FRA, ENG};
    EXPECT_EQ(build_summary_text(),
              std::string("Non-DIAS Draw Declared. Powers in the draw are ENG , FRA ") + powers_lines);
}

TEST_F(SummaryTest, DialogShowsTheTextAndExitCloses) {
    server.draw_declared = true;
    // The expected text is built once before the loop, and each of the three dialogs must show
    // exactly that text.
    const std::string expected = build_summary_text();
    for (const char* way : {"exit", "escape", "close box"}) {
        SCOPED_TRACE(way);
        GameSummaryDialog dialog;
        const int result = run_with(dialog, [&] {
            EXPECT_EQ(dialog.title(), "Arbitrix - Game Summary");
            EXPECT_EQ(dialog.text(GameSummaryDialog::SummaryEdit), expected);
            EXPECT_EQ(dialog.text(ui::kIdOk), "E&xit");
            if (std::string(way) == "exit") {
                grab(dialog, "summary_dialog.png");
                EXPECT_TRUE(uit::click(dialog, ui::kIdOk));
            } else if (std::string(way) == "escape") {
                uit::press_key(dialog, uit::Key::Escape);
            } else {
                uit::close_box(dialog);
            }
        });
        // Only the Exit button gives kIdOk; Escape and the close box both end the dialog with
        // kIdCancel.
        EXPECT_EQ(result, std::string(way) == "exit" ? ui::kIdOk : ui::kIdCancel);
    }
}

}  // namespace
}  // namespace arbitrix::test
