// What the network cases of app_bench share; see app_bench_support.h.
#include "app_bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

namespace arbitrix::bench {

// --- Wire -------------------------------------------------------------------------------------------

Bytes wire_dm(const TokenSeq& m) {
    // The header is four bytes: byte 0 is 2 (a DM), byte 1 stays zero, and bytes 2 and 3 hold the
    // body's length in bytes, high byte first. A length of zero or less gives a bare header.
    // Example: three tokens give a body of 6 bytes, so b has 10 bytes with b[2] = 0 and b[3] = 6.
    const std::size_t n = m.length() > 0 ? static_cast<std::size_t>(m.length()) : 0;
    Bytes b(4 + 2 * n);
    b[0] = 2;
    b[2] = static_cast<std::uint8_t>((2 * n) >> 8);
    b[3] = static_cast<std::uint8_t>(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each token's 16-bit value is written high byte first, two bytes per token.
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
        // MSG_NOSIGNAL makes a send on a connection the peer has closed fail with an error rather
        // than raise SIGPIPE. A short send only advances p, and the loop sends the rest.
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // A return of 0 is the peer's close and a negative one includes the SO_RCVTIMEO time-out
        // that connect_to sets; both end the read with false.
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool read_message(int fd, Bytes& m) {
    m.resize(4);
    if (!read_all(fd, m.data(), 4)) return false;
    // The body's length is bytes 2 and 3, high byte first: 0x01 and 0x02 give 258. On a failed
    // read m keeps whatever was resized and partly filled.
    const std::size_t body = (static_cast<std::size_t>(m[2]) << 8) | m[3];
    m.resize(4 + body);
    return read_all(fd, m.data() + 4, body);
}

std::optional<TokenSeq> read_dm(int fd) {
    Bytes m;
    while (read_message(fd, m)) {
        if (m[0] != 2) {
            if (m[0] == 3 || m[0] == 4) return std::nullopt;  // final or error message
            continue;
        }
        // An odd trailing byte of the body is dropped by the integer division.
        std::vector<Token> tokens((m.size() - 4) / 2);
        for (std::size_t i = 0; i < tokens.size(); ++i)
            tokens[i] = Token(static_cast<std::uint16_t>((m[4 + 2 * i] << 8) | m[5 + 2 * i]));
        TokenSeq s;
        // Only a return of -1 from set_tokens is taken as a good sequence; any other value ends
        // the read with null.
        if (s.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size())) != -1) return std::nullopt;
        return s;
    }
    return std::nullopt;
}

std::optional<TokenSeq> read_until(int fd, Token first) {
    // The wait is bounded at 1000 DMs, so a server that never sends the token ends it. A null from
    // read_dm (closed or final) is passed on as is.
    for (int i = 0; i < 1000; ++i) {
        std::optional<TokenSeq> m = read_dm(fd);
        if (!m || m->first_token() == first) return m;
    }
    return std::nullopt;
}

int connect_to(const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Both time-outs bound every later read_all and write_all on this socket to 10 s per call.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    // TCP_NODELAY sends each small message at once instead of holding it for Nagle's algorithm.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int loopback_listener(int backlog, sockaddr_in& a) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the system for any free port; getsockname then writes the chosen one
    // back into a.
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, backlog) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    return listener;
}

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
    // std::atoi gives 0 for text that does not start with a number.
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(spec.c_str() + colon + 1)));
    return {};
}

std::string join_game(int fd, const TokenSeq& hello, const std::string& no_map) {
    const std::uint8_t im[] = {0, 0, 0, 4, 0, 1, 0x6C, 0x29};
    Bytes rm;
    // The reply must be a message whose first byte is 1; anything else, or a failed write or read,
    // ends the join.
    if (!write_all(fd, im, sizeof im) || !read_message(fd, rm) || rm[0] != 1)
        return "no representation message after the initial message";
    const Bytes b = wire_dm(hello);
    std::optional<TokenSeq> map;
    // read_until skips the DMs that come before the MAP, up to its bound.
    if (!write_all(fd, b.data(), b.size()) || !(map = read_until(fd, arbitrix::MAP))) return no_map;
    // The answer is YES joined by TokenSeq's & to the MAP just received; no reply to it is
    // awaited.
    const Bytes yes = wire_dm(TokenSeq(arbitrix::YES) & *map);
    if (!write_all(fd, yes.data(), yes.size())) return "connection lost";
    return {};
}

