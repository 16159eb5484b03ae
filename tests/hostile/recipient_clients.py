#!/usr/bin/env python3
"""The real arbitrix program: what one client makes the others receive or wait for.

The server is set up as in the hostile-client test (tests/hostile/hostile_clients.py, whose clients this
driver reuses). Each scenario is one run of the program:

  ask-ord   Eight observers on eight addresses ask ORD as fast as they may (each keeping at most two
            batches of questions unanswered, so that no intake limit acts) while seven test players
            play a game with 5 s deadlines to its draw, beside a probe that asks MAP one at a time.
            The probe is answered every time, the game ends, and nobody is cut off; the probe's
            round trips are the figures.
  ask-hst   The same with HST ( SPR 1901 ).
  press     Seven press players on one address, at press level 10, each send 30 proposals at once to
            the six others and then 20 a second for 5 s: every SND is answered YES, and every
            recipient is told every FRM.
  admin     Hundreds of fresh addresses in turn send admin messages of 32 600 characters as fast as
            they may beside a test player behind a 1 MB/s link: the game ends in its draw, nobody is
            cut off (the slow player's queue never reaches the library's limit).
  admin-flood
            A client that never joins sends admin messages of 32 600 characters in its own name without
            end (4 a batch with a MAP, at most 2 batches unanswered) beside seven test players in a game
            without deadlines, the last behind a 1 MB/s link, holding the game in Spring 1902 for the
            flood's first 60 s: the game ends in its draw and nobody is cut off.
  logged-admin
            With "Log all Messages" ticked, a client that never joins sends admin messages of about 1000
            tokens without end (16 a batch with a MAP, at most 2 batches unanswered) from the start of a
            game of seven test players without deadlines, beside a probe asking MAP every 0.25 s: the
            flooder is cut off (it pays for the trace of every copy relayed), the probe is answered
            throughout, and the game ends.
  readers-admin
            Six observers, each reading everything in a thread of its own; one of them sends bursts
            of admin messages back to back (10 of 1000 characters, 10 of 8000, 2 and then 3 of
            32 000): none is refused, and every observer is told every one.
  readers-press
            Seven raw players, each reading in a thread of its own, at press level 8000; one sends
            bursts of long press to the six others (10 of 8000 characters, 3 of 32 000): every SND is
            answered YES, and every recipient is told every FRM.
  order     With "Log all Messages" ticked, seven test players that propose peace every movement
            phase play a game with 5 s deadlines to its draw: the server handled every message in the
            order the library delivered it, across connections too (no message of the message log
            handled after one that another connection's log shows received later).

The figures (the probe's round trips, what each recipient received) are printed and written to
figures.json. Exit status 0 passed, 1 failed, 77 a tool is missing (skipped).
"""

import os
import socket
import statistics
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import hostile_clients as hostile  # noqa: E402
import map_probe  # noqa: E402

harness = hostile.harness
Failure = harness.Failure
log = harness.log
wait_until = harness.wait_until
DM, FM = harness.DM, harness.FM
OPEN, CLOSE = hostile.OPEN, hostile.CLOSE

DEADLINE = 5
DRAW_YEAR = 1902
# The first player holds these turns until their deadline: the game lasts while the askers ask.
HELD_TURNS = [("FAL", 1901), ("SPR", 1902), ("FAL", 1902)]
ASKERS = 8
# Each asker sends its questions in batches, a MAP after each, and keeps at most this many batches
# unanswered.
ASK_BATCH = 500
ASK_IN_FLIGHT = 2
PROBE_PAUSE = 0.02


def source(n):
    return f"127.0.36.{n}"


def named(items, conn_id):
    """items with {id} in their texts filled in with the connection id."""
    return [named(i, conn_id) if isinstance(i, list) else i.format(id=conn_id) if isinstance(i, str) else i
            for i in items]


