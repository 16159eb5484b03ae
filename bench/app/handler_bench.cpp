// The cost of each event the server handles, at the most state one game can hold, beside the same
// event in a game at rest. Every event should cost what its own connection holds, or a constant.
//
// At rest: a game just past its first turn (Fall 1901, the Spring results stored), its seven players
// and one observer connected, no time notice asked, no passcode guessed.
//
// At the most: the same game played by the clock to Spring 8191 with every unit holding (each phase
// processed when its deadline passed: 12,580 turns of results, positions and centre counts, the most
// a game of movement phases only stores before its year runs out); its seven players departed, each
// power's passcode guessed wrong from as many addresses as its table holds (1024 fresh addresses a
// power); 49 connections, 42 observers that accepted the map and 7 connections not introduced (the
// players coming back), each of which asked TME ( 0 ) ... TME ( 8190 ) of the 8191 s deadline, the
// longest the setup allows (401,359 notices pending); the status view with a row for each of the 56
// clients, found by walking the rows as the dialog does.
//
// The server is driven only through its entry points: the accept and the close of a connection, the
// dispatch of a message from a connection id, the clock's tick (on a clock the benchmark sets) and
// the operator's Pause button. Each benchmark builds its state afresh and times only the event; the
// table at the end shows each event at rest and at the most. The process memory at the most state is
// printed with it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_test_support.h"
#include "commands.h"
#include "connections.h"
#include "deadlines.h"
#include "game_start.h"
#include "game_state.h"
#include "intake.h"
#include "logs.h"
#include "outgoing.h"
#include "server_env.h"
#include "server_state.h"
#include "server_tick.h"
#include "slots.h"
#include "token_names.h"
#include "unit_text.h"
#include "variant_loader.h"

namespace arbitrix::bench {
namespace {

constexpr std::int32_t DEADLINE_SECONDS = 8191;     // the longest deadline the setup allows
constexpr std::int32_t NOTICES = DEADLINE_SECONDS;  // TME ( 0 ) ... TME ( 8190 )
constexpr int LAST_YEAR = 8191;                     // the last a number token holds
constexpr int PLAYERS = 7;
constexpr int CONNECTIONS = MAX_CLIENT_CONNECTIONS;
constexpr int OBSERVERS_AT_MOST = CONNECTIONS - PLAYERS;  // the rest of the slots wait for the players
constexpr int GUESSING_ADDRESSES = static_cast<int>(PASSCODE_GUESS_ADDRESSES);
constexpr int REST_OBSERVER = PLAYERS + 1;

enum Load { AT_REST = 0, AT_MOST = 1 };

// The deadline clock and the budgets' clock, both set by the benchmark. The budgets' clock stands
// still: no grace ever passes, so the connections waiting for a power keep their slots.
std::time_t fake_now = 1'000'000;
std::time_t fake_clock() { return fake_now; }
std::int64_t fake_milliseconds() { return 5'000'000; }

// The library's send: counted, not kept.
std::uint64_t sends = 0;
int count_send(const void*, int, int) {
    ++sends;
    return 1;
}
// The library's broadcast, as the program has it: one hand-over for every recipient.
int count_broadcast(const void*, int, const int*, int count) {
    sends += static_cast<std::uint64_t>(count);
    return 1;
}

// The status dialog's rows as the dialog keeps them: one per client, added when a client is first
// shown, found by walking every row.
class RowsView : public test::RecordingView {
public:
    void update_client_row(int id) override {
        if (find_client_row(id) == -1) rows.push_back(id);
    }
};

// A loopback address of its own for the n-th connection (network byte order), clear of 127.0.0.x.
std::uint32_t address_of(int n) { return htonl(0x7F000000u | static_cast<std::uint32_t>(0x100 + n)); }

TokenSeq text(const std::string& t) {
    TokenSeq m;
    m.set_from_text(t);
    return m;
}

TokenSeq quoted(const std::string& t) {
    TokenSeq m;
    m.set_text(t);
    return m;
}

std::size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return static_cast<std::size_t>(std::stoul(line.substr(6)));
    }
    return 0;
}

