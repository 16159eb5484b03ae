#!/usr/bin/env python3
"""The real arbitrix program under load, faults and hostile input, on the host name's address.

The server is started and set up as its operator would (the end-to-end test's way: a virtual X server,
the setup dialog by keyboard and mouse, no deadlines), then:

  1. 49 clients join: 39 arbitrix_bot observers, three raw observers of this driver (one of them a
     slow reader) and seven arbitrix_bot players (one of them through a relay of this driver, so that
     its connection can be reset); the game starts. A 50th connection to that full house of
     well-behaved clients is accepted and closed at once: its IM gets no RM, and the server never hears
     of it. The seventh player holds the game at Spring 1902 (arbitrix_bot's
     --hold-at; with no deadlines the server waits for it) for the first memory sample.
  2. The hostile phase, from the release of that hold on: a joined raw client sends random bytes after its good
     handshake, another stops in the middle of a message and goes; the protocol errors of the handshake
     each get their error message (table of cases); one client stalls with half a header and one
     without ever sending its IM; one floods the server with requests and must get every answer; the
     slow reader reads nothing for a while.
  3. Where the player holds again, at Spring 1905, the relay resets its connection (RST); the other
     clients are told CCD; a new
     arbitrix_bot takes the power back with IAM and the passcode of the lost connection's HLO; the
     clients are told NOT ( CCD ); the game goes on.
  4. Where the new player holds, at Spring 1907, the operator presses Exit: every client that stayed is told OFF, every program
     ends with status 0, the server too (its leak check included).

Then the clients' logs are checked: every client that stayed was told the same game (results, counts,
positions) as every other, the slow reader too; every order that a SUB got THX ... ( MBV ) for shows in
that turn's ORD. The server's resident memory is sampled from /proc before the clients come, with 49
clients, before the hostile phase and after it; the figures are printed and written to memory.json, and
only a generous ceiling on the growth is asserted (a leak, not a timing).

Standard library only; imports the harness of tests/e2e (arbitrix_harness.py) for the virtual display,
the server's address, the raw clients and the log reader. Exit status 0 passed, 1 failed, 77 a tool
is missing (skipped).
"""

import json
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leave no compiled copy of the harness in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from arbitrix_harness import (  # noqa: E402
    DM, EM, IM, KEPT_RUN_PATHS, MAGIC, MAX_CONNECTIONS, PLAYERS, RM, SUMMARY_TITLE, VERSION, ClientLog, Failure,
    RawConnection, Run, Tokens, broadcasts, connect_when_free, dm, frame, free_port, good_im,
    handshaken, hold_at, lines_with, load_token_names, log, parse_kept_run_arguments, parse_message, prepare_run,
    rss_kib, run_kept, same_game, server_address, tokens_of, wait_clients_ended, wait_until)

BOT_OBSERVERS = 39
FLOOD_COUNT = 3000
# The slow reader's receive buffer and the MDF requests it sends while it reads nothing (each answer
# is a few kilobytes: together far more than the kernel holds for a peer with so small a window,
# so that most of them wait in the library's queue).
SLOW_READER_BUFFER = 4096
SLOW_READER_REQUESTS = 600
# Where the seventh player holds the game: for the samples at 49 clients (the hostile phase follows
# its release), and for its connection's reset; where the player that reclaims its power holds it for
# the operator's Exit. Far enough apart that the game goes on for several turns in between.
SAMPLE_HOLD = ("SPR", 1902)
RESET_HOLD = ("SPR", 1905)
EXIT_HOLD = ("SPR", 1907)
# Growth of the server's resident memory over the hostile phase that counts as a leak.
GROWTH_LIMIT_MIB = 50


# ---------------------------------------------------------------------------------------------------
# This test's raw clients: an observer that keeps what it is told, and a relay that resets.