const char* const kNotFresh = "no HLO and NOW: the server must be fresh, without deadlines, and take seven players";

// --- The client's CPU -------------------------------------------------------------------------------

int pin_cpu() {
    const char* v = std::getenv("ARBITRIX_BENCH_PIN_CPU");
    // Text that is not a number gives CPU 0 through std::atoi.
    return v != nullptr && *v != '\0' ? std::atoi(v) : -1;
}

void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // A pid of 0 is the calling thread; a failure is ignored and leaves the affinity as it was.
    sched_setaffinity(0, sizeof set, &set);
}

PinnedClient::PinnedClient(int cpu) : cpu_(cpu) {
    if (cpu_ < 0) return;
    // The affinity is saved before pinning so that the destructor can put it back; with cpu below
    // zero neither happens.
    sched_getaffinity(0, sizeof before_, &before_);
    pin_to(cpu_);
}

PinnedClient::~PinnedClient() {
    if (cpu_ >= 0) sched_setaffinity(0, sizeof before_, &before_);
}

// --- SubThx: the server's game ----------------------------------------------------------------------

ServerGame& ServerGame::of(const char* variable) {
    // One game per variable name for the whole process: games[variable] makes an empty slot on
    // first use, which is then filled. A game whose construction failed stays stored with its
    // problem, so later calls return it without trying again.
    static std::map<std::string, std::unique_ptr<ServerGame>> games;
    std::unique_ptr<ServerGame>& game = games[variable];
    if (!game) game.reset(new ServerGame(variable));
    return *game;
}

ServerGame::~ServerGame() {
    for (int fd : fds_) ::close(fd);
}

ServerGame::ServerGame(const char* variable) {
    sockaddr_in to{};
    problem_ = server_address(variable, to);
    if (!problem_.empty()) return;
    // The variable is known to be set here, since server_address has just returned no problem.
    const std::string spec = std::getenv(variable);
    // Seven players, named Raw1 to Raw7. Connections opened before a failure stay in fds_ and are
    // closed by the destructor.
    for (int i = 0; i < 7; ++i) {
        const int fd = connect_to(to);
        if (fd < 0) {
            problem_ = "cannot connect to " + spec;
            return;
        }
        fds_.push_back(fd);
        problem_ = join_game(fd, text("NME ( 'Raw" + std::to_string(i + 1) + "' ) ( '1.0' )"), "no MAP after NME");
        if (!problem_.empty()) return;
    }
    // The game has started: the first client's power and one of its units.
    const std::optional<TokenSeq> hlo = read_until(fds_[0], arbitrix::HLO);
    const std::optional<TokenSeq> now = hlo ? read_until(fds_[0], arbitrix::NOW) : std::nullopt;
    if (!now) {
        problem_ = kNotFresh;
        return;
    }
    // The power is the first token of HLO's submessage 1.
    const Token power = hlo->get_submessage(1).first_token();
    std::string unit;
    // Units are searched from NOW's submessage 2 onward; the first one whose first token is the
    // power is taken, and the loop stops there.
    for (int i = 2; i < now->submessage_count() && unit.empty(); ++i) {
        const TokenSeq u = now->get_submessage(i);
        if (u.first_token() == power) unit = u.to_text();
    }
    if (unit.empty()) {
        problem_ = "the first player has no unit";
        return;
    }
    const TokenSeq order = text("( " + unit + ") HLD");
    // These SUB bytes are the ones each round trip sends again.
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
    // The reply is the THX's bytes followed by the MIS's, the same bytes the baseline servers are
    // given to answer with.
    exchange_.reply = wire_dm(*thx);
    const Bytes missing = wire_dm(*mis);
    exchange_.reply.insert(exchange_.reply.end(), missing.begin(), missing.end());
    // Written to stderr so that it stays apart from the benchmark's results on stdout.
    std::fprintf(stderr, "SubThx: %s-> %s+ %s\n", (TokenSeq(arbitrix::SUB) & order).to_text().c_str(),
                 thx->to_text().c_str(), mis->to_text().c_str());
}

// --- A skeleton's hand-offs -------------------------------------------------------------------------

