#include <algorithm>
#include <cstring>
#include <set>

#include "app_test_support.h"
#include "commands.h"
#include "connections.h"
#include "intake_gate.h"
#include "intake.h"
#include "outgoing.h"
#include "logs.h"

namespace arbitrix::test {
namespace {

// Records what dispatch hands to the handlers it was swapped in for.
struct Dispatched {
    std::string text;
    int conn_id;
};
std::vector<Dispatched> dispatched;
void (*after_dispatch)() = nullptr;
void record_handler(ServerState&, const TokenSeq& m, std::int32_t id) {
    dispatched.push_back({m.to_text(), id});
    if (after_dispatch != nullptr) after_dispatch();
}

class IntakeTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        dispatched.clear();
        after_dispatch = nullptr;
    }
    void TearDown() override {
        serve_commands_from({});
        after_dispatch = nullptr;
        AppTest::TearDown();
    }
    // Every command of the table is served by the recorder instead, whatever it needs.
    void record_all() {
        recording_.clear();
        for (const CommandEntry& e : command_table)
            recording_.push_back({e.command, CMD_NEEDS_NOTHING, record_handler});
        serve_commands_from(recording_);
    }

    std::vector<CommandEntry> recording_;
};

TEST_F(IntakeTest, CallbackQueuesAWholeCopyAndPostsOnce) {
    std::vector<std::uint8_t> lm = local(4, 0);
    ASSERT_EQ(lm.size(), 12u);
    on_network_message(lm.data(), 12, 9, 0);
    lm.assign(12, 0);  // the library frees its buffer when the callback returns
    EXPECT_EQ(view.posts, 1);
    ASSERT_EQ(server.message_queue.size(), 1u);
    QueuedMessage q;
    ASSERT_TRUE(server.message_queue.pop(q));
    EXPECT_EQ(q.length, 12);
    EXPECT_EQ(q.connection_id, 9);
    EXPECT_EQ(std::vector<std::uint8_t>(q.message.get(), q.message.get() + 12), local(4, 0));
}

TEST_F(IntakeTest, DrainRoutesInOrderAndStopsOnceTheDialogHasEnded) {
    record_all();
    add_client(1);
    for (const char* text : {"OBS", "MAP", "MDF"}) on_network_message(dm(msg(text)).data(), 6, 1, 0);
    // The MAP handler ends the dialog (as the end of a game does): MDF stays queued.
    after_dispatch = [] {
        if (dispatched.size() == 2) static_cast<RecordingView*>(server.view)->is_ended = true;
    };
    on_queued_messages();
    ASSERT_EQ(dispatched.size(), 2u);
    EXPECT_EQ(dispatched[0].text, "OBS ");
    EXPECT_EQ(dispatched[1].text, "MAP ");
    EXPECT_EQ(server.message_queue.size(), 1u);
    on_queued_messages();
    EXPECT_EQ(dispatched.size(), 2u);
}

TEST_F(IntakeTest, MessageTypesOtherThanDmAndLocalAreOnlyLogged) {
    server.settings.log_all_messages = true;
    deliver(raw(0, {0, 1, 0x29, 0x6C}), 2);  // IM
    deliver(raw(1, {}), 2);                  // RM
    deliver(raw(3, {}), 2);                  // FM
    deliver(raw(4, {9, 0}), 2);              // EM, code 9
    deliver(raw(7, {}), 2);                  // no such type
    deliver(raw(4, {}), 2);                  // an EM too short to carry its code
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE),
              "  2 == Initial Message received\n"
              "  2 == Representation Message received\n"
              "  2 == Final Message received\n"
              "  2 == Error Message received\n");
    EXPECT_EQ(read_log(ERROR_LOG_FILE),
              "Error - Representation message received\n"
              "Error Message Received. Error Code = 9\n"
              "Unexpected Message type - 7\n"
              "Message too short received - type 4, length 4\n");
}

