#!/usr/bin/env python3
"""The real arbitrix program's error log and its end, against clients that loop and clients that never read.

The server is set up as its operator would (the end-to-end test's way). Its data folder's grammar file
has one line the server refuses, so that errorlog.txt begins with a line of the operator's own, written
at start-up, before any client connects. The scenarios:

  reconnect: "Log all Messages" unticked. --workers clients on --addresses loopback addresses of their
    own each connect, send the IM and 30 REJ ( MAP ( '...' ) ) of 180 characters (each an error line),
    read the RM and close (by a reset), again and again, for --seconds (or --rounds each). Then Exit.
    Passes when the operator's line is still errorlog.txt's first, the file was never rolled over, it
    grew by no more than the clients' budget of error lines allows (a burst of 1,000 lines, then 20 a
    minute, each line up to 256 bytes, and a summary a minute), and its summaries count the lines left
    out (what the server handled before Exit was written or counted, none twice).
  end: "Log all Messages" as the setup presets it (ticked). --non-readers observers ask for the map's
    definition 2,000 times each and never read; --workers clients churn connections that ask for large
    answers and leave while they come (tests/hostile/churn_clients.py's); then Exit (--how exit) or
    SIGTERM (--how sigterm). Passes when the program ends with status 0, an observer that reads was
    told OFF, every log it wrote ends with a whole line and the library's trace ends with its network
    thread's end (the stop ended the thread).
    How long the end took is printed, not asserted.

The figures are printed and written to figures.json. Standard library only; imports the harness of
tests/e2e (arbitrix_harness.py). Exit status 0 passed, 1 failed, 77 a tool is missing (skipped).
"""

import os
import shutil
import signal
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leave no compiled copy of the harness in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import arbitrix_harness as harness  # noqa: E402
import churn_clients  # noqa: E402

Failure = harness.Failure
log = harness.log
wait_until = harness.wait_until

OPEN, CLOSE = 0x4000, 0x4001
# The refused line of the grammar file, and the error line the server writes for it at start-up.
REFUSED_RULE = "1FF 0 [any]"
OPERATOR_LINE_HEAD = "server_language.txt line "
REJ_PER_CONNECTION = 30
REJ_TEXT_CHARS = 180
# The clients' budget of error lines (server/app/records/client_limits.h).
CLIENT_LINE_BURST = 1000
CLIENT_LINES_PER_MINUTE = 20
LINE_UNIT_BYTES = 256
SUMMARY_BYTES = 160
LOG_FILE_MAX_BYTES = 10_000_000
NON_READER_REQUESTS = 2000
NON_READER_BUFFER = 4096
# The program ends within this long of Exit or SIGTERM (a failure bound, not the goal: the figure is
# printed).
END_BOUND_SECONDS = 60


def text(s):
    return [0x4B00 | ord(c) for c in s]


def left_out_of(lines):
    """The error lines of clients left out, by the summaries among lines."""
    total = 0
    for line in lines:
        if b" error lines of clients left out in " in line:
            total += int(line.split()[0])
    return total


def error_log_lines(data):
    with open(os.path.join(data, "errorlog.txt"), "rb") as f:
        return f.read().split(b"\n")


