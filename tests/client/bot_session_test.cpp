// The session logic against scripted exchanges with the standard variant: joining, map acceptance,
// the start, turns, the end; observers, reclaims and draws; and the surprises it must catch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bot_session.h"
#include "client_test_support.h"

namespace arbitrix::bot::test {
namespace {

// Turns each message into its text so that whole exchanges compare as string vectors; as the
// expected strings show, the text of a message ends in a space, so "GOF " and not "GOF".
std::vector<std::string> texts(const std::vector<TokenSeq>& seqs) {
    std::vector<std::string> out;
    for (const TokenSeq& s : seqs) out.push_back(s.to_text());
    return out;
}

using Texts = std::vector<std::string>;

// Fixture for every test below; the session loads its MDF, SCO and NOW into the process-wide game,
// so the state is reset here and again before each further session a test makes.
class Session : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        // Read once per test; names, mdf, sco and now of the standard variant are what the scripts
        // feed as the server's messages.
        variant_ = read_variant("standard");
        // Without this reset a session would start from the map and position a previous test left
        // in the process-wide game.
        game = GameState{};
    }

    // Name and version must match the NME text that start_as_france expects; the default seed 3
    // keeps the orders of these tests fixed.
    BotConfig player(std::uint32_t seed = 3) {
        BotConfig c;
        c.name = "alpha";
        c.version = "v1";
        c.seed = seed;
        return c;
    }

    // All other fields keep their defaults, so press, draws, holds and reclaim stay off for an
    // observer.
    static BotConfig observer() {
        BotConfig c;
        c.observer = true;
        return c;
    }

    // Parses the script text with msg and feeds it as one received message, giving back what the
    // session answered.
    std::vector<TokenSeq> say(BotSession& s, const std::string& text) { return s.on_message(msg(text)); }

    // Joins as a player, accepts the map and receives HLO ( FRA ), SCO and NOW of Spring 1901; gives
    // what the session sent for the first turn.
    std::vector<TokenSeq> start_as_france(BotSession& s) {
        // Each step checks the answer of one stage: the introduction, nothing for the YES, an MDF
        // request for MAP, the map's acceptance for the MDF.
        EXPECT_EQ(texts(s.on_ready(variant_.names)), Texts{"NME ( 'alpha' ) ( 'v1' ) "});
        EXPECT_TRUE(say(s, "YES ( NME ( 'alpha' ) ( 'v1' ) )").empty());
        EXPECT_EQ(texts(say(s, "MAP ( 'standard' )")), Texts{"MDF "});
        EXPECT_EQ(texts(s.on_message(variant_.mdf)), Texts{"YES ( MAP ( 'standard' ) ) "});
        // LVL 0 is below the proposal level, so a session set up for press still sends no SND from
        // here.
        EXPECT_TRUE(say(s, "HLO ( FRA ) ( 1234 ) ( ( LVL 0 ) ( MTL 300 ) )").empty());
        EXPECT_TRUE(s.on_message(variant_.sco).empty());
        // The Spring 1901 NOW is what makes a player order, so its answer is the first turn's
        // play.
        return s.on_message(variant_.now);
    }

    // Answers every order of a SUB with THX and the note.
    void thank(BotSession& s, const TokenSeq& sub, const char* note = "MBV") {
        // Submessage 0 is the SUB token itself, so the orders are 1 to count-1; each THX is built
        // as THX ( order ) ( note ), since & appends its operand in brackets.
        for (int i = 1; i < sub.submessage_count(); ++i)
            s.on_message((TokenSeq(THX) & sub.get_submessage(i)) & msg(note));
    }

    // The results of every unit of the NOW but the last leave_out.
    void report(BotSession& s, const TokenSeq& now, std::size_t leave_out = 0) {
        // A result message per unit of the position; for the standard opening that is 22, the
        // count the results tests below expect.
        const std::vector<TokenSeq> results = hold_results(now);
        // Writing i + leave_out < size, not i < size - leave_out, keeps the unsigned subtraction
        // from wrapping when leave_out exceeds the count.
        for (std::size_t i = 0; i + leave_out < results.size(); ++i) EXPECT_TRUE(s.on_message(results[i]).empty());
    }

    Variant variant_;
};

