#!/usr/bin/env python3
"""A whole game on the real arbitrix program, driven as its operator drives it.

The full game. In a fresh working folder holding a copy of the data files, the driver starts a
virtual X server, starts arbitrix and finds its setup dialog. There it first types a movement
deadline out of range and presses New Game, which must keep the dialog open and log the refusal;
then it ticks the three deadline boxes and types their seconds (long enough never to pass, so that
a turn runs as soon as every power is ready, while each phase still starts its clock), ticks
"Deadline Stops on Disconnection", types a free port over the preset one and presses New Game with
Alt+N. When the server listens it starts one observer and seven arbitrix_bot players, one
connection after the other, on the server's address (the host name's first IPv4 address, as the
server resolves it), the players asking for a draw from a given year on. It photographs the setup
dialog, the status dialog during the game (at Spring 1902, where one player holds until the driver
lets it go on: arbitrix_bot's --hold-at) and the summary dialog at its end, copies the summary's
text to the clipboard and reads it, closes the summary with Enter (its Exit button is the default),
and checks that the server said OFF to every client, that every client and the server exited 0
with nothing else in the server's error log, that the clients' message logs show the game as the
rules have it, and that the summary tells that game.

Four more scenarios run the same program. Operator exit: the operator leaves the status dialog
with its Exit button during a game without deadlines, while one player holds at Spring 1902 (every
client is told OFF and ends, the game so far checked as above). Reclaim: during a game without
deadlines one player's program is killed where it holds at Fall 1901, and
a new one takes the power back with IAM and the passcode of the lost one's HLO (every client is told
CCD and then NOT ( CCD ), the game goes on to its draw, and the summary lists the power under its
first player). Small solo: the operator picks the small variant, and three players and an observer
play it until a power wins (SLO, and the summary's "Solo Declared"). Setup exit: the operator
leaves the setup dialog with Exit (the program ends at once, leaving nothing in its working
folder).

Press: the operator picks press level 10; three players propose peace to another power every
movement phase and accept the proposals they are sent. Every SND must be answered by its YES, every
client must receive exactly the FRM of the press that names its power (the observer none), and the
game must go on to its draw as without press. Partial draw: the operator picks press level 10 and
ticks "Partial Draws Allowed"; from the draw year on every player proposes the draw of Austria, England and France (those
of them still in the game), the server declares it with DRW ( powers ) and the summary tells it.

Every scenario that starts a game checks the line the server prints once it listens. Port taken: New
Game on a port that is taken on the server's address; the status dialog shows with a message box
over it, standard error and the error log tell the address, the port and the reason, and Exit ends
the program with 0. Signals: SIGTERM during a game of seven players and an observer (every client
told OFF, everything ends with 0), SIGHUP while the summary dialog is open, SIGINT in the setup
dialog. Loopback host: the driver runs itself again in a mount namespace where a hosts file of its
own gives the host name 127.0.1.1, as Debian's installer writes it (root only: skipped elsewhere);
the line names that address and says that only this machine can connect, 127.0.0.1 refuses, and
seven players and an observer connecting to 127.0.1.1 play to the draw.

This file holds the scenarios and the checks of what the clients were told; arbitrix_harness.py
beside it starts and drives the programs. Standard library only. Exit status 0 passed, 1 failed, 77 a
tool is missing (skipped). Logs and pictures are left in the artifacts folder for whoever reads a
failure.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # leave no compiled copy of the harness in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from arbitrix_harness import (  # noqa: E402
    DEADLINE_BOXES, LINE, MESSAGE_BOX_TITLE, PARTIAL_DRAWS, PLAYERS, SETUP_TITLE, SKIP,
    ClientLog, Failure, Run, choose_press_level, hold_at, log, parse_message, prepare_run, run_kept,
    same_game, server_address, wait_until)

# Where Debian's installer puts the host name in /etc/hosts.
DEBIAN_HOST_ADDRESS = "127.0.1.1"
# The deadlines the operator sets: long enough never to pass during the test, so that every turn runs
# as soon as all powers are ready, while every phase still starts its clock.
DEADLINES = {"movement": 900, "retreat": 600, "adjustment": 300}
SEASON_DEADLINE = {"SPR": "movement", "FAL": "movement", "SUM": "retreat", "AUT": "retreat", "WIN": "adjustment"}
STANDARD_POWERS = {"AUS", "ENG", "FRA", "GER", "ITA", "RUS", "TUR"}
# The small test variant: three powers and eight supply centres, where random play soon gives a solo.
SMALL_POWERS = {"ARD", "BEX", "COR"}
# The press level the press scenario picks (the second line of levels.txt): proposals of peace.
PRESS_LEVEL = 10
SEASONS = ["SPR", "SUM", "FAL", "AUT", "WIN"]
# The seasons that may follow each season, and whether the year goes on by one.
NEXT_SEASON = {
    "SPR": {("SUM", 0), ("FAL", 0)},
    "SUM": {("FAL", 0)},
    "FAL": {("AUT", 0), ("WIN", 0), ("SPR", 1)},
    "AUT": {("WIN", 0), ("SPR", 1)},
    "WIN": {("SPR", 1)},
}


def turn_of(group):
    season, year = group
    if season not in SEASONS:
        raise Failure(f"no season: {group}")
    return int(year), SEASONS.index(season)


def turn_name(turn):
    return f"{SEASONS[turn[1]]} {turn[0]}"


def check_game(stream, first_turn, draw_year, deadlines, cut_short=False):
    """Checks the broadcast stream of one game against the turn cycle; returns a one-line outcome.
    deadlines: the seconds of each kind of phase that has a deadline. cut_short: the operator ended
    the server during the game, so that it ends without SLO or DRW, after a whole turn."""
    msgs = [parse_message(t) for t in stream]
    if len(msgs) < 2 or msgs[0][0] != "SCO" or msgs[1][0] != "NOW":
        raise Failure(f"the game does not begin with SCO and NOW: {stream[:2]}")
    now = msgs[1]
    turn = turn_of(now[1])
    if turn != first_turn:
        raise Failure(f"the first NOW is of {turn_name(turn)}, not {turn_name(first_turn)}")

    def clock_started(i):
        # A phase with a deadline starts its clock right after its NOW: TME ( seconds ) to all.
        seconds = deadlines.get(SEASON_DEADLINE[SEASONS[turn[1]]])
        has_tme = i < len(msgs) and msgs[i][0] == "TME"
        if seconds is None:
            if has_tme:
                raise Failure(f"{turn_name(turn)} has no deadline, yet {stream[i]} was sent")
            return i
        if not has_tme or msgs[i] != ["TME", [str(seconds)]]:
            raise Failure(f"{turn_name(turn)} began with {stream[i:i + 1]} in place of TME ( {seconds} )")
        return i + 1

    last_sco = msgs[0]
    i = clock_started(2)
    turns = 1
    outcome = None
    while i < len(msgs):
        # One processed turn: its ORDs, an SCO when the centres were counted, SLO on a solo, the NOW.
        units = [g for g in now[2:] if isinstance(g, list)]
        dislodged = [u for u in units if "MRT" in u]
        ords = []
        while i < len(msgs) and msgs[i][0] == "ORD":
            if turn_of(msgs[i][1]) != turn:
                raise Failure(f"an ORD of {msgs[i][1]} during {turn_name(turn)}: {stream[i]}")
            ords.append(msgs[i])
            i += 1
        season = SEASONS[turn[1]]
        if not ords and i < len(msgs) and msgs[i][0] == "DRW":
            # Declared while the turn ran: the game ends before the turn is processed.
            if i != len(msgs) - 1:
                raise Failure(f"messages after the declared draw: {stream[i + 1:]}")
            if turn[0] < draw_year:
                raise Failure(f"a draw declared in {turn[0]}, before any player asked for one")
            outcome = f"draw declared in {turn_name(turn)}"
            break
        if season in ("SPR", "FAL") and len(ords) != len(units):
            raise Failure(f"{turn_name(turn)}: {len(ords)} results for {len(units)} units")
        if season in ("SUM", "AUT") and len(ords) != len(dislodged):
            raise Failure(f"{turn_name(turn)}: {len(ords)} results for {len(dislodged)} dislodged units")
        if season in ("SPR", "FAL"):
            ordered = sorted(" ".join(map(str, o[2][0])) for o in ords)
            on_board = sorted(" ".join(map(str, u[:3])) for u in units)
            if ordered != on_board:
                raise Failure(f"{turn_name(turn)}: the results name other units than the position")
        if i < len(msgs) and msgs[i][0] == "DRW":
            raise Failure(f"a draw declared between the results of {turn_name(turn)} and their NOW")
        counted = None
        if i < len(msgs) and msgs[i][0] == "SCO":
            counted = msgs[i]
            i += 1
        solo = None
        if i < len(msgs) and msgs[i][0] == "SLO":
            solo = msgs[i]
            i += 1
        if i >= len(msgs) or msgs[i][0] != "NOW":
            raise Failure(f"after {turn_name(turn)} no NOW follows: {stream[i:i + 3]}")
        new_turn = turn_of(msgs[i][1])
        step = (SEASONS[new_turn[1]], new_turn[0] - turn[0])
        if step not in NEXT_SEASON[season]:
            raise Failure(f"{turn_name(new_turn)} follows {turn_name(turn)}")
        should_count = SEASONS[new_turn[1]] == "WIN" or (SEASONS[new_turn[1]] == "SPR" and season in ("FAL", "AUT"))
        if should_count and counted is None:
            raise Failure(f"no SCO between {turn_name(turn)} and {turn_name(new_turn)}")
        if not should_count and counted is not None:
            raise Failure(f"an SCO between {turn_name(turn)} and {turn_name(new_turn)}, where no centres are counted")
        if counted is not None:
            last_sco = counted
        now, turn = msgs[i], new_turn
        i += 1
        turns += 1
        if solo is None:
            i = clock_started(i)
        if solo is not None:
            winner = solo[1][0]
            owned = next((g for g in last_sco[1:] if g[0] == winner), [winner])
            centres = sum(len(g) - 1 for g in last_sco[1:])
            if len(owned) - 1 <= centres // 2:
                raise Failure(f"SLO {winner} with {len(owned) - 1} of {centres} centres")
            if i != len(msgs):
                raise Failure(f"messages after the solo's NOW: {stream[i:]}")
            outcome = f"solo of {winner} in {turn[0]}"
            break
    if outcome is None and cut_short:
        outcome = f"the operator's exit during {turn_name(turn)}"
    elif outcome is None:
        raise Failure(f"the game ended without SLO or DRW, last turn {turn_name(turn)}")
    elif cut_short:
        raise Failure(f"the game ended by itself ({outcome}) where the operator was to end it")
    return f"{outcome} after {turns} turns"


def check_logs(logs, options_expected, first_turn, draw_year, deadlines, cut_short=False, lost=None,
               variant_powers=STANDARD_POWERS):
    """Checks the logs of clients that took part from the start. lost: the log of a player whose
    program was killed during the game: what it was told must be the start of what the others were."""
    powers = {}
    for lg in logs + ([lost] if lost else []):
        heads = [m[0] for _, m in lg.received if m]
        if lg is not lost and (not lg.received or lg.received[-1][1] != ["OFF"]):
            raise Failure(f"{lg.name}: the last message received is not OFF but {lg.received[-1:]} ")
        hlo_at = [i for i, h in enumerate(heads) if h == "HLO"]
        if len(hlo_at) != 1:
            raise Failure(f"{lg.name}: {len(hlo_at)} HLO messages")
        hlo_text, hlo = lg.received[hlo_at[0]]
        if len(hlo) != 4 or len(hlo[1]) != 1 or len(hlo[2]) != 1:
            raise Failure(f"{lg.name}: HLO of the wrong form: {hlo_text}")
        power, passcode, options = hlo[1][0], int(hlo[2][0]), hlo[3]
        if options != options_expected:
            raise Failure(f"{lg.name}: HLO options {options}, expected {options_expected}")
        if lg.name == "observer":
            if power != "UNO" or passcode != 0:
                raise Failure(f"observer: {hlo_text}")
        else:
            if power not in variant_powers or not 0 <= passcode <= 8191:
                raise Failure(f"{lg.name}: {hlo_text}")
            if power in powers:
                raise Failure(f"{lg.name} and {powers[power]} both play {power}")
            powers[power] = lg.name
        after = [h for h in heads[hlo_at[0] + 1:]
                 if h not in ("ADM", "YES", "REJ", "THX", "MIS", "TME", "FRM", "OUT", "CCD")]
        if after[:2] != ["SCO", "NOW"]:
            raise Failure(f"{lg.name}: after HLO came {after[:2]}, not SCO and NOW")
    if set(powers) != variant_powers:
        raise Failure(f"powers held: {sorted(powers)}")
    streams = [(lg.name, lg.broadcasts()) for lg in logs]
    reference_name, reference = streams[0]
    for name, stream in streams[1:]:
        same_game(name, stream, reference, reference_name)
    if lost:
        told = lost.broadcasts()
        if reference[:len(told)] != told:
            raise Failure(f"{lost.name} was told another game than {reference_name} before it was lost")
    return check_game(reference, first_turn, draw_year, deadlines, cut_short)


def expected_summary(logs, stream):
    """The summary dialog's text for this game, from what the clients were told. logs are in the order
    of their connections (the server lists its clients by connection id)."""
    msgs = [parse_message(t) for t in stream]
    held = {}
    for lg in logs:
        hlo = lg.received[lg.first("HLO")][1]
        if hlo[1][0] != "UNO":
            held[hlo[1][0]] = lg
    order = sorted(held)  # the variants' power tokens run in the order of their names
    sco, year, eliminated, solo_seen = None, None, {}, False
    for m in msgs:
        if m[0] == "SCO":
            sco = m
        elif m[0] == "SLO":
            solo_seen = True
        elif m[0] == "NOW":
            year, season = int(m[1][1]), m[1][0]
            if solo_seen:
                break  # no turn starts after a solo, so nobody is found eliminated there
            for p in order:
                has_units = any(isinstance(g, list) and g[0] == p for g in m[2:])
                has_centres = any(g[0] == p for g in sco[1:])
                if not has_units and not has_centres and p not in eliminated:
                    eliminated[p] = year - 1 if season == "SPR" else year
    centres = {p: next((len(g) - 1 for g in sco[1:] if g[0] == p), 0) for p in order}
    last = msgs[-1]
    if last[0] == "DRW" and len(last) == 1:
        first = f"DIAS Draw Declared in {year}. Powers in the draw are " + ", ".join(
            p + " " for p in order if p not in eliminated)
    elif last[0] == "DRW":
        first = "Non-DIAS Draw Declared. Powers in the draw are " + ", ".join(p + " " for p in sorted(last[1]))
    else:
        solo = next(m for m in msgs if m[0] == "SLO")
        first = f"Solo Declared in {year}. Winner is {solo[1][0]} "
    text = first + ".\n\nThe Powers were :\n"
    for lg in logs:
        power = next((p for p, holder in held.items() if holder is lg), None)
        if power is None:
            text += "OBS    Observer      \n"
        else:
            number = eliminated.get(power, centres[power])
            text += f"{power}    {lg.player_name}   {lg.version}   {number}\n"
    return text



def options_of(level, deadlines, deadline_stops, partial_draws=False):
    options = [["LVL", str(level)]]
    for kind, token in (("movement", "MTL"), ("retreat", "RTL"), ("adjustment", "BTL")):
        if kind in deadlines:
            options.append([token, str(deadlines[kind])])
    if deadline_stops and deadlines:
        options.append(["DSD"])
    if partial_draws:
        options.append(["PDA"])
    return options


def scenario_full_game(run):
    """Deadlines on every phase, a draw, the summary read and closed by the operator."""
    # A deadline out of range first: New Game keeps the dialog open and logs the text as typed; the
    # operator then types a valid one.
    box, edit = run.places.place(DEADLINE_BOXES["movement"]), run.places.place(DEADLINE_BOXES["movement"], "edit")
    run.click_setup(box, check_box=True)
    run.click_setup(edit)
    run.display.type_text("8192")
    run.display.focus(run.setup)
    run.display.key("alt+n")
    refused = "Illegal deadline setting - 8192"
    wait_until("the refusal in the error log", lambda: run.server_alive() and refused in run.error_log(), 10)
    if run.display.find_window(SETUP_TITLE) is None:
        raise Failure("the setup dialog closed on a deadline of 8192 seconds")
    run.click_setup(edit)
    run.display.key("ctrl+a", "BackSpace")
    run.click_setup(box, check_box=True)  # unticked again: new_game ticks every deadline afresh

    address, port = run.new_game(DEADLINES, deadline_stops=True)
    # The status dialog's picture at a known point: Spring 1902, every player ready but player1, held
    # there (the deadlines are too long to pass meanwhile).
    hold = ("SPR", 1902)
    run.start_clients(address, port, draw_year=run.args.draw_year, extra_of={1: hold_at(*hold)})
    run.wait_hold("player1", *hold)
    run.wait_ordered([f"player{n}" for n in range(2, PLAYERS + 1)])
    run.picture("status_dialog.png")
    run.release("player1", *hold)

    summary_text = run.read_and_close_summary()

    run.check_error_log(expected=[refused])
    logs = run.client_logs()
    outcome = check_logs(logs, options_of(run.level, DEADLINES, True), (1901, 0), run.args.draw_year, DEADLINES)
    log(f"game checked: {outcome}")
    check_summary(summary_text, logs, logs[0].broadcasts())


def check_summary(text, logs, stream):
    expected = expected_summary(logs, stream)
    got = text.replace("\r\n", "\n").replace("\u2029", "\n")
    if got.rstrip("\n") != expected.rstrip("\n"):
        raise Failure(f"the summary reads\n{got!r}\nwhere the game calls for\n{expected!r}")
    log("summary checked")


def scenario_reclaim(run):
    """No deadlines; a player's program is killed during the game, and a new one takes its power back
    with IAM and the passcode of the lost one's HLO; the game goes on to its draw."""
    address, port = run.new_game({}, deadline_stops=False)
    # player3 (the fourth connection) holds at Fall 1901, long before the draw year, and is killed there.
    at, hold = 3, ("FAL", 1901)
    run.start_clients(address, port, draw_year=run.args.draw_year, extra_of={at: hold_at(*hold)})
    run.wait_hold(f"player{at}", *hold)
    name, proc, path = run.bots.pop(at)
    proc.kill()
    proc.wait(timeout=10)
    lost = ClientLog(name, path, killed=True)
    hlo = lost.received[lost.first("HLO")][1]
    power, passcode = hlo[1][0], hlo[2][0]
    log(f"{name}, playing {power}, killed")
    wait_until(f"CCD ( {power} ) to the observer", lambda: run.bots_alive() and run.observer_lines(f"CCD ( {power} )"), 20)
    # The others' orders of the turn under way, for the picture.
    run.wait_ordered([n for n, _, _ in run.bots if n.startswith("player")])
    run.picture("status_dialog.png")
    run.start_client("reclaimer", ["--reconnect-with-passcode", power, passcode, "--seed", "2000",
                                   "--draw-after-year", str(run.args.draw_year)])
    wait_until(f"NOT ( CCD ( {power} ) ) to the observer",
               lambda: run.bots_alive() and run.observer_lines(f"NOT ( CCD ( {power} ) )"), 20)
    summary_text = run.read_and_close_summary()
    run.check_error_log()

    logs = run.client_logs()
    reclaimer = logs.pop()
    outcome = check_logs(logs, options_of(run.level, {}, False), (1901, 0), run.args.draw_year, {}, lost=lost)
    log(f"game checked: {outcome}")
    for lg in logs:
        told = [t for t, _ in lg.received if t in (f"CCD ( {power} )", f"NOT ( CCD ( {power} ) )")]
        if told != [f"CCD ( {power} )", f"NOT ( CCD ( {power} ) )"]:
            raise Failure(f"{lg.name} was told {told} of {power}'s departure and return")
    iam = f"IAM ( {power} ) ( {passcode} )"
    if not reclaimer.sent or reclaimer.sent[0][0] != iam:
        raise Failure(f"the reclaimer began with {reclaimer.sent[:1]}, not {iam}")
    if f"YES ( {iam} )" not in [t for t, _ in reclaimer.received]:
        raise Failure(f"the reclaimer was not told YES ( {iam} )")
    if reclaimer.received[-1][1] != ["OFF"]:
        raise Failure(f"the reclaimer's last message is {reclaimer.received[-1:]}, not OFF")
    # From its return on, the reclaimer is told the rest of the results and the end like everybody.
    results = [t for t in logs[0].broadcasts() if t.startswith(("ORD", "DRW", "SLO"))]
    its_results = [t for t, m in reclaimer.received if m and m[0] in ("ORD", "DRW", "SLO")]
    if not its_results or results[len(results) - len(its_results):] != its_results:
        raise Failure("the reclaimer was told other results than the rest after its return")
    # The summary lists the power under the player that held it first: the reclaim takes the departed
    # record over, name and version included, on the lowest free connection: the lost one's.
    logs.insert(at, lost)
    check_summary(summary_text, logs, logs[0].broadcasts())


