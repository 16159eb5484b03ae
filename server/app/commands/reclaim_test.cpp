#include "app_test_support.h"
#include "commands.h"
#include "connections.h"
#include "deadlines.h"
#include "logs.h"
#include "reclaim.h"
#include "server_tick.h"

namespace arbitrix::test {
namespace {

// The error lines of clients left out, by the summaries in errors.
int left_out_of(const std::string& errors) {
    int left_out = 0;
    const std::string summary = " error lines of clients left out in ";
    for (std::size_t at = errors.find(summary); at != std::string::npos; at = errors.find(summary, at + 1)) {
        const std::size_t line = errors.rfind('\n', at);
        left_out += std::stoi(errors.substr(line == std::string::npos ? 0 : line + 1));
    }
    return left_out;
}

std::time_t fake_now = 1'000'000;
std::time_t fake_clock() { return fake_now; }
std::int64_t fake_milliseconds() { return static_cast<std::int64_t>(fake_now) * 1000; }

// A running game: FRA held by connection 1 (row 0, "Alpha" version "beta", passcode 1234), ENG by 2
// (row 1, passcode 77), observer 3 (row 2).
class ReclaimTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        server.game_running = true;
        view.show_game_view();
        server_env().clock = fake_clock;
        server_env().milliseconds = fake_milliseconds;
        fake_now = 1'000'000;
        ClientRecord& fra = add_client(1, true, true);
        fra.power = FRA;
        fra.name = "Alpha";
        fra.version = "beta";
        fra.map_ready = true;
        fra.time_notices = {30};
        server.powers[FRA] = PowerRecord{};
        server.powers[FRA].connection_id = 1;
        server.powers[FRA].passcode = 1234;
        add_client(2, true, true).power = ENG;
        server.powers[ENG].connection_id = 2;
        server.powers[ENG].passcode = 77;
        add_client(3, true, false).name = "Observer";
        view.rows = {1, 2, 3};
    }

    // A new connection arrives (its row last) and sends IAM; returns what it got.
    std::vector<std::string> reclaim_from(int id, const std::string& iam) {
        on_connection_accepted(server, id);
        view.rows.push_back(id);
        return deliver_from(id, iam);
    }
    std::vector<std::string> deliver_from(int id, const std::string& text) {
        sent().clear();
        deliver(dm(msg(text)), id);
        return sent_to(id);
    }
    std::vector<std::string> sent_to(int id) {
        std::vector<std::string> out;
        for (const SentMessage& s : sent()) {
            if (s.conn_id == id) out.push_back(dm_text(s));
        }
        return out;
    }
    using Texts = std::vector<std::string>;
};

TEST_F(ReclaimTest, NewConnectionTakesOverTheDepartedRecord) {
    on_connection_closed(server, 1);
    ASSERT_EQ(server.powers[FRA].connection_id, -1);

    EXPECT_EQ(reclaim_from(4, "IAM ( FRA ) ( 1234 )"),
              (Texts{"YES ( IAM ( FRA ) ( 1234 ) ) ", "NOT ( CCD ( FRA ) ) "}));
    EXPECT_EQ(sent_to(2), Texts{"NOT ( CCD ( FRA ) ) "});
    EXPECT_EQ(sent_to(3), Texts{"NOT ( CCD ( FRA ) ) "});
    EXPECT_EQ(server.clients.count(-1), 0u);
    const ClientRecord& fra = server.clients.at(4);
    EXPECT_EQ(fra.name, "Alpha");
    EXPECT_EQ(fra.version, "beta");
    EXPECT_EQ(fra.power, FRA);
    EXPECT_TRUE(fra.joined && fra.player && fra.map_ready && !fra.departed);
    EXPECT_EQ(fra.time_notices, (std::set<std::int32_t>{30}));
    EXPECT_EQ(server.powers[FRA].connection_id, 4);
    // One row for the power, as before the departure, now carrying the new id.
    EXPECT_EQ(view.rows, (std::vector<int>{4, 2, 3}));
    EXPECT_EQ(view.updated.back(), 4);

    // The next departure takes the next lower id; the power can be taken back again.
    on_connection_closed(server, 4);
    EXPECT_EQ(server.powers[FRA].connection_id, -2);
    EXPECT_EQ(reclaim_from(5, "IAM ( FRA ) ( 1234 )").front(), "YES ( IAM ( FRA ) ( 1234 ) ) ");
    EXPECT_EQ(server.powers[FRA].connection_id, 5);
}

