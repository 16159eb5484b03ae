#!/usr/bin/env python3
"""Benchmarks of the real arbitrix program over the network.

Each run starts the program under a virtual X server in a fresh working folder and sets up a game
without deadlines through its setup dialog, as the end-to-end tests do (their driver in tests/e2e is
used as it is).

Game: seven arbitrix_bot players and an observer play the game until the draw the players ask for
from --draw-year on. The time runs from the HLO to the declared draw in the first player's message
log (timestamps in milliseconds), the phases are the positions the server sent after the first one.
--games runs give the median.

Both run twice: with "Log all Messages" ticked, as the setup dialog presets it (the message log, the
connection logs and the library's trace file written for every message), and with it unticked.

SUB -> THX: a fresh server; app_bench joins it with seven raw-socket players and times SUB of one
order and its reply during Spring 1901 (with the program's processor time and its threads' blocks
per SUB), beside the skeleton road and a plain TCP server answering
the same bytes in the same run (app_bench's SubThx cases; the operator then exits the status
dialog). Unlogged it runs a second time with every thread of the program, of app_bench and of its
baselines on one CPU.

With --in-process (app_bench's JSON output of its Game/InProcess cases, as scripts/bench.sh writes
it) the network games are also given as a share of the same game in one process.

Standard library only. Exit status 0 done, 1 failed, 77 Xvfb or xdotool missing.
"""

import argparse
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
# The setup dialog's "Log all Messages" check box, in dialog units.
LOG_ALL_MESSAGES_DU = (248, 206, 71, 10)
LOGGING = {True: "Log all Messages ticked (the preset)", False: "Log all Messages unticked"}


def start_game(run, logged):
    """A game without deadlines, with or without the logs of every message; gives the address."""
    if not logged:
        run.click_setup(LOG_ALL_MESSAGES_DU, check_box=True)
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
        e2e.log(f"game {number}: {phases} phases in {seconds:.3f} s: {phases / seconds:.1f} phases/s")
        return phases, seconds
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


def sub_thx(args, processes, logged, cpu=None):
    workdir = tempfile.mkdtemp(prefix="arbitrix-bench-")
    try:
        run = e2e.Run(args, workdir, processes)
        address, port = start_game(run, logged)
        where = "" if cpu is None else f", every thread on CPU {cpu}"
        print(f"\nSUB -> THX, {LOGGING[logged]}{where}:", flush=True)
        env = dict(os.environ, ARBITRIX_BENCH_SERVER=f"{address}:{port}", ARBITRIX_BENCH_SERVER_PID=str(run.server.pid))
        env.pop("ARBITRIX_BENCH_PIN_CPU", None)
        if cpu is not None:
            pin_process(run.server.pid, cpu)
            env["ARBITRIX_BENCH_PIN_CPU"] = str(cpu)
        done = subprocess.run([args.app_bench, "--benchmark_filter=SubThx", *args.bench_args], env=env,
                              timeout=args.budget)
        if done.returncode != 0:
            raise e2e.Failure(f"app_bench ended with status {done.returncode}")
        run.server_alive()
        run.display.focus(run.status)
        run.display.key("alt+x")
        run.server.wait(timeout=30)
    finally:
        processes.end_all()
        processes.started.clear()
        shutil.rmtree(workdir, ignore_errors=True)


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
    parser.add_argument("--only", choices=("game", "subthx"))
    parser.add_argument("--in-process", help="app_bench's JSON output with its Game/InProcess cases")
    parser.add_argument("bench_args", nargs="*", help="passed to app_bench (after --)")
    args = parser.parse_args()
    for name in ("server", "bot", "app_bench", "data"):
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
        for logged in (True, False):
            if args.only in (None, "subthx"):
                sub_thx(args, processes, logged)
                if not logged:
                    sub_thx(args, processes, logged, cpu=max(os.sched_getaffinity(0)))
            if args.only in (None, "game"):
                games = [one_game(args, processes, n + 1, logged) for n in range(args.games)]
                rates = sorted(p / s for p, s in games)
                phases = statistics.median(p for p, _ in games)
                figures.append(f"network game, 7 players, draw from {args.draw_year}, {LOGGING[logged]}: median "
                               f"{statistics.median(rates):.1f} phases/s ({phases:g} phases a game; {args.games} "
                               f"games, {rates[0]:.1f} to {rates[-1]:.1f} phases/s)")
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
