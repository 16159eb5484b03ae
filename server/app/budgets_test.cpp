/*
 * Tests the connection, slot, relay and intake budgets by driving the server through its
 * GUI-thread entry points, with SetUp installing a fake seconds clock, a fake millisecond counter
 * and a fake peer-address lookup. Clients are made either the way the library would make them
 * (accept delivers ACCEPTED and the IM bytes) or as records added straight as observers and
 * players. Each test then checks which connections are still open, which final messages and
 * replies were sent, and what reached errorlog.txt. Relay and intake expectations are derived from
 * the budget constants as burst plus rate times elapsed seconds, not written as fixed counts.
 */
#include "budgets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "app_test_support.h"
#include "commands.h"
#include "intake.h"
#include "logs.h"
#include "zrplink.h"

namespace arbitrix::test {
namespace {

// Seconds read through server.clock; tests move it forward to cross INTRODUCTION_SECONDS and
// RESERVED_SLOT_BAR_SECONDS, and SetUp puts it back so every table row starts at the same time.
std::time_t fake_now = 1'000'000;
std::time_t fake_clock() { return fake_now; }
// Milliseconds the relay and intake budgets refill by; advancing it 1000 gives an address
// RELAY_MESSAGES_PER_SECOND, that is 10, more messages.
std::int64_t fake_ms = 5'000'000;
std::int64_t fake_milliseconds() { return fake_ms; }

// inet_addr yields network byte order, the form commands.h gives for peer addresses.
std::uint32_t address_of(const char* dotted) { return ::inet_addr(dotted); }

// What the fake library tells of each accepted connection's peer.
std::map<std::int32_t, std::uint32_t> peers;
// operator[] makes an id never given a peer read as address 0.
std::uint32_t fake_peer_address(std::int32_t connection_id) { return peers[connection_id]; }

class BudgetTest : public AppTest {
protected:
    // powers_in_variant of 7 makes seven players needed before the game, which the observer-slot
    // arithmetic below relies on; clearing peers keeps one row's addresses from leaking into the
    // next.
    void SetUp() override {
        AppTest::SetUp();
        server.clock = fake_clock;
        server.milliseconds = fake_milliseconds;
        server.peer_address = fake_peer_address;
        server.powers_in_variant = 7;
        fake_now = 1'000'000;
        fake_ms = 5'000'000;
        peers.clear();
    }

