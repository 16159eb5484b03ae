// DM round trips and one-way throughput through zrplink (server mode, callback notification,
// host-order representation, the callback echoing every DM) against a raw loopback client, beside
// a plain blocking TCP echo server of the same bytes. The ratios are printed after the run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zrplink.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes make_dm(size_t tokens)
{
    Bytes m(4 + 2 * tokens);
    m[0] = ZRP_MSG_TYPE_DM;
    m[2] = static_cast<uint8_t>((2 * tokens) >> 8);
    m[3] = static_cast<uint8_t>(2 * tokens);
    for (size_t i = 0; i < tokens; ++i) {
        m[4 + 2 * i] = 0x48;
        m[5 + 2 * i] = static_cast<uint8_t>(i);
    }
    return m;
}

int connect_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 1000; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        usleep(2000);
    }
    close(fd);
    return -1;
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool read_all(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The library side: a server whose callback echoes every DM to its connection.
void echo_callback(void *message, int length, int conn_id, uint32_t)
{
    const uint8_t *m = static_cast<const uint8_t *>(message);
    if (length >= 4 && m[0] == ZRP_MSG_TYPE_DM) {
        zrp_server_send_message(message, length, conn_id);
    }
}

struct LibraryServer {
    uint16_t port = 0;
    int client = -1;
    bool ok = false;
    LibraryServer()
    {
        ZRP_OPTIONS o{};
        o.notification = ZRP_NOTIFICATION_CALLBACK;
        o.representation = ZRP_REPRESENTATION_HOST_ORDER;
        o.message_callback = echo_callback;
        o.trace_file_name = "zrplink_bench_trace.txt";
        port = free_port();
        Bytes rm = {ZRP_MSG_TYPE_RM, 0, 0, 6, 0x41, 0x00, 'A', 'U', 'S', 0};
        if (!zrp_start(&o) || !zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port) ||
            !zrp_server_set_rm(rm.data()) || !zrp_server_listen()) {
            return;
        }
        client = connect_loopback(port);
        const uint8_t im[] = {0, 0, 0, 4, 0, 1, 0x6C, 0x29};
        uint8_t got[10];
        ok = client >= 0 && write_all(client, im, sizeof im) && read_all(client, got, sizeof got);
    }
    ~LibraryServer()
    {
        if (client >= 0) {
            close(client);
        }
        zrp_stop(5000);
    }
};

// The plain side: a blocking echo of the same bytes on its own thread.
struct PlainEchoServer {
    uint16_t port = 0;
    int listener = -1;
    int client = -1;
    std::thread thread;
    PlainEchoServer()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener, 1);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            int fd = accept(listener, nullptr, nullptr);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Echo message by message, as the library does: header, body, write back.
            std::vector<uint8_t> buf(4 + 65535);
            while (read_all(fd, buf.data(), 4)) {
                size_t body = (static_cast<size_t>(buf[2]) << 8) | buf[3];
                if (!read_all(fd, buf.data() + 4, body) || !write_all(fd, buf.data(), 4 + body)) {
                    break;
                }
            }
            close(fd);
        });
        client = connect_loopback(port);
    }
    ~PlainEchoServer()
    {
        shutdown(client, SHUT_RDWR);
        close(client);
        thread.join();
        close(listener);
    }
};

template <class Server>
void round_trips(benchmark::State &state)
{
    Server server;
    if (server.client < 0) {
        state.SkipWithError("no connection");
        return;
    }
    Bytes dm = make_dm(static_cast<size_t>(state.range(0)));
    Bytes echo(dm.size());
    for (auto _ : state) {
        if (!write_all(server.client, dm.data(), dm.size()) || !read_all(server.client, echo.data(), echo.size())) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dm.size() * 2));
}

// Throughput: a burst of DMs written by one thread while another reads the echoes.
template <class Server>
void throughput(benchmark::State &state)
{
    Server server;
    if (server.client < 0) {
        state.SkipWithError("no connection");
        return;
    }
    const int burst = 1000;
    Bytes dm = make_dm(static_cast<size_t>(state.range(0)));
    Bytes all;
    for (int i = 0; i < burst; ++i) {
        all.insert(all.end(), dm.begin(), dm.end());
    }
    Bytes back(all.size());
    for (auto _ : state) {
        std::thread writer([&] { write_all(server.client, all.data(), all.size()); });
        bool ok = read_all(server.client, back.data(), back.size());
        writer.join();
        if (!ok) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * burst);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

void BM_RoundTrip_Library(benchmark::State &state) { round_trips<LibraryServer>(state); }
void BM_RoundTrip_PlainTcp(benchmark::State &state) { round_trips<PlainEchoServer>(state); }
void BM_Throughput_Library(benchmark::State &state) { throughput<LibraryServer>(state); }
void BM_Throughput_PlainTcp(benchmark::State &state) { throughput<PlainEchoServer>(state); }

BENCHMARK(BM_RoundTrip_Library)->Arg(3)->Arg(100)->Arg(4000)->UseRealTime();
BENCHMARK(BM_RoundTrip_PlainTcp)->Arg(3)->Arg(100)->Arg(4000)->UseRealTime();
BENCHMARK(BM_Throughput_Library)->Arg(3)->Arg(100)->UseRealTime();
BENCHMARK(BM_Throughput_PlainTcp)->Arg(3)->Arg(100)->UseRealTime();

// Keeps each run's real time per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nlibrary / plain TCP (time per iteration, same bytes):\n");
        for (const auto &[name, time] : times_) {
            std::string plain = name;
            size_t at = plain.find("_Library");
            if (at == std::string::npos) {
                continue;
            }
            plain.replace(at, 8, "_PlainTcp");
            auto other = times_.find(plain);
            if (other != times_.end() && other->second > 0) {
                std::printf("  %-40s %.2fx\n", name.c_str(), time / other->second);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