TEST_F(Session, JoinsAcceptsTheMapAndPlaysTurnsUntilOff) {
    BotSession s(player());
    const std::vector<TokenSeq> first = start_as_france(s);
    EXPECT_EQ(s.power(), FRA);
    EXPECT_EQ(s.passcode(), 1234);
    // Without draws or press a turn's play is the SUB of its orders followed by GOF.
    ASSERT_EQ(first.size(), 2u);
    const TokenSeq sub = first[0];
    EXPECT_EQ(texts({first[1]}), Texts{"GOF "});
    // France's three units, each ordered once, each order one the server accepts.
    ASSERT_EQ(sub.first_token(), SUB);
    // The SUB token plus one order for each of France's three units.
    ASSERT_EQ(sub.submessage_count(), 4);
    std::vector<Token> notes(3);
    // The same 2 is passed to orders_complete below; notes gets one entry per order, and each must
    // be MBV.
    ASSERT_EQ(check_sub_orders(game, sub, 2, notes), -1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(notes[static_cast<std::size_t>(i)], MBV) << sub.get_submessage(i + 1).to_text();
    EXPECT_TRUE(orders_complete(game, 2));

    // Every order and the GOF are answered before the turn ends, so no late replies are noted.
    thank(s, sub);
    EXPECT_TRUE(say(s, "YES ( GOF )").empty());
    // ADM and TME need no answer and must not fail the session.
    EXPECT_TRUE(say(s, "ADM ( 'Server' ) ( 'hello' )").empty());
    EXPECT_TRUE(say(s, "TME ( 60 )").empty());
    // Spring's results must all arrive before the Fall NOW, else the session fails, as the results
    // test below shows.
    report(s, variant_.now);
    const std::vector<TokenSeq> fall =
        say(s, "NOW ( FAL 1901 ) ( ENG FLT NTH ) ( FRA AMY PAR ) ( FRA FLT BRE ) ( FRA AMY MAR )");
    ASSERT_EQ(fall.size(), 2u);
    EXPECT_EQ(fall[0].submessage_count(), 4);
    thank(s, fall[0]);
    EXPECT_TRUE(say(s, "YES ( GOF )").empty());
    EXPECT_TRUE(say(s, "OFF").empty());
    EXPECT_EQ(s.status(), BotSession::Status::Finished) << s.failure();
    // Two new turns; 6 orders is three per turn; 22 results are Spring's only, since Fall's never
    // came before OFF.
    EXPECT_EQ(s.turns_seen(), 2);
    EXPECT_EQ(s.orders_sent(), 6);
    EXPECT_EQ(s.results_seen(), 22);
    EXPECT_TRUE(s.notes().empty());
}

// Two sessions with one seed give the same first turn; the game is reset between them because both
// load the same process-wide state.
TEST_F(Session, TheSameSeedPlaysTheSameOrders) {
    BotSession a(player(9)), b(player(9));
    const auto first_a = texts(start_as_france(a));
    game = GameState{};
    const auto first_b = texts(start_as_france(b));
    EXPECT_EQ(first_a, first_b);
}

// Five centres against three units: 5 - 3 = 2 adjustments due, so the Winter SUB holds two orders.
TEST_F(Session, WinterOrdersTheBuildsDue) {
    BotSession s(player());
    start_as_france(s);
    report(s, variant_.now);
    // The SCO must come before the Winter NOW, since the builds due are counted from it.
    ASSERT_TRUE(say(s, "SCO ( FRA BRE MAR PAR SPA POR )").empty());
    const std::vector<TokenSeq> out = say(s, "NOW ( WIN 1901 ) ( FRA AMY SPA ) ( FRA FLT POR ) ( FRA AMY BUR )");
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].submessage_count(), 3) << out[0].to_text();  // two builds or waives
    for (int i = 1; i < 3; ++i) {
        const TokenSeq order = out[0].get_submessage(i);
        // A build reads "( FRA AMY PAR ) BLD" and a waive "FRA WVE"; in both, submessage 1 is the
        // order's token.
        const Token t = order.get_submessage(1).first_token();
        EXPECT_TRUE(t == BLD || t == WVE) << order.to_text();
    }
}

// Here the Spring SUB is thanked with NRS only after the Fall NOW came; turn_count no longer
// matches turns_seen_, so each reply is late and only noted.
TEST_F(Session, RepliesThatArriveAfterTheTurnMovedOnAreTolerated) {
    // The deadline processed Spring before the orders arrived: the server checked them against Fall.
    BotSession s(player());
    const TokenSeq spring = start_as_france(s)[0];
    report(s, variant_.now);
    const std::vector<TokenSeq> fall = say(s, "NOW ( FAL 1901 ) ( FRA AMY PAR ) ( FRA FLT BRE ) ( FRA AMY MAR )");
    ASSERT_EQ(fall.size(), 2u);
    thank(s, spring, "NRS");
    EXPECT_TRUE(say(s, "REJ ( GOF )").empty());
    // Fall's own orders are thanked normally and add no notes.
    thank(s, fall[0]);
    EXPECT_TRUE(say(s, "YES ( GOF )").empty());
    EXPECT_EQ(s.status(), BotSession::Status::Running) << s.failure();
    // The session must still be running, so late replies alone never fail it.
    EXPECT_EQ(s.notes().size(), 4u);  // three late notes and the late REJ
}