// The reclaiming connection takes the departed player over and stays itself: its serial, its address,
// what it has spent of its slot and what others have relayed to it are its socket's, not the departed
// connection's.
TEST_F(ReclaimTest, TheReclaimingConnectionKeepsItsOwnConnectionPart) {
    server.clients.at(1).address = 0x0100007F;
    server.clients.at(1).relays.add(server.clients.at(2).serial, 5000, fake_milliseconds());
    on_connection_closed(server, 1);
    const std::uint64_t departed_serial = server.clients.at(-1).serial;
    on_connection_accepted(server, 4, 0x0400007F);
    view.rows.push_back(4);
    const ClientRecord before = server.clients.at(4);

    ASSERT_EQ(deliver_from(4, "IAM ( FRA ) ( 1234 )").front(), "YES ( IAM ( FRA ) ( 1234 ) ) ");
    const ClientRecord& fra = server.clients.at(4);
    EXPECT_EQ(fra.serial, before.serial);
    EXPECT_NE(fra.serial, departed_serial);
    EXPECT_EQ(fra.address, 0x0400007Fu);
    EXPECT_EQ(fra.budget.accepted_ms, before.budget.accepted_ms);
    EXPECT_FALSE(fra.budget.reserved_slot);
    EXPECT_EQ(fra.relays.size(), 0u);
    EXPECT_EQ(fra.name, "Alpha");
    EXPECT_EQ(fra.power, FRA);
    EXPECT_EQ(fra.time_notices, (std::set<std::int32_t>{30}));
}

TEST_F(ReclaimTest, WithoutADialogTheRecordsChangeAndNoRowIsMissed) {
    server.view = &StatusView::none();
    on_connection_closed(server, 3);
    on_connection_closed(server, 1);
    EXPECT_EQ(server.clients.count(3), 0u);
    EXPECT_EQ(server.clients.at(-1).power, FRA);
    EXPECT_EQ(reclaim_from(4, "IAM ( FRA ) ( 1234 )").front(), "YES ( IAM ( FRA ) ( 1234 ) ) ");
    EXPECT_EQ(server.clients.at(4).name, "Alpha");
    EXPECT_EQ(server.powers[FRA].connection_id, 4);
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "<missing>");
    EXPECT_TRUE(view.updated.empty());
}

