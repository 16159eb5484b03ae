#include "slots.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "app_test_support.h"
#include "commands.h"
#include "intake.h"
#include "logs.h"
#include "server_tick.h"
#include "zrplink.h"

namespace arbitrix::test {
namespace {

std::time_t fake_now = 1'000'000;
std::time_t fake_clock() { return fake_now; }
std::int64_t fake_ms = 5'000'000;
std::int64_t fake_milliseconds() { return fake_ms; }

std::uint32_t address_of(const char* dotted) { return ::inet_addr(dotted); }

// What the fake library tells of each accepted connection's peer.
std::map<std::int32_t, std::uint32_t> peers;
std::uint32_t fake_peer_address(std::int32_t connection_id) { return peers[connection_id]; }
// Whether the fake library has a connection waiting for a slot: one waits unless a test says otherwise.
int waiting = 1;
int fake_connections_waiting() { return waiting; }

class BudgetTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        server_env().clock = fake_clock;
        server_env().milliseconds = fake_milliseconds;
        server_env().peer_address = fake_peer_address;
        server_env().connections_waiting = fake_connections_waiting;
        waiting = 1;
        server.powers_in_variant = 7;
        fake_now = 1'000'000;
        fake_ms = 5'000'000;
        peers.clear();
    }

    // The library accepts a connection from the address and the GUI thread handles it (and its IM).
    void accept(int id, const char* from) {
        peers[id] = address_of(from);
        deliver(local(ZRP_LOCAL_EVENT_ACCEPTED, 0), id);
        deliver(raw(ZRP_MSG_TYPE_IM, {0, 1, 0x6C, 0x29}), id);
    }
    bool open(int id) const { return server.clients.count(id) != 0; }
    // The final messages sent, by connection id.
    std::vector<int> final_messages() {
        std::vector<int> ids;
        for (const SentMessage& s : sent()) {
            if (!s.bytes.empty() && s.bytes[0] == ZRP_MSG_TYPE_FM) ids.push_back(s.conn_id);
        }
        return ids;
    }
    // Clients that introduced themselves: n observers (ids from first) from the address.
    void observers(int first, int n, const char* from) {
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

// Without pressure no connection is closed for not introducing itself, however many there are, from
// one address or many, however long they wait.
TEST_F(BudgetTest, NoConnectionIsClosedForWaitingWhileSlotsAreFree) {
    struct Row {
        const char* what;
        int silent;  // connections that never introduce themselves
        int addresses;
        int observers;
    };
    const std::vector<Row> rows = {
        {"sixteen from two addresses", 16, 2, 0},
        {"sixteen from twenty addresses", 16, 20, 0},
        {"forty from one address", 40, 1, 0},
        {"observers and silent connections up to the players' slots", 20, 3, 20},
    };
    for (const Row& row : rows) {
        SetUp();
        observers(100, row.observers, "127.0.0.1");
        for (int id = 1; id <= row.silent; ++id) accept(id, ("127.0.1." + std::to_string(id % row.addresses)).c_str());
        // A newcomer from an address already seen, and one from a fresh one.
        accept(row.silent + 1, "127.0.1.0");
        accept(row.silent + 2, "127.0.9.9");
        fake_ms += 10 * INTRODUCTION_SECONDS * 1000;
        fake_now += 10 * INTRODUCTION_SECONDS;
        relieve_slot_pressure(server);
        for (int id = 1; id <= row.silent + 2; ++id) EXPECT_TRUE(open(id)) << row.what << ": " << id;
        EXPECT_EQ(final_messages(), std::vector<int>{}) << row.what;
        EXPECT_EQ(errors().find("closed"), std::string::npos) << row.what;
        TearDown();
    }
    SetUp();
}

// Under pressure the connection that has waited longest past its grace makes room, never the newcomer.
TEST_F(BudgetTest, UnderPressureTheLongestWaitingMakesRoom) {
    // Seven players in (nobody more is needed), 13 observers and 28 silent connections a second apart:
    // 48 slots taken.
    players(200, 7, "127.0.0.1");
    observers(100, 13, "127.0.0.1");
    for (int id = 1; id <= 28; ++id) {
        accept(id, "127.0.0.2");
        fake_ms += 1000;
    }
    EXPECT_FALSE(slots_under_pressure(server));
    sent().clear();
    accept(29, "127.0.0.3");  // the last slot
    EXPECT_TRUE(open(29));
    EXPECT_FALSE(open(1));
    EXPECT_EQ(final_messages(), std::vector<int>{1});
    EXPECT_NE(errors().find("Connection 1 closed: silent for 28 s while the slots are short\n"), std::string::npos)
        << errors();
    // One slot is free again: the pressure is gone, and nobody else is closed.
    relieve_slot_pressure(server);
    EXPECT_EQ(final_messages(), std::vector<int>{1});
    // The next newcomer takes the slot; the next longest waiting goes.
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 1);
    accept(1, "127.0.0.3");
    EXPECT_TRUE(open(1));
    EXPECT_FALSE(open(2));
}

// Under pressure only those past their grace go: newcomers within it, connections whose first message
// waits to be handled, and everyone who does something for the game stay.
TEST_F(BudgetTest, UnderPressureOnlyThosePastTheirGraceGo) {
    observers(100, 36, "127.0.0.1");
    players(200, 7, "127.0.0.1");
    for (int id = 1; id <= 6; ++id) accept(id, "127.0.0.1");
    // 1: a ready player; 2: an observer with the map; 3: its NME waits to be handled; 4: a named player not ready;
    // 5: talks without introducing itself; 6: says nothing.
    deliver(dm(msg("NME ( 'one' ) ( 'v' )")), 1);
    deliver(dm(msg("YES ( MAP ( 'STANDARD' ) )")), 1);
    deliver(dm(msg("OBS")), 2);
    deliver(dm(msg("YES ( MAP ( 'STANDARD' ) )")), 2);
    deliver(dm(msg("NOW")), 5);
    EXPECT_TRUE(slots_under_pressure(server));
    fake_ms += 1000;
    deliver(dm(msg("NME ( 'four' ) ( 'v' )")), 4);
    const std::vector<std::uint8_t> waiting = dm(msg("NME ( 'three' ) ( 'v' )"));
    on_network_message(const_cast<std::uint8_t*>(waiting.data()), static_cast<int>(waiting.size()), 3, 0);
    fake_ms += PRESSURE_GRACE_MS - 1001;
    relieve_slot_pressure(server);
    EXPECT_EQ(final_messages(), std::vector<int>{});
    // The silent one goes a grace after its handshake; that is room enough.
    fake_ms += 1;
    relieve_slot_pressure(server);
    EXPECT_EQ(final_messages(), std::vector<int>{6});
    EXPECT_NE(errors().find("Connection 6 closed: silent for 6 s while the slots are short\n"), std::string::npos)
        << errors();
    // The next newcomer: the named player not ready goes a grace after its NME.
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 6);
    accept(7, "127.0.0.2");
    relieve_slot_pressure(server);
    EXPECT_EQ(final_messages(), std::vector<int>{6});
    fake_ms += 1000;
    relieve_slot_pressure(server);
    EXPECT_EQ(final_messages(), (std::vector<int>{6, 4}));
    EXPECT_NE(errors().find("Connection 4 closed: named but not ready for 6 s while the slots are short\n"),
              std::string::npos)
        << errors();
    // The talker goes once its time to introduce itself is up, before the silent newcomers.
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 4);
    accept(8, "127.0.0.2");
    fake_ms += INTRODUCTION_SECONDS * 1000;
    relieve_slot_pressure(server);
    EXPECT_EQ(final_messages(), (std::vector<int>{6, 4, 5}));
    for (int id : {1, 2, 3, 7, 8, 100, 200}) EXPECT_TRUE(open(id)) << id;
}