TEST_F(IntakeTest, LocalEventsOpenAndCloseClientRecords) {
    server.settings.log_all_messages = true;
    struct Case {
        std::uint16_t event;
        std::uint32_t error;
        int id;
        const char* text_line;
        const char* error_line;  // empty: none
        bool record_after;       // does id have a record afterwards
    };
    const Case cases[] = {
        {4, 0, 3, "  3 == Accepted Message received. Error code 0\n", "", true},
        {4, 10055, 0, "  0 == Accepted Message received. Error code 10055\n", "", false},
        {5, 10054, 3, "  3 == Read Error Message received. Error code 10054\n", "", false},
        {4, 0, 3, "  3 == Accepted Message received. Error code 0\n", "", true},
        {6, 10053, 3, "  3 == Write Error Message received. Error code 10053\n", "", false},
        {4, 0, 3, "  3 == Accepted Message received. Error code 0\n", "", true},
        {7, 0, 3, "  3 == Close Message received. Error code 0\n", "", false},
        {3, 0, 4, "  4 == Out of Memory Message received. Error code 0\n", "Out of Memory\n", false},
        {2, 10048, 0, "  0 == Listen Message received. Error code 10048\n", "Failed to listen. Error code 10048\n",
         false},
        {2, 0, 0, "  0 == Listen Message received. Error code 0\n", "", false},
        {1, 0, 0, "  0 == Unexpected Local Message received. Event 1, Error code 0\n",
         "Unexpected Local message event 1\n", false},
        {8, 0, 0, "  0 == Unexpected Local Message received. Event 8, Error code 0\n",
         "Unexpected Local message event 8\n", false},
    };
    std::string text_log;
    std::string error_log;
    for (const Case& c : cases) {
        deliver(local(c.event, c.error), c.id);
        text_log += c.text_line;
        error_log += c.error_line;
        EXPECT_EQ(server.clients.count(c.id), c.record_after ? 1u : 0u) << c.text_line;
    }
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), text_log);
    EXPECT_EQ(read_log(ERROR_LOG_FILE), error_log);
    EXPECT_TRUE(sent().empty());
}

TEST_F(IntakeTest, GameMessageFromAnUnknownConnectionIsLoggedOnly) {
    server.settings.log_all_messages = true;
    deliver(dm(msg("OBS")), 5);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), "  5 == Tessarch Message received from unknown connection id\n");
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Tessarch message received from unknown connection\n");
}

TEST_F(IntakeTest, SyntaxLevelFollowsTheSender) {
    const char* press = "SND ( FRA ) ( PRP ( PCE ( FRA ENG ) ) )";  // needs level 10
    struct Case {
        bool joined, player;
        int press_level;
        const char* message;
        const char* outcome;  // "dispatched", "HUH" or "dropped"
    };
    const Case cases[] = {
        {true, true, 10, press, "dispatched"},   {true, true, 9, press, "HUH"},
        {true, true, 0, press, "HUH"},           {true, false, 8000, press, "HUH"},  // an observer is checked at -1
        {false, false, 8000, press, "HUH"},  // so is a client that has not sent NME
        {true, true, -1, "GOF", "dispatched"},   {true, true, -2, "GOF", "dropped"},  // players are not heard at all
        {true, true, -2, "NME ( 'a", "dropped"}, {true, false, -2, "OBS", "dispatched"},  // observers still are
    };
    for (const Case& c : cases) {
        reset_server_state();
        record_all();  // the reset serves the command table again
        server_env().send = &SendRecorder::send;
        server.view = &view;
        sent().clear();
        dispatched.clear();
        server.settings.press_level = c.press_level;
        add_client(1, c.joined, c.player);
        std::vector<std::uint8_t> bytes;
        if (std::string(c.message) == "NME ( 'a") {
            bytes = raw(2, {0x0C, 0x48, 0x00, 0x40, 0x61, 0x4B});
        } else {
            bytes = dm(msg(c.message));
        }
        deliver(bytes, 1);
        const std::string outcome = !dispatched.empty()                       ? "dispatched"
                                    : sent().empty()                          ? "dropped"
                                    : dm_text(sent()[0]).rfind("HUH", 0) == 0 ? "HUH"
                                                                              : "other";
        EXPECT_EQ(outcome, c.outcome) << c.message << " player " << c.player << " level " << c.press_level;
        if (!dispatched.empty()) {
            EXPECT_EQ(dispatched[0].conn_id, 1);
        }
    }
}