def scenario_operator_exit(run):
    """No deadlines; the operator leaves the status dialog by its Exit button during the game."""
    address, port = run.new_game({}, deadline_stops=False)
    # Exit while the game is held at Spring 1902 by player1, every other player ready.
    hold = ("SPR", 1902)
    run.start_clients(address, port, extra_of={1: hold_at(*hold)})
    run.wait_hold("player1", *hold)
    run.wait_ordered([f"player{n}" for n in range(2, PLAYERS + 1)])
    run.picture("status_dialog.png")
    run.display.focus(run.status)
    run.display.key("alt+x")
    run.wait_all_ended("the status dialog's Exit")
    run.check_error_log()
    outcome = check_logs(run.client_logs(), options_of(run.level, {}, False), (1901, 0), 8191, {}, cut_short=True)
    log(f"game checked: {outcome}")


def scenario_small_solo(run):
    """The small variant, chosen in the setup dialog, played by three players and an observer until
    one power wins (a draw is asked for from a late year on, so that the run ends either way)."""
    run.click_setup(run.places.place("Variant", "list box"))
    run.display.key("Home")  # "small" sorts before "standard"
    address, port = run.new_game({}, deadline_stops=False)
    draw_year = 1960
    run.start_clients(address, port, draw_year=draw_year, players=len(SMALL_POWERS))
    summary_text = run.read_and_close_summary()
    run.check_error_log()
    logs = run.client_logs()
    outcome = check_logs(logs, options_of(run.level, {}, False), (1901, 0), draw_year, {},
                         variant_powers=SMALL_POWERS)
    log(f"game checked: {outcome}")
    check_summary(summary_text, logs, logs[0].broadcasts())


