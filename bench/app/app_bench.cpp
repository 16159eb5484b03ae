// Benchmarks of the whole server.
//
// Game/InProcess: a seven-player standard-map game without deadlines, from the start to the draw the
// players ask for from a given year on, played by the server's logic and the test players' sessions
// in one process without the network (see game_inprocess.h). Its phases per second, beside the same
// game through the real program and the network (bench/app/server_bench.py), show the network's share.
// The second argument is the setup's "Log all Messages" (the program's message log; the library's
// own logs have no part here).
//
// SubThx/Server: SUB of one order and its THX, round trip through the real server program during one
// movement phase. ARBITRIX_BENCH_SERVER=address:port names a server that has just started a game
// without deadlines and has no clients yet: seven raw-socket clients join it (handshake, NME, the map
// accepted), the game starts, and the first of them submits a hold for one of its units over and over
// (one order of several, so the phase never completes).
//
// Two baselines in the same run and the same process layout (the client here, the server in a
// process of its own, started from this program), answering the same SUB bytes with the same reply
// bytes: SubThx/PlainTcp, one thread that reads a message and writes the reply; SubThx/Skeleton, the
// road of the real program with nothing done on it: a network thread that waits on the socket and an
// eventfd, hands each message to an application thread through an eventfd and writes the reply when
// that thread hands it back through another (two hand-offs, four wake-ups with the client's). The
// ratios of the server to both are printed after the run. With ARBITRIX_BENCH_PIN_CPU=n every case
// runs with the client's thread and the baselines' threads on CPU n (server_bench.py pins the
// program's threads there too), which shows the road without the cost of waking another CPU.
//
// Phase/Free and Phase/OneCpu: the turnaround of a whole movement phase through the real program,
// from the SUB that completes it to the next NOW, beside the skeleton of its broadcast road (the same
// bytes to seven players and an observer after the same two hand-offs); see the section below.
#include <arpa/inet.h>
#include <malloc.h>
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "game_inprocess.h"
#include "time_notices.h"
#include "../kept_times.h"
#include "token.h"
#include "token_seq.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using arbitrix::Token;
using arbitrix::TokenSeq;

// --- Game/InProcess ---------------------------------------------------------------------------------

