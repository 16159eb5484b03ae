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
#include <arpa/inet.h>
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
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game_inprocess.h"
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
        const char* where = std::getenv(variable);
        if (where == nullptr || *where == '\0') {
            problem_ = std::string("no server: set ") + variable + "=address:port (bench/app/server_bench.py does)";
            return;
        }
        const std::string spec = where;
        const std::size_t colon = spec.rfind(':');
        sockaddr_in to{};
        to.sin_family = AF_INET;
        if (colon == std::string::npos || inet_pton(AF_INET, spec.substr(0, colon).c_str(), &to.sin_addr) != 1) {
            problem_ = std::string(variable) + " is not address:port";
            return;
        }
        to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(spec.c_str() + colon + 1)));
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

// The road without its work: network thread -> eventfd -> application thread -> eventfd -> network
// thread, which writes the reply. Both threads block in poll, as the program's two threads do.
void serve_skeleton(int fd, const Bytes& reply) {
    const int to_app = ::eventfd(0, EFD_CLOEXEC);
    const int to_net = ::eventfd(0, EFD_CLOEXEC);
    constexpr std::uint64_t stop = 1u << 30;
    std::thread app([&] {
        for (;;) {
            pollfd p{to_app, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
            if ((p.revents & POLLIN) == 0) continue;
            if (eventfd_take(to_app) >= stop) return;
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
    std::uint64_t many = stop;
    while (::write(to_app, &many, sizeof many) < 0 && errno == EINTR) {
    }
    app.join();
    ::close(to_app);
    ::close(to_net);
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
    explicit PerfCount(pid_t pid) {
        char dir_template[] = "/tmp/app_bench_perf_XXXXXX";
        if (::mkdtemp(dir_template) == nullptr) return;
        dir_ = dir_template;
        const std::string ctl = dir_ + "/ctl", ack = dir_ + "/ack", out = dir_ + "/out";
        out_ = out;
        if (::mkfifo(ctl.c_str(), 0600) != 0 || ::mkfifo(ack.c_str(), 0600) != 0) return;
        const std::string control = "fifo:" + ctl + "," + ack;
        const std::string target = pid_text(pid);
        child_ = ::fork();
        if (child_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const char* argv[] = {"perf",
                                  "stat",
                                  "-x,",
                                  "-o",
                                  out.c_str(),
                                  "-e",
                                  "raw_syscalls:sys_enter,syscalls:sys_enter_futex,syscalls:sys_enter_write",
                                  "-p",
                                  target.c_str(),
                                  "--control",
                                  control.c_str(),
                                  "-D",
                                  "-1",
                                  nullptr};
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

    // The counts once perf has ended (syscalls, futex, writes); empty when it did not count.
    std::optional<std::vector<double>> counts() {
        if (child_ <= 0) return std::nullopt;
        ::kill(child_, SIGINT);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
        std::vector<double> n(3, -1);
        const char* names[] = {"raw_syscalls:sys_enter", "syscalls:sys_enter_futex", "syscalls:sys_enter_write"};
        if (FILE* f = std::fopen(out_.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                const std::string l = line;
                for (int k = 0; k < 3; ++k) {
                    const std::size_t at = l.find(std::string(",,") + names[k] + ",");
                    if (at != std::string::npos && at > 0 && std::isdigit(static_cast<unsigned char>(l[0])))
                        n[k] = std::atof(l.c_str());
                }
            }
            std::fclose(f);
        }
        if (n[0] < 0) return std::nullopt;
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

// Keeps each run's real time per iteration so that the ratio can be printed at the end.
class RatioReporter : public bench_report::KeptTimesReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (!g_road_report.lines.empty()) std::printf("\n");
        for (const std::string& line : g_road_report.lines) std::printf("%s\n", line.c_str());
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
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
