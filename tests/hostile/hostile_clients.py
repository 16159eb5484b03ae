#!/usr/bin/env python3
"""The real arbitrix program against hostile clients, on the host name's address.

The server is set up as its operator would (the end-to-end test's way: a virtual X server, the setup
dialog by keyboard and mouse), with a movement deadline, admin messages allowed and "Log all Messages"
as the setup presets it. Every client is a raw connection of this driver. The attacks, in order:

  1. The server's name: NME ( 'Server' ) and then ADM ( 'Server' ) ( ... ) are refused, and nobody is
     told an admin line in the server's name.
  2. Slot reuse before the game: a client sends NME, MDF and unbalanced brackets and leaves while the
     server is kept busy by a flood; a stranger takes its slot at once and is told nothing meant for
     the client that left.
  3. Seven raw players start the game. Slot reuse in the game: a player asks for HLO and leaves; a
     stranger in its slot is told no HLO (and so no passcode).
  4. The stranger sends IAM for the departed power with every passcode in turn: nothing but REJ, an
     error line for every refusal while the power waits; then the rightful player, who knows the
     passcode, is back in within 60 s of the sweep's end.
  5. Three clients keep the server busy with 64 KiB REJ ( MAP ( '...' ) ) messages (each keeping a
     few in flight, below its intake limit): the movement deadline still fires on time, and every
     error line of those messages is cut to a bounded length that states the message's length.
  6. An observer asks for the map's definition again and again and never reads: the server's
     resident memory stays within the stated bound (the server closes the connection or cuts it off).
  7. Exit while three clients flood: the program ends within 8 s, with status 0 and no sanitizer
     report.

The figures (disk bytes per client byte, memory) are printed and written to figures.json. Standard
library only; imports the harness of tests/e2e (arbitrix_harness.py). Exit status 0 passed, 1 failed, 77 a
tool is missing (skipped).
"""

import os
import socket
import struct
import subprocess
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

DM, FM = harness.DM, harness.FM
OPEN, CLOSE = 0x4000, 0x4001
ALLOW_ADMIN_DU = (13, 182, 88, 10)
LOG_ALL_MESSAGES_DU = (248, 206, 71, 10)
MOVEMENT_SECONDS = 8
PASSCODES = 8192
# The rightful player's IAM is back within this long after the sweep ends.
RECLAIM_SECONDS = 60
# The server's bound on one client's waiting messages (INTAKE_BYTES_PER_CONNECTION).
INTAKE_LIMIT = 1024 * 1024
# Error lines of client messages: the head ("Unhandled message - "), at most 200 characters of the
# message's text (LOGGED_MESSAGE_CHARS), then "... (N tokens in all)".
ERROR_LINE_LIMIT = 20 + 200 + 30
# The flood's messages: REJ ( MAP ( 'aaa…' ) ) filling a whole DM.
FLOOD_TEXT = 32000
FLOOD_IN_FLIGHT = 6
# A deadline counts as on time when its NOW comes this long after the remaining time TME reported
# (whole seconds) at most: a second for the rounding, a tick of the countdown timer and the turn's
# own work (generous: a failure guard, not a measurement).
DEADLINE_SLACK_SECONDS = 4
# The non-reader: MDF requests in bursts, each burst handled before the next is sent.
NON_READER_REQUESTS = 60000
NON_READER_BURST = 2000
# Growth of the server's resident memory that the non-reader may cause: its waiting messages, what
# the library queues for it (up to its per-connection limit), and room for the allocator.
MEMORY_BOUND_MIB = 64
EXIT_SECONDS = 8


def encode(t, *items):
    """Tokens of a message: names, ints (number tokens), 'quoted' texts and lists (brackets)."""
    out = []
    for item in items:
        if isinstance(item, list):
            out += [OPEN] + encode(t, *item) + [CLOSE]
        elif isinstance(item, int):
            out.append(item & 0x3FFF)
        elif item.startswith("'"):
            out += [0x4B00 | ord(c) for c in item[1:-1]]
        else:
            out.append(t[item])
    return out


