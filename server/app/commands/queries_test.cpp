/*
 * Tests the query handlers against stored messages labelled with their own turn, so each answer
 * shows which filed message it came from. played() advances the game one turn at a time: it files
 * that turn's results, then the next turn's NOW (and SCO when counted), then moves the current
 * turn. Tests therefore build history by calling it in play order. answers() clears the sent log,
 * delivers one message and collects every reply, checking that each went to the asking connection.
 */
#include "app_test_support.h"
#include "commands.h"
#include "game_state.h"
#include "logs.h"

namespace arbitrix::test {
namespace {

// A game whose stored messages are labelled by turn, so that each answer shows where it came from:
// NOW, SCO and ORD messages carry ( season year ) and, for ORD, a sequence number.
class QueriesTest : public AppTest {
protected:
    // FRA belongs to connection 1 with passcode 8191, and connection 2 only observes. The game
    // starts running at SPR 1901 with a NOW and an SCO already filed for that turn.
    void SetUp() override {
        AppTest::SetUp();
        add_client(1, true, true).power = FRA;
        server.powers[FRA].connection_id = 1;
        server.powers[FRA].passcode = 8191;
        add_client(2, true, false);  // an observer
        server.variant_options = msg("( LVL 0 ) ( MTL 300 )");
        file_now(Turn(1901, SPR));
        file_sco(Turn(1901, SPR));
        server.game_running = true;
        at(Turn(1901, SPR));
    }
    void TearDown() override { AppTest::TearDown(); }

    // For Turn(1901, FAL) this gives "( FAL 1901 ) ", the label every expected text below repeats.
    static std::string turn_text(const Turn& t) {
        return "( " + TokenSeq(t.season).to_text() + std::to_string(t.year) + " ) ";
    }
    static void file_now(const Turn& t) { server.now_by_turn[t] = msg("NOW " + turn_text(t)); }
    static void file_sco(const Turn& t) { server.sco_by_turn[t] = msg("SCO " + turn_text(t)); }
    static void file_ord(const Turn& t, int n) {
        server.results_by_turn.add(t, {msg("ORD " + turn_text(t) + "( " + std::to_string(n) + " )")});
    }
    static void at(const Turn& t) {
        game.current_year = t.year;
        game.current_season = t.season;
    }
    // Plays a turn: its results, then the next turn's NOW (and SCO after a count).
    static void played(const Turn& t, int results, const Turn& next, bool counted = false) {
        for (int n = 1; n <= results; ++n) file_ord(t, n);
        file_now(next);
        if (counted) file_sco(next);
        at(next);
    }