TEST_F(IntakeTest, UnbalancedBracketsGetPrnAndNoMessageLogLine) {
    server.settings.log_all_messages = true;
    record_all();
    add_client(2, true, true);
    const std::vector<std::uint8_t> body = {0x0C, 0x48, 0x00, 0x40, 0x61, 0x4B};  // NME ( 'a'
    deliver(raw(2, body), 2);
    EXPECT_TRUE(dispatched.empty());
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].conn_id, 2);
    std::vector<std::uint8_t> expected = {2, 0, 12, 0, 0x13, 0x48, 0x00, 0x40};
    expected.insert(expected.end(), body.begin(), body.end());
    expected.insert(expected.end(), {0x01, 0x40});
    EXPECT_EQ(sent()[0].bytes, expected);
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), "  2 == Tessarch Message received with parenthesis error\n");
}

TEST_F(IntakeTest, SyntaxErrorGetsHuhWithErrAtTheFailingToken) {
    server.settings.log_all_messages = true;
    record_all();
    add_client(2, true, false);
    struct Case {
        const char* message;
        const char* reply;
    };
    const Case cases[] = {
        {"NME ( 'a' )", "HUH ( NME ( 'a' ) ERR ) "},  // ended too early: ERR last
        {"NME ( 'a' ) ( 'b' ) OBS", "HUH ( NME ( 'a' ) ( 'b' ) ERR OBS ) "},
        {"OFF", "HUH ( ERR OFF ) "},  // server-only messages have no rule
        {"", "HUH ( ERR ) "},         // a DM without tokens is checked too
    };
    std::string expected_log;
    for (const Case& c : cases) {
        sent().clear();
        deliver(dm(msg(c.message)), 2);
        ASSERT_EQ(sent().size(), 1u) << c.message;
        EXPECT_EQ(dm_text(sent()[0]), c.reply);
        expected_log += std::string("  2 >> ") + msg(c.message).to_text() + "\n  2 << " + c.reply + "\n";
    }
    EXPECT_TRUE(dispatched.empty());
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), expected_log);
}

TEST_F(IntakeTest, PassingMessageIsLoggedAndDispatchedWithItsSender) {
    server.settings.log_all_messages = true;
    record_all();
    add_client(4, true, false);
    deliver(dm(msg("NME ( 'Alpha' ) ( 'beta' )")), 4);
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].text, "NME ( 'Alpha' ) ( 'beta' ) ");
    EXPECT_EQ(dispatched[0].conn_id, 4);
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), "  4 >> NME ( 'Alpha' ) ( 'beta' ) \n  4 == Message passed syntax check\n");
}

TEST_F(IntakeTest, DispatchTableServesTheTwentyCommands) {
    std::set<Token> commands;
    std::set<CommandEntry::Handler> handlers;
    for (const CommandEntry& e : command_table) {
        commands.insert(e.command);
        handlers.insert(e.handler);
    }
    EXPECT_EQ(commands, (std::set<Token>{ADM, DRW, GOF, HLO, HST, IAM, MAP, MDF, MIS, NME,
                                         NOT, NOW, OBS, ORD, REJ, SCO, SND, SUB, TME, YES}));
    EXPECT_EQ(handlers.size(), command_table.size());

    // REJ only logs the message.
    dispatch_command(msg("REJ ( MAP ( 'standard' ) )"), 3);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Unhandled message - REJ ( MAP ( 'standard' ) ) \n");
}

TEST_F(IntakeTest, UnknownAndIllegalFirstElements) {
    record_all();
    // A first token without a handler (it got through the rules): HUH with ERR first.
    dispatch_command(msg("CCD ( FRA )"), 3);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].conn_id, 3);
    EXPECT_EQ(dm_text(sent()[0]), "HUH ( ERR CCD ( FRA ) ) ");
    // A first element that is no single token: logged, no reply.
    dispatch_command(msg("( NME ) OBS"), 3);
    dispatch_command(msg(""), 3);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(dispatched.empty());
    EXPECT_EQ(read_log(ERROR_LOG_FILE),
              "Unknown message received, but got through syntax check. CCD ( FRA ) \n"
              "Illegal message received and not detected\n"
              "Illegal message received and not detected\n");
}