void BM_Game_InProcess(benchmark::State& state) {
    const std::filesystem::path logs =
        std::filesystem::temp_directory_path() / ("app_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(logs);
    const int draw_year = static_cast<int>(state.range(0));
    std::int64_t phases = 0;
    for (auto _ : state) {
        const arbitrix::bench::InProcessGame game =
            arbitrix::bench::play_in_process(ARBITRIX_DATA_DIR, logs.string(), draw_year, 1000, state.range(1) != 0);
        if (!game.failure.empty()) {
            state.SkipWithError(game.failure.c_str());
            break;
        }
        phases += game.phases;
        state.counters["phases_per_game"] = game.phases;
    }
    std::filesystem::remove_all(logs);
    state.counters["phases_per_s"] = benchmark::Counter(static_cast<double>(phases), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Game_InProcess)
    ->ArgNames({"draw_year", "logged"})
    ->Args({1905, 0})
    ->Args({1911, 0})
    ->Args({1911, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What a phase of history costs the server: the heap its results, positions and centre counts hold,
// divided by the phases of games that run to a solo (or to a draw after draw_year).
void BM_Game_HistoryBytes(benchmark::State& state) {
    const std::filesystem::path logs =
        std::filesystem::temp_directory_path() / ("app_bench_history_" + std::to_string(::getpid()));
    std::filesystem::create_directories(logs);
    std::int64_t phases = 0;
    std::uint64_t bytes = 0;
    std::uint32_t seed = 2000;
    for (auto _ : state) {
        const arbitrix::bench::InProcessGame game = arbitrix::bench::play_in_process(
            ARBITRIX_DATA_DIR, logs.string(), static_cast<int>(state.range(0)), seed += 10, false);
        if (!game.failure.empty()) {
            state.SkipWithError(game.failure.c_str());
            break;
        }
        phases += game.phases;
        bytes += game.history_bytes;
    }
    std::filesystem::remove_all(logs);
    state.counters["phases"] = static_cast<double>(phases);
    state.counters["bytes_per_phase"] = phases > 0 ? static_cast<double>(bytes) / static_cast<double>(phases) : 0.0;
}
BENCHMARK(BM_Game_HistoryBytes)->ArgName("draw_year")->Arg(1960)->Iterations(3)->Unit(benchmark::kMillisecond);

// What the time notices of a full house cost the server's heap: 49 clients, each with every notice an
// 8191 s deadline allows (its record's notices and the schedule's), and the schedule's phase start.
void BM_TimeNotices_HeapBytes(benchmark::State& state) {
    const auto heap_in_use = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    constexpr std::int32_t clients = 49;
    constexpr std::int32_t notices = 8191;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        {
            std::map<std::int32_t, std::set<std::int32_t>> records;
            arbitrix::PendingTimeNotices schedule;
            for (std::int32_t id = 1; id <= clients; ++id) {
                for (std::int32_t n = 0; n < notices; ++n) {
                    records[id].insert(n);
                    schedule.keep(id, n);
                }
            }
            schedule.start_phase(notices);
            bytes = heap_in_use() - before;
            benchmark::DoNotOptimize(schedule.take_due(notices));
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["bytes_per_notice"] = static_cast<double>(bytes) / (clients * notices);
}
BENCHMARK(BM_TimeNotices_HeapBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- Wire helpers -----------------------------------------------------------------------------------

// A DM with the tokens in network byte order.
Bytes wire_dm(const TokenSeq& m) {
    const std::size_t n = m.length() > 0 ? static_cast<std::size_t>(m.length()) : 0;
    Bytes b(4 + 2 * n);
    b[0] = 2;
    b[2] = static_cast<std::uint8_t>((2 * n) >> 8);
    b[3] = static_cast<std::uint8_t>(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        b[4 + 2 * i] = static_cast<std::uint8_t>(m.data()[i].value >> 8);
        b[5 + 2 * i] = static_cast<std::uint8_t>(m.data()[i].value);
    }
    return b;
}

TokenSeq text(const std::string& t) {
    TokenSeq s;
    s.set_from_text(t);
    return s;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Reads exactly n bytes; the socket's receive time-out bounds every wait.
bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// One whole message: header and body.
bool read_message(int fd, Bytes& m) {
    m.resize(4);
    if (!read_all(fd, m.data(), 4)) return false;
    const std::size_t body = (static_cast<std::size_t>(m[2]) << 8) | m[3];
    m.resize(4 + body);
    return read_all(fd, m.data() + 4, body);
}

// The next DM, as tokens; skips nothing but other message types. Null on a closed connection.
std::optional<TokenSeq> read_dm(int fd) {
    Bytes m;
    while (read_message(fd, m)) {
        if (m[0] != 2) {
            if (m[0] == 3 || m[0] == 4) return std::nullopt;  // final or error message
            continue;
        }
        std::vector<Token> tokens((m.size() - 4) / 2);
        for (std::size_t i = 0; i < tokens.size(); ++i)
            tokens[i] = Token(static_cast<std::uint16_t>((m[4 + 2 * i] << 8) | m[5 + 2 * i]));
        TokenSeq s;
        if (s.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size())) != -1) return std::nullopt;
        return s;
    }
    return std::nullopt;
}

// Reads DMs until one with the given first token.
std::optional<TokenSeq> read_until(int fd, Token first) {
    for (int i = 0; i < 1000; ++i) {
        std::optional<TokenSeq> m = read_dm(fd);
        if (!m || m->first_token() == first) return m;
    }
    return std::nullopt;
}

int connect_to(const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The SUB and the server's reply to it (its THX, then the MIS of the orders still missing): the bytes
// of both round trips.
struct Exchange {
    Bytes sub;
    Bytes reply;
};

// The CPU named by ARBITRIX_BENCH_PIN_CPU, or -1.
int pin_cpu() {
    const char* v = std::getenv("ARBITRIX_BENCH_PIN_CPU");
    return v != nullptr && *v != '\0' ? std::atoi(v) : -1;
}

// Puts the calling thread on cpu (nothing for -1); threads it starts afterwards inherit it.
void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The client's thread on the CPU of ARBITRIX_BENCH_PIN_CPU for one case, as it was afterwards.
class PinnedClient {
public:
    PinnedClient() : cpu_(pin_cpu()) {
        if (cpu_ < 0) return;
        sched_getaffinity(0, sizeof before_, &before_);
        pin_to(cpu_);
    }
    ~PinnedClient() {
        if (cpu_ >= 0) sched_setaffinity(0, sizeof before_, &before_);
    }

private:
    int cpu_;
    cpu_set_t before_{};
};

// --- SubThx/Server ----------------------------------------------------------------------------------

// Seven players in a game on the server named by ARBITRIX_BENCH_SERVER (or another variable of the
// same form), made once per process and server (the server's game starts only once).
// The server that the variable names (address:port) into to; what is wrong with it, or empty.
std::string server_address(const char* variable, sockaddr_in& to) {
    const char* where = std::getenv(variable);
    if (where == nullptr || *where == '\0')
        return std::string("no server: set ") + variable + "=address:port (bench/app/server_bench.py does)";
    const std::string spec = where;
    const std::size_t colon = spec.rfind(':');
    to = sockaddr_in{};
    to.sin_family = AF_INET;
    if (colon == std::string::npos || inet_pton(AF_INET, spec.substr(0, colon).c_str(), &to.sin_addr) != 1)
        return std::string(variable) + " is not address:port";
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(spec.c_str() + colon + 1)));
    return {};
}

class ServerGame {
public:
    static ServerGame& instance() { return of("ARBITRIX_BENCH_SERVER"); }
    static ServerGame& of(const char* variable) {
        static std::map<std::string, std::unique_ptr<ServerGame>> games;
        std::unique_ptr<ServerGame>& game = games[variable];
        if (!game) game.reset(new ServerGame(variable));
        return *game;
    }
    int fd() const { return fds_.empty() ? -1 : fds_[0]; }
    const std::string& problem() const { return problem_; }
    const Exchange& exchange() const { return exchange_; }
    ~ServerGame() {
        for (int fd : fds_) ::close(fd);
    }

private:
    explicit ServerGame(const char* variable) {
        sockaddr_in to{};
        problem_ = server_address(variable, to);
        if (!problem_.empty()) return;
        const std::string spec = std::getenv(variable);
        for (int i = 0; i < 7; ++i) {
            const int fd = connect_to(to);
            if (fd < 0) {
                problem_ = "cannot connect to " + spec;
                return;
            }
            fds_.push_back(fd);
            const std::uint8_t im[] = {0, 0, 0, 4, 0, 1, 0x6C, 0x29};
            Bytes rm;
            if (!write_all(fd, im, sizeof im) || !read_message(fd, rm) || rm[0] != 1) {
                problem_ = "no representation message after the initial message";
                return;
            }
            const TokenSeq nme = text("NME ( 'Raw" + std::to_string(i + 1) + "' ) ( '1.0' )");
            const Bytes b = wire_dm(nme);
            std::optional<TokenSeq> map;
            if (!write_all(fd, b.data(), b.size()) || !(map = read_until(fd, arbitrix::MAP))) {
                problem_ = "no MAP after NME";
                return;
            }
            const Bytes yes = wire_dm(TokenSeq(arbitrix::YES) & *map);
            if (!write_all(fd, yes.data(), yes.size())) {
                problem_ = "connection lost";
                return;
            }
        }
        // The game has started: the first client's power and one of its units.
        const std::optional<TokenSeq> hlo = read_until(fds_[0], arbitrix::HLO);
        const std::optional<TokenSeq> now = hlo ? read_until(fds_[0], arbitrix::NOW) : std::nullopt;
        if (!now) {
            problem_ = "no HLO and NOW: the server must be fresh, without deadlines, and take seven players";
            return;
        }
        const Token power = hlo->get_submessage(1).first_token();
        std::string unit;
        for (int i = 2; i < now->submessage_count() && unit.empty(); ++i) {
            const TokenSeq u = now->get_submessage(i);
            if (u.first_token() == power) unit = u.to_text();
        }
        if (unit.empty()) {
            problem_ = "the first player has no unit";
            return;
        }
        const TokenSeq order = text("( " + unit + ") HLD");
        exchange_.sub = wire_dm(TokenSeq(arbitrix::SUB) & order);
        if (!write_all(fds_[0], exchange_.sub.data(), exchange_.sub.size())) {
            problem_ = "connection lost";
            return;
        }
        const std::optional<TokenSeq> thx = read_until(fds_[0], arbitrix::THX);
        if (!thx) {
            problem_ = "no THX for " + (TokenSeq(arbitrix::SUB) & order).to_text();
            return;
        }
        // The SUB leaves orders missing: MIS follows the THX.
        const std::optional<TokenSeq> mis = read_until(fds_[0], arbitrix::MIS);
        if (!mis) {
            problem_ = "no MIS after the THX";
            return;
        }
        exchange_.reply = wire_dm(*thx);
        const Bytes missing = wire_dm(*mis);
        exchange_.reply.insert(exchange_.reply.end(), missing.begin(), missing.end());
        std::fprintf(stderr, "SubThx: %s-> %s+ %s\n", (TokenSeq(arbitrix::SUB) & order).to_text().c_str(),
                     thx->to_text().c_str(), mis->to_text().c_str());
    }

    std::vector<int> fds_;
    std::string problem_;
    Exchange exchange_;
};

// What the server's threads have used so far, from /proc: time on a processor, and the times a
// thread blocked (each of which a wake-up ends). ARBITRIX_BENCH_SERVER_PID names the process.
struct ServerUse {
    double cpu_ns = 0;
    double blocks = 0;
};

std::optional<ServerUse> use_of(long pid) {
    if (pid <= 0) return std::nullopt;
    ServerUse use;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) use.cpu_ns += static_cast<double>(ns);
            std::fclose(f);
        }
        if (FILE* f = std::fopen((task.path() / "status").c_str(), "r")) {
            char line[256];
            long n = 0;
            while (std::fgets(line, sizeof line, f) != nullptr)
                if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) use.blocks += static_cast<double>(n);
            std::fclose(f);
        }
    }
    if (ec) return std::nullopt;
    return use;
}