    std::vector<std::string> answers(const std::string& text, int id) {
        sent().clear();
        deliver(dm(msg(text)), id);
        std::vector<std::string> out;
        for (const SentMessage& s : sent()) {
            EXPECT_EQ(s.conn_id, id);
            out.push_back(dm_text(s));
        }
        return out;
    }
    using Texts = std::vector<std::string>;
};

TEST_F(QueriesTest, BeforeTheGameEverythingIsRefused) {
    server.game_running = false;
    server.now_by_turn.clear();
    server.sco_by_turn.clear();
    for (const char* text : {"NOW", "SCO", "HLO", "ORD", "HST ( SPR 1901 )"}) {
        SCOPED_TRACE(text);
        // The refusal wraps the whole query in parentheses, so the expected text is built from the
        // parsed message.
        EXPECT_EQ(answers(text, 1), Texts{"REJ ( " + msg(text).to_text() + ") "});
    }
}

TEST_F(QueriesTest, HloRepeatsThePlayersOwnGreeting) {
    EXPECT_EQ(answers("HLO", 1), Texts{"HLO ( FRA ) ( 8191 ) ( ( LVL 0 ) ( MTL 300 ) ) "});
    EXPECT_EQ(answers("HLO", 2), Texts{"REJ ( HLO ) "});

    sent().clear();
    // Connection 9 is in no client record, so it gets no reply at all, only an error line.
    handle_hlo(server, msg("HLO"), 9);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Message from non-existant connection - id 9\n");
}

TEST_F(QueriesTest, NowAndScoAreTheCurrentOnes) {
    played(Turn(1901, SPR), 1, Turn(1901, FAL));
    EXPECT_EQ(answers("NOW", 2), Texts{"NOW ( FAL 1901 ) "});
    // Fall's NOW is current, but the only SCO filed is still Spring's, the latest one.
    EXPECT_EQ(answers("SCO", 2), Texts{"SCO ( SPR 1901 ) "});
    played(Turn(1901, FAL), 1, Turn(1901, WIN), true);
    EXPECT_EQ(answers("NOW", 1), Texts{"NOW ( WIN 1901 ) "});
    EXPECT_EQ(answers("SCO", 1), Texts{"SCO ( WIN 1901 ) "});  // after the count: the new ownership
}

TEST_F(QueriesTest, OrdSendsTheResultsSinceTheLastMovementPhase) {
    EXPECT_EQ(answers("ORD", 2), Texts{"REJ ( ORD ) "});  // nothing processed yet

    played(Turn(1901, SPR), 2, Turn(1901, SUM));
    EXPECT_EQ(answers("ORD", 2), (Texts{"ORD ( SPR 1901 ) ( 1 ) ", "ORD ( SPR 1901 ) ( 2 ) "}));
    played(Turn(1901, SUM), 1, Turn(1901, FAL));
    EXPECT_EQ(answers("ORD", 2),
              (Texts{"ORD ( SPR 1901 ) ( 1 ) ", "ORD ( SPR 1901 ) ( 2 ) ", "ORD ( SUM 1901 ) ( 1 ) "}));
    played(Turn(1901, FAL), 1, Turn(1901, AUT));
    // Now in AUT, the report starts at FAL 1901, so the Spring and Summer results drop out.
    EXPECT_EQ(answers("ORD", 2), Texts{"ORD ( FAL 1901 ) ( 1 ) "});
    played(Turn(1901, AUT), 1, Turn(1901, WIN), true);
    EXPECT_EQ(answers("ORD", 2), (Texts{"ORD ( FAL 1901 ) ( 1 ) ", "ORD ( AUT 1901 ) ( 1 ) "}));
    played(Turn(1901, WIN), 1, Turn(1902, SPR));
    // At SPR 1902 the last movement phase is the previous year's Fall.
    EXPECT_EQ(answers("ORD", 2),
              (Texts{"ORD ( FAL 1901 ) ( 1 ) ", "ORD ( AUT 1901 ) ( 1 ) ", "ORD ( WIN 1901 ) ( 1 ) "}));

    // A season the turn cycle never sets falls back to the whole game, and says so.
    game.current_season = Token(0x4705);
    // The fallback starts at SPR 1901, so all six results filed so far come back: two Spring, and
    // one each of Summer, Fall, Autumn and Winter.
    EXPECT_EQ(answers("ORD", 2).size(), 6u);
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Unknown season token 18181\n");
}

TEST_F(QueriesTest, HstSendsOneTurnWithTheOwnershipAndPositionInForce) {
    played(Turn(1901, SPR), 2, Turn(1901, FAL));  // Summer skipped
    played(Turn(1901, FAL), 1, Turn(1901, WIN), true);
    played(Turn(1901, WIN), 1, Turn(1902, SPR));

    EXPECT_EQ(answers("HST ( SPR 1901 )", 2),
              (Texts{"ORD ( SPR 1901 ) ( 1 ) ", "ORD ( SPR 1901 ) ( 2 ) ", "SCO ( SPR 1901 ) ", "NOW ( SPR 1901 ) "}));
    // The ownership in force at Fall is the latest filed at or before it, Spring's, while Fall's
    // own NOW exists.
    EXPECT_EQ(answers("HST ( FAL 1901 )", 2),
              (Texts{"ORD ( FAL 1901 ) ( 1 ) ", "SCO ( SPR 1901 ) ", "NOW ( FAL 1901 ) "}));
    EXPECT_EQ(answers("HST ( WIN 1901 )", 1),
              (Texts{"ORD ( WIN 1901 ) ( 1 ) ", "SCO ( WIN 1901 ) ", "NOW ( WIN 1901 ) "}));
    // Summer was skipped and has no results, Spring 1902 has none yet, and 1900 precedes the game.
    for (const char* skipped_or_later : {"HST ( SUM 1901 )", "HST ( SPR 1902 )", "HST ( SPR 1900 )"}) {
        SCOPED_TRACE(skipped_or_later);
        EXPECT_EQ(answers(skipped_or_later, 2), Texts{"REJ ( " + msg(skipped_or_later).to_text() + ") "});
    }

    // After the game has ended the history is still served.
    server.game_running = false;
    server.game_over = true;
    // HST never looks at game_running: one result, one SCO and one NOW still come back.
    EXPECT_EQ(answers("HST ( FAL 1901 )", 2).size(), 3u);
}

}  // namespace
}  // namespace arbitrix::test