TEST_F(IntakeTest, AGameDecidedWhileHandlingEndsRightAfter) {
    record_all();
    server.game_running = true;
    // A handler that declares a draw.
    after_dispatch = [] { server.draw_declared = true; };
    dispatch_command(msg("DRW"), 1);
    EXPECT_EQ(view.summaries, 1);
    EXPECT_EQ(view.closes, 1);
    EXPECT_FALSE(server.game_running);
    EXPECT_TRUE(server.game_over);

    // Unknown and illegal messages end a decided game too; a game that is not running is not ended.
    struct Case {
        const char* message;
        bool running;
        bool solo, draw, partial;
        int summaries;
    };
    const Case cases[] = {
        {"CCD ( FRA )", true, true, false, false, 1},
        {"( GOF )", true, false, false, true, 1},
        {"GOF", true, false, false, false, 0},
        {"GOF", false, true, true, true, 0},
    };
    after_dispatch = nullptr;
    for (const Case& c : cases) {
        view.summaries = 0;
        server.game_running = c.running;
        server.game_over = false;
        server.solo_declared = c.solo;
        server.draw_declared = c.draw;
        server.partial_draw_declared = c.partial;
        dispatch_command(msg(c.message), 1);
        EXPECT_EQ(view.summaries, c.summaries) << c.message;
        EXPECT_EQ(server.game_over, c.summaries == 1) << c.message;
    }
}

// What a handler of the flag table was handed: the command, and for a row with CMD_POWER the sender's
// connection and power as found.
std::vector<std::string> served;
std::string token_text(Token token) { return TokenSeq(token).to_text(); }  // "SUB "
void record_plain(ServerState&, const TokenSeq& m, std::int32_t) { served.push_back(token_text(m.first_token())); }
void record_power(ServerState&, const TokenSeq& m, std::int32_t, const Sender& sender) {
    served.push_back(token_text(m.first_token()) + std::to_string(sender.client->first) + " " +
                     token_text(sender.power->first));
}

// Each flag of a row refuses, with REJ and the error lines of its kind, what it should, and lets the
// rest through to the handler with the records it found.
TEST_F(IntakeTest, EachFlagOfARowRefusesWhatItShould) {
    static constexpr CommandEntry rows[] = {
        {HLO, CMD_NEEDS_NOTHING, record_plain},
        {GOF, CMD_RUNNING, record_plain},
        {SUB, CMD_POWER, record_power},
        {DRW, CMD_POWER | CMD_RUNNING, record_power},
        {SND, CMD_POWER | CMD_SURVIVOR, record_power},
        {MIS, CMD_POWER | CMD_LOGS_REFUSAL, record_power},
    };
    static_assert(std::ranges::all_of(rows, well_formed));
    serve_commands_from(rows);
    add_client(1, true, true).power = FRA;
    server.powers[FRA].connection_id = 1;
    add_client(2, true, false);  // an observer: no power
    enum Stage { BEFORE, RUNNING, OVER };
    struct Case {
        const char* message;
        Stage stage;
        int id;
        bool eliminated;
        const char* served;  // what the handler was handed, or "" for REJ
        const char* error_lines;
    };
    const char* no_connection = "Couldn't find connection for connection id\n";
    const char* no_power = "Couldn't find power for connection id\n";
    const Case cases[] = {
        // Nothing needed: served for anybody at any time.
        {"HLO", BEFORE, 9, false, "HLO ", ""},
        // CMD_RUNNING: only while the game runs, silently refused otherwise.
        {"GOF", RUNNING, 9, false, "GOF ", ""},
        {"GOF", BEFORE, 1, false, "", ""},
        {"GOF", OVER, 1, false, "", ""},
        // CMD_POWER: the records, while the game runs or is over; a missing record writes its line.
        {"SUB", RUNNING, 1, false, "SUB 1 FRA ", ""},
        {"SUB", OVER, 1, false, "SUB 1 FRA ", ""},
        {"SUB", RUNNING, 1, true, "SUB 1 FRA ", ""},
        {"SUB", BEFORE, 1, false, "", ""},
        {"SUB", RUNNING, 2, false, "", no_power},
        {"SUB", RUNNING, 9, false, "", no_connection},
        // CMD_POWER | CMD_RUNNING: not after the game.
        {"DRW", RUNNING, 1, false, "DRW 1 FRA ", ""},
        {"DRW", OVER, 1, false, "", ""},
        {"DRW", RUNNING, 2, false, "", no_power},
        // CMD_SURVIVOR: not from an eliminated power, silently.
        {"SND ( FRA ) ( PRP ( PCE ( FRA ENG ) ) )", OVER, 1, false, "SND 1 FRA ", ""},
        {"SND ( FRA ) ( PRP ( PCE ( FRA ENG ) ) )", RUNNING, 1, true, "", ""},
        {"SND ( FRA ) ( PRP ( PCE ( FRA ENG ) ) )", RUNNING, 9, false, "", no_connection},
        // CMD_LOGS_REFUSAL: every refusal writes its line too, after the look-up's.
        {"MIS", RUNNING, 1, false, "MIS 1 FRA ", ""},
        {"MIS", BEFORE, 1, false, "", "Power not found for connection_id\n"},
        {"MIS", RUNNING, 2, false, "", "Couldn't find power for connection id\nPower not found for connection_id\n"},
    };
    std::string error_log;
    for (const Case& c : cases) {
        server.game_running = c.stage == RUNNING;
        server.game_over = c.stage == OVER;
        server.powers[FRA].eliminated = c.eliminated;
        served.clear();
        sent().clear();
        const TokenSeq message = msg(c.message);
        dispatch_command(message, c.id);
        const std::string label = std::string(c.message) + " stage " + std::to_string(c.stage) + " id " +
                                  std::to_string(c.id) + " eliminated " + std::to_string(c.eliminated);
        if (*c.served != '\0') {
            EXPECT_EQ(served, std::vector<std::string>{c.served}) << label;
            EXPECT_TRUE(sent().empty()) << label;
        } else {
            EXPECT_TRUE(served.empty()) << label;
            ASSERT_EQ(sent().size(), 1u) << label;
            EXPECT_EQ(sent()[0].conn_id, c.id) << label;
            EXPECT_EQ(dm_text(sent()[0]), "REJ ( " + message.to_text() + ") ") << label;
        }
        error_log += c.error_lines;
        EXPECT_EQ(read_log(ERROR_LOG_FILE), error_log.empty() ? "<missing>" : error_log) << label;
    }
}