def canonical(message):
    """One parsed message as a string that compares equal exactly when the tokens do."""
    return repr(message)


def check_press(logs, talkers):
    """Every SND was answered by exactly one YES ( that SND ) (or OUT for a recipient eliminated
    meanwhile), and every client received exactly the FRM of the accepted SNDs that name its power, as
    often as they name it: FRM ( sender ) ( recipients as sent ) ( press as sent ). talkers: the names of
    the players that send press. Gives the numbers of press messages sent and relayed."""
    power_of = {}
    for lg in logs:
        power_of[lg.name] = lg.received[lg.first("HLO")][1][1][0]
    expected = {lg.name: {} for lg in logs}
    by_power = {power: name for name, power in power_of.items() if power != "UNO"}
    sent_total, replies = 0, 0
    for lg in logs:
        snds = [m for _, m in lg.sent if m and m[0] == "SND"]
        # Press sent after the last NOW, in the turn that ended the game: the draw may be declared, and the
        # server close, before it reads that press, which then has no answer.
        all_nows = sum(1 for _, r in lg.received if r and r[0] == "NOW")
        last_turn = [m for (_, m), nows in zip(lg.sent, lg.nows_before_sent)
                     if m and m[0] == "SND" and nows == all_nows]
        game_ended = any(r and r[0] in ("DRW", "SLO") for _, r in lg.received)
        if lg.name not in talkers:
            if snds:
                raise Failure(f"{lg.name} sent press without --press: {snds[0]}")
            continue
        if not snds:
            raise Failure(f"{lg.name} sent no press")
        answers = {}
        for _, m in lg.received:
            if m and m[0] == "YES" and len(m) == 2 and m[1] and m[1][0] == "SND":
                key = canonical(m[1][1:])
                answers[key] = answers.get(key, 0) + 1
        outs = [m[1][0] for _, m in lg.received if m and m[0] in ("OUT", "CCD")]
        unanswered = {}
        for m in snds:
            key = canonical(m[1:])
            if answers.get(key, 0) > 0:
                answers[key] -= 1
            else:
                unanswered[key] = m
                continue
            sent_total += 1
            replies += bool(m[2] and m[2][0] == "YES")
            frm = canonical([[power_of[lg.name]], m[1], m[2]])
            for recipient in m[1]:
                if recipient not in by_power:
                    raise Failure(f"{lg.name} sent press to {recipient}, which no client plays: {m}")
                got = expected[by_power[recipient]]
                got[frm] = got.get(frm, 0) + 1
        extra = {k: n for k, n in answers.items() if n}
        if extra:
            raise Failure(f"{lg.name} was told YES for press it did not send: {sorted(extra)[:3]}")
        # Press that got no YES must have been answered by OUT for its recipient, one each.
        for m in unanswered.values():
            if game_ended and m in last_turn:
                continue
            if m[1][0] not in outs:
                raise Failure(f"{lg.name}'s press {m} got neither YES nor OUT")
            outs.remove(m[1][0])
        if outs:
            raise Failure(f"{lg.name} was told {outs} for no press it sent")
    for lg in logs:
        got = {}
        for _, m in lg.received:
            if m and m[0] == "FRM":
                key = canonical(m[1:])
                got[key] = got.get(key, 0) + 1
        if got != expected[lg.name]:
            missing = {k: n for k, n in expected[lg.name].items() if got.get(k, 0) != n}
            stray = {k: n for k, n in got.items() if expected[lg.name].get(k, 0) != n}
            raise Failure(f"{lg.name} ({power_of[lg.name]}) received press other than was sent to it: "
                          f"missing or miscounted {sorted(missing)[:3]}, not sent or miscounted {sorted(stray)[:3]}")
    if replies == 0:
        raise Failure("no player answered the press it was sent")
    return sent_total, replies



