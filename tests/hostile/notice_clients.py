#!/usr/bin/env python3
"""The real arbitrix program: every time notice a deadline allows, then connections that come and go.

The server is set up as its operator would, "Log all Messages" unticked, with a movement deadline of
8191 s, the longest the setup allows. Seven test players join; the first holds in Spring 1901, so that
the phase lasts until its deadline. --observers observers (38: with the players and the probe they
leave three slots free) each ask TME ( 0 ) ... TME ( 8190 ), every notice below the deadline, and are
answered YES to each. A probe observer in a process of its own then asks MAP, waits for the answer and
asks again. Beside it, --churners clients open connections from fresh loopback addresses (127.x.y.z,
a new one each time), send the IM, read the server's RM and close, for --seconds seconds or
--connections connections, whichever comes first.

Passes when the probe is answered throughout: no round trip during the churn or after it waits longer
than --bound seconds (a failure bound, not a speed: a served probe is answered in milliseconds, a
server that is still handling the closes of the churn one after another takes seconds), the probe
makes --after round trips once the churn has ended, and Exit then ends the program with status 0 and
no report of a sanitizer. The figures (the notices asked, the connections made, the probe's round
trips before, during and after the churn, their median and longest) are printed and written to
figures.json. Standard library only; imports the harness of tests/e2e (arbitrix_harness.py). Exit
status 0 passed, 1 failed, 77 a tool is missing (skipped).
"""

import os
import socket
import statistics
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leave no compiled copy of the harness in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import arbitrix_harness as harness  # noqa: E402
import map_probe  # noqa: E402

Failure = harness.Failure
log = harness.log
wait_until = harness.wait_until

DM = harness.DM
OPEN, CLOSE = 0x4000, 0x4001
DEADLINE_SECONDS = 8191
NOTICES = DEADLINE_SECONDS  # TME ( 0 ) ... TME ( 8190 )
# An observer sends its requests in batches and keeps at most this many unanswered.
REQUEST_BATCH = 512
REQUESTS_IN_FLIGHT = 2048
ROUND_TRIPS_AT_REST = 20
PROBE_PAUSE = 0.01
# The figures tell how long after the churn the probe was first answered this fast again.
QUICK_ANSWER = 0.1
EXIT_SECONDS = 30
HELD = ("SPR", 1901)


def number(n):
    return n & 0x3FFF


class Asker:
    """An observer that asks every notice below the deadline, REQUESTS_IN_FLIGHT at most unanswered,
    and counts the answers."""

    def __init__(self, name, address, port, tokens):
        self.name = name
        self.tokens = tokens
        self.conn = harness.handshaken(address, port, tokens)
        self.conn.send(harness.dm([tokens["OBS"]]))
        map_raw = self._first("MAP")
        self.conn.send(harness.dm([tokens["YES"], OPEN] + map_raw + [CLOSE]))
        self.yes = 0
        self.refused = []
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _first(self, head):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            got = self.conn.read_message(max(0.1, end - time.monotonic()))
            if got is None:
                raise Failure(f"the server closed {self.name}'s connection")
            kind, body = got
            raw = harness.tokens_of(body) if kind == DM else []
            if raw and raw[0] == self.tokens[head]:
                return raw
        raise Failure(f"{self.name} was not sent {head}")

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        t = self.tokens
        yes, tme, rej = t["YES"], t["TME"], t["REJ"]
        try:
            sent = 0
            while self.yes + len(self.refused) < NOTICES:
                while sent < NOTICES and sent - self.yes - len(self.refused) < REQUESTS_IN_FLIGHT:
                    batch = range(sent, min(NOTICES, sent + REQUEST_BATCH))
                    self.conn.send(b"".join(harness.dm([tme, OPEN, number(n), CLOSE]) for n in batch))
                    sent = batch.stop
                messages = self.conn.take_messages(1.0)
                if messages is None:
                    raise Failure(f"the server closed {self.name}'s connection after {self.yes} notices")
                for kind, body in messages:
                    if kind != DM or len(body) < 6:
                        continue
                    head, _, inner = struct.unpack_from(">HHH", body)
                    if inner != tme:
                        continue
                    if head == yes:
                        self.yes += 1
                    elif head == rej:
                        self.refused.append(harness.tokens_of(body))
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            self.error = e


class Churn:
    """Clients that open a connection from a fresh loopback address, send the IM, read the RM and
    close, one after another, until the end or the count is reached."""

    def __init__(self, address, port, clients, connections, seconds):
        self.address, self.port = address, port
        self.limit = connections
        self.until = time.monotonic() + seconds
        self.lock = threading.Lock()
        self.next_source = 0
        self.connections = 0
        self.answered = 0
        self.errors = []
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def _source(self):
        """127.64.0.1 on, never the same twice; no address ending in .0 or .255."""
        with self.lock:
            if self.connections >= self.limit:
                return None
            self.connections += 1
            while True:
                n = self.next_source
                self.next_source += 1
                if n & 0xFF not in (0, 0xFF):
                    return f"127.{64 + (n >> 16)}.{(n >> 8) & 0xFF}.{n & 0xFF}"

    def _run(self):
        while time.monotonic() < self.until:
            source = self._source()
            if source is None:
                return
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                sock.bind((source, 0))
                sock.settimeout(10)
                sock.connect((self.address, self.port))
                sock.sendall(harness.good_im())
                if sock.recv(65536):
                    with self.lock:
                        self.answered += 1
            except OSError as e:
                with self.lock:
                    self.errors.append(repr(e))
            finally:
                sock.close()

    def alive(self):
        return any(t.is_alive() for t in self.threads)