// What a connection does for the game decides, not what it has queued: a named player whose messages
// wait is idle past its grace, and a first message the intake holds back for the connection's unread
// answers is no introduction on its way.
std::uint64_t held_back = 0;
std::uint64_t fake_held_bytes(std::int32_t connection_id) { return connection_id == 3 ? held_back : 0; }

TEST_F(BudgetTest, AConnectionIsIdleWhateverItHasQueued) {
    server_env().library_held_bytes = fake_held_bytes;
    observers(100, 45, "127.0.0.1");
    for (int id = 1; id <= 4; ++id) accept(id, "127.0.0.1");
    // 1: a named player with 100 requests waiting; 2: a ready player; 3: its NME waits behind its unread
    // answers; 4: its NME waits to be handled.
    deliver(dm(msg("NME ( 'one' ) ( 'v' )")), 1);
    for (int n = 0; n < 100; ++n) {
        const std::vector<std::uint8_t> ask = dm(msg("MDF"));
        on_network_message(const_cast<std::uint8_t*>(ask.data()), static_cast<int>(ask.size()), 1, 0);
    }
    deliver(dm(msg("NME ( 'two' ) ( 'v' )")), 2);
    deliver(dm(msg("YES ( MAP ( 'STANDARD' ) )")), 2);
    for (int id : {3, 4}) {
        const std::vector<std::uint8_t> nme = dm(msg("NME ( 'waits' ) ( 'v' )"));
        on_network_message(const_cast<std::uint8_t*>(nme.data()), static_cast<int>(nme.size()), id, 0);
    }
    held_back = INTAKE_HELD_ANSWER_BYTES + 1;
    fake_ms += PRESSURE_GRACE_MS;
    relieve_slot_pressure(server);
    EXPECT_EQ(final_messages(), (std::vector<int>{1})) << "the named player, its requests waiting";
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 1);
    accept(5, "127.0.0.2");
    relieve_slot_pressure(server);
    EXPECT_EQ(final_messages(), (std::vector<int>{1, 3})) << "the one held back for its unread answers";
    for (int id : {2, 4, 5}) EXPECT_TRUE(open(id)) << id;
}