def scenario_press(run):
    """Press level 10 chosen in the setup dialog; three of the seven players propose peace to another
    power each movement phase and accept every proposal they are sent; the game goes on to its draw
    as without press."""
    choose_press_level(run, PRESS_LEVEL)
    address, port = run.new_game({}, deadline_stops=False)
    talkers = {1, 4, 6}
    run.start_clients(address, port, draw_year=run.args.draw_year, extra_of={n: ["--press"] for n in talkers})
    summary_text = run.read_and_close_summary()
    run.check_error_log()
    logs = run.client_logs()
    outcome = check_logs(logs, options_of(PRESS_LEVEL, {}, False), (1901, 0), run.args.draw_year, {})
    log(f"game checked: {outcome}")
    sent, replies = check_press(logs, {f"player{n}" for n in talkers})
    log(f"press checked: {sent} messages accepted and relayed, {replies} of them replies")
    check_summary(summary_text, logs, logs[0].broadcasts())


def scenario_partial_draw(run):
    """Partial draws allowed in the setup dialog; from the draw year on every player proposes the
    draw of Austria, England and France (those of them still in the game) and the server declares it.
    The box is enabled only above press level 0, so the operator picks level 10 first."""
    choose_press_level(run, PRESS_LEVEL)
    run.tick_setup(PARTIAL_DRAWS)
    address, port = run.new_game({}, deadline_stops=False)
    powers = ["AUS", "ENG", "FRA"]
    run.start_clients(address, port, draw_year=run.args.draw_year,
                      extra_of={n: ["--partial-draw-with", ",".join(powers)] for n in range(1, PLAYERS + 1)})
    summary_text = run.read_and_close_summary()
    run.check_error_log()
    logs = run.client_logs()
    outcome = check_logs(logs, options_of(run.level, {}, False, partial_draws=True), (1901, 0),
                         run.args.draw_year, {})
    log(f"game checked: {outcome}")
    end = parse_message(logs[0].broadcasts()[-1])
    if end[0] != "DRW" or len(end) != 2 or not set(end[1]) <= set(powers) or not end[1]:
        raise Failure(f"the game ended with {end}, not the draw of some of {powers}")
    if end[1] != sorted(end[1]):
        raise Failure(f"the draw's powers are not in token order: {end}")
    # The draw counts proposals of its own turn only: each power still in the game proposed exactly
    # that draw after the turn's NOW and before the declaration, and was told YES.
    proposal = ["DRW", end[1]]
    stream = [parse_message(t) for t in logs[0].broadcasts()]
    last_now = next(m for m in reversed(stream) if m[0] == "NOW")
    last_sco = next(m for m in reversed(stream) if m[0] == "SCO")
    survivors = {g[0] for g in last_now[2:] if isinstance(g, list)} | {g[0] for g in last_sco[1:] if len(g) > 1}
    for lg in logs[1:]:
        power = lg.received[lg.first("HLO")][1][1][0]
        if power not in survivors:
            continue
        with open(os.path.join(run.workdir, "logs", lg.name + ".log"), errors="replace") as f:
            lines = [LINE.match(line.rstrip("\n")) for line in f]
        events = [(m.group(2), parse_message(m.group(3).strip())) for m in lines if m and m.group(2) != "=="]
        declared = max(i for i, (d, m) in enumerate(events) if d == ">>" and m == end)
        turn_start = max(i for i, (d, m) in enumerate(events[:declared]) if d == ">>" and m and m[0] == "NOW")
        if ("<<", proposal) not in events[turn_start:declared]:
            raise Failure(f"{lg.name} ({power}) did not propose {proposal} in the turn of the declared draw")
        if ["YES", proposal] not in [m for _, m in lg.received]:
            raise Failure(f"{lg.name} was not told YES to {proposal}")
    check_summary(summary_text, logs, logs[0].broadcasts())


