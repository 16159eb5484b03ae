// SubThx/Road: the program beside its floors, on one CPU.
//
// With ARBITRIX_BENCH_PIN_CPU set, the program unlogged (ARBITRIX_BENCH_SERVER), the program with
// every message logged (ARBITRIX_BENCH_LOGGED_SERVER, its working folder ARBITRIX_BENCH_LOGGED_DIR)
// and the skeleton road, every thread of all of them and of this client on that one CPU. First a
// counting pass per road: the process's system calls, futex calls and writes (write and writev
// together; perf stat, attached to it; left out without perf), its context switches (/proc) and its
// allocations (the preloaded counter of bench/alloc_count) and the bytes it passed to write calls
// (/proc) per SUB; its processor time per SUB (/proc) is taken over the timed pass.
// Then the timed pass: rounds of exchanges, each road in turn, and as many SUBs of the floor of
// logging (LogFloor); the medians of every exchange of a road and of every SUB of the floor.
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_bench_support.h"

namespace arbitrix::bench {
namespace {

struct PerSub {
    // -1: not counted (no perf). writes counts write and writev calls, writevs the second alone.
    double syscalls = -1, futex = -1, writes = -1, writevs = -1;
    double switches = -1, allocations = -1, bytes_written = -1;
};

// The bytes pid has passed to write calls so far (its wchar in /proc; a file that rolls over keeps
// no count of what went before).
double bytes_written(pid_t pid) {
    double n = -1;
    if (FILE* f = std::fopen(("/proc/" + pid_text(pid) + "/io").c_str(), "r")) {
        char line[256];
        unsigned long long k = 0;
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::sscanf(line, "wchar: %llu", &k) == 1) n = static_cast<double>(k);
        std::fclose(f);
    }
    return n;
}

// A second thread in this process while it lasts, blocked in a read of a pipe that only its end
// closes. It runs on the CPU of the thread that made it.
class IdleThread {
public:
    IdleThread() {
        if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
        thread_ = std::thread([fd = pipe_[0]] {
            char c;
            while (::read(fd, &c, 1) < 0 && errno == EINTR) {
            }
        });
    }
    ~IdleThread() {
        if (pipe_[1] >= 0) ::close(pipe_[1]);
        if (thread_.joinable()) thread_.join();
        if (pipe_[0] >= 0) ::close(pipe_[0]);
    }
    IdleThread(const IdleThread&) = delete;
    IdleThread& operator=(const IdleThread&) = delete;

private:
    int pipe_[2] = {-1, -1};
    std::thread thread_;
};

// The floor of logging: what the logged road must do at the least for the writes that logging adds
// to a SUB. Each is a write of a line as long as theirs on average (the connection log's writev
// records among them), one after another into a file in the logged program's folder; while they are
// written the process has a second thread (IdleThread), as the program has several, so that each
// write takes the file's reference and its position lock as the program's writes do; and the file
// rolls over past the trace file's limit as the trace does (closed, the backup removed, the file
// renamed to it, a new one begun), about as often as the trace, whose lines are nearly all the bytes.
class LogFloor {
public:
    // The trace file's size past which the library rolls it over (OSK_LFILE_MAX_SIZE, zrplink/osklfile.h).
    static constexpr long kRollOverPast = 1000000;

    LogFloor(const std::string& dir, std::size_t line_bytes)
        : path_(dir + "/app_bench_floor.txt"), backup_(path_ + ".bak"), line_(line_bytes, 'x') {
        open_file();
    }
    ~LogFloor() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
        ::unlink(backup_.c_str());
    }
    LogFloor(const LogFloor&) = delete;
    LogFloor& operator=(const LogFloor&) = delete;

    bool ok() const { return fd_ >= 0; }
    int rollovers() const { return rollovers_; }

    // The writes of one SUB; false when one failed.
    bool write_sub(int writes) {
        for (int i = 0; i < writes; ++i) {
            if (fd_ < 0 || ::write(fd_, line_.data(), line_.size()) != static_cast<ssize_t>(line_.size())) return false;
            size_ += static_cast<long>(line_.size());
            if (size_ > kRollOverPast) roll_over();
        }
        return true;
    }

private:
    void open_file() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        size_ = 0;
    }
    void roll_over() {
        ::close(fd_);
        ::unlink(backup_.c_str());
        ::rename(path_.c_str(), backup_.c_str());
        open_file();
        ++rollovers_;
    }

    std::string path_, backup_, line_;
    int fd_ = -1;
    long size_ = 0;
    int rollovers_ = 0;
};

// One road of the comparison: a connection and the bytes it sends and gets back.
struct Road {
    Road(const char* n, int f, pid_t p, const Exchange& e) : name(n), fd(f), pid(p), sub(e.sub), reply(e.reply) {}
    const char* name;
    int fd;
    pid_t pid;
    Bytes sub;
    Bytes reply;
    Bytes back;
    std::vector<double> times_ns;
    double cpu_ns = 0;  // the process's processor time over the timed exchanges
    PerSub per_sub;
    bool exchange() {
        back.resize(reply.size());
        return write_all(fd, sub.data(), sub.size()) && read_all(fd, back.data(), back.size()) && back == reply;
    }
};

