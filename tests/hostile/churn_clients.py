#!/usr/bin/env python3
"""The real arbitrix program against clients that ask for large answers and leave while they come.

The server is set up as its operator would (the end-to-end test's way), with "Log all Messages"
unticked. An observer on 127.0.0.1 joins and then asks for the map's name again and again: each of its
round trips must be answered, within a generous bound, for as long as the churn lasts. Beside it,
--clients churning clients on --addresses addresses of their own in 127.0.0.0/8 each do, in a loop:
connect, send the IM and twelve admin messages of 32 600 characters in a name that is not theirs (each
refused with a REJ of 64 KiB, whatever the settings), read until the first answer begins, and leave
while the others are on their way, by a reset, an ordinary close or a half-close in turn. The churn
ends after --seconds seconds (or --rounds connections per client, whichever comes first).

Passes when the server is still running and answering afterwards, the observer was answered
throughout, and Exit then ends the program with status 0 and no report of a sanitizer. The figures
(connections made, the observer's round trips and their longest time) are printed and written to
figures.json. Standard library only; imports the harness of tests/e2e (arbitrix_harness.py). Exit
status 0 passed, 1 failed, 77 a tool is missing (skipped).
"""

import os
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leave no compiled copy of the harness in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import arbitrix_harness as harness  # noqa: E402

Failure = harness.Failure
log = harness.log
wait_until = harness.wait_until

DM = harness.DM
OPEN, CLOSE = 0x4000, 0x4001
REQUESTS_PER_CONNECTION = 12
ADMIN_TEXT_CHARS = 32_600
# The observer's round trip is answered within this long (a failure bound, not a speed).
ROUND_TRIP_BOUND = 30
EXIT_SECONDS = 20
LEAVINGS = ("reset", "close", "half-close")


def text(s):
    return [0x4B00 | ord(c) for c in s]


class Observer:
    """The well-behaved client: joined as an observer, it asks for the map's name and waits for the
    answer, again and again."""

    def __init__(self, address, port, names):
        self.tokens = harness.Tokens(names)
        self.conn = harness.handshaken(address, port, self.tokens)
        self.round_trips = 0
        self.longest = 0.0
        self.conn.send(harness.dm([self.tokens["OBS"]]))
        self.map_raw = self._wait_for("MAP", ROUND_TRIP_BOUND)
        self.conn.send(harness.dm([self.tokens["YES"], OPEN] + self.map_raw + [CLOSE]))

    def _wait_for(self, head, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            messages = self.conn.take_messages()
            if messages is None:
                raise Failure("the server closed the observer's connection")
            for kind, body in messages:
                if kind != DM:
                    continue
                raw = harness.tokens_of(body)
                if raw and raw[0] == self.tokens[head]:
                    return raw
        raise Failure(f"the observer was not answered {head} within {timeout} s "
                      f"(after {self.round_trips} round trips)")

    def round_trip(self):
        sent = time.monotonic()
        self.conn.send(harness.dm([self.tokens["MAP"]]))
        self._wait_for("MAP", ROUND_TRIP_BOUND)
        self.longest = max(self.longest, time.monotonic() - sent)
        self.round_trips += 1


class Churner:
    """One churning client on its own source address."""

    def __init__(self, name, source, address, port, burst, rounds, until):
        self.name, self.source, self.address, self.port = name, source, address, port
        self.burst, self.rounds, self.until = burst, rounds, until
        self.connections = 0
        self.answered = 0
        self.refused = 0  # connections the server closed before any answer (no slot, say)
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _once(self, leaving):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((self.source, 0))
            sock.settimeout(10)
            sock.connect((self.address, self.port))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(harness.good_im() + self.burst)
            # The RM and the first bytes of the first REJ: the rest of the answers are on their way.
            got = b""
            while len(got) <= 8 + 4:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                got += chunk
            if len(got) > 8 + 4:
                self.answered += 1
            else:
                self.refused += 1
            if leaving == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif leaving == "half-close":
                sock.shutdown(socket.SHUT_WR)
                sock.settimeout(0.02)
                try:
                    sock.recv(65536)
                except OSError:
                    pass
        except OSError:
            self.refused += 1
        finally:
            sock.close()
        self.connections += 1

    def _run(self):
        try:
            for n in range(self.rounds):
                if time.monotonic() >= self.until:
                    return
                self._once(LEAVINGS[n % len(LEAVINGS)])
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            self.error = e


def run(args, workdir, processes, figures):
    names = harness.load_token_names(args.source)
    game = harness.Run(args, workdir, processes)
    game.tick_setup(harness.LOG_ALL_MESSAGES)
    address, port = game.new_game({}, False)
    tokens = harness.Tokens(names)
    adm = [tokens["ADM"], OPEN] + text("nobody") + [CLOSE, OPEN] + text("x" * ADMIN_TEXT_CHARS) + [CLOSE]
    burst = harness.dm(adm) * REQUESTS_PER_CONNECTION

    observer = Observer(address, port, names)
    observer.round_trip()
    log("the observer has joined and is answered")

    started = time.monotonic()
    until = started + args.seconds
    churners = [Churner(f"churner{n}", f"127.0.0.{2 + n % args.addresses}", address, port, burst, args.rounds,
                        until).start() for n in range(args.clients)]
    try:
        while any(c.thread.is_alive() for c in churners):
            game.server_alive()
            observer.round_trip()
    except Failure:
        time.sleep(0.5)  # a server that died: its status tells more than the observer's lost answer
        game.server_alive()
        raise
    took = time.monotonic() - started
    for c in churners:
        c.thread.join()
        if c.error is not None:
            raise Failure(f"{c.name} failed: {c.error!r}")
    made = sum(c.connections for c in churners)
    answered = sum(c.answered for c in churners)
    figures["churn_clients"] = args.clients
    figures["churn_addresses"] = args.addresses
    figures["churn_seconds"] = round(took, 1)
    figures["churn_connections"] = made
    figures["churn_connections_answered"] = answered
    figures["observer_round_trips"] = observer.round_trips
    figures["observer_longest_round_trip_ms"] = round(observer.longest * 1000)
    game.server_alive()
    log(f"{made} churning connections in {took:.1f} s ({answered} answered); the observer made "
        f"{observer.round_trips} round trips, the longest {observer.longest * 1000:.0f} ms")
    if answered < made // 2:
        raise Failure(f"only {answered} of {made} churning connections were answered at all")
    # Still answering after the churn.
    observer.round_trip()

    game.display.focus(game.status)
    game.display.key("alt+x")
    game.wait_server_ended("Exit after the churn", timeout=EXIT_SECONDS)
    game.check_nothing_reported()
    observer.conn.close()
    log("Exit after the churn: status 0, nothing reported")


def main():
    def add_own(parser):
        parser.add_argument("--clients", type=int, default=6, help="churning clients at once")
        parser.add_argument("--addresses", type=int, default=3, help="loopback addresses they share")
        parser.add_argument("--rounds", type=int, default=5000, help="connections per churning client at most")
        parser.add_argument("--seconds", type=int, default=10, help="seconds of churn at most")

    args = harness.parse_kept_run_arguments(__doc__.splitlines()[0], 240, add_own)
    if not 1 <= args.addresses <= 200 or args.clients < 1:
        print("FAILED: --clients must be 1 or more, --addresses from 1 to 200")
        return 1
    refused = harness.prepare_run(args, harness.KEPT_RUN_PATHS)
    if refused is not None:
        return refused
    return harness.run_kept(args, "arbitrix-churn-", run, "figures.json")


if __name__ == "__main__":
    sys.exit(main())