def ended_before_the_game(run, after):
    """The program ended with status 0 from the setup dialog, before anything listened or the library
    started: its working folder holds nothing new (the library's trace file is made when it starts,
    and nothing is logged on this path)."""
    run.wait_server_ended(after, timeout=15)
    made = sorted(set(os.listdir(run.data)) - run.data_files)
    if made:
        raise Failure(f"arbitrix left {made} in its working folder without a game")
    log(f"arbitrix ended with status 0 after {after}, leaving nothing behind")


def scenario_setup_exit(run):
    """Exit in the setup dialog ends the program before anything listens or the library starts."""
    run.display.key("alt+x")
    ended_before_the_game(run, "the setup dialog's Exit")


def scenario_port_taken(run):
    """The port the operator chose is taken on the server's address: the status dialog shows, and a
    message box over it tells the address, the port and the system's reason, as standard error and the
    error log do; no listening line is printed. The operator closes the box and leaves with Exit."""
    address = server_address()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind((address, 0))
        holder.listen()
        port = holder.getsockname()[1]
        run.new_game({}, deadline_stops=False, port=port)
        box = run.display.wait_window(MESSAGE_BOX_TITLE, 30, run.server_alive)
        log(f"message box is window {box}")
        run.picture("listen_failure.png")
        # The box's text is the status dialog tests' to check; here what the program writes.
        told = f"Cannot listen on {address} port {port}: The address is already in use (error 10048)"
        if run.output("err") != f"arbitrix: {told}\n":
            raise Failure(f"standard error holds {run.output('err')!r}, not the failure")
        run.display.focus(box)
        run.display.key("Return")
        wait_until("the box to close", lambda: run.server_alive() and run.display.find_window(MESSAGE_BOX_TITLE) is None,
                   10)
        run.display.focus(run.status)
        run.display.key("alt+x")
        run.wait_server_ended("the status dialog's Exit")
    if run.error_log() != [told]:
        raise Failure(f"the error log holds {run.error_log()}, not the failure")
    if run.output("out"):
        raise Failure(f"arbitrix printed {run.output('out')!r} though it listens nowhere")
    log("the taken port was told in the box, on standard error and in the error log; Exit ended with 0")