TEST_F(Session, SurprisesDuringTheGameFailTheSession) {
    struct Case {
        const char* what;
        // The text of the one message fed after the start; the markers let a case quote what the
        // session actually sent.
        std::string message;  // @SUB stands for the SUB the session sent, @ORDER for its first order
        const char* failure;
        // MIS is judged by whether the orders were thanked, so two cases differ only here.
        bool thanked = false;  // the SUB's orders have had their THX first
    };
    const Case cases[] = {
        {"a legal order refused", "THX ( @ORDER ) ( FAR )", "legal order refused"},
        {"a THX for another order", "THX ( ( ENG FLT LON ) HLD ) ( MBV )", "was sent"},
        {"the SUB refused", "REJ ( @SUB )", "refused legal orders"},
        {"orders said to be missing", "MIS ( FRA AMY PAR )", "orders missing", true},
        {"MIS before any THX", "MIS ( FRA AMY PAR )", "MIS before any order"},
        {"results of another turn", "ORD ( FAL 1901 ) ( ( FRA AMY PAR ) HLD ) ( SUC )", "ORD for"},
        {"a turn that goes back", "NOW ( WIN 1900 ) ( FRA AMY PAR )", "after"},
        {"a YES for nothing sent", "YES ( DRW )", "YES for nothing"},
        {"a REJ for nothing sent", "REJ ( NOT ( GOF ) )", "REJ of nothing"},
        {"a message not understood", "HUH ( ERR SUB )", "could not read"},
        {"a second HLO", "HLO ( FRA ) ( 1234 ) ( ( LVL 0 ) )", "HLO out of turn"},
        {"a MAP during the game", "MAP ( 'standard' )", "MAP out of turn"},
        {"a position that does not load", "NOW ( FAL 1901 ) ( FRA AMY NTH )", "does not load"},
        {"a message the server never sends", "SVE ( 'game' )", "unexpected message"},
    };
    // Each case starts a fresh game and session so an earlier failure cannot leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game = GameState{};
        BotSession s(player());
        // first[0] is the SUB, as no draw or press is set up.
        const std::vector<TokenSeq> first = start_as_france(s);
        ASSERT_EQ(s.status(), BotSession::Status::Running) << s.failure();
        std::string text = c.message;
        // Only the first occurrence of each marker is replaced; no case uses one twice.
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"@ORDER", first[0].get_submessage(1).to_text()},
              {"@SUB", first[0].to_text()}})
            if (const auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
        // Thanked first, MIS claims orders already acknowledged; unthanked, it comes before any
        // THX, and each fails with its own text.
        if (c.thanked) thank(s, first[0]);
        say(s, text);
        EXPECT_EQ(s.status(), BotSession::Status::Failed) << text;
        EXPECT_NE(s.failure().find(c.failure), std::string::npos) << s.failure();
        // Nothing more is said once the session has failed.
        EXPECT_TRUE(say(s, "OFF").empty());
        EXPECT_EQ(s.status(), BotSession::Status::Failed);
    }
}

TEST_F(Session, ATurnMustReportAResultForEveryUnit) {
    // One left out gives 21 of the 22 results due and must fail at the next NOW; none left out
    // must pass.
    for (std::size_t missing : {1u, 0u}) {
        SCOPED_TRACE(missing);
        game = GameState{};
        BotSession s(player());
        // The Spring SUB is thanked so that only the result count can decide the outcome.
        thank(s, start_as_france(s)[0]);
        report(s, variant_.now, missing);
        // The count of results is checked when the next turn begins.
        say(s, "NOW ( FAL 1901 ) ( FRA AMY PAR )");
        if (missing > 0) {
            EXPECT_EQ(s.status(), BotSession::Status::Failed);
            EXPECT_NE(s.failure().find("21 results for SPR 1901 where 22 were due"), std::string::npos) << s.failure();
        } else {
            EXPECT_EQ(s.status(), BotSession::Status::Running) << s.failure();
        }
    }
}