// Observers that joined and accepted the map keep their slots; one that never accepts it holds a slot
// and watches nothing, and makes room under pressure.
TEST_F(BudgetTest, ObserverWithoutTheMapMakesRoomUnderPressure) {
    players(200, 7, "127.0.0.1");
    observers(100, 39, "127.0.0.1");
    accept(1, "127.0.0.2");
    accept(2, "127.0.0.3");
    deliver(dm(msg("OBS")), 1);
    deliver(dm(msg("OBS")), 2);
    deliver(dm(msg("YES ( MAP ( 'STANDARD' ) )")), 2);
    fake_ms += PRESSURE_GRACE_MS;
    relieve_slot_pressure(server);
    EXPECT_TRUE(open(1));  // slots are free
    accept(3, "127.0.0.4");
    EXPECT_FALSE(open(1));
    EXPECT_TRUE(open(2));
    EXPECT_TRUE(open(3));
    EXPECT_NE(errors().find("Connection 1 closed: observing without the map for 6 s while the slots are short\n"),
              std::string::npos)
        << errors();
}

// A connection that talks without introducing itself, or watches with the map accepted, stays past
// the time to introduce itself while slots are free; under pressure it goes after it.
TEST_F(BudgetTest, LateClientAndWatcherStayWithoutPressure) {
    server.game_running = true;
    accept(1, "127.0.0.2");
    accept(2, "127.0.0.2");
    deliver(dm(msg("NME ( 'late' ) ( 'v' )")), 1);
    deliver(dm(msg("YES ( MAP ( 'STANDARD' ) )")), 2);
    fake_ms += 5 * INTRODUCTION_SECONDS * 1000;
    fake_now += 5 * INTRODUCTION_SECONDS;
    sent().clear();
    deliver(dm(msg("NOW")), 1);
    relieve_slot_pressure(server);
    EXPECT_TRUE(open(1));
    EXPECT_TRUE(open(2));
    EXPECT_EQ(final_messages(), std::vector<int>{});
    observers(100, 47, "127.0.0.3");
    relieve_slot_pressure(server);
    EXPECT_FALSE(open(1));
    EXPECT_TRUE(open(2));  // the pressure is gone
}