void eventfd_signal(int fd) {
    const std::uint64_t one = 1;
    // Each write adds 1 to the eventfd's count; only EINTR is retried.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::uint64_t eventfd_take(int fd) {
    std::uint64_t v = 0;
    // The read returns the count and resets it to zero, so three signals before one take come back
    // as 3.
    while (::read(fd, &v, sizeof v) < 0 && errno == EINTR) {
    }
    return v;
}

void defer_to_waker() {
    sched_param param{};
    (void)sched_setscheduler(0, SCHED_BATCH, &param);
}

// When epoll_create1 fails, epoll_ stays -1, and the destructor closes nothing.
SkeletonWaits::SkeletonWaits() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

SkeletonWaits::~SkeletonWaits() {
    if (epoll_ >= 0) ::close(epoll_);
}

void SkeletonWaits::add_socket(int fd, int tag) {
    epoll_event e{};
    // Level-triggered: a socket is reported on every wait while bytes remain unread. EPOLLRDHUP
    // also reports the peer's closing.
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u32 = static_cast<std::uint32_t>(tag);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
}

void SkeletonWaits::add_hand_off(int fd, int tag) {
    epoll_event e{};
    // Edge-triggered, and the count is never read, so each write reports the eventfd once.
    e.events = EPOLLIN | EPOLLET;
    e.data.u32 = static_cast<std::uint32_t>(tag);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
}

bool SkeletonWaits::wait(std::vector<int>& tags) {
    tags.clear();
    epoll_event events[16];
    // The wait has no time-out and takes up to 16 events per call. An EINTR returns true with no
    // tags, so the caller's loop simply waits again.
    const int n = ::epoll_wait(epoll_, events, 16, -1);
    if (n < 0) return errno == EINTR;
    for (int i = 0; i < n; ++i) tags.push_back(static_cast<int>(events[i].data.u32));
    return true;
}

bool ReadAhead::read() {
    // When everything held has been taken, reading starts again at the front.
    if (start_ == end_) start_ = end_ = 0;
    if (end_ == bytes_.size()) {
        // What is held is the start of a message: keep it at the front, with room for the rest.
        std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(start_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(end_), bytes_.begin());
        end_ -= start_;
        start_ = 0;
        // A full buffer after moving means one message is longer than the buffer, so its size
        // doubles. Example: 4096 bytes with start 4000 and end 4096 move 96 bytes to the front,
        // leaving 4000 free without growing.
        if (end_ == bytes_.size()) bytes_.resize(bytes_.size() * 2);
    }
    ssize_t k;
    while ((k = ::recv(fd_, bytes_.data() + end_, bytes_.size() - end_, 0)) < 0 && errno == EINTR) {
    }
    // A return of 0 is the peer's close.
    if (k <= 0) return false;
    end_ += static_cast<std::size_t>(k);
    return true;
}

bool ReadAhead::take_message() {
    const std::size_t held = end_ - start_;
    if (held < 4) return false;
    // The header needs four held bytes; a body length of 6 makes the whole message 10 bytes.
    // start_ only advances past it, and nothing is copied out.
    const std::size_t whole = 4 + ((static_cast<std::size_t>(bytes_[start_ + 2]) << 8) | bytes_[start_ + 3]);
    if (held < whole) return false;
    start_ += whole;
    return true;
}

void end_application_thread(std::thread& app, int to_app, int to_net) {
    // Counts add up in the eventfd, so the stop value plus any unread signals still reaches
    // kSkeletonStop and ends the thread's loop.
    std::uint64_t many = kSkeletonStop;
    while (::write(to_app, &many, sizeof many) < 0 && errno == EINTR) {
    }
    // Joining comes first, so the thread has stopped reading before its eventfds are closed.
    app.join();
    ::close(to_app);
    ::close(to_net);
}

// --- SubThx: the baseline servers -------------------------------------------------------------------