    // The library accepts a connection from the address and the GUI thread handles it (and its IM).
    void accept(int id, const char* from) {
        // The peer is recorded before ACCEPTED so the admission check sees the address; the IM
        // bytes then end the handshake and start the introduction clock.
        peers[id] = address_of(from);
        deliver(local(ZRP_LOCAL_EVENT_ACCEPTED, 0), id);
        deliver(raw(ZRP_MSG_TYPE_IM, {0, 1, 0x6C, 0x29}), id);
    }
    // A closed connection loses its record at once, before any close report from the library.
    bool open(int id) const { return server.clients.count(id) != 0; }
    // The final messages sent, by connection id.
    std::vector<int> final_messages() {
        std::vector<int> ids;
        // A final message is recognised by its first byte being the FM message type.
        for (const SentMessage& s : sent()) {
            if (!s.bytes.empty() && s.bytes[0] == ZRP_MSG_TYPE_FM) ids.push_back(s.conn_id);
        }
        return ids;
    }
    // Clients that introduced themselves: n observers (ids from first) from the address.
    void observers(int first, int n, const char* from) {
        // Added as records directly, with no handshake, so they never count as connections not yet
        // introduced.
        for (int id = first; id < first + n; ++id) {
            ClientRecord& c = add_client(id, true, false);
            c.name = "Observer";
            c.address = address_of(from);
        }
    }
    void players(int first, int n, const char* from) {
        for (int id = first; id < first + n; ++id) add_client(id, true, true).address = address_of(from);
    }
    std::string errors() const { return read_log(ERROR_LOG_FILE); }
};

// Worked case for the last row: sixteen connections split eight and eight between two addresses
// hit neither address's limit, so only the limit in all refuses the newcomer.
TEST_F(BudgetTest, ConnectionsNotIntroducedArelimitedPerAddressAndInAll) {
    struct Row {
        const char* what;
        std::vector<const char*> waiting;  // the addresses of connections not introduced yet
        const char* newcomer;
        bool admitted;
    };
    // Exactly UNINTRODUCED_PER_ADDRESS connections, so the address is full but not over.
    const std::vector<const char*> eight_here(UNINTRODUCED_PER_ADDRESS, "127.0.0.2");
    std::vector<const char*> sixteen;
    for (int i = 0; i < UNINTRODUCED_IN_ALL; ++i) sixteen.push_back(i % 2 ? "127.0.0.3" : "127.0.0.4");
    const std::vector<Row> rows = {
        {"the first", {}, "127.0.0.2", true},
        {"one below the address's limit", std::vector<const char*>(UNINTRODUCED_PER_ADDRESS - 1, "127.0.0.2"),
         "127.0.0.2", true},
        {"past the address's limit", eight_here, "127.0.0.2", false},
        {"another address beside a full one", eight_here, "127.0.0.5", true},
        {"past the limit in all", sixteen, "127.0.0.5", false},
    };
    for (const Row& row : rows) {
        // Each row needs fresh server state and a fresh clock.
        SetUp();
        int id = 1;
        for (const char* from : row.waiting) accept(id++, from);
        // Cleared so only the newcomer's final message is compared.
        sent().clear();
        accept(id, row.newcomer);
        EXPECT_EQ(open(id), row.admitted) << row.what;
        EXPECT_EQ(final_messages(), row.admitted ? std::vector<int>{} : std::vector<int>{id}) << row.what;
        // Both limits write a line starting "more than", so this one check serves either refusal.
        EXPECT_EQ(errors().find("Connection " + std::to_string(id) + " closed: more than") != std::string::npos,
                  !row.admitted)
            << row.what << ": " << errors();
        // Those before it stay.
        for (int before = 1; before < id; ++before) EXPECT_TRUE(open(before)) << row.what;
        TearDown();
    }
    // The fixture's own TearDown runs after the test and needs live state to tear down.
    SetUp();
}

TEST_F(BudgetTest, IntroducedConnectionsDoNotCountAgainstTheLimits) {
    // Thirty introduced clients from one address, far past its limit of 8, still leave room for a
    // new connection from it.
    observers(1, 30, "127.0.0.2");
    accept(31, "127.0.0.2");
    EXPECT_TRUE(open(31));
}

// The handshake ends 10 s after the accept, so connection 1 is closed 30 s after its IM, 40 s
// after its accept; connection 2 survives because OBS introduced it.
TEST_F(BudgetTest, ConnectionThatDoesNotIntroduceItselfIsClosedThirtySecondsAfterItsHandshake) {
    peers[1] = address_of("127.0.0.2");
    deliver(local(ZRP_LOCAL_EVENT_ACCEPTED, 0), 1);
    fake_now += 10;  // the handshake takes its time; the time to introduce itself runs from its end
    deliver(raw(ZRP_MSG_TYPE_IM, {0, 1, 0x6C, 0x29}), 1);
    accept(2, "127.0.0.2");
    deliver(dm(msg("OBS")), 2);
    fake_now += INTRODUCTION_SECONDS - 1;
    // At 29 s it stays; at exactly 30 s it goes, so the deadline is reached at equality.
    close_late_introductions();
    EXPECT_TRUE(open(1));
    fake_now += 1;
    sent().clear();
    close_late_introductions();
    EXPECT_FALSE(open(1));
    EXPECT_TRUE(open(2));
    EXPECT_EQ(final_messages(), std::vector<int>{1});
    EXPECT_NE(errors().find("Connection 1 closed: not introduced within 30 s\n"), std::string::npos) << errors();
    // Nothing more of it is heard, its close report included; its slot's next connection is.
    deliver(dm(msg("NME ( 'late' ) ( 'v' )")), 1);
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 1);
    EXPECT_FALSE(open(1));
    EXPECT_EQ(errors().find("Connection closed without being open"), std::string::npos) << errors();
    accept(1, "127.0.0.2");
    EXPECT_TRUE(open(1));
}

TEST_F(BudgetTest, ConnectionAlreadyClosedByTheLibraryIsLeftToItsCloseReport) {
    accept(1, "127.0.0.2");
    fake_now += INTRODUCTION_SECONDS;
    // The library reported the close, the GUI thread has not handled it yet.
    on_network_message(local(ZRP_LOCAL_EVENT_CLOSE, 0).data(), ZRP_LM_SIZE, 1, 0);
    sent().clear();
    // Run twice to show neither pass sends an FM, since the library already reported the close.
    close_late_introductions();
    close_late_introductions();
    EXPECT_EQ(final_messages(), std::vector<int>{});
    // Handling the queued close report is what ends the record.
    on_queued_messages();
    EXPECT_FALSE(open(1));
    EXPECT_EQ(errors().find("Connection closed without being open"), std::string::npos) << errors();
}

// Rows add to at most 49: observers plus the newcomer, the players, and those still needed. Before
// the game the needed count is 7 less the players, never below 0; in the game it is the departed
// powers. Example: 42 + 1 + 0 + 7 = 50 refuses, 41 + 1 + 0 + 7 = 49 fits, 38 + 1 + 9 + 0 = 48
// fits, and in the game 42 + 1 + 6 + 1 = 50 refuses.
TEST_F(BudgetTest, ObserversNeverTakeTheSlotsPlayersStillNeed) {
    struct Row {
        const char* what;
        int observers;
        int players;
        bool running;
        int departed;  // powers of the running game whose players departed
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"before the game, all powers free: 42 observers fit", 41, 0, false, 0, true},
        {"before the game, the 43rd observer would take a power's slot", 42, 0, false, 0, false},
        {"before the game, three players in", 41, 3, false, 0, true},
        {"before the game, more players than powers", 38, 9, false, 0, true},
        {"before the game, more players than powers, the last slot", 39, 9, false, 0, true},
        {"in the game, the slot of a departed power", 42, 6, true, 1, false},
        {"in the game, one power departed, room beside its slot", 41, 6, true, 1, true},
        {"in the game, nobody departed", 41, 7, true, 0, true},
    };
    for (const Row& row : rows) {
        SetUp();
        observers(1, row.observers, "127.0.0.2");
        players(100, row.players, "127.0.0.3");
        if (row.running) {
            server.game_running = true;
            const Token powers[] = {AUS, ENG, FRA, GER, ITA, RUS, TUR};
            for (int i = 0; i < 7; ++i) {
                // Departed powers get negative ids, the rest point at player ids from 100; with
                // one departed, AUS is -1 and ENG to TUR are 100 to 105.
                server.powers[powers[i]].connection_id = i < row.departed ? -1 - i : 100 + i - row.departed;
            }
        }
        accept(60, "127.0.0.2");
        sent().clear();
        deliver(dm(msg("OBS")), 60);
        ASSERT_FALSE(sent().empty()) << row.what;
        EXPECT_EQ(dm_text(sent().front()), row.admitted ? "YES ( OBS ) " : "REJ ( OBS ) ") << row.what;
        TearDown();
    }
    SetUp();
}