// Failures of the joining stages: each script follows the NME that on_ready gave.
TEST_F(Session, SurprisesBeforeTheGameFailTheSession) {
    struct Case {
        const char* what;
        std::vector<std::string> script;  // after NME was sent
        const char* failure;
    };
    const Case cases[] = {
        {"MAP before the YES", {"MAP ( 'standard' )"}, "MAP out of turn"},
        {"HLO before the map was accepted",
         {"YES ( NME ( 'alpha' ) ( 'v1' ) )", "HLO ( FRA ) ( 1 ) ( ( LVL 0 ) )"},
         "HLO out of turn"},
        {"NOW before HLO", {"YES ( NME ( 'alpha' ) ( 'v1' ) )", "NOW ( SPR 1901 ) ( FRA AMY PAR )"}, "NOW before"},
        {"ORD before the game",
         {"YES ( NME ( 'alpha' ) ( 'v1' ) )", "ORD ( SPR 1901 ) ( ( FRA AMY PAR ) HLD ) ( SUC )"},
         "ORD before"},
        {"the name refused", {"REJ ( NME ( 'alpha' ) ( 'v1' ) )"}, "refused"},
        {"an observer's HLO for a player",
         {"YES ( NME ( 'alpha' ) ( 'v1' ) )", "MAP ( 'standard' )", "MDF", "HLO ( UNO ) ( 0 ) ( ( LVL 0 ) )"},
         "another role"},
        {"a solo before the start", {"SLO ( FRA )"}, "not started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game = GameState{};
        BotSession s(player());
        // The one message is the NME; the script then plays the server's side.
        ASSERT_EQ(s.on_ready(variant_.names).size(), 1u);
        // "MDF" marks the variant's map definition, which is fed as a token sequence, not parsed
        // from text.
        for (const std::string& line : c.script) s.on_message(line == "MDF" ? variant_.mdf : msg(line));
        EXPECT_EQ(s.status(), BotSession::Status::Failed);
        EXPECT_NE(s.failure().find(c.failure), std::string::npos) << s.failure();
    }

    // A game message before the connection was ready, and a connection that ends before OFF.
    BotSession early(player());
    // Before on_ready the stage is Connecting, so any game message fails.
    say(early, "MAP ( 'standard' )");
    EXPECT_EQ(early.status(), BotSession::Status::Failed);
    BotSession closed(player());
    closed.on_ready(variant_.names);
    // A connection that ends without OFF fails the session.
    closed.on_closed("closed by the server");
    EXPECT_EQ(closed.status(), BotSession::Status::Failed);
    EXPECT_NE(closed.failure().find("before OFF"), std::string::npos);
}

// An observer introduces itself with OBS, answers MAP and MDF like a player, and never sends
// orders.
TEST_F(Session, AnObserverFollowsTheGameWithoutOrdering) {
    BotSession s(observer());
    EXPECT_EQ(texts(s.on_ready(variant_.names)), Texts{"OBS "});
    EXPECT_TRUE(say(s, "YES ( OBS )").empty());
    EXPECT_TRUE(say(s, "ADM ( 'Server' ) ( 'An Observer has connected. ' )").empty());
    EXPECT_EQ(texts(say(s, "MAP ( 'standard' )")), Texts{"MDF "});
    EXPECT_EQ(texts(s.on_message(variant_.mdf)), Texts{"YES ( MAP ( 'standard' ) ) "});
    // UNO with passcode 0 is the observer's HLO; the session's power becomes UNO.
    EXPECT_TRUE(say(s, "HLO ( UNO ) ( 0 ) ( ( LVL 0 ) )").empty());
    EXPECT_TRUE(s.on_message(variant_.sco).empty());
    EXPECT_TRUE(s.on_message(variant_.now).empty());
    // An observer is held to the same result count, so Spring's results precede the Fall NOW.
    report(s, variant_.now);
    EXPECT_TRUE(say(s, "NOW ( FAL 1901 ) ( FRA AMY PAR )").empty());
    // SLO ends the game; game_over turns true, yet the session keeps running until OFF.
    EXPECT_TRUE(say(s, "SLO ( FRA )").empty());
    EXPECT_TRUE(s.game_over());
    EXPECT_TRUE(say(s, "OFF").empty());
    EXPECT_EQ(s.status(), BotSession::Status::Finished) << s.failure();
    EXPECT_EQ(s.power(), UNO);
    EXPECT_EQ(s.orders_sent(), 0);
}

// In each case the observer receives HLO, SCO and NOW twice; the session must take both without
// failing.
TEST_F(Session, AnObserverWhoseAcceptanceCrossesTheStartIsBroughtUpToDateOnce) {
    // Where the start lands among the observer's joining steps; the server then sends HLO, SCO and
    // NOW at the start and again when it takes the YES ( MAP ).
    struct Case {
        const char* what;
        std::vector<std::string> script;  // after OBS was sent; START stands for HLO, SCO and NOW
    };
    const Case cases[] = {
        {"before the OBS was taken", {"START", "YES ( OBS )", "MAP ( 'standard' )", "MDF", "START"}},
        {"while the map was asked for", {"YES ( OBS )", "MAP ( 'standard' )", "START", "ORD", "MDF", "START"}},
        {"after the YES ( MAP ) was sent", {"YES ( OBS )", "MAP ( 'standard' )", "MDF", "START", "START"}},
    };
    // The same HLO text is used for both deliveries and for the first repeat test below.
    const char* hlo = "HLO ( UNO ) ( 0 ) ( ( LVL 0 ) )";
    const std::vector<TokenSeq> results = hold_results(variant_.now);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game = GameState{};
        BotSession s(observer());
        ASSERT_EQ(texts(s.on_ready(variant_.names)), Texts{"OBS "});
        for (const std::string& line : c.script) {
            if (line == "START") {
                EXPECT_TRUE(say(s, hlo).empty());
                EXPECT_TRUE(s.on_message(variant_.sco).empty());
                EXPECT_TRUE(s.on_message(variant_.now).empty());
            } else if (line == "MDF") {
                EXPECT_EQ(texts(s.on_message(variant_.mdf)), Texts{"YES ( MAP ( 'standard' ) ) "});
            } else if (line == "ORD") {
                // A Spring result overtaking the observer's acceptance of the map must be taken
                // without failing.
                EXPECT_TRUE(s.on_message(results.front()).empty());
            } else {
                // Only MAP is answered, with MDF; YES ( OBS ) gives nothing.
                EXPECT_EQ(texts(say(s, line)), line == "MAP ( 'standard' )" ? Texts{"MDF "} : Texts{});
            }
            // Checked after every step, so the first step that fails stops the case.
            ASSERT_EQ(s.status(), BotSession::Status::Running) << s.failure();
        }
        report(s, variant_.now);
        EXPECT_TRUE(say(s, "NOW ( FAL 1901 ) ( FRA AMY PAR )").empty());
        EXPECT_EQ(s.turn_name(), "FAL 1901");
        // The repeat is taken once, and only as it was: a third HLO, or another one, is a surprise.
        for (const char* again : {hlo, "HLO ( UNO ) ( 0 ) ( ( LVL 10 ) )"}) {
            // Each check runs on a copy so that the failure leaves s free to finish with OFF.
            BotSession copy = s;
            say(copy, again);
            EXPECT_EQ(copy.status(), BotSession::Status::Failed) << again;
            EXPECT_NE(copy.failure().find("HLO out of turn"), std::string::npos) << copy.failure();
        }
        // The original, never given the extra HLO, ends normally.
        EXPECT_TRUE(say(s, "OFF").empty());
        EXPECT_EQ(s.status(), BotSession::Status::Finished) << s.failure();
    }
}

