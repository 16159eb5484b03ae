// Phase: the broadcast road of one phase.
//
// Phase/Free and Phase/OneCpu: the turnaround of one movement phase through the real program
// (ARBITRIX_BENCH_SERVER, a fresh server without deadlines; ARBITRIX_BENCH_SERVER_PID its process)
// beside the skeleton of its broadcast road, in the same run. Seven raw-socket players and a raw
// observer join the server; every unit holds, so that every movement phase completes with no
// retreats or adjustments (Spring and Fall alternate, the years advance, the game never ends). Each
// player sends its whole phase's orders in one SUB, the first six in turn, each waiting for its
// THX; the seventh SUB completes the phase, and the server answers it with that player's THX, then
// every ORD, the SCO after a Fall and the NOW, to all eight clients.
//
// What each client got in answer to each SUB of a Spring and of a Fall is recorded first; the
// skeleton (this program started again, --phase-skeleton) accepts eight connections and writes
// those bytes back, along the SUB skeleton's road: its network thread reads each SUB and hands it
// through an eventfd to an application thread, which picks the answer and hands it back through
// another; the network thread then writes each client's bytes of that answer in one send. No other
// work, and each step done as the least the program's road must do it (app_bench_support.h): the
// sockets in an epoll set registered once, each SUB taken with one recv.
//
// Timed: from the write of the seventh SUB to the first player's receipt of the next NOW, and to
// the moment every client has read all of the phase's bytes (the client reads the first player's
// socket first, then the others). The two roads run in interleaved rounds. Counted per phase, over
// more phases of each road: the sends (sendto, sendmsg and sendmmsg calls; the program's writev
// calls are its X connection's) per client, the futex calls, all system calls (perf stat
// attached; empty without perf), the context switches (/proc) and the allocations per message sent
// (the preloaded counter of bench/alloc_count); and the process's processor time per phase (/proc)
// over the timed phases, the six SUBs before the seventh included. Phase/Free leaves every thread
// free to run on any processor; Phase/OneCpu puts every thread of the program, of the skeleton and
// of this client on one CPU (ARBITRIX_BENCH_PIN_CPU, else the last this process may use).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app_bench_support.h"