TEST_F(BudgetTest, AddressWhoseConnectionHeldAKeptSlotUnintroducedIsBarredFromThem) {
    // A game with one departed power, 41 observers and six players: the 49th slot is kept for it.
    server.game_running = true;
    server.powers[FRA].connection_id = -1;
    // The departed power's own record, under a negative id, as the in-game rows set up.
    add_client(-1, true, true).power = FRA;
    observers(1, 42, "127.0.0.2");
    players(43, 6, "127.0.0.3");
    // 42 observers plus 6 players fill 48 slots, so the newcomer from the observers' address gets
    // the one slot kept for FRA.
    accept(49, "127.0.0.2");  // the attacker takes the kept slot and says nothing
    EXPECT_TRUE(open(49));
    EXPECT_TRUE(server.clients[49].reserved_slot);
    fake_now += INTRODUCTION_SECONDS;
    close_late_introductions();
    EXPECT_FALSE(open(49));
    // The close report ends the record, and that end without introduction is what bars 127.0.0.2.
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 49);
    // It comes straight back: refused, and barred again from now.
    fake_now += RESERVED_SLOT_BAR_SECONDS - 1;
    accept(49, "127.0.0.2");
    EXPECT_FALSE(open(49));
    EXPECT_NE(errors().find("Connection 49 closed: its address may take no slot kept for a player for now"),
              std::string::npos)
        << errors();
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 49);
    // The rightful player from another address gets the slot and takes the power back.
    accept(49, "127.0.0.9");
    EXPECT_TRUE(open(49));
    server.powers[FRA].passcode = 77;
    sent().clear();
    deliver(dm(msg("IAM ( FRA ) ( 77 )")), 49);
    ASSERT_FALSE(sent().empty());
    // Reclaiming the power turns the connection into a player, so its slot is no longer marked as
    // kept.
    EXPECT_EQ(dm_text(sent().front()), "YES ( IAM ( FRA ) ( 77 ) ) ");
    EXPECT_EQ(server.clients[49].address, address_of("127.0.0.9"));
    EXPECT_FALSE(server.clients[49].reserved_slot);
    // The bar runs out a whole bar after the last refusal.
    fake_now += RESERVED_SLOT_BAR_SECONDS;
    server.powers[FRA].connection_id = -2;
    server.clients.erase(49);
    accept(49, "127.0.0.2");
    EXPECT_TRUE(open(49));
    EXPECT_TRUE(server.clients[49].reserved_slot);
}