def scenario_signal_exit(run):
    """No deadlines; SIGTERM during the game (one player holds at Spring 1902) ends the program as the
    operator's Exit does: OFF to every client, each ends with 0, and so does the program."""
    address, port = run.new_game({}, deadline_stops=False)
    hold = ("SPR", 1902)
    run.start_clients(address, port, extra_of={1: hold_at(*hold)})
    run.wait_hold("player1", *hold)
    run.server.send_signal(signal.SIGTERM)
    run.wait_all_ended("SIGTERM")
    run.check_error_log()
    if "arbitrix: Terminated: the server closes as by Exit" not in run.output("err"):
        raise Failure(f"arbitrix did not say why it closed: {run.output('err')!r}")
    outcome = check_logs(run.client_logs(), options_of(run.level, {}, False), (1901, 0), 8191, {}, cut_short=True)
    log(f"game checked: {outcome}")


def scenario_signal_at_summary(run):
    """SIGHUP (the end of the operator's session) while the summary dialog is open at the end of the
    game: the summary and the status dialog close, every client is told OFF, everything ends with 0."""
    address, port = run.new_game({}, deadline_stops=False)
    run.start_clients(address, port, draw_year=1901)
    run.wait_summary()
    run.server.send_signal(signal.SIGHUP)
    run.wait_all_ended("SIGHUP")
    run.check_error_log()
    outcome = check_logs(run.client_logs(), options_of(run.level, {}, False), (1901, 0), 1901, {})
    log(f"game checked: {outcome}")


