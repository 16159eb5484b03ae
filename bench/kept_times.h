// A console reporter for the benchmark programs that keeps each run's real time per iteration by
// name, so that a program can print its ratios and differences after the run (override Finalize,
// call the base's first).
#ifndef ARBITRIX_BENCH_KEPT_TIMES_H
#define ARBITRIX_BENCH_KEPT_TIMES_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench_report {

class KeptTimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

protected:
    std::map<std::string, double> times_;
};

}  // namespace bench_report

#endif