TEST_F(BudgetTest, SlotsKeptForNeededPlayersTakeConnectionsFromOneAddressAtOnce) {
    // Seven players starting together on the observers' machine, none of them barred.
    observers(1, 42, "127.0.0.1");
    // 42 observers plus 7 newcomers fill 49 slots with seven powers still needed; seven stays
    // under the per-address limit and nothing has barred the address.
    for (int id = 43; id <= 49; ++id) accept(id, "127.0.0.1");
    for (int id = 43; id <= 49; ++id) {
        EXPECT_TRUE(open(id)) << id;
        EXPECT_TRUE(server.clients[id].reserved_slot) << id;
    }
}

TEST_F(BudgetTest, RelayBudgetTable) {
    struct Row {
        const char* what;
        std::size_t bytes;
        std::size_t recipients;
        std::int64_t every_ms;  // between messages
        int sent;
    };
    // Worked rows: 150 at once stop at the burst of 100; 500 every 100 ms over 49.9 s allow 100 +
    // 499 = 599, so all pass; 60000 bytes times 48 recipients is 2,880,000, over the 1,048,576
    // byte burst, so none pass; 2000 times 48 every second over 99 s allows 7,536,640 / 96,000,
    // floored to 78.
    const std::vector<Row> rows = {
        {"a burst of small messages", 40, 8, 0, 150},      {"small messages at the rate", 40, 8, 100, 500},
        {"small messages above the rate", 40, 8, 50, 400}, {"large messages to many", 60000, 48, 0, 10},
        {"one megabyte in a burst", 20000, 48, 0, 10},     {"bytes at the rate", 1000, 48, 1000, 50},
        {"bytes above the rate", 2000, 48, 1000, 100},
    };
    for (const Row& row : rows) {
        SetUp();
        int relayed = 0;
        for (int i = 0; i < row.sent; ++i) {
            if (i > 0) fake_ms += row.every_ms;
            // Each true adds one, so relayed counts the messages the budget let through.
            relayed += spend_relay_budget(7, row.bytes, row.recipients);
        }
        // Another address has its own.
        EXPECT_TRUE(spend_relay_budget(8, 40, 8)) << row.what;
        // What the two buckets let through over the time the messages took.
        const double seconds = static_cast<double>(row.every_ms) * (row.sent - 1) / 1000.0;
        const double cost = static_cast<double>(row.bytes * row.recipients);
        const double by_messages = RELAY_MESSAGE_BURST + RELAY_MESSAGES_PER_SECOND * seconds;
        const double by_bytes = std::floor((RELAY_BYTE_BURST + RELAY_BYTES_PER_SECOND * seconds) / cost);
        const double expected = std::min({static_cast<double>(row.sent), by_messages, by_bytes});
        // A tolerance of one absorbs refill rounding between the test's formula and the server's.
        EXPECT_NEAR(relayed, expected, 1.0) << row.what;
        TearDown();
    }
    SetUp();
}

TEST_F(BudgetTest, AdminMessagesPastTheBudgetGetRejAndReachNobody) {
    server.settings.allow_admin_messages = true;
    // With the sender, 21 introduced clients, so a relayed ADM shows as 21 sent messages and a
    // refused one as its single REJ.
    observers(1, 20, "127.0.0.2");
    accept(21, "127.0.0.3");
    deliver(dm(msg("OBS")), 21);
    int relayed = 0;
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        sent().clear();
        deliver(dm(msg("ADM ( 'Observer' ) ( 'hello' )")), 21);
        ASSERT_FALSE(sent().empty());
        if (dm_text(sent().front()).starts_with("REJ")) {
            ++refused;
            EXPECT_EQ(sent().size(), 1u);
        } else {
            ++relayed;
            EXPECT_EQ(sent().size(), 21u);
        }
    }
    EXPECT_EQ(relayed, static_cast<int>(RELAY_MESSAGE_BURST));
    EXPECT_EQ(refused, 300 - relayed);
    // One second refills 10 messages, enough for the next ADM to be relayed.
    fake_ms += 1000;
    sent().clear();
    deliver(dm(msg("ADM ( 'Observer' ) ( 'hello' )")), 21);
    EXPECT_EQ(sent().size(), 21u);
}