// An observer that joins after the start receives ORD, SCO, NOW and DRW before its HLO; these are
// only noted.
TEST_F(Session, AnObserverJoiningAGameThatRunsLeavesWhatOvertakesItsHlo) {
    // Joined after the start: the game's broadcasts reach it between its OBS and the answer to its
    // acceptance of the map, even the end of the game.
    BotSession s(observer());
    ASSERT_EQ(texts(s.on_ready(variant_.names)), Texts{"OBS "});
    EXPECT_TRUE(say(s, "YES ( OBS )").empty());
    EXPECT_EQ(texts(say(s, "MAP ( 'standard' )")), Texts{"MDF "});
    EXPECT_TRUE(s.on_message(hold_results(variant_.now).front()).empty());
    EXPECT_TRUE(s.on_message(variant_.sco).empty());
    EXPECT_TRUE(say(s, "NOW ( FAL 1901 ) ( FRA AMY PAR )").empty());
    // DRW before the HLO still marks the game over, as checked below.
    EXPECT_TRUE(say(s, "DRW").empty());
    EXPECT_EQ(texts(s.on_message(variant_.mdf)), Texts{"YES ( MAP ( 'standard' ) ) "});
    EXPECT_TRUE(say(s, "HLO ( UNO ) ( 0 ) ( ( LVL 0 ) )").empty());
    EXPECT_TRUE(s.on_message(variant_.sco).empty());
    EXPECT_TRUE(say(s, "NOW ( FAL 1901 ) ( FRA AMY PAR )").empty());
    ASSERT_EQ(s.status(), BotSession::Status::Running) << s.failure();
    EXPECT_EQ(s.turn_name(), "FAL 1901");
    EXPECT_TRUE(s.game_over());
    // Four messages came before the HLO, four notes; none is a failure.
    EXPECT_EQ(s.notes().size(), 4u);  // the ORD, SCO, NOW and DRW before the HLO
    EXPECT_TRUE(say(s, "OFF").empty());
    EXPECT_EQ(s.status(), BotSession::Status::Finished) << s.failure();
}

// OFF after the map was accepted but before any HLO ends the session as Finished, not Failed.
TEST_F(Session, APlayerThatComesTooLateIsSentOff) {
    BotSession s(player());
    s.on_ready(variant_.names);
    say(s, "YES ( NME ( 'alpha' ) ( 'v1' ) )");
    say(s, "MAP ( 'standard' )");
    s.on_message(variant_.mdf);
    say(s, "OFF");
    EXPECT_EQ(s.status(), BotSession::Status::Finished) << s.failure();
}

// A reclaim skips NME and MAP: YES ( IAM ) is answered with requests for MDF, HLO, SCO and NOW.
TEST_F(Session, AReclaimAsksForWhatItMissedAndPlaysOn) {
    BotConfig c = player();
    c.reclaim = true;
    c.reclaim_power = FRA;
    c.reclaim_passcode = 77;
    BotSession s(c);
    EXPECT_EQ(texts(s.on_ready(variant_.names)), Texts{"IAM ( FRA ) ( 77 ) "});
    EXPECT_EQ(texts(say(s, "YES ( IAM ( FRA ) ( 77 ) )")), (Texts{"MDF ", "HLO ", "SCO ", "NOW "}));
    // A turn processed meanwhile overtakes the answers: they will bring the same news.
    EXPECT_TRUE(say(s, "ORD ( WIN 1900 ) ( FRA WVE ) ( SUC )").empty());
    EXPECT_TRUE(s.on_message(variant_.sco).empty());
    EXPECT_TRUE(s.on_message(variant_.now).empty());
    // The ORD, SCO and NOW that came before the answers make three notes.
    EXPECT_EQ(s.notes().size(), 3u);
    // A reclaimed power sends no YES ( MAP ) for this MDF.
    EXPECT_TRUE(s.on_message(variant_.mdf).empty());
    // The HLO carries the reclaimed passcode 77.
    EXPECT_TRUE(say(s, "HLO ( FRA ) ( 77 ) ( ( LVL 0 ) )").empty());
    EXPECT_TRUE(s.on_message(variant_.sco).empty());
    // Only the answered NOW starts the turn's play: SUB and GOF.
    const std::vector<TokenSeq> out = s.on_message(variant_.now);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first_token(), SUB);
    // A broadcast NOW of the same turn after the answer asks for nothing new.
    EXPECT_TRUE(s.on_message(variant_.now).empty());
    EXPECT_EQ(s.status(), BotSession::Status::Running) << s.failure();

    game = GameState{};
    // A refused IAM fails the session like a refused NME.
    BotSession refused(c);
    refused.on_ready(variant_.names);
    say(refused, "REJ ( IAM ( FRA ) ( 77 ) )");
    EXPECT_EQ(refused.status(), BotSession::Status::Failed);
}