// A row's flags and its handler fit together, or the table does not compile (a static_assert over
// the server's rows).
TEST_F(IntakeTest, RowsWhoseFlagsDoNotFitAreNotWellFormed) {
    static_assert(well_formed({HLO, CMD_NEEDS_NOTHING, record_plain}));
    static_assert(well_formed({GOF, CMD_RUNNING, record_plain}));
    static_assert(well_formed({SUB, CMD_POWER | CMD_RUNNING | CMD_SURVIVOR | CMD_LOGS_REFUSAL, record_power}));
    static_assert(!well_formed({SUB, CMD_POWER, record_plain}));          // the records would be lost
    static_assert(!well_formed({SUB, CMD_NEEDS_NOTHING, record_power}));  // nothing found to hand on
    static_assert(!well_formed({SUB, CMD_SURVIVOR, record_plain}));       // no power to look at
    static_assert(!well_formed({SUB, CMD_LOGS_REFUSAL, record_plain}));
    for (const CommandEntry& e : command_table) EXPECT_TRUE(well_formed(e));
}

// NOT's forms are rows of their own: each is checked as its row says, and a form without a row is only
// logged.
TEST_F(IntakeTest, NotFormsAreServedByTheirOwnRows) {
    std::set<Token> forms;
    for (const CommandEntry& e : withdrawal_table) {
        forms.insert(e.command);
        EXPECT_TRUE(well_formed(e));
    }
    EXPECT_EQ(forms, (std::set<Token>{GOF, SUB, DRW}));
    const std::vector<std::string> refused = {"NOT ( GOF )", "NOT ( SUB )", "NOT ( DRW )"};
    for (const std::string& text : refused) {
        sent().clear();
        dispatch_command(msg(text), 9);  // before the game: refused without a line
        ASSERT_EQ(sent().size(), 1u) << text;
        EXPECT_EQ(dm_text(sent()[0]), "REJ ( " + msg(text).to_text() + ") ") << text;
    }
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "<missing>");
}