// Pressure is a connection waiting for a slot: a full house with nobody waiting closes nobody, whatever
// its connections do or do not say and however long; the first connection that waits makes room.
TEST_F(BudgetTest, FullHouseWithNobodyWaitingClosesNobody) {
    struct Row {
        const char* what;
        bool running;
        bool departed;     // a power of the running game departed: connection 1 takes the slot kept for it
        const char* said;  // what connection 1 says after its handshake; empty: nothing
        bool stays;        // when a connection waits
    };
    const std::vector<Row> rows = {
        {"a player that accepts the map late", false, false, "NME ( 'slow' ) ( 'v' )", false},
        {"an observer that accepts the map late", false, false, "OBS", false},
        {"a silent connection", false, false, "", false},
        {"a watcher with the map, never introduced", true, false, "YES ( MAP ( 'STANDARD' ) )", true},
        {"a late client that talks without introducing itself", true, false, "NOW", false},
        {"a silent connection in the slot kept for a departed power", true, true, "", false},
    };
    for (const Row& row : rows) {
        SetUp();
        waiting = 0;
        if (row.running) {
            server.game_running = true;
            const Token powers[] = {AUS, ENG, FRA, GER, ITA, RUS, TUR};
            for (int i = 0; i < 7; ++i) {
                const int id = row.departed && i == 0 ? -1 : 200 + i;
                server.powers[powers[i]].connection_id = id;
                add_client(id, true, true).power = powers[i];
            }
        } else {
            players(200, 7, "127.0.0.1");
        }
        observers(100, row.departed ? 42 : 41, "127.0.0.1");
        accept(1, "127.0.0.2");
        EXPECT_EQ(server.clients[1].budget.reserved_slot, row.departed) << row.what;
        if (*row.said != '\0') deliver(dm(msg(row.said)), 1);
        for (int tick = 0; tick < 4 * 60 * 10; ++tick) {
            fake_ms += 250;
            relieve_slot_pressure(server);
        }
        EXPECT_TRUE(open(1)) << row.what;
        EXPECT_EQ(final_messages(), std::vector<int>{}) << row.what;
        // A connection waits: the one that does nothing for the game goes, the watcher with the map stays.
        waiting = 1;
        relieve_slot_pressure(server);
        EXPECT_EQ(open(1), row.stays) << row.what;
        TearDown();
    }
    SetUp();
}

