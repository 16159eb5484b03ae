#!/usr/bin/env python3
"""An observer of the real arbitrix program in a process of its own, so that a driver's threads never
stand between it and its answers: it observes, accepts the map, then asks MAP, waits for the answer and
asks again, a pause apart, and tells its driver on standard output when it sent each question and how
long its answer took. Standard library only; imports the harness of tests/e2e (arbitrix_harness.py).

Run by Probe below as: map_probe.py --probe ADDRESS PORT SOURCE_ROOT PAUSE.
"""

import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leave no compiled copy of the harness in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import arbitrix_harness as harness  # noqa: E402

Failure = harness.Failure
wait_until = harness.wait_until

OPEN, CLOSE = 0x4000, 0x4001


class Probe:
    """The probe's process and what it has told: each round trip a (sent, seconds) pair on the monotonic
    clock, which the processes share."""

    def __init__(self, processes, address, port, source_root, pause):
        self.proc = processes.start("probe", [sys.executable, os.path.abspath(__file__), "--probe", address,
                                              str(port), source_root, str(pause)], stdout=subprocess.PIPE,
                                    text=True)
        self.lock = threading.Lock()
        self.rounds = []
        self.waiting_since = None  # the send of the question not answered yet
        self.unanswered = None  # how long the question had waited when check failed
        self.failure = None
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        wait_until("the probe to observe", lambda: self.ready.is_set() or self.proc.poll() is not None, 30)
        if not self.ready.is_set():
            raise Failure("the probe could not observe")

    def _read(self):
        for line in self.proc.stdout:
            words = line.split()
            with self.lock:
                if words == ["ready"]:
                    self.ready.set()
                elif words and words[0] == "sent":
                    self.waiting_since = float(words[1])
                elif words and words[0] == "answered":
                    self.rounds.append((float(words[1]), float(words[2])))
                    self.waiting_since = None
                elif words:
                    self.failure = line.strip()

    def check(self, bound):
        """Failure when the probe's question has waited longer than bound, or the probe failed."""
        with self.lock:
            failure, since = self.failure, self.waiting_since
        if failure is not None:
            raise Failure(f"the probe: {failure}")
        if self.proc.poll() is not None:
            raise Failure("the probe ended")
        if since is not None and time.monotonic() - since > bound:
            self.unanswered = time.monotonic() - since
            raise Failure(f"the probe's MAP was not answered within {bound:g} s "
                          f"(after {len(self.rounds)} round trips)")

    def first_answer_within(self, start, seconds):
        """When the first question sent after start that was answered within seconds was answered;
        None before there is one."""
        with self.lock:
            return next((sent + took for sent, took in self.rounds if sent >= start and took <= seconds), None)

    def rounds_since(self, start, end=None):
        with self.lock:
            return [took for sent, took in self.rounds if sent >= start and (end is None or sent < end)]

    def finish(self):
        """Ends the probe: every round trip's seconds, and what failed (None when nothing did)."""
        ended = self.proc.poll() is not None
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.thread.join(timeout=10)
        with self.lock:
            failure = self.failure or ("the probe ended early" if ended else None)
            return [took for sent, took in self.rounds], failure


def probe_main(address, port, source_root, pause):
    tokens = harness.Tokens(harness.load_token_names(source_root))
    conn = harness.handshaken(address, port, tokens)
    conn.send(harness.dm([tokens["OBS"]]))
    map_raw = None
    while map_raw is None:
        got = conn.read_message(60)
        if got is None:
            print("failed: closed before its MAP", flush=True)
            return 1
        kind, body = got
        raw = harness.tokens_of(body) if kind == harness.DM else []
        if raw and raw[0] == tokens["MAP"]:
            map_raw = raw
    conn.send(harness.dm([tokens["YES"], OPEN] + map_raw + [CLOSE]))
    answer = harness.dm(map_raw)[4:]
    request = harness.dm([tokens["MAP"]])
    print("ready", flush=True)
    while True:
        sent = time.monotonic()
        print(f"sent {sent:.6f}", flush=True)
        conn.send(request)
        while True:
            # The driver bounds the wait; this only keeps the probe from waiting for ever.
            got = conn.read_message(600)
            if got is None:
                print("failed: the probe's connection closed", flush=True)
                return 1
            if got[0] == harness.DM and got[1] == answer:
                break
        print(f"answered {sent:.6f} {time.monotonic() - sent:.6f}", flush=True)
        time.sleep(pause)


def main():
    if len(sys.argv) != 6 or sys.argv[1] != "--probe":
        print(__doc__)
        return 2
    try:
        return probe_main(sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
    except (OSError, Failure) as failure:
        print(f"failed: {failure}", flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