// A reset serves the server's own table again, whatever a test served before.
TEST_F(IntakeTest, ResetServesTheCommandTableAgain) {
    record_all();
    reset_server_state();
    server_env().send = &SendRecorder::send;
    server.view = &view;
    dispatch_command(msg("REJ ( MAP ( 'standard' ) )"), 3);
    EXPECT_TRUE(dispatched.empty());
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Unhandled message - REJ ( MAP ( 'standard' ) ) \n");
}

TEST_F(IntakeTest, FindClientPowerByGameState) {
    add_client(1, true, true).power = FRA;
    server.powers[FRA].connection_id = 1;
    add_client(2, true, false);  // observer: power 0
    struct Case {
        bool running, over, only_while_running;
        int id;
        bool found;
        const char* error_line;
    };
    const Case cases[] = {
        {true, false, true, 1, true, ""},
        {false, true, false, 1, true, ""},  // after the game, when asked to
        {false, true, true, 1, false, ""},
        {false, false, false, 1, false, ""},
        {true, false, true, 9, false, "Couldn't find connection for connection id\n"},
        {true, false, true, 2, false, "Couldn't find power for connection id\n"},
    };
    std::string error_log;
    for (const Case& c : cases) {
        server.game_running = c.running;
        server.game_over = c.over;
        ClientMap::iterator client;
        PowerMap::iterator power;
        EXPECT_EQ(find_client_power(server, client, power, c.id, c.only_while_running), c.found) << c.id;
        if (c.found) {
            EXPECT_EQ(client->first, 1);
            EXPECT_EQ(power->first, FRA);
        }
        error_log += c.error_line;
    }
    EXPECT_EQ(read_log(ERROR_LOG_FILE), error_log.empty() ? "<missing>" : error_log);
    EXPECT_EQ(server.clients.size(), 2u);
    EXPECT_EQ(server.powers.size(), 1u);
}

// What the server sends for a connection after the library reported it closed reaches nobody, however
// late the GUI thread gets to it: a client that leaves before its messages are answered, and a
// newcomer the library put into the same slot at once, before the GUI thread ran.
TEST_F(IntakeTest, NothingMeantForAClosedConnectionReachesTheNextInItsSlot) {
    server.settings.variant_name = "standard";
    const std::vector<std::uint8_t> unbalanced = raw(2, {0x00, 0x40, 0x00, 0x40});  // "( (": PRN
    const std::vector<std::pair<int, std::vector<std::uint8_t>>> delivered = {
        {3, local(4, 0)},  // the first connection,
        {3, dm(msg("NME ( 'Alpha' ) ( 'beta' )"))},
        {3, dm(msg("MDF"))},
        {3, unbalanced},
        {3, local(7, 0)},  // which leaves;
        {3, local(4, 0)},  // the stranger in its slot
        {3, dm(msg("OBS"))},
    };
    for (auto [id, bytes] : delivered) on_network_message(bytes.data(), static_cast<int>(bytes.size()), id, 0);
    EXPECT_FALSE(intake_gate.is_open(3));
    on_queued_messages();
    std::vector<std::string> texts;
    for (const SentMessage& m : sent()) texts.push_back(std::to_string(m.conn_id) + ": " + dm_text(m));
    EXPECT_EQ(texts, (std::vector<std::string>{"3: YES ( OBS ) ", "3: MAP ( 'standard' ) "}));
    EXPECT_TRUE(intake_gate.is_open(3));
    EXPECT_EQ(server.clients.at(3).name, "Observer");
}

// Each message handled is one step of the server's: everything it sends (its replies, and what it
// broadcasts) is handed to the library under one hold, released when the step ends.
TEST_F(IntakeTest, EachMessageHandledSendsUnderAHoldOfItsOwn) {
    HoldRecorder::install();
    server.settings.variant_name = "standard";
    for (const auto& bytes : {local(4, 0), dm(msg("OBS")), dm(msg("MAP"))}) {
        on_network_message(const_cast<std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()), 3, 0);
    }
    on_queued_messages();
    EXPECT_EQ(HoldRecorder::depth, 0) << "a hold was left unreleased";
    EXPECT_EQ(HoldRecorder::holds, 3);
    // YES ( OBS ) and the MAP that follows it in the second step, the MAP answered in the third.
    EXPECT_EQ(HoldRecorder::send_holds, (std::vector<int>{2, 2, 3}));
}

