#include "app_test_support.h"
#include "commands.h"
#include "draws.h"
#include "intake.h"
#include "logs.h"

namespace arbitrix::test {
namespace {

// A running game of AUS (connection 1), ENG (2, eliminated) and FRA (3), with observer 4.
class DrawsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        int id = 1;
        for (const Token power : {AUS, ENG, FRA}) {
            add_client(id, true, true).power = power;
            server.powers[power].connection_id = id++;
        }
        add_client(4, true, false);
        server.powers[ENG].eliminated = true;
        server.game_running = true;
    }

    // Delivers the message and returns what the sender got, in order.
    std::vector<std::string> send(const std::string& text, int id) {
        sent().clear();
        deliver(dm(msg(text)), id);
        std::vector<std::string> out;
        for (const SentMessage& s : sent()) {
            if (s.conn_id == id) out.push_back(dm_text(s));
        }
        return out;
    }
    // What the observer got.
    std::vector<std::string> observed() {
        std::vector<std::string> out;
        for (const SentMessage& s : sent()) {
            if (s.conn_id == 4) out.push_back(dm_text(s));
        }
        return out;
    }
    using Texts = std::vector<std::string>;
};

TEST_F(DrawsTest, DrawOfAllNeedsEveryPowerEliminatedOnesIncluded) {
    EXPECT_EQ(send("DRW", 1), Texts{"YES ( DRW ) "});
    EXPECT_EQ(send("DRW", 3), Texts{"YES ( DRW ) "});
    EXPECT_FALSE(server.draw_declared);
    EXPECT_TRUE(observed().empty());

    // The last request: its YES comes before the draw, and the game ends after the command.
    EXPECT_EQ(send("DRW", 2), (Texts{"YES ( DRW ) ", "DRW "}));
    EXPECT_EQ(observed(), Texts{"DRW "});
    EXPECT_TRUE(server.draw_declared);
    EXPECT_FALSE(server.partial_draw_declared);
    EXPECT_FALSE(server.game_running);
    EXPECT_EQ(view.summaries, 1);
}

TEST_F(DrawsTest, WithdrawnRequestNoLongerCounts) {
    send("DRW", 1);
    send("DRW", 2);
    EXPECT_EQ(send("NOT ( DRW )", 1), Texts{"YES ( NOT ( DRW ) ) "});
    EXPECT_EQ(send("DRW", 3), Texts{"YES ( DRW ) "});
    EXPECT_FALSE(server.draw_declared);
}

TEST_F(DrawsTest, Refusals) {
    struct Case {
        const char* text;
        int id;
        bool partial_draws;
    } cases[] = {
        {"DRW ( AUS FRA )", 1, false},  // lists need partial draws
        {"NOT ( DRW ( AUS FRA ) )", 1, false},
        {"DRW ( AUS ENG )", 1, true},  // ENG is out of the game
        {"DRW ( AUS ITA )", 1, true},  // ITA plays no part in it
        {"DRW", 4, false},             // an observer
        {"DRW", 4, true},
        {"NOT ( DRW )", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        server.settings.allow_partial_draws = c.partial_draws;
        EXPECT_EQ(send(c.text, c.id), Texts{"REJ ( " + msg(c.text).to_text() + ") "});
    }
    for (const auto& [token, power] : server.powers) {
        EXPECT_FALSE(power.draw_requested);
        EXPECT_TRUE(power.draw_proposals.empty());
    }

    // An empty list proposes nothing (the grammar does not admit one; the handler refuses it too).
    sent().clear();
    dispatch_command(msg("DRW ( )"), 1);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(dm_text(sent()[0]), "REJ ( DRW ( ) ) ");
    EXPECT_TRUE(server.powers[AUS].draw_proposals.empty());

    server.game_running = false;
    server.settings.allow_partial_draws = false;
    EXPECT_EQ(send("DRW", 1), Texts{"REJ ( DRW ) "});
}

// Draws are asked for while the game runs only: after it, while its summary is shown, DRW and
// NOT ( DRW ) are refused like before it, without an error line.
TEST_F(DrawsTest, DrawsAreRefusedOnceTheGameIsOver) {
    server.game_running = false;
    server.game_over = true;
    for (const bool partial : {false, true}) {
        server.settings.allow_partial_draws = partial;
        EXPECT_EQ(send("DRW", 1), Texts{"REJ ( DRW ) "});
        EXPECT_EQ(send("NOT ( DRW )", 1), Texts{"REJ ( NOT ( DRW ) ) "});
    }
    EXPECT_FALSE(server.powers[AUS].draw_requested);
    EXPECT_TRUE(server.powers[AUS].draw_proposals.empty());
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "<missing>");
}