// However a connection comes to watch (OBS after NME, YES ( MAP ) without NME or OBS, as plain OBS), it
// takes an observer's seat only beside the slots the game still needs; one refused is the first to go
// when a connection waits, before one that has waited longer past its grace.
TEST_F(BudgetTest, EveryWayIntoAnObserversSeatIsCounted) {
    struct Row {
        const char* what;
        std::vector<const char*> says;
        const char* refused;  // the refusal of the last message
    };
    const std::vector<Row> rows = {
        {"NME, then OBS", {"NME ( 'holder' ) ( 'v' )", "OBS"}, "REJ ( OBS ) "},
        {"NME, then OBS, then YES ( MAP ) as the observer it asked to be",
         {"NME ( 'holder' ) ( 'v' )", "OBS", "YES ( MAP ( 'STANDARD' ) )"},
         "REJ ( YES ( MAP ( 'STANDARD' ) ) ) "},
        {"YES ( MAP ) without NME or OBS", {"YES ( MAP ( 'STANDARD' ) )"}, "REJ ( YES ( MAP ( 'STANDARD' ) ) ) "},
    };
    for (const Row& row : rows) {
        for (const bool seat_free : {true, false}) {
            SetUp();
            waiting = 0;
            // Before the game, in a slot nobody kept: then observers, one of them without the map for
            // long, and six players fill the house but for one slot when the seat is free.
            accept(1, "127.0.0.2");
            accept(2, "127.0.0.3");
            deliver(dm(msg("OBS")), 2);
            observers(100, seat_free ? 40 : 41, "127.0.0.1");
            players(200, 6, "127.0.0.4");
            fake_ms += 100 * PRESSURE_GRACE_MS;
            sent().clear();
            for (const char* said : row.says) deliver(dm(msg(said)), 1);
            // Admitted, a watcher before the game is sent nothing.
            const std::string last = sent().empty() ? "" : dm_text(sent()[sent().size() - 1]);
            EXPECT_EQ(last == row.refused, !seat_free) << row.what << ": " << last;
            EXPECT_TRUE(open(1)) << row.what << " (nobody waits)";
            // The seventh player waits for a slot (the last one taken first when the seat was free).
            if (seat_free) accept(3, "127.0.0.5");
            waiting = 1;
            relieve_slot_pressure(server);
            EXPECT_EQ(open(1), seat_free) << row.what;
            EXPECT_EQ(open(2), !seat_free) << row.what << ": the observer without the map waits its turn";
            if (!seat_free) {
                EXPECT_NE(errors().find("Connection 1 closed: refused a seat as an observer for 0 s while the slots "
                                        "are short\n"),
                          std::string::npos)
                    << errors();
            }
            TearDown();
        }
    }
    // A player that named itself in a slot kept for a player and then asks to observe in a full house
    // is refused; it stays a player until a connection waits, and then goes first.
    SetUp();
    waiting = 0;
    observers(100, 42, "127.0.0.1");
    players(200, 6, "127.0.0.4");
    accept(1, "127.0.0.2");
    EXPECT_TRUE(server.clients[1].budget.reserved_slot);
    deliver(dm(msg("NME ( 'holder' ) ( 'v' )")), 1);
    sent().clear();
    deliver(dm(msg("OBS")), 1);
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(dm_text(sent().front()), "REJ ( OBS ) ");
    EXPECT_TRUE(open(1));
    EXPECT_TRUE(server.clients[1].player);
    // Its acceptance of the map is an observer's, refused alike; named anew, it plays and stays.
    sent().clear();
    deliver(dm(msg("YES ( MAP ( 'STANDARD' ) )")), 1);
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(dm_text(sent().front()), "REJ ( YES ( MAP ( 'STANDARD' ) ) ) ");
    EXPECT_FALSE(server.clients[1].map_ready);
    waiting = 1;
    relieve_slot_pressure(server);
    EXPECT_FALSE(open(1));
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 1);
    waiting = 0;
    accept(1, "127.0.0.2");
    deliver(dm(msg("NME ( 'holder' ) ( 'v' )")), 1);
    deliver(dm(msg("OBS")), 1);
    deliver(dm(msg("NME ( 'player' ) ( 'v' )")), 1);
    deliver(dm(msg("YES ( MAP ( 'STANDARD' ) )")), 1);
    EXPECT_TRUE(server.clients[1].map_ready);
    waiting = 1;
    relieve_slot_pressure(server);
    EXPECT_TRUE(open(1));
}

TEST_F(BudgetTest, ConnectionAlreadyClosedByTheLibraryIsLeftToItsCloseReport) {
    observers(100, 48, "127.0.0.1");
    accept(1, "127.0.0.2");
    fake_ms += PRESSURE_GRACE_MS;
    // The library reported the close, the GUI thread has not handled it yet.
    on_network_message(local(ZRP_LOCAL_EVENT_CLOSE, 0).data(), ZRP_LM_SIZE, 1, 0);
    sent().clear();
    relieve_slot_pressure(server);
    relieve_slot_pressure(server);
    EXPECT_EQ(final_messages(), std::vector<int>{});
    on_queued_messages();
    EXPECT_FALSE(open(1));
    EXPECT_EQ(errors().find("Connection closed without being open"), std::string::npos) << errors();
}

