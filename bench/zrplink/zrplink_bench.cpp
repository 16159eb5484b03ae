// DM round trips and one-way throughput through zrplink (server mode, callback notification,
// host-order representation, the callback echoing every DM) against a raw loopback client, beside
// a plain blocking TCP echo server of the same bytes. The ratios are printed after the run. The
// Platform cases time the waits, lock and event calls that the network thread makes per message (and
// the platform layer's own mutex handle beside the library's lock).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "../kept_times.h"
#include "locks.h"
#include "netshim.h"

namespace {

using namespace bench_fixtures;

template <class Server>
void round_trips(benchmark::State& state) {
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
void throughput(benchmark::State& state) {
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

// The platform calls the network thread makes per message, on their own.
void BM_Platform_MutexTakeRelease(benchmark::State& state) {
    HANDLE m = CreateMutex(FALSE);
    for (auto _ : state) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
    CloseHandle(m);
}

// The library's shared mutex: taken and released several times a message on each side.
void BM_Platform_LockTakeRelease(benchmark::State& state) {
    locks::Mutex m;
    for (auto _ : state) {
        locks::MutexLock lock(&m);
        benchmark::DoNotOptimize(&m);
    }
}

void BM_Platform_EventSetWait(benchmark::State& state) {
    HANDLE e = CreateEvent(FALSE, FALSE);
    for (auto _ : state) {
        SetEvent(e);
        WaitForSingleObject(e, INFINITE);
    }
    CloseHandle(e);
}

// A wait like the network thread's: the events of connected sockets (nothing to read) before a
// work event that is set, so the wait asks the sockets first. The argument is the number of sockets:
// 8 is the network thread's wait with seven players and the listener.
void BM_Platform_WaitBesideASocket(benchmark::State& state) {
    nshm_WSAStartup(0x0202, nullptr);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 16);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    NSHM_SOCKADDR_IN to{};
    to.sin_family = NSHM_AF_INET;
    to.sin_port = a.sin_port;
    to.sin_addr.s_addr = a.sin_addr.s_addr;
    const int sockets = static_cast<int>(state.range(0));
    std::vector<SOCKET> socks;
    std::vector<int> peers;
    std::vector<HANDLE> handles;
    bool ok = true;
    for (int i = 0; i < sockets && ok; ++i) {
        SOCKET s = nshm_WSASocket(NSHM_AF_INET, NSHM_SOCK_STREAM, NSHM_IPPROTO_TCP, nullptr, 0, 0);
        socks.push_back(s);
        int peer = -1;
        if (nshm_connect(s, reinterpret_cast<const NSHM_SOCKADDR*>(&to), sizeof to) == 0) {
            peer = accept(listener, nullptr, nullptr);
        }
        peers.push_back(peer);
        WSAEVENT se = nshm_WSACreateEvent();
        handles.push_back(se);
        ok = peer >= 0 && nshm_WSAEventSelect(s, se, FD_READ | FD_CLOSE) == 0;
    }
    HANDLE work = CreateEvent(FALSE, FALSE);
    handles.push_back(work);
    if (!ok) {
        state.SkipWithError("no connection");
    } else {
        const DWORD count = static_cast<DWORD>(handles.size());
        for (auto _ : state) {
            SetEvent(work);
            if (WaitForMultipleObjects(count, handles.data(), FALSE, INFINITE) != WAIT_OBJECT_0 + count - 1) {
                state.SkipWithError("wrong object");
                break;
            }
        }
    }
    CloseHandle(work);
    for (SOCKET s : socks) {
        nshm_closesocket(s);
    }
    for (int peer : peers) {
        if (peer >= 0) {
            close(peer);
        }
    }
    close(listener);
    nshm_WSACleanup();
}

// Two threads handing the turn to each other through two auto-reset events.
void BM_Platform_HandOff(benchmark::State& state) {
    HANDLE ping = CreateEvent(FALSE, FALSE);
    HANDLE pong = CreateEvent(FALSE, FALSE);
    HANDLE quit = CreateEvent(TRUE, FALSE);
    std::thread other([&] {
        HANDLE hs[2] = {quit, ping};
        while (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            SetEvent(pong);
        }
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    SetEvent(quit);
    other.join();
    CloseHandle(ping);
    CloseHandle(pong);
    CloseHandle(quit);
}

BENCHMARK(BM_Platform_MutexTakeRelease);
BENCHMARK(BM_Platform_LockTakeRelease);
BENCHMARK(BM_Platform_EventSetWait);
BENCHMARK(BM_Platform_WaitBesideASocket)->Arg(1)->Arg(8);
BENCHMARK(BM_Platform_HandOff)->UseRealTime();

void BM_RoundTrip_Library(benchmark::State& state) { round_trips<LibraryServer>(state); }
void BM_RoundTrip_PlainTcp(benchmark::State& state) { round_trips<PlainEchoServer>(state); }
void BM_Throughput_Library(benchmark::State& state) { throughput<LibraryServer>(state); }
void BM_Throughput_PlainTcp(benchmark::State& state) { throughput<PlainEchoServer>(state); }

BENCHMARK(BM_RoundTrip_Library)->Arg(3)->Arg(100)->Arg(4000)->UseRealTime();
BENCHMARK(BM_RoundTrip_PlainTcp)->Arg(3)->Arg(100)->Arg(4000)->UseRealTime();
BENCHMARK(BM_Throughput_Library)->Arg(3)->Arg(100)->UseRealTime();
BENCHMARK(BM_Throughput_PlainTcp)->Arg(3)->Arg(100)->UseRealTime();

// Keeps each run's real time per iteration so that the ratios can be printed at the end.
class RatioReporter : public bench_report::KeptTimesReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nlibrary / plain TCP (time per iteration, same bytes):\n");
        for (const auto& [name, time] : times_) {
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
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