TEST_F(BudgetTest, PressPastTheBudgetGetsRej) {
    server.game_running = true;
    const Token powers[] = {AUS, ENG, FRA, GER, ITA, RUS, TUR};
    for (int i = 0; i < 7; ++i) {
        add_client(i + 1, true, true).power = powers[i];
        server.clients[i + 1].address = address_of("127.0.0.2");
        server.powers[powers[i]].connection_id = i + 1;
    }
    server.settings.press_level = 8000;
    int relayed = 0;
    for (int i = 0; i < 200; ++i) {
        sent().clear();
        dispatch_command(msg("SND ( AUS ENG FRA GER ITA RUS ) ( 'peace' )"), 7);
        // A refusal is a single REJ, so more than one sent message means the press was relayed.
        relayed += sent().size() > 1;
    }
    EXPECT_EQ(relayed, static_cast<int>(RELAY_MESSAGE_BURST));
}

TEST_F(BudgetTest, NamesAndVersionsPastTheirBoundsAreRefused) {
    struct Row {
        std::size_t name;
        std::size_t version;
        bool accepted;
    };
    // Exactly at both bounds is accepted; one character over either, or a name of 16000, is
    // refused and leaves the client not a player.
    for (const Row& row : std::vector<Row>{{MAX_NAME_CHARS, MAX_VERSION_CHARS, true},
                                           {MAX_NAME_CHARS + 1, 1, false},
                                           {1, MAX_VERSION_CHARS + 1, false},
                                           {16000, 1, false}}) {
        SetUp();
        accept(1, "127.0.0.2");
        sent().clear();
        const std::string nme =
            "NME ( '" + std::string(row.name, 'n') + "' ) ( '" + std::string(row.version, 'v') + "' )";
        deliver(dm(msg(nme)), 1);
        ASSERT_FALSE(sent().empty());
        EXPECT_EQ(dm_text(sent().front()).starts_with("YES"), row.accepted) << row.name << " " << row.version;
        EXPECT_EQ(server.clients[1].player, row.accepted);
        TearDown();
    }
    SetUp();
}

TEST_F(BudgetTest, MapAcceptedAgainTellsNobodyAgain) {
    server.settings.server_admin_messages = true;
    server.settings.variant_name = "STANDARD";
    observers(1, 5, "127.0.0.2");
    accept(6, "127.0.0.3");
    deliver(dm(msg("NME ( 'Alpha' ) ( '1' )")), 6);
    int lines = 0;
    for (int i = 0; i < 50; ++i) {
        sent().clear();
        deliver(dm(msg("YES ( MAP ( 'STANDARD' ) )")), 6);
        // The "has connected" status line goes out once, to the five observers and the player,
        // however often the map is accepted again.
        for (const SentMessage& s : sent()) lines += dm_text(s).find("has connected") != std::string::npos;
    }
    EXPECT_EQ(lines, 6);  // once, to the five observers and the player
}

TEST_F(BudgetTest, TracedIntakeCutsOffAConnectionPastItsBytesPerSecond) {
    server.settings.log_all_messages = true;
    accept(1, "127.0.0.2");
    accept(2, "127.0.0.3");
    deliver(dm(msg("OBS")), 1);
    deliver(dm(msg("OBS")), 2);
    // The content is not acted on beyond an error line; only its size is what the intake budget
    // counts.
    const std::vector<std::uint8_t> large = dm(msg("REJ ( MAP ( '" + std::string(30000, 'a') + "' ) )"));
    int taken = 0;
    // At one large message per 100 ms the 256 KiB burst plus 32 KiB per second runs out after
    // roughly ten; the loop cap of 100 only guards against a budget that never cuts.
    while (open(1) && taken < 100) {
        deliver(large, 1);
        ++taken;
        // The other client at a real client's pace.
        deliver(dm(msg("MAP")), 2);
        fake_ms += 100;
    }
    EXPECT_FALSE(open(1));
    EXPECT_TRUE(open(2));
    const double seconds = taken / 10.0;
    EXPECT_NEAR(taken * static_cast<double>(large.size()),
                TRACED_INTAKE_BYTE_BURST + TRACED_INTAKE_BYTES_PER_SECOND * seconds,
                static_cast<double>(large.size()) * 1.5);
    EXPECT_NE(errors().find("Connection 1 cut off: more than its traced intake budget of bytes per second"),
              std::string::npos)
        << errors();
    // Without the log, nothing is counted.
    server.settings.log_all_messages = false;
    accept(3, "127.0.0.2");
    // With logging off the budget is not spent, so 100 large messages leave connection 3 open.
    for (int i = 0; i < 100; ++i) deliver(large, 3);
    EXPECT_TRUE(open(3));
}

}  // namespace
}  // namespace arbitrix::test