TEST_F(Session, AHeldPlayerSendsNothingInItsTurnUntilReleased) {
    // Held at Summer 1901, which the game skips: the hold falls on Fall, the first turn after it; a
    // hold at Spring 1902 follows. The draw year is reached in Fall: the DRW waits for the release too.
    BotConfig c = player();
    // Listed out of turn order, yet the Fall 1901 hold comes before the Spring 1902 one.
    c.hold_at = {Turn(1902, SPR), Turn(1901, SUM)};
    c.draw_after_year = 1901;
    BotSession s(c);
    const std::vector<TokenSeq> spring = start_as_france(s);
    EXPECT_FALSE(s.holding());
    // Spring 1901 comes before Summer, so no hold; the DRW leads because 1901 is the draw year.
    ASSERT_EQ(spring.size(), 3u);  // DRW, SUB, GOF
    thank(s, spring[1]);
    say(s, "YES ( GOF )");
    say(s, "YES ( DRW )");
    report(s, variant_.now);
    const std::string fall = "NOW ( FAL 1901 ) ( FRA AMY PAR ) ( FRA FLT BRE ) ( FRA AMY MAR )";
    EXPECT_TRUE(say(s, fall).empty());
    // Fall 1901 is the first turn at or after Summer 1901, so the hold falls here and nothing is
    // sent.
    EXPECT_TRUE(s.holding());
    EXPECT_EQ(s.turn_name(), "FAL 1901");
    // What others send meanwhile is taken as ever; the same turn again keeps the hold.
    EXPECT_TRUE(say(s, "ADM ( 'Server' ) ( 'waiting' )").empty());
    EXPECT_TRUE(say(s, fall).empty());
    EXPECT_TRUE(s.holding());
    // The release gives the whole turn's play in its usual order: DRW, SUB, GOF.
    const std::vector<TokenSeq> released = s.release();
    EXPECT_FALSE(s.holding());
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released[0].to_text(), "DRW ");
    EXPECT_EQ(released[1].first_token(), SUB);
    EXPECT_EQ(released[2].to_text(), "GOF ");
    EXPECT_TRUE(s.release().empty()) << "a second release gives nothing";
    thank(s, released[1]);
    say(s, "YES ( GOF )");
    say(s, "YES ( DRW )");
    // Fall's results are built from its own position, since Spring's would not match the units.
    report(s, msg(fall));
    // The SCO comes between Fall and Spring 1902, leaving France four centres.
    ASSERT_TRUE(say(s, "SCO ( FRA BRE MAR PAR )").empty());

    // The second hold, at Spring 1902; a deadline moves the turn on meanwhile: the hold ends and the
    // new turn is played, with nothing left for a late release.
    ASSERT_TRUE(say(s, "NOW ( SPR 1902 ) ( FRA AMY PAR ) ( FRA FLT BRE ) ( FRA AMY MAR )").empty());
    EXPECT_TRUE(s.holding());
    report(s, msg("NOW ( SPR 1902 ) ( FRA AMY PAR ) ( FRA FLT BRE ) ( FRA AMY MAR )"));
    // Fall 1902 ends the Spring hold; its play comes at once with the new NOW, three messages.
    EXPECT_EQ(say(s, "NOW ( FAL 1902 ) ( FRA AMY PAR ) ( FRA FLT BRE ) ( FRA AMY MAR )").size(), 3u);
    EXPECT_FALSE(s.holding());
    // The hold was already ended by the new turn, so a late release has nothing to give.
    EXPECT_TRUE(s.release().empty());
    EXPECT_EQ(s.status(), BotSession::Status::Running) << s.failure();
}

// The DRW leads the turn's play from 1901 on.
TEST_F(Session, FromTheDrawYearOnItAsksForADrawEveryTurn) {
    BotConfig c = player();
    c.draw_after_year = 1901;
    BotSession s(c);
    const std::vector<TokenSeq> first = start_as_france(s);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].to_text(), "DRW ");
    EXPECT_EQ(first[1].first_token(), SUB);
    EXPECT_TRUE(say(s, "YES ( DRW )").empty());
    // The server's own DRW ends the game.
    EXPECT_TRUE(say(s, "DRW").empty());
    EXPECT_TRUE(s.game_over());
    // The game is over; a deadline may still process turns, whose positions are only looked at.
    report(s, variant_.now);
    // After the game ended, a new turn's position gets no orders.
    EXPECT_TRUE(say(s, "NOW ( FAL 1901 ) ( FRA AMY PAR )").empty());
    // OFF still makes the session Finished though the SUB and GOF were never answered.
    say(s, "OFF");
    EXPECT_EQ(s.status(), BotSession::Status::Finished) << s.failure();
}