def figures_of(rounds, name, figures):
    figures[f"probe_{name}_round_trips"] = len(rounds)
    if rounds:
        figures[f"probe_{name}_median_ms"] = round(1000 * statistics.median(rounds), 1)
        figures[f"probe_{name}_max_ms"] = round(1000 * max(rounds), 1)


def run(args, workdir, processes, figures):
    names = harness.load_token_names(args.source)
    game = harness.Run(args, workdir, processes)
    game.tick_setup(harness.LOG_ALL_MESSAGES)
    address, port = game.new_game({"movement": DEADLINE_SECONDS}, False)
    tokens = harness.Tokens(names)

    # The players: the first holds in the first turn, so that its deadline runs for the whole test.
    os.makedirs(os.path.join(workdir, "logs"))
    game.common = [args.bot, "--host", address, "--port", str(port)]
    for n in range(1, harness.PLAYERS + 1):
        held = harness.hold_at(*HELD) if n == 1 else []
        game.start_client(f"player{n}", ["--name", f"Player{n}", "--seed", str(4100 + n), *held])
    wait_until(f"player1 to hold at {HELD[0]} {HELD[1]}",
               lambda: game.bots_alive() and game.log_lines("player1", f" == holding at {HELD[0]} {HELD[1]}"), 60,
               step=0.05)
    log(f"the game runs, its {DEADLINE_SECONDS} s deadline with it")

    started = time.monotonic()
    askers = [Asker(f"observer{n}", address, port, tokens) for n in range(1, args.observers + 1)]
    for a in askers:
        a.start()
    while any(a.thread.is_alive() for a in askers):
        game.bots_alive()
        for a in askers:
            a.thread.join(timeout=0.5)
    for a in askers:
        if a.error is not None:
            raise Failure(f"{a.name} failed: {a.error!r}")
        if a.refused:
            raise Failure(f"{a.name} was refused {len(a.refused)} notices, the first {a.refused[0]}")
    asked = sum(a.yes for a in askers)
    figures["observers"] = args.observers
    figures["notices_asked"] = asked
    figures["asking_seconds"] = round(time.monotonic() - started, 1)
    log(f"{args.observers} observers asked TME ( 0 ) ... TME ( {NOTICES - 1} ): {asked} YES in "
        f"{figures['asking_seconds']} s")

    probe = map_probe.Probe(processes, address, port, args.source, PROBE_PAUSE)
    at_rest = time.monotonic()
    wait_until("the probe's round trips at rest",
               lambda: probe.check(args.bound) or len(probe.rounds_since(at_rest)) >= ROUND_TRIPS_AT_REST, 60,
               step=0.05)
    figures_of(probe.rounds_since(at_rest), "before", figures)

    churn_start = time.monotonic()
    churn = Churn(address, port, args.churners, args.connections, args.seconds)
    churn_end = None
    try:
        while churn.alive():
            game.server_alive()
            probe.check(args.bound)
            time.sleep(0.02)
        churn_end = time.monotonic()
        figures["churn_seconds"] = round(churn_end - churn_start, 1)
        figures["churn_connections"] = churn.connections
        figures["churn_connections_answered"] = churn.answered
        log(f"{churn.connections} connections from fresh addresses in {churn_end - churn_start:.1f} s "
            f"({churn.answered} answered); the probe goes on")
        # Right after the churn, and then until it has been answered again a few times.
        while len(probe.rounds_since(churn_end)) < args.after:
            game.server_alive()
            probe.check(args.bound)
            time.sleep(0.02)
    finally:
        figures_of(probe.rounds_since(churn_start, churn_end), "during", figures)
        if churn_end is not None:
            figures_of(probe.rounds_since(churn_end), "after", figures)
            back = probe.first_answer_within(churn_end, QUICK_ANSWER)
            if back is not None:
                figures[f"probe_under_{round(1000 * QUICK_ANSWER)}ms_again_after_s"] = round(back - churn_end, 2)
        if probe.unanswered is not None:
            figures["probe_unanswered_for_ms"] = round(1000 * probe.unanswered)
    probe.finish()
    if churn.errors and churn.answered == 0:
        raise Failure(f"no churning connection was answered: {churn.errors[0]}")
    log(f"the probe was answered throughout: median {figures.get('probe_during_median_ms')} ms, longest "
        f"{figures.get('probe_during_max_ms')} ms during the churn; median {figures.get('probe_after_median_ms')} "
        f"ms, longest {figures.get('probe_after_max_ms')} ms after it")

    game.display.focus(game.status)
    game.display.key("alt+x")
    game.wait_server_ended("Exit", timeout=EXIT_SECONDS)
    game.check_nothing_reported()
    for a in askers:
        a.conn.close()
    log("Exit after the churn: status 0, nothing reported")


def main():
    def add_own(parser):
        parser.add_argument("--observers", type=int, default=38, help="observers that ask every notice")
        parser.add_argument("--churners", type=int, default=4, help="clients that open and close at once")
        parser.add_argument("--connections", type=int, default=6000, help="churning connections at most")
        parser.add_argument("--seconds", type=float, default=2, help="seconds of churn at most")
        parser.add_argument("--bound", type=float, default=2, help="seconds a probe's round trip may take")
        parser.add_argument("--after", type=int, default=20, help="the probe's round trips after the churn")

    args = harness.parse_kept_run_arguments(__doc__.splitlines()[0], 100, add_own)
    if not 1 <= args.observers <= 38 or args.churners < 1:
        print("FAILED: --observers must be 1 to 38, --churners 1 or more")
        return 1
    refused = harness.prepare_run(args, harness.KEPT_RUN_PATHS)
    if refused is not None:
        return refused
    return harness.run_kept(args, "arbitrix-notices-", run, "figures.json")


if __name__ == "__main__":
    sys.exit(main())
