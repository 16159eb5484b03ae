#!/usr/bin/env python3
"""The real arbitrix program against hostile clients, on the host name's address.

The server is set up as its operator would (the end-to-end test's way: a virtual X server, the setup
dialog by keyboard and mouse), with a movement deadline, admin messages allowed and "Log all Messages"
as the setup presets it. Every client is a raw connection of this driver, each attacker on an address
of its own in 127.0.0.0/8, unless it is a real test player (arbitrix_bot, from 127.0.0.1). The attacks
of the clients scenario, in order:

  1. The server's name: NME ( 'Server' ) and then ADM ( 'Server' ) ( ... ) are refused, and nobody is
     told an admin line in the server's name.
  1b. Silent connections: an attacker keeps 49 connections open after their handshake and ignores the
     final messages it is sent. With no slot free, the one silent longest past its grace is closed to
     make room, with an error line; where the library closes a connection after the server's final
     message, a real test player gets its slot within 40 s.
  2. Slot reuse before the game: a client sends NME, MDF and unbalanced brackets and leaves while the
     server is kept busy by a flood; a stranger takes its slot at once and is told nothing meant for
     the client that left.
  3. Seven raw players start the game. Slot reuse in the game: a player asks for HLO and leaves; a
     stranger in its slot is told no HLO (and so no passcode).
  4. The stranger sends IAM for the departed power with every passcode in turn: nothing but REJ, an
     error line for every refusal while the power waits (its address's burst of 200 and then a few a
     minute, the rest counted by a summary a minute at most); then it goes on guessing ten times a second while (where the library closes
     connections after their final message) another attacker holds every free slot it can get and
     connects again in a loop, each connection asking to observe; the rightful player, on its own
     address, is back in within 40 s of its first try. A silent connection is still open 30 s after
     its handshake: with slots free, nobody is closed for waiting.
  5. Three clients keep the server busy with 64 KiB REJ ( MAP ( '...' ) ) messages (each keeping a
     few in flight, below its intake limit): the movement deadline still fires on time, every error
     line of those messages is cut to a bounded length that states the message's length, and each
     flooder writes at most its address's burst and a few lines a minute (with "Log all Messages",
     each is cut off past its traced intake budget). 5b: 100 000 REJ ( MAP ) messages of 78 bytes grow
     errorlog.txt by at most that too. After the last Exit, every error line the attacks caused was
     written or counted as left out. 5c: beside an observer that sends admin messages of 1000 characters twice a
     second, the others' round trips are measured.
  6. An observer asks for the map's definition again and again and never reads: the server's
     resident memory stays within the stated bound (the server closes the connection or cuts it off).
  7. Exit while three clients flood: the program ends within 8 s, with status 0 and no sanitizer
     report.

The relay scenario plays a game at press level 8000 with 5 s deadlines: six test players (the last
behind a 1 MB/s throttling relay) and a raw player that first names itself with 16 000 characters (REJ),
then accepts the map 2000 times (one status line), then sends press of 1000 characters to every power
without end (reading its answers between batches), while a client that never joined floods admin messages of 1000 characters. The game ends
in its draw and nobody is cut off.

The figures (disk bytes per client byte, memory, relayed messages, round trips) are printed and written
to figures.json. Standard library only; imports the harness of tests/e2e (arbitrix_harness.py). Exit
status 0 passed, 1 failed, 77 a tool is missing (skipped).
"""

import itertools
import os
import select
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
ALLOW_ADMIN = "Allow Admin Messages"
SERVER_ADMIN = "Server Generates Admin Messages"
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
# The server's budgets (server/app/records/client_limits.h).
INTRODUCTION_SECONDS = 30
# Each address's burst of error lines (then 5 a minute), within 1,000 and then 20 a minute for all
# clients; what is left out is told by a summary a minute at most, and at the end.
CLIENT_LINE_ADDRESS_BURST = 200
LOG_FILE_MAX_BYTES = 10_000_000
MAX_NAME_CHARS = 64
# A real test player gets its slot, or its power back, this long after it first tries (--slot-seconds
# changes it for a run by hand).
SLOT_SECONDS = 40
# Each attacker speaks from an address of its own on loopback; the real players from 127.0.0.1.
SILENT_SOURCE = "127.0.0.2"
TAKER_SOURCE = "127.0.0.3"
LOOPER_SOURCE = "127.0.0.4"
SMALL_FLOOD_SOURCE = "127.0.0.8"
# The small flood: REJ ( MAP ( 'x…' ) ) of 78 bytes.
SMALL_FLOOD_MESSAGES = 100_000
# The relayed-message game: six test players (the last behind a 1 MB/s link) and a raw one.
RELAY_PRESS_LEVEL = 8000
RELAY_DEADLINE = 5
RELAY_DRAW_YEAR = 1902
RELAY_PLAYERS = 6
RELAY_RATE = 1_000_000
# The receive window of the throttling relay's end toward the server.
LINK_WINDOW = 64 * 1024
ADMIN_SOURCE = "127.0.0.6"
PRESS_SOURCE = "127.0.0.7"
# The floods: batches of messages at about this many a second.
FLOOD_BATCH = 50
FLOOD_RATE = 1000
# After its final message (FM), the server's end of a connection is closed within this long.
CLOSE_AFTER_FM_SECONDS = 6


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

    def __init__(self, name, address, port, names, receive_buffer=None, reading=True, source=None):
        self.name = name
        self.tokens = harness.Tokens(names)
        if source is None:
            self.conn = harness.handshaken(address, port, self.tokens, receive_buffer)
        else:
            self.conn = handshaken_from(source, address, port, self.tokens)
            if self.conn is None:
                raise Failure(f"{name} found no free slot from {source}")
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
                    raw = harness.tokens_of(body)
                    with self.lock:
                        self.raw.append(raw)
                        self.messages.append(self.tokens.decode(raw))
                        self.arrived.append(time.monotonic())
                elif kind == FM:
                    with self.lock:
                        self.messages.append(["(final message)"])
                        self.arrived.append(time.monotonic())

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
        wait_until(f"{self.name}'s MAP answer", lambda: self.count("MAP") > before or self.closed.is_set()
                   or self.first("(final message)"), timeout)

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