// What a step has sent wakes the library's thread before the step shows a modal dialog (the summary at
// a game's end): nothing it sent waits for the operator to close the dialog, and the step's hold is
// taken again until it ends.
TEST_F(IntakeTest, AStepHandsOverWhatItSentBeforeItShowsTheSummary) {
    struct SummaryWitness : RecordingView {
        int unwoken_at_summary = -1;
        void show_summary() override {
            unwoken_at_summary = HoldRecorder::unwoken;
            RecordingView::show_summary();
        }
    } witness;
    server.view = &witness;
    HoldRecorder::install();
    add_client(1);
    {
        const HeldSends step;
        send_to_client(msg("DRW"), 1);
        end_game(server);
        EXPECT_EQ(HoldRecorder::depth, 1) << "the step's hold was not taken again";
    }
    EXPECT_EQ(witness.summaries, 1);
    EXPECT_EQ(witness.unwoken_at_summary, 0) << "the step's message waited for the summary to close";
    EXPECT_EQ(HoldRecorder::depth, 0);
    HeldSends::send_now();  // outside a step: nothing to hand over, no hold taken
    EXPECT_EQ(HoldRecorder::depth, 0);
    server.view = &view;
}

// A client that sends faster than the server handles: past its limit it is cut off (an error line, a
// final message while the id is still its own, its end handled as a close), nothing more of it is
// queued, and the library's own close report later changes nothing. The next connection in the slot
// is heard as usual.
TEST_F(IntakeTest, AClientPastItsIntakeLimitIsCutOff) {
    add_client(2);
    add_client(5);
    std::string junk(30000, 'a');
    const TokenSeq rej_map = msg("REJ ( MAP ( '" + junk + "' ) )");
    const std::vector<std::uint8_t> big = dm(rej_map);
    std::size_t queued_before_cut = 0;
    for (int i = 0; i < 40; ++i) {
        on_network_message(const_cast<std::uint8_t*>(big.data()), static_cast<int>(big.size()), 2, 0);
        if (!intake_gate.is_cut_off(2)) queued_before_cut = server.message_queue.size();
        EXPECT_LE(server.message_queue.bytes_of(2), INTAKE_BYTES_PER_CONNECTION);
    }
    ASSERT_TRUE(intake_gate.is_cut_off(2));
    EXPECT_EQ(queued_before_cut, INTAKE_BYTES_PER_CONNECTION / (big.size() + QUEUED_RECORD_OVERHEAD_BYTES));
    EXPECT_EQ(server.message_queue.size(), queued_before_cut + 1);  // and the close
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].conn_id, 2);
    EXPECT_EQ(sent()[0].bytes, (std::vector<std::uint8_t>{3, 0, 0, 0}));
    // Another client is heard meanwhile.
    on_network_message(const_cast<std::uint8_t*>(dm(msg("OBS")).data()), 6, 5, 0);
    while (server.message_queue.size() != 0) on_queued_messages();
    EXPECT_EQ(server.clients.count(2), 0u);
    EXPECT_EQ(sent().back().conn_id, 5);

    deliver(local(7, 0), 2);
    deliver(local(4, 0), 2);
    sent().clear();
    deliver(dm(msg("OBS")), 2);
    EXPECT_EQ(sent().size(), 2u);
    const std::string errors = read_log(ERROR_LOG_FILE);
    EXPECT_NE(errors.find("Connection 2 cut off: more than 1048576 bytes of its messages waiting to be handled\n"),
              std::string::npos);
    EXPECT_EQ(errors.find("Connection closed without being open"), std::string::npos);
    // Each unhandled REJ is one bounded line that states the message's length.
    std::size_t lines = 0;
    std::size_t at = 0;
    for (std::size_t end; (end = errors.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = errors.substr(at, end - at);
        if (line.rfind("Unhandled message - ", 0) != 0) continue;
        ++lines;
        EXPECT_LE(line.size(), 20 + LOGGED_MESSAGE_CHARS + 40);
        EXPECT_NE(line.find("... (" + std::to_string(rej_map.length()) + " tokens in all)"), std::string::npos)
            << line.substr(0, 100);
    }
    EXPECT_EQ(lines, queued_before_cut);
}