// The server's records, the game and the logs for one benchmark, built through the server's entry
// points.
class ServerAt {
public:
    explicit ServerAt(Load load);
    ~ServerAt();
    ServerAt(const ServerAt&) = delete;
    ServerAt& operator=(const ServerAt&) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // A fresh connection under id, from an address never seen.
    void accept(int id) {
        on_connection_accepted(server, id, address_of(next_address_++));
        admit_connection(server, id);
    }
    // The connection that takes the i-th power back, from the address its player played from (its own
    // guesses only count there: none).
    void accept_claimer(int i) {
        on_connection_accepted(server, claimer(i), player_addresses_.at(static_cast<std::size_t>(i)));
        admit_connection(server, claimer(i));
    }
    void close(int id) { on_connection_closed(server, id); }
    void dispatch(const TokenSeq& message, int id) { dispatch_command(message, id); }
    // As the message's bytes come from the network: the syntax check at the sender's level first.
    void receive(const TokenSeq& message, int id) { on_tokens_received(message.data(), message.length() * 2, id); }
    // SUB with the i-th power's units on the board holding: all of them, or only the first.
    TokenSeq holding(int i, bool all) const;
    // Accepted, observing, the map accepted.
    void join_observer(int id) {
        accept(id);
        observe(id);
    }
    // Observing, the map accepted.
    void observe(int id);
    // TME ( 0 ) ... TME ( 8190 ) from id.
    void ask_every_notice(int id);
    // The connection under id comes back as the player of the power, or gives a wrong passcode.
    void claim(Token power, int id, bool right);
    // The clock runs again when a departure stopped it (the operator's Pause button).
    void resume_clock() {
        if (server.deadline_paused) on_pause_button(server);
    }
    // The id of the connection that takes the i-th power back at the most state.
    static int claimer(int i) { return OBSERVERS_AT_MOST + 1 + i; }
    Token power(int i) const { return powers_.at(static_cast<std::size_t>(i)); }
    int power_connection(int i) const { return server.powers.at(power(i)).connection_id; }
    int observer(int i) const { return load_ == AT_MOST ? 1 + i % OBSERVERS_AT_MOST : REST_OBSERVER; }
    int turns_processed() const { return turns_; }

    const TokenSeq& notice_request(int seconds) const { return tme_.at(static_cast<std::size_t>(seconds)); }

private:
    void start_game_of_players();
    void play_to(int year);
    void depart_and_guess();

    Load load_;
    std::string failure_;
    RowsView view_;
    std::string log_dir_;
    int next_address_ = 0;
    int turns_ = 0;
    std::vector<Token> powers_;
    std::vector<std::uint32_t> player_addresses_;  // by power, as powers_
    std::vector<TokenSeq> tme_;
};