class SourcedConnection(harness.RawConnection):
    """A raw connection from a given source address on loopback (another machine, as the server sees
    it)."""

    def __init__(self, source, address, port, timeout=10.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect((address, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""


def handshaken_from(source, address, port, tokens, tries=50):
    """A connection from source whose good IM was answered with the RM; None when none was (no slot
    free)."""
    for _ in range(tries):
        conn = SourcedConnection(source, address, port)
        try:
            conn.send(harness.good_im())
            got = conn.read_message()
        except (OSError, Failure):
            got = None
        if got is not None and got[0] == harness.RM:
            tokens.add_rm(got[1])
            return conn
        conn.close()
        time.sleep(0.1)
    return None


class SlotHolder:
    """An attacker that keeps up to count connections open after their handshake and connects again as
    soon as one is closed; with observe, each sends OBS at once (first_bytes, when given, are sent in
    place of the IM and OBS). source is one address, or an iterator of addresses that gives each new
    connection the next. It never reads what it is sent but for final messages, which it ignores: it
    closes nothing itself. It notes when the server sent a connection its final message and when the
    server's end closed, and counts the connections the server closed."""

    def __init__(self, source, address, port, names, count, observe=False, first_bytes=None):
        self.sources = itertools.repeat(source) if isinstance(source, str) else source
        self.address, self.port, self.count = address, port, count
        if first_bytes is None:
            first_bytes = harness.good_im() + (harness.dm([harness.Tokens(names)["OBS"]]) if observe else b"")
        self.first_bytes = first_bytes
        self.conns = {}  # socket -> [connection, opened at, FM at]
        self.opened = 0
        self.closed_by_server = 0
        self.final_messages = []  # (seconds from opening to the FM, seconds from the FM to the close or None)
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        try:
            conn = SourcedConnection(next(self.sources), self.address, self.port, timeout=2)
            conn.send(self.first_bytes)
        except OSError:
            return False
        with self.lock:
            self.conns[conn.sock] = [conn, time.monotonic(), None]
            self.opened += 1
        return True

    def _run(self):
        while not self.stop.is_set():
            while len(self.conns) < self.count and not self.stop.is_set():
                if not self._open():
                    time.sleep(0.05)
                    break
            try:
                ready, _, _ = select.select(list(self.conns), [], [], 0.05)
            except (OSError, ValueError):
                ready = []
            now = time.monotonic()
            for sock in ready:
                entry = self.conns[sock]
                conn = entry[0]
                try:
                    chunk = sock.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    conn.buffer += chunk
                    while (whole := conn._whole_message()) is not None:
                        if whole[0] == FM and entry[2] is None:
                            entry[2] = now
                    continue
                with self.lock:
                    if entry[2] is not None:
                        self.final_messages.append((entry[2] - entry[1], now - entry[2]))
                    del self.conns[sock]
                    self.closed_by_server += 1
                conn.close()
            for sock, entry in list(self.conns.items()):
                if entry[2] is not None and now - entry[2] > CLOSE_AFTER_FM_SECONDS:
                    # Still open after its final message: noted once, and the slot kept as a hostile
                    # peer keeps it.
                    with self.lock:
                        self.final_messages.append((entry[2] - entry[1], None))
                    entry[2] = float("inf")

    def finals(self):
        with self.lock:
            return list(self.final_messages)

    def finish(self):
        self.stop.set()
        self.thread.join(timeout=10)
        for entry in list(self.conns.values()):
            entry[0].close()


class BotRetrier:
    """A real test player (arbitrix_bot with the given arguments) from 127.0.0.1, started again a second
    after every run that ends before it has done what done_mark says (its slot refused), until stopped."""

    def __init__(self, game, name, extra, done_mark):
        self.game, self.name, self.extra, self.done_mark = game, name, extra, done_mark
        self.tries = 0
        self.proc = None
        self.path = None
        self.started = time.monotonic()
        self.done_at = None

    def poll(self):
        """True once done; starts the next try when the last one ended without."""
        if self.done_at is not None:
            return True
        if self.path is not None and os.path.exists(self.path):
            with open(self.path, errors="replace") as f:
                if self.done_mark in f.read():
                    self.done_at = time.monotonic()
                    return True
        if self.proc is None or self.proc.poll() is not None:
            self.tries += 1
            logs = os.path.join(self.game.workdir, "logs")
            os.makedirs(logs, exist_ok=True)
            self.path = os.path.join(logs, f"{self.name}-{self.tries}.log")
            out = open(os.path.join(logs, f"{self.name}-{self.tries}.err"), "w")
            self.proc = self.game.processes.start(f"{self.name} (try {self.tries})", [
                self.game.args.bot, "--host", self.game_address, "--port", str(self.game_port),
                *self.extra, "--log", self.path], stdout=out, stderr=subprocess.STDOUT)
        return False

    def wait(self, within):
        wait_until(f"{self.name} to get in", self.poll, within + 30, step=0.25)
        return self.done_at - self.started


def start_bot_retrier(game, address, port, name, extra, done_mark):
    retrier = BotRetrier(game, name, extra, done_mark)
    retrier.game_address, retrier.game_port = address, port
    return retrier


def lines_starting(data, prefix):
    return [line for line in error_lines(data) if line.startswith(prefix)]


def left_out_lines(data):
    """How many error lines of clients the server left out, by the summaries it wrote (one a minute at
    most, and one at its end)."""
    total = 0
    for line in error_lines(data):
        if b" error lines of clients left out in " in line:
            total += int(line.split()[0])
    return total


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
    at most (a MAP request after each batch shows how far the server got), until stopped."""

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
                if self.cut_off():
                    return
                answered = self.client.count("MAP")
                self.client.conn.send(self.message * self.in_flight + request)
                self.sent += self.in_flight
                self.bytes += len(self.message) * self.in_flight + len(request)
                end = time.monotonic() + 60
                while (self.client.count("MAP") <= answered and not self.stop.is_set() and not self.cut_off()
                       and time.monotonic() < end):
                    time.sleep(0.01)
        except OSError:
            pass

    def cut_off(self):
        """The server sent its final message: it hears nothing more of this client."""
        return self.client.first("(final message)") is not None

    def finish(self):
        self.stop.set()
        self.thread.join(timeout=70)
        self.client.close()


def set_up(args, workdir, processes, deadlines, press_level=None, server_admin=False):
    """The program set up by its operator (admin messages allowed, the server's own admin messages when
    asked, "Log all Messages" as the arguments say) and listening: the run, the token names, the
    address and port, and a maker of raw clients that keeps each in the list it gives last."""
    names = harness.load_token_names(args.source)
    game = harness.Run(args, workdir, processes)
    if press_level is not None:
        harness.choose_press_level(game, press_level)
    game.tick_setup(ALLOW_ADMIN)
    if server_admin:
        game.tick_setup(SERVER_ADMIN)
    if not args.log_all_messages:
        game.tick_setup(harness.LOG_ALL_MESSAGES)
    address, port = game.new_game(deadlines, False)
    clients = []

    def client(name, **kwargs):
        c = Client(name, address, port, names, **kwargs)
        clients.append(c)
        return c

    return game, names, address, port, client, clients


def run(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes, {"movement": MOVEMENT_SECONDS})
    data = game.data
    pid = game.server.pid
    alive = game.server_alive
    run_started = time.monotonic()
    # The error lines the attacks are to cause, written or counted as left out by the end of the run:
    # (what, the lines' head, how many at least).
    accounted = []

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

    # 1b. Silent connections: an attacker on another address keeps 49 connections open after their
    # handshake and says nothing. They never take the last slot: a real test player takes it at once.
    # A second one then waits for a slot, and the server closes the one silent longest past its grace,
    # each with its final message and an error line (the library closes a connection after the
    # server's final message, whether or not the peer does); the second test player gets a slot.
    silent = SlotHolder(SILENT_SOURCE, address, port, names, harness.MAX_CONNECTIONS)
    wait_until("the silent connections to be open", lambda: alive() and silent.opened >= harness.MAX_CONNECTIONS,
               30, step=0.05)
    latecomers = []
    for n in (1, 2):
        latecomers.append(start_bot_retrier(game, address, port, f"latecomer{n}", ["--name", f"Latecomer{n}",
                                                                                  "--observer"], ">> YES ( OBS )"))
        if n == 1:
            figures["silent_attack_last_slot_seconds"] = round(latecomers[0].wait(SLOT_SECONDS), 1)

    def closed_for_the_second():
        latecomers[1].poll()  # its tries go on meanwhile
        return alive() and silent.finals()

    wait_until("the server to close silent connections while a player waits for a slot", closed_for_the_second, 30,
               step=0.05)
    refused = lines_starting(data, b"Connection ")
    if not any(b"closed: " in line and line.endswith(b"while the slots are short") for line in refused):
        raise Failure(f"no error line for the connections closed to make room: {refused[:4]}")
    wait_until("the server's end of a closed connection to close, or the time for it to pass",
               lambda: alive() and any(after is None or after >= 0 for _, after in silent.finals()), 30, step=0.05)
    if not all(after is not None for _, after in silent.finals()[:1]):
        raise Failure("a closed connection was still open after the server's final message")
    figures["silent_attack_slot_seconds"] = round(latecomers[1].wait(SLOT_SECONDS), 1)
    for key in ("silent_attack_last_slot_seconds", "silent_attack_slot_seconds"):
        if figures[key] > SLOT_SECONDS:
            raise Failure(f"a real test player got its slot {figures[key]} s after it first tried, beside 49 "
                          "silent connections")
    log(f"beside 49 silent connections real test players joined after {figures['silent_attack_last_slot_seconds']} s "
        f"(the last slot) and {figures['silent_attack_slot_seconds']} s (a silent one's)")
    silent.finish()
    # The first stays, as one observer more; the second goes.
    if latecomers[1].proc is not None and latecomers[1].proc.poll() is None:
        latecomers[1].proc.terminate()
        latecomers[1].proc.wait(timeout=10)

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
    taker = client("taker", source=TAKER_SOURCE)
    taker_slot = connection_id(taker, witness)
    if taker_slot != slot:
        raise Failure(f"the taker got slot {taker_slot}, not the victim's {slot}: the check shows nothing")
    if taker.first("HLO") is not None:
        raise Failure(f"the taker in the victim's slot was told {taker.first('HLO')}")
    wait_until(f"CCD ( {power} )", lambda: alive() and ["CCD", [power]] in witness.snapshot(), 60, step=0.2)
    log(f"slot {slot} reused in the game: the taker was told no HLO")

    # 4. The passcode sweep, then the rightful player.
    errors_before = len(error_lines(data))
    left_before = left_out_lines(data)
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
    # The taker's address writes its burst of error lines and then a few a minute; the summaries of
    # those left out come a minute apart at most, so that they are counted at the end of the run.
    if not refusals or len(refusals) > CLIENT_LINE_ADDRESS_BURST + 5 * ((time.monotonic() - run_started) / 60 + 1):
        raise Failure(f"{len(refusals)} error lines for the IAMs refused while {power} waits")
    accounted.append((f"the IAMs refused while {power} waits", f"IAM refused: {power} ".encode(),
                      PASSCODES - 32))
    left_out = left_out_lines(data) - left_before
    figures["iam_sweep_error_lines"] = len(refusals)
    figures["iam_sweep_error_lines_left_out"] = left_out
    figures["iam_sweep_bytes_sent"] = len(sweep)
    figures["iam_sweep_errorlog_bytes_per_byte"] = round(
        (disk_after.get("errorlog.txt", 0) - disk_before.get("errorlog.txt", 0)) / len(sweep), 3)
    figures["iam_sweep_all_logs_bytes_per_byte"] = round(
        (sum(disk_after.values()) - sum(disk_before.values())) / len(sweep), 3)
    figures["iam_sweep_bytes_per_byte_by_file"] = per_file(disk_before, disk_after, len(sweep))
    log(f"the sweep of {PASSCODES} passcodes: every IAM refused, {len(refusals)} refusals while {power} waits")

    # The stranger goes on guessing ten times a second; with the library closing the connections the
    # server gives up on, another attacker also holds every slot it can get and connects again in a loop,
    # each connection asking to observe. The rightful player, a real test player from its own address,
    # is back in within SLOT_SECONDS of its first try.
    guessing = threading.Event()

    def guess():
        n = 0
        while not guessing.is_set() and not taker.closed.is_set():
            wrong = (passcode + 1 + n) % PASSCODES
            n += 1
            try:
                taker.send("IAM", [power], [wrong])
            except OSError:
                return
            time.sleep(0.1)

    guesser = threading.Thread(target=guess, daemon=True)
    guesser.start()
    looper = SlotHolder(LOOPER_SOURCE, address, port, names, harness.MAX_CONNECTIONS, observe=True)
    # Once it holds them, the server closes its next connection (refused in the stage, or given its final
    # message in the slot kept for the departed power).
    wait_until("the looping attacker to hold the free slots",
               lambda: alive() and (looper.finals() or looper.closed_by_server), 60, step=0.1)
    rightful = start_bot_retrier(game, address, port, "rightful",
                                 ["--name", "Rightful", "--reconnect-with-passcode", power, str(passcode)],
                                 ">> YES ( IAM")
    # With one slot left the library stages new connections and the server names whom the slot goes to:
    # the player's IAM takes the slot kept for its power, and the holder's connections that ask to
    # observe there are refused at once: the player is back in within SLOT_SECONDS of its first try
    # beside both attackers.
    took = rightful.wait(SLOT_SECONDS)
    figures["reclaim_tries_beside_attackers"] = rightful.tries
    figures["reclaim_seconds_beside_attackers"] = round(took, 1)
    looper.finish()
    guessing.set()
    guesser.join(timeout=5)
    if took > SLOT_SECONDS:
        raise Failure(f"the rightful player was back in only {took:.1f} s after its first try, beside a guesser "
                      "and a looping slot holder")
    log(f"the rightful player reclaimed {power} {figures['reclaim_seconds_beside_attackers']} s after its first "
        "try, while a stranger kept guessing and another held the free slots and connected in a loop")

    # One more silent connection, watched beyond 30 s (after the flood below); the looping holder has
    # gone, so slots are free.
    quiet = client("quiet", source="127.0.0.5")
    quiet_since = time.monotonic()

    # 5. The flood and the deadline; the error lines of the flood's messages.
    errors_before = len(error_lines(data))
    left_before = left_out_lines(data)
    disk_before = disk_bytes(data)
    flooders = [Flooder(f"flooder{n}", address, port, names).start() for n in range(3)]
    clock = players[0]
    # With every message logged, each flooder is cut off once past its traced intake budget.
    wait_until("the flood to run", lambda: all(f.sent >= 2 * FLOOD_IN_FLIGHT or f.cut_off() for f in flooders), 60,
               step=0.1)
    flood_started = time.monotonic()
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
    flood_seconds = time.monotonic() - flood_started
    for f in flooders:
        f.finish()
    for p in players[:-1]:
        p.synced(timeout=120)
    figures["deadline_late_seconds_under_flood"] = on_time
    disk_after = disk_bytes(data)
    lines = [line for line in error_lines(data)[errors_before:] if line.startswith(b"Unhandled message - REJ ( MAP")]
    left_out = left_out_lines(data) - left_before
    cut = [line for line in error_lines(data)[errors_before:] if b"cut off: more than its traced intake budget" in line]
    if args.log_all_messages:
        if len(cut) != len(flooders) or not all(f.cut_off() for f in flooders):
            raise Failure(f"with every message logged, {len(cut)} of {len(flooders)} flooders were cut off")
    else:
        accounted.append(("the flood's REJ ( MAP ) messages", b"Unhandled message - REJ ( MAP", sent // 2))
    # At most each flooder's burst of lines and then a few a minute.
    most = len(flooders) * (CLIENT_LINE_ADDRESS_BURST + 5 * (flood_seconds + 2) / 60)
    if len(lines) > most:
        raise Failure(f"{len(lines)} error lines from {len(flooders)} flooders in {flood_seconds:.0f} s")
    figures["flood_error_lines"] = len(lines)
    figures["flood_error_lines_left_out"] = left_out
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

    # 5b. Small messages that each make an error line: REJ ( MAP ( 'x…' ) ) of 78 bytes, in bursts the
    # server handles in turn. The error log grows by at most the address's burst and a few lines a minute.
    small = client("small flooder", source=SMALL_FLOOD_SOURCE)
    message = harness.dm(small.tok("REJ", ["MAP", ["'" + "x" * 31 + "'"]]))
    if len(message) != 78:
        raise Failure(f"the small flood's message is {len(message)} bytes")
    # With every message logged and traced, the flood is cut off once past its traced intake budget.
    disk_before = disk_bytes(data)
    left_before = left_out_lines(data)
    started = time.monotonic()
    small_sent = 0
    try:
        while small_sent < SMALL_FLOOD_MESSAGES and not small.first("(final message)"):
            small.conn.send(message * 5000)
            small_sent += 5000
            small.synced(timeout=120)
    except OSError:
        pass
    small_seconds = time.monotonic() - started
    disk_after = disk_bytes(data)
    grown = disk_after.get("errorlog.txt", 0) - disk_before.get("errorlog.txt", 0)
    figures["small_flood_bytes_sent"] = small_sent * len(message)
    figures["small_flood_seconds"] = round(small_seconds, 1)
    figures["small_flood_errorlog_bytes_per_byte"] = round(grown / (small_sent * len(message)), 5)
    figures["small_flood_errorlog_bytes_per_second"] = round(grown / small_seconds)
    figures["small_flood_all_logs_bytes_per_byte"] = round(
        (sum(disk_after.values()) - sum(disk_before.values())) / (small_sent * len(message)), 3)
    bound = (CLIENT_LINE_ADDRESS_BURST + 5 * (small_seconds + 2) / 60 + 2) * ERROR_LINE_LIMIT
    if grown > bound:
        raise Failure(f"the small flood grew errorlog.txt by {grown} bytes in {small_seconds:.1f} s")
    if not args.log_all_messages:
        accounted.append(("the small flood's REJ ( MAP ) messages", b"Unhandled message - REJ ( MAP", small_sent // 2))
    for name, size in disk_after.items():
        if name in ("errorlog.txt", "tcpiplog.txt") and size > LOG_FILE_MAX_BYTES:
            raise Failure(f"{name} holds {size} bytes")
    if args.log_all_messages and not small.first("(final message)"):
        raise Failure("with every message logged, the small flooder was not cut off")
    log(f"{small_sent} small messages in {small_seconds:.1f} s grew errorlog.txt by {grown} bytes"
        + (" (cut off)" if small.first("(final message)") else ""))

    # 5c. An observer sends admin messages of a thousand characters twice a second; the others' round
    # trips stay short (with every message logged, the library traces each token relayed).
    talker = client("talker")
    talker.join_observer()
    text = "'" + "t" * 1000 + "'"
    round_trips = []
    talk_until = time.monotonic() + 10
    next_talk = 0
    while time.monotonic() < talk_until:
        if time.monotonic() >= next_talk:
            talker.send("ADM", ["'Observer'"], [text])
            next_talk = time.monotonic() + 0.5
        before = witness.count("MAP")
        asked = time.monotonic()
        witness.send("MAP")
        wait_until("the witness's MAP answer", lambda: witness.count("MAP") > before, 30, step=0.001)
        with witness.lock:
            answered = next(t for m, t in zip(reversed(witness.messages), reversed(witness.arrived)) if m[0] == "MAP")
        round_trips.append(answered - asked)
        time.sleep(0.05)
    round_trips.sort()
    figures["round_trip_ms_beside_admin_talker"] = {
        "median": round(1000 * round_trips[len(round_trips) // 2]), "max": round(1000 * round_trips[-1]),
        "samples": len(round_trips)}
    if round_trips[-1] > 2:
        raise Failure(f"a round trip took {round_trips[-1]:.1f} s beside the admin talker")
    log(f"round trips beside the admin talker: {figures['round_trip_ms_beside_admin_talker']} ms")

    # The silent connection: still open once 30 s have passed since its handshake, as slots are free
    # (the server's clock of the grace counts from the handshake; a second of slack for the timer).
    wait_until("30 s since the silent connection's handshake",
               lambda: alive() and time.monotonic() > quiet_since + INTRODUCTION_SECONDS + 2,
               INTRODUCTION_SECONDS + 10, step=0.2)
    witness.synced()
    if quiet.first("(final message)") or quiet.closed.is_set():
        raise Failure("the silent connection was closed while slots were free")
    figures["silent_connection_open_after_seconds"] = round(time.monotonic() - quiet_since, 1)
    log(f"the silent connection is still open {figures['silent_connection_open_after_seconds']} s after its "
        "handshake, slots being free")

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

    # 7. Exit under a flood. Each flooder keeps as many messages unanswered as the intake takes from one
    # connection without cutting it off (past that, the server closes it and the flood would be over),
    # so the server and the library are busy with all three when Exit is pressed.
    storm = [Flooder(f"storm{n}", address, port, names).start() for n in range(3)]
    # With every message traced, the intake cuts a flooder off within its first batches: the Exit then
    # comes after those cut-offs.
    wait_until("the storm to run", lambda: all(f.sent >= 20 or f.cut_off() or f.client.closed.is_set() for f in storm),
               30, step=0.05)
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
        raise Failure(f"arbitrix ended with status {code} after Exit under a flood (see arbitrix.out and arbitrix.err)")
    if took > EXIT_SECONDS:
        raise Failure(f"arbitrix took {took:.1f} s to end after Exit under a flood")
    game.check_nothing_reported(" at its end")
    log(f"Exit under a flood: ended in {took:.1f} s with status 0")
    # Every error line the attacks caused was written or counted as left out: the end wrote the last
    # summary.
    heads = {head for _, head, _ in accounted}
    written = sum(1 for line in error_lines(data) if any(line.startswith(head) for head in heads))
    left_out = left_out_lines(data)
    needed = sum(n for _, _, n in accounted)
    figures["attack_error_lines_written"] = written
    figures["error_lines_left_out"] = left_out
    if written + left_out < needed:
        raise Failure(f"{written} error lines written and {left_out} left out for {', '.join(w for w, _, _ in accounted)}: "
                      f"{needed} at least")
    log(f"the attacks' error lines: {written} written, {left_out} left out and counted")
    for c in clients:
        c.close()


class Relay:
    """A link on loopback: listens on 127.0.0.1 (its port is .port) and carries each connection it
    accepts to the server on a connection of its own. A kind of link says how that connection is made
    (_upstream_socket, before it connects) and how the bytes cross (_carry, given both ends)."""

    def __init__(self, address, port):
        self.upstream = (address, port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _upstream_socket(self):
        return socket.socket(socket.AF_INET, socket.SOCK_STREAM)

    def _accept(self):
        while True:
            try:
                down, _ = self.listener.accept()
                up = self._upstream_socket()
                up.connect(self.upstream)
            except OSError:
                return
            self.sockets += [down, up]
            self._carry(down, up)

    def _carry(self, down, up):
        raise NotImplementedError

    def close(self):
        for sock in [self.listener, *self.sockets]:
            try:
                sock.close()
            except OSError:
                pass


class ThrottlingRelay(Relay):
    """A link of rate bytes a second each way: it paces what it forwards. Its end toward the server
    offers a window of LINK_WINDOW bytes, as a slow link's would: loopback's own buffers would otherwise
    hold seconds of the link's traffic in the kernel."""

    def __init__(self, address, port, rate):
        self.rate = rate
        super().__init__(address, port)

    def _upstream_socket(self):
        up = super()._upstream_socket()
        up.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, LINK_WINDOW)
        return up

    def _carry(self, down, up):
        for src, dst in ((down, up), (up, down)):
            threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()

    def _pump(self, src, dst):
        due = time.monotonic()
        while True:
            try:
                chunk = src.recv(16384)
            except OSError:
                chunk = b""
            if not chunk:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                dst.sendall(chunk)
            except OSError:
                return
            due = max(due, time.monotonic()) + len(chunk) / self.rate
            time.sleep(max(0.0, due - time.monotonic()))


def exit_once_the_slow_player_is_told_the_draw(game, summary):
    """The slow player is told everything it was relayed, at its link's rate: it hears of the draw
    after the others. Once it has, the summary's Exit ends the program and every test player. Returns
    when (time.monotonic()) it was seen told."""
    _, slow_log = game.bot("slow")
    wait_until("the slow player to be told the draw", lambda: game.bots_alive() and harness.lines_with(
        slow_log, " >> DRW") > 0, 120, step=0.2)
    told_at = time.monotonic()
    game.display.focus(summary)
    game.display.key("Return")
    game.wait_all_ended("the summary's Exit")
    return told_at


def run_relay(args, workdir, processes, figures):
    """What one client makes the others receive: a game at press level 8000 with 5 s deadlines, six
    test players (one behind a 1 MB/s link) and one raw player, while a client that never joined floods
    admin messages and the raw player first tries a name far past the bound, then accepts the map again
    and again, then sends press to every power without end. The slow player plays its game to its draw."""
    deadlines = {"movement": RELAY_DEADLINE, "retreat": RELAY_DEADLINE, "adjustment": RELAY_DEADLINE}
    game, names, address, port, client, clients = set_up(args, workdir, processes, deadlines,
                                                         press_level=RELAY_PRESS_LEVEL, server_admin=True)

    witness = client("witness")
    witness.join_observer()
    admin = client("admin flooder", source=ADMIN_SOURCE)
    admin_id = connection_id(admin, witness)
    presser = client("press flooder", source=PRESS_SOURCE)
    presser.send("NME", ["'" + "n" * 16000 + "'"], ["'v'"])
    presser.synced()
    if not any(m[:1] == ["REJ"] and m[1][0] == "NME" for m in presser.snapshot()):
        raise Failure(f"a name of 16000 characters was not refused: answered {[m[0] for m in presser.snapshot()[:3]]}")
    long_name = "P" * MAX_NAME_CHARS
    presser.join_player(long_name)
    repeats = 2000
    with presser.lock:
        map_raw = next(r for r, m in zip(presser.raw, presser.messages) if m and m[0] == "MAP")
    presser.conn.send(harness.dm([presser.tokens["YES"], OPEN] + map_raw + [CLOSE]) * repeats)
    presser.synced()
    witness.synced()
    told = [m for m in witness.snapshot() if m and m[0] == "ADM" and long_name in str(m)]
    figures["status_lines_for_repeated_map_acceptance"] = len(told)
    if len(told) != 1:
        raise Failure(f"{repeats} acceptances of the map told the witness {len(told)} status lines, not one")
    log(f"a name of 16000 characters refused; {repeats} acceptances of the map told {len(told)} status line")

    relay = ThrottlingRelay(address, port, RELAY_RATE)
    game.bots = []
    direct = [args.bot, "--host", address, "--port", str(port)]
    slowed = [args.bot, "--host", "127.0.0.1", "--port", str(relay.port)]
    os.makedirs(os.path.join(workdir, "logs"))
    for n in range(1, RELAY_PLAYERS + 1):
        game.common = slowed if n == RELAY_PLAYERS else direct
        name = "slow" if n == RELAY_PLAYERS else f"player{n}"
        game.start_client(name, ["--name", name.capitalize(), "--seed", str(3000 + n),
                                 "--draw-after-year", str(RELAY_DRAW_YEAR)])
    wait_until("the game to start", lambda: game.bots_alive() and presser.first("HLO"), 60, step=0.2)
    log("the game runs; the floods begin")

    stop = threading.Event()
    counts = {"admin": 0, "press": 0}
    admin_message = harness.dm(admin.tok("ADM", [f"'Connection {admin_id}'"], ["'" + "a" * 1000 + "'"]))
    powers = ["AUS", "ENG", "FRA", "GER", "ITA", "RUS", "TUR"]
    press_message = harness.dm(presser.tok("SND", powers, ["'" + "p" * 1000 + "'"]))
    draw = harness.dm(presser.tok("DRW"))

    def flood(c, message, key):
        try:
            while not stop.is_set() and not c.first("(final message)"):
                c.conn.send(message * FLOOD_BATCH)
                counts[key] += FLOOD_BATCH
                if key == "press":
                    # Every SND is answered (YES, or REJ when a recipient is short of room): the press
                    # flooder reads its answers before its next batch, as fast as it can. One that
                    # never read them would be held back and, past its intake bound, cut off.
                    c.synced()
                time.sleep(FLOOD_BATCH / FLOOD_RATE)
        except (OSError, Failure):
            pass

    def draws():
        seen = 0
        while not stop.is_set():
            nows = [m for m in presser.snapshot() if m and m[0] == "NOW"]
            if len(nows) > seen:
                seen = len(nows)
                if int(nows[-1][1][1]) >= RELAY_DRAW_YEAR:
                    presser.conn.send(draw)
            time.sleep(0.1)

    threads = [threading.Thread(target=flood, args=(admin, admin_message, "admin"), daemon=True),
               threading.Thread(target=flood, args=(presser, press_message, "press"), daemon=True),
               threading.Thread(target=draws, daemon=True)]
    for t in threads:
        t.start()
    started = time.monotonic()
    summary = game.wait_summary()
    took = time.monotonic() - started
    stop.set()
    for t in threads:
        t.join(timeout=10)
    relayed_admin = sum(1 for m in witness.snapshot() if m and m[0] == "ADM" and m[1] == [f"'Connection {admin_id}'"])
    accepted_press = sum(1 for m in presser.snapshot() if m and m[0] == "YES" and m[1][0] == "SND")
    figures["game_seconds_under_floods"] = round(took, 1)
    figures["turns_under_floods"] = game.turns_seen() if game.bots[0][0] else None
    figures["admin_sent"] = counts["admin"]
    figures["admin_relayed"] = relayed_admin
    figures["admin_relayed_per_second"] = round(relayed_admin / took, 1)
    figures["press_sent"] = counts["press"]
    figures["press_relayed"] = accepted_press
    figures["press_relayed_per_second"] = round(accepted_press / took, 1)
    ccd = [m for m in witness.snapshot() if m and m[0] == "CCD"]
    if ccd:
        raise Failure(f"a player was cut off under the floods: {ccd}")
    exit_once_the_slow_player_is_told_the_draw(game, summary)
    relay.close()
    log(f"the game ended in {took:.0f} s under the floods; {relayed_admin} of {counts['admin']} admin messages and "
        f"{accepted_press} of {counts['press']} press messages relayed; nobody cut off")
    for c in clients:
        c.close()


def main():
    def add_own(parser):
        parser.add_argument("--no-log-all-messages", dest="log_all_messages", action="store_false",
                            help='untick "Log all Messages", which the setup presets')

        parser.add_argument("--scenario", choices=("clients", "relay"), default="clients",
                            help="the attacks on the clients' slots, reclaim and disk, or on what the others receive")
        parser.add_argument("--game-timeout", type=int, default=200, help="seconds for the relay game")
        parser.add_argument("--slot-seconds", type=int, default=SLOT_SECONDS,
                            help="seconds a real player may take to get its slot or its power back")

    args = harness.parse_kept_run_arguments(__doc__.splitlines()[0], 280, add_own)
    global SLOT_SECONDS
    SLOT_SECONDS = args.slot_seconds
    refused = harness.prepare_run(args, harness.KEPT_RUN_PATHS)
    if refused is not None:
        return refused

    # A small quarantine, so that the sanitizer's own keeping of freed memory does not read as growth
    # (the server inherits the environment through the virtual display's).
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16"]))
    return harness.run_kept(args, "arbitrix-hostile-", run if args.scenario == "clients" else run_relay, "figures.json")


if __name__ == "__main__":
    sys.exit(main())