namespace {

std::string to_hex(const Bytes& b) {
    // Two lowercase digits per byte, high nibble first: 0x2A gives "2a".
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
    // Only lowercase digits decode as to_hex writes them; an odd last character is dropped.
    for (; s[0] != '\0' && s[1] != '\0'; s += 2) b.push_back(static_cast<std::uint8_t>(value(s[0]) << 4 | value(s[1])));
    return b;
}

// The baseline servers, run in the child process: each serves the one connection it accepts until
// the client closes it.
void serve_plain(int fd, const Bytes& reply) {
    Bytes m;
    // Each whole message read gets the whole reply, whatever the message holds; the loop ends when
    // a read or write fails.
    while (read_message(fd, m) && write_all(fd, reply.data(), reply.size())) {
    }
}

// The road without its work: network thread -> eventfd -> application thread -> eventfd -> network
// thread, which writes the reply (the hand-offs above).
void serve_skeleton(int fd, const Bytes& reply) {
    const int to_app = ::eventfd(0, EFD_CLOEXEC);
    const int to_net = ::eventfd(0, EFD_CLOEXEC);
    // The thread captures the eventfds by reference and sends one signal to the network thread for
    // each take below kSkeletonStop.
    std::thread app([&] {
        while (eventfd_take(to_app) < kSkeletonStop) eventfd_signal(to_net);
    });
    // Called after the application thread has started, so only this network thread becomes a batch
    // thread; a thread inherits its policy when it is created.
    defer_to_waker();
    enum { kSocket, kAnswer };
    SkeletonWaits waits;
    waits.add_socket(fd, kSocket);
    waits.add_hand_off(to_net, kAnswer);
    ReadAhead in(fd);
    std::vector<int> ready;
    // The loop ends once the connection has closed or failed, or when the epoll wait fails.
    for (bool open = true; open && waits.wait(ready);) {
        for (const int tag : ready) {
            if (tag == kAnswer) {
                // Once open is false, the short-circuit stops any further writes.
                open = open && write_all(fd, reply.data(), reply.size());
            } else if (open) {
                // Each whole message taken from what one recv brought makes one hand-off to the
                // application thread.
                open = in.read();
                while (open && in.take_message()) eventfd_signal(to_app);
            }
        }
    }
    // Reached on every way out of the loop, so the thread is always joined.
    end_application_thread(app, to_app, to_net);
}

}  // namespace

int baseline_server_main(int argc, char** argv) {
    // The expected arguments are the flag, the road, the inherited listener's descriptor, the
    // reply in hex and the CPU, six in all counting the program's name.
    if (argc != 6) return 2;
    pin_to(std::atoi(argv[5]));
    // The listener comes from socket() without close-on-exec, so it stays open across the parent's
    // execv and is named here by number.
    const int listener = std::atoi(argv[3]);
    const Bytes reply = from_hex(argv[4]);
    // Only one connection is accepted; the listener is closed straight after.
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (fd < 0) return 1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Any road other than "skeleton" is served plainly.
    if (std::strcmp(argv[2], "skeleton") == 0) {
        serve_skeleton(fd, reply);
    } else {
        serve_plain(fd, reply);
    }
    ::close(fd);
    return 0;
}