class Looper:
    """One client in a reconnect loop on its own source address: IM and the REJ burst, the RM read,
    closed."""

    def __init__(self, source, address, port, burst, until, rounds):
        self.source, self.address, self.port, self.burst, self.until = source, address, port, burst, until
        self.rounds = rounds
        self.connections = 0  # answered with the RM: the burst went with the IM
        self.refused = 0
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _once(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((self.source, 0))
            sock.settimeout(10)
            sock.connect((self.address, self.port))
            sock.sendall(harness.good_im() + self.burst)
            got = b""
            while len(got) < 4 or len(got) < 4 + struct.unpack_from(">BBH", got)[2]:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                got += chunk
            if len(got) >= 4 and got[0] == harness.RM:
                self.connections += 1
            else:
                self.refused += 1
        except OSError:
            self.refused += 1
        finally:
            # Closed by a reset: thousands of connections a second leave no TIME_WAIT behind to use up
            # the machine's ports.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()

    def _run(self):
        try:
            for _ in range(self.rounds):
                if time.monotonic() >= self.until:
                    return
                self._once()
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            self.error = e


def data_with_refused_rule(args, workdir):
    """A copy of the data folder whose grammar file ends with a line the server refuses."""
    data = os.path.join(workdir, "source-data")
    shutil.copytree(args.data, data)
    with open(os.path.join(data, "server_language.txt"), "a") as f:
        f.write("\n" + REFUSED_RULE + "\n")
    return data


def run_reconnect(args, workdir, processes, figures):
    args.data = data_with_refused_rule(args, workdir)
    names = harness.load_token_names(args.source)
    game = harness.Run(args, workdir, processes)
    game.tick_setup(harness.LOG_ALL_MESSAGES)
    address, port = game.new_game({}, False)
    first = wait_until("the operator's own line", lambda: game.server_alive() and game.error_log(), 30)[0]
    if not first.startswith(OPERATOR_LINE_HEAD):
        raise Failure(f"errorlog.txt begins with {first!r}, not the refused line of the grammar file")
    path = os.path.join(game.data, "errorlog.txt")
    size_before = os.path.getsize(path)
    tokens = harness.Tokens(names)
    rej = [tokens["REJ"], OPEN, tokens["MAP"], OPEN] + text("x" * REJ_TEXT_CHARS) + [CLOSE, CLOSE]
    burst = harness.dm(rej) * REJ_PER_CONNECTION

    started = time.monotonic()
    until = started + args.seconds
    loopers = [Looper(f"127.0.0.{2 + n % args.addresses}", address, port, burst, until, args.rounds)
               for n in range(args.workers)]
    while any(w.thread.is_alive() for w in loopers):
        game.server_alive()
        time.sleep(0.2)
    took = time.monotonic() - started
    for w in loopers:
        if w.error is not None:
            raise Failure(f"a looper failed: {w.error!r}")
    size_after = os.path.getsize(path)
    connections = sum(w.connections for w in loopers)
    rollovers = os.path.exists(path + ".bak")
    figures["reconnect_addresses"] = args.addresses
    figures["reconnect_workers"] = args.workers
    figures["reconnect_seconds"] = round(took, 1)
    figures["reconnect_connections"] = connections
    figures["reconnect_connections_per_second"] = round(connections / took)
    figures["errorlog_bytes_per_minute"] = round((size_after - size_before) * 60 / took)
    log(f"{connections} connections in {took:.1f} s from {args.addresses} address(es): errorlog.txt grew by "
        f"{size_after - size_before} bytes ({figures['errorlog_bytes_per_minute']} a minute)")

    game.display.focus(game.status)
    game.display.key("alt+x")
    game.wait_server_ended("Exit after the reconnect loop", timeout=END_BOUND_SECONDS)
    game.check_nothing_reported()

    lines = error_log_lines(game.data)
    if lines[0].decode(errors="replace") != first:
        raise Failure(f"errorlog.txt's first line is now {lines[0][:80]!r}, not the operator's {first!r}")
    if os.path.exists(path + ".bak") or rollovers:
        raise Failure("errorlog.txt was rolled over")
    minutes = took / 60 + 1
    bound = (CLIENT_LINE_BURST + CLIENT_LINES_PER_MINUTE * minutes) * LINE_UNIT_BYTES + (minutes + 2) * SUMMARY_BYTES
    grown = os.path.getsize(path) - size_before
    figures["errorlog_bytes_grown"] = grown
    figures["errorlog_bytes_bound"] = round(bound)
    if grown > bound:
        raise Failure(f"errorlog.txt grew by {grown} bytes in {took:.0f} s: more than the clients' budget, {bound:.0f}")
    rejs = sum(1 for line in lines if line.startswith(b"Unhandled message - REJ ( MAP"))
    left_out = left_out_of(lines)
    summaries = sum(1 for line in lines if b" error lines of clients left out in " in line)
    sent = connections * REJ_PER_CONNECTION
    figures["reconnect_rej_sent"] = sent
    figures["reconnect_rej_lines"] = rejs
    figures["reconnect_lines_left_out"] = left_out
    figures["reconnect_summaries"] = summaries
    if summaries == 0 or summaries > minutes + 1:
        raise Failure(f"{summaries} summaries of the lines left out in {took:.0f} s")
    # What the server handled of them before Exit (a slow build handles fewer) was written or counted;
    # nothing is counted twice.
    figures["reconnect_rej_handled_share"] = round((rejs + left_out) / max(sent, 1), 3)
    if left_out == 0 or rejs + left_out > sent + REJ_PER_CONNECTION * args.workers or \
            rejs > CLIENT_LINE_BURST + CLIENT_LINES_PER_MINUTE * minutes:
        raise Failure(f"{rejs} error lines and {left_out} left out for {sent} REJ messages")
    log(f"the operator's line stands first; {rejs} REJ lines written, {left_out} left out and told in "
        f"{summaries} summaries; errorlog.txt grew by {grown} bytes (bound {bound:.0f})")


def whole_lines(data):
    """The logs of the run that do not end with a whole line."""
    cut = []
    for name in sorted(os.listdir(data)):
        if name.endswith(".txt") or name.endswith(".txt.bak"):
            with open(os.path.join(data, name), "rb") as f:
                f.seek(0, os.SEEK_END)
                if f.tell() == 0:
                    continue
                f.seek(-1, os.SEEK_END)
                if f.read(1) != b"\n":
                    cut.append(name)
    return cut


def run_end(args, workdir, processes, figures):
    names = harness.load_token_names(args.source)
    game = harness.Run(args, workdir, processes)
    address, port = game.new_game({}, False)
    tokens = harness.Tokens(names)
    # A well-behaved observer beside them, reading everything: it is told OFF at the end.
    reader = harness.handshaken(address, port, tokens)
    reader.send(harness.dm([tokens["OBS"]]))
    told_off = threading.Event()

    def read_all():
        while (messages := reader.take_messages()) is not None:
            for kind, body in messages:
                if kind == harness.DM and harness.tokens_of(body)[:1] == [tokens["OFF"]]:
                    told_off.set()

    threading.Thread(target=read_all, daemon=True).start()
    non_readers = []
    for _ in range(args.non_readers):
        conn = harness.handshaken(address, port, tokens, receive_buffer=NON_READER_BUFFER)
        conn.send(harness.dm([tokens["OBS"]]))
        non_readers.append(conn)
    # Every request at once: what the socket does not take waits in this driver's own buffer.
    asked = harness.dm([tokens["MDF"]]) * NON_READER_REQUESTS
    senders = [threading.Thread(target=c.send, args=(asked,), daemon=True) for c in non_readers]
    for s in senders:
        s.start()
    adm = [tokens["ADM"], OPEN] + text("nobody") + [CLOSE, OPEN] + text("x" * churn_clients.ADMIN_TEXT_CHARS) + [CLOSE]
    burst = harness.dm(adm) * churn_clients.REQUESTS_PER_CONNECTION
    until = time.monotonic() + 600
    churners = [churn_clients.Churner(f"churner{n}", f"127.0.0.{2 + n}", address, port, burst, 100_000, until).start()
                for n in range(args.workers)]
    messages = os.path.join(game.data, "tcpiplog.txt")

    def busy():
        game.server_alive()
        return harness.lines_with(messages, " >> MDF ") >= args.non_readers * 20 and \
            sum(c.connections for c in churners) >= 4 * args.workers

    wait_until("the non-readers' requests to be handled and the churn to run", busy, 120, step=0.2)

    started = time.monotonic()
    if args.how == "exit":
        game.display.focus(game.status)
        game.display.key("alt+x")
    else:
        game.server.send_signal(signal.SIGTERM)
    game.wait_server_ended(f"{args.how} under non-readers and churn", timeout=END_BOUND_SECONDS)
    took = time.monotonic() - started
    for c in churners:
        c.until = 0
    for c in churners:
        c.thread.join(timeout=30)
    for conn in non_readers:
        conn.reset()
    game.check_nothing_reported()
    if not told_off.wait(10):
        raise Failure("the observer that reads was not told OFF")
    figures["end_how"] = args.how
    figures["end_seconds"] = round(took, 2)
    figures["end_non_readers"] = args.non_readers
    figures["end_churning_connections"] = sum(c.connections for c in churners)
    cut = whole_lines(game.data)
    if cut:
        raise Failure(f"logs that end in the middle of a line: {cut}")
    # The library's stop ended its network thread, whose trace ends with the thread's own end (a thread
    # still busy when the program ended would have left it in the middle of its work).
    with open(os.path.join(game.data, "tcpip_output.txt"), "rb") as f:
        f.seek(0, os.SEEK_END)
        f.seek(max(0, f.tell() - 4096))
        last = f.read().rstrip(b"\n").split(b"\n")[-3:]  # the result, then the closing brace
    if not any(b"zrp_network_thread_main" in line and b"RET - ZRP_THREAD_EXIT_CODE: 1" in line for line in last):
        raise Failure(f"the library's trace ends with {last!r}, not the network thread's end: the thread outlived "
                      "the library's stop")
    log(f"{args.how} under {args.non_readers} non-readers and {args.workers} churning clients, every message "
        f"logged: ended with status 0 in {took:.2f} s, every log ending with a whole line")


def main():
    def add_own(parser):
        parser.add_argument("--scenario", choices=("reconnect", "end"), required=True)
        parser.add_argument("--addresses", type=int, default=1, help="reconnect: loopback addresses of the loop")
        parser.add_argument("--workers", type=int, default=8, help="clients in the loop (or churning, for end)")
        parser.add_argument("--seconds", type=int, default=20, help="reconnect: seconds of the loop")
        parser.add_argument("--rounds", type=int, default=5000, help="reconnect: connections per worker at most")
        parser.add_argument("--non-readers", type=int, default=40, help="end: observers that never read")
        parser.add_argument("--how", choices=("exit", "sigterm"), default="exit", help="end: how it is ended")

    args = harness.parse_kept_run_arguments(__doc__.splitlines()[0], 240, add_own)
    if not 1 <= args.addresses <= 200 or args.workers < 1 or not 0 <= args.non_readers <= 44:
        print("FAILED: --addresses from 1 to 200, --workers 1 or more, --non-readers from 0 to 44")
        return 1
    refused = harness.prepare_run(args, harness.KEPT_RUN_PATHS)
    if refused is not None:
        return refused
    run = run_reconnect if args.scenario == "reconnect" else run_end
    return harness.run_kept(args, f"arbitrix-{args.scenario}-", run, "figures.json")


if __name__ == "__main__":
    sys.exit(main())