TEST_F(ReclaimTest, Refusals) {
    on_connection_closed(server, 1);  // FRA departed
    on_connection_accepted(server, 4);
    on_connection_accepted(server, 5);
    server.clients[5].power = ENG;  // holds a power already, though not as a player
    struct Case {
        const char* why;
        int id;
        const char* text;
    } cases[] = {
        {"wrong passcode", 4, "IAM ( FRA ) ( 1235 )"},
        {"a power still connected", 4, "IAM ( ENG ) ( 77 )"},
        {"no such power in the game", 4, "IAM ( ITA ) ( 1234 )"},
        {"the sender already plays", 2, "IAM ( FRA ) ( 1234 )"},
        {"the sender already holds a power", 5, "IAM ( FRA ) ( 1234 )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(deliver_from(c.id, c.text), Texts{"REJ ( " + msg(c.text).to_text() + ") "});
        EXPECT_EQ(sent().size(), 1u);
    }
    EXPECT_EQ(server.powers[FRA].connection_id, -1);
    EXPECT_EQ(server.powers[ENG].connection_id, 2);

    server.game_running = false;
    EXPECT_EQ(deliver_from(4, "IAM ( FRA ) ( 1234 )"), Texts{"REJ ( IAM ( FRA ) ( 1234 ) ) "});
}

TEST_F(ReclaimTest, DeadlineStandsStillWhileADepartedPowerOwesOrders) {
    server.deadline_running = true;
    server.deadline = fake_now + 42;
    view.pause_text = "&Pause";

    on_connection_closed(server, 1);
    EXPECT_TRUE(server.deadline_paused);
    EXPECT_EQ(server.paused_remaining, 42);
    EXPECT_EQ(view.pause_text, "&Resume");
    EXPECT_EQ(sent_to(3), (Texts{"CCD ( FRA ) ", "NOT ( TME ( 42 ) ) "}));

    sent().clear();
    on_connection_closed(server, 2);  // already paused: announced, not paused again
    EXPECT_EQ(sent_to(3), Texts{"CCD ( ENG ) "});

    // Time passes while paused. FRA's return leaves ENG owing orders: still paused.
    fake_now += 100;
    reclaim_from(4, "IAM ( FRA ) ( 1234 )");
    EXPECT_TRUE(server.deadline_paused);
    EXPECT_EQ(sent_to(3), Texts{"NOT ( CCD ( FRA ) ) "});

    // ENG's return resumes the clock with the time that was left.
    reclaim_from(5, "IAM ( ENG ) ( 77 )");
    EXPECT_FALSE(server.deadline_paused);
    EXPECT_EQ(server.deadline, fake_now + 42);
    EXPECT_EQ(view.pause_text, "&Pause");
    EXPECT_EQ(sent_to(3), (Texts{"NOT ( CCD ( ENG ) ) ", "TME ( 42 ) "}));
    EXPECT_EQ(sent_to(5), (Texts{"YES ( IAM ( ENG ) ( 77 ) ) ", "NOT ( CCD ( ENG ) ) ", "TME ( 42 ) "}));
}

TEST_F(ReclaimTest, ReclaimResumesAnOperatorsPauseOnceNoDepartedPowerOwesOrders) {
    server.deadline_running = true;
    server.deadline = fake_now + 300;
    server.powers[FRA].orders_done = true;
    on_connection_closed(server, 1);  // orders complete: no pause
    EXPECT_FALSE(server.deadline_paused);

    server.deadline_paused = true;  // the operator pauses
    server.paused_remaining = 30;
    reclaim_from(4, "IAM ( FRA ) ( 1234 )");
    EXPECT_FALSE(server.deadline_paused);
    EXPECT_EQ(server.deadline, fake_now + 30);
    EXPECT_EQ(sent_to(3), (Texts{"NOT ( CCD ( FRA ) ) ", "TME ( 30 ) "}));
}

// The reclaiming connection gets the departed player's notices still to come in the running phase, and
// one of each in the phases after it.
TEST_F(ReclaimTest, ReclaimGetsTheDepartedPlayersRemainingNoticesInTheRunningPhase) {
    server.clients.at(1).time_notices = {30, 250};
    replace_time_notices(server, 1);
    server.deadline_running = true;
    server.deadline = fake_now + 300;
    server.pending_time_notices.start_phase(300);
    server.powers[FRA].orders_done = true;
    fake_now = server.deadline - 200;
    sent().clear();
    on_deadline_timer();
    EXPECT_EQ(sent_to(1), (Texts{"TME ( 250 ) "}));
    on_connection_closed(server, 1);
    reclaim_from(4, "IAM ( FRA ) ( 1234 )");
    sent().clear();
    fake_now = server.deadline - 30;
    on_deadline_timer();
    EXPECT_EQ(sent_to(4), (Texts{"TME ( 30 ) "})) << "the notice still to come, and not the one gone by";
    server.pending_time_notices.start_phase(300);
    EXPECT_EQ(server.pending_time_notices.in_order(), (std::vector<PendingTimeNotices::Notice>{{250, 4}, {30, 4}}));
}

TEST_F(ReclaimTest, MissingRowsAreReportedAndTheReclaimGoesOn) {
    on_connection_closed(server, 1);
    view.rows = {2, 3};
    on_connection_accepted(server, 4);  // no row of its own either
    close_logs();
    reset_logs(log_dir);
    EXPECT_EQ(deliver_from(4, "IAM ( FRA ) ( 1234 )").front(), "YES ( IAM ( FRA ) ( 1234 ) ) ");
    EXPECT_EQ(server.powers[FRA].connection_id, 4);
    EXPECT_EQ(server.clients.at(4).name, "Alpha");
    EXPECT_EQ(server.clients.count(-1), 0u);
    EXPECT_EQ(view.rows, (std::vector<int>{2, 3}));
    EXPECT_EQ(read_log(ERROR_LOG_FILE),
              "ListCtrl entry not found for connection\nListCtrl entry not found for connection\n");
}

// Wrong passcodes lock the power for the address they came from and for every address but the one its
// player last played from: guessing from many addresses gains nothing over one, and the player on its
// own address is back in at once while the guessing goes on.
TEST_F(ReclaimTest, WrongPasscodesLockThePowerForAllButItsPlayersAddress) {
    struct Row {
        const char* what;
        std::uint32_t guesser;
        std::uint32_t rightful;
        bool taken;
    };
    const std::uint32_t own = 0x0100007F;
    for (const Row& row : std::vector<Row>{{"another address", 0x0200007F, 0x0300007F, false},
                                           {"the player's own address", 0x0200007F, own, true},
                                           {"the guesser's address", 0x0200007F, 0x0200007F, false},
                                           {"the guesser on the player's address", own, own, false}}) {
        SetUp();
        server.clients[1].address = own;
        on_connection_closed(server, 1);
        on_connection_accepted(server, 4, row.guesser);
        view.rows.push_back(4);
        for (int passcode = 0; passcode < 20; ++passcode)
            deliver_from(4, "IAM ( FRA ) ( " + std::to_string(passcode) + " )");
        EXPECT_GE(server.powers[FRA].passcode_guesses.at(row.guesser).locked_until, fake_now + 1) << row.what;
        on_connection_accepted(server, 5, row.rightful);
        view.rows.push_back(5);
        EXPECT_EQ(deliver_from(5, "IAM ( FRA ) ( 1234 )").front().starts_with("YES"), row.taken) << row.what;
        // Once the guessing has stopped, the longest wait at most.
        fake_now += IAM_LONGEST_WAIT_SECONDS;
        if (!row.taken) {
            EXPECT_TRUE(deliver_from(5, "IAM ( FRA ) ( 1234 )").front().starts_with("YES")) << row.what;
        }
        TearDown();
    }
    SetUp();
}

// Guessers on 256 addresses, each trying the moment its IAM could be looked at: in two minutes the
// server checks no more passcodes than from one address.
TEST_F(ReclaimTest, ManyAddressesCheckNoMorePasscodesThanOne) {
    on_connection_closed(server, 1);
    int checked_by_count = 0;
    for (int addresses : {1, 256}) {
        server.powers[FRA].all_guesses = PasscodeGuesses{};
        server.powers[FRA].passcode_guesses.clear();
        const std::time_t start = fake_now;
        int sent_iams = 0;
        for (int id = 10; id < 10 + addresses; ++id)
            on_connection_accepted(server, id, 0x0A00007Fu + (static_cast<std::uint32_t>(id) << 24));
        close_logs();
        reset_logs(log_dir);
        while (fake_now < start + 120) {
            for (int id = 10; id < 10 + addresses; ++id) {
                deliver(dm(msg("IAM ( FRA ) ( " + std::to_string(2000 + sent_iams % 100) + " )")), id);
                ++sent_iams;
            }
            ++fake_now;
        }
        // Every refusal has its line, or is counted in the summary of the clients' lines left out (the
        // end writes the last).
        close_logs();
        const std::string errors = read_log(ERROR_LOG_FILE);
        int refused = left_out_of(errors);
        for (std::size_t at = errors.find("IAM refused"); at != std::string::npos;
             at = errors.find("IAM refused", at + 1)) {
            ++refused;
        }
        reset_logs(log_dir);
        const int checked = sent_iams - refused;
        for (int id = 10; id < 10 + addresses; ++id) on_connection_closed(server, id);
        if (addresses == 1) checked_by_count = checked;
        EXPECT_LE(checked, checked_by_count) << addresses << " addresses";
        EXPECT_GE(checked, 8) << addresses << " addresses";
    }
}

// A stranger sends IAM for a departed power with every passcode in turn, 100 a second: nothing but
// REJ, each refusal while the power waits is an error line (at most so many a second), and the rightful player, refused while
// the attack runs, is back in once the longest wait has passed after the attack's end.
TEST_F(ReclaimTest, APasscodeSweepFailsAndTheRightfulPlayerGetsBackInAfterIt) {
    on_connection_closed(server, 1);
    on_connection_accepted(server, 4);
    view.rows.push_back(4);
    close_logs();
    reset_logs(log_dir);
    int refused = 0;
    for (int passcode = 0; passcode < 8192; ++passcode) {
        if (passcode % 100 == 99) ++fake_now;
        const std::string iam = "IAM ( FRA ) ( " + std::to_string(passcode) + " )";
        refused += deliver_from(4, iam) == Texts{"REJ ( " + msg(iam).to_text() + ") "};
    }
    EXPECT_EQ(refused, 8192);
    EXPECT_EQ(server.powers[FRA].connection_id, -1);
    ++fake_now;
    flush_left_out_error_lines();
    const std::string errors = read_log(ERROR_LOG_FILE);
    const int wrong = server.powers[FRA].passcode_guesses.at(0).wrong_passcodes;
    EXPECT_GE(wrong, IAM_FREE_WRONG_PASSCODES + 6);  // the waits reached the longest
    int lines = 0;
    for (std::size_t at = errors.find("IAM refused: FRA "); at != std::string::npos;
         at = errors.find("IAM refused: FRA ", at + 1)) {
        ++lines;
    }
    // At most the address's burst and then its rate; the rest are told by the summary.
    const int left_out = left_out_of(errors);
    const double minutes = (8192 / 100 + 2) / 60.0;
    EXPECT_LE(lines, ERROR_LINE_ADDRESS_BURST + ERROR_LINES_PER_ADDRESS_PER_MINUTE * minutes + 1);
    EXPECT_EQ(lines + left_out, 8192 - wrong);
    EXPECT_NE(errors.find("IAM refused: FRA waits "), std::string::npos) << errors.substr(0, 300);

    on_connection_accepted(server, 5);
    EXPECT_EQ(deliver_from(5, "IAM ( FRA ) ( 1234 )"), Texts{"REJ ( IAM ( FRA ) ( 1234 ) ) "});
    fake_now += IAM_LONGEST_WAIT_SECONDS;
    EXPECT_EQ(deliver_from(5, "IAM ( FRA ) ( 1234 )").front(), "YES ( IAM ( FRA ) ( 1234 ) ) ");
    EXPECT_EQ(server.powers[FRA].passcode_guesses.size(), 0u);

    // The count starts afresh: after the next departure two wrong passcodes cost nothing again.
    on_connection_closed(server, 5);
    on_connection_accepted(server, 6);
    EXPECT_EQ(deliver_from(6, "IAM ( FRA ) ( 1 )"), Texts{"REJ ( IAM ( FRA ) ( 1 ) ) "});
    EXPECT_EQ(deliver_from(6, "IAM ( FRA ) ( 2 )"), Texts{"REJ ( IAM ( FRA ) ( 2 ) ) "});
    EXPECT_EQ(deliver_from(6, "IAM ( FRA ) ( 1234 )").front(), "YES ( IAM ( FRA ) ( 1234 ) ) ");
}

}  // namespace
}  // namespace arbitrix::test

namespace arbitrix::test {
namespace {

TEST(IamWaitTest, FreeTriesThenADoublingWaitUpToTheLongest) {
    const std::vector<std::pair<int, int>> cases = {
        {1, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 4}, {6, 8}, {7, 16}, {8, 32}, {9, 32}, {8192, 32},
    };
    for (const auto& [wrong, wait] : cases) EXPECT_EQ(iam_wait_seconds(wrong), wait) << wrong << " wrong";
}

// An attacker who tries the next passcode the moment the power takes IAM again: the time it needs to
// reach the passcode half way through the 8192 (the expected guess), with the server's own clock of
// whole seconds, each try made at the last moment of a second (the least wait the clock allows).
TEST(IamWaitTest, AnExpectedGuessTakesAtLeastADay) {
    double elapsed = 0;
    for (int wrong = 1; wrong <= 8192 / 2; ++wrong) {
        const int wait = iam_wait_seconds(wrong);
        elapsed += wait > 0 ? wait - 1 : 0;
    }
    EXPECT_GE(elapsed, 24.0 * 3600);
}

}  // namespace
}  // namespace arbitrix::test
