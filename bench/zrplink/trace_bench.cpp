// The library's trace lines, one at a time, into a trace file in the working folder: a line with a
// formatted number, a plain text line, and a function's block (push, "{", "}", pop), as the
// library's convention writes them. Beside them, in the same run, the floor every line pays: one
// write of a line of the same length to a file of its own. Each line is in the file when its call
// returns, so the difference between a line and the floor is what the trace itself costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "osktrace.h"
#include "../kept_times.h"
#include "win32.h"

namespace {

const char k_trace_name[] = "trace_bench_trace.txt";

// A trace file with tracing on, the calling thread as the network thread and one function on the
// stack, for the length of one benchmark.
class TraceOn {
public:
    TraceOn() {
        g_trace_thread_id = GetCurrentThreadId();
        ok_ = osk_trace_initialise(k_trace_name, 100) == 1;
        osk_trace_push("zrp_net_event_handle_read");
    }
    ~TraceOn() {
        osk_trace_pop("zrp_net_event_handle_read");
        if (ok_) {
            osk_trace_terminate();
        }
        std::remove(k_trace_name);
        std::remove((std::string(k_trace_name) + ".bak").c_str());
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

void BM_Trace_FormattedLine(benchmark::State& state) {
    TraceOn trace;
    if (!trace.ok()) {
        state.SkipWithError("no trace file");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        if (osk_trace_check("/src/zrplink/zrpnevt.cpp", 412)) {
            osk_trace_printf("%d bytes required for a complete message", ++n);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Trace_TextLine(benchmark::State& state) {
    TraceOn trace;
    if (!trace.ok()) {
        state.SkipWithError("no trace file");
        return;
    }
    for (auto _ : state) {
        if (osk_trace_check("/src/zrplink/zrpnevt.cpp", 377)) {
            osk_trace_printf("Read the data into the message body");
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Two lines: "{" and "}" with the function pushed and popped around them.
void BM_Trace_FunctionBlock(benchmark::State& state) {
    TraceOn trace;
    if (!trace.ok()) {
        state.SkipWithError("no trace file");
        return;
    }
    for (auto _ : state) {
        osk_trace_push("zrp_net_action_send_message");
        if (osk_trace_check("/src/zrplink/zrpnact.cpp", 120)) {
            osk_trace_block_open();
        }
        if (osk_trace_check("/src/zrplink/zrpnact.cpp", 120)) {
            osk_trace_block_close();
        }
        osk_trace_pop("zrp_net_action_send_message");
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

// The floor: one write of a finished line of the formatted line's length (92 bytes).
void BM_Trace_WriteFloor(benchmark::State& state) {
    const char name[] = "trace_bench_floor.txt";
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("no file");
        return;
    }
    const std::string line =
        "zrpnevt.cpp 0412 zrp_net_event_handle_read       |  12345 bytes required for a complete message\n";
    long written = 0;
    for (auto _ : state) {
        if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
            state.SkipWithError("write failed");
            break;
        }
        // Begin anew now and then, as the trace file rolls over.
        written += (long)line.size();
        if (written > 1000000L) {
            state.PauseTiming();
            if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
                state.SkipWithError("truncate failed");
            }
            written = 0;
            state.ResumeTiming();
        }
    }
    close(fd);
    std::remove(name);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Trace_FormattedLine);
BENCHMARK(BM_Trace_TextLine);
BENCHMARK(BM_Trace_FunctionBlock);
BENCHMARK(BM_Trace_WriteFloor);

// Prints each line's cost above the floor after the run.
class FloorReporter : public bench_report::KeptTimesReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto floor = times_.find("BM_Trace_WriteFloor");
        if (floor == times_.end()) {
            return;
        }
        std::printf("\nTrace lines beside one write of a line (%.0f ns):\n", floor->second);
        for (const char* name : {"BM_Trace_FormattedLine", "BM_Trace_TextLine"}) {
            const auto it = times_.find(name);
            if (it != times_.end()) {
                std::printf("  %-24s %.0f ns a line, %.0f ns above the write\n", name + 3, it->second,
                            it->second - floor->second);
            }
        }
        const auto block = times_.find("BM_Trace_FunctionBlock");
        if (block != times_.end()) {
            std::printf("  %-24s %.0f ns a line (two lines with a push and a pop), %.0f ns above the write\n",
                        "Trace_FunctionBlock", block->second / 2, block->second / 2 - floor->second);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FloorReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
