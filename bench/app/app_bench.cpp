// Benchmarks of the whole server, in one program:
//
// - in_process_bench.cpp: Game/InProcess, a standard-map game played in one process by the server's
//   logic and seven test players; Game/HistoryBytes and TimeNotices/HeapBytes, what the history of
//   a game and the time notices of a full house hold on the heap.
// - subthx_bench.cpp: SubThx/Server, SUB of one order and its THX, round trip through the real server
//   program, beside SubThx/PlainTcp and SubThx/Skeleton, baselines that answer the same bytes.
// - road_bench.cpp: SubThx/Road, the program unlogged and logged beside the skeleton road and the
//   floor of logging, every thread on one CPU.
// - phase_bench.cpp: Phase/Free and Phase/OneCpu, the turnaround of a whole movement phase through
//   the real program, beside the skeleton of its broadcast road.
//
// What the network cases share is in app_bench_support.h. Here: the reporter that prints the ratios
// and the roads' reports after the run, and the entry point, which is also the baseline servers' and
// the phase skeleton's process when this program is started again with --baseline-server or
// --phase-skeleton.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../kept_times.h"
#include "app_bench_support.h"

namespace {

using arbitrix::bench::g_phase_report;
using arbitrix::bench::g_road_report;
using arbitrix::bench::pin_cpu;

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
    if (argc > 1 && std::strcmp(argv[1], "--baseline-server") == 0)
        return arbitrix::bench::baseline_server_main(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--phase-skeleton") == 0)
        return arbitrix::bench::phase_skeleton_main(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
