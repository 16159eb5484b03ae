#!/usr/bin/env python3
"""The real arbitrix program's limits under pressure: well-behaved clients always get in, and many
addresses gain nothing over one.

The server is set up as in the hostile-client test (tests/hostile/hostile_clients.py, whose clients this
driver reuses). Each scenario is one run of the program:

  burst     Well-behaved clients all on one address start at the same instant: rounds of 10 (players
            and observers) and rounds of 49 (seven players that name themselves and 42 observers). No
            client is closed.
  silent    16 connections that never introduce themselves from 2 addresses, then 20 from 20 (each
            reopened when closed): before the game a real test player gets in within 40 s, in the game
            a departed power's player reclaims it within 40 s.
  never-ready
            49 connections that send NME and nothing more, each reopened when closed, from one address
            and then from a fresh address each: a real test player joins within 40 s.
  late      In the game, a late client whose NME is refused and that asks NOW, and a watcher that
            accepts the map without NME or OBS, are still served after the 30 s a silent connection had.
  kept      Observers (that accept the map) fill every slot but the one kept for a departed power, and
            connections from a fresh address each loop on that slot, asking to observe and then saying
            nothing: the player is back within 60 s each time.
  guessing  Guessers from 256 addresses try the passcodes of a departed power for two minutes: the
            server checks no more guesses than it would from one address; the player on its own
            address reclaims at once while they guess, and on a new address within 60 s of their end.
  memory    30 000 addresses connect and close: the server grows by at most 2 MiB.
  slow-accepter
            A full house, nobody waiting: 42 observers, six players and a seventh that accepts the map
            6 s after its NME: it gets its power.
  watcher   A full house in the game, nobody waiting: a watcher that accepted the map without NME or
            OBS is still served after the 30 s a connection not introduced had.
  slow-link Beside 42 observers, a test player on a link of 1.2 s round trip (a relay in the test)
            joins; in the game, while a silent connection waits for the kept slot, the departed power's
            player on a 1.2 s link is back within 10 s, the test player on a 1.5 s link within 12 s,
            each at its first try.
  nme-obs-one, nme-obs-many
            49 connections that name themselves, then ask to observe and accept the map, each reopened
            when closed, from one address or from 49: seven real test players join and the game starts
            within 45 s.
  backlog   In the game, beside 42 observers, silent connections keep the listen backlog full, each
            reopened as soon as it is closed: 30 from one address that send nothing, then 150 from 50
            that send their IM and nothing more. Behind each, the departed power's player (raw, then
            the test player) is back within 15 s and the game goes on.
  speakers  In the game, a full house (six players, 42 observers, the slot kept for a departed power),
            and speakers that each send IM and NME at once and reconnect when closed: 8 from one
            address, 12 from 12, 100 from one, 300 from 300. Behind each, the departed power's player (raw, then the
            test player) is back within 10 s and the next turn is played.
  full-house
            Seven ready players and 42 observers with the map, in the game: a 50th connection gets no
            RM and is closed within 1 s.
  askers-one, askers-many
            Before the game, 49 connections from one address or from 49 each send IM, NME and 4,000
            MDF with a small receive buffer, never read and reconnect when closed: seven test players
            join and the game starts within 15 s.

The figures are printed and written to figures.json. Exit status 0 passed, 1 failed, 77 a tool is
missing (skipped).
"""

import os
import select
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import hostile_clients as hostile  # noqa: E402

harness = hostile.harness
Failure = harness.Failure
log = harness.log
wait_until = harness.wait_until
FM = harness.FM
DM = harness.DM

MOVEMENT_SECONDS = 60
# A real test player gets its slot, or its power back, this long after it first tries.
SLOT_SECONDS = 40
KEPT_SLOT_SECONDS = 60
# A silent connection not under pressure was closed this long after its handshake before.
INTRODUCTION_SECONDS = 30
GUESS_SECONDS = 120
GUESSERS = 256
GUESSING_AT_ONCE = 24
GUESSES_PER_WORKER_SECOND = 10
RECLAIM_AFTER_GUESSING_SECONDS = 60
MEMORY_ADDRESSES = 30_000
MEMORY_WARM_UP = 2_000
MEMORY_BOUND_MIB = 1
# A full house with nobody waiting: a player that accepts the map this long after its NME.
SLOW_ACCEPTER_SECONDS = 6
# Slow links (round trips of the relay in the test): a player joining, a departed power's player
# reclaiming raw and as the test player, and the bounds on each; each gets in at its first try.
JOIN_RTT_SECONDS = 1.2
SLOW_LINK_JOIN_SECONDS = 10
RECLAIM_RTT_SECONDS = 1.2
RAW_RECLAIM_SECONDS = 10
BOT_RECLAIM_RTT_SECONDS = 1.5
BOT_RECLAIM_SECONDS = 12
# Beside connections that name themselves and then ask to observe, the game starts this long after
# seven test players first try.
NME_OBS_START_SECONDS = 45
# Behind a listen backlog kept full of silent connections, a departed power's player is back this
# long after its first try (one stuck behind them in first-in-first-out order needs minutes).
BACKLOG_RECLAIM_SECONDS = 15
# Speakers ahead of a departed power's player (addresses, connections), and how soon it is back.
SPEAKER_ATTACKS = (("one address", 1, 8), ("12 addresses", 12, 12), ("one address", 1, 100),
                   ("300 addresses", 300, 300))
SPEAKER_RECLAIM_SECONDS = 10
# A 50th connection beside 49 well-behaved clients is closed this soon, with no RM.
FULL_HOUSE_CLOSE_SECONDS = 1
# Askers that never read: their MDF requests each, their receive buffer, and how soon seven test
# players have started the game beside them.
ASKER_REQUESTS = 4000
ASKER_RECEIVE_BUFFER = 4096
ASKERS_START_SECONDS = 15
# Each: its addresses, its connections and what each sends (nothing at all; only the IM).
BACKLOG_ATTACKS = (("one address", 1, 30, b""), ("50 addresses", 50, 150, harness.good_im()))

# The wrong passcodes that cost nothing and the waits after them (server/app/commands/reclaim.h).
IAM_FREE_WRONG_PASSCODES = 2
IAM_LONGEST_WAIT_SECONDS = 32


def loopback(a, b, c):
    return f"127.{a}.{b}.{c}"