// The counting pass of one road over n exchanges. False when the connection failed.
bool count_road(Road& road, int n) {
    static const std::vector<std::string> events = {"raw_syscalls:sys_enter", "syscalls:sys_enter_futex",
                                                    "syscalls:sys_enter_write", "syscalls:sys_enter_writev"};
    std::optional<PerfCount> perf;
    if (road.pid > 0) perf.emplace(road.pid, events);
    const bool counting = perf && perf->start();
    const double switches = switches_of(road.pid), allocations = allocations_of(road.pid),
                 bytes = bytes_written(road.pid);
    for (int i = 0; i < n; ++i)
        if (!road.exchange()) return false;
    const double switches_after = switches_of(road.pid), allocations_after = allocations_of(road.pid);
    const double bytes_after = bytes_written(road.pid);
    if (counting) perf->stop();
    PerSub& c = road.per_sub;
    if (switches >= 0 && switches_after >= 0) c.switches = (switches_after - switches) / n;
    if (allocations >= 0 && allocations_after >= 0) c.allocations = (allocations_after - allocations) / n;
    if (bytes >= 0 && bytes_after >= 0) c.bytes_written = (bytes_after - bytes) / n;
    if (counting) {
        if (const std::optional<std::vector<double>> k = perf->counts()) {
            c.syscalls = (*k)[0] / n;
            c.futex = (*k)[1] / n;
            c.writevs = std::max((*k)[3], 0.0) / n;
            c.writes = (*k)[2] / n + c.writevs;
        }
    }
    return true;
}