TEST_F(BudgetTest, ClosedConnectionIsHeardNoMore) {
    observers(100, 48, "127.0.0.1");
    accept(1, "127.0.0.2");
    fake_ms += PRESSURE_GRACE_MS;
    sent().clear();
    relieve_slot_pressure(server);
    EXPECT_FALSE(open(1));
    EXPECT_EQ(final_messages(), std::vector<int>{1});
    // Nothing more of it is heard, its close report included; its slot's next connection is.
    deliver(dm(msg("NME ( 'late' ) ( 'v' )")), 1);
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 1);
    EXPECT_FALSE(open(1));
    EXPECT_EQ(errors().find("Connection closed without being open"), std::string::npos) << errors();
    accept(1, "127.0.0.2");
    EXPECT_TRUE(open(1));
}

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
                server.powers[powers[i]].connection_id = i < row.departed ? -1 - i : 100 + i - row.departed;
            }
        }
        accept(60, "127.0.0.2");
        sent().clear();
        deliver(dm(msg("OBS")), 60);
        ASSERT_FALSE(sent().empty()) << row.what;
        EXPECT_EQ(dm_text(sent().front()), row.admitted ? "YES ( OBS ) " : "REJ ( OBS ) ") << row.what;
        // Refused in a slot kept for a player, it makes room for the player at once.
        EXPECT_EQ(open(60), row.admitted) << row.what;
        TearDown();
    }
    SetUp();
}

// The server's answers to the library's stage, in order: place, ticket, answer.
std::vector<std::tuple<int, std::uint32_t, int>> answers;
int fake_name_staged(int place, std::uint32_t ticket, int answer) {
    answers.emplace_back(place, ticket, answer);
    return 1;
}
std::vector<int> rooms;
void fake_set_stage_room(int room) { rooms.push_back(room); }

class StageTest : public BudgetTest {
protected:
    void SetUp() override {
        BudgetTest::SetUp();
        server_env().name_staged = fake_name_staged;
        server_env().set_stage_room = fake_set_stage_room;
        answers.clear();
        rooms.clear();
    }
    // A staged connection on the place says its first message.
    void stage(int place, std::uint32_t ticket, const std::string& text, const char* from = "127.0.0.9") {
        peers[place] = address_of(from);
        deliver(local(ZRP_LOCAL_EVENT_STAGED, ticket), place);
        deliver(dm(msg(text)), place);
    }
    int answer_for(std::uint32_t ticket) const {
        int last = -1;
        for (const auto& [place, t, answer] : answers) {
            if (t == ticket) last = answer;
        }
        return last;
    }
    // n observers that accepted the map from id first, and idle ones (no map, past their grace).
    void watching(int first, int n) {
        for (int id = first; id < first + n; ++id) {
            ClientRecord& c = add_client(id, true, false);
            c.name = "Observer";
            c.map_ready = true;
        }
    }
    void idle_observers(int first, int n) {
        for (int id = first; id < first + n; ++id) {
            ClientRecord& c = add_client(id, true, false);
            c.name = "Observer";
            c.budget.joined_ms = fake_ms - 60'000 + id;
        }
    }
    // A game whose six powers play and 42 observers watch, AUS departed (passcode 100, the others 101 to
    // 106): every slot taken but the one kept for AUS's player.
    void full_house_without_aus() {
        server.game_running = true;
        const Token powers[] = {AUS, ENG, FRA, GER, ITA, RUS, TUR};
        for (int i = 0; i < 7; ++i) {
            server.powers[powers[i]].connection_id = i == 0 ? -1 : i;
            server.powers[powers[i]].passcode = 100 + i;
            if (i != 0) add_client(i, true, true).power = powers[i];
        }
        add_client(-1, true, true).power = AUS;
        server.clients.at(-1).departed = true;
        watching(10, 42);
    }
};

// One connection is closed for each that waits, never more: the one the server told to wait takes the
// slot of the one closed for it, and nobody else goes, whatever the library's reading says meanwhile.
TEST_F(StageTest, OneConnectionIsClosedForEachThatWaitsNeverMore) {
    watching(1, 46);
    idle_observers(47, 3);
    waiting = 1;  // a library reading that lags
    sent().clear();
    stage(ZRP_STAGED_PLACE_FIRST, 7, "NME ( 'Late' ) ( 'v' )");
    EXPECT_EQ(final_messages(), (std::vector<int>{47})) << "the longest idle, and only it";
    EXPECT_EQ(answers,
              (std::vector<std::tuple<int, std::uint32_t, int>>{{ZRP_STAGED_PLACE_FIRST, 7, ZRP_STAGED_WAIT},
                                                                {ZRP_STAGED_PLACE_FIRST, 7, ZRP_STAGED_ADMIT}}));
    // The admitted connection's accept, in the slot freed for it.
    accept(47, "127.0.0.9");
    server_tick();
    EXPECT_EQ(final_messages(), (std::vector<int>{47})) << "nobody else once it has its slot";
    EXPECT_TRUE(open(48) && open(49));
    EXPECT_TRUE(server.staged.empty());
}

