#!/usr/bin/env python3
"""scripts/run.sh's run folders and exit statuses, and what the programs answer to --help and to a
missing display, on a virtual X display of the test's own (Xvfb) that the runs are given as DISPLAY.

- `scripts/run.sh --help` prints its usage and every setting it reads and ends with 0, without
  building; `arbitrix --help` tells what it is, how to start it and where it writes, and ends with 0.
- `arbitrix` without a display it can use (none named; an X display with no server; a platform the
  toolkit lacks) says so in one line on standard error, naming what is missing and scripts/run.sh,
  ends with status 2 and leaves nothing in its working folder; run.sh ends with that status.
- SIGTERM while the program's toolkit starts ends it with status 0.
- A build that fails ends run.sh with a non-zero status, before any run folder is made.
- Two runs at once on two ports each run in a folder of their own made from data/, printed beside
  the listening line: each folder's message log holds its own player only. A third run afterwards,
  on the first one's port, gets a new folder and leaves both earlier folders as they were.
- run.sh ends with status 0 after SIGTERM and SIGHUP to its pid alone, Ctrl+C (SIGINT to its process
  group) and the status dialog's Exit; each player is told OFF. data/ gains nothing.

Standard library only. Exit status 0 passed, 1 failed, 77 a tool is missing (skipped).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import arbitrix_harness as harness  # noqa: E402  (the virtual display, the dialogs' layout, waits)

from arbitrix_harness import Failure, log, wait_until  # noqa: E402

# Generous failure guards; every wait ends as soon as its state is seen.
START_TIMEOUT = 120.0
STOP_TIMEOUT = 60.0
# The settings run.sh reads, which its --help names.
SETTINGS = ("ARBITRIX_BUILD_DIR", "ARBITRIX_RUNS_DIR", "ARBITRIX_SKIP_SETUP", "ARBITRIX_VNC_DIR", "DISPLAY")
# What data/ holds for the program, which each run's folder must have.
DATA_ITEMS = ("levels.txt", "server_language.txt", "variants")
RUN_FOLDER = re.compile(r"^\d{4}-\d\d-\d\d-\d{6}(-\d+)?$")


def tree_snapshot(path):
    """Every file under path with its contents, for telling whether anything changed."""
    found = {}
    for folder, _, files in os.walk(path):
        for name in files:
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, path)] = f.read()
    return found


def free_display_number():
    """A display number no X server uses here."""
    for n in range(300, 400):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise Failure("no free display number between :300 and :399")


class Runs:
    """The run.sh starts of this test, their output files and their run folders."""

    def __init__(self, args, workdir, processes, display):
        self.args, self.workdir, self.processes = args, workdir, processes
        self.display = display
        self.root = os.path.join(workdir, "runs")
        runtime = os.path.join(workdir, "runtime")
        os.mkdir(runtime, 0o700)
        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM", "ARBITRIX_RUNS_DIR",
                             "ARBITRIX_VNC_DIR")}
        base.update(HOME=workdir, XDG_RUNTIME_DIR=runtime, ARBITRIX_BUILD_DIR=args.build, ARBITRIX_SKIP_SETUP="1",
                    ARBITRIX_RUNS_DIR=self.root)
        self.no_display_env = base
        self.env = dict(base, DISPLAY=display.name, QT_QPA_PLATFORM="xcb")
        self.count = 0

    def start(self, name, env=None, argv=()):
        out = os.path.join(self.workdir, name + ".out")
        err = os.path.join(self.workdir, name + ".err")
        proc = self.processes.start(name, [os.path.join(self.args.root, "scripts", "run.sh"), *argv],
                                    env=env or self.env, stdin=subprocess.DEVNULL, stdout=open(out, "w"),
                                    stderr=open(err, "w"))
        return Run(self, name, proc, out, err)

    def folders(self):
        return sorted(os.listdir(self.root)) if os.path.isdir(self.root) else []


class Run:
    def __init__(self, runs, name, proc, out, err):
        self.runs, self.name, self.proc, self.out, self.err = runs, name, proc, out, err
        self.window = None
        self.folder = None

    def text(self, which="out"):
        with open(self.out if which == "out" else self.err, errors="replace") as f:
            return f.read()

    def alive(self):
        if self.proc.poll() is not None:
            raise Failure("%s: run.sh ended (%s) early:\n%s%s" % (self.name, self.proc.returncode, self.text(),
                                                                  self.text("err")))
        return True

    def wait_setup(self):
        """The setup dialog of this run (no other run's is open then)."""
        self.window = self.runs.display.wait_window(harness.SETUP_TITLE, START_TIMEOUT, self.alive)
        return self.window

    def new_game(self, port):
        """The port typed in, New Game; the listening line and the run's folder printed after it."""
        display = self.runs.display
        display.focus(self.window)
        places = harness.setup_places(self.runs.args.server)
        display.click_dialog_units(self.window, places.size, places.place(harness.PORT_NUMBER, "edit"))
        display.key("ctrl+a")
        display.type_text(str(port))
        display.key("alt+n")
        address = harness.server_address()
        line = "Listening on %s port %d" % (address, port)
        folder_line = re.compile(re.escape(line) + r"[^\n]*\nThe logs of this run go to (\S+)\n")
        found = wait_until("%s's listening line and its folder" % self.name,
                           lambda: self.alive() and folder_line.search(self.text()), 30)
        self.folder = found.group(1)
        log("%s: %s; its folder %s" % (self.name, line, self.folder))
        if os.path.dirname(self.folder) != self.runs.root or not RUN_FOLDER.match(os.path.basename(self.folder)):
            raise Failure("%s's folder %s is not a folder of its own in %s" % (self.name, self.folder, self.runs.root))
        missing = [item for item in DATA_ITEMS if not os.path.exists(os.path.join(self.folder, item))]
        if missing:
            raise Failure("%s's folder lacks %s of data/" % (self.name, missing))
        return address

    def player(self, address, port, name):
        """One test player joined to this run's game; its process and log."""
        path = os.path.join(self.runs.workdir, name + ".log")
        proc = self.runs.processes.start(name, [self.runs.args.bot, "--host", address, "--port", str(port),
                                                "--name", name, "--log", path],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=open(os.path.join(self.runs.workdir, name + ".err"), "w"))
        wait_until("%s to be accepted" % name,
                   lambda: proc.poll() is None and os.path.exists(path)
                   and ">> YES ( NME ( '%s' )" % name in open(path, errors="replace").read(), 30)
        message_log = os.path.join(self.folder, "tcpiplog.txt")
        wait_until("%s's NME in %s" % (name, message_log),
                   lambda: os.path.exists(message_log) and "NME ( '%s' )" % name in open(message_log).read(), 30)
        return proc, path

    def end(self, how, players=()):
        """Ends the run as given and checks that run.sh ends with 0 and every player was told OFF."""
        log("%s: %s" % (self.name, how))
        if how == "SIGTERM to its pid":
            os.kill(self.proc.pid, signal.SIGTERM)
        elif how == "SIGHUP to its pid":
            os.kill(self.proc.pid, signal.SIGHUP)
        elif how == "Ctrl+C":
            os.killpg(self.proc.pid, signal.SIGINT)
        elif how == "Exit":
            display = self.runs.display
            status = display.wait_window(harness.STATUS_TITLE, 30, self.alive)
            display.focus(status)
            display.key("alt+x")
        try:
            code = self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("%s: run.sh did not end after %s" % (self.name, how))
        if code != 0:
            raise Failure("%s: run.sh ended with %d after %s:\n%s%s" % (self.name, code, how, self.text(),
                                                                       self.text("err")))
        if "The logs of this run are in %s\n" % self.folder not in self.text():
            raise Failure("%s: run.sh did not say at its end where the logs are:\n%s" % (self.name, self.text()))
        for proc, path in players:
            player_code = proc.wait(timeout=STOP_TIMEOUT)
            received = [line for line in open(path, errors="replace").read().splitlines() if " >> " in line]
            if player_code != 0 or not received or not received[-1].endswith(">> OFF "):
                raise Failure("%s ended with %d after %s in its server's run; last: %s" % (path, player_code, how,
                                                                                         received[-1:]))
        log("%s: run.sh ended with 0 after %s, every player told OFF" % (self.name, how))


def check_help(args, runs):
    """Both --help texts, and a wrong argument; run.sh helps without building (its build folder here
    cannot be built)."""
    broken = os.path.join(runs.workdir, "broken-build")
    os.mkdir(broken)
    open(os.path.join(broken, "CMakeCache.txt"), "w").close()
    env = dict(runs.no_display_env, ARBITRIX_BUILD_DIR=broken)
    run_sh = os.path.join(args.root, "scripts", "run.sh")
    for argv in (["--help"], ["-h"]):
        done = subprocess.run([run_sh, *argv], env=env, capture_output=True, text=True, timeout=60)
        if done.returncode != 0 or not done.stdout.startswith("usage: scripts/run.sh"):
            raise Failure("run.sh %s ended with %d:\n%s%s" % (argv[0], done.returncode, done.stdout, done.stderr))
        unnamed = [s for s in SETTINGS if s not in done.stdout]
        if unnamed:
            raise Failure("run.sh --help does not name the settings %s:\n%s" % (unnamed, done.stdout))
    done = subprocess.run([run_sh, "--bogus"], env=env, capture_output=True, text=True, timeout=60)
    if done.returncode != 2 or "--bogus" not in done.stderr:
        raise Failure("run.sh --bogus ended with %d: %s" % (done.returncode, done.stderr))
    if runs.folders():
        raise Failure("run.sh --help made run folders: %s" % runs.folders())

    done = subprocess.run([args.server, "--help"], env=runs.no_display_env, capture_output=True, text=True,
                          timeout=60)
    wanted = ("usage: arbitrix", "game server", "scripts/run.sh", "working folder", "errorlog.txt", "tcpiplog.txt",
              "Exit status")
    if done.returncode != 0 or [w for w in wanted if w not in done.stdout] or done.stderr:
        raise Failure("arbitrix --help ended with %d:\n%s%s" % (done.returncode, done.stdout, done.stderr))
    for argv in (["--bogus"], ["--help", "--help"]):
        done = subprocess.run([args.server, *argv], env=runs.no_display_env, capture_output=True, text=True,
                              timeout=60)
        if done.returncode != 2 or len(done.stderr.splitlines()) != 1 or "no such argument" not in done.stderr:
            raise Failure("arbitrix %s ended with %d: %s" % (" ".join(argv), done.returncode, done.stderr))
    log("run.sh --help and arbitrix --help end with 0, a wrong argument with 2")


def check_no_display(args, runs):
    """The program's one line and status 2 where it has no display, and run.sh's status then; a build
    that fails."""
    dead = ":%d" % free_display_number()
    cases = (
        ("no display named", {}, "arbitrix: no display: DISPLAY is not set; "),
        ("the toolkit's X platform, no display", {"QT_QPA_PLATFORM": "xcb"}, "arbitrix: no display: DISPLAY is not set; "),
        ("an X display with no server", {"DISPLAY": dead}, "arbitrix: the X display %s cannot be opened" % dead),
        ("a platform the toolkit lacks", {"DISPLAY": runs.display.name, "QT_QPA_PLATFORM": "no-such-platform"},
         "arbitrix: the display platform QT_QPA_PLATFORM=no-such-platform cannot be started; "),
    )
    for what, extra, head in cases:
        cwd = tempfile.mkdtemp(prefix="no_display_", dir=runs.workdir)
        done = subprocess.run([args.server], env=dict(runs.no_display_env, **extra), cwd=cwd, capture_output=True,
                              text=True, timeout=60)
        lines = done.stderr.splitlines()
        if (done.returncode != 2 or len(lines) != 1 or not lines[0].startswith(head)
                or "scripts/run.sh" not in lines[0] or done.stdout):
            raise Failure("arbitrix with %s ended with %d, saying:\n%s%s" % (what, done.returncode, done.stdout,
                                                                          done.stderr))
        if os.listdir(cwd):
            raise Failure("arbitrix with %s left %s in its working folder" % (what, os.listdir(cwd)))
    log("arbitrix without a display it can use: one line, status 2: %s" % lines[0])

    before = runs.folders()
    run = runs.start("dead-display", env=dict(runs.env, DISPLAY=dead))
    code = run.proc.wait(timeout=STOP_TIMEOUT)
    if code != 2 or "arbitrix: the X display %s cannot be opened" % dead not in run.text("err"):
        raise Failure("run.sh with a dead display ended with %d:\n%s" % (code, run.text("err")))
    if len(runs.folders()) != len(before) + 1:
        raise Failure("run.sh with a dead display made no run folder of its own")

    broken = os.path.join(runs.workdir, "broken-build")
    run = runs.start("broken-build", env=dict(runs.env, ARBITRIX_BUILD_DIR=broken))
    code = run.proc.wait(timeout=STOP_TIMEOUT)
    if code == 0 or len(runs.folders()) != len(before) + 1:
        raise Failure("run.sh with a build that fails ended with %d, run folders %s" % (code, runs.folders()))
    log("run.sh ends with 2 where the program has no display and with %d where the build fails" % code)


def check_signal_at_start(args, runs):
    """SIGTERM while the toolkit is starting, once its display platform is loaded: the program ends
    with status 0 (nothing had started that needs closing), not killed by the signal."""
    cwd = tempfile.mkdtemp(prefix="signal_at_start_", dir=runs.workdir)
    err = os.path.join(runs.workdir, "signal_at_start.err")
    proc = runs.processes.start("arbitrix", [args.server], env=runs.env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=open(err, "w"))

    def platform_loaded():
        if proc.poll() is not None:
            raise Failure("arbitrix ended (%s) before its display platform was loaded" % proc.returncode)
        try:
            with open("/proc/%d/maps" % proc.pid) as f:
                return "libqxcb" in f.read()
        except OSError:
            return False

    wait_until("the program's display platform to be loaded", platform_loaded, 60, step=0.001)
    os.kill(proc.pid, signal.SIGTERM)
    code = proc.wait(timeout=STOP_TIMEOUT)
    if code != 0:
        raise Failure("arbitrix ended with %d after SIGTERM during its start: %s" % (code, open(err).read()))
    log("SIGTERM during the program's start: status 0 (%s)" % open(err).read().strip())


def check_runs(runs):
    """Two runs at once, a third after them on the first one's port, and an Exit."""
    data_before = tree_snapshot(os.path.join(runs.args.root, "data"))
    address = harness.server_address()
    # The second starts once the first is listening: its setup dialog then covers no other.
    ports = [harness.free_port(address)]
    first = runs.start("first")
    first.wait_setup()
    first.new_game(ports[0])
    ports.append(harness.free_port(address))
    second = runs.start("second")
    second.wait_setup()
    second.new_game(ports[1])
    if first.folder == second.folder:
        raise Failure("two runs at once share the folder %s" % first.folder)
    alpha = first.player(address, ports[0], "Alpha")
    bravo = second.player(address, ports[1], "Bravo")
    for run, own, other in ((first, "Alpha", "Bravo"), (second, "Bravo", "Alpha")):
        with open(os.path.join(run.folder, "tcpiplog.txt"), errors="replace") as f:
            text = f.read()
        if "'%s'" % other in text or "'%s'" % own not in text:
            raise Failure("%s's message log holds another run's player:\n%s" % (run.name, text))
    log("two runs at once write their logs apart")
    first.end("SIGTERM to its pid", [alpha])
    second.end("SIGHUP to its pid", [bravo])
    kept = {run.folder: tree_snapshot(run.folder) for run in (first, second)}

    third = runs.start("third")
    third.wait_setup()
    third.new_game(ports[0])
    if third.folder in kept:
        raise Failure("the third run took the folder %s of an earlier one" % third.folder)
    charlie = third.player(address, ports[0], "Charlie")
    third.end("Ctrl+C", [charlie])
    for folder, files in kept.items():
        if tree_snapshot(folder) != files:
            raise Failure("a later run changed the logs in %s" % folder)
    with open(os.path.join(third.folder, "tcpiplog.txt"), errors="replace") as f:
        text = f.read()
    if "'Alpha'" in text or "'Charlie'" not in text:
        raise Failure("the third run's message log:\n%s" % text)
    log("the next run on the same port keeps the earlier runs' logs")

    fourth = runs.start("fourth")
    fourth.wait_setup()
    fourth.new_game(harness.free_port(address))
    fourth.end("Exit")
    if tree_snapshot(os.path.join(runs.args.root, "data")) != data_before:
        raise Failure("a run changed data/")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the source tree holding scripts/run.sh")
    parser.add_argument("--build", required=True, help="the configured build folder")
    parser.add_argument("--server", required=True, help="the arbitrix program run.sh builds there")
    parser.add_argument("--bot", required=True, help="the test player run.sh builds there")
    args = parser.parse_args()
    missing = harness.tools_missing()
    if missing:
        print("skipped: %s not installed (scripts/setup.sh installs them)" % ", ".join(missing))
        return harness.SKIP

    workdir = tempfile.mkdtemp(prefix="arbitrix_runs_")
    processes = harness.Processes()
    try:
        display = harness.Display(processes, workdir)
        runs = Runs(args, workdir, processes, display)
        check_help(args, runs)
        check_no_display(args, runs)
        check_signal_at_start(args, runs)
        check_runs(runs)
        print("passed")
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    finally:
        processes.end_all()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
