#!/usr/bin/env bash
# Builds the benchmarks and the programs in release mode (no sanitizer) and runs every benchmark:
# adjudication, the syntax checks, the library beside plain TCP, the trace's lines beside one write,
# each handler of the server at the most state a game can hold beside the same at rest, and the whole
# server (a game in one process, then the real program over loopback under a virtual X
# server: SUB -> THX on one CPU, unlogged beside the skeleton road and logged beside the floor of its
# writes, with the system calls, context switches, futex calls, writes and allocations per SUB of
# each; SUB -> THX beside the skeleton road and plain TCP; one phase's turnaround beside the
# skeleton of its broadcast road, on free processors and on one CPU, with the sends per client, futex
# calls and context switches per phase and the allocations per message of each; and whole games
# beside the same game in one process, with the phase turnaround the players' logs show). perf counts the system calls (installed here when missing; without it those columns
# stay empty), a preloaded counter the allocations. Benchmarks are not tests: they print figures and pass nothing or fail nothing on
# them. Arguments after the script name go to every Google Benchmark program (for example
# --benchmark_min_time=0.5); ARBITRIX_BENCH_GAMES sets the network games per setting (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if ! command -v perf >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y linux-perf || echo "(linux-perf not installed: no system call counts)"
fi
jobs=$(nproc)
build=build-bench

cmake -S . -B "$build" -G Ninja -DARBITRIX_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DARBITRIX_SANITIZE=
cmake --build "$build" -j "$jobs" --target game_bench tokens_bench zrplink_bench trace_bench app_bench handler_bench arbitrix \
  arbitrix_bot arbitrix_alloc_count

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"
# The benchmarks write their traces into a scratch folder of their own.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
here=$PWD
for bench in game/game_bench tokens/tokens_bench zrplink/zrplink_bench zrplink/trace_bench; do
  echo
  echo "=== ${bench#*/}"
  (cd "$scratch" && "$here/$build/bench/$bench" "$@")
done
# Each handler and the clock's tick at the most state a game can hold, beside the same at rest.
echo
echo "=== handler_bench"
(cd "$scratch" && "$here/$build/bench/app/handler_bench" "$@")
# SUB -> THX through the program runs below, against a server started for it.
echo
echo "=== app_bench"
# Its in-process games are kept for the share the network games reach; the baselines of SUB -> THX
# and of the phase run below beside the server.
(cd "$scratch" && "$here/$build/bench/app/app_bench" --benchmark_filter='-SubThx|Phase' \
  --benchmark_out="$scratch/app_bench.json" --benchmark_out_format=json "$@")

echo
echo "=== the real program over loopback"
status=0
python3 bench/app/server_bench.py --server "$build/server/app/arbitrix" --bot "$build/tests/client/arbitrix_bot" \
  --app-bench "$build/bench/app/app_bench" --alloc-count "$build/bench/alloc_count/libarbitrix_alloc_count.so" \
  --in-process "$scratch/app_bench.json" --data data --games "${ARBITRIX_BENCH_GAMES:-3}" -- "$@" || status=$?
if [ "$status" -eq 77 ]; then
  echo "(skipped: Xvfb or xdotool is missing)"
elif [ "$status" -ne 0 ]; then
  exit "$status"
fi