ServerAt::ServerAt(Load load) : load_(load) {
    reset_server_state();
    log_dir_ = (std::filesystem::temp_directory_path() / ("handler_bench_" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(log_dir_);
    std::filesystem::create_directories(log_dir_);
    reset_logs(log_dir_);
    sends = 0;
    server_env().send = &count_send;
    server_env().send_broadcast = &count_broadcast;
    server.view = &view_;
    server_env().clock = &fake_clock;
    server_env().milliseconds = &fake_milliseconds;
    fake_now = 1'000'000;
    server.settings = ServerSettings{};
    server.settings.variant_name = "standard";
    server.settings.movement_deadline_on = true;
    server.settings.movement_deadline_seconds = DEADLINE_SECONDS;
    server.settings.retreat_deadline_on = true;
    server.settings.retreat_deadline_seconds = DEADLINE_SECONDS;
    server.settings.adjustment_deadline_on = true;
    server.settings.adjustment_deadline_seconds = DEADLINE_SECONDS;
    std::uint32_t draws = 0;
    set_random_source(
        server, [draws](std::uint32_t bound) mutable { return bound == 0 ? 0u : (draws++ * 2654435761u) % bound; });
    if (test::load_variant_and_rules_in(ARBITRIX_DATA_DIR) == nullptr || server.powers_in_variant != PLAYERS) {
        failure_ = "the standard variant or the syntax rules could not be loaded";
        return;
    }
    for (int n = 0; n < NOTICES; ++n) tme_.push_back(TME & Token::from_number(n));

    start_game_of_players();
    if (!ok()) return;
    if (load_ == AT_REST) {
        play_to(1901);  // Spring 1901 processed: Fall 1901
        join_observer(REST_OBSERVER);
        return;
    }
    play_to(LAST_YEAR);
    if (!ok()) return;
    depart_and_guess();
    resume_clock();
    for (int id = 1; id <= OBSERVERS_AT_MOST; ++id) join_observer(id);
    for (int i = 0; i < PLAYERS; ++i) accept_claimer(i);
    for (int id = 1; id <= CONNECTIONS; ++id) ask_every_notice(id);
}

ServerAt::~ServerAt() {
    set_random_source(server, nullptr);
    close_logs();
    reset_logs();
    close_logs();
    reset_server_state();
    std::filesystem::remove_all(log_dir_);
}

void ServerAt::observe(int id) {
    dispatch(TokenSeq(OBS), id);
    dispatch(YES & (MAP & quoted("STANDARD")), id);
}

void ServerAt::ask_every_notice(int id) {
    for (const TokenSeq& request : tme_) dispatch(request, id);
}

void ServerAt::claim(Token power, int id, bool right) {
    const std::int32_t passcode = server.powers.at(power).passcode;
    const std::int32_t given = right ? passcode : (passcode + 1) % (LAST_YEAR + 1);
    dispatch((IAM & power) & Token::from_number(given), id);
}

TokenSeq ServerAt::holding(int i, bool all) const {
    TokenSeq sub(SUB);
    for (const auto& [province, unit] : game.units_on_board) {
        if (unit.power != power(i).index()) continue;
        sub = sub & (unit_message(game, unit) + HLD);
        if (!all) break;
    }
    return sub;
}

void ServerAt::start_game_of_players() {
    for (int id = 1; id <= PLAYERS; ++id) {
        accept(id);
        dispatch((NME & quoted("Player" + std::to_string(id))) & quoted("1.0"), id);
        dispatch(YES & (MAP & quoted("STANDARD")), id);
    }
    if (!server.game_running || !server.deadline_running) {
        failure_ = "the game did not start with its deadline";
        return;
    }
    for (const auto& [token, power] : server.powers) {
        powers_.push_back(token);
        player_addresses_.push_back(address_of(power.connection_id - 1));
    }
}

// Every phase processed when its deadline passes, the units holding, until the first turn of year.
void ServerAt::play_to(int year) {
    while (server.game_running && (game.current_year < year || (game.current_year == year && turns_ == 0))) {
        fake_now = server.deadline;
        on_deadline_timer();
        ++turns_;
        sends = 0;
    }
    if (!server.game_running || !server.deadline_running) failure_ = "the game ended on its way";
}

// The players ask every notice and leave; each power's passcode is then guessed wrong once from each of as many fresh
// addresses as its table holds, one connection after another in the slot a player left.
void ServerAt::depart_and_guess() {
    for (int id = 1; id <= PLAYERS; ++id) ask_every_notice(id);
    for (int id = 1; id <= PLAYERS; ++id) close(id);
    const int guesser = 1;
    for (const Token power : powers_) {
        for (int n = 0; n < GUESSING_ADDRESSES; ++n) {
            accept(guesser);
            claim(power, guesser, false);
            close(guesser);
        }
    }
}

// --- The table ---------------------------------------------------------------------------------------

struct Row {
    std::string what;
    double seconds[2] = {-1, -1};
    double sends[2] = {-1, -1};
};
std::vector<Row> table;
std::size_t most_kib = 0;
int most_turns = 0;

void keep(const std::string& what, Load load, double total_seconds, std::uint64_t event_sends,
          std::int64_t iterations) {
    auto row = std::find_if(table.begin(), table.end(), [&](const Row& r) { return r.what == what; });
    if (row == table.end()) {
        table.push_back(Row{what});
        row = std::prev(table.end());
    }
    row->seconds[load] = total_seconds / static_cast<double>(iterations);
    row->sends[load] = static_cast<double>(event_sends) / static_cast<double>(iterations);
}

// The timed event, apart from its untimed steps: callgrind's --toggle-collect='*timed_event*' counts
// the event's instructions alone.
[[gnu::noinline]] void timed_event(const std::function<void(ServerAt&, int)>& event, ServerAt& at, int i) {
    event(at, i);
}

// Runs the benchmark's iterations over a fresh state, each with untimed steps before and after its
// timed event, and keeps the mean in the table.
void run(benchmark::State& state, const std::string& what, const std::function<void(ServerAt&, int)>& before,
         const std::function<void(ServerAt&, int)>& event, const std::function<void(ServerAt&, int)>& after) {
    const Load load = state.range(0) == AT_MOST ? AT_MOST : AT_REST;
    ServerAt at(load);
    if (!at.ok()) {
        state.SkipWithError(at.failure().c_str());
        return;
    }
    if (load == AT_MOST) {
        most_kib = resident_kib();
        most_turns = at.turns_processed();
    }
    double total = 0;
    std::uint64_t event_sends = 0;
    int i = 0;
    for (auto _ : state) {
        if (before) before(at, i);
        const std::uint64_t sends_before = sends;
        const auto start = std::chrono::steady_clock::now();
        timed_event(event, at, i);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        event_sends += sends - sends_before;
        state.SetIterationTime(took);
        total += took;
        if (after) after(at, i);
        ++i;
    }
    keep(what, load, total, event_sends, state.iterations());
    state.counters["sends"] = benchmark::Counter(static_cast<double>(event_sends) / static_cast<double>(i));
}

// --- The events --------------------------------------------------------------------------------------

// An observer's connection closes; it comes back (untimed) with every notice asked again.
void BM_Close(benchmark::State& state) {
    run(
        state, "a close (an observer)", nullptr, [](ServerAt& at, int i) { at.close(at.observer(i)); },
        [&state](ServerAt& at, int i) {
            at.join_observer(at.observer(i));
            if (state.range(0) == AT_MOST) at.ask_every_notice(at.observer(i));
        });
}

// A connection that has asked nothing closes, beside all the others' notices: in the slot an observer
// left (untimed), which comes back afterwards with every notice asked again.
void BM_CloseBare(benchmark::State& state) {
    run(
        state, "a close (a connection that asked nothing)",
        [](ServerAt& at, int i) {
            at.close(at.observer(i));
            at.accept(at.observer(i));
        },
        [](ServerAt& at, int i) { at.close(at.observer(i)); },
        [&state](ServerAt& at, int i) {
            at.join_observer(at.observer(i));
            if (state.range(0) == AT_MOST) at.ask_every_notice(at.observer(i));
        });
}

// A connection is accepted in the slot an observer just left (untimed).
void BM_Accept(benchmark::State& state) {
    run(
        state, "an accept", [](ServerAt& at, int i) { at.close(at.observer(i)); },
        [](ServerAt& at, int i) { at.accept(at.observer(i)); },
        [&state](ServerAt& at, int i) {
            at.observe(at.observer(i));
            if (state.range(0) == AT_MOST) at.ask_every_notice(at.observer(i));
        });
}

// A player's connection closes during the game. At the most state the player has just taken its power
// back (untimed) from a connection with every notice asked; at rest it is one of the seven players.
void BM_Departure(benchmark::State& state) {
    if (state.range(0) == AT_MOST) {
        run(
            state, "a departure (a player)",
            [](ServerAt& at, int i) { at.claim(at.power(i), ServerAt::claimer(i), true); },
            [](ServerAt& at, int i) { at.close(ServerAt::claimer(i)); },
            [](ServerAt& at, int i) {
                at.accept_claimer(i);
                at.ask_every_notice(ServerAt::claimer(i));
                at.resume_clock();
            });
        return;
    }
    run(
        state, "a departure (a player)", nullptr, [](ServerAt& at, int i) { at.close(1 + i % PLAYERS); },
        [](ServerAt& at, int i) {
            const int id = 1 + i % PLAYERS;
            at.accept(id);
            at.claim(at.power(i % PLAYERS), id, true);
            at.resume_clock();
        });
}

// IAM with the right passcode takes a departed power back. At the most state the power's passcode
// table is full and the connection has every notice asked; at rest the player has just left (untimed).
void BM_Reclaim(benchmark::State& state) {
    if (state.range(0) == AT_MOST) {
        run(
            state, "a reclaim (IAM)", nullptr,
            [](ServerAt& at, int i) { at.claim(at.power(i), ServerAt::claimer(i), true); },
            [](ServerAt& at, int i) {
                at.close(ServerAt::claimer(i));
                at.accept_claimer(i);
                at.ask_every_notice(ServerAt::claimer(i));
                at.resume_clock();
            });
        return;
    }
    run(
        state, "a reclaim (IAM)",
        [](ServerAt& at, int i) {
            at.close(1 + i % PLAYERS);
            at.accept(1 + i % PLAYERS);
        },
        [](ServerAt& at, int i) { at.claim(at.power(i % PLAYERS), 1 + i % PLAYERS, true); },
        [](ServerAt& at, int) { at.resume_clock(); });
}

// TME ( n ), a notice the connection has not asked for yet: at the most state every other connection
// has all of theirs (the connection left and came back, untimed, before the first).
void BM_Tme(benchmark::State& state) {
    run(
        state, "TME ( n ), a new notice",
        [&state](ServerAt& at, int i) {
            if (i == 0 && state.range(0) == AT_MOST) {
                at.close(at.observer(0));
                at.join_observer(at.observer(0));
            }
        },
        [](ServerAt& at, int i) { at.dispatch(at.notice_request(i % NOTICES), at.observer(0)); }, nullptr);
}

void BM_Hst(benchmark::State& state) {
    const TokenSeq hst = text("HST ( SPR 1901 )");
    run(
        state, "HST ( SPR 1901 )", nullptr, [&hst](ServerAt& at, int) { at.dispatch(hst, at.observer(0)); }, nullptr);
}

void BM_Ord(benchmark::State& state) {
    run(
        state, "ORD", nullptr, [](ServerAt& at, int) { at.dispatch(TokenSeq(ORD), at.observer(0)); }, nullptr);
}

// The clock's tick when no notice is due.
void BM_TickNoneDue(benchmark::State& state) {
    run(
        state, "a tick, no notice due", nullptr, [](ServerAt&, int) { on_deadline_timer(); }, nullptr);
}

// The clock's tick one second later, when each connection's next notice is due. At rest each client
// asks for that one notice (untimed) first.
void BM_TickDue(benchmark::State& state) {
    run(
        state, "a tick, one notice due to each client",
        [&state](ServerAt& at, int) {
            if (state.range(0) == AT_REST) {
                const std::int32_t next = remaining_seconds(server) - 1;
                for (const auto& [id, client] : server.clients) {
                    if (id > 0 && next >= 0) at.dispatch(at.notice_request(next), id);
                }
            }
            ++fake_now;
        },
        [](ServerAt&, int) { on_deadline_timer(); }, nullptr);
}

// The tick at which the deadline passes: the turn is processed and the next phase's clock starts with
// every client's notices.
void BM_TickTurn(benchmark::State& state) {
    run(
        state, "a tick that processes the turn", [](ServerAt&, int) { fake_now = server.deadline; },
        [](ServerAt&, int) { on_deadline_timer(); }, nullptr);
}

// A player's SUB of one order, more owed: a THX and a MIS (only at rest: at the most the players have
// departed).
void BM_Sub(benchmark::State& state) {
    TokenSeq sub;
    run(
        state, "SUB of one order (THX + MIS)",
        [&sub](ServerAt& at, int i) {
            if (i == 0) sub = at.holding(0, false);
        },
        [&sub](ServerAt& at, int) { at.receive(sub, at.power_connection(0)); }, nullptr);
}

// The same SUB as the library hands it over: its DM queued by the callback's copy (untimed), then the
// GUI thread's turn at the queue.
void BM_SubQueued(benchmark::State& state) {
    std::vector<std::uint8_t> dm;
    run(
        state, "SUB of one order, from the queue",
        [&dm](ServerAt& at, int i) {
            if (i == 0) dm = build_dm(at.holding(0, false));
            server.message_queue.push_copy(dm.data(), static_cast<std::int32_t>(dm.size()), at.power_connection(0), 0,
                                           INTAKE_BYTES_PER_CONNECTION);
        },
        [](ServerAt&, int) { on_queued_messages(); }, nullptr);
}

// The seventh player's SUB of all its units, the six others' orders in (untimed): its THX, the turn
// processed and the next phase's start.
void BM_SubTurn(benchmark::State& state) {
    TokenSeq last;
    run(
        state, "the 7th SUB, the turn processed",
        [&last](ServerAt& at, int) {
            for (int p = 0; p + 1 < PLAYERS; ++p) at.receive(at.holding(p, true), at.power_connection(p));
            last = at.holding(PLAYERS - 1, true);
        },
        [&last](ServerAt& at, int) { at.receive(last, at.power_connection(PLAYERS - 1)); }, nullptr);
}

void register_both(const char* name, void (*function)(benchmark::State&), std::int64_t rest_iterations,
                   std::int64_t most_iterations) {
    benchmark::RegisterBenchmark((std::string(name) + "/rest").c_str(), function)
        ->Arg(AT_REST)
        ->Iterations(rest_iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string(name) + "/most").c_str(), function)
        ->Arg(AT_MOST)
        ->Iterations(most_iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

void register_rest(const char* name, void (*function)(benchmark::State&), std::int64_t iterations) {
    benchmark::RegisterBenchmark((std::string(name) + "/rest").c_str(), function)
        ->Arg(AT_REST)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

std::string duration_text(double seconds) {
    char out[32];
    if (seconds < 0) return "-";
    if (seconds < 1e-3) {
        std::snprintf(out, sizeof out, "%.1f us", seconds * 1e6);
    } else {
        std::snprintf(out, sizeof out, "%.2f ms", seconds * 1e3);
    }
    return out;
}

void print_table() {
    if (table.empty()) return;
    std::printf("\nEach event at rest and at the most state (mean per event; sends: messages the event sent)\n");
    std::printf("%-40s %12s %7s %12s %7s %10s\n", "event", "at rest", "sends", "at the most", "sends", "most/rest");
    for (const Row& row : table) {
        char ratio[32] = "-";
        if (row.seconds[AT_REST] > 0 && row.seconds[AT_MOST] >= 0)
            std::snprintf(ratio, sizeof ratio, "%.1fx", row.seconds[AT_MOST] / row.seconds[AT_REST]);
        std::printf("%-40s %12s %7.1f %12s %7.1f %10s\n", row.what.c_str(), duration_text(row.seconds[AT_REST]).c_str(),
                    row.sends[AT_REST], duration_text(row.seconds[AT_MOST]).c_str(), row.sends[AT_MOST], ratio);
    }
    if (most_kib > 0) {
        std::printf(
            "\nThe most state: %d turns processed, %d notices pending, %d passcode guesses; resident "
            "memory of the process %.1f MiB\n",
            most_turns, CONNECTIONS * NOTICES, PLAYERS * GUESSING_ADDRESSES, static_cast<double>(most_kib) / 1024);
    }
}

}  // namespace
}  // namespace arbitrix::bench

int main(int argc, char** argv) {
    using namespace arbitrix::bench;
    register_both("Close", BM_Close, 200, 20);
    register_both("CloseBare", BM_CloseBare, 200, 20);
    register_both("Accept", BM_Accept, 200, 20);
    register_both("Departure", BM_Departure, 70, PLAYERS);
    register_both("Reclaim", BM_Reclaim, 70, PLAYERS);
    register_both("Tme", BM_Tme, NOTICES, NOTICES);
    register_both("Hst", BM_Hst, 2000, 2000);
    register_both("Ord", BM_Ord, 2000, 2000);
    register_both("TickNoneDue", BM_TickNoneDue, 10000, 10000);
    register_both("TickDue", BM_TickDue, 1000, 1000);
    register_both("TickTurn", BM_TickTurn, 1, 1);
    register_rest("Sub", BM_Sub, 2000);
    register_rest("SubQueued", BM_SubQueued, 2000);
    register_rest("SubTurn", BM_SubTurn, 100);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