def fresh_addresses(a):
    """Addresses in 127.a.0.0/16 never used before, one after another."""
    n = 0
    while True:
        n += 1
        yield loopback(a, (n >> 8) & 0xFF, n & 0xFF or 1)


class Holder(hostile.SlotHolder):
    """An attacker that keeps count connections open, each from the next of sources and opened with
    first_bytes, and opens another as soon as the server closes one. Counts what the server closed."""

    def __init__(self, sources, target, first_bytes, count):
        super().__init__(sources, target[0], target[1], None, count, first_bytes=first_bytes)


def cycling(addresses):
    while True:
        yield from addresses


def set_up(args, workdir, processes, server_admin=False):
    return hostile.set_up(args, workdir, processes, {"movement": MOVEMENT_SECONDS}, server_admin=server_admin)


def raw_players(client, count=harness.PLAYERS):
    players = []
    for n in range(1, count + 1):
        p = client(f"player{n}")
        p.join_player(f"Player{n}")
        players.append(p)
    return players


def depart(game, players, witness, alive):
    """The last raw player leaves a running game: its power and passcode."""
    wait_until("the game to start", lambda: alive() and all(p.first("HLO") for p in players), 60, step=0.2)
    victim = players[-1]
    power, passcode = victim.first("HLO")[1][0], int(victim.first("HLO")[2][0])
    victim.leave()
    wait_until(f"CCD ( {power} )", lambda: alive() and ["CCD", [power]] in witness.snapshot(), 60, step=0.2)
    return power, passcode


def reclaimer(game, address, port, name, power, passcode):
    return hostile.start_bot_retrier(game, address, port, name,
                                     ["--name", name, "--reconnect-with-passcode", power, str(passcode)],
                                     ">> YES ( IAM")


def observer_bot(game, address, port, name):
    return hostile.start_bot_retrier(game, address, port, name, ["--name", name, "--observer"], ">> YES ( OBS )")


def player_bot(game, address, port, name, seed):
    return hostile.start_bot_retrier(game, address, port, name, ["--name", name, "--seed", str(seed)],
                                     ">> YES ( NME")


def joined_within(retrier, what, bound, figures, key, first_try=False):
    """The retrier is in within bound seconds of its first try (at its first try: nothing closed it)."""
    took = retrier.wait(bound)
    figures[key] = round(took, 1)
    if took > bound or (first_try and retrier.tries > 1):
        raise Failure(f"{what}: in only {took:.1f} s after the first try ({retrier.tries} tries)")
    log(f"{what}: in {took:.1f} s after the first try ({retrier.tries} tries)")


def stop_bot(retrier):
    if retrier.proc is not None and retrier.proc.poll() is None:
        retrier.proc.terminate()
        retrier.proc.wait(timeout=10)


# ---------------------------------------------------------------------------------------------------