// At LVL 10, the proposal level, a player with press sends one SND before its orders.
TEST_F(Session, WithPressItProposesPeaceEachMovementPhaseAndAcceptsProposals) {
    BotConfig c = player();
    c.press = true;
    BotSession s(c);
    EXPECT_EQ(texts(s.on_ready(variant_.names)), Texts{"NME ( 'alpha' ) ( 'v1' ) "});
    say(s, "YES ( NME ( 'alpha' ) ( 'v1' ) )");
    say(s, "MAP ( 'standard' )");
    s.on_message(variant_.mdf);
    EXPECT_TRUE(say(s, "HLO ( FRA ) ( 1234 ) ( ( LVL 10 ) )").empty());
    EXPECT_EQ(s.press_level(), 10);
    s.on_message(variant_.sco);
    const std::vector<TokenSeq> first = s.on_message(variant_.now);
    ASSERT_EQ(first.size(), 3u);
    // SND ( recipient ) ( PRP ( PCE ( both powers in token order ) ) ), then the orders as before.
    const TokenSeq snd = first[0];
    ASSERT_EQ(snd.first_token(), SND) << snd.to_text();
    const TokenSeq to = snd.get_submessage(1);
    ASSERT_EQ(to.length(), 1);
    EXPECT_EQ(to[0].category(), CAT_POWER);
    EXPECT_NE(to[0], FRA);
    // The two powers are listed with the lower token first, the order the session must follow.
    const TokenSeq both = FRA < to[0] ? TokenSeq(FRA) + to : to + TokenSeq(FRA);
    EXPECT_EQ(snd.get_submessage(2), TokenSeq(PRP) & (TokenSeq(PCE) & both)) << snd.to_text();
    EXPECT_EQ(first[1].first_token(), SUB);
    EXPECT_EQ(s.press_sent(), 1);

    // The YES to the SND clears it from what awaits an answer.
    EXPECT_TRUE(say(s, "YES ( " + snd.to_text() + " )").empty());
    // A proposal is answered by YES ( the proposal ) to its sender alone; a reply is not answered.
    const std::vector<TokenSeq> reply = say(s, "FRM ( GER ) ( FRA ENG ) ( PRP ( PCE ( ENG FRA GER ) ) )");
    EXPECT_EQ(texts(reply), Texts{"SND ( GER ) ( YES ( PRP ( PCE ( ENG FRA GER ) ) ) ) "});
    // A YES from ENG is a reply, not a proposal, so nothing is sent.
    EXPECT_TRUE(say(s, "FRM ( ENG ) ( FRA ) ( YES ( PRP ( PCE ( ENG FRA ) ) ) )").empty());
    // The session's own answer is also confirmed by YES, raising press_sent to 2.
    EXPECT_TRUE(say(s, "YES ( " + reply[0].to_text() + " )").empty());
    EXPECT_EQ(s.press_received(), 2);
    EXPECT_EQ(s.press_sent(), 2);

    // No press in a retreat or an adjustment phase.
    report(s, variant_.now);
    // Summer is a retreat phase; the session may still order, but must not send press.
    const std::vector<TokenSeq> summer = say(s, "NOW ( SUM 1901 ) ( FRA AMY PAR ) ( FRA FLT BRE ) ( FRA AMY MAR )");
    for (const TokenSeq& m : summer) EXPECT_NE(m.first_token(), SND) << m.to_text();
    EXPECT_EQ(s.status(), BotSession::Status::Running) << s.failure();
    // No notes: every reply came in its turn.
    EXPECT_TRUE(s.notes().empty());
}

// The same seed gives the same SUB with press and without, since press draws from press_rng_ and
// not from rng_.
TEST_F(Session, PressLeavesTheOrdersOfASeedAsTheyWere) {
    BotConfig c = player();
    c.press = true;
    BotSession talking(c);
    talking.on_ready(variant_.names);
    say(talking, "YES ( NME ( 'alpha' ) ( 'v1' ) )");
    say(talking, "MAP ( 'standard' )");
    talking.on_message(variant_.mdf);
    say(talking, "HLO ( FRA ) ( 1234 ) ( ( LVL 10 ) )");
    talking.on_message(variant_.sco);
    const std::vector<TokenSeq> with_press = talking.on_message(variant_.now);
    ASSERT_EQ(with_press.size(), 3u);
    game = GameState{};
    BotSession quiet(player());
    // with_press[1] is the SUB behind the SND; at(0) is quiet's SUB, as it sends no press.
    EXPECT_EQ(start_as_france(quiet).at(0), with_press[1]);
}

TEST_F(Session, PressStaysSilentBelowTheProposalLevelAndWithoutTheOption) {
    // LVL 0 silences press whether or not the option is set.
    for (const bool press : {true, false}) {
        SCOPED_TRACE(press);
        game = GameState{};
        BotConfig c = player();
        c.press = press;
        BotSession s(c);
        const std::vector<TokenSeq> first = start_as_france(s);  // LVL 0
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0].first_token(), SUB);
        // Press from others is counted, never answered here, and no surprise.
        EXPECT_TRUE(say(s, "FRM ( GER ) ( FRA ) ( PRP ( PCE ( FRA GER ) ) )").empty());
        EXPECT_EQ(s.press_received(), 1);
        EXPECT_EQ(s.status(), BotSession::Status::Running) << s.failure();
    }
}

// OUT or CCD for the press's recipient is noted once and does not fail the session.
TEST_F(Session, PressToAPowerThatIsGoneIsAnsweredByOutOrCcd) {
    for (const char* answer : {"OUT", "CCD"}) {
        SCOPED_TRACE(answer);
        game = GameState{};
        BotConfig c = player();
        c.press = true;
        BotSession s(c);
        s.on_ready(variant_.names);
        say(s, "YES ( NME ( 'alpha' ) ( 'v1' ) )");
        say(s, "MAP ( 'standard' )");
        s.on_message(variant_.mdf);
        say(s, "HLO ( FRA ) ( 1234 ) ( ( LVL 10 ) )");
        s.on_message(variant_.sco);
        // The first message is the SND, its recipient being submessage 1.
        const TokenSeq snd = s.on_message(variant_.now)[0];
        const std::string to = snd.get_submessage(1).to_text();
        EXPECT_TRUE(say(s, std::string(answer) + " ( " + to + " )").empty());
        EXPECT_EQ(s.status(), BotSession::Status::Running) << s.failure();
        EXPECT_EQ(s.notes().size(), 1u);
        if (std::string(answer) == "CCD") {
            // A departure broadcast that overtook the YES of press relayed just before it.
            EXPECT_TRUE(say(s, "YES ( " + snd.to_text() + " )").empty());
            EXPECT_EQ(s.status(), BotSession::Status::Running) << s.failure();
        } else {
            // An OUT for a power no press went to is a surprise.
            say(s, "OUT ( " + to + " )");
            EXPECT_EQ(s.status(), BotSession::Status::Failed);
            EXPECT_NE(s.failure().find("OUT for no press"), std::string::npos) << s.failure();
        }
    }
}