class RawObserver:
    """A raw client that joins as an observer and keeps every game message it is told, on a thread of
    its own. Reading can be paused (the slow reader); the connection can be handed over for faults."""

    def __init__(self, name, address, port, names, receive_buffer=None):
        self.name = name
        self.tokens = Tokens(names)
        self.conn = handshaken(address, port, self.tokens, receive_buffer)
        self.messages = []  # decoded game messages, in order
        self.paused = threading.Event()
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.send(["OBS"])
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        wait_until(f"{name}'s MAP", lambda: self.first("MAP"), 20)
        # YES ( MAP ( 'name' ) ): the map's name back as it came.
        self.conn.send(dm([self.tokens["YES"], 0x4000] + self._map_raw + [0x4001]))
        # The MAP that answers this one shows that the YES ( MAP ) before it has been handled.
        before = self.count("MAP")
        self.send(["MAP"])
        wait_until(f"{name}'s map accepted", lambda: self.count("MAP") > before, 20)

    def send(self, names):
        self.conn.send(dm([self.tokens[n] for n in names]))

    def _read(self):
        while not self.stopping.is_set():
            if self.paused.is_set():
                time.sleep(0.02)
                continue
            messages = self.conn.take_messages()
            if messages is None:
                return
            for kind, body in messages:
                if kind == DM:
                    raw = tokens_of(body)
                    msg = self.tokens.decode(raw)
                    if msg and msg[0] == "MAP" and not hasattr(self, "_map_raw"):
                        self._map_raw = raw
                    if msg and msg[0] == "MDF":
                        self.mdf_size = 4 + len(body)
                    with self.lock:
                        self.messages.append(msg)

    def first(self, head):
        with self.lock:
            return next((m for m in self.messages if m and m[0] == head), None)

    def count(self, head):
        with self.lock:
            return sum(1 for m in self.messages if m and m[0] == head)

    def snapshot(self):
        with self.lock:
            return list(self.messages)

    def stop_reading(self):
        self.stopping.set()
        self.thread.join(timeout=5)

    def broadcasts(self):
        """As ClientLog.broadcasts, the messages parsed: what every joined client is told alike from HLO on."""
        msgs = self.snapshot()
        start = next((i for i, m in enumerate(msgs) if m and m[0] == "HLO"), None)
        if start is None:
            return []
        return broadcasts((m, m) for m in msgs[start + 1:])