def burst_round(address, port, names, kinds):
    """Clients of the given kinds ("NME" or "OBS") from one address start at the same instant: each
    connects, sends IM and, as soon as the RM comes, NME or OBS (an observer accepts the map); it
    leaves once it has its YES and MAP.
    The clients the server closed before that, with what they got."""
    barrier = threading.Barrier(len(kinds))
    results = [None] * len(kinds)

    def one(i, kind):
        tokens = harness.Tokens(names)
        try:
            barrier.wait(timeout=30)
            conn = harness.RawConnection(address, port, timeout=30)
            conn.send(harness.good_im())
            got = conn.read_message(timeout=30)
            if got is None or got[0] != harness.RM:
                results[i] = f"no RM: {got}"
                return
            tokens.add_rm(got[1])
            if kind == "NME":
                conn.send(harness.dm(hostile.encode(tokens, "NME", [f"'Burst{i}'"], ["'v'"])))
            else:
                conn.send(harness.dm(hostile.encode(tokens, "OBS")))
            seen = []
            while not ("YES" in seen and "MAP" in seen):
                got = conn.read_message(timeout=30)
                if got is None or got[0] == FM:
                    results[i] = f"closed after {seen}"
                    return
                if got[0] == DM:
                    body = got[1]
                    raw = list(int.from_bytes(body[k:k + 2], "big") for k in range(0, len(body), 2))
                    head = tokens.decode(raw)
                    seen.append(head[0])
                    # An observer accepts the map at once, as a well-behaved one does (a player's
                    # acceptance would start the game).
                    if head[0] == "MAP" and kind == "OBS":
                        conn.send(harness.dm([tokens["YES"], hostile.OPEN] + raw + [hostile.CLOSE]))
            results[i] = "ok"
            conn.sock.shutdown(socket.SHUT_WR)
            conn.closed_by_server(timeout=30)
            conn.close()
        except (OSError, Failure, threading.BrokenBarrierError) as e:
            results[i] = f"failed: {e}"

    threads = [threading.Thread(target=one, args=(i, k), daemon=True) for i, k in enumerate(kinds)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    return [(i, r) for i, r in enumerate(results) if r != "ok"]


def run_burst(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes)
    alive = game.server_alive
    # Each round's clients wait for the server to close their ends: the library reports those closes
    # before it gives their slots to the next round.
    rounds = ((10, ["NME"] * 3 + ["OBS"] * 7, args.rounds_of_10),
              (harness.MAX_CONNECTIONS, ["NME"] * harness.PLAYERS + ["OBS"] * (harness.MAX_CONNECTIONS - harness.PLAYERS),
               args.rounds_of_49))
    for size, kinds, count in rounds:
        lost = 0
        for n in range(count):
            failed = burst_round(address, port, names, kinds)
            if not alive():
                raise Failure("the server ended during the bursts")
            if failed:
                lost += 1
                log(f"round {n + 1} of {size} clients: {failed[:4]}")
        figures[f"rounds_of_{size}_with_a_client_closed"] = f"{lost} of {count}"
        if lost:
            raise Failure(f"in {lost} of {count} rounds of {size} clients on one address one or more was closed")
        log(f"{count} rounds of {size} clients on one address: nobody closed")
    refused = [line for line in hostile.error_lines(game.data) if b"closed" in line]
    if refused:
        raise Failure(f"error lines of closed connections: {refused[:3]}")


def run_silent(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes)
    alive = game.server_alive
    witness = client("witness")
    witness.join_observer()
    im = harness.good_im()

    # Before the game: 16 silent connections from 2 addresses, then 20 from 20, then every slot from a
    # fresh address each.
    for label, sources, count, key in (
            ("2 addresses", cycling([loopback(0, 2, 1), loopback(0, 2, 2)]), 16, "2_addresses"),
            ("20 addresses", cycling([loopback(0, 3, n) for n in range(1, 21)]), 20, "20_addresses"),
            ("a fresh address each", fresh_addresses(3), harness.MAX_CONNECTIONS, "fresh_addresses")):
        silent = Holder(sources, (address, port), im, count)
        wait_until("the silent connections to be open", lambda: alive() and silent.opened >= count, 30)
        bot = observer_bot(game, address, port, f"observer-{key}")
        joined_within(bot, f"a real test player beside {count} silent connections from {label}", SLOT_SECONDS,
                      figures, f"observer_slot_seconds_beside_silent_from_{key}")
        figures[f"silent_from_{key}_closed_by_server"] = silent.closed_by_server
        stop_bot(bot)
        silent.finish()

    # In the game: the departed power's player beside them.
    players = raw_players(client)
    power, passcode = depart(game, players, witness, alive)
    for label, sources, count in (("2 addresses", [loopback(0, 6, 1), loopback(0, 6, 2)], 16),
                                  ("20 addresses", [loopback(0, 7, n) for n in range(1, 21)], 20)):
        silent = Holder(cycling(sources), (address, port), im, count)
        wait_until("the silent connections to be open", lambda: alive() and silent.opened >= count, 30)
        rightful = reclaimer(game, address, port, f"Rightful{len(sources)}", power, passcode)
        joined_within(rightful, f"the departed power's player beside {count} silent connections from {label}",
                      SLOT_SECONDS, figures, f"reclaim_seconds_beside_silent_from_{len(sources)}_addresses")
        silent.finish()
        stop_bot(rightful)
        departures = 2 if len(sources) == 2 else 3
        wait_until(f"CCD ( {power} ) again", lambda: alive() and witness.count("CCD") >= departures, 60, step=0.2)


def run_never_ready(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes)
    alive = game.server_alive
    # 49 connections that name themselves and never accept the map, each reopened when closed, from one
    # address and then each from a fresh one: a real test player joins.
    nme = harness.good_im() + harness.dm(hostile.encode(harness.Tokens(names), "NME", ["'Squatter'"], ["'v'"]))
    for label, sources, key in (("one address", cycling([loopback(0, 4, 1)]), "one_address"),
                                ("49 addresses", fresh_addresses(4), "fresh_addresses")):
        squatters = Holder(sources, (address, port), nme, harness.MAX_CONNECTIONS)
        wait_until("the squatters to hold the slots",
                   lambda: alive() and squatters.opened >= harness.MAX_CONNECTIONS, 30)
        joiner = player_bot(game, address, port, f"Joiner-{key}", 11)
        joined_within(joiner, f"a real test player beside 49 players named but never ready from {label}",
                      SLOT_SECONDS, figures, f"player_slot_seconds_beside_named_never_ready_from_{key}")
        figures[f"named_never_ready_from_{key}_closed_by_server"] = squatters.closed_by_server
        stop_bot(joiner)
        squatters.finish()


def map_tokens(witness):
    """The tokens of the MAP message the witness was sent, as they came: what YES ( MAP ... ) sends back."""
    with witness.lock:
        return next(r for r, m in zip(witness.raw, witness.messages) if m and m[0] == "MAP")


def run_late(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes)
    alive = game.server_alive
    witness = client("witness")
    witness.join_observer()
    players = raw_players(client)
    wait_until("the game to start", lambda: alive() and all(p.first("HLO") for p in players), 60, step=0.2)
    # A late client whose NME is refused and that asks NOW, and a watcher that accepts the map without
    # NME or OBS, watched beyond the 30 s a silent connection had.
    late = client("late client", source=loopback(0, 5, 1))
    late_since = time.monotonic()
    late.send("NME", ["'Late'"], ["'v'"])
    watcher = client("watcher", source=loopback(0, 5, 2))
    map_raw = map_tokens(witness)
    watcher.send_tokens([watcher.tokens["YES"], hostile.OPEN] + map_raw + [hostile.CLOSE])
    wait_until("the time a silent connection had", lambda: time.monotonic() > late_since + INTRODUCTION_SECONDS + 3,
               INTRODUCTION_SECONDS + 10, step=0.5)
    for c in (late, watcher):
        still_served(c)
    if not watcher.first("HLO") or not late.first("NOW"):
        raise Failure(f"the watcher got no HLO ({watcher.first('HLO')}) or the late client no NOW")
    figures["late_client_and_watcher_served_after_seconds"] = round(time.monotonic() - late_since, 1)
    log(f"the late client and the watcher are served {figures['late_client_and_watcher_served_after_seconds']} s "
        "after their handshakes")


def run_kept(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes)
    alive = game.server_alive
    witness = client("witness")
    witness.join_observer()
    players = raw_players(client)
    power, passcode = depart(game, players, witness, alive)
    tokens = harness.Tokens(names)
    map_raw = map_tokens(witness)
    # Each looping connection asks to observe and accepts the map: those in the free slots stay as
    # observers that keep their slots; those in the slot kept for the departed power are refused.
    observe = (harness.good_im() + harness.dm(hostile.encode(tokens, "OBS"))
               + harness.dm([tokens["YES"], hostile.OPEN] + map_raw + [hostile.CLOSE]))
    looper = Holder(fresh_addresses(8), (address, port), observe, args.looper_connections)
    wait_until("the observers to fill the free slots",
               lambda: alive() and looper.opened >= harness.MAX_CONNECTIONS - len(players) - 1, 60)
    rightful = reclaimer(game, address, port, "Rightful", power, passcode)
    joined_within(rightful, "the departed power's player beside fresh addresses looping on its slot",
                  KEPT_SLOT_SECONDS, figures, "reclaim_seconds_beside_fresh_address_looper")
    figures["looper_connections_opened"] = looper.opened
    # The player leaves again; now the looping connections on its slot say nothing at all, beside the
    # observers in every other slot.
    stop_bot(rightful)
    wait_until(f"CCD ( {power} ) again", lambda: alive() and witness.count("CCD") >= 2, 60, step=0.2)
    looper.first_bytes = harness.good_im()
    rightful = reclaimer(game, address, port, "Rightful2", power, passcode)
    joined_within(rightful, "the departed power's player beside silent fresh addresses looping on its slot",
                  KEPT_SLOT_SECONDS, figures, "reclaim_seconds_beside_silent_fresh_address_looper")
    figures["looper_connections_opened_in_all"] = looper.opened
    looper.finish()


class DelayingRelay(hostile.Relay):
    """A slow link that carries each connection to the server from source, holding each direction's
    bytes for half the round trip before it forwards them (so a message and its answer take rtt seconds
    more than on loopback). The kernel's own round trip stays loopback's."""

    def __init__(self, source, address, port, rtt):
        self.source, self.delay = source, rtt / 2
        super().__init__(address, port)

    def _upstream_socket(self):
        up = super()._upstream_socket()
        up.bind((self.source, 0))
        return up

    def _carry(self, down, up):
        for sock in (down, up):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for src, dst in ((down, up), (up, down)):
            held = []
            ready = threading.Condition()
            threading.Thread(target=self._take, args=(src, held, ready), daemon=True).start()
            threading.Thread(target=self._give, args=(dst, held, ready), daemon=True).start()

    def _take(self, src, held, ready):
        while True:
            try:
                chunk = src.recv(65536)
            except OSError:
                chunk = b""
            with ready:
                held.append((time.monotonic() + self.delay, chunk))
                ready.notify()
            if not chunk:
                return

    def _give(self, dst, held, ready):
        while True:
            with ready:
                while not held:
                    ready.wait()
                due, chunk = held.pop(0)
            # The link's own delay: the bytes are due then, whatever the test waits for.
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                if not chunk:
                    dst.shutdown(socket.SHUT_WR)
                    return
                dst.sendall(chunk)
            except OSError:
                return


def full_house_observers(client, count, first=0):
    """count raw observers that accept the map, each from an address of its own."""
    observers = []
    for n in range(first, first + count):
        o = client(f"observer{n}", source=loopback(0, 11, n + 1))
        o.join_observer()
        observers.append(o)
    return observers


def still_served(c):
    """The client is still served: its NOW is answered, nothing closed it."""
    try:
        c.send("NOW")
        c.synced()
    except OSError as e:
        raise Failure(f"the {c.name} was closed ({e}): {c.snapshot()[-3:]}")
    if c.first("(final message)") or c.closed.is_set():
        raise Failure(f"the {c.name} was closed: {c.snapshot()[-3:]}")


def run_slow_accepter(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes)
    alive = game.server_alive
    # A full house, nobody waiting: 42 observers, six players and a seventh that accepts the map six
    # seconds after its NME (a slow machine, a person clicking). It gets its power.
    full_house_observers(client, harness.MAX_CONNECTIONS - harness.PLAYERS)
    players = raw_players(client, harness.PLAYERS - 1)
    slow = client("slow accepter", source=loopback(0, 12, 1))
    named = time.monotonic()
    slow.send("NME", ["'Slow'"], ["'v'"])
    wait_until("the slow accepter's MAP", lambda: slow.first("MAP") or slow.closed.is_set(), 30)
    wait_until("the slow accepter's time to think",
               lambda: slow.closed.is_set() or time.monotonic() > named + SLOW_ACCEPTER_SECONDS, 30, step=0.1)
    if slow.closed.is_set() or slow.first("(final message)"):
        raise Failure(f"the slow accepter was closed {time.monotonic() - named:.1f} s after its NME, nobody "
                      f"waiting: {hostile.lines_starting(game.data, b'Connection ')[-2:]}")
    slow.accept_map()
    wait_until("the game to start", lambda: alive() and slow.first("HLO") or slow.closed.is_set(), 30, step=0.2)
    if not slow.first("HLO") or not all(p.first("HLO") for p in players):
        raise Failure(f"the game did not start: the slow accepter got {slow.snapshot()[-3:]}")
    figures["slow_accepter_seconds_after_nme"] = round(time.monotonic() - named, 1)
    log(f"the slow accepter beside 42 observers accepted the map {SLOW_ACCEPTER_SECONDS} s after its NME and got "
        f"its power ({figures['slow_accepter_seconds_after_nme']} s)")


def run_watcher(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes)
    alive = game.server_alive
    # A full house in the game, nobody waiting: seven players, 41 observers and a watcher that accepted
    # the map without NME or OBS, watched beyond the 30 s a connection not introduced had.
    observers = full_house_observers(client, harness.MAX_CONNECTIONS - harness.PLAYERS - 1)
    players = raw_players(client)
    wait_until("the game to start", lambda: alive() and all(p.first("HLO") for p in players), 60, step=0.2)
    watcher = client("watcher", source=loopback(0, 12, 2))
    since = time.monotonic()
    watcher.send_tokens([watcher.tokens["YES"], hostile.OPEN] + map_tokens(observers[0]) + [hostile.CLOSE])
    wait_until("the watcher's HLO", lambda: watcher.first("HLO") or watcher.closed.is_set(), 30)
    wait_until("the time a connection not introduced had",
               lambda: watcher.closed.is_set() or time.monotonic() > since + INTRODUCTION_SECONDS + 3,
               INTRODUCTION_SECONDS + 10, step=0.5)
    still_served(watcher)
    figures["watcher_in_a_full_house_served_after_seconds"] = round(time.monotonic() - since, 1)
    log(f"the watcher in a full house is served {figures['watcher_in_a_full_house_served_after_seconds']} s "
        "after it accepted the map")


def raw_reclaim_through(relay, names, power, passcode, bound, host="127.0.0.1"):
    """A raw player on the relay's link (or any listener's port on host) takes the power back with IAM,
    trying again whenever it is closed: the seconds from its first try, and its tries; the connection
    it holds the power on."""
    started = time.monotonic()
    tries = 0
    while time.monotonic() < started + bound + 20:
        tries += 1
        tokens = harness.Tokens(names)
        try:
            conn = harness.RawConnection(host, relay.port, timeout=30)
            conn.send(harness.good_im())
            got = conn.read_message(timeout=35)
            if got is None or got[0] != harness.RM:
                conn.close()
                continue
            tokens.add_rm(got[1])
            conn.send(harness.dm(hostile.encode(tokens, "IAM", [power], [passcode])))
            while True:
                got = conn.read_message(timeout=30)
                if got is None or got[0] == FM:
                    break
                if got[0] == DM:
                    body = got[1]
                    head = tokens.decode([int.from_bytes(body[k:k + 2], "big") for k in range(0, len(body), 2)])
                    if head[:1] == ["YES"]:
                        return time.monotonic() - started, tries, conn
                    if head[:1] == ["REJ"]:
                        break
            conn.close()
        except (OSError, Failure):
            pass
    return time.monotonic() - started, tries, None


def run_slow_link(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes)
    alive = game.server_alive
    observers = full_house_observers(client, harness.MAX_CONNECTIONS - harness.PLAYERS)
    witness = observers[0]
    players = raw_players(client, harness.PLAYERS - 1)
    # The seventh, a test player on a link of 1.2 s round trip, takes the last slot and its power.
    relays = []
    relay = DelayingRelay(loopback(0, 13, 1), address, port, JOIN_RTT_SECONDS)
    relays.append(relay)
    joiner = player_bot(game, "127.0.0.1", relay.port, "SlowLink", 13)
    joined_within(joiner, f"a test player on a {JOIN_RTT_SECONDS} s round trip beside 42 observers",
                  SLOW_LINK_JOIN_SECONDS, figures, "slow_link_player_join_seconds", first_try=True)
    wait_until("the game to start", lambda: alive() and all(p.first("HLO") for p in players), 60, step=0.2)
    wait_until("the slow-link player's power", lambda: alive() and harness.lines_with(
        joiner.path, " >> HLO") > 0, 60, step=0.2)
    # In the game, a departed power's player on a slow link while a connection waits for its slot: an
    # attacker on one address keeps a silent connection open, opening the next as soon as it is closed.
    power, passcode = depart(game, players, witness, alive)
    silent = Holder(cycling([loopback(0, 13, 9)]), (address, port), harness.good_im(), 1)
    wait_until("the silent connection to be open", lambda: alive() and silent.opened >= 1, 30)
    relay = DelayingRelay(loopback(0, 13, 2), address, port, RECLAIM_RTT_SECONDS)
    relays.append(relay)
    took, tries, conn = raw_reclaim_through(relay, names, power, passcode, RAW_RECLAIM_SECONDS)
    figures["raw_reclaim_seconds_on_slow_link"] = round(took, 1)
    figures["raw_reclaim_tries_on_slow_link"] = tries
    if conn is None or took > RAW_RECLAIM_SECONDS or tries > 1:
        raise Failure(f"the departed power's player on a {RECLAIM_RTT_SECONDS} s round trip was not back within "
                      f"{RAW_RECLAIM_SECONDS} s ({took:.1f} s, {tries} tries): "
                      f"{hostile.lines_starting(game.data, b'Connection ')[-2:]}")
    log(f"the departed power's player on a {RECLAIM_RTT_SECONDS} s round trip, a connection waiting: back in "
        f"{took:.1f} s ({tries} tries)")
    # It leaves again; the test player on a link of 1.5 s takes the power back.
    conn.sock.shutdown(socket.SHUT_WR)
    conn.closed_by_server(timeout=30)
    conn.close()
    wait_until(f"CCD ( {power} ) again", lambda: alive() and witness.count("CCD") >= 2, 60, step=0.2)
    relay = DelayingRelay(loopback(0, 13, 3), address, port, BOT_RECLAIM_RTT_SECONDS)
    relays.append(relay)
    rightful = reclaimer(game, "127.0.0.1", relay.port, "SlowRightful", power, passcode)
    joined_within(rightful, f"the test player on a {BOT_RECLAIM_RTT_SECONDS} s round trip, a connection waiting",
                  BOT_RECLAIM_SECONDS, figures, "bot_reclaim_seconds_on_slow_link", first_try=True)
    figures["silent_connections_closed_by_server"] = silent.closed_by_server
    silent.finish()
    stop_bot(rightful)
    stop_bot(joiner)
    for r in relays:
        r.close()


class Listener:
    """The server's own port, where raw_reclaim_through takes a relay's."""

    def __init__(self, port):
        self.port = port


def departed_in_full_house(args, workdir, processes):
    """A full house of observers and raw players, one of whose powers has departed: the game, the tokens'
    names, the server's address and port, the witness observer and the departed power's passcode."""
    game, names, address, port, client, clients = set_up(args, workdir, processes)
    observers = full_house_observers(client, harness.MAX_CONNECTIONS - harness.PLAYERS)
    witness = observers[0]
    power, passcode = depart(game, raw_players(client), witness, game.server_alive)
    return game, names, address, port, witness, (power, passcode)


def run_backlog(args, workdir, processes, figures):
    game, names, address, port, witness, (power, passcode) = departed_in_full_house(args, workdir, processes)
    alive = game.server_alive
    departures = 1
    for n, (label, addresses, count, first_bytes) in enumerate(BACKLOG_ATTACKS):
        key = label.replace(" ", "_")
        silent = Holder(cycling([loopback(0, 15 + n, a) for a in range(1, addresses + 1)]), (address, port),
                        first_bytes, count)
        wait_until(f"the {count} silent connections to be open", lambda: alive() and silent.opened >= count, 60)
        departures = back_behind(game, names, (address, port), witness, (power, passcode), silent,
                                 f"{count} silent connections from {label}", f"silent_from_{key}",
                                 BACKLOG_RECLAIM_SECONDS, f"Backlog{n}", figures, departures)


def back_behind(game, names, target, witness, claim, attacker, what, behind, bound, bot_name, figures, departures):
    """Behind the attacker, the departed power's player (raw on an address of its own, then the test
    player) is back within bound seconds each and the next turn is played; then the attacker stops and
    the test player leaves. The departures counted so far."""
    alive = game.server_alive
    (address, port), (power, passcode) = target, claim
    took, tries, conn = raw_reclaim_through(Listener(port), names, power, passcode, bound, host=address)
    figures[f"raw_reclaim_seconds_behind_{behind}"] = round(took, 1)
    figures[f"raw_reclaim_tries_behind_{behind}"] = tries
    if conn is None or took > bound:
        raise Failure(f"the departed power's player behind {what} was not back within {bound} s ({took:.1f} s, "
                      f"{tries} tries)")
    log(f"the departed power's player behind {what}: back in {took:.1f} s ({tries} tries)")
    still_served(witness)
    conn.sock.shutdown(socket.SHUT_WR)
    conn.closed_by_server(timeout=30)
    conn.close()
    departures += 1
    wait_until(f"CCD ( {power} ) again", lambda: alive() and witness.count("CCD") >= departures, 60, step=0.2)
    rightful = reclaimer(game, address, port, bot_name, power, passcode)
    joined_within(rightful, f"the test player behind {what}", bound, figures, f"bot_reclaim_seconds_behind_{behind}")
    still_served(witness)
    # The game goes on: the next turn comes with the power's orders in.
    turns = witness.count("NOW")
    wait_until("the next turn", lambda: alive() and witness.count("NOW") > turns, MOVEMENT_SECONDS + 30, step=0.2)
    figures[f"{behind}_opened"] = attacker.opened
    attacker.finish()
    stop_bot(rightful)
    departures += 1
    wait_until(f"CCD ( {power} ) again", lambda: alive() and witness.count("CCD") >= departures, 60, step=0.2)
    return departures


def seven_players_start(game, address, port, first_seed, bound):
    """Seven real test players try to join: the seconds until the last has its power, and the players."""
    alive = game.server_alive
    started = time.monotonic()
    bots = [hostile.start_bot_retrier(game, address, port, f"Joiner{n}", ["--name", f"Joiner{n}", "--seed",
                                                                           str(first_seed + n)], ">> HLO")
            for n in range(harness.PLAYERS)]
    # Every retrier is polled each time (each starts its next try when its last one ended).
    wait_until("the seven test players' powers", lambda: alive() and all([b.poll() for b in bots]), bound,
               step=0.25)
    return max(b.done_at for b in bots) - started, bots


def nme_obs_holders(sources, key):
    """Connections that name themselves, then ask to observe and accept the map, before the game; seven
    real test players then join and the game starts."""

    def run(args, workdir, processes, figures):
        game, names, address, port, client, clients = set_up(args, workdir, processes)
        alive = game.server_alive
        tokens = harness.Tokens(names)
        first = (harness.good_im() + harness.dm(hostile.encode(tokens, "NME", ["'Holder'"], ["'v'"]))
                 + harness.dm(hostile.encode(tokens, "OBS"))
                 + harness.dm(hostile.encode(tokens, "YES", ["MAP", ["'STANDARD'"]])))
        holders = Holder(sources(), (address, port), first, harness.MAX_CONNECTIONS)
        wait_until("the holders to hold the slots", lambda: alive() and holders.opened >= harness.MAX_CONNECTIONS, 30)
        took, bots = seven_players_start(game, address, port, 20, NME_OBS_START_SECONDS + 30)
        figures[f"game_start_seconds_beside_nme_obs_holders_from_{key}"] = round(took, 1)
        figures[f"nme_obs_holders_from_{key}_closed_by_server"] = holders.closed_by_server
        if took > NME_OBS_START_SECONDS:
            raise Failure(f"the game started only {took:.1f} s after seven test players first tried beside the "
                          f"NME-then-OBS holders from {key.replace('_', ' ')}")
        log(f"beside 49 NME-then-OBS holders from {key.replace('_', ' ')}, seven test players joined and the game "
            f"started in {took:.1f} s")
        holders.finish()
        for b in bots:
            stop_bot(b)

    return run


def run_speakers(args, workdir, processes, figures):
    game, names, address, port, witness, (power, passcode) = departed_in_full_house(args, workdir, processes)
    alive = game.server_alive
    tokens = harness.Tokens(names)
    speak = harness.good_im() + harness.dm(hostile.encode(tokens, "NME", ["'Speaker'"], ["'v'"]))
    departures = 1
    for n, (label, addresses, count) in enumerate(SPEAKER_ATTACKS):
        key = f"{count}_from_{label.replace(' ', '_')}"
        sources = [loopback(0, 16 + 2 * n + a // 250, a % 250 + 1) for a in range(addresses)]
        speakers = Holder(cycling(sources), (address, port), speak, count)
        wait_until(f"the {count} speakers to be open", lambda: alive() and speakers.opened >= count, 60)
        departures = back_behind(game, names, (address, port), witness, (power, passcode), speakers,
                                 f"{count} speakers from {label}", f"speakers_{key}", SPEAKER_RECLAIM_SECONDS,
                                 f"Speakers{n}", figures, departures)


def run_full_house(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes)
    alive = game.server_alive
    observers = full_house_observers(client, harness.MAX_CONNECTIONS - harness.PLAYERS)
    players = raw_players(client)
    wait_until("the game to start", lambda: alive() and all(p.first("HLO") for p in players), 60, step=0.2)
    worst = 0.0
    for n in range(args.late_connections):
        late = hostile.SourcedConnection(loopback(0, 19, n % 200 + 1), address, port, timeout=10)
        started = time.monotonic()
        late.send(harness.good_im())
        try:
            got = late.read_message(timeout=10)
        except (OSError, Failure):
            got = None
        took = time.monotonic() - started
        late.close()
        if got is not None:
            raise Failure(f"the 50th connection beside 49 well-behaved clients got {got[0]} instead of a close")
        worst = max(worst, took)
    figures["full_house_close_seconds_at_most"] = round(worst, 3)
    if worst > FULL_HOUSE_CLOSE_SECONDS:
        raise Failure(f"the 50th connection was closed only {worst:.2f} s after its IM")
    for c in observers[:3] + players[:2]:
        still_served(c)
    log(f"{args.late_connections} connections beside 49 well-behaved clients: no RM, closed within {worst:.3f} s")


class NonReader:
    """count connections from sources that each send first_bytes with a small receive buffer and never
    read; each is opened again as soon as the server has closed it (seen without reading)."""

    def __init__(self, sources, address, port, first_bytes, count):
        self.sources, self.address, self.port, self.count = sources, address, port, count
        self.first_bytes = first_bytes
        self.conns = {}
        self.opened = self.closed_by_server = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, ASKER_RECEIVE_BUFFER)
            sock.bind((next(self.sources), 0))
            sock.settimeout(2)
            sock.connect((self.address, self.port))
            sock.setblocking(False)
        except OSError:
            sock.close()
            return False
        self.conns[sock.fileno()] = [sock, memoryview(self.first_bytes)]
        self.opened += 1
        return sock.fileno()

    def _run(self):
        poller = select.poll()
        while not self.stop.is_set():
            while len(self.conns) < self.count and not self.stop.is_set():
                fd = self._open()
                if not fd:
                    time.sleep(0.05)
                    break
                poller.register(fd, select.POLLRDHUP | select.POLLOUT)
            for fd, ev in poller.poll(50):
                sock, left = self.conns[fd]
                if ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                    poller.unregister(fd)
                    sock.close()
                    del self.conns[fd]
                    self.closed_by_server += 1
                    continue
                if ev & select.POLLOUT and left:
                    try:
                        sent = sock.send(left)
                    except OSError:
                        sent = 0
                    self.conns[fd][1] = left = left[sent:]
                if not left:
                    poller.modify(fd, select.POLLRDHUP)
        for sock, _ in self.conns.values():
            sock.close()

    def finish(self):
        self.stop.set()
        self.thread.join(timeout=30)


def non_reading_askers(sources, key):
    """49 connections that name themselves and ask for the map's definition 4,000 times and never read,
    before the game; seven real test players then join and the game starts."""

    def run(args, workdir, processes, figures):
        game, names, address, port, client, clients = set_up(args, workdir, processes)
        alive = game.server_alive
        tokens = harness.Tokens(names)
        first = (harness.good_im() + harness.dm(hostile.encode(tokens, "NME", ["'Asker'"], ["'v'"]))
                 + harness.dm(hostile.encode(tokens, "MDF")) * ASKER_REQUESTS)
        askers = NonReader(sources(), address, port, first, harness.MAX_CONNECTIONS)
        wait_until("the askers to hold the slots", lambda: alive() and askers.opened >= harness.MAX_CONNECTIONS, 30)
        rss_before = harness.rss_kib(game.server.pid)
        took, bots = seven_players_start(game, address, port, 40, ASKERS_START_SECONDS + 45)
        figures[f"game_start_seconds_beside_non_reading_askers_from_{key}"] = round(took, 1)
        figures[f"non_reading_askers_from_{key}_closed_by_server"] = askers.closed_by_server
        figures[f"rss_growth_mib_beside_non_reading_askers_from_{key}"] = round(
            (harness.rss_kib(game.server.pid) - rss_before) / 1024, 1)
        if took > ASKERS_START_SECONDS:
            raise Failure(f"the game started only {took:.1f} s after seven test players first tried beside 49 "
                          f"non-reading askers from {key.replace('_', ' ')}")
        log(f"beside 49 non-reading askers from {key.replace('_', ' ')}, seven test players joined and the game "
            f"started in {took:.1f} s")
        askers.finish()
        for b in bots:
            stop_bot(b)

    return run


def one_address_bound(seconds):
    """The most wrong passcodes one address can have looked at in that many seconds: the free ones at
    once, then one each time its wait is over (a second less each, the server's clock counting whole
    seconds)."""
    checked, at, wait = 0, 0.0, 0
    while at <= seconds:
        checked += 1
        if checked > IAM_FREE_WRONG_PASSCODES:
            wait = min(IAM_LONGEST_WAIT_SECONDS, 1 << (checked - IAM_FREE_WRONG_PASSCODES - 1))
            at += max(0, wait - 1)
    return checked


def run_guessing(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes)
    alive = game.server_alive
    data = game.data
    witness = client("witness")
    witness.join_observer()
    players = raw_players(client)
    power, passcode = depart(game, players, witness, alive)
    tokens = harness.Tokens(names)
    sources = cycling([loopback(9, n // 250, n % 250 + 1) for n in range(GUESSERS)])
    lock = threading.Lock()
    counts = {"sent": 0, "answered": 0, "taken": 0, "busy": 0}
    stop = threading.Event()
    # While it is set no worker begins a guess: the count of refusals is taken with none in flight.
    pause = threading.Event()

    def guess(worker):
        n = worker
        next_try = time.monotonic()
        while not stop.is_set():
            if pause.is_set():
                time.sleep(0.05)
                continue
            with lock:
                counts["busy"] += 1
            try:
                # Each worker at most GUESSES_PER_WORKER_SECOND connections a second: every refusal has
                # its error line, or is counted by the summaries of the lines left out.
                time.sleep(max(0.0, next_try - time.monotonic()))
                next_try = time.monotonic() + 1 / GUESSES_PER_WORKER_SECOND
                with lock:
                    source = next(sources)
                wrong = (passcode + 1 + n) % hostile.PASSCODES
                n += GUESSING_AT_ONCE
                try:
                    conn = hostile.SourcedConnection(source, address, port, timeout=10)
                    conn.send(harness.good_im())
                    got = conn.read_message(timeout=10)
                    if got is None or got[0] != harness.RM:
                        conn.close()
                        continue
                    tokens_here = harness.Tokens(names)
                    tokens_here.add_rm(got[1])
                    conn.send(harness.dm(hostile.encode(tokens_here, "IAM", [power], [wrong])))
                    with lock:
                        counts["sent"] += 1
                    while True:
                        got = conn.read_message(timeout=10)
                        if got is None or got[0] == FM:
                            break
                        if got[0] == DM:
                            with lock:
                                counts["answered"] += 1
                            break
                    conn.close()
                except (OSError, Failure):
                    time.sleep(0.05)
            finally:
                with lock:
                    counts["busy"] -= 1

    errors_before = len(hostile.error_lines(data))
    left_out_before = hostile.left_out_lines(data)
    workers = [threading.Thread(target=guess, args=(w,), daemon=True) for w in range(GUESSING_AT_ONCE)]
    started = time.monotonic()
    for w in workers:
        w.start()
    wait_until("the guessing time", lambda: alive() and time.monotonic() > started + args.guess_seconds,
               args.guess_seconds + 10, step=0.5)
    # The guessing pauses while the refusals are counted: none in flight, none after.
    pause.set()
    wait_until("the guesses in flight", lambda: alive() and counts["busy"] == 0, 30, step=0.05)
    with lock:
        sent_by_then = counts["sent"]
    bound = one_address_bound(args.guess_seconds + 5)

    def checked_now():
        refused = [line for line in hostile.error_lines(data)[errors_before:]
                   if line.startswith(f"IAM refused: {power} ".encode())]
        return sent_by_then - len(refused) - (hostile.left_out_lines(data) - left_out_before)

    # Refusals past the addresses' error lines are told by a summary, a minute apart at most.
    try:
        wait_until("the summary of the refusals left out", lambda: alive() and checked_now() <= bound, 75, step=0.5)
    except Failure:
        pass
    checked = checked_now()
    pause.clear()
    figures["guesses_sent_from_256_addresses"] = sent_by_then
    figures["guesses_checked_from_256_addresses"] = checked
    figures["guesses_one_address_could_have_checked"] = bound
    log(f"{sent_by_then} guesses from {GUESSERS} addresses in {args.guess_seconds} s: {checked} checked "
        f"(one address: at most {bound})")
    if checked > bound:
        raise Failure(f"{checked} guesses checked from {GUESSERS} addresses in {args.guess_seconds} s; one address "
                      f"could have {bound}")

    # The player on its own address reclaims at once while the guessing goes on.
    rightful = reclaimer(game, address, port, "Rightful", power, passcode)
    joined_within(rightful, "the player on its own address while others guess", SLOT_SECONDS, figures,
                  "reclaim_seconds_from_own_address_while_guessing")
    stop_bot(rightful)
    wait_until(f"CCD ( {power} ) again", lambda: alive() and witness.count("CCD") >= 2, 60, step=0.2)
    # Guessing for the power again, a while; then it stops, and the player comes from a new address.
    again = time.monotonic()
    wait_until("more guessing", lambda: alive() and time.monotonic() > again + 20, 30, step=0.5)
    stop.set()
    for w in workers:
        w.join(timeout=30)
    stopped = time.monotonic()
    newcomer = client("rightful on a new address", source=loopback(0, 10, 1))
    while True:
        newcomer.send("IAM", [power], [passcode])
        newcomer.synced()
        if any(m[:1] == ["YES"] and m[1][0] == "IAM" for m in newcomer.snapshot()):
            break
        if time.monotonic() > stopped + RECLAIM_AFTER_GUESSING_SECONDS + 10:
            break
        time.sleep(1)
    took = time.monotonic() - stopped
    figures["reclaim_seconds_from_new_address_after_guessing"] = round(took, 1)
    if took > RECLAIM_AFTER_GUESSING_SECONDS:
        raise Failure(f"the player on a new address was back only {took:.1f} s after the guessing stopped")
    log(f"the player on a new address was back {took:.1f} s after the guessing stopped")


def run_memory(args, workdir, processes, figures):
    game, names, address, port, client, clients = set_up(args, workdir, processes, server_admin=True)
    alive = game.server_alive
    pid = game.server.pid
    witness = client("witness")
    witness.join_observer()
    im = harness.good_im()

    def connect_and_close(first, count, workers=8):
        def work(w):
            for n in range(first + w, first + count, workers):
                source = loopback(20 + n // 64000, (n // 250) % 256, n % 250 + 1)
                try:
                    conn = hostile.SourcedConnection(source, address, port, timeout=10)
                    conn.send(im)
                    conn.read_message(timeout=10)
                    conn.sock.shutdown(socket.SHUT_WR)
                    conn.closed_by_server(timeout=10)
                    conn.close()
                except (OSError, Failure):
                    pass
        threads = [threading.Thread(target=work, args=(w,), daemon=True) for w in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=600)
        witness.synced()

    connect_and_close(0, MEMORY_WARM_UP)
    before = harness.rss_kib(pid)
    started = time.monotonic()
    connect_and_close(MEMORY_WARM_UP, MEMORY_ADDRESSES)
    took = time.monotonic() - started
    if not alive():
        raise Failure("the server ended")
    after = harness.rss_kib(pid)
    grown = (after - before) / 1024
    figures["memory_addresses"] = MEMORY_ADDRESSES
    figures["memory_seconds"] = round(took, 1)
    figures["rss_growth_mib_over_addresses"] = round(grown, 2)
    figures["rss_growth_bytes_per_address"] = round((after - before) * 1024 / MEMORY_ADDRESSES)
    log(f"{MEMORY_ADDRESSES} addresses connected and closed in {took:.0f} s: the server grew by {grown:.2f} MiB")
    if grown > MEMORY_BOUND_MIB:
        raise Failure(f"{MEMORY_ADDRESSES} addresses grew the server by {grown:.2f} MiB")


SCENARIOS = {"burst": run_burst, "silent": run_silent, "never-ready": run_never_ready, "late": run_late,
             "kept": run_kept, "guessing": run_guessing, "memory": run_memory,
             "slow-accepter": run_slow_accepter, "watcher": run_watcher, "slow-link": run_slow_link,
             "backlog": run_backlog, "speakers": run_speakers, "full-house": run_full_house,
             "askers-one": non_reading_askers(lambda: cycling([loopback(0, 21, 1)]), "one_address"),
             "askers-many": non_reading_askers(lambda: cycling([loopback(0, 21, n) for n in range(2, 51)]),
                                               "49_addresses"),
             "nme-obs-one": nme_obs_holders(lambda: cycling([loopback(0, 14, 1)]), "one_address"),
             "nme-obs-many": nme_obs_holders(lambda: cycling([loopback(0, 14, n) for n in range(2, 51)]),
                                             "49_addresses")}


def main():
    def add_own(parser):
        parser.add_argument("--no-log-all-messages", dest="log_all_messages", action="store_false",
                            help='untick "Log all Messages", which the setup presets')
        parser.add_argument("--scenario", choices=sorted(SCENARIOS), required=True)
        parser.add_argument("--rounds-of-10", type=int, default=10)
        parser.add_argument("--rounds-of-49", type=int, default=5)
        parser.add_argument("--guess-seconds", type=int, default=GUESS_SECONDS)
        parser.add_argument("--late-connections", type=int, default=20,
                            help="connections that come to the full house one after another")
        parser.add_argument("--looper-connections", type=int, default=harness.MAX_CONNECTIONS,
                            help="connections the kept slot's looping attacker keeps open at once")

    args = harness.parse_kept_run_arguments(__doc__.splitlines()[0], 400, add_own)
    refused = harness.prepare_run(args, harness.KEPT_RUN_PATHS)
    if refused is not None:
        return refused
    return harness.run_kept(args, f"arbitrix-{args.scenario}-", SCENARIOS[args.scenario], "figures.json")


if __name__ == "__main__":
    sys.exit(main())
