#include "connections.h"
#include "relays.h"

#include <map>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "commands.h"
#include "intake.h"
#include "logs.h"
#include "outgoing.h"

namespace arbitrix::test {
namespace {

std::int64_t fake_ms = 5'000'000;
std::int64_t fake_milliseconds() { return fake_ms; }
// What the fake library holds back for each connection (its socket would not take it), and what the
// server has handed over to it besides, not written yet.
std::map<std::int32_t, std::uint64_t> held;
std::map<std::int32_t, std::uint64_t> handed;
std::uint64_t fake_library_held_bytes(std::int32_t connection_id) {
    return held[connection_id] + handed[connection_id];
}
std::uint64_t fake_blocked_bytes(std::int32_t connection_id) { return held[connection_id]; }
// How long the oldest byte the fake library holds for each connection has waited.
std::map<std::int32_t, std::uint32_t> age;
std::uint32_t fake_queued_age_ms(std::int32_t connection_id) { return age[connection_id]; }

const Token POWERS[] = {AUS, ENG, FRA, GER, ITA, RUS, TUR};
const char* const POWER_NAMES[] = {"AUS", "ENG", "FRA", "GER", "ITA", "RUS", "TUR"};

class RelayTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        server_env().milliseconds = fake_milliseconds;
        server_env().library_held_bytes = fake_library_held_bytes;
        server_env().blocked_bytes = fake_blocked_bytes;
        server_env().queued_age_ms = fake_queued_age_ms;
        fake_ms = 5'000'000;
        held.clear();
        handed.clear();
        age.clear();
    }
    // Seven players holding the powers (ids 1 to 7, all on one address) in a running game at press
    // level 8000, and observers 8 to 7 + observers.
    void game_with(int observers) {
        server.game_running = true;
        server.settings.press_level = 8000;
        server.settings.allow_admin_messages = true;
        for (int i = 0; i < 7; ++i) {
            ClientRecord& c = add_client(i + 1, true, true);
            c.power = POWERS[i];
            c.name = "P";
            c.name += std::to_string(i + 1);
            c.address = 0x0100007F;
            c.serial = static_cast<std::uint64_t>(i + 1);
            server.powers[POWERS[i]].connection_id = i + 1;
        }
        for (int id = 8; id < 8 + observers; ++id) {
            ClientRecord& c = add_client(id, true, false);
            c.name = "Observer";
            c.serial = static_cast<std::uint64_t>(id);
        }
    }
    int count_to(int id, const std::string& head) {
        int n = 0;
        for (const std::string& text : sent_to(id)) n += text.rfind(head, 0) == 0;
        return n;
    }
};

// Without a recipient short of room there is no limit on press: seven players on one machine, each
// sending bursts to the six others, get YES for every SND and every recipient gets every FRM.
TEST_F(RelayTest, PressBetweenPlayersOnOneAddressIsNeverRefusedWithoutPressure) {
    game_with(0);
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 7; ++i) {
            std::string to;
            for (int j = 0; j < 7; ++j) {
                if (j != i) to += std::string(to.empty() ? "" : " ") + POWER_NAMES[j];
            }
            dispatch_command(msg("SND ( " + to + " ) ( PRP ( PCE ( AUS ENG ) ) )"), i + 1);
        }
        fake_ms += 10;
    }
    for (int id = 1; id <= 7; ++id) {
        EXPECT_EQ(count_to(id, "YES ( SND"), 50) << id;
        EXPECT_EQ(count_to(id, "REJ"), 0) << id;
        EXPECT_EQ(count_to(id, "FRM"), 6 * 50) << id;
    }
}