def scenario_signal_in_setup(run):
    """SIGINT (Ctrl+C) while the setup dialog is open ends the program with 0, leaving nothing behind."""
    run.server.send_signal(signal.SIGINT)
    ended_before_the_game(run, "SIGINT in the setup dialog")


def scenario_loopback_host(run):
    """The host name on 127.0.1.1, as Debian's installer writes /etc/hosts (the driver runs in a mount
    namespace with a hosts file of its own): the server listens there, says so with the loopback's
    warning, refuses 127.0.0.1, and seven players and an observer that connect to 127.0.1.1 play a game
    to its draw."""
    if server_address() != DEBIAN_HOST_ADDRESS:
        raise Failure(f"the host name gives {server_address()}, not {DEBIAN_HOST_ADDRESS}: the private hosts "
                      "file is not in effect")
    address, port = run.new_game({}, deadline_stops=False)
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        raise Failure(f"127.0.0.1 port {port} takes connections, though the server listens on {address} only")
    except ConnectionRefusedError:
        log(f"127.0.0.1 port {port} refuses, as the line says")
    run.start_clients(address, port, draw_year=1901)
    run.close_summary(run.wait_summary())
    run.check_error_log()
    outcome = check_logs(run.client_logs(), options_of(run.level, {}, False), (1901, 0), 1901, {})
    log(f"game checked: {outcome}")