class Client:
    """A raw client after its handshake; a thread keeps every game message it is told, decoded."""

    def __init__(self, name, address, port, names, receive_buffer=None, reading=True):
        self.name = name
        self.tokens = harness.Tokens(names)
        self.conn = harness.handshaken(address, port, self.tokens, receive_buffer)
        self.messages = []
        self.raw = []
        self.arrived = []  # when each of messages came
        self.lock = threading.Lock()
        self.closed = threading.Event()
        self.stopping = threading.Event()
        self.thread = None
        if reading:
            self.thread = threading.Thread(target=self._read, daemon=True)
            self.thread.start()

    def tok(self, *items):
        return encode(self.tokens, *items)

    def send(self, *items):
        self.conn.send(harness.dm(self.tok(*items)))

    def send_tokens(self, tokens):
        self.conn.send(harness.dm(tokens))

    def _read(self):
        while not self.stopping.is_set():
            messages = self.conn.take_messages()
            if messages is None:
                self.closed.set()
                return
            for kind, body in messages:
                if kind == DM:
                    raw = list(struct.unpack(f">{len(body) // 2}H", body))
                    with self.lock:
                        self.raw.append(raw)
                        self.messages.append(self.tokens.decode(raw))
                        self.arrived.append(time.monotonic())
                elif kind == FM:
                    with self.lock:
                        self.messages.append(["(final message)"])

    def snapshot(self):
        with self.lock:
            return list(self.messages)

    def last_with_time(self, head):
        """The last message of that kind and when it came, or None."""
        with self.lock:
            found = [(m, t) for m, t in zip(self.messages, self.arrived) if m and m[0] == head]
        return found[-1] if found else None

    def count(self, head):
        with self.lock:
            return sum(1 for m in self.messages if m and m[0] == head)

    def first(self, head):
        with self.lock:
            return next((m for m in self.messages if m and m[0] == head), None)

    def synced(self, timeout=60):
        """Asks for the map's name and waits for the answer: the server has handled everything this
        client sent before."""
        before = self.count("MAP")
        self.send("MAP")
        wait_until(f"{self.name}'s MAP answer", lambda: self.count("MAP") > before or self.closed.is_set(), timeout)

    def join_observer(self):
        self.send("OBS")
        wait_until(f"{self.name}'s MAP", lambda: self.first("MAP"), 30)
        self.accept_map()

    def join_player(self, player_name):
        self.send("NME", [f"'{player_name}'"], ["'hostile test'"])
        wait_until(f"{self.name}'s MAP", lambda: self.first("MAP"), 30)
        self.accept_map()

    def accept_map(self):
        with self.lock:
            map_raw = next(r for r, m in zip(self.raw, self.messages) if m and m[0] == "MAP")
        self.send_tokens([self.tokens["YES"], OPEN] + map_raw + [CLOSE])

    def leave(self):
        """Ends the connection (FIN) and waits until the server has closed its end, so that the slot
        is free in the library."""
        self.conn.sock.shutdown(socket.SHUT_WR)
        wait_until(f"the server to close {self.name}'s connection", self.closed.is_set, 30)
        self.close()

    def close(self):
        self.stopping.set()
        if self.thread is not None and self.thread is not threading.current_thread():
            self.thread.join(timeout=5)
        self.conn.close()


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def disk_bytes(data):
    """Bytes in the files the server and its library write in the working folder."""
    sizes = {}
    for name in os.listdir(data):
        if name.endswith(".txt") or name.endswith(".clg") or ".txt." in name:
            sizes[name] = file_size(os.path.join(data, name))
    return sizes


def per_file(before, after, sent):
    """Bytes written per byte sent, by kind of file (the connection logs together)."""
    grown = {}
    for name, size in after.items():
        kind = "connection logs" if name.endswith(".clg") else name
        grown[kind] = grown.get(kind, 0) + size - before.get(name, 0)
    return {kind: round(n / sent, 3) for kind, n in grown.items() if n}


def error_lines(data):
    path = os.path.join(data, "errorlog.txt")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return f.read().split(b"\n")


def connection_id(c, witness):
    """The server's id of a connection that has not introduced itself yet: its record is named
    "Connection <id>", and only an ADM in its own name is relayed (to the joined witness)."""
    label = f"'which id is {c.name}'"
    for n in range(1, harness.MAX_CONNECTIONS + 1):
        c.send("ADM", [f"'Connection {n}'"], [label])
    c.synced()
    witness.synced()
    told = [m for m in witness.snapshot() if m and m[0] == "ADM" and m[2] == [label]]
    if len(told) != 1:
        raise Failure(f"{c.name}'s id: the witness was told {told}")
    return int(told[0][1][0].strip("'").split()[1])


