// Fairness of the library's network thread: while one peer floods the server with DMs as fast as
// the connection takes them, how long a newcomer's handshake (connect, IM, RM back) and a DM round
// trip of another peer (DM, the application's echo) take, beside the same without the flood.
// A small harness, not a test: it prints the figures and passes or fails nothing on them.
//
//   zrplink_fairness [samples]     (default 200 of each, with and without the flood)
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "fixtures.h"

using namespace bench_fixtures;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int> g_flood_conn{-1};
std::atomic<long> g_flood_delivered{0};

// Echoes every DM but the flood's, which it only counts.
void callback(void* message, int length, int conn_id, uint32_t context) {
    const uint8_t* m = static_cast<const uint8_t*>(message);
    if (length >= 4 && m[0] == ZRP_MSG_TYPE_DM && conn_id == g_flood_conn) {
        ++g_flood_delivered;
        return;
    }
    echo_callback(message, length, conn_id, context);
}

const uint8_t kIm[] = {0, 0, 0, 4, 0, 1, 0x6C, 0x29};
const Bytes kRm = {ZRP_MSG_TYPE_RM, 0, 0, 6, 0x41, 0x00, 'A', 'U', 'S', 0};

// Connects, sends the IM and reads the RM: the handshake as a client sees it. -1 on failure.
int handshake(uint16_t port) {
    int fd = connect_loopback(port);
    uint8_t got[10];
    if (fd < 0 || !write_all(fd, kIm, sizeof kIm) || !read_all(fd, got, sizeof got)) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
    std::vector<double> handshake_us, round_trip_us;
};

void print(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    std::printf("%-34s median %9.0f us   p90 %9.0f us   p99 %9.0f us   max %9.0f us   (%zu samples)\n", what, at(0.5),
                at(0.9), at(0.99), v.back(), v.size());
}

// Measures samples newcomer handshakes and round trips of the established peer fd.
bool measure(uint16_t port, int other, int samples, Figures& f) {
    const Bytes dm = make_dm(3);
    Bytes echo(dm.size());
    for (int i = 0; i < samples; ++i) {
        Clock::time_point t0 = Clock::now();
        int fd = handshake(port);
        Clock::time_point t1 = Clock::now();
        if (fd < 0) {
            return false;
        }
        f.handshake_us.push_back(micros(t1 - t0));
        close(fd);
        t0 = Clock::now();
        if (!write_all(other, dm.data(), dm.size()) || !read_all(other, echo.data(), echo.size())) {
            return false;
        }
        f.round_trip_us.push_back(micros(Clock::now() - t0));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    ZRP_OPTIONS o{};
    o.notification = ZRP_NOTIFICATION_CALLBACK;
    o.representation = ZRP_REPRESENTATION_HOST_ORDER;
    o.message_callback = callback;
    o.trace_file_name = "zrplink_bench_trace.txt";
    uint16_t port = free_port();
    if (!zrp_start(&o) || !zrp_convert_address("127.0.0.1", ZRP_ADDRESS_FORMAT_DOTTED, port) ||
        !zrp_server_set_rm(kRm.data()) || !zrp_server_listen()) {
        std::fprintf(stderr, "the library did not start\n");
        return 1;
    }
    // Slot 1 floods, slot 2 is the other peer: the flooding slot is the lower one.
    int flood = handshake(port);
    int other = handshake(port);
    if (flood < 0 || other < 0) {
        std::fprintf(stderr, "handshake failed\n");
        return 1;
    }
    g_flood_conn = 1;

    Figures quiet, flooded;
    bool ok = measure(port, other, samples, quiet);

    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        Bytes burst;
        for (int i = 0; i < 64; ++i) {
            Bytes m = make_dm(2);
            burst.insert(burst.end(), m.begin(), m.end());
        }
        Clock::time_point end = Clock::now() + std::chrono::minutes(2);  // bounded in any case
        while (!stop && Clock::now() < end && write_all(flood, burst.data(), burst.size())) {
        }
    });
    // Once the flood is being delivered, measure under it.
    Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    while (g_flood_delivered < 10000 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    long flood_before = g_flood_delivered;
    Clock::time_point t0 = Clock::now();
    ok = ok && g_flood_delivered >= 10000 && measure(port, other, samples, flooded);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    long flood_during = g_flood_delivered - flood_before;
    stop = true;
    shutdown(flood, SHUT_RDWR);
    flooder.join();
    close(flood);
    close(other);
    zrp_stop(5000);
    if (!ok) {
        std::fprintf(stderr, "a measurement failed\n");
        return 1;
    }
    print("newcomer handshake, no flood", quiet.handshake_us);
    print("newcomer handshake, one peer floods", flooded.handshake_us);
    print("DM round trip, no flood", quiet.round_trip_us);
    print("DM round trip, one peer floods", flooded.round_trip_us);
    std::printf("flood delivered meanwhile: %ld DMs in %.2f s (%.0f per second)\n", flood_during, seconds,
                static_cast<double>(flood_during) / seconds);
    return 0;
}