// A claimant of a departed power goes first and takes the kept slot; speakers that cannot be seated are
// refused at once; a wrong passcode is counted and refused; and with nobody the server would close, the
// library is told the stage has no room.
TEST_F(StageTest, AClaimantGoesFirstAndWhoCannotBeSeatedIsRefusedAtOnce) {
    full_house_without_aus();
    relieve_slot_pressure(server);
    EXPECT_EQ(rooms.back(), 0) << "nobody idle: a newcomer to a full house is closed at once";
    // Speakers first, then a wrong passcode, then the claimant behind them.
    stage(ZRP_STAGED_PLACE_FIRST, 1, "NME ( 'Speaker' ) ( 'v' )");
    stage(ZRP_STAGED_PLACE_FIRST + 1, 2, "OBS");
    stage(ZRP_STAGED_PLACE_FIRST + 2, 3, "NOW");
    stage(ZRP_STAGED_PLACE_FIRST + 3, 4, "IAM ( AUS ) ( 99 )");
    stage(ZRP_STAGED_PLACE_FIRST + 4, 5, "IAM ( AUS ) ( 100 )");
    for (std::uint32_t refused : {1u, 2u, 3u, 4u}) EXPECT_EQ(answer_for(refused), ZRP_STAGED_REFUSE) << refused;
    EXPECT_EQ(answer_for(5), ZRP_STAGED_ADMIT) << "the claimant takes the kept slot";
    EXPECT_EQ(server.powers[AUS].passcode_guesses.at(address_of("127.0.0.9")).wrong_passcodes, 1)
        << "the wrong passcode counted";
    EXPECT_TRUE(final_messages().empty()) << "nobody in a slot closed";
}

// What a staged connection makes the server write counts against its address, as any client's does:
// a loop of staged guesses at a locked power's passcode writes no more lines than the address's burst.
TEST_F(StageTest, AStagedConnectionsLinesCountAgainstItsAddress) {
    full_house_without_aus();
    const int tries = static_cast<int>(ERROR_LINE_ADDRESS_BURST) + 100;
    for (int i = 0; i < tries; ++i) {
        stage(ZRP_STAGED_PLACE_FIRST + i % 8, static_cast<std::uint32_t>(1 + i), "IAM ( AUS ) ( 99 )", "127.0.0.7");
    }
    const std::string log = errors();
    std::size_t refused = 0;
    for (std::size_t at = log.find("IAM refused: AUS"); at != std::string::npos;
         at = log.find("IAM refused: AUS", at + 1)) {
        ++refused;
    }
    EXPECT_GT(refused, 0u) << log.substr(0, 400);
    EXPECT_LE(refused, static_cast<std::size_t>(ERROR_LINE_ADDRESS_BURST)) << "the staged guesser's lines are budgeted";
}