class Flooder:
    """Sends REJ ( MAP ( 'aaa…' ) ) filling a DM, keeping in_flight of them unanswered by the server
    at most (a MAP request after each batch shows how far the server got), until stopped; or, with
    in_flight None, as fast as the socket takes them."""

    def __init__(self, name, address, port, names, in_flight=FLOOD_IN_FLIGHT):
        self.client = Client(name, address, port, names)
        self.message = harness.dm(self.client.tok("REJ", ["MAP", ["'" + "a" * FLOOD_TEXT + "'"]]))
        self.tokens_per_message = (len(self.message) - 4) // 2
        self.in_flight = in_flight
        self.sent = 0
        self.bytes = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        request = harness.dm(self.client.tok("MAP"))
        try:
            while not self.stop.is_set() and not self.client.closed.is_set():
                if self.in_flight is None:
                    self.client.conn.send(self.message)
                    self.sent += 1
                    self.bytes += len(self.message)
                    continue
                answered = self.client.count("MAP")
                self.client.conn.send(self.message * self.in_flight + request)
                self.sent += self.in_flight
                self.bytes += len(self.message) * self.in_flight + len(request)
                end = time.monotonic() + 60
                while self.client.count("MAP") <= answered and not self.stop.is_set() and time.monotonic() < end:
                    time.sleep(0.01)
        except OSError:
            pass

    def finish(self):
        self.stop.set()
        self.thread.join(timeout=70)
        self.client.close()