BaselineServer::BaselineServer(const char* road, const Bytes& reply) {
    sockaddr_in a{};
    // A backlog of 1 is enough for the one connection the parent makes.
    const int listener = loopback_listener(1, a);
    if (listener < 0) return;
    const std::string fd_text = std::to_string(listener);
    const std::string hex = to_hex(reply);
    // A CPU of -1 passes through, and pin_to then leaves the child unpinned.
    const std::string cpu = std::to_string(pin_cpu());
    // The child runs this same program again through /proc/self/exe and exits with 127 when execv
    // fails.
    child_ = ::fork();
    if (child_ == 0) {
        const char* argv[] = {"app_bench", "--baseline-server", road,   fd_text.c_str(),
                              hex.c_str(), cpu.c_str(),         nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(listener);
    // The parent can connect before the child accepts, since the connection waits in the
    // listener's backlog; the parent has already closed its own copy.
    if (child_ > 0) client_ = connect_to(a);
}

BaselineServer::~BaselineServer() {
    if (client_ >= 0) {
        ::shutdown(client_, SHUT_RDWR);
        ::close(client_);
    }
    if (child_ > 0) {
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
}

// --- What a process has used ------------------------------------------------------------------------

std::optional<ServerUse> use_of(long pid) {
    if (pid <= 0) return std::nullopt;
    ServerUse use;
    std::error_code ec;
    // Each thread's schedstat starts with its time on a processor in nanoseconds; the times are
    // summed over every thread.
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
    // A missing task directory, as for an ended process, gives null instead of zero.
    if (ec) return std::nullopt;
    return use;
}

std::string pid_text(pid_t pid) { return std::to_string(static_cast<long>(pid)); }

pid_t pid_from(const char* variable) {
    const char* v = std::getenv(variable);
    // An unset or empty variable gives -1; text that is not a number gives 0.
    return v != nullptr && *v != '\0' ? static_cast<pid_t>(std::atol(v)) : -1;
}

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
    // Both kinds of switch are summed; -1 marks a task directory that could not be read.
    return ec ? -1 : n;
}

double allocations_of(pid_t pid) {
    const char* dir = std::getenv("ARBITRIX_ALLOC_COUNT_DIR");
    if (dir == nullptr || *dir == '\0') return -1;
    const int fd = ::open((std::string(dir) + "/" + pid_text(pid)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned long long n = 0;
    // The counter is the first eight bytes of the file named by the pid; anything shorter gives
    // -1, which figure prints as "-".
    const bool got = ::pread(fd, &n, sizeof n, 0) == static_cast<ssize_t>(sizeof n);
    ::close(fd);
    return got ? static_cast<double>(n) : -1;
}

PerfCount::PerfCount(pid_t pid, std::vector<std::string> events) : events_(std::move(events)) {
    char dir_template[] = "/tmp/app_bench_perf_XXXXXX";
    // The temporary directory holds the two control fifos and perf's output file.
    if (::mkdtemp(dir_template) == nullptr) return;
    dir_ = dir_template;
    const std::string ctl = dir_ + "/ctl", ack = dir_ + "/ack", out = dir_ + "/out";
    out_ = out;
    // Without the fifos child_ stays -1, so start, stop and counts report failure; the destructor
    // still removes the directory.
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
        // -x, writes comma-separated counts to the out file, and -D -1 starts perf with its events
        // disabled until "enable" arrives on the control fifo.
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

PerfCount::~PerfCount() {
    // perf stat ends on SIGINT after writing its counts; child_ is already -1 here once counts()
    // has run.
    if (child_ > 0) {
        ::kill(child_, SIGINT);
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
    if (ctl_ >= 0) ::close(ctl_);
    if (ack_ >= 0) ::close(ack_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::optional<std::vector<double>> PerfCount::counts() {
    if (child_ <= 0) return std::nullopt;
    ::kill(child_, SIGINT);
    int status = 0;
    ::waitpid(child_, &status, 0);
    // Setting child_ to -1 keeps the destructor and command from signalling an ended perf.
    child_ = -1;
    std::vector<double> n(events_.size(), -1);
    if (FILE* f = std::fopen(out_.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            const std::string l = line;
            for (std::size_t k = 0; k < events_.size(); ++k) {
                // A counted line starts with the value followed by an empty unit field and the
                // event's name, as in "812,,syscalls:sys_enter_write,...", giving 812. Lines that
                // do not start with a digit leave the event at -1.
                const std::size_t at = l.find(",," + events_[k] + ",");
                if (at != std::string::npos && at > 0 && std::isdigit(static_cast<unsigned char>(l[0])))
                    n[k] = std::atof(l.c_str());
            }
        }
        std::fclose(f);
    }
    // The first event must have been counted for any counts to be returned.
    if (n.empty() || n[0] < 0) return std::nullopt;
    return n;
}

bool PerfCount::command(const char* text) {
    if (ctl_ < 0 || ack_ < 0 || child_ <= 0) return false;
    if (::write(ctl_, text, std::strlen(text)) < 0) return false;
    pollfd p{ack_, POLLIN, 0};
    // The acknowledgement is awaited for up to 10000 ms; reading it empties the ack fifo for the
    // next command.
    if (::poll(&p, 1, 10000) != 1) return false;
    char buf[16];
    return ::read(ack_, buf, sizeof buf) > 0;
}

// --- Figures ----------------------------------------------------------------------------------------

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    // The vector is a copy, so partial ordering leaves the caller's data alone. For an even size
    // the upper middle is taken: {4, 1, 3, 2} gives 3. An empty vector gives 0.
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

std::string figure(double v, const char* format) {
    // Negative values are the -1 that marks a missing figure and print as "-".
    if (v < 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

// The cases add their lines during the run; the reporter prints them after the results.
RoadReport g_road_report;
RoadReport g_phase_report;

}  // namespace arbitrix::bench
