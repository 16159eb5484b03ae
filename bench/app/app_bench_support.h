// What the network cases of app_bench share (subthx_bench.cpp, road_bench.cpp, phase_bench.cpp): the
// wire (messages written and read on a raw socket), the client's thread on one CPU, the seven
// players of a game on a running server, the baseline servers of SUB -> THX (this program started
// again), the hand-offs of a skeleton road, what a process has used so far (/proc, perf) and the
// figures of the reports printed after the run.
#ifndef ARBITRIX_BENCH_APP_APP_BENCH_SUPPORT_H
#define ARBITRIX_BENCH_APP_APP_BENCH_SUPPORT_H

#include <netinet/in.h>
#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "token.h"
#include "token_seq.h"

namespace arbitrix::bench {

using Bytes = std::vector<std::uint8_t>;

// --- Wire -------------------------------------------------------------------------------------------

// A DM with the tokens in network byte order.
Bytes wire_dm(const TokenSeq& m);

TokenSeq text(const std::string& t);

bool write_all(int fd, const std::uint8_t* p, std::size_t n);

// Reads exactly n bytes; the socket's receive time-out bounds every wait.
bool read_all(int fd, std::uint8_t* p, std::size_t n);

// One whole message: header and body.
bool read_message(int fd, Bytes& m);

// The next DM, as tokens; skips nothing but other message types. Null on a closed connection.
std::optional<TokenSeq> read_dm(int fd);

// Reads DMs until one with the given first token.
std::optional<TokenSeq> read_until(int fd, Token first);

int connect_to(const sockaddr_in& to);

// A socket listening on a port of the loopback address that the system picks, its address into a;
// -1 when there is none.
int loopback_listener(int backlog, sockaddr_in& a);

// The server that the variable names (address:port) into to; what is wrong with it, or empty.
std::string server_address(const char* variable, sockaddr_in& to);

// Joins the game on a new connection to a server: the initial message, hello (NME or OBS), then the
// map accepted. What went wrong, or empty (no_map when no MAP came after hello).
std::string join_game(int fd, const TokenSeq& hello, const std::string& no_map);

// What a case that joins a server reports when the server's first messages are not HLO and NOW.
extern const char* const kNotFresh;

// --- The client's CPU -------------------------------------------------------------------------------

// The CPU named by ARBITRIX_BENCH_PIN_CPU, or -1.
int pin_cpu();

// Puts the calling thread on cpu (nothing for -1); threads it starts afterwards inherit it.
void pin_to(int cpu);

// The client's thread on the CPU of ARBITRIX_BENCH_PIN_CPU (or on cpu) for one case, as it was
// afterwards; nothing for -1.
class PinnedClient {
public:
    PinnedClient() : PinnedClient(pin_cpu()) {}
    explicit PinnedClient(int cpu);
    ~PinnedClient();
    PinnedClient(const PinnedClient&) = delete;
    PinnedClient& operator=(const PinnedClient&) = delete;

private:
    int cpu_;
    cpu_set_t before_{};
};

// --- SubThx: the server's game and the baseline servers ----------------------------------------------

// The SUB and the server's reply to it (its THX, then the MIS of the orders still missing): the bytes
// of both round trips.
struct Exchange {
    Bytes sub;
    Bytes reply;
};

// Seven players in a game on the server named by ARBITRIX_BENCH_SERVER (or another variable of the
// same form), made once per process and server (the server's game starts only once).
class ServerGame {
public:
    static ServerGame& instance() { return of("ARBITRIX_BENCH_SERVER"); }
    static ServerGame& of(const char* variable);
    int fd() const { return fds_.empty() ? -1 : fds_[0]; }
    const std::string& problem() const { return problem_; }
    const Exchange& exchange() const { return exchange_; }
    ~ServerGame();

private:
    explicit ServerGame(const char* variable);

