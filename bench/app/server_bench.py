#!/usr/bin/env python3
"""Benchmarks of the real arbitrix program over the network.

Each run starts the program under a virtual X server in a fresh working folder and sets up a game
without deadlines through its setup dialog, as the end-to-end tests do (their driver in tests/e2e is
used as it is).

Game: seven arbitrix_bot players and an observer play the game until the draw the players ask for
from --draw-year on. The time runs from the HLO to the declared draw in the first player's message
log (timestamps in milliseconds), the phases are the positions the server sent after the first one.
--games runs give the median. Beside it, each phase's turnaround from the players' message logs:
from the last message any player sent in the phase to the first player's receipt of the next NOW.

Both run twice: with "Log all Messages" ticked, as the setup dialog presets it (the message log, the
connection logs and the library's trace file written for every message), and with it unticked.

SUB -> THX: a fresh server, unlogged; app_bench joins it with seven raw-socket players and times SUB
of one order and its reply during Spring 1901 (with the program's processor time and its threads'
blocks per SUB), beside the skeleton road and a plain TCP server answering the same bytes in the
same run (app_bench's SubThx cases; the operator then exits the status dialog).

The road on one CPU: two fresh servers at once, one unlogged and one with every message logged,
every thread of both, of app_bench and of the skeleton road on one CPU (app_bench's SubThx/Road):
the three in interleaved rounds, the ratio of the unlogged program to the skeleton road and of what
logging adds to its floor (its writes, from a process of two threads, into a file that rolls over as
the trace does), and per SUB each process's system calls, context switches, futex calls, writes
(write and writev) and allocations (with --alloc-count, the preloaded counter of bench/alloc_count).

One phase: a fresh server, unlogged; app_bench joins it with seven raw-socket players and a raw
observer, every unit holding (so Spring and Fall alternate and the game never ends), and times the
turnaround of a phase from the seventh player's SUB to the first player's next NOW and to every
client's last byte of the phase, beside the skeleton of the broadcast road writing the bytes the
server wrote in the same run (app_bench's Phase cases): on free processors, then with every thread of
the program, the skeleton and app_bench on one CPU, with per phase each process's sends per client,
futex calls, context switches and system calls, and its allocations per message sent.

With --in-process (app_bench's JSON output of its Game/InProcess cases, as scripts/bench.sh writes
it) the network games are also given as a share of the same game in one process.

Standard library only. Exit status 0 done, 1 failed, 77 Xvfb or xdotool missing.
"""

import argparse
import contextlib
import datetime
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import arbitrix_harness as e2e  # noqa: E402

SKIP = 77
LOGGING = {True: "Log all Messages ticked (the preset)", False: "Log all Messages unticked"}


def start_game(run, logged):
    """A game without deadlines, with or without the logs of every message; gives the address."""
    if not logged:
        run.tick_setup(e2e.LOG_ALL_MESSAGES)
    return run.new_game({}, deadline_stops=False)