// Press that the server must not relay fails the session.
TEST_F(Session, PressSurprisesFailTheSession) {
    struct Case {
        const char* what;
        bool observer;
        const char* message;
        const char* failure;
    };
    const Case cases[] = {
        {"press for another power", false, "FRM ( GER ) ( ENG ) ( PRP ( PCE ( ENG GER ) ) )", "does not name"},
        {"a sender that is no power", false, "FRM ( UNO ) ( FRA ) ( PRP ( PCE ( ENG FRA ) ) )", "wrong form"},
        {"no press", false, "FRM ( GER ) ( FRA )", "wrong form"},
        {"press to an observer", true, "FRM ( GER ) ( FRA ) ( PRP ( PCE ( FRA GER ) ) )", "observer"},
        {"a refused SND", false, "REJ ( @SND )", "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game = GameState{};
        BotConfig config = player();
        config.press = true;
        config.observer = c.observer;
        BotSession s(config);
        s.on_ready(variant_.names);
        say(s, c.observer ? "YES ( OBS )" : "YES ( NME ( 'alpha' ) ( 'v1' ) )");
        say(s, "MAP ( 'standard' )");
        s.on_message(variant_.mdf);
        // An observer's HLO names UNO; a player's names FRA.
        say(s, c.observer ? "HLO ( UNO ) ( 0 ) ( ( LVL 10 ) )" : "HLO ( FRA ) ( 1234 ) ( ( LVL 10 ) )");
        s.on_message(variant_.sco);
        const std::vector<TokenSeq> first = s.on_message(variant_.now);
        ASSERT_EQ(s.status(), BotSession::Status::Running) << s.failure();
        std::string text = c.message;
        // Only the last case uses @SND, a player case, so first.at(0) is the SND; an observer's
        // empty answer never reaches at(0).
        if (const auto at = text.find("@SND"); at != std::string::npos) text.replace(at, 4, first.at(0).to_text());
        say(s, text);
        EXPECT_EQ(s.status(), BotSession::Status::Failed) << text;
        EXPECT_NE(s.failure().find(c.failure), std::string::npos) << s.failure();
    }
}

// PTL in the HLO makes a REJ of press tolerated: noted once, not failed.
TEST_F(Session, PressRefusedNearADeadlineIsToleratedWhereTheGameHasAPressTimeLimit) {
    BotConfig c = player();
    c.press = true;
    BotSession s(c);
    s.on_ready(variant_.names);
    say(s, "YES ( NME ( 'alpha' ) ( 'v1' ) )");
    say(s, "MAP ( 'standard' )");
    s.on_message(variant_.mdf);
    // MTL and PTL both set deadlines; only PTL makes the refusal tolerated.
    say(s, "HLO ( FRA ) ( 1234 ) ( ( LVL 10 ) ( MTL 300 ) ( PTL 60 ) )");
    s.on_message(variant_.sco);
    const TokenSeq snd = s.on_message(variant_.now).at(0);
    ASSERT_EQ(snd.first_token(), SND);
    EXPECT_TRUE(say(s, "REJ ( " + snd.to_text() + " )").empty());
    EXPECT_EQ(s.status(), BotSession::Status::Running) << s.failure();
    EXPECT_EQ(s.notes().size(), 1u);
}

// TUR is configured for the partial draw but holds no unit or centre, so the DRW names only ENG
// and FRA.
TEST_F(Session, APartialDrawNamesOnlyThePowersStillInTheGame) {
    BotConfig c = player();
    c.draw_after_year = 1901;
    c.partial_draw_powers = {ENG, FRA, TUR};
    BotSession s(c);
    s.on_ready(variant_.names);
    say(s, "YES ( NME ( 'alpha' ) ( 'v1' ) )");
    say(s, "MAP ( 'standard' )");
    s.on_message(variant_.mdf);
    // PDA is given in the HLO's variant.
    say(s, "HLO ( FRA ) ( 1234 ) ( ( LVL 0 ) ( PDA ) )");
    // Turkey has neither units nor centres any more.
    say(s, "SCO ( ENG LON ) ( FRA PAR ) ( UNO ANK CON SMY )");
    const std::vector<TokenSeq> out = say(s, "NOW ( SPR 1901 ) ( ENG FLT LON ) ( FRA AMY PAR )");
    ASSERT_GE(out.size(), 1u);
    // The DRW comes first, ahead of the SUB and GOF.
    EXPECT_EQ(out[0].to_text(), "DRW ( ENG FRA ) ");
    EXPECT_TRUE(say(s, "YES ( DRW ( ENG FRA ) )").empty());
    // The server's matching DRW ( ENG FRA ) ends the game; the session keeps running until OFF.
    EXPECT_TRUE(say(s, "DRW ( ENG FRA )").empty());
    EXPECT_TRUE(s.game_over());
    EXPECT_EQ(s.status(), BotSession::Status::Running) << s.failure();
}

}  // namespace
}  // namespace arbitrix::bot::test