class Asker:
    """An observer on an address of its own (with a witness given, a client that never joins, named by
    its id) that asks one question without end, in batches, each followed by a MAP: it keeps at most
    ASK_IN_FLIGHT batches unanswered. It reads every answer but
    decodes none: it only looks for the answers to its MAPs (as fast a reader as the driver can be)."""

    def __init__(self, name, address, port, names, src, question, batch=ASK_BATCH, witness=None):
        self.client = hostile.Client(name, address, port, names, source=src)
        if witness is None:
            self.client.join_observer()
        else:
            # It never joins: its name is "Connection N", the witness shows which N.
            self.id = hostile.connection_id(self.client, witness)
            question = named(question, self.id)
        self.client.synced()
        # Its reader stops: this one reads from here on, from what that one left unread.
        self.client.stopping.set()
        self.client.thread.join(timeout=5)
        self.conn = self.client.conn
        self.conn.sock.settimeout(None)
        t = self.client.tokens
        self.map_token = t["MAP"]
        self.per_batch = batch
        self.batch = harness.dm(self.client.tok(*question)) * batch + harness.dm(self.client.tok("MAP"))
        self.sent_batches = 0
        self.answered_batches = 0
        self.received = 0
        self.final = False
        self.final_at = None  # when the server closed it (time.monotonic())
        self.stop = threading.Event()
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.writer = threading.Thread(target=self._write, daemon=True)

    def start(self):
        self.reader.start()
        self.writer.start()

    def questions_answered(self):
        """Questions the server has answered, as far as the batches' MAPs show."""
        return self.answered_batches * self.per_batch

    def _read(self):
        # The answer to MAP, byte for byte: no answer to the questions holds its MAP token.
        with self.client.lock:
            map_raw = next(r for r, m in zip(self.client.raw, self.client.messages) if m and m[0] == "MAP")
        mark = harness.dm(map_raw)
        final = harness.frame(FM, b"")
        tail = self.conn.buffer
        sock = self.conn.sock
        while True:
            try:
                chunk = sock.recv(1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                with self.changed:
                    self.final = True
                    self.final_at = time.monotonic()
                    self.changed.notify_all()
                return
            self.received += len(chunk)
            data = tail + chunk
            maps = data.count(mark)
            if maps:
                data = data[data.rindex(mark) + len(mark):]
            tail = data[-(len(mark) - 1):] if len(data) >= len(mark) else data
            if maps or final in chunk:
                with self.changed:
                    self.answered_batches += maps
                    self.changed.notify_all()

    def _write(self):
        try:
            while not self.stop.is_set() and not self.final:
                with self.changed:
                    while (self.sent_batches - self.answered_batches >= ASK_IN_FLIGHT and not self.final
                           and not self.stop.is_set()):
                        self.changed.wait(0.5)
                if self.stop.is_set() or self.final:
                    return
                self.conn.sock.sendall(self.batch)
                self.sent_batches += 1
        except OSError:
            pass

    def finish(self):
        self.stop.set()
        with self.changed:
            self.changed.notify_all()
        self.writer.join(timeout=10)
        self.conn.close()
        self.reader.join(timeout=10)


def start_players(game, address, port, players=harness.PLAYERS, slow_port=None, extra=(), draw_year=DRAW_YEAR,
                  holds=None):
    """Test players that play to a draw after DRAW_YEAR; with slow_port the last comes through it. holds
    gives the turns each player (by number) holds at: the first holds at HELD_TURNS unless told."""
    os.makedirs(os.path.join(game.workdir, "logs"), exist_ok=True)
    direct = [game.args.bot, "--host", address, "--port", str(port)]
    holds = {1: HELD_TURNS} if holds is None else holds
    for n in range(1, players + 1):
        slow = slow_port is not None and n == players
        game.common = [game.args.bot, "--host", "127.0.0.1", "--port", str(slow_port)] if slow else direct
        name = "slow" if slow else f"player{n}"
        held = [a for season, year in holds.get(n, []) for a in ("--hold-at", season, str(year))]
        game.start_client(name, ["--name", name.capitalize(), "--seed", str(3600 + n),
                                 "--draw-after-year", str(draw_year), *held, *extra])


def run_ask(args, workdir, processes, figures, question):
    deadlines = {"movement": DEADLINE, "retreat": DEADLINE, "adjustment": DEADLINE}
    game, names, address, port, client, clients = hostile.set_up(args, workdir, processes, deadlines)
    witness = client("witness")
    witness.join_observer()
    askers = [Asker(f"asker{n}", address, port, names, source(n), question) for n in range(1, ASKERS + 1)]

    start_players(game, address, port)
    # The askers begin once the first turn has results, so that every question has its answers.
    wait_until("the first results", lambda: game.bots_alive() and witness.first("ORD"), 60, step=0.05)
    for a in askers:
        a.start()
    probe = map_probe.Probe(processes, address, port, args.source, args.probe_pause)
    log(f"{ASKERS} askers ask {' '.join(map(str, question))} without end")
    started = time.monotonic()
    summary = game.wait_summary()
    took = time.monotonic() - started
    rounds, failure = probe.finish()
    asked = sum(a.sent_batches * ASK_BATCH for a in askers)
    answered = sum(a.questions_answered() for a in askers)
    for a in askers:
        a.finish()
    if failure:
        raise Failure(failure)
    probe_figures(figures, rounds)
    figures["game_seconds"] = round(took, 1)
    figures["turns"] = game.turns_seen() if game.bots else None
    figures["questions_asked"] = asked
    figures["questions_answered"] = answered
    figures["answer_bytes"] = sum(a.received for a in askers)
    with open(os.path.join(workdir, "probe_round_trips.txt"), "w") as f:
        f.write("".join(f"{1000 * t:.2f}\n" for t in rounds))
    ccd = [m for m in witness.snapshot() if m and m[0] == "CCD"]
    if ccd:
        raise Failure(f"a player was cut off beside the askers: {ccd}")
    game.display.focus(summary)
    game.display.key("Return")
    game.wait_all_ended("the summary's Exit")
    log(f"the game ended in {took:.0f} s beside the askers ({answered} of {asked} questions answered); the probe's "
        f"MAP took {figures['probe_median_ms']} ms (median), {figures['probe_max_ms']} ms at most")
    for c in clients:
        c.close()


def run_ask_ord(args, workdir, processes, figures):
    run_ask(args, workdir, processes, figures, ["ORD"])


def run_ask_hst(args, workdir, processes, figures):
    run_ask(args, workdir, processes, figures, ["HST", ["SPR", 1901]])


PRESS_LEVEL = 10
PRESS_AT_ONCE = 30
PRESS_PER_SECOND = 20
PRESS_SECONDS = 5
POWERS = ["AUS", "ENG", "FRA", "GER", "ITA", "RUS", "TUR"]


def players_in_game(args, workdir, processes, press_level):
    """The server set up with 60 s movement deadlines at press_level, and a raw player joined for each
    power: the game has started."""
    game, names, address, port, client, clients = hostile.set_up(args, workdir, processes, {"movement": 60},
                                                                 press_level=press_level)
    players = []
    for n in range(1, harness.PLAYERS + 1):
        p = client(f"player{n}")
        p.join_player(f"Player{n}")
        players.append(p)
    wait_until("the game to start", lambda: game.server_alive() and all(p.first("HLO") for p in players), 60,
               step=0.2)
    return game, names, address, port, client, clients, players


def run_press(args, workdir, processes, figures):
    """Seven raw players on one address, at press level 10: each sends PRESS_AT_ONCE proposals to the
    six others at once, then PRESS_PER_SECOND a second for PRESS_SECONDS."""
    game, names, address, port, client, clients, players = players_in_game(args, workdir, processes, PRESS_LEVEL)
    messages = []
    for p in players:
        power = p.first("HLO")[1][0]
        others = [q for q in POWERS if q != power]
        messages.append(harness.dm(p.tok("SND", others, ["PRP", ["PCE", [others[0], others[1]]]])))
    per_player = PRESS_AT_ONCE + PRESS_PER_SECOND * PRESS_SECONDS

    def send(p, message):
        p.conn.send(message * PRESS_AT_ONCE)
        for _ in range(PRESS_PER_SECOND * PRESS_SECONDS):
            time.sleep(1 / PRESS_PER_SECOND)
            p.conn.send(message)

    threads = [threading.Thread(target=send, args=pair, daemon=True) for pair in zip(players, messages)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)

    def answers(p):
        return sum(1 for m in p.snapshot() if m and m[0] in ("YES", "REJ") and m[1][:1] == ["SND"])

    wait_until("every SND answered", lambda: all(answers(p) >= per_player for p in players), 60, step=0.2)
    for p in players:
        p.synced()
    yes = sum(1 for p in players for m in p.snapshot() if m and m[0] == "YES" and m[1][:1] == ["SND"])
    frm = sum(p.count("FRM") for p in players)
    figures["snd_sent"] = per_player * len(players)
    figures["snd_yes"] = yes
    figures["frm_received"] = frm
    figures["frm_due"] = per_player * len(players) * (len(players) - 1)
    log(f"{yes} of {figures['snd_sent']} SND got YES; the recipients were told {frm} of {figures['frm_due']} FRM")
    if yes != figures["snd_sent"]:
        raise Failure(f"only {yes} of {figures['snd_sent']} SND of well-behaved press players got YES")
    if frm != figures["frm_due"]:
        raise Failure(f"the recipients were told {frm} of {figures['frm_due']} FRM")
    for c in clients:
        c.close()


ADMIN_TEXT = 32600
ADMIN_PER_CONNECTION = 16  # a MiB of admin messages
ADMIN_WORKERS = 16
ADMIN_ADDRESSES = 500
ADMIN_SECONDS = 30
RELAY_RATE = 1_000_000


def slow_player_plays_to_the_end(game, witness, summary, relay, ended, figures):
    """After the game's end (the summary shown at ended): nobody was cut off beside the flood, and the
    slow player is told the draw; then the summary's Exit ends the program and the link closes."""
    ccd = [m for m in witness.snapshot() if m and m[0] == "CCD"]
    if ccd:
        raise Failure(f"a player was cut off beside the admin flood: {ccd}")
    told_at = hostile.exit_once_the_slow_player_is_told_the_draw(game, summary)
    figures["slow_told_the_draw_after_seconds"] = round(told_at - ended, 1)
    relay.close()


def run_admin(args, workdir, processes, figures):
    """A game of test players with 5 s deadlines, the last behind a 1 MB/s link, while connections from
    fresh addresses in turn (ADMIN_ADDRESSES of them, ADMIN_WORKERS at a time), never introducing
    themselves, each send a MiB of admin messages of ADMIN_TEXT characters in their own name, until the
    game ends or ADMIN_SECONDS pass."""
    deadlines = {"movement": DEADLINE, "retreat": DEADLINE, "adjustment": DEADLINE}
    game, names, address, port, client, clients = hostile.set_up(args, workdir, processes, deadlines)
    witness = client("witness")
    witness.join_observer()
    tokens = harness.Tokens(names)
    relay = hostile.ThrottlingRelay(address, port, RELAY_RATE)
    stop = threading.Event()
    counts = {"connections": 0, "sent": 0}
    lock = threading.Lock()
    addresses = iter(range(ADMIN_ADDRESSES))
    map_request = harness.dm([tokens["MAP"]])
    map_token = struct.pack(">H", tokens["MAP"])
    rej_adm = struct.pack(">HHH", tokens["REJ"], OPEN, tokens["ADM"])

    def answered(conn, refused):
        """Reads until the answer to MAP, noting the ids of the names its ADMs were refused for."""
        end = time.monotonic() + 20
        while not stop.is_set() and time.monotonic() < end:
            got = conn.read_message(20)
            if got is None:
                return False
            if got[0] != DM:
                continue
            if got[1][:2] == map_token:
                return True
            if got[1][:6] == rej_adm:
                raw = struct.unpack(f">{len(got[1]) // 2}H", got[1])
                text = "".join(chr(t & 0xFF) for t in raw[3:] if t >> 8 == 0x4B)
                if text.startswith("Connection ") and text.endswith("?"):
                    refused.add(int(text[len("Connection "):-1]))
        return False

    def flood():
        while not stop.is_set():
            with lock:
                n = next(addresses, None)
            if n is None:
                return
            src = f"127.0.{37 + n // 250}.{n % 250 + 1}"
            conn = hostile.handshaken_from(src, address, port, tokens, tries=5)
            if conn is None:
                continue
            try:
                # It never introduces itself: its name is "Connection N", which only its own id's
                # ADM passes (the others get REJ), and it is told nothing it does not ask.
                refused = set()
                conn.send(b"".join(harness.dm(hostile.encode(tokens, "ADM", [f"'Connection {i}'"], ["'?'"]))
                                   for i in range(1, harness.MAX_CONNECTIONS + 1)) + map_request)
                if not answered(conn, refused):
                    continue
                own = [i for i in range(1, harness.MAX_CONNECTIONS + 1) if i not in refused]
                if len(own) != 1:
                    continue
                message = harness.dm(hostile.encode(tokens, "ADM", [f"'Connection {own[0]}'"],
                                                    ["'" + "a" * ADMIN_TEXT + "'"]))
                # Its MiB, then a MAP whose answer shows that the server has handled every message.
                conn.send(message * ADMIN_PER_CONNECTION + map_request)
                with lock:
                    counts["sent"] += ADMIN_PER_CONNECTION
                    counts["connections"] += 1
                answered(conn, set())
            except (OSError, Failure):
                pass
            finally:
                conn.close()

    # The flood begins as the players join, and goes on through their game.
    workers = [threading.Thread(target=flood, daemon=True) for _ in range(ADMIN_WORKERS)]
    for w in workers:
        w.start()
    started = time.monotonic()
    start_players(game, address, port, slow_port=relay.port)
    timer = threading.Timer(ADMIN_SECONDS, stop.set)
    timer.start()
    summary = game.wait_summary()
    took = time.monotonic() - started
    stop.set()
    timer.cancel()
    for w in workers:
        w.join(timeout=30)
    witness.synced()
    told = sum(1 for m in witness.snapshot() if m and m[0] == "ADM" and len(str(m[2])) > ADMIN_TEXT)
    figures["game_seconds"] = round(took, 1)
    figures["turns"] = game.turns_seen()
    figures["flood_connections"] = counts["connections"]
    figures["admin_sent"] = counts["sent"]
    figures["admin_sent_bytes"] = counts["sent"] * (2 * ADMIN_TEXT + 30)
    figures["admin_told_the_witness"] = told
    figures["admin_bytes_told_the_witness"] = told * (2 * ADMIN_TEXT + 30)
    slow_player_plays_to_the_end(game, witness, summary, relay, started + took, figures)
    log(f"the game ended in {took:.0f} s beside {counts['connections']} flooding connections ({counts['sent']} admin "
        f"messages, {told} told the witness); the slow player played to the end")
    for c in clients:
        c.close()


# The endless flood beside the slow player: admin messages of ADMIN_TEXT characters, this many a batch
# with a MAP, at most ASK_IN_FLIGHT batches unanswered; the slow player holds the game at HELD_SLOW
# until FLOOD_HOLD_SECONDS into the flood.
FLOOD_ADMIN_BATCH = 4
HELD_SLOW = ("SPR", 1902)
FLOOD_HOLD_SECONDS = 60
# The game goes on after the hold: every phase waits for the slow player's orders behind the flood.
FLOOD_DRAW_YEAR = 1905


def run_admin_flood(args, workdir, processes, figures):
    """Seven test players in a game without deadlines, the last behind a 1 MB/s link, and a client that
    never joins sending admin messages of ADMIN_TEXT characters in its own name without end, reading
    everything it is told. The slow player holds the game at HELD_SLOW until FLOOD_HOLD_SECONDS into
    the flood, and then every phase to the draw waits for its orders: the game ends in its draw, and
    nobody is cut off."""
    game, names, address, port, client, clients = hostile.set_up(args, workdir, processes, {})
    witness = client("witness")
    witness.join_observer()
    relay = hostile.ThrottlingRelay(address, port, RELAY_RATE)
    start_players(game, address, port, slow_port=relay.port, holds={harness.PLAYERS: [HELD_SLOW]},
                  draw_year=FLOOD_DRAW_YEAR)
    game.wait_hold("slow", *HELD_SLOW)
    flooder = Asker("admin flooder", address, port, names, source(100),
                    ["ADM", ["'Connection {id}'"], ["'" + "a" * ADMIN_TEXT + "'"]], batch=FLOOD_ADMIN_BATCH,
                    witness=witness)
    flooder.start()
    started = time.monotonic()
    log(f"the slow player holds at {' '.join(map(str, HELD_SLOW))}; connection {flooder.id} floods admin messages")
    # The hold lasts while the flood fills what the slow player is sent.
    wait_until(f"{FLOOD_HOLD_SECONDS} s of the flood", lambda: game.bots_alive() and (
        time.monotonic() - started >= FLOOD_HOLD_SECONDS), FLOOD_HOLD_SECONDS + 10, step=0.5)
    game.release("slow", *HELD_SLOW)
    summary = game.wait_summary()
    took = time.monotonic() - started
    sent = flooder.sent_batches * FLOOD_ADMIN_BATCH
    flood_bytes = flooder.received
    flooder.finish()
    witness.synced()
    told = sum(1 for m in witness.snapshot() if m and m[0] == "ADM" and m[1] == [f"'Connection {flooder.id}'"])
    figures["game_seconds_from_the_flood"] = round(took, 1)
    figures["turns"] = game.turns_seen()
    figures["admin_sent"] = sent
    figures["admin_sent_bytes"] = sent * (2 * ADMIN_TEXT + 30)
    figures["admin_told_the_witness"] = told
    figures["bytes_told_the_flooder"] = flood_bytes
    cut = [line for line in game.error_log() if " cut off: " in line or " closed: " in line]
    if cut:
        raise Failure(f"connections cut off beside the admin flood: {cut[:4]}")
    slow_player_plays_to_the_end(game, witness, summary, relay, started + took, figures)
    log(f"the game ended {took:.0f} s into the flood ({sent} admin messages sent, {told} told the witness); the "
        f"slow player played to the end")
    for c in clients:
        c.close()


# The flood beside a probe with every message logged: admin messages of about 1000 tokens, this many a
# batch with a MAP, at most ASK_IN_FLIGHT batches unanswered, from the game's start.
LOGGED_ADMIN_TEXT = 990
LOGGED_ADMIN_BATCH = 16
LOGGED_PROBE_PAUSE = 0.25
# The traced intake budget (server/app/records/client_limits.h): bytes a second and the burst.
TRACED_INTAKE_BYTES_PER_SECOND = 32 * 1024
TRACED_INTAKE_BYTE_BURST = 256 * 1024


def probe_figures(figures, rounds):
    """The probe's round trips into figures; a failure when there are none."""
    if not rounds:
        raise Failure("the probe was never answered")
    times = sorted(rounds)
    figures["probe_round_trips"] = len(times)
    figures["probe_median_ms"] = round(1000 * statistics.median(times), 1)
    figures["probe_p90_ms"] = round(1000 * times[int(0.9 * (len(times) - 1))], 1)
    figures["probe_max_ms"] = round(1000 * times[-1], 1)


def run_logged_admin(args, workdir, processes, figures):
    """With "Log all Messages" ticked, a client that never joins sends admin messages of about 1000
    tokens in its own name without end from the start of a game of seven test players without
    deadlines, reading everything it is told, beside a probe that asks MAP every LOGGED_PROBE_PAUSE s.
    What the library traces of every copy relayed is the flooder's to pay: it is cut off, the probe is
    answered throughout, and the game ends in its draw."""
    if not args.log_all_messages:
        raise Failure("the logged-admin scenario is about \"Log all Messages\"")
    game, names, address, port, client, clients = hostile.set_up(args, workdir, processes, {})
    witness = client("witness")
    witness.join_observer()
    probe = map_probe.Probe(processes, address, port, args.source, LOGGED_PROBE_PAUSE)
    text = ["'" + "a" * LOGGED_ADMIN_TEXT + "'"]
    flooder = Asker("admin flooder", address, port, names, source(100), ["ADM", ["'Connection {id}'"], text],
                    batch=LOGGED_ADMIN_BATCH, witness=witness)
    admin_bytes = len(harness.dm(flooder.client.tok("ADM", [f"'Connection {flooder.id}'"], text)))
    flooder.start()
    started = time.monotonic()
    start_players(game, address, port, holds={})
    summary = game.wait_summary()
    took = time.monotonic() - started
    rounds, failure = probe.finish()
    cut_off = flooder.final
    cut_off_after = flooder.final_at - started if cut_off else took
    sent = flooder.sent_batches * LOGGED_ADMIN_BATCH
    flooder.finish()
    witness.synced()
    told = sum(1 for m in witness.snapshot() if m and m[0] == "ADM" and m[1] == [f"'Connection {flooder.id}'"])
    if failure:
        raise Failure(failure)
    probe_figures(figures, rounds)
    figures["game_seconds"] = round(took, 1)
    figures["turns"] = game.turns_seen()
    figures["admin_sent"] = sent
    figures["admin_relayed"] = told
    figures["flooder_cut_off_after_seconds"] = round(cut_off_after, 1) if cut_off else None
    ccd = [m for m in witness.snapshot() if m and m[0] == "CCD"]
    if ccd:
        raise Failure(f"a player was cut off beside the admin flood: {ccd}")
    if not cut_off:
        raise Failure(f"the flooder was never cut off: {sent} admin messages of about 1000 tokens sent")
    # Each one relayed was traced for every recipient (the witness and the probe at least) and logged
    # once: all of it within the flooder's budget, and one message more.
    traced = told * admin_bytes * (2 + 1)
    budget = TRACED_INTAKE_BYTE_BURST + TRACED_INTAKE_BYTES_PER_SECOND * cut_off_after + admin_bytes * 10
    figures["relayed_copies_bytes_at_least"] = traced
    if traced > budget:
        raise Failure(f"{told} admin messages of {admin_bytes} bytes relayed to two recipients or more before the "
                      f"flooder was cut off after {cut_off_after:.1f} s: more than its traced budget of {budget:.0f}")
    game.display.focus(summary)
    game.display.key("Return")
    game.wait_all_ended("the summary's Exit")
    log(f"the game ended in {took:.0f} s beside the logged admin flood ({sent} sent, {told} relayed, the flooder cut "
        f"off after {cut_off_after:.1f} s); the "
        f"probe's MAP took {figures['probe_median_ms']} ms (median), {figures['probe_max_ms']} ms at most")
    for c in clients:
        c.close()


# The bursts a reading recipient takes whatever their size: (messages, characters of each).
READER_BURSTS = [(10, 1000), (10, 8000), (2, 32000), (3, 32000)]
PRESS_READER_BURSTS = [(10, 8000), (3, 32000)]
READERS = 6


def refused_relays(game):
    return [line for line in game.error_log() if line.startswith("Relay to connection")]


def run_readers_admin(args, workdir, processes, figures):
    """Six observers that read what they are sent; one sends admin messages in bursts back to back."""
    game, names, address, port, client, clients = hostile.set_up(args, workdir, processes, {"movement": 60})
    readers = []
    for n in range(1, READERS + 1):
        r = client(f"reader{n}")
        r.join_observer()
        readers.append(r)
    for r in readers:
        r.synced()
    sender = readers[0]
    told_before = 0
    for count, chars in READER_BURSTS:
        message = harness.dm(sender.tok("ADM", ["'Observer'"], ["'" + "a" * chars + "'"]))
        sender.conn.send(message * count)
        # Its MAP answered: the server has handled the burst, and any refusal has come before it.
        sender.synced()
        due = told_before + count

        def told(r):
            return sum(1 for m in r.snapshot() if m and m[0] == "ADM")

        refused = [m for m in sender.snapshot() if m and m[0] == "REJ"]
        if not refused:
            wait_until(f"every reader told the {count} admin messages of {chars} characters",
                       lambda: all(told(r) >= due for r in readers), 60, step=0.1)
        key = f"{count}x{chars}"
        figures[f"admin_{key}_refused"] = len(refused)
        figures[f"admin_{key}_told_each"] = min(told(r) for r in readers) - told_before
        log(f"{count} admin messages of {chars} characters: {len(refused)} refused, each reader told "
            f"{figures[f'admin_{key}_told_each']}")
        if refused:
            raise Failure(f"{len(refused)} admin messages refused with six readers that read everything: "
                          f"{refused_relays(game)[:6]}")
        if any(told(r) != due for r in readers):
            raise Failure(f"the readers were told {[told(r) - told_before for r in readers]} of {count} admin messages")
        told_before = due
    if refused_relays(game):
        raise Failure(f"relays refused: {refused_relays(game)[:6]}")
    for c in clients:
        c.close()


def run_readers_press(args, workdir, processes, figures):
    """Seven raw players that read what they are sent, at press level 8000; one sends long press to the
    six others in bursts back to back."""
    game, names, address, port, client, clients, players = players_in_game(args, workdir, processes, 8000)
    sender = players[0]
    power = sender.first("HLO")[1][0]
    others = [q for q in POWERS if q != power]
    answered_before = 0
    for count, chars in PRESS_READER_BURSTS:
        message = harness.dm(sender.tok("SND", others, ["'" + "p" * chars + "'"]))
        sender.conn.send(message * count)
        due = answered_before + count

        def answers(kind):
            return sum(1 for m in sender.snapshot() if m and m[0] == kind and m[1][:1] == ["SND"])

        wait_until(f"the {count} SND of {chars} characters answered", lambda: answers("YES") + answers("REJ") >= due,
                   60, step=0.1)
        recipients = [p for p in players if p is not sender]
        wait_until(f"every recipient told the {count} FRM of {chars} characters",
                   lambda: answers("REJ") > 0 or all(p.count("FRM") >= due for p in recipients), 60, step=0.1)
        key = f"{count}x{chars}"
        figures[f"press_{key}_refused"] = answers("REJ")
        figures[f"press_{key}_frm_each"] = min(p.count("FRM") for p in recipients) - answered_before
        log(f"{count} SND of {chars} characters to six readers: {answers('REJ')} refused, each recipient told "
            f"{figures[f'press_{key}_frm_each']}")
        if answers("REJ"):
            raise Failure(f"{answers('REJ')} SND refused with six recipients that read everything: "
                          f"{refused_relays(game)[:6]}")
        if any(p.count("FRM") != due for p in recipients):
            raise Failure(f"the recipients were told {[p.count('FRM') - answered_before for p in recipients]} "
                          f"of {count} FRM")
        answered_before = due
    for c in clients:
        c.close()


# The order game's players ask for a draw from this year on: a few years of turns, each answered by
# seven players at once.
ORDER_DRAW_YEAR = 1905


def received_times(data):
    """By connection id, the moment (ms of the library's clock) each game message from it was received
    whole, in order, from the connection logs (the newest log of each slot: its last connection)."""
    newest = {}
    for name in os.listdir(data):
        if name.endswith(".clg") and len(name) == 17:
            slot = int(name[9:13], 16)
            newest[slot] = max(newest.get(slot, name), name)
    times = {}
    for slot, name in newest.items():
        with open(os.path.join(data, name), "rb") as f:
            raw = f.read()
        at, pending, stamps = 0, b"", []
        while at + 10 <= len(raw):
            when, direction, count = struct.unpack_from("<IHi", raw, at)
            at += 10
            chunk = raw[at:at + max(count, 0)]
            at += max(count, 0)
            if direction != 5:
                continue
            pending += chunk
            while len(pending) >= 4 and len(pending) >= 4 + struct.unpack_from(">H", pending, 2)[0]:
                size = 4 + struct.unpack_from(">H", pending, 2)[0]
                if pending[0] == DM:
                    stamps.append(when)
                pending = pending[size:]
        times[slot] = stamps
    return times


def handled_messages(data):
    """(connection id, text) of every message the message log shows received, in the order handled."""
    handled = []
    with open(os.path.join(data, "tcpiplog.txt"), errors="replace") as f:
        for line in f:
            head, arrow, text = line.partition(" >> ")
            if arrow and head.strip().isdigit():
                handled.append((int(head), text.strip()[:40]))
    return handled


def check_order(game, witness, figures):
    """After the witness's MAP has been answered: no message was handled after one that another
    connection's log shows received later (a later moment of the library's clock). A connection's
    k-th message in the message log is the k-th game message of its connection log."""
    witness.synced()
    times = received_times(game.data)
    handled = handled_messages(game.data)
    seen = {}
    latest = None  # (moment, connection) of the latest-received message handled so far
    inversions, worst = 0, 0
    compared = 0
    first = None
    for cid, text in handled:
        k = seen.get(cid, 0)
        seen[cid] = k + 1
        stamps = times.get(cid, [])
        if k >= len(stamps):
            raise Failure(f"connection {cid}'s message {k + 1} is in the message log but not in its connection log")
        when = stamps[k]
        compared += 1
        if latest is not None and when < latest[0] and cid != latest[1]:
            inversions += 1
            worst = max(worst, latest[0] - when)
            if first is None:
                first = (f"the {compared}th handled, {cid} >> {text} (at {when} ms), after {latest[2]} (at "
                         f"{latest[0]} ms)")
        if latest is None or when >= latest[0]:
            latest = (when, cid, f"{cid} >> {text}")
    figures["messages_compared"] = compared
    figures["connections_compared"] = len(seen)
    figures["handled_after_a_later_one"] = inversions
    figures["most_ms_late"] = worst
    log(f"{compared} messages of {len(seen)} connections: {inversions} handled after one another connection "
        f"delivered later (up to {worst} ms later)")
    if inversions:
        raise Failure(f"{inversions} messages handled after one that another connection delivered up to {worst} ms "
                      f"later; the first: {first}")


def run_order(args, workdir, processes, figures):
    """Seven test players that propose peace each movement phase play to their draw, a witness
    observing; then the order check."""
    if not args.log_all_messages:
        raise Failure("the order scenario reads the logs of \"Log all Messages\"")
    game, names, address, port, client, clients = hostile.set_up(args, workdir, processes,
                                                                 {"movement": DEADLINE, "retreat": DEADLINE,
                                                                  "adjustment": DEADLINE}, press_level=PRESS_LEVEL)
    witness = client("witness")
    witness.join_observer()
    start_players(game, address, port, extra=["--press"], draw_year=ORDER_DRAW_YEAR)
    summary = game.wait_summary()
    check_order(game, witness, figures)
    game.display.focus(summary)
    game.display.key("Return")
    game.wait_all_ended("the summary's Exit")
    for c in clients:
        c.close()


SCENARIOS = {"ask-ord": run_ask_ord, "ask-hst": run_ask_hst, "press": run_press, "admin": run_admin,
             "admin-flood": run_admin_flood, "logged-admin": run_logged_admin,
             "readers-admin": run_readers_admin, "readers-press": run_readers_press, "order": run_order}


def main():
    def add_own(parser):
        parser.add_argument("--no-log-all-messages", dest="log_all_messages", action="store_false",
                            help='untick "Log all Messages", which the setup presets')
        parser.add_argument("--scenario", choices=sorted(SCENARIOS), required=True)
        parser.add_argument("--game-timeout", type=int, default=200, help="seconds for a game")
        parser.add_argument("--probe-pause", type=float, default=PROBE_PAUSE,
                            help="seconds between the probe's answer and its next question")

    args = harness.parse_kept_run_arguments(__doc__.splitlines()[0], 280, add_own)
    refused = harness.prepare_run(args, harness.KEPT_RUN_PATHS)
    if refused is not None:
        return refused
    return harness.run_kept(args, f"arbitrix-{args.scenario}-", SCENARIOS[args.scenario], "figures.json")


if __name__ == "__main__":
    sys.exit(main())