def stamp(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")


def game_figures(log_path):
    """(phases, seconds) from the HLO to the end of the game in one player's message log."""
    start = end = None
    positions = 0
    with open(log_path, errors="replace") as f:
        for line in f:
            m = e2e.LINE.match(line.rstrip("\n"))
            if not m or m.group(2) != ">>":
                continue
            text = m.group(3).strip()
            if text.startswith("HLO "):
                start = stamp(m.group(1))
            elif start is not None and text.startswith("NOW "):
                positions += 1
            elif start is not None and (text.startswith("DRW") or text.startswith("SLO ")):
                end = stamp(m.group(1))
    if start is None or end is None:
        raise e2e.Failure(f"{log_path} shows no game from HLO to its end")
    return positions - 1, (end - start).total_seconds()


def phase_turnarounds(logs, players=e2e.PLAYERS):
    """The turnaround of each phase from the players' message logs, in milliseconds: from the last
    message any player sent in the phase (after its NOW, before the next) to the first player's
    receipt of the next NOW. A NOW that repeats the last one (an answer to a query) starts no phase; a
    message a player sends after the first player has the next NOW (before its own) is not the phase's."""
    sent = {}  # phase (the NOWs received before) -> the times the players sent in it
    nows = []  # the first player's receipt of each NOW
    for n in range(1, players + 1):
        count, last_now = 0, None
        with open(os.path.join(logs, f"player{n}.log"), errors="replace") as f:
            for line in f:
                m = e2e.LINE.match(line.rstrip("\n"))
                if not m or m.group(2) == "==":
                    continue
                when, text = stamp(m.group(1)), m.group(3).strip()
                if m.group(2) == ">>":
                    if text.startswith("NOW ") and text != last_now:
                        count, last_now = count + 1, text
                        if n == 1:
                            nows.append(when)
                elif count > 0:
                    sent.setdefault(count, []).append(when)
    out = []
    for phase, times in sorted(sent.items()):
        before = [t for t in times if phase < len(nows) and t <= nows[phase]]
        if before:
            out.append((nows[phase] - max(before)).total_seconds() * 1e3)
    return out


def spread(values, unit, digits=1):
    """The median, p10 to p90 and minimum to maximum of values."""
    v = sorted(values)

    def at(q):
        return v[round(q * (len(v) - 1))]

    f = f"{{:.{digits}f}}"
    return (f"median {f.format(statistics.median(v))} {unit} (p10 to p90 {f.format(at(0.1))} to "
            f"{f.format(at(0.9))}, {f.format(v[0])} to {f.format(v[-1])})")


def one_game(args, processes, number, logged):
    workdir = tempfile.mkdtemp(prefix="arbitrix-bench-")
    try:
        run = e2e.Run(args, workdir, processes)
        address, port = start_game(run, logged)
        run.start_clients(address, port, draw_year=args.draw_year)
        summary = run.wait_summary()
        run.display.focus(summary)
        run.display.key("Return")
        run.wait_all_ended("the summary's Exit")
        phases, seconds = game_figures(os.path.join(workdir, "logs", "player1.log"))
        turnarounds = phase_turnarounds(os.path.join(workdir, "logs"))
        e2e.log(f"game {number}: {phases} phases in {seconds:.3f} s: {phases / seconds:.1f} phases/s; "
                f"phase turnaround {spread(turnarounds, 'ms')}")
        return phases, seconds, turnarounds
    finally:
        processes.end_all()
        processes.started.clear()
        shutil.rmtree(workdir, ignore_errors=True)


def pin_process(pid, cpu):
    """Puts every thread of process pid on cpu."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(tid), {cpu})
        except OSError:
            pass  # the thread has ended


def exit_server(run):
    run.server_alive()
    run.display.focus(run.status)
    run.display.key("alt+x")
    run.server.wait(timeout=30)


def sub_thx(args, processes, logged):
    workdir = tempfile.mkdtemp(prefix="arbitrix-bench-")
    try:
        run = e2e.Run(args, workdir, processes)
        address, port = start_game(run, logged)
        print(f"\nSUB -> THX, {LOGGING[logged]}:", flush=True)
        env = dict(os.environ, ARBITRIX_BENCH_SERVER=f"{address}:{port}", ARBITRIX_BENCH_SERVER_PID=str(run.server.pid))
        env.pop("ARBITRIX_BENCH_PIN_CPU", None)
        done = subprocess.run([args.app_bench, "--benchmark_filter=SubThx_(Server|Skeleton|PlainTcp)",
                               *args.bench_args], env=env, timeout=args.budget)
        if done.returncode != 0:
            raise e2e.Failure(f"app_bench ended with status {done.returncode}")
        exit_server(run)
    finally:
        processes.end_all()
        processes.started.clear()
        shutil.rmtree(workdir, ignore_errors=True)


@contextlib.contextmanager
def allocations_counted(args):
    """While it lasts, every process started counts its allocations (with --alloc-count, the preloaded
    counter) into a folder of its own; the environment is restored and the folder removed after."""
    counts = tempfile.mkdtemp(prefix="arbitrix-allocs-")
    saved = {k: os.environ.get(k) for k in ("LD_PRELOAD", "ARBITRIX_ALLOC_COUNT_DIR")}
    try:
        if args.alloc_count:
            os.environ["LD_PRELOAD"] = args.alloc_count
            os.environ["ARBITRIX_ALLOC_COUNT_DIR"] = counts
        yield counts
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        shutil.rmtree(counts, ignore_errors=True)


@contextlib.contextmanager
def ended_afterwards(processes, workdirs):
    """Ends every process started meanwhile and removes the working folders, however it ends."""
    try:
        yield
    finally:
        processes.end_all()
        processes.started.clear()
        for d in workdirs:
            shutil.rmtree(d, ignore_errors=True)


def road(args, processes, cpu):
    """The unlogged and the logged program beside the skeleton road, every thread on cpu."""
    workdirs = [tempfile.mkdtemp(prefix="arbitrix-bench-") for _ in range(2)]
    # Only the servers' and the skeleton road's counts of allocations are read.
    with allocations_counted(args), ended_afterwards(processes, workdirs):
        runs = {}
        env = dict(os.environ, ARBITRIX_BENCH_PIN_CPU=str(cpu))
        for logged, workdir in zip((False, True), workdirs):
            run = e2e.Run(args, workdir, processes)
            address, port = start_game(run, logged)
            pin_process(run.server.pid, cpu)
            runs[logged] = run
            name = "ARBITRIX_BENCH_LOGGED_SERVER" if logged else "ARBITRIX_BENCH_SERVER"
            env[name] = f"{address}:{port}"
            env[name + "_PID"] = str(run.server.pid)
        env["ARBITRIX_BENCH_LOGGED_DIR"] = runs[True].data
        print(f"\nSUB -> THX on one CPU, {LOGGING[False]} and ticked, beside the skeleton road:", flush=True)
        done = subprocess.run([args.app_bench, "--benchmark_filter=SubThx_Road", *args.bench_args], env=env,
                              timeout=args.budget)
        if done.returncode != 0:
            raise e2e.Failure(f"app_bench ended with status {done.returncode}")
        for run in runs.values():
            exit_server(run)


def phase(args, processes, cpu):
    """The turnaround of one phase through the unlogged program beside the skeleton of its broadcast
    road (app_bench's Phase cases): on free processors, then with every thread on cpu."""
    workdir = tempfile.mkdtemp(prefix="arbitrix-bench-")
    with allocations_counted(args), ended_afterwards(processes, [workdir]):
        run = e2e.Run(args, workdir, processes)
        address, port = start_game(run, False)
        env = dict(os.environ, ARBITRIX_BENCH_SERVER=f"{address}:{port}", ARBITRIX_BENCH_SERVER_PID=str(run.server.pid),
                   ARBITRIX_BENCH_PIN_CPU=str(cpu))
        print(f"\nOne phase's turnaround, {LOGGING[False]}, beside the skeleton of the broadcast road, "
              f"on free processors and on CPU {cpu}:", flush=True)
        done = subprocess.run([args.app_bench, "--benchmark_filter=Phase_", *args.bench_args], env=env,
                              timeout=args.budget)
        if done.returncode != 0:
            raise e2e.Failure(f"app_bench ended with status {done.returncode}")
        exit_server(run)


def in_process_rates(path):
    """{logged: phases per second} of app_bench's Game/InProcess cases up to the draw year, from its
    JSON output; the median of repetitions."""
    with open(path) as f:
        runs = json.load(f).get("benchmarks", [])
    rates = {}
    for r in runs:
        name = r.get("run_name", r.get("name", ""))
        if r.get("run_type", "iteration") != "iteration" or not name.startswith("BM_Game_InProcess/"):
            continue
        parts = dict(p.split(":", 1) for p in name.split("/")[1:] if ":" in p)
        if "phases_per_s" in r and parts.get("logged") in ("0", "1"):
            rates.setdefault((parts.get("draw_year"), parts["logged"] == "1"), []).append(r["phases_per_s"])
    return {key: statistics.median(v) for key, v in rates.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="the arbitrix program (a release build)")
    parser.add_argument("--bot", required=True, help="the arbitrix_bot program")
    parser.add_argument("--app-bench", required=True, help="the app_bench program")
    parser.add_argument("--data", required=True)
    parser.add_argument("--draw-year", type=int, default=1911)
    parser.add_argument("--games", type=int, default=3)
    parser.add_argument("--game-timeout", type=float, default=300)
    parser.add_argument("--budget", type=int, default=900, help="seconds for the whole run")
    parser.add_argument("--only", choices=("game", "subthx", "road", "phase"))
    parser.add_argument("--alloc-count", help="the allocation counter to preload (libarbitrix_alloc_count.so)")
    parser.add_argument("--in-process", help="app_bench's JSON output with its Game/InProcess cases")
    parser.add_argument("bench_args", nargs="*", help="passed to app_bench (after --)")
    args = parser.parse_args()
    for name in ("server", "bot", "app_bench", "data") + (("alloc_count",) if args.alloc_count else ()):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    for program in (args.server, args.bot, args.app_bench):
        if not os.access(program, os.X_OK):
            print(f"FAILED: {program} is not built")
            return 1
    missing = e2e.tools_missing()
    if missing:
        print(f"skipped: not installed: {', '.join(missing)}")
        return SKIP

    def stop(signum, _frame):
        raise e2e.Failure("the run's time is up" if signum == signal.SIGALRM else f"stopped by signal {signum}")

    signal.signal(signal.SIGALRM, stop)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.alarm(args.budget)
    in_process = in_process_rates(args.in_process) if args.in_process else {}
    processes = e2e.Processes()
    try:
        figures = []
        if args.only in (None, "road"):
            road(args, processes, max(os.sched_getaffinity(0)))
        if args.only in (None, "phase"):
            phase(args, processes, max(os.sched_getaffinity(0)))
        for logged in (True, False):
            if args.only in (None, "subthx"):
                sub_thx(args, processes, logged)
            if args.only in (None, "game"):
                games = [one_game(args, processes, n + 1, logged) for n in range(args.games)]
                rates = sorted(p / s for p, s, _ in games)
                phases = statistics.median(p for p, _, _ in games)
                figures.append(f"network game, 7 players, draw from {args.draw_year}, {LOGGING[logged]}: median "
                               f"{statistics.median(rates):.1f} phases/s ({phases:g} phases a game; {args.games} "
                               f"games, {rates[0]:.1f} to {rates[-1]:.1f} phases/s)")
                turnarounds = [t for _, _, ts in games for t in ts]
                if turnarounds:
                    figures.append(f"  phase turnaround from the players' message logs (the last message any player "
                                   f"sends in a phase to the first player's next NOW, {len(turnarounds)} phases, "
                                   f"millisecond stamps): {spread(turnarounds, 'ms')}")
                alone = in_process.get((str(args.draw_year), logged))
                if alone:
                    figures.append(f"  against the same game in one process ({alone:.0f} phases/s): "
                                   f"{100 * statistics.median(rates) / alone:.1f}%")
        if figures:
            print("\n" + "\n".join(figures))
        return 0
    except (e2e.Failure, subprocess.TimeoutExpired) as failure:
        e2e.log(f"FAILED: {failure}")
        return 1
    finally:
        signal.alarm(0)
        processes.end_all()


if __name__ == "__main__":
    sys.exit(main())