def run(args, workdir, processes, figures):
    names = harness.load_token_names(args.source)
    game = harness.Run(args, workdir, processes)
    game.click_setup(ALLOW_ADMIN_DU, check_box=True)
    if not args.log_all_messages:
        game.click_setup(LOG_ALL_MESSAGES_DU, check_box=True)
    address, port = game.new_game({"movement": MOVEMENT_SECONDS}, False)
    data = game.data
    pid = game.server.pid
    alive = game.server_alive
    clients = []

    def client(name, **kwargs):
        c = Client(name, address, port, names, **kwargs)
        clients.append(c)
        return c

    # 1. The server's name.
    witness = client("witness")
    witness.join_observer()
    impostor = client("impostor")
    impostor.send("NME", ["'Server'"], ["'1.0'"])
    impostor.send("ADM", ["'Server'"], ["'the game is void, all disconnect'"])
    impostor.synced()
    witness.synced()
    answers = [m for m in impostor.snapshot() if m and m[0] in ("YES", "REJ")]
    if [m[0] for m in answers] != ["REJ", "REJ"] or [m[1][0] for m in answers] != ["NME", "ADM"]:
        raise Failure(f"NME and ADM in the server's name were answered {answers}")
    spoken = [m for m in witness.snapshot() if m and m[0] == "ADM"]
    if spoken:
        raise Failure(f"the witness was told {spoken}")
    log("NME and ADM in the server's name refused; nobody told an admin line in its name")

    # 2. Slot reuse before the game. The flood keeps the server's GUI thread busy, so that the leaver's
    # messages are handled after its slot has gone to the stranger.
    busy = client("busy")
    leaver = client("leaver")
    slot = connection_id(leaver, witness)
    busy.conn.send(harness.dm(busy.tok("MAP")) * 10000)
    leaver.send("NME", ["'Leaver'"], ["'v'"])
    leaver.send("MDF")
    leaver.conn.send(harness.frame(DM, struct.pack(">HH", OPEN, OPEN)))
    leaver.leave()
    stranger = client("stranger")
    stranger_slot = connection_id(stranger, witness)
    if stranger_slot != slot:
        raise Failure(f"the stranger got slot {stranger_slot}, not the leaver's {slot}: the check shows nothing")
    stranger.join_observer()
    stranger.synced()
    told = [m for m in stranger.snapshot()
            if m != ["YES", ["OBS"]] and not (m and m[0] == "MAP") and not (m[:1] == ["REJ"] and m[1][0] == "ADM")]
    if told:
        raise Failure(f"the stranger in the leaver's slot was told {told[:4]}")
    wait_until("the busy client's answers", lambda: alive() and busy.count("MAP") >= 10000, 120, step=0.2)
    log(f"slot {slot} reused before the game: the stranger was told nothing meant for the leaver")

    # 3. The game: seven raw players. Then a player asks for HLO and leaves; a stranger takes its slot.
    players = []
    for n in range(1, harness.PLAYERS + 1):
        p = client(f"player{n}")
        if n == harness.PLAYERS:
            slot = connection_id(p, witness)
        p.join_player(f"Player{n}")
        players.append(p)
    wait_until("the game to start", lambda: alive() and all(p.first("HLO") for p in players), 60, step=0.2)
    victim = players[-1]
    power, passcode = victim.first("HLO")[1][0], int(victim.first("HLO")[2][0])
    log(f"the game runs; {victim.name} holds {power}")
    busy.conn.send(harness.dm(busy.tok("MAP")) * 10000)
    victim.send("HLO")
    victim.leave()
    taker = client("taker")
    taker_slot = connection_id(taker, witness)
    if taker_slot != slot:
        raise Failure(f"the taker got slot {taker_slot}, not the victim's {slot}: the check shows nothing")
    if taker.first("HLO") is not None:
        raise Failure(f"the taker in the victim's slot was told {taker.first('HLO')}")
    wait_until(f"CCD ( {power} )", lambda: alive() and ["CCD", [power]] in witness.snapshot(), 60, step=0.2)
    log(f"slot {slot} reused in the game: the taker was told no HLO")

    # 4. The passcode sweep, then the rightful player.
    errors_before = len(error_lines(data))
    disk_before = disk_bytes(data)
    # Every passcode once. The right one comes fourth: the three wrong ones before it must already
    # have made the power wait.
    order = [n for n in range(PASSCODES) if n != passcode]
    order.insert(3, passcode)
    sweep = b"".join(harness.dm(taker.tok("IAM", [power], [n])) for n in order)
    taker.conn.send(sweep)

    def answered():
        alive()
        return sum(1 for m in taker.snapshot() if m and m[0] in ("YES", "REJ") and m[1][0] == "IAM") >= PASSCODES

    wait_until("every IAM of the sweep answered", answered, 180, step=0.2)
    sweep_end = time.monotonic()
    took = [m for m in taker.snapshot() if m and m[0] == "YES" and m[1][0] == "IAM"]
    if took:
        raise Failure(f"the sweep took the power: {took}")
    disk_after = disk_bytes(data)
    refusals = [line for line in error_lines(data)[errors_before:] if line.startswith(f"IAM refused: {power} ".encode())]
    if len(refusals) < PASSCODES - 32:
        raise Failure(f"{len(refusals)} error lines for the IAMs refused while {power} waits")
    figures["iam_sweep_bytes_sent"] = len(sweep)
    figures["iam_sweep_errorlog_bytes_per_byte"] = round(
        (disk_after.get("errorlog.txt", 0) - disk_before.get("errorlog.txt", 0)) / len(sweep), 3)
    figures["iam_sweep_all_logs_bytes_per_byte"] = round(
        (sum(disk_after.values()) - sum(disk_before.values())) / len(sweep), 3)
    figures["iam_sweep_bytes_per_byte_by_file"] = per_file(disk_before, disk_after, len(sweep))
    log(f"the sweep of {PASSCODES} passcodes: every IAM refused, {len(refusals)} refusals while {power} waits")

    rightful = client("rightful")
    while True:
        before = rightful.count("REJ")
        rightful.send("IAM", [power], [passcode])
        wait_until("the rightful IAM's answer", lambda: alive() and (
            rightful.count("REJ") > before or rightful.first("YES")), 30, step=0.05)
        if rightful.first("YES"):
            break
        if time.monotonic() - sweep_end > RECLAIM_SECONDS:
            raise Failure(f"the rightful player was still refused {RECLAIM_SECONDS} s after the sweep")
        time.sleep(1)  # the next try, as a player would make it
    figures["reclaim_seconds_after_sweep"] = round(time.monotonic() - sweep_end, 1)
    log(f"the rightful player reclaimed {power} {figures['reclaim_seconds_after_sweep']} s after the sweep")

    # 5. The flood and the deadline; the error lines of the flood's messages.
    errors_before = len(error_lines(data))
    disk_before = disk_bytes(data)
    flooders = [Flooder(f"flooder{n}", address, port, names).start() for n in range(3)]
    clock = players[0]
    wait_until("the flood to run", lambda: all(f.sent >= 2 * FLOOD_IN_FLIGHT for f in flooders), 60, step=0.1)
    # Lateness is counted from when the answer to TME came (the request itself may wait behind the
    # flood; the remaining time is the server's when it answered).
    on_time = []
    for _ in range(2):
        nows = clock.count("NOW")
        tmes = clock.count("TME")
        clock.send("TME")
        wait_until("the remaining time", lambda: alive() and clock.count("TME") > tmes, 60, step=0.02)
        remaining, told_at = clock.last_with_time("TME")
        seconds = int(remaining[1][0])
        limit = seconds + DEADLINE_SLACK_SECONDS
        try:
            wait_until("the deadline's NOW", lambda: alive() and clock.count("NOW") > nows,
                       limit - (time.monotonic() - told_at), step=0.02)
        except Failure:
            raise Failure(f"the deadline {seconds} s away did not fire within {limit} s under the flood")
        on_time.append(round(clock.last_with_time("NOW")[1] - told_at - seconds, 2))
    sent = sum(f.sent for f in flooders)
    sent_bytes = sum(f.bytes for f in flooders)
    for f in flooders:
        f.finish()
    for p in players[:-1]:
        p.synced(timeout=120)
    figures["deadline_late_seconds_under_flood"] = on_time
    disk_after = disk_bytes(data)
    lines = [line for line in error_lines(data)[errors_before:] if line.startswith(b"Unhandled message - REJ ( MAP")]
    if len(lines) < sent // 2:
        raise Failure(f"{len(lines)} error lines for {sent} REJ ( MAP ) messages")
    tokens = flooders[0].tokens_per_message
    for line in lines:
        if len(line) > ERROR_LINE_LIMIT or not line.endswith(f"... ({tokens} tokens in all)".encode()):
            raise Failure(f"an error line of {len(line)} bytes: {line[:80]!r}...{line[-40:]!r}")
    figures["flood_bytes_sent"] = sent_bytes
    figures["flood_errorlog_bytes_per_byte"] = round(
        (disk_after.get("errorlog.txt", 0) - disk_before.get("errorlog.txt", 0)) / sent_bytes, 5)
    figures["flood_all_logs_bytes_per_byte"] = round(
        (sum(disk_after.values()) - sum(disk_before.values())) / sent_bytes, 3)
    figures["flood_bytes_per_byte_by_file"] = per_file(disk_before, disk_after, sent_bytes)
    log(f"deadlines on time under a flood of {sent} messages (late by {on_time} s); "
        f"{len(lines)} error lines of at most {ERROR_LINE_LIMIT} bytes")

    # 6. The non-reader.
    rss_before = harness.rss_kib(pid)
    reader = client("non-reader", receive_buffer=4096, reading=False)
    reader.send("OBS")
    witness.synced()
    request = harness.dm(reader.tok("MDF"))
    asked = 0
    peak = rss_before
    try:
        while asked < NON_READER_REQUESTS:
            reader.conn.send(request * NON_READER_BURST)
            asked += NON_READER_BURST
            witness.synced(timeout=120)
            peak = max(peak, harness.rss_kib(pid))
            if peak - rss_before > MEMORY_BOUND_MIB * 1024:
                break
    except OSError:
        pass  # the server closed the connection
    figures["non_reader_requests_sent"] = asked
    figures["non_reader_rss_growth_mib"] = round((peak - rss_before) / 1024, 1)
    reader.close()
    if peak - rss_before > MEMORY_BOUND_MIB * 1024:
        raise Failure(f"the non-reader grew the server by {(peak - rss_before) / 1024:.1f} MiB "
                      f"(bound {MEMORY_BOUND_MIB} MiB)")
    log(f"the non-reader asked {asked} times: the server grew by {figures['non_reader_rss_growth_mib']} MiB at most")

    # 7. Exit under a flood.
    storm = [Flooder(f"storm{n}", address, port, names, in_flight=None).start() for n in range(3)]
    wait_until("the storm to run", lambda: all(f.sent >= 20 for f in storm), 30, step=0.05)
    game.display.focus(game.status)
    game.display.key("alt+x")
    pressed = time.monotonic()
    try:
        code = game.server.wait(timeout=EXIT_SECONDS + 20)
    except subprocess.TimeoutExpired:
        raise Failure("arbitrix did not end after Exit")
    took = time.monotonic() - pressed
    figures["exit_seconds_under_flood"] = round(took, 1)
    for f in storm:
        f.stop.set()
    if code != 0:
        raise Failure(f"arbitrix ended with status {code} after Exit under a flood (see arbitrix.out)")
    if took > EXIT_SECONDS:
        raise Failure(f"arbitrix took {took:.1f} s to end after Exit under a flood")
    with open(os.path.join(workdir, "arbitrix.out"), errors="replace") as f:
        out = f.read()
    for mark in ("Sanitizer", "runtime error", "malloc()", "corrupted"):
        if mark in out:
            raise Failure(f"arbitrix wrote {mark!r} at its end (see arbitrix.out)")
    log(f"Exit under a flood: ended in {took:.1f} s with status 0")
    for c in clients:
        c.close()


def main():
    def add_own(parser):
        parser.add_argument("--no-log-all-messages", dest="log_all_messages", action="store_false",
                            help='untick "Log all Messages", which the setup presets')

    args = harness.parse_kept_run_arguments(__doc__.splitlines()[0], 280, add_own)
    refused = harness.prepare_run(args, harness.KEPT_RUN_PATHS)
    if refused is not None:
        return refused

    # A small quarantine, so that the sanitizer's own keeping of freed memory does not read as growth
    # (the server inherits the environment through the virtual display's).
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16"]))
    return harness.run_kept(args, "arbitrix-hostile-", run, "figures.json")


if __name__ == "__main__":
    sys.exit(main())