// A recipient that reads what it is sent is never short, however much the server has just handed over
// for it (a burst of one intake batch, a step's held sends): bursts of long admin messages and press
// from one client reach all six others, and the status lines too.
TEST_F(RelayTest, WhatTheServerHasJustHandedOverIsNoRecipientsPressure) {
    game_with(0);
    server.settings.server_admin_messages = true;
    for (int id = 1; id <= 7; ++id) handed[id] = 4 * RELAY_QUEUE_LIMIT_BYTES;
    // head, then a text of the given length, then its closing
    const auto with_text = [](std::string head, std::size_t chars) {
        head.append(chars, 'a');
        head.append("' )");
        return head;
    };
    for (int i = 0; i < 10; ++i) dispatch_command(msg(with_text("ADM ( 'P1' ) ( '", 8000)), 1);
    for (int i = 0; i < 3; ++i) dispatch_command(msg(with_text("ADM ( 'P1' ) ( '", 32000)), 1);
    for (int i = 0; i < 10; ++i) dispatch_command(msg(with_text("SND ( ENG FRA GER ITA RUS TUR ) ( '", 8000)), 1);
    admin_status(server, "P1 has news. ", server.clients[1].serial);
    EXPECT_EQ(count_to(1, "REJ"), 0);
    EXPECT_EQ(count_to(1, "YES ( SND"), 10);
    for (int id = 1; id <= 7; ++id) {
        EXPECT_EQ(count_to(id, "ADM"), 14) << id;
        EXPECT_EQ(count_to(id, "FRM"), id == 1 ? 0 : 10) << id;
    }
    EXPECT_EQ(read_log(ERROR_LOG_FILE).find("Relay to connection"), std::string::npos);
}

// Above the high-water mark a recipient refuses the senders that filled it most first, the others
// while it has room, and everybody at the limit; below the mark every relay goes.
TEST_F(RelayTest, ARecipientShortOfRoomRefusesTheSendersThatFilledItMost) {
    add_client(1, true, false);
    struct Row {
        const char* what;
        std::uint64_t queued;
        bool heavy;  // the sender that sent it most
        bool light;  // one that sent it a little
    };
    const std::vector<Row> rows = {
        {"empty", 0, true, true},
        {"just below the mark", RELAY_HIGH_WATER_BYTES - 2000, true, true},
        {"just above the mark", RELAY_HIGH_WATER_BYTES + 1000, false, true},
        {"half way to the limit", (RELAY_HIGH_WATER_BYTES + RELAY_QUEUE_LIMIT_BYTES) / 2, false, true},
        {"at the limit", RELAY_QUEUE_LIMIT_BYTES, false, false},
    };
    for (const Row& row : rows) {
        server.clients[1].relays = RelayShares{};
        held[1] = 0;
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(relay_accepted(1, 10, 1000));
        ASSERT_TRUE(relay_accepted(1, 20, 100));
        held[1] = row.queued;
        EXPECT_EQ(relay_accepted(1, 10, 1000), row.heavy) << row.what;
        EXPECT_EQ(relay_accepted(1, 20, 100), row.light) << row.what;
        // A sender never seen is the lightest of all.
        EXPECT_EQ(relay_accepted(1, 30, 100), row.light) << row.what;
    }
    // A recipient that holds no more than the mark takes the largest message there is, from anybody.
    for (const std::uint64_t queued : {std::uint64_t{0}, RELAY_HIGH_WATER_BYTES}) {
        server.clients[1].relays = RelayShares{};
        held[1] = queued;
        EXPECT_TRUE(relay_accepted(1, 50, 4 + 2 * 32767)) << "holding " << queued;
        EXPECT_TRUE(relay_accepted(1, 50, 4 + 2 * 32767)) << "holding " << queued << ", again";
    }
    // Shares halve with time: the heavy sender, quiet for a minute, is as light as anybody.
    fake_ms += 60'000;
    held[1] = 0;
    ASSERT_TRUE(relay_accepted(1, 40, 5000));
    held[1] = RELAY_HIGH_WATER_BYTES + 1000;
    EXPECT_TRUE(relay_accepted(1, 10, 100));
    EXPECT_FALSE(relay_accepted(1, 40, 100));
    EXPECT_NE(read_log(ERROR_LOG_FILE).find("Relay to connection 1 refused: "), std::string::npos);
}