void BM_SubThx_Road(benchmark::State& state) {
    const int cpu = pin_cpu();
    if (cpu < 0) {
        state.SkipWithError("set ARBITRIX_BENCH_PIN_CPU (bench/app/server_bench.py does)");
        return;
    }
    PinnedClient pinned;
    ServerGame& unlogged = ServerGame::instance();
    if (unlogged.fd() < 0 || !unlogged.problem().empty()) {
        state.SkipWithError(unlogged.problem().c_str());
        return;
    }
    ServerGame& logged = ServerGame::of("ARBITRIX_BENCH_LOGGED_SERVER");
    const bool with_logged = logged.fd() >= 0 && logged.problem().empty();
    const Exchange exchange = unlogged.exchange();
    BaselineServer skeleton("skeleton", exchange.reply);
    if (skeleton.client() < 0) {
        state.SkipWithError("no loopback connection to the skeleton road");
        return;
    }
    const char* logged_dir = std::getenv("ARBITRIX_BENCH_LOGGED_DIR");
    std::vector<Road> roads;
    roads.emplace_back("the program, unlogged", unlogged.fd(), pid_from("ARBITRIX_BENCH_SERVER_PID"), exchange);
    roads.emplace_back("the skeleton road", skeleton.client(), skeleton.pid(), exchange);
    if (with_logged)
        roads.emplace_back("the program, every message logged", logged.fd(),
                           pid_from("ARBITRIX_BENCH_LOGGED_SERVER_PID"), logged.exchange());
    // ARBITRIX_BENCH_ROAD_ROUNDS: more rounds for a steadier figure or a profile taken meanwhile.
    const char* rounds_text = std::getenv("ARBITRIX_BENCH_ROAD_ROUNDS");
    const int rounds = rounds_text != nullptr && std::atoi(rounds_text) > 0 ? std::atoi(rounds_text) : 16;
    const int per_round = 200, counted = 1000;
    for (auto _ : state) {
        for (Road& road : roads) {
            for (int i = 0; i < per_round; ++i)
                if (!road.exchange()) {
                    state.SkipWithError("connection lost");
                    return;
                }
            if (!count_road(road, counted)) {
                state.SkipWithError("connection lost");
                return;
            }
        }
        // The floor's line: as long as the writes that logging adds, on average; as many of them a
        // floor's SUB as logging adds, whole.
        double log_writes = -1, line_bytes = -1;
        if (with_logged && roads[2].per_sub.writes >= 0 && roads[0].per_sub.writes >= 0 &&
            roads[2].per_sub.bytes_written >= 0 && roads[0].per_sub.bytes_written >= 0) {
            log_writes = roads[2].per_sub.writes - roads[0].per_sub.writes;
            line_bytes =
                log_writes > 0 ? (roads[2].per_sub.bytes_written - roads[0].per_sub.bytes_written) / log_writes : -1;
        }
        const int floor_writes = log_writes > 0 ? static_cast<int>(std::lround(log_writes)) : 0;
        std::optional<LogFloor> log_floor;
        if (line_bytes > 0 && floor_writes > 0 && logged_dir != nullptr)
            log_floor.emplace(logged_dir, static_cast<std::size_t>(line_bytes + 0.5));
        if (log_floor && !log_floor->ok()) log_floor.reset();
        std::vector<double> floor_ns;  // a floor's SUB each
        using Clock = std::chrono::steady_clock;
        for (int r = 0; r < rounds; ++r) {
            for (Road& road : roads) {
                const std::optional<ServerUse> use = use_of(road.pid);
                for (int i = 0; i < per_round; ++i) {
                    const Clock::time_point t0 = Clock::now();
                    if (!road.exchange()) {
                        state.SkipWithError("connection lost");
                        return;
                    }
                    road.times_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
                }
                const std::optional<ServerUse> use_after = use_of(road.pid);
                if (use && use_after) road.cpu_ns += use_after->cpu_ns - use->cpu_ns;
            }
            if (log_floor) {
                const IdleThread second;
                for (int i = 0; i < per_round; ++i) {
                    const Clock::time_point t0 = Clock::now();
                    if (!log_floor->write_sub(floor_writes)) break;
                    floor_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
                }
            }
        }

        std::vector<std::string>& out = g_road_report.lines;
        char b[512];
        std::snprintf(b, sizeof b,
                      "SUB -> THX + MIS, every thread on CPU %d: medians of %d exchanges a road in %d interleaved "
                      "rounds; per SUB, counted over %d more",
                      cpu, rounds * per_round, rounds, counted);
        out.push_back(b);
        std::snprintf(b, sizeof b, "  %-36s %9s %9s %9s %7s %7s %7s %11s %8s", "road", "time us", "syscalls",
                      "switches", "futex", "writes", "allocs", "bytes wr.", "cpu us");
        out.push_back(b);
        for (Road& road : roads) {
            const PerSub& c = road.per_sub;
            std::snprintf(b, sizeof b, "  %-36s %9.1f %9s %9s %7s %7s %7s %11s %8s", road.name,
                          median(road.times_ns) / 1e3, figure(c.syscalls, "%.1f").c_str(), figure(c.switches).c_str(),
                          figure(c.futex).c_str(), figure(c.writes, "%.1f").c_str(),
                          figure(c.allocations, "%.1f").c_str(), figure(c.bytes_written, "%.0f").c_str(),
                          figure(road.cpu_ns / 1e3 / static_cast<double>(rounds * per_round), "%.1f").c_str());
            out.push_back(b);
        }
        const double program = median(roads[0].times_ns), bare = median(roads[1].times_ns);
        // Each round's median of a road, for the spread of the ratios from round to round.
        const auto round_median = [&](const std::vector<double>& times, int r) {
            const auto first = times.begin() + static_cast<std::ptrdiff_t>(r) * per_round;
            return median(std::vector<double>(first, first + per_round));
        };
        std::vector<double> unlogged_rounds;
        for (int r = 0; r < rounds; ++r)
            unlogged_rounds.push_back(round_median(roads[0].times_ns, r) / round_median(roads[1].times_ns, r));
        std::snprintf(b, sizeof b,
                      "unlogged: the program / the skeleton road on one CPU: %.2fx (%.1f us against %.1f us; rounds "
                      "%.2fx / %.2fx / %.2fx, min / median / max)",
                      program / bare, program / 1e3, bare / 1e3,
                      *std::min_element(unlogged_rounds.begin(), unlogged_rounds.end()), median(unlogged_rounds),
                      *std::max_element(unlogged_rounds.begin(), unlogged_rounds.end()));
        out.push_back(b);
        state.counters["unlogged_ratio"] = program / bare;
        if (with_logged && log_floor && floor_ns.size() == static_cast<std::size_t>(rounds) * per_round) {
            const double added = median(roads[2].times_ns) - program;
            // A floor's SUB of whole writes, scaled to the writes that logging adds on average.
            const double scale = log_writes / floor_writes;
            const double floor_sub = median(floor_ns) * scale;
            std::vector<double> logged_rounds;
            for (int r = 0; r < rounds; ++r)
                logged_rounds.push_back((round_median(roads[2].times_ns, r) - round_median(roads[0].times_ns, r)) /
                                        (round_median(floor_ns, r) * scale));
            std::snprintf(b, sizeof b,
                          "logged: logging adds %.1f us a SUB; its floor, %.1f writes a SUB (%.1f of them writev) "
                          "of a %.0f-byte line, a second thread in the process, the file rolled over past %ld "
                          "bytes (%d times; same CPU, same run), is %.1f us (%.2f us a write): %.2fx",
                          added / 1e3, log_writes, roads[2].per_sub.writevs - std::max(roads[0].per_sub.writevs, 0.0),
                          line_bytes, LogFloor::kRollOverPast, log_floor->rollovers(), floor_sub / 1e3,
                          floor_sub / log_writes / 1e3, added / floor_sub);
            out.push_back(b);
            std::snprintf(b, sizeof b, "  rounds %.2fx / %.2fx / %.2fx (min / median / max)",
                          *std::min_element(logged_rounds.begin(), logged_rounds.end()), median(logged_rounds),
                          *std::max_element(logged_rounds.begin(), logged_rounds.end()));
            out.push_back(b);
            state.counters["logged_ratio"] = added / floor_sub;
        } else if (with_logged) {
            out.push_back("logged: no floor (the writes per SUB need perf: install linux-perf)");
        }
    }
}
BENCHMARK(BM_SubThx_Road)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace arbitrix::bench