    std::vector<int> fds_;
    std::string problem_;
    Exchange exchange_;
};

// A loopback server in a process of its own (this program, started again) that answers every whole
// message with the reply bytes, plainly or along the skeleton road.
class BaselineServer {
public:
    BaselineServer(const char* road, const Bytes& reply);
    ~BaselineServer();
    int client() const { return client_; }
    pid_t pid() const { return child_; }

private:
    pid_t child_ = -1;
    int client_ = -1;
};

// --- This program started again ---------------------------------------------------------------------

// The child's side: app_bench --baseline-server plain|skeleton LISTENER_FD REPLY_HEX CPU.
int baseline_server_main(int argc, char** argv);

// The phase skeleton's side: app_bench --phase-skeleton LISTENER_FD SCRIPT_FD CPU (phase_bench.cpp).
int phase_skeleton_main(int argc, char** argv);

// --- A skeleton's hand-offs -------------------------------------------------------------------------
//
// A skeleton does what the program's road must do and nothing more: its network thread runs as a
// batch thread, as the library's does (its wake-up does not preempt the thread that woke it), waits
// in an epoll set registered once, where the eventfd of the application's hand-off is heard
// edge-triggered and never read, and reads each connection's bytes ahead, one recv taking whatever
// has come; its application thread waits for its hand-off in one blocking read of the eventfd.

void eventfd_signal(int fd);

// Blocks until the eventfd's count is above zero, and takes it.
std::uint64_t eventfd_take(int fd);

// The calling thread becomes a batch thread (SCHED_BATCH), as the library's network thread is.
void defer_to_waker();

// A network thread's epoll set: sockets heard while readable, hand-offs once a write.
class SkeletonWaits {
public:
    SkeletonWaits();
    ~SkeletonWaits();
    SkeletonWaits(const SkeletonWaits&) = delete;
    SkeletonWaits& operator=(const SkeletonWaits&) = delete;
    // A socket, heard while it has bytes (or has closed); tag comes back with its readiness.
    void add_socket(int fd, int tag);
    // An eventfd of a hand-off, heard once for each write (its count is left unread).
    void add_hand_off(int fd, int tag);
    // Waits for one or more of them; their tags into tags; false on an error other than EINTR.
    bool wait(std::vector<int>& tags);

private:
    int epoll_ = -1;
};

// A connection's bytes read ahead, as the library reads them: one recv takes whatever has come (up
// to 4 KiB and more when a message is longer), and whole messages are taken from what it holds.
class ReadAhead {
public:
    explicit ReadAhead(int fd) : fd_(fd), bytes_(4096) {}
    // One recv; false at the connection's end or on an error.
    bool read();
    // Takes the next whole message held, if there is one.
    bool take_message();

private:
    int fd_;
    Bytes bytes_;
    std::size_t start_ = 0, end_ = 0;
};

// What a skeleton's network thread writes to its application thread's eventfd to end it: more than
// any count of messages.
constexpr std::uint64_t kSkeletonStop = 1u << 30;

// Ends a skeleton's application thread and closes the two eventfds of its hand-offs.
void end_application_thread(std::thread& app, int to_app, int to_net);

// --- What a process has used ------------------------------------------------------------------------

// What the server's threads have used so far, from /proc: time on a processor, and the times a
// thread blocked (each of which a wake-up ends).
struct ServerUse {
    double cpu_ns = 0;
    double blocks = 0;
};

std::optional<ServerUse> use_of(long pid);

std::string pid_text(pid_t pid);

// The process that the variable names, or -1.
pid_t pid_from(const char* variable);

// The context switches of every thread of pid so far.
double switches_of(pid_t pid);

// The allocations of pid so far, from the preloaded counter's file; -1 without it.
double allocations_of(pid_t pid);

// perf stat attached to a process, counting only between start() and stop() (its control fifos).
class PerfCount {
public:
    // The events counted: the system calls, futex calls and writes unless others are named.
    explicit PerfCount(pid_t pid,
                       std::vector<std::string> events = {"raw_syscalls:sys_enter", "syscalls:sys_enter_futex",
                                                          "syscalls:sys_enter_write"});
    ~PerfCount();
    PerfCount(const PerfCount&) = delete;
    PerfCount& operator=(const PerfCount&) = delete;

    bool start() { return command("enable\n"); }
    bool stop() { return command("disable\n"); }

    // The counts once perf has ended, one per event in the order named (the first must have been
    // counted; another that was not is -1); empty when it did not count.
    std::optional<std::vector<double>> counts();

private:
    // Sends a command and waits up to 10 s for perf's acknowledgement.
    bool command(const char* text);

    std::vector<std::string> events_;
    std::string dir_, out_;
    pid_t child_ = -1;
    int ctl_ = -1, ack_ = -1;
};

// --- Figures ----------------------------------------------------------------------------------------

double median(std::vector<double> v);

std::string figure(double v, const char* format = "%.2f");

// The lines a case leaves for the end of the run: the SUB -> THX road's (road_bench.cpp) and the
// phase roads' (phase_bench.cpp), printed after the results.
struct RoadReport {
    std::vector<std::string> lines;
};
extern RoadReport g_road_report;
extern RoadReport g_phase_report;

}  // namespace arbitrix::bench

#endif