def run_with_private_hosts():
    """Runs this driver again in a mount namespace of its own, where a hosts file of its own is bound
    over /etc/hosts: the host name on 127.0.1.1. Gives the driver's exit code, SKIP when the machine
    does not let it make the namespace (it needs root, as in CI)."""
    if shutil.which("unshare") is None:
        print("skipped: no unshare to give the test a hosts file of its own")
        return SKIP
    probe = subprocess.run(["unshare", "--mount", "--", "mount", "--bind", "/etc/hosts", "/etc/hosts"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"skipped: no private mount namespace here (run as root): {probe.stderr.strip()}")
        return SKIP
    with tempfile.NamedTemporaryFile("w", prefix="arbitrix-hosts-", delete=False) as hosts:
        hosts.write(f"127.0.0.1\tlocalhost\n{DEBIAN_HOST_ADDRESS}\t{socket.gethostname()}\n")
    try:
        os.chmod(hosts.name, 0o644)
        argv = ["unshare", "--mount", "--", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts.name,
                sys.executable, os.path.abspath(__file__), *sys.argv[1:], "--in-private-hosts"]
        return subprocess.run(argv).returncode
    finally:
        os.unlink(hosts.name)


SCENARIOS = {
    "full-game": scenario_full_game,
    "operator-exit": scenario_operator_exit,
    "reclaim": scenario_reclaim,
    "small-solo": scenario_small_solo,
    "setup-exit": scenario_setup_exit,
    "press": scenario_press,
    "partial-draw": scenario_partial_draw,
    "port-taken": scenario_port_taken,
    "signal-exit": scenario_signal_exit,
    "signal-at-summary": scenario_signal_at_summary,
    "signal-in-setup": scenario_signal_in_setup,
    "loopback-host": scenario_loopback_host,
}
# The scenarios that run in a mount namespace with a hosts file of their own.
PRIVATE_HOSTS = {"loopback-host"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--bot", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--artifacts", required=True, help="folder for the logs and pictures of the run")
    parser.add_argument("--scenario", choices=sorted(SCENARIOS), default="full-game")
    parser.add_argument("--draw-year", type=int, default=1903)
    parser.add_argument("--game-timeout", type=float, default=150)
    parser.add_argument("--budget", type=int, default=240, help="seconds for the whole run")
    parser.add_argument("--in-private-hosts", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scenario in PRIVATE_HOSTS and not args.in_private_hosts:
        return run_with_private_hosts()
    refused = prepare_run(args, ("server", "bot", "data", "artifacts"))
    if refused is not None:
        return refused

    return run_kept(args, "arbitrix-e2e-",
                    lambda args, workdir, processes, _figures: SCENARIOS[args.scenario](Run(args, workdir, processes)))


if __name__ == "__main__":
    sys.exit(main())