namespace arbitrix::bench {
namespace {

constexpr int kPlayers = 7;
constexpr int kClients = 8;  // the seven players, then the observer

// What the server wrote to each client in answer to one SUB of a phase.
struct PhaseStep {
    std::array<Bytes, kClients> to;
};

// The seven SUBs of a phase, in the order the players send them, and the answers to them in a
// Spring (kind 0) and in a Fall (kind 1).
struct PhaseScript {
    std::array<Bytes, kPlayers> subs;
    std::array<std::array<PhaseStep, kPlayers>, 2> kinds;
    std::array<int, 2> messages{};                              // messages sent in a phase of each kind
    std::array<std::array<std::size_t, kClients>, 2> now_at{};  // where each client's NOW starts
};

bool is_dm(const std::uint8_t* m, Token first) {
    return m[0] == 2 && ((m[2] << 8) | m[3]) >= 2 && ((m[4] << 8) | m[5]) == first.value;
}

// Reads the messages that come within ms milliseconds on any of fds, appending each to its client's
// bytes (and counting them). False on a closed connection.
bool drain(const std::array<int, kClients>& fds, std::array<Bytes, kClients>& to, int& messages, int ms) {
    for (;;) {
        std::array<pollfd, kClients> p{};
        for (int c = 0; c < kClients; ++c) p[c] = {fds[c], POLLIN, 0};
        const int ready = ::poll(p.data(), kClients, ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready == 0;
        for (int c = 0; c < kClients; ++c) {
            if ((p[c].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            Bytes m;
            if (!read_message(fds[c], m)) return false;
            to[c].insert(to[c].end(), m.begin(), m.end());
            ++messages;
        }
    }
}

// Seven players and an observer in a game on the server named by ARBITRIX_BENCH_SERVER, every unit
// holding; made once per process (the server's game starts only once). Records the answers to a
// Spring's and a Fall's SUBs, and then stands at the next Spring.
class PhaseGame {
public:
    static PhaseGame& instance() {
        static PhaseGame game;
        return game;
    }
    const std::string& problem() const { return problem_; }
    const std::array<int, kClients>& fds() const { return fds_; }
    const PhaseScript& script() const { return script_; }
    int phases_played = 2;  // the recorded ones: the next is a Spring
    ~PhaseGame() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

private:
    PhaseGame() {
        fds_.fill(-1);
        sockaddr_in to{};
        problem_ = server_address("ARBITRIX_BENCH_SERVER", to);
        if (!problem_.empty()) return;
        const std::string spec = std::getenv("ARBITRIX_BENCH_SERVER");
        // The observer first, so that it hears the game from its start; then the players, the last
        // of whom starts the game.
        for (int i = 0; i < kClients; ++i) {
            const int c = (i + kPlayers) % kClients;
            const int fd = connect_to(to);
            if (fd < 0) {
                problem_ = "cannot connect to " + spec;
                return;
            }
            fds_[c] = fd;
            const TokenSeq hello = c == kPlayers ? TokenSeq(arbitrix::OBS)
                                                 : text("NME ( 'Phase" + std::to_string(c + 1) + "' ) ( '1.0' )");
            problem_ = join_game(fd, hello, "no MAP after " + hello.to_text());
            if (!problem_.empty()) return;
        }
        // The game has started: each player's power, and a hold for each of its units.
        for (int c = 0; c < kClients; ++c) {
            const std::optional<TokenSeq> hlo = c < kPlayers ? read_until(fds_[c], arbitrix::HLO) : TokenSeq();
            const std::optional<TokenSeq> now = hlo ? read_until(fds_[c], arbitrix::NOW) : std::nullopt;
            if (!now) {
                problem_ = kNotFresh;
                return;
            }
            if (c == kPlayers) break;
            const Token power = hlo->get_submessage(1).first_token();
            TokenSeq sub(arbitrix::SUB);
            for (int i = 2; i < now->submessage_count(); ++i) {
                const TokenSeq u = now->get_submessage(i);
                if (u.first_token() == power) sub = sub & text("( " + u.to_text() + ") HLD");
            }
            units_[c] = sub.submessage_count() - 1;
            script_.subs[c] = wire_dm(sub);
        }
        int ignored = 0;
        std::array<Bytes, kClients> rest;
        if (!drain(fds_, rest, ignored, 200)) {
            problem_ = "connection lost";
            return;
        }
        for (int kind = 0; kind < 2 && problem_.empty(); ++kind) record(kind);
    }

    // Plays one phase, keeping what each client got in answer to each SUB.
    void record(int kind) {
        int& messages = script_.messages[kind];
        for (int k = 0; k < kPlayers; ++k) {
            std::array<Bytes, kClients>& to = script_.kinds[kind][k].to;
            if (!write_all(fds_[k], script_.subs[k].data(), script_.subs[k].size())) {
                problem_ = "connection lost";
                return;
            }
            Bytes m;
            // Before the last: the player's THX, one for each order. The last: the phase, to every
            // client up to its NOW.
            for (int c = 0; c < kClients; ++c) {
                if (k < kPlayers - 1 && c != k) continue;
                for (int n = 0;; ++n) {
                    if (!read_message(fds_[c], m) || n > 1000) {
                        problem_ = "connection lost";
                        return;
                    }
                    if (k < kPlayers - 1 && !is_dm(m.data(), arbitrix::THX)) {
                        problem_ = "a player's SUB of every order got something other than THX";
                        return;
                    }
                    if (k == kPlayers - 1 && is_dm(m.data(), arbitrix::NOW)) script_.now_at[kind][c] = to[c].size();
                    to[c].insert(to[c].end(), m.begin(), m.end());
                    ++messages;
                    if (k < kPlayers - 1 ? n + 1 == units_[k] : is_dm(m.data(), arbitrix::NOW)) break;
                }
            }
            if (!drain(fds_, to, messages, 50)) {
                problem_ = "connection lost";
                return;
            }
        }
        std::string counts;
        // Appended a piece at a time: GCC 12 warns falsely of overlapping copies in " " + to_string(...).
        for (int c = 0; c < kClients; ++c) {
            counts += ' ';
            counts += std::to_string(script_.kinds[kind][kPlayers - 1].to[c].size());
        }
        std::fprintf(stderr, "Phase: %s: %d messages a phase; the last SUB's bytes to each client:%s\n",
                     kind == 0 ? "Spring" : "Fall", messages, counts.c_str());
    }

    std::array<int, kClients> fds_;
    std::array<int, kPlayers> units_{};
    std::string problem_;
    PhaseScript script_;
};

// The skeleton's side: app_bench --phase-skeleton LISTENER_FD SCRIPT_FD CPU. The script (each
// kind's steps, each step's bytes for each client, lengths first) comes through SCRIPT_FD; then it
// accepts the eight clients in the order they connect and serves them until one closes.
bool read_script(int fd, std::array<std::array<PhaseStep, kPlayers>, 2>& kinds) {
    for (auto& kind : kinds)
        for (PhaseStep& step : kind)
            for (Bytes& b : step.to) {
                std::uint32_t n = 0;
                if (::read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return false;
                b.resize(n);
                std::size_t got = 0;
                while (got < n) {
                    const ssize_t k = ::read(fd, b.data() + got, n - got);
                    if (k <= 0) return false;
                    got += static_cast<std::size_t>(k);
                }
            }
    return true;
}

void serve_phase(const std::array<int, kClients>& fds, const std::array<std::array<PhaseStep, kPlayers>, 2>& kinds) {
    const int to_app = ::eventfd(0, EFD_CLOEXEC);
    const int to_net = ::eventfd(0, EFD_CLOEXEC);
    // One SUB is in flight at a time: the application thread leaves the answer to it here.
    std::atomic<const PhaseStep*> answer{nullptr};
    std::thread app([&] {
        int phase = 0, step = 0;
        while (eventfd_take(to_app) < kSkeletonStop) {
            answer.store(&kinds[phase % 2][step], std::memory_order_release);
            if (++step == kPlayers) {
                step = 0;
                ++phase;
            }
            eventfd_signal(to_net);
        }
    });
    defer_to_waker();
    // The clients' sockets are tagged by their index, the answer's hand-off after them.
    constexpr int kAnswer = kClients;
    SkeletonWaits waits;
    std::vector<ReadAhead> in;
    in.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
        waits.add_socket(fds[c], c);
        in.emplace_back(fds[c]);
    }
    waits.add_hand_off(to_net, kAnswer);
    std::vector<int> ready;
    for (bool open = true; open && waits.wait(ready);) {
        for (const int tag : ready) {
            if (!open) break;
            if (tag == kAnswer) {
                const PhaseStep* step = answer.load(std::memory_order_acquire);
                for (int c = 0; c < kClients && open; ++c)
                    if (!step->to[c].empty()) open = write_all(fds[c], step->to[c].data(), step->to[c].size());
            } else {
                open = in[tag].read();
                while (open && in[tag].take_message()) eventfd_signal(to_app);
            }
        }
    }
    end_application_thread(app, to_app, to_net);
}

}  // namespace

int phase_skeleton_main(int argc, char** argv) {
    if (argc != 5) return 2;
    pin_to(std::atoi(argv[4]));
    const int listener = std::atoi(argv[2]);
    const int script = std::atoi(argv[3]);
    auto kinds = std::make_unique<std::array<std::array<PhaseStep, kPlayers>, 2>>();
    const bool got = read_script(script, *kinds);
    ::close(script);
    std::array<int, kClients> fds;
    fds.fill(-1);
    for (int c = 0; got && c < kClients; ++c) {
        fds[c] = ::accept(listener, nullptr, nullptr);
        if (fds[c] < 0) break;
        int one = 1;
        setsockopt(fds[c], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ::close(listener);
    const bool all = got && std::find(fds.begin(), fds.end(), -1) == fds.end();
    if (all) serve_phase(fds, *kinds);
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    return all ? 0 : 1;
}

namespace {

// The skeleton in a process of its own (this program started again), with the eight clients'
// connections to it, on cpu (or free for -1).
class PhaseSkeleton {
public:
    PhaseSkeleton(const PhaseScript& script, int cpu) {
        clients_.fill(-1);
        sockaddr_in a{};
        const int listener = loopback_listener(kClients, a);
        int pipe_fds[2] = {-1, -1};
        if (listener < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            if (listener >= 0) ::close(listener);
            return;
        }
        const std::string listener_text = std::to_string(listener), script_text = std::to_string(pipe_fds[0]);
        const std::string cpu_text = std::to_string(cpu);
        child_ = ::fork();
        if (child_ == 0) {
            ::fcntl(pipe_fds[0], F_SETFD, 0);
            const char* argv[] = {"app_bench",         "--phase-skeleton", listener_text.c_str(),
                                  script_text.c_str(), cpu_text.c_str(),   nullptr};
            ::execv("/proc/self/exe", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(listener);
        ::close(pipe_fds[0]);
        bool sent = child_ > 0;
        for (const auto& kind : script.kinds)
            for (const PhaseStep& step : kind)
                for (const Bytes& b : step.to) {
                    const std::uint32_t n = static_cast<std::uint32_t>(b.size());
                    sent = sent && ::write(pipe_fds[1], &n, sizeof n) == static_cast<ssize_t>(sizeof n) &&
                           (n == 0 || write_whole(pipe_fds[1], b));
                }
        ::close(pipe_fds[1]);
        for (int c = 0; sent && c < kClients; ++c) clients_[c] = connect_to(a);
    }
    ~PhaseSkeleton() {
        for (int fd : clients_) {
            if (fd < 0) continue;
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        if (child_ > 0) {
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
    }
    PhaseSkeleton(const PhaseSkeleton&) = delete;
    PhaseSkeleton& operator=(const PhaseSkeleton&) = delete;
    bool ready() const { return std::find(clients_.begin(), clients_.end(), -1) == clients_.end(); }
    const std::array<int, kClients>& clients() const { return clients_; }
    pid_t pid() const { return child_; }

private:
    static bool write_whole(int fd, const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            const ssize_t k = ::write(fd, b.data() + done, b.size() - done);
            if (k <= 0) return false;
            done += static_cast<std::size_t>(k);
        }
        return true;
    }

    pid_t child_ = -1;
    std::array<int, kClients> clients_;
};

// Every thread of a process on one CPU for as long as this lives, then each on what it had.
class PinnedProcess {
public:
    PinnedProcess(pid_t pid, int cpu) {
        if (pid <= 0 || cpu < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid_text(pid) + "/task", ec)) {
            const pid_t tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
            cpu_set_t before;
            if (sched_getaffinity(tid, sizeof before, &before) != 0) continue;
            if (sched_setaffinity(tid, sizeof one, &one) == 0) kept_.emplace_back(tid, before);
        }
    }
    ~PinnedProcess() {
        for (const auto& [tid, before] : kept_) sched_setaffinity(tid, sizeof before, &before);
    }
    PinnedProcess(const PinnedProcess&) = delete;
    PinnedProcess& operator=(const PinnedProcess&) = delete;

private:
    std::vector<std::pair<pid_t, cpu_set_t>> kept_;
};

// The per-phase counts of one road.
struct PerPhase {
    double sends_per_client = -1, futex = -1, syscalls = -1;  // -1: not counted (no perf)
    double switches = -1, allocations_per_message = -1;
};

// One road of the phase comparison: the eight connections, the process behind them and its times.
struct PhaseRoad {
    PhaseRoad(const char* n, const std::array<int, kClients>& f, pid_t p, int* played)
        : name(n), fds(f), pid(p), phases_played(played) {}
    const char* name;
    std::array<int, kClients> fds;
    pid_t pid;
    int* phases_played;
    std::vector<double> first_ns, all_ns;              // per timed phase
    std::vector<double> round_first_ns, round_all_ns;  // each round's median
    double cpu_ns = 0;                                 // the process's processor time over the timed phases
    PerPhase per_phase;
    Bytes buffer;

    // Plays the next phase: true when every client got what the recording says, with the NOW last.
    bool play(const PhaseScript& s, double* first_ns_out = nullptr, double* all_ns_out = nullptr) {
        using Clock = std::chrono::steady_clock;
        const int kind = *phases_played % 2;
        Clock::time_point t0{}, t1{};
        for (int k = 0; k < kPlayers; ++k) {
            const PhaseStep& step = s.kinds[kind][k];
            const bool last = k == kPlayers - 1;
            if (last) t0 = Clock::now();
            if (!write_all(fds[k], s.subs[k].data(), s.subs[k].size())) return false;
            for (int c = 0; c < kClients; ++c) {
                const Bytes& expected = step.to[c];
                if (expected.empty()) continue;
                buffer.resize(expected.size());
                if (!read_all(fds[c], buffer.data(), buffer.size())) return false;
                if (last && c == 0) t1 = Clock::now();
                if (last && !is_dm(buffer.data() + s.now_at[kind][c], arbitrix::NOW)) return false;
            }
        }
        const Clock::time_point t2 = Clock::now();
        ++*phases_played;
        if (first_ns_out != nullptr) *first_ns_out = std::chrono::duration<double, std::nano>(t1 - t0).count();
        if (all_ns_out != nullptr) *all_ns_out = std::chrono::duration<double, std::nano>(t2 - t0).count();
        return true;
    }
};

// The counting pass of one road over n phases (n even: as many Springs as Falls).
bool count_phases(PhaseRoad& road, const PhaseScript& s, int n) {
    static const std::vector<std::string> events = {"raw_syscalls:sys_enter", "syscalls:sys_enter_futex",
                                                    "syscalls:sys_enter_sendto", "syscalls:sys_enter_sendmsg",
                                                    "syscalls:sys_enter_sendmmsg"};
    std::optional<PerfCount> perf;
    if (road.pid > 0) perf.emplace(road.pid, events);
    const bool counting = perf && perf->start();
    const double switches = switches_of(road.pid), allocations = allocations_of(road.pid);
    for (int i = 0; i < n; ++i)
        if (!road.play(s)) return false;
    const double switches_after = switches_of(road.pid), allocations_after = allocations_of(road.pid);
    if (counting) perf->stop();
    PerPhase& c = road.per_phase;
    const double messages = n / 2.0 * (s.messages[0] + s.messages[1]);
    if (switches >= 0 && switches_after >= 0) c.switches = (switches_after - switches) / n;
    if (allocations >= 0 && allocations_after >= 0)
        c.allocations_per_message = (allocations_after - allocations) / messages;
    if (counting) {
        if (const std::optional<std::vector<double>> k = perf->counts()) {
            c.syscalls = (*k)[0] / n;
            c.futex = (*k)[1] / n;
            double sends = 0;
            for (std::size_t e = 2; e < k->size(); ++e) sends += std::max((*k)[e], 0.0);
            c.sends_per_client = sends / n / kClients;
        }
    }
    return true;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void phase_roads(benchmark::State& state, bool one_cpu) {
    int cpu = -1;
    if (one_cpu) {
        cpu = pin_cpu();
        if (cpu < 0) {
            cpu_set_t mine;
            sched_getaffinity(0, sizeof mine, &mine);
            for (int i = 0; i < CPU_SETSIZE; ++i)
                if (CPU_ISSET(i, &mine)) cpu = i;
        }
    }
    PhaseGame& game = PhaseGame::instance();
    if (!game.problem().empty()) {
        state.SkipWithError(game.problem().c_str());
        return;
    }
    const PhaseScript& script = game.script();
    const pid_t server_pid = pid_from("ARBITRIX_BENCH_SERVER_PID");
    // The client's thread on the CPU for Phase/OneCpu, as it was afterwards.
    PinnedClient pinned_client(cpu);
    PinnedProcess pinned_server(server_pid, cpu);
    PhaseSkeleton skeleton(script, cpu);
    if (!skeleton.ready()) {
        state.SkipWithError("no loopback connections to the skeleton");
        return;
    }
    int skeleton_phases = 0;
    std::vector<PhaseRoad> roads;
    roads.emplace_back("the program", game.fds(), server_pid, &game.phases_played);
    roads.emplace_back("the skeleton", skeleton.clients(), skeleton.pid(), &skeleton_phases);
    // ARBITRIX_BENCH_PHASE_ROUNDS: more rounds for a steadier figure or a profile taken meanwhile.
    const char* rounds_text = std::getenv("ARBITRIX_BENCH_PHASE_ROUNDS");
    const int rounds = rounds_text != nullptr && std::atoi(rounds_text) > 0 ? std::atoi(rounds_text) : 16;
    const int per_round = 20, counted = 40, warm = 10;
    for (auto _ : state) {
        for (PhaseRoad& road : roads) {
            for (int i = 0; i < warm; ++i)
                if (!road.play(script)) {
                    state.SkipWithError("a phase went otherwise than recorded, or a connection was lost");
                    return;
                }
            if (!count_phases(road, script, counted)) {
                state.SkipWithError("a phase went otherwise than recorded, or a connection was lost");
                return;
            }
        }
        for (int r = 0; r < rounds; ++r) {
            for (PhaseRoad& road : roads) {
                std::vector<double> first, all;
                const std::optional<ServerUse> use = use_of(road.pid);
                for (int i = 0; i < per_round; ++i) {
                    double f = 0, a = 0;
                    if (!road.play(script, &f, &a)) {
                        state.SkipWithError("a phase went otherwise than recorded, or a connection was lost");
                        return;
                    }
                    first.push_back(f);
                    all.push_back(a);
                }
                const std::optional<ServerUse> use_after = use_of(road.pid);
                if (use && use_after) road.cpu_ns += use_after->cpu_ns - use->cpu_ns;
                road.first_ns.insert(road.first_ns.end(), first.begin(), first.end());
                road.all_ns.insert(road.all_ns.end(), all.begin(), all.end());
                road.round_first_ns.push_back(median(first));
                road.round_all_ns.push_back(median(all));
            }
        }
    }
    std::vector<std::string>& out = g_phase_report.lines;
    char b[512];
    const std::string where = one_cpu ? "every thread on CPU " + std::to_string(cpu) : "free processors";
    std::snprintf(b, sizeof b,
                  "Phase turnaround, %s: %d phases a road in %d interleaved rounds; counts per phase over %d more",
                  where.c_str(), rounds * per_round, rounds, counted);
    out.push_back(b);
    std::snprintf(b, sizeof b, "  %-14s %-26s %-26s %8s %8s %9s %9s %8s %7s", "road", "to NOW, us: median p10-p90",
                  "to all, us: median p10-p90", "sends/cl", "futex", "switches", "syscalls", "allocs/m", "cpu us");
    out.push_back(b);
    for (const PhaseRoad& road : roads) {
        const PerPhase& c = road.per_phase;
        char first[64], all[64];
        std::snprintf(first, sizeof first, "%.1f (%.1f-%.1f)", median(road.first_ns) / 1e3,
                      quantile(road.first_ns, 0.1) / 1e3, quantile(road.first_ns, 0.9) / 1e3);
        std::snprintf(all, sizeof all, "%.1f (%.1f-%.1f)", median(road.all_ns) / 1e3, quantile(road.all_ns, 0.1) / 1e3,
                      quantile(road.all_ns, 0.9) / 1e3);
        std::snprintf(b, sizeof b, "  %-14s %-26s %-26s %8s %8s %9s %9s %8s %7s", road.name, first, all,
                      figure(c.sends_per_client).c_str(), figure(c.futex, "%.1f").c_str(),
                      figure(c.switches, "%.1f").c_str(), figure(c.syscalls, "%.1f").c_str(),
                      figure(c.allocations_per_message).c_str(),
                      figure(road.cpu_ns / 1e3 / static_cast<double>(rounds * per_round), "%.0f").c_str());
        out.push_back(b);
    }
    // The ratio of the medians, and its spread over the rounds (each round's medians).
    for (int which = 0; which < 2; ++which) {
        const auto& program = which == 0 ? roads[0].first_ns : roads[0].all_ns;
        const auto& bare = which == 0 ? roads[1].first_ns : roads[1].all_ns;
        const auto& program_rounds = which == 0 ? roads[0].round_first_ns : roads[0].round_all_ns;
        const auto& bare_rounds = which == 0 ? roads[1].round_first_ns : roads[1].round_all_ns;
        std::vector<double> ratios;
        for (std::size_t r = 0; r < program_rounds.size() && r < bare_rounds.size(); ++r)
            ratios.push_back(program_rounds[r] / bare_rounds[r]);
        const double ratio = median(program) / median(bare);
        std::snprintf(b, sizeof b,
                      "  the program / the skeleton, %s: %.2fx (rounds %.2fx / %.2fx / %.2fx, min / median / max)",
                      which == 0 ? "to the first player's NOW" : "to every client's last byte", ratio,
                      *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                      *std::max_element(ratios.begin(), ratios.end()));
        out.push_back(b);
        state.counters[which == 0 ? "now_ratio" : "all_ratio"] = ratio;
    }
    state.counters["program_now_us"] = median(roads[0].first_ns) / 1e3;
    state.counters["skeleton_now_us"] = median(roads[1].first_ns) / 1e3;
    out.push_back("");
}

void BM_Phase_Free(benchmark::State& state) { phase_roads(state, false); }
void BM_Phase_OneCpu(benchmark::State& state) { phase_roads(state, true); }
BENCHMARK(BM_Phase_Free)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Phase_OneCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace arbitrix::bench