TEST_F(DrawsTest, PlainDrawFromEverySurvivorIsAPartialDrawOfTheSurvivors) {
    server.settings.allow_partial_draws = true;
    EXPECT_EQ(send("DRW", 1), Texts{"YES ( DRW ) "});
    EXPECT_FALSE(server.partial_draw_declared);
    EXPECT_EQ(send("DRW", 3), (Texts{"YES ( DRW ) ", "DRW ( AUS FRA ) "}));
    EXPECT_EQ(observed(), Texts{"DRW ( AUS FRA ) "});
    EXPECT_TRUE(server.partial_draw_declared);
    EXPECT_FALSE(server.draw_declared);
    EXPECT_EQ(server.partial_draw_powers, (std::set<Token>{AUS, FRA}));
    EXPECT_FALSE(server.game_running);
}

TEST_F(DrawsTest, AProposalOfEverySurvivorIsDeclared) {
    server.settings.allow_partial_draws = true;
    server.powers[ENG].eliminated = false;
    send("DRW ( AUS ENG FRA )", 1);
    send("DRW ( ENG AUS )", 1);  // order does not matter
    send("DRW ( AUS ENG FRA )", 2);
    send("DRW ( AUS ENG ENG )", 2);  // a repeat counts once
    EXPECT_EQ(server.powers[ENG].draw_proposals, (std::set<std::set<Token>>{{AUS, ENG}, {AUS, ENG, FRA}}));
    EXPECT_FALSE(server.partial_draw_declared);  // FRA proposed nothing yet: it blocks every draw
    EXPECT_EQ(send("DRW ( AUS ENG FRA )", 3), (Texts{"YES ( DRW ( AUS ENG FRA ) ) ", "DRW ( AUS ENG FRA ) "}));
    EXPECT_EQ(server.partial_draw_powers, (std::set<Token>{AUS, ENG, FRA}));
}

TEST_F(DrawsTest, OfSeveralCommonProposalsTheFirstInOrderIsDeclared) {
    server.powers[ENG].eliminated = false;
    for (auto& [token, power] : server.powers) power.draw_proposals = {{AUS, ENG, FRA}, {AUS, ENG}, {ENG, FRA}};
    server.powers[FRA].draw_proposals.erase({ENG, FRA});
    check_partial_draw(server);
    EXPECT_EQ(server.partial_draw_powers, (std::set<Token>{AUS, ENG}));
    ASSERT_EQ(sent().size(), 4u);  // to everybody who joined
    EXPECT_EQ(dm_text(sent()[0]), "DRW ( AUS ENG ) ");
}

TEST_F(DrawsTest, EliminatedPowersProposalsPlayNoPart) {
    server.settings.allow_partial_draws = true;
    // The eliminated power may propose, but neither its proposal nor its silence counts.
    EXPECT_EQ(send("DRW ( AUS )", 2), Texts{"YES ( DRW ( AUS ) ) "});
    send("DRW ( FRA )", 1);
    send("DRW ( AUS )", 3);
    EXPECT_FALSE(server.partial_draw_declared);
    EXPECT_EQ(send("DRW ( FRA )", 3), (Texts{"YES ( DRW ( FRA ) ) ", "DRW ( FRA ) "}));
}

TEST_F(DrawsTest, WithdrawingProposals) {
    server.settings.allow_partial_draws = true;
    send("DRW", 1);
    send("DRW ( AUS )", 1);
    // A proposal never made: YES, nothing changes.
    EXPECT_EQ(send("NOT ( DRW ( FRA ) )", 1), Texts{"YES ( NOT ( DRW ( FRA ) ) ) "});
    EXPECT_EQ(server.powers[AUS].draw_proposals.size(), 2u);
    // NOT ( DRW ) withdraws the draw of the survivors, NOT ( DRW ( powers ) ) the named set.
    EXPECT_EQ(send("NOT ( DRW )", 1), Texts{"YES ( NOT ( DRW ) ) "});
    EXPECT_EQ(send("NOT ( DRW ( AUS ) )", 1), Texts{"YES ( NOT ( DRW ( AUS ) ) ) "});
    EXPECT_TRUE(server.powers[AUS].draw_proposals.empty());
    send("DRW", 3);
    send("DRW ( AUS )", 3);
    EXPECT_FALSE(server.partial_draw_declared);
}

}  // namespace
}  // namespace arbitrix::test
