// SUB -> THX through the real program, beside plain TCP and a skeleton server of the same bytes.
//
// SubThx/Server: SUB of one order and its THX, round trip through the real server program during one
// movement phase. ARBITRIX_BENCH_SERVER=address:port names a server that has just started a game
// without deadlines and has no clients yet: seven raw-socket clients join it (handshake, NME, the map
// accepted), the game starts, and the first of them submits a hold for one of its units over and over
// (one order of several, so the phase never completes).
//
// Two baselines in the same run and the same process layout (the client here, the server in a
// process of its own, started from this program), answering the same SUB bytes with the same reply
// bytes: SubThx/PlainTcp, one thread that reads a message and writes the reply; SubThx/Skeleton, the
// road of the real program with nothing done on it: a network thread that waits on the socket and an
// eventfd, hands each message to an application thread through an eventfd and writes the reply when
// that thread hands it back through another (two hand-offs, four wake-ups with the client's), each
// step done as the least the program's road must do it (app_bench_support.h). The
// ratios of the server to both are printed after the run. With ARBITRIX_BENCH_PIN_CPU=n every case
// runs with the client's thread and the baselines' threads on CPU n (server_bench.py pins the
// program's threads there too), which shows the road without the cost of waking another CPU.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

#include "app_bench_support.h"

namespace arbitrix::bench {
namespace {

// --- SubThx/Server ----------------------------------------------------------------------------------

// What the server's threads have used so far; ARBITRIX_BENCH_SERVER_PID names the process.
std::optional<ServerUse> server_use() {
    const char* pid = std::getenv("ARBITRIX_BENCH_SERVER_PID");
    return pid == nullptr || *pid == '\0' ? std::nullopt : use_of(std::atol(pid));
}

// The reply to one SUB: its THX, then the MIS of the orders still missing. With the server's
// process named, the counters give its processor time and its threads' blocks per SUB.
void BM_SubThx_Server(benchmark::State& state) {
    PinnedClient pinned;
    ServerGame& game = ServerGame::instance();
    if (game.fd() < 0 || !game.problem().empty()) {
        state.SkipWithError(game.problem().c_str());
        return;
    }
    const Bytes& sub = game.exchange().sub;
    const std::optional<ServerUse> before = server_use();
    for (auto _ : state) {
        if (!write_all(game.fd(), sub.data(), sub.size()) || !read_until(game.fd(), arbitrix::THX) ||
            !read_until(game.fd(), arbitrix::MIS)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    const std::optional<ServerUse> after = server_use();
    if (before && after && state.iterations() > 0) {
        const double n = static_cast<double>(state.iterations());
        state.counters["server_cpu_us"] = (after->cpu_ns - before->cpu_ns) / 1e3 / n;
        state.counters["server_blocks"] = (after->blocks - before->blocks) / n;
    }
    state.SetItemsProcessed(state.iterations());
}

// --- SubThx/PlainTcp and SubThx/Skeleton -------------------------------------------------------------

// The server's bytes when it was measured in this run; else the same exchange made here (Austria's
// army in Vienna holds, its other two units are missing).
Exchange baseline_exchange() {
    ServerGame& game = ServerGame::instance();
    if (game.problem().empty()) return game.exchange();
    const TokenSeq order = text("( AUS AMY VIE ) HLD");
    Exchange e{wire_dm(TokenSeq(arbitrix::SUB) & order),
               wire_dm((TokenSeq(arbitrix::THX) & order) & TokenSeq(arbitrix::MBV))};
    const Bytes mis = wire_dm(TokenSeq(arbitrix::MIS) & text("AUS AMY BUD") & text("AUS FLT TRI"));
    e.reply.insert(e.reply.end(), mis.begin(), mis.end());
    return e;
}

void baseline_round_trips(benchmark::State& state, const char* road) {
    PinnedClient pinned;
    const Exchange exchange = baseline_exchange();
    const Bytes& reply = exchange.reply;
    BaselineServer server(road, reply);
    if (server.client() < 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    Bytes back(reply.size());
    for (auto _ : state) {
        if (!write_all(server.client(), exchange.sub.data(), exchange.sub.size()) ||
            !read_all(server.client(), back.data(), back.size())) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SubThx_PlainTcp(benchmark::State& state) { baseline_round_trips(state, "plain"); }
void BM_SubThx_Skeleton(benchmark::State& state) { baseline_round_trips(state, "skeleton"); }

BENCHMARK(BM_SubThx_Server)->UseRealTime();
BENCHMARK(BM_SubThx_Skeleton)->UseRealTime();
BENCHMARK(BM_SubThx_PlainTcp)->UseRealTime();

}  // namespace
}  // namespace arbitrix::bench