class ResettingRelay:
    """Relays one client's connection to the server, so that the driver can reset the server's side of
    it (RST) as a failing network would."""

    def __init__(self, address, port):
        self.target = (address, port)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.client = None
        self.upstream = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.listener.settimeout(60)
        try:
            self.client, _ = self.listener.accept()
        except OSError:
            return
        self.upstream = socket.create_connection(self.target, timeout=10)
        for s in (self.client, self.upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        peers = {self.client: self.upstream, self.upstream: self.client}
        try:
            while not self.done.is_set():
                r, _, _ = select.select(list(peers), [], [], 0.1)
                for s in r:
                    data = s.recv(65536)
                    if not data:
                        return
                    peers[s].sendall(data)
        except OSError:
            return

    def reset(self):
        self.done.set()
        self.thread.join(timeout=5)
        if self.upstream is not None:
            self.upstream.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.upstream.close()
        if self.client is not None:
            self.client.close()
        self.listener.close()


# ---------------------------------------------------------------------------------------------------
# The server's connections, as /proc shows them.

# States of a TCP socket in /proc/net/tcp.
TCP_ESTABLISHED, TCP_CLOSE_WAIT = "01", "08"


def server_end(client_address):
    """The server's end of the connection from client_address (the client socket's getsockname()), as
    /proc/net/tcp shows it: (state, bytes unsent, bytes unread), or None when it is gone."""
    ip, client_port = client_address
    want = "".join(f"{int(b):02X}" for b in reversed(ip.split("."))) + f":{client_port:04X}"
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[2] == want:
                tx, rx = fields[4].split(":")
                return fields[3], int(tx, 16), int(rx, 16)
    return None


def unsent_bytes(client_sock):
    """The bytes the server's end of this connection holds unsent (its send queue)."""
    end = server_end(client_sock.getsockname())
    return end[1] if end else 0


def unread_bytes(client_sock):
    """The bytes that have reached the server's end of this connection and that the server has not
    read yet."""
    end = server_end(client_sock.getsockname())
    return end[2] if end else 0


def free_a_slot(address, port, names):
    """Makes sure the library has a free connection slot: a connection that is answered with the RM is
    closed (FIN) and seen closed by the server too (its end leaves ESTABLISHED and CLOSE_WAIT)."""
    conn = handshaken(address, port, Tokens(names))
    client_address = conn.sock.getsockname()
    conn.close()
    wait_until("the server to close its end of the probe",
               lambda: (server_end(client_address) or ("",))[0] not in (TCP_ESTABLISHED, TCP_CLOSE_WAIT),
               20, step=0.01)


# ---------------------------------------------------------------------------------------------------
# The hostile clients, each against a running server; every one returns a line for the run's log.

def protocol_error_cases(t):
    """(what, bytes to send after connecting, whether a good handshake comes first, EM code)."""
    return [
        ("IM in the wrong byte order", frame(IM, struct.pack("<HH", VERSION, MAGIC)), False, 3),
        ("IM with a wrong magic number", frame(IM, struct.pack(">HH", VERSION, 0x1234)), False, 4),
        ("IM of protocol version 2", frame(IM, struct.pack(">HH", 2, MAGIC)), False, 5),
        ("IM with a 6-byte body", frame(IM, struct.pack(">HHH", VERSION, MAGIC, 0)), False, 9),
        ("DM before the IM", dm([t["OBS"]]), False, 2),
        ("RM sent to the server", frame(RM, b"\x41\x00AUS\0"), False, 13),
        ("a second good IM", good_im(), True, 6),
        ("a second IM of version 2", frame(IM, struct.pack(">HH", 2, MAGIC)), True, 5),
        ("DM of odd length", frame(DM, b"\x48\x0f\x00"), True, 9),
    ]


def check_protocol_errors(address, port, names):
    for what, data, after_handshake, code in protocol_error_cases(Tokens(names)):
        if after_handshake:
            conn = handshaken(address, port, Tokens(names))
            conn.send(data)
            got = conn.read_message()
        else:
            conn, got = connect_when_free(address, port, data)
        try:
            if got is None or got[0] != EM or struct.unpack(">H", got[1][:2])[0] != code:
                raise Failure(f"{what}: the server answered {got}, not EM {code}")
            if not conn.closed_by_server():
                raise Failure(f"{what}: the connection stayed open after EM {code}")
        finally:
            conn.close()
    return "each protocol error got its EM and the connection was closed"


def flood(address, port, names):
    """FLOOD_COUNT requests sent as fast as the socket takes them, answers read meanwhile: every one
    answered, nothing lost. The flooder is a joined observer that has accepted the map, as a
    well-behaved asker is: every slot is taken while it floods, and under that pressure an observer
    without the map may be closed to make room once its grace is over (a slow build outlasts it)."""
    flooder = RawObserver("flooder", address, port, names)
    try:
        before = flooder.count("MAP")
        request = dm([flooder.tokens["MAP"]])
        # In bursts of 100 messages per send, so that the server sees many messages per read.
        for _ in range(FLOOD_COUNT // 100):
            flooder.conn.send(request * 100)
        done = lambda: flooder.count("MAP") - before >= FLOOD_COUNT or not flooder.thread.is_alive()
        wait_until("the flood's answers", done, 90, step=0.05)
        answered = flooder.count("MAP") - before
        if answered != FLOOD_COUNT:
            raise Failure(f"flood: {answered} of {FLOOD_COUNT} MAP answers (the connection closed)")
    finally:
        flooder.stop_reading()
        flooder.conn.close()
    return f"flood of {FLOOD_COUNT} requests: every one answered"


def stalled_before_im(address, port, names):
    """A connection that has sent 3 bytes of its IM and then nothing, made where the library has a
    free slot for it; given once the server has read those bytes."""
    free_a_slot(address, port, names)
    conn = RawConnection(address, port)
    conn.send(good_im()[:3])
    wait_until("the server to read the stalled IM", lambda: unread_bytes(conn.sock) == 0, 20, step=0.01)
    return conn


def garbage_after_handshake(client, seed):
    """A joined raw observer sends bad tokens (answered PRN / HUH, the connection stays), then random
    bytes, then goes. The server must live on."""
    t = client.tokens
    rng = random.Random(seed)
    before = len(client.snapshot())
    client.conn.send(dm([t["OBS"], 0x4000]))  # brackets that do not balance
    client.conn.send(dm([0x4000, 0x4000, 0x4001]))  # no command, unbalanced
    client.conn.send(dm([rng.randrange(0x10000) for _ in range(40)]))
    client.conn.send(dm([]))  # a DM of no tokens
    wait_until("answers to the bad tokens", lambda: any(
        m and m[0] in ("PRN", "HUH") for m in client.snapshot()[before:]), 20)
    client.stop_reading()
    # Random bytes: a random header may announce a body that never comes, or a type nobody knows.
    try:
        client.conn.send(bytes(rng.randrange(256) for _ in range(4000)))
        closed = client.conn.closed_by_server(timeout=2)
    except OSError:
        closed = True
    client.conn.close()
    return ("bad tokens answered; random bytes sent, after which the server "
            + ("closed the connection" if closed else "waited for more, and the client left"))


def gone_mid_message(client, reset):
    """A joined raw observer sends a header announcing 200 bytes, 10 of them, and goes (FIN or RST)."""
    client.stop_reading()
    client.conn.send(frame(DM, b"")[:2] + struct.pack(">H", 200) + b"\x48\x0f" * 5)
    wait_until("the server to read the cut message", lambda: unread_bytes(client.conn.sock) == 0, 20, step=0.01)
    if reset:
        client.conn.reset()
    else:
        client.conn.close()
    return f"gone in the middle of a message ({'RST' if reset else 'FIN'})"


# ---------------------------------------------------------------------------------------------------
# Checks on the logs.

def orders_adjudicated(player_logs, reference):
    """Every order a SUB got THX ( order ) ( MBV ) for is in the ORD of that turn. player_logs: per power,
    the logs of the connections that held it, in order. Turns that were never processed (the last one,
    cut by Exit) are left out. Returns the number of orders checked."""
    processed = {}
    turn = None
    for text in reference:
        msg = parse_message(text)
        if msg[0] == "NOW":
            turn = tuple(msg[1])
            processed.setdefault(turn, [])
        elif msg[0] == "ORD":
            processed.setdefault(tuple(msg[1]), []).append(msg[2])
    last_turn = turn
    checked = 0
    for logs in player_logs:
        accepted = {}  # (turn, unit) -> order
        for lg in logs:
            turn = None
            for text, msg in lg.received:
                if not msg:
                    continue
                if msg[0] == "NOW":
                    turn = tuple(msg[1])
                elif msg[0] == "THX" and len(msg) == 3 and msg[2] == ["MBV"] and turn is not None:
                    order = msg[1]
                    unit = json.dumps(order[0])
                    if order[-1] == "WVE":
                        unit += f"#{sum(1 for k in accepted if k[0] == turn and k[1].startswith(unit))}"
                    accepted[(turn, unit)] = order
        for (turn, _), order in accepted.items():
            if turn == last_turn:
                continue
            if order not in processed.get(turn, []):
                raise Failure(f"{logs[0].name}: {order} was accepted with MBV in {turn} but is not in its ORD")
            checked += 1
    return checked


# ---------------------------------------------------------------------------------------------------

class LoadRun:
    """One run against one server: the server and its dialogs, the bots and raw clients, and the figures.
    The phases below run in order; each leaves what the next needs on the run."""

    def __init__(self, args, workdir, processes, figures):
        self.args = args
        self.workdir = workdir
        self.processes = processes
        self.figures = figures
        self.names = load_token_names(args.source)
        self.bots = {}  # name -> (proc, log path)
        self.expected_exit = {}

    def start_server(self):
        workdir, figures = self.workdir, self.figures
        # A small quarantine, so that the sanitizer's own keeping of freed memory does not read as growth.
        quarantine = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16"]))
        game = self.game = Run(self.args, workdir, self.processes, server_env={"ASAN_OPTIONS": quarantine})
        self.data, self.display, self.server = game.data, game.display, game.server
        self.server_alive = game.server_alive
        address = self.address = server_address()
        port = self.port = free_port(address)
        game.type_port(port)
        game.press_new_game()
        self.status = game.status
        game.wait_listening(address, port)
        log(f"arbitrix has pid {self.server.pid}")
        figures["rss_kib_listening"] = rss_kib(self.server.pid)

        self.logs_dir = os.path.join(workdir, "logs")
        os.makedirs(self.logs_dir)

    def start_bot(self, name, extra, host=None, bot_port=None):
        host = self.address if host is None else host
        bot_port = self.port if bot_port is None else bot_port
        path = os.path.join(self.logs_dir, name + ".log")
        out = open(os.path.join(self.logs_dir, name + ".err"), "w")
        proc = self.processes.start(name, [self.args.bot, "--host", host, "--port", str(bot_port), *extra,
                                           "--log", path],
                                    stdout=out, stderr=subprocess.STDOUT)
        self.bots[name] = (proc, path)
        self.expected_exit[name] = 0
        return path

    def log_has(self, name, needle):
        path = self.bots[name][1]
        if not os.path.exists(path):
            return False
        with open(path, errors="replace") as f:
            return needle in f.read()

    def errorlog_has(self, needle):
        path = os.path.join(self.data, "errorlog.txt")
        if not os.path.exists(path):
            return False
        with open(path, errors="replace") as f:
            return needle in f.read()

    def bots_alive(self):
        self.server_alive()
        for name, (proc, _) in self.bots.items():
            if proc.poll() is not None and self.expected_exit[name] == 0:
                raise Failure(f"{name} ended with status {proc.returncode} before the end (see {name}.err)")
        return True

    def turns_seen(self, name="observer01"):
        return lines_with(self.bots[name][1], " >> NOW ")

    def wait_hold(self, name, season, year):
        wait_until(f"{name} to hold at {season} {year}",
                   lambda: self.bots_alive() and self.log_has(name, f" == holding at {season} {year}\n"), 120,
                   step=0.05)
        log(f"{name} holds the game at {season} {year}")

    def join_clients(self):
        # 1. The observers first, so that they are told the whole game; then the raw observers; then the
        # players, whose seventh acceptance of the map starts the game with 49 connections.
        address, port, names = self.address, self.port, self.names
        bots_alive, log_has = self.bots_alive, self.log_has
        observers = self.observers = [f"observer{n:02d}" for n in range(1, BOT_OBSERVERS + 1)]
        for name in observers:
            self.start_bot(name, ["--observer"])
        wait_until("the observers to accept the map",
                   lambda: bots_alive() and all(log_has(n, "<< YES ( MAP") for n in observers), 60, step=0.2)
        self.slow = RawObserver("slow reader", address, port, names, receive_buffer=SLOW_READER_BUFFER)
        self.noisy = RawObserver("garbage sender", address, port, names)
        self.leaver = RawObserver("mid-message leaver", address, port, names)
        log(f"{BOT_OBSERVERS} observers and 3 raw observers joined")
        players = self.players = [f"player{n}" for n in range(1, PLAYERS + 1)]
        victim = self.victim = players[-1]
        self.relay = ResettingRelay(address, port)
        for n, name in enumerate(players, 1):
            extra = ["--name", f"Player{n}", "--seed", str(2000 + n)]
            if name == victim:
                # It holds the game at the two points where the driver acts: the samples at 49 clients
                # and the start of the hostile phase, and its connection's reset.
                self.start_bot(name, extra + hold_at(*SAMPLE_HOLD) + hold_at(*RESET_HOLD),
                               host="127.0.0.1", bot_port=self.relay.port)
            else:
                self.start_bot(name, extra)
        wait_until("the players' connections",
                   lambda: bots_alive() and all(log_has(n, "== representation message") for n in players), 60,
                   step=0.2)
        wait_until("the game to start",
                   lambda: bots_alive() and all(log_has(n, ">> HLO") for n in players + observers), 60, step=0.2)
        log(f"{MAX_CONNECTIONS} clients joined; the game runs")

    def refuse_fiftieth(self):
        # A full house of well-behaved clients, nobody the server would close: the 50th connection is
        # accepted and closed at once, with no RM, while another client's request is answered.
        fiftieth = RawConnection(self.address, self.port)
        try:
            fiftieth.send(good_im())
            before = self.leaver.count("MAP")
            self.leaver.send(["MAP"])
            wait_until("an answer to a joined client", lambda: self.leaver.count("MAP") > before, 20)
            try:
                got = fiftieth.read_message(timeout=10)
            except (OSError, Failure):
                got = None
            if got is not None:
                raise Failure(f"the 50th connection to a full house was sent {got[0]} instead of being closed")
        finally:
            fiftieth.close()
        log("the 50th connection was closed at once, with no RM")

    def sample_at_49_clients(self):
        figures = self.figures
        self.wait_hold(self.victim, *SAMPLE_HOLD)
        figures["rss_kib_49_clients"] = rss_kib(self.server.pid)
        figures["turn_at_49_sample"] = self.turns_seen()
        self.display.screenshot(os.path.join(self.workdir, "status_49_clients.png"))

    def hostile_phase(self):
        # 2. The hostile phase. The slow reader stops reading before the game goes on, so that the turns
        # it misses are counted from here.
        address, port, names, figures = self.address, self.port, self.names, self.figures
        bots, victim, slow = self.bots, self.victim, self.slow
        bots_alive, log_has, turns_seen = self.bots_alive, self.log_has, self.turns_seen
        figures["rss_kib_before_hostile"] = rss_kib(self.server.pid)
        slow.paused.set()
        paused_at = turns_seen()
        bots[victim][0].send_signal(signal.SIGUSR1)
        wait_until(f"{victim} to go on", lambda: bots_alive() and log_has(victim, " == released at "), 20, step=0.05)
        log(garbage_after_handshake(self.noisy, seed=4711))
        log(gone_mid_message(self.leaver, reset=False))
        # Two slots are free now: one for a client that stalls, one for the rest in turn. The one that
        # stalls is a joined observer with the map, which keeps its slot when the slots are short again.
        stall_half_header = RawObserver("staller", address, port, names)
        stall_half_header.stop_reading()
        stall_half_header.conn.send(frame(DM, b"")[:2])
        log(check_protocol_errors(address, port, names))
        log(flood(address, port, names))
        for _ in range(2):
            goes = RawObserver("leaver", address, port, names)
            log(gone_mid_message(goes, reset=True))
        if stall_half_header.conn.closed_by_server(timeout=0.2):
            raise Failure("the server dropped the connection that stalled in a header")
        stall_half_header.conn.close()
        stall_no_im = stalled_before_im(address, port, names)
        # While it reads nothing, the slow reader asks for the map's definition again and again: far more
        # than the sockets' buffers hold, so that the server's writes to it must wait for room.
        mdf_before = slow.count("MDF")
        message_log = os.path.join(self.data, "tcpiplog.txt")
        mdf_sent = lines_with(message_log, "<< MDF ")
        slow.conn.send(dm([slow.tokens["MDF"]]) * SLOW_READER_REQUESTS)
        if os.path.exists(message_log):
            # The server's message log (on by the setup's default) shows when every answer has been queued.
            wait_until("the server to answer the slow reader",
                       lambda: bots_alive() and lines_with(message_log, "<< MDF ") >= mdf_sent + SLOW_READER_REQUESTS,
                       90, step=0.5)
        figures["rss_kib_slow_reader_backlog"] = rss_kib(self.server.pid)
        wait_until("the game to go on while the slow reader reads nothing",
                   lambda: bots_alive() and turns_seen() >= paused_at + 3, 60, step=0.2)
        figures["slow_reader_backlog_bytes"] = unsent_bytes(slow.conn.sock)
        slow.paused.clear()
        log(f"the slow reader read nothing for {turns_seen() - paused_at} turns, "
            f"{figures['slow_reader_backlog_bytes']} bytes waiting in the server's socket")
        wait_until("the slow reader's answers", lambda: slow.count("MDF") >= mdf_before + SLOW_READER_REQUESTS, 90)
        figures["slow_reader_answer_bytes"] = SLOW_READER_REQUESTS * slow.mdf_size
        log("the slow reader has every answer")
        mdfs = [m for m in slow.snapshot() if m and m[0] == "MDF"]
        if len(mdfs) != mdf_before + SLOW_READER_REQUESTS or any(m != mdfs[0] for m in mdfs):
            raise Failure(f"the slow reader was sent {len(mdfs)} MDF answers for {mdf_before + SLOW_READER_REQUESTS} "
                          "requests, or they differ")
        # A connection that has said nothing may be closed once the slots are short again (every slot is
        # taken here), and only with its line in the error log; otherwise it stays.
        if stall_no_im.closed_by_server(timeout=0.2) and not self.errorlog_has("silent for"):
            raise Failure("the server dropped the connection that stalled in its IM")
        stall_no_im.close()

    def reset_and_reclaim(self):
        # 3. Reset a player's connection mid-game, where it holds; a new connection takes the power back.
        bots, victim, observers, figures = self.bots, self.victim, self.observers, self.figures
        bots_alive, log_has, turns_seen = self.bots_alive, self.log_has, self.turns_seen
        self.wait_hold(victim, *RESET_HOLD)
        victim_log = ClientLog(victim, bots[victim][1])
        hlo = victim_log.received[victim_log.first("HLO")][1]
        power, passcode = hlo[1][0], hlo[2][0]
        self.expected_exit[victim] = 1  # its connection ended before OFF
        self.relay.reset()
        wait_until(f"CCD ( {power} )", lambda: bots_alive() and all(
            log_has(n, f">> CCD ( {power} )") for n in observers), 20, step=0.1)
        wait_until("the player to see its connection end", lambda: bots[victim][0].poll() is not None, 20)
        at_reset = turns_seen()
        reclaimer = self.reclaimer = "reclaimer"
        # The reclaimer plays the power on and holds the game where the operator leaves it.
        self.start_bot(reclaimer, ["--reconnect-with-passcode", power, passcode, *hold_at(*EXIT_HOLD)])
        wait_until("YES ( IAM )", lambda: bots_alive() and log_has(reclaimer, ">> YES ( IAM"), 20, step=0.1)
        wait_until(f"NOT ( CCD ( {power} ) )", lambda: bots_alive() and all(
            log_has(n, f">> NOT ( CCD ( {power} ) )") for n in observers), 20, step=0.1)
        log(f"{power}'s connection reset in turn {at_reset}; reclaimed with its passcode")
        self.wait_hold(reclaimer, *EXIT_HOLD)
        if turns_seen() < at_reset + 3:
            raise Failure(f"the game went on for {turns_seen() - at_reset} turns only after the reclaim")
        figures["rss_kib_after_hostile"] = rss_kib(self.server.pid)
        figures["turns_at_exit"] = turns_seen()

    def exit_by_dialog(self):
        # 4. Exit by the status dialog's Exit, while the game waits for the reclaimer.
        display = self.display
        if display.find_window(SUMMARY_TITLE) is not None:
            raise Failure("the game ended before the operator's Exit")
        display.focus(self.status)
        display.key("alt+x")
        wait_clients_ended([(name, proc, self.expected_exit[name]) for name, (proc, _) in self.bots.items()], "Exit")
        self.game.wait_server_ended("Exit")
        wait_until("the slow reader's OFF", lambda: self.slow.first("OFF") is not None, 10)
        self.slow.stop_reading()
        log("every client was told OFF; every program ended")

    def check_logs(self):
        # The logs.
        players, victim, reclaimer, figures = self.players, self.victim, self.reclaimer, self.figures
        stayed = self.observers + players[:-1]
        client_logs = {name: ClientLog(name, self.bots[name][1]) for name in self.bots}
        for name in stayed + [reclaimer]:
            received = client_logs[name].received
            if not received or received[-1][1] != ["OFF"]:
                raise Failure(f"{name}: the last message is not OFF but {received[-1:]}")
        reference = client_logs["observer01"].broadcasts()
        for name in stayed[1:]:
            same_game(name, client_logs[name].broadcasts(), reference)
        parsed = [parse_message(t) for t in reference]
        same_game("the slow reader", self.slow.broadcasts(), parsed)
        lost = client_logs[victim].broadcasts()
        same_game(f"{victim} before its reset", lost, reference[:len(lost)])
        checked = orders_adjudicated([[client_logs[n]] for n in players[:-1]] +
                                     [[client_logs[victim], client_logs[reclaimer]]], reference)
        log(f"{len(stayed) + 1} clients told the same game of {len(reference)} broadcasts; "
            f"{checked} accepted orders all adjudicated")
        growth_mib = (figures["rss_kib_after_hostile"] - figures["rss_kib_before_hostile"]) / 1024
        figures["growth_mib_over_hostile_phase"] = round(growth_mib, 1)
        if growth_mib >= GROWTH_LIMIT_MIB:
            raise Failure(f"the server grew by {growth_mib:.1f} MiB over the hostile phase")


def run(args, workdir, processes, figures):
    load = LoadRun(args, workdir, processes, figures)
    load.start_server()
    load.join_clients()
    load.refuse_fiftieth()
    load.sample_at_49_clients()
    load.hostile_phase()
    load.reset_and_reclaim()
    load.exit_by_dialog()
    load.check_logs()




def main():
    args = parse_kept_run_arguments(__doc__.splitlines()[0], 240)
    refused = prepare_run(args, KEPT_RUN_PATHS)
    if refused is not None:
        return refused

    return run_kept(args, "arbitrix-load-", run, "memory.json")


if __name__ == "__main__":
    sys.exit(main())
