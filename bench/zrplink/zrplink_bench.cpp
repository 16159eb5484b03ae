// DM round trips and one-way throughput through zrplink (server mode, callback notification,
// host-order representation, the callback echoing every DM) against a raw loopback client, beside
// a plain blocking TCP echo server of the same bytes. The ratios are printed after the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace {

using namespace bench_fixtures;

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