std::optional<ServerUse> server_use() {
    const char* pid = std::getenv("ARBITRIX_BENCH_SERVER_PID");
    return pid == nullptr || *pid == '\0' ? std::nullopt : use_of(std::atol(pid));
}

// The reply to one SUB: its THX, then the MIS of the orders still missing. With the server's
// process named, the counters give its processor time and its threads' blocks per SUB.
void BM_SubThx_Server(benchmark::State& state) {
    PinnedClient pinned;
    ServerGame& game = ServerGame::instance();
    if (game.fd() < 0 || !game.problem().empty()) {
        state.SkipWithError(game.problem().c_str());
        return;
    }
    const Bytes& sub = game.exchange().sub;
    const std::optional<ServerUse> before = server_use();
    for (auto _ : state) {
        if (!write_all(game.fd(), sub.data(), sub.size()) || !read_until(game.fd(), arbitrix::THX) ||
            !read_until(game.fd(), arbitrix::MIS)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    const std::optional<ServerUse> after = server_use();
    if (before && after && state.iterations() > 0) {
        const double n = static_cast<double>(state.iterations());
        state.counters["server_cpu_us"] = (after->cpu_ns - before->cpu_ns) / 1e3 / n;
        state.counters["server_blocks"] = (after->blocks - before->blocks) / n;
    }
    state.SetItemsProcessed(state.iterations());
}

// --- SubThx/PlainTcp and SubThx/Skeleton -------------------------------------------------------------

std::string to_hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

Bytes from_hex(const char* s) {
    Bytes b;
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (; s[0] != '\0' && s[1] != '\0'; s += 2) b.push_back(static_cast<std::uint8_t>(value(s[0]) << 4 | value(s[1])));
    return b;
}

// The baseline servers, run in the child process: each serves the one connection it accepts until
// the client closes it.
void eventfd_signal(int fd) {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::uint64_t eventfd_take(int fd) {
    std::uint64_t v = 0;
    while (::read(fd, &v, sizeof v) < 0 && errno == EINTR) {
    }
    return v;
}

void serve_plain(int fd, const Bytes& reply) {
    Bytes m;
    while (read_message(fd, m) && write_all(fd, reply.data(), reply.size())) {
    }
}

// What a skeleton's network thread writes to its application thread's eventfd to end it: more than
// any count of messages.
constexpr std::uint64_t kSkeletonStop = 1u << 30;

// Ends a skeleton's application thread and closes the two eventfds of its hand-offs.
void end_application_thread(std::thread& app, int to_app, int to_net) {
    std::uint64_t many = kSkeletonStop;
    while (::write(to_app, &many, sizeof many) < 0 && errno == EINTR) {
    }
    app.join();
    ::close(to_app);
    ::close(to_net);
}

// The road without its work: network thread -> eventfd -> application thread -> eventfd -> network
// thread, which writes the reply. Both threads block in poll, as the program's two threads do.
void serve_skeleton(int fd, const Bytes& reply) {
    const int to_app = ::eventfd(0, EFD_CLOEXEC);
    const int to_net = ::eventfd(0, EFD_CLOEXEC);
    std::thread app([&] {
        for (;;) {
            pollfd p{to_app, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
            if ((p.revents & POLLIN) == 0) continue;
            if (eventfd_take(to_app) >= kSkeletonStop) return;
            eventfd_signal(to_net);
        }
    });
    Bytes m;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {to_net, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents & POLLIN) {
            eventfd_take(to_net);
            if (!write_all(fd, reply.data(), reply.size())) break;
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!read_message(fd, m)) break;
            eventfd_signal(to_app);
        }
    }
    eventfd_signal(to_app);
    end_application_thread(app, to_app, to_net);
}

// The child's side: app_bench --baseline-server plain|skeleton LISTENER_FD REPLY_HEX CPU.
int baseline_server_main(int argc, char** argv) {
    if (argc != 6) return 2;
    pin_to(std::atoi(argv[5]));
    const int listener = std::atoi(argv[3]);
    const Bytes reply = from_hex(argv[4]);
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (fd < 0) return 1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (std::strcmp(argv[2], "skeleton") == 0) {
        serve_skeleton(fd, reply);
    } else {
        serve_plain(fd, reply);
    }
    ::close(fd);
    return 0;
}

// A loopback server in a process of its own (this program, started again) that answers every whole
// message with the reply bytes, plainly or along the skeleton road.
class BaselineServer {
public:
    BaselineServer(const char* road, const Bytes& reply) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (listener >= 0) ::close(listener);
            return;
        }
        const std::string fd_text = std::to_string(listener);
        const std::string hex = to_hex(reply);
        const std::string cpu = std::to_string(pin_cpu());
        child_ = ::fork();
        if (child_ == 0) {
            const char* argv[] = {"app_bench", "--baseline-server", road,   fd_text.c_str(),
                                  hex.c_str(), cpu.c_str(),         nullptr};
            ::execv("/proc/self/exe", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(listener);
        if (child_ > 0) client_ = connect_to(a);
    }
    ~BaselineServer() {
        if (client_ >= 0) {
            ::shutdown(client_, SHUT_RDWR);
            ::close(client_);
        }
        if (child_ > 0) {
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
    }
    int client() const { return client_; }
    pid_t pid() const { return child_; }

private:
    pid_t child_ = -1;
    int client_ = -1;
};

// The server's bytes when it was measured in this run; else the same exchange made here (Austria's
// army in Vienna holds, its other two units are missing).
Exchange baseline_exchange() {
    ServerGame& game = ServerGame::instance();
    if (game.problem().empty()) return game.exchange();
    const TokenSeq order = text("( AUS AMY VIE ) HLD");
    Exchange e{wire_dm(TokenSeq(arbitrix::SUB) & order),
               wire_dm((TokenSeq(arbitrix::THX) & order) & TokenSeq(arbitrix::MBV))};
    const Bytes mis = wire_dm(TokenSeq(arbitrix::MIS) & text("AUS AMY BUD") & text("AUS FLT TRI"));
    e.reply.insert(e.reply.end(), mis.begin(), mis.end());
    return e;
}

void baseline_round_trips(benchmark::State& state, const char* road) {
    PinnedClient pinned;
    const Exchange exchange = baseline_exchange();
    const Bytes& reply = exchange.reply;
    BaselineServer server(road, reply);
    if (server.client() < 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    Bytes back(reply.size());
    for (auto _ : state) {
        if (!write_all(server.client(), exchange.sub.data(), exchange.sub.size()) ||
            !read_all(server.client(), back.data(), back.size())) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SubThx_PlainTcp(benchmark::State& state) { baseline_round_trips(state, "plain"); }
void BM_SubThx_Skeleton(benchmark::State& state) { baseline_round_trips(state, "skeleton"); }

BENCHMARK(BM_SubThx_Server)->UseRealTime();
BENCHMARK(BM_SubThx_Skeleton)->UseRealTime();
BENCHMARK(BM_SubThx_PlainTcp)->UseRealTime();

// --- SubThx/Road: the program beside its floors, on one CPU ------------------------------------------
//
// With ARBITRIX_BENCH_PIN_CPU set, the program unlogged (ARBITRIX_BENCH_SERVER), the program with
// every message logged (ARBITRIX_BENCH_LOGGED_SERVER, its working folder ARBITRIX_BENCH_LOGGED_DIR)
// and the skeleton road, every thread of all of them and of this client on that one CPU. First a
// counting pass per road: the process's system calls, futex calls and writes (perf stat, attached
// to it; left out without perf), its context switches (/proc) and its allocations (the preloaded
// counter of bench/alloc_count) and the bytes it passed to write calls (/proc) per SUB; its processor
// time per SUB (/proc) is taken over the timed pass.
// Then the timed pass: rounds of exchanges, each road in turn, and one write of a line as long as
// the logged program's lines on average, into a file in its folder; the medians of every exchange
// of a road. The floor of logging is the writes the logging adds per SUB times that one write.

struct PerSub {
    double syscalls = -1, futex = -1, writes = -1;  // -1: not counted (no perf)
    double switches = -1, allocations = -1, bytes_written = -1;
};

std::string pid_text(pid_t pid) { return std::to_string(static_cast<long>(pid)); }

// The context switches of every thread of pid so far.
double switches_of(pid_t pid) {
    double n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid_text(pid) + "/task", ec)) {
        if (FILE* f = std::fopen((task.path() / "status").c_str(), "r")) {
            char line[256];
            long k = 0;
            while (std::fgets(line, sizeof line, f) != nullptr)
                if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &k) == 1 ||
                    std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &k) == 1)
                    n += static_cast<double>(k);
            std::fclose(f);
        }
    }
    return ec ? -1 : n;
}

// The allocations of pid so far, from the preloaded counter's file; -1 without it.
double allocations_of(pid_t pid) {
    const char* dir = std::getenv("ARBITRIX_ALLOC_COUNT_DIR");
    if (dir == nullptr || *dir == '\0') return -1;
    const int fd = ::open((std::string(dir) + "/" + pid_text(pid)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned long long n = 0;
    const bool got = ::pread(fd, &n, sizeof n, 0) == static_cast<ssize_t>(sizeof n);
    ::close(fd);
    return got ? static_cast<double>(n) : -1;
}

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

// perf stat attached to a process, counting only between start() and stop() (its control fifos).
class PerfCount {
public:
    // The events counted: the system calls, futex calls and writes unless others are named.
    explicit PerfCount(pid_t pid,
                       std::vector<std::string> events = {"raw_syscalls:sys_enter", "syscalls:sys_enter_futex",
                                                          "syscalls:sys_enter_write"})
        : events_(std::move(events)) {
        char dir_template[] = "/tmp/app_bench_perf_XXXXXX";
        if (::mkdtemp(dir_template) == nullptr) return;
        dir_ = dir_template;
        const std::string ctl = dir_ + "/ctl", ack = dir_ + "/ack", out = dir_ + "/out";
        out_ = out;
        if (::mkfifo(ctl.c_str(), 0600) != 0 || ::mkfifo(ack.c_str(), 0600) != 0) return;
        const std::string control = "fifo:" + ctl + "," + ack;
        const std::string target = pid_text(pid);
        std::string list;
        for (const std::string& e : events_) list += (list.empty() ? "" : ",") + e;
        child_ = ::fork();
        if (child_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const char* argv[] = {"perf",       "stat", "-x,",          "-o",        out.c_str(),     "-e",
                                  list.c_str(), "-p",   target.c_str(), "--control", control.c_str(), "-D",
                                  "-1",         nullptr};
            ::execvp("perf", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        // Read and write ends both: opening never blocks, whether perf has come or not.
        ctl_ = ::open(ctl.c_str(), O_RDWR | O_CLOEXEC);
        ack_ = ::open(ack.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~PerfCount() {
        if (child_ > 0) {
            ::kill(child_, SIGINT);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        if (ctl_ >= 0) ::close(ctl_);
        if (ack_ >= 0) ::close(ack_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    PerfCount(const PerfCount&) = delete;
    PerfCount& operator=(const PerfCount&) = delete;

    bool start() { return command("enable\n"); }
    bool stop() { return command("disable\n"); }

    // The counts once perf has ended, one per event in the order named (the first must have been
    // counted; another that was not is -1); empty when it did not count.
    std::optional<std::vector<double>> counts() {
        if (child_ <= 0) return std::nullopt;
        ::kill(child_, SIGINT);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
        std::vector<double> n(events_.size(), -1);
        if (FILE* f = std::fopen(out_.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                const std::string l = line;
                for (std::size_t k = 0; k < events_.size(); ++k) {
                    const std::size_t at = l.find(",," + events_[k] + ",");
                    if (at != std::string::npos && at > 0 && std::isdigit(static_cast<unsigned char>(l[0])))
                        n[k] = std::atof(l.c_str());
                }
            }
            std::fclose(f);
        }
        if (n.empty() || n[0] < 0) return std::nullopt;
        return n;
    }

private:
    // Sends a command and waits up to 10 s for perf's acknowledgement.
    bool command(const char* text) {
        if (ctl_ < 0 || ack_ < 0 || child_ <= 0) return false;
        if (::write(ctl_, text, std::strlen(text)) < 0) return false;
        pollfd p{ack_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        char buf[16];
        return ::read(ack_, buf, sizeof buf) > 0;
    }

    std::vector<std::string> events_;
    std::string dir_, out_;
    pid_t child_ = -1;
    int ctl_ = -1, ack_ = -1;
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

pid_t pid_from(const char* variable) {
    const char* v = std::getenv(variable);
    return v != nullptr && *v != '\0' ? static_cast<pid_t>(std::atol(v)) : -1;
}

// The counting pass of one road over n exchanges. False when the connection failed.
bool count_road(Road& road, int n) {
    std::optional<PerfCount> perf;
    if (road.pid > 0) perf.emplace(road.pid);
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
            c.writes = (*k)[2] / n;
        }
    }
    return true;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

std::string figure(double v, const char* format = "%.2f") {
    if (v < 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

struct RoadReport {
    std::vector<std::string> lines;
};
RoadReport g_road_report;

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
        // The line of the floor: as long as the writes that logging adds, on average.
        double log_writes = -1, line_bytes = -1;
        if (with_logged && roads[2].per_sub.writes >= 0 && roads[0].per_sub.writes >= 0 &&
            roads[2].per_sub.bytes_written >= 0 && roads[0].per_sub.bytes_written >= 0) {
            log_writes = roads[2].per_sub.writes - roads[0].per_sub.writes;
            line_bytes =
                log_writes > 0 ? (roads[2].per_sub.bytes_written - roads[0].per_sub.bytes_written) / log_writes : -1;
        }
        int floor_fd = -1;
        std::string floor_path;
        if (line_bytes > 0 && logged_dir != nullptr) {
            floor_path = std::string(logged_dir) + "/app_bench_floor.txt";
            floor_fd = ::open(floor_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
        const std::string line(line_bytes > 0 ? static_cast<std::size_t>(line_bytes + 0.5) : 0, 'x');
        std::vector<double> write_ns;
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
            for (int i = 0; floor_fd >= 0 && i < per_round; ++i) {
                const Clock::time_point t0 = Clock::now();
                if (::write(floor_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
                write_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
            }
        }
        if (floor_fd >= 0) {
            ::close(floor_fd);
            ::unlink(floor_path.c_str());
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
        std::snprintf(b, sizeof b,
                      "unlogged: the program / the skeleton road on one CPU: %.2fx (%.1f us against %.1f us)",
                      program / bare, program / 1e3, bare / 1e3);
        out.push_back(b);
        state.counters["unlogged_ratio"] = program / bare;
        if (with_logged && !write_ns.empty() && log_writes > 0) {
            const double added = median(roads[2].times_ns) - program;
            const double one = median(write_ns);
            const double floor = log_writes * one;
            std::snprintf(b, sizeof b,
                          "logged: logging adds %.1f us a SUB; its floor, %.1f writes a SUB x one write of a %.0f-byte "
                          "line (%.2f us, same CPU, same run), is %.1f us: %.2fx",
                          added / 1e3, log_writes, line_bytes, one / 1e3, floor / 1e3, added / floor);
            out.push_back(b);
            state.counters["logged_ratio"] = added / floor;
        } else if (with_logged) {
            out.push_back("logged: no floor (the writes per SUB need perf: install linux-perf)");
        }
    }
}
BENCHMARK(BM_SubThx_Road)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Phase: the broadcast road of one phase ----------------------------------------------------------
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
// work.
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
            const std::uint8_t im[] = {0, 0, 0, 4, 0, 1, 0x6C, 0x29};
            Bytes rm;
            if (!write_all(fd, im, sizeof im) || !read_message(fd, rm) || rm[0] != 1) {
                problem_ = "no representation message after the initial message";
                return;
            }
            const TokenSeq hello = c == kPlayers ? TokenSeq(arbitrix::OBS)
                                                 : text("NME ( 'Phase" + std::to_string(c + 1) + "' ) ( '1.0' )");
            const Bytes b = wire_dm(hello);
            std::optional<TokenSeq> map;
            if (!write_all(fd, b.data(), b.size()) || !(map = read_until(fd, arbitrix::MAP))) {
                problem_ = "no MAP after " + hello.to_text();
                return;
            }
            const Bytes yes = wire_dm(TokenSeq(arbitrix::YES) & *map);
            if (!write_all(fd, yes.data(), yes.size())) {
                problem_ = "connection lost";
                return;
            }
        }
        // The game has started: each player's power, and a hold for each of its units.
        for (int c = 0; c < kClients; ++c) {
            const std::optional<TokenSeq> hlo = c < kPlayers ? read_until(fds_[c], arbitrix::HLO) : TokenSeq();
            const std::optional<TokenSeq> now = hlo ? read_until(fds_[c], arbitrix::NOW) : std::nullopt;
            if (!now) {
                problem_ = "no HLO and NOW: the server must be fresh, without deadlines, and take seven players";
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
        for (int c = 0; c < kClients; ++c)
            counts += " " + std::to_string(script_.kinds[kind][kPlayers - 1].to[c].size());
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
        for (;;) {
            pollfd p{to_app, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
            if ((p.revents & POLLIN) == 0) continue;
            if (eventfd_take(to_app) >= kSkeletonStop) return;
            answer.store(&kinds[phase % 2][step], std::memory_order_release);
            if (++step == kPlayers) {
                step = 0;
                ++phase;
            }
            eventfd_signal(to_net);
        }
    });
    Bytes m;
    for (bool open = true; open;) {
        std::array<pollfd, kClients + 1> p{};
        for (int c = 0; c < kClients; ++c) p[c] = {fds[c], POLLIN, 0};
        p[kClients] = {to_net, POLLIN, 0};
        if (::poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[kClients].revents & POLLIN) {
            eventfd_take(to_net);
            const PhaseStep* step = answer.load(std::memory_order_acquire);
            for (int c = 0; c < kClients && open; ++c)
                if (!step->to[c].empty()) open = write_all(fds[c], step->to[c].data(), step->to[c].size());
        }
        for (int c = 0; c < kClients && open; ++c) {
            if ((p[c].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            open = read_message(fds[c], m);
            if (open) eventfd_signal(to_app);
        }
    }
    end_application_thread(app, to_app, to_net);
}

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

// The skeleton in a process of its own (this program started again), with the eight clients'
// connections to it, on cpu (or free for -1).
class PhaseSkeleton {
public:
    PhaseSkeleton(const PhaseScript& script, int cpu) {
        clients_.fill(-1);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int pipe_fds[2] = {-1, -1};
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, kClients) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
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

RoadReport g_phase_report;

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
    cpu_set_t client_before;
    sched_getaffinity(0, sizeof client_before, &client_before);
    pin_to(cpu);
    struct Restore {
        cpu_set_t set;
        ~Restore() { sched_setaffinity(0, sizeof set, &set); }
    } restore{client_before};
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
        std::snprintf(b, sizeof b, "  the program / the skeleton, %s: %.2fx (rounds %.2fx to %.2fx)",
                      which == 0 ? "to the first player's NOW" : "to every client's last byte", ratio,
                      *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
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

// Keeps each run's real time per iteration so that the ratio can be printed at the end.
class RatioReporter : public bench_report::KeptTimesReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (!g_road_report.lines.empty()) std::printf("\n");
        for (const std::string& line : g_road_report.lines) std::printf("%s\n", line.c_str());
        if (!g_phase_report.lines.empty()) std::printf("\n");
        for (const std::string& line : g_phase_report.lines) std::printf("%s\n", line.c_str());
        const auto server = times_.find("BM_SubThx_Server/real_time");
        const auto skeleton = times_.find("BM_SubThx_Skeleton/real_time");
        const auto plain = times_.find("BM_SubThx_PlainTcp/real_time");
        const bool pinned = pin_cpu() >= 0;
        if (skeleton != times_.end() && plain != times_.end() && plain->second > 0)
            std::printf("\nSUB -> THX%s, same bytes: the skeleton road / plain TCP: %.2fx\n",
                        pinned ? " on one CPU" : "", skeleton->second / plain->second);
        if (server != times_.end() && skeleton != times_.end() && skeleton->second > 0)
            std::printf("SUB -> THX%s, same bytes: the server / the skeleton road: %.2fx\n",
                        pinned ? " on one CPU" : "", server->second / skeleton->second);
        if (server != times_.end() && plain != times_.end() && plain->second > 0)
            std::printf("SUB -> THX%s, same bytes: the server / plain TCP: %.2fx\n", pinned ? " on one CPU" : "",
                        server->second / plain->second);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--baseline-server") == 0) return baseline_server_main(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--phase-skeleton") == 0) return phase_skeleton_main(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
