// Benchmarks of the server's logic in one process, without the network.
//
// Game/InProcess: a seven-player standard-map game without deadlines, from the start to the draw the
// players ask for from a given year on, played by the server's logic and the test players' sessions
// in one process without the network (see game_inprocess.h). Its phases per second, beside the same
// game through the real program and the network (bench/app/server_bench.py), show the network's share.
// The second argument is the setup's "Log all Messages" (the program's message log; the library's
// own logs have no part here).
//
// Game/HistoryBytes and TimeNotices/HeapBytes: what the history of a game and the time notices of a
// full house hold on the server's heap.
#include <malloc.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "game_inprocess.h"
#include "time_notices.h"

namespace {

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

}  // namespace