// Fresh addresses looping on the slot kept for a departed power: an observer there goes at once, a
// silent connection after the grace, and the rightful player takes the slot and its power. Nothing bars
// an address: the player's own earlier tries never keep it out.
TEST_F(BudgetTest, SlotKeptForADepartedPowerIsHeldByNobodyElse) {
    server.game_running = true;
    server.powers[FRA].connection_id = -1;
    server.powers[FRA].passcode = 77;
    add_client(-1, true, true).power = FRA;
    observers(1, 42, "127.0.0.2");
    players(43, 6, "127.0.0.3");
    for (int n = 0; n < 20; ++n) {
        const std::string from = "127.1.0." + std::to_string(n);
        accept(49, from.c_str());
        ASSERT_TRUE(open(49));
        EXPECT_TRUE(server.clients[49].budget.reserved_slot);
        if (n % 2 == 0) {
            deliver(dm(msg("OBS")), 49);
        } else {
            fake_ms += KEPT_SLOT_GRACE_MS - 1;
            relieve_slot_pressure(server);
            EXPECT_TRUE(open(49)) << n;
            fake_ms += 1;
            relieve_slot_pressure(server);
        }
        EXPECT_FALSE(open(49)) << n;
        deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 49);
    }
    EXPECT_NE(errors().find("Connection 49 closed: an observer in a slot kept for a player\n"), std::string::npos)
        << errors();
    EXPECT_NE(errors().find("Connection 49 closed: in a slot kept for a player for 2 s"), std::string::npos)
        << errors();
    // The player's own abandoned try from its address, then the player.
    accept(49, "127.0.0.9");
    fake_ms += KEPT_SLOT_GRACE_MS;
    relieve_slot_pressure(server);
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 49);
    accept(49, "127.0.0.9");
    EXPECT_TRUE(open(49));
    sent().clear();
    deliver(dm(msg("IAM ( FRA ) ( 77 )")), 49);
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(dm_text(sent().front()), "YES ( IAM ( FRA ) ( 77 ) ) ");
    EXPECT_EQ(server.clients[49].address, address_of("127.0.0.9"));
    EXPECT_FALSE(server.clients[49].budget.reserved_slot);
    // Holding its power, it is never closed to make room.
    fake_ms += 100 * PRESSURE_GRACE_MS;
    relieve_slot_pressure(server);
    EXPECT_TRUE(open(49));
}

TEST_F(BudgetTest, SlotsKeptForNeededPlayersTakeConnectionsFromOneAddressAtOnce) {
    // Seven players starting together on the observers' machine.
    observers(1, 42, "127.0.0.1");
    for (int id = 43; id <= 49; ++id) accept(id, "127.0.0.1");
    for (int id = 43; id <= 49; ++id) {
        EXPECT_TRUE(open(id)) << id;
        EXPECT_TRUE(server.clients[id].budget.reserved_slot) << id;
        deliver(dm(msg("NME ( 'p" + std::to_string(id) + "' ) ( 'v' )")), id);
        EXPECT_TRUE(open(id)) << id;
    }
}

TEST(AddressTableTest, HoldsItsCapacityTheLeastRecentlyUsedGoingFirst) {
    AddressTable<int> table(3);
    table.at(1) = 10;
    table.at(2) = 20;
    table.at(3) = 30;
    EXPECT_EQ(table.at(1), 10);  // used again: 2 is now the least recent
    table.at(4) = 40;
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.find(2), nullptr);
    ASSERT_NE(table.find(1), nullptr);
    EXPECT_EQ(*table.find(1), 10);
    // find does not count as a use.
    table.find(3);
    table.at(5) = 50;
    EXPECT_EQ(table.find(3), nullptr);
    EXPECT_EQ(table.at(2), 0);  // back as a fresh entry
}

TEST(TokenBucketTest, StartsFullFillsAtItsRateUpToItsBurst) {
    const Rate rate{10, 100};
    TokenBucket bucket;
    EXPECT_TRUE(bucket.full(rate, 0));
    EXPECT_TRUE(bucket.take(100, rate, 0));
    EXPECT_FALSE(bucket.take(1, rate, 0));
    EXPECT_FALSE(bucket.take(2, rate, 100));  // one filled in 100 ms: not two
    EXPECT_TRUE(bucket.take(1, rate, 100));
    EXPECT_NEAR(bucket.level(rate, 60'100), 100, 1e-9);  // never past its burst
    // A clock that steps back fills nothing.
    EXPECT_TRUE(bucket.take(100, rate, 60'100));
    EXPECT_FALSE(bucket.take(1, rate, 50'000));
}

TEST_F(BudgetTest, NamesAndVersionsPastTheirBoundsAreRefused) {
    struct Row {
        std::size_t name;
        std::size_t version;
        bool accepted;
    };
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
    const std::vector<std::uint8_t> large = dm(msg("REJ ( MAP ( '" + std::string(30000, 'a') + "' ) )"));
    int taken = 0;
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
    for (int i = 0; i < 100; ++i) deliver(large, 3);
    EXPECT_TRUE(open(3));
}

}  // namespace
}  // namespace arbitrix::test