// With a dialog, one wake-up handles a bounded batch and asks for the next; the callback asks only
// once for any number of messages until the GUI thread takes the wake-up.
TEST_F(IntakeTest, TheQueueDrainsInBatchesWithOneWakeUpAtATime) {
    record_all();
    add_client(1);
    const std::vector<std::uint8_t> mdf = dm(msg("MDF"));
    for (int i = 0; i < 250; ++i) on_network_message(const_cast<std::uint8_t*>(mdf.data()), 6, 1, 0);
    EXPECT_EQ(view.posts, 1);
    on_queued_messages();
    EXPECT_LE(dispatched.size(), static_cast<std::size_t>(INTAKE_BATCH_MESSAGES));
    EXPECT_EQ(view.posts, 2);
    while (view.posts < 10 && server.message_queue.size() != 0) on_queued_messages();
    EXPECT_EQ(dispatched.size(), 250u);
    const int posts = view.posts;
    on_network_message(const_cast<std::uint8_t*>(mdf.data()), 6, 1, 0);
    on_queued_messages();
    EXPECT_EQ(view.posts, posts + 1);
    EXPECT_EQ(dispatched.size(), 251u);
}

// What connection 3's GOF makes the server send: 64 KiB to each of three clients, as the game's own
// messages or as its answer.
bool gof_sends_the_games = false;
void send_after_gof() {
    if (dispatched.back().conn_id != 3 || dispatched.back().text != "GOF ") return;
    TokenSeq large;
    large.set_text(std::string(16000, 'r'));
    if (gof_sends_the_games) {
        const GameSends turn;
        for (int i = 0; i < 2; ++i) broadcast(TME & large);
    } else {
        for (int i = 0; i < 2; ++i) broadcast(TME & large);
    }
}

// The messages are routed in the order the library delivered them, across connections, while nobody
// has spent more than its turn; an answer of more steps its sender's next message back, the game's own
// messages (a turn the message completed) do not.
TEST_F(IntakeTest, RoutedInTheOrderDeliveredUnlessAnAnswerCostMoreThanATurn) {
    record_all();
    for (const int id : {3, 5, 7}) add_client(id, true, true);
    for (const bool game_sends : {true, false}) {
        dispatched.clear();
        gof_sends_the_games = game_sends;
        after_dispatch = send_after_gof;
        const std::vector<std::pair<std::int32_t, const char*>> delivered = {
            {3, "GOF"}, {5, "MAP"}, {3, "MAP"}, {7, "MAP"}, {5, "MDF"}};
        for (const auto& [id, text] : delivered) {
            std::vector<std::uint8_t> bytes = dm(msg(text));
            on_network_message(bytes.data(), static_cast<int>(bytes.size()), id, 0);
        }
        while (server.message_queue.size() != 0) on_queued_messages();
        std::string routed;
        for (const Dispatched& d : dispatched) routed += std::to_string(d.conn_id) + " " + d.text;
        EXPECT_EQ(routed, game_sends ? "3 GOF 5 MAP 3 MAP 7 MAP 5 MDF " : "3 GOF 5 MAP 7 MAP 5 MDF 3 MAP ")
            << (game_sends ? "the game's own messages" : "an answer of 192 KiB");
    }
}

TEST_F(IntakeTest, WithoutAMessageLoopTheWholeQueueGoesAtOnce) {
    server.view = &StatusView::none();
    record_all();
    add_client(1);
    const std::vector<std::uint8_t> mdf = dm(msg("MDF"));
    for (int i = 0; i < 250; ++i) on_network_message(const_cast<std::uint8_t*>(mdf.data()), 6, 1, 0);
    on_queued_messages();
    EXPECT_EQ(dispatched.size(), 250u);
    EXPECT_EQ(server.message_queue.size(), 0u);
    EXPECT_EQ(view.posts, 0);
}

TEST_F(IntakeTest, NothingIsQueuedOrPostedOnceTheGateHasStopped) {
    intake_gate.stop();
    const std::vector<std::uint8_t> lm = local(4, 0);
    on_network_message(const_cast<std::uint8_t*>(lm.data()), 12, 9, 0);
    EXPECT_EQ(server.message_queue.size(), 0u);
    EXPECT_EQ(view.posts, 0);
}

}  // namespace
}  // namespace arbitrix::test