// A recipient is short when its bytes wait, whatever its socket holds this instant: while its oldest
// unwritten byte is no older than the wait it takes everything, however much it is handed at once;
// past it the sender that filled it most is refused first, the others while its bytes are younger
// than the limit, and at the limit everybody.
TEST_F(RelayTest, ARecipientWhoseBytesWaitRefusesTheSendersThatFilledItMost) {
    add_client(1, true, false);
    struct Row {
        const char* what;
        std::uint32_t age_ms;
        bool heavy;
        bool light;
    };
    const std::vector<Row> rows = {
        {"nothing waits", 0, true, true},
        {"a burst being drained", static_cast<std::uint32_t>(RELAY_WAIT_MS), true, true},
        {"just past the wait", static_cast<std::uint32_t>(RELAY_WAIT_MS) + 10, false, true},
        {"half way to the limit", static_cast<std::uint32_t>((RELAY_WAIT_MS + RELAY_WAIT_LIMIT_MS) / 2), false, true},
        {"at the limit", static_cast<std::uint32_t>(RELAY_WAIT_LIMIT_MS), false, false},
        {"a reader that stopped", 600'000, false, false},
    };
    for (const Row& row : rows) {
        server.clients[1].relays = RelayShares{};
        age[1] = 0;
        handed[1] = 0;
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(relay_accepted(1, 10, 1000));
        ASSERT_TRUE(relay_accepted(1, 20, 100));
        age[1] = row.age_ms;
        // What the library holds for it besides (not held back by its socket) is no pressure.
        handed[1] = 8 * RELAY_QUEUE_LIMIT_BYTES;
        EXPECT_EQ(relay_accepted(1, 10, 1000), row.heavy) << row.what;
        EXPECT_EQ(relay_accepted(1, 20, 100), row.light) << row.what;
        EXPECT_EQ(relay_accepted(1, 30, 100), row.light) << row.what;
    }
    EXPECT_NE(read_log(ERROR_LOG_FILE).find("Relay to connection 1 refused: its bytes waiting 2010 ms"),
              std::string::npos);
}

// A sender's share counts what its message makes every recipient receive: one message to six weighs
// more than three messages of the same size to the one recipient that is short.
TEST_F(RelayTest, ASendersShareCountsItsMessageToEveryRecipient) {
    game_with(0);
    const auto with_text = [](std::string head, std::size_t chars) {
        head.append(chars, 'p');
        head.append("' )");
        return head;
    };
    // Player 1 sends one long press to the six others; player 2 three to England alone.
    dispatch_command(msg(with_text("SND ( ENG FRA GER ITA RUS TUR ) ( '", 1000)), 1);
    for (int i = 0; i < 3; ++i) dispatch_command(msg(with_text("SND ( ENG ) ( '", 1000)), 3);
    age[2] = static_cast<std::uint32_t>(RELAY_WAIT_MS) + 100;
    sent().clear();
    dispatch_command(msg(with_text("SND ( ENG ) ( '", 1000)), 1);
    dispatch_command(msg(with_text("SND ( ENG ) ( '", 1000)), 3);
    EXPECT_EQ(count_to(1, "REJ ( SND"), 1);
    EXPECT_EQ(count_to(3, "YES ( SND"), 1);
    EXPECT_EQ(count_to(2, "FRM"), 1);
}

// While every message is logged, a sender pays the trace of every copy its relays make, and their
// message-log lines, from its traced intake budget: a sender of long admin messages or press to six
// others is closed once it has made the server write more than the budget allows, nothing more of it
// relayed, while a player that sends the same press to one power a second goes on. Without the log
// nothing is counted.
TEST_F(RelayTest, WhileEveryMessageIsLoggedASenderPaysForEveryCopyItsRelaysMake) {
    const auto with_text = [](std::string head, std::size_t chars) {
        head.append(chars, 'a');
        head.append("' )");
        return head;
    };
    struct Row {
        const char* what;
        std::string message;
        std::string head;       // of what each recipient is told
        std::size_t copies;     // recipients
        std::size_t log_lines;  // message-log lines of one relay
    };
    const std::vector<Row> rows = {
        {"admin messages", with_text("ADM ( 'P1' ) ( '", 1000), "ADM", 8, 1},
        {"press to six", with_text("SND ( ENG FRA GER ITA RUS TUR ) ( '", 1000), "FRM ( AUS", 6, 6},
    };
    for (const Row& row : rows) {
        TearDown();
        SetUp();
        game_with(1);
        server.settings.log_all_messages = true;
        const std::size_t bytes = row.head == "ADM" ? build_dm(msg(row.message)).size()
                                                    : build_dm(msg("FRM ( AUS ) " + row.message.substr(4))).size();
        int relayed = 0;
        int ticks = 0;
        for (; server.clients.count(1) != 0 && ticks < 1000; ++ticks) {
            dispatch_command(msg(row.message), 1);
            relayed += server.clients.count(1) != 0;
            if (ticks % 10 == 0) dispatch_command(msg(with_text("SND ( ENG ) ( '", 1000)), 3);
            fake_ms += 100;
        }
        EXPECT_EQ(server.clients.count(1), 0u) << row.what;
        EXPECT_EQ(server.clients.count(3), 1u) << row.what;
        const double cost = static_cast<double>(bytes * (row.copies + row.log_lines));
        EXPECT_NEAR(relayed * cost, TRACED_INTAKE_BYTE_BURST + TRACED_INTAKE_BYTES_PER_SECOND * ticks / 10.0, 2 * cost)
            << row.what;
        EXPECT_EQ(count_to(2, row.head), relayed) << row.what << ": nothing more relayed";
        EXPECT_NE(read_log(ERROR_LOG_FILE)
                      .find("Connection 1 closed: more than its traced intake budget of bytes per "
                            "second"),
                  std::string::npos)
            << row.what;
    }
    TearDown();
    SetUp();
    game_with(1);
    for (int i = 0; i < 300; ++i) dispatch_command(msg(rows[0].message), 1);
    EXPECT_EQ(server.clients.count(1), 1u) << "without the log";
    EXPECT_EQ(count_to(2, "ADM"), 300);
}

// A refused relay: SND and ADM get REJ ( the message ) and nobody gets them; a status line about the
// sender is not sent to the recipient short of room, and is sent to the others.
TEST_F(RelayTest, RefusedRelaysGetRejAndStatusLinesLeaveOutTheFullRecipient) {
    game_with(2);
    server.settings.server_admin_messages = true;
    // Observer 9 is slow, and player 7 has filled it.
    for (int i = 0; i < 50; ++i) dispatch_command(msg("ADM ( 'P7' ) ( 'filling' )"), 7);
    held[9] = RELAY_HIGH_WATER_BYTES + 10'000;
    sent().clear();
    dispatch_command(msg("ADM ( 'P7' ) ( 'more' )"), 7);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(dm_text(sent()[0]), "REJ ( ADM ( 'P7' ) ( 'more' ) ) ");
    // Another player's admin message and press still go, to all.
    sent().clear();
    dispatch_command(msg("ADM ( 'P1' ) ( 'hello' )"), 1);
    EXPECT_EQ(count_to(9, "ADM"), 1);
    EXPECT_EQ(count_to(8, "ADM"), 1);
    sent().clear();
    dispatch_command(msg("SND ( ENG ) ( PRP ( PCE ( AUS ENG ) ) )"), 1);
    EXPECT_EQ(count_to(2, "FRM"), 1);
    // A status line about player 7 reaches everybody but observer 9.
    sent().clear();
    admin_status(server, "P7 has news. ", server.clients[7].serial);
    EXPECT_EQ(count_to(9, "ADM"), 0);
    EXPECT_EQ(count_to(8, "ADM"), 1);
    EXPECT_EQ(count_to(1, "ADM"), 1);
    // Once drained, everything goes to it again.
    held[9] = 0;
    sent().clear();
    dispatch_command(msg("ADM ( 'P7' ) ( 'drained' )"), 7);
    EXPECT_EQ(count_to(9, "ADM"), 1);
}

// What a slow recipient is relayed stops short of the library's limit whatever the number of senders:
// hundreds of fresh senders (each a new serial) sending large admin messages while the recipient
// drains nothing.
TEST_F(RelayTest, ManyFreshSendersNeverFillASlowRecipientPastTheLimit) {
    add_client(1, true, false);
    constexpr std::size_t BYTES = 65000;
    std::uint64_t relayed = 0;
    for (std::uint64_t sender = 100; sender < 600; ++sender) {
        for (int i = 0; i < 16; ++i) {
            if (relay_accepted(1, sender, BYTES)) {
                held[1] += BYTES;
                relayed += BYTES;
            }
        }
        fake_ms += 20;
    }
    EXPECT_LE(held[1], RELAY_QUEUE_LIMIT_BYTES);
    EXPECT_GE(relayed, RELAY_HIGH_WATER_BYTES);
    EXPECT_LE(server.clients[1].relays.size(), RELAY_SHARE_SENDERS);
    // The shares that have decayed to nothing go when the next new sender comes.
    fake_ms += 600'000;
    held[1] = 0;
    EXPECT_TRUE(relay_accepted(1, 1000, BYTES));
    EXPECT_EQ(server.clients[1].relays.size(), 1u);
}

}  // namespace
}  // namespace arbitrix::test
