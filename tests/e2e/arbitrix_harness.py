#!/usr/bin/env python3
"""The harness of the tests that run the real arbitrix program: the end-to-end scenarios
(full_game.py), the load and fault test, the hostile-client test, the run.sh test and the benchmarks
import it.

It starts a virtual X server and the program in a fresh working folder holding a copy of the data
files, finds the program's dialogs and drives them with the keyboard and the mouse as an operator
would (the setup dialog's controls found by their texts where the build says the program places
them, in dialog units scaled by the window's real size), photographs the screen and reads the
clipboard through a small X client of its own; starts arbitrix_bot players and observers one
connection after the other and reads their message logs; speaks the protocol byte by byte as raw
clients; waits on states it can observe (a window, a listening socket, a line of a log), each
bounded in time; ends every process it started on every path, and keeps a run's logs as its
artifacts.

Standard library only.
"""

import argparse
import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import zlib

SKIP = 77
PLAYERS = 7
# The connections the library takes at once; one more waits in the listen backlog for a slot.
MAX_CONNECTIONS = 49

SETUP_TITLE = "Arbitrix - Game Setup"
STATUS_TITLE = "VELOR Server 0.12"
SUMMARY_TITLE = "Arbitrix - Game Summary"
# Message boxes bear the program's title.
MESSAGE_BOX_TITLE = "Arbitrix"
# The setup dialog's controls are found by their texts in the places the build wrote (SetupPlaces):
# the deadline check boxes by kind of phase (their seconds edits follow them), and the other controls
# the tests click.
DEADLINE_BOXES = {
    "movement": "Movement Deadlines",
    "retreat": "Retreat Deadlines",
    "adjustment": "Adjustment Deadlines",
}
DEADLINE_STOPS = "Deadline Stops on Disconnection"
PARTIAL_DRAWS = "Partial Draws Allowed"
LOG_ALL_MESSAGES = "Log all Messages"
PORT_NUMBER = "Port Number"
# The summary dialog's client size and its text edit.
SUMMARY_SIZE_DU = (241, 194)
SUMMARY_EDIT_DU = (7, 21, 227, 146)
# The file the build writes the setup dialog's places to, at the top of the build folder.
SETUP_PLACES_FILE = "setup_dialog.json"


class Failure(Exception):
    pass


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def wait_until(what, predicate, timeout, step=0.1):
    """Polls predicate until it gives a true value, which is returned; Failure after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(step)


def die_with_parent():
    """In a child before it runs its program: the kernel ends it when the driver dies, even by SIGKILL
    (a test runner's time-out), so that nothing is left running."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Processes:
    """Every process the driver started, so that each is ended on every path."""

    def __init__(self):
        self.started = []

    def start(self, name, argv, **kwargs):
        proc = subprocess.Popen(argv, start_new_session=True, preexec_fn=die_with_parent, **kwargs)
        self.started.append((name, proc))
        return proc

    def end_all(self):
        for name, proc in reversed(self.started):
            if proc.poll() is None:
                log(f"ending {name} (pid {proc.pid})")
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    proc.wait(timeout=5)


# ---------------------------------------------------------------------------------------------------
# The X side: the virtual server, finding windows, keys, clicks and pictures.

class Display:
    def __init__(self, processes, workdir):
        self.processes = processes
        self.env = dict(os.environ)
        read_fd, write_fd = os.pipe()
        # -displayfd: Xvfb picks a free display number itself and writes it to the pipe when it is ready.
        self.proc = processes.start(
            "Xvfb",
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(workdir, "xvfb.log"), "w"))
        os.close(write_fd)
        number = b""
        end = time.monotonic() + 20
        os.set_blocking(read_fd, False)
        while not number.endswith(b"\n"):
            if self.proc.poll() is not None:
                raise Failure("Xvfb ended before it gave its display number")
            if time.monotonic() > end:
                raise Failure("Xvfb gave no display number within 20 s")
            try:
                chunk = os.read(read_fd, 16)
            except BlockingIOError:
                time.sleep(0.05)
                continue
            if not chunk:
                raise Failure("Xvfb closed its display pipe")
            number += chunk
        os.close(read_fd)
        self.name = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.name
        self.env.pop("WAYLAND_DISPLAY", None)
        log(f"Xvfb on display {self.name}")

    def xdotool(self, *args, check=True):
        done = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=20)
        if check and done.returncode != 0:
            raise Failure(f"xdotool {' '.join(args)} failed: {done.stderr.strip()}")
        return done.stdout

    def find_window(self, title):
        """The id of the visible window with exactly this title, or None."""
        out = self.xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$", check=False)
        ids = out.split()
        return ids[-1] if ids else None

    def wait_window(self, title, timeout, alive=None):
        def found():
            if alive is not None:
                alive()
            return self.find_window(title)
        return wait_until(f'the window "{title}"', found, timeout, step=0.2)

    def focus(self, window):
        # No window manager runs here: give the window the input focus directly.
        self.xdotool("windowfocus", window, check=False)
        wait_until("the keyboard focus", lambda: self.xdotool("getwindowfocus", check=False).strip() == window,
                   10)

    def geometry(self, window):
        out = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click_dialog_units(self, window, size_du, rect_du, check_box=False):
        """Clicks the centre of a control given in dialog units, scaled by the window's real size; a
        check box on its box."""
        _, _, width, height = self.geometry(window)
        x, y = dialog_point(width, height, size_du, rect_du, check_box)
        self.xdotool("mousemove", "--window", window, str(x), str(y))
        self.xdotool("click", "1")

    def key(self, *keys):
        self.xdotool("key", "--clearmodifiers", *keys)

    def type_text(self, text):
        self.xdotool("type", "--delay", "20", text)

    def screenshot(self, path):
        """A picture of the screen once it is still: the same pixels twice in a row (the programs have
        painted what they were showing), or after 10 s the last one taken."""
        x = XConnection(self.name)
        try:
            last = x.grab()
            end = time.monotonic() + 10
            while time.monotonic() < end:
                time.sleep(0.05)
                now = x.grab()
                if now == last:
                    break
                last = now
            x.write_png(last, path)
        finally:
            x.close()
        log(f"picture {os.path.basename(path)}")


class SetupPlaces:
    """The setup dialog's client size and its controls' places in dialog units, as the program lays
    them out from its setting rows: the file the build writes (setup_dialog_places), so that a test
    clicks where the program puts a control and keeps no place of its own."""

    def __init__(self, path):
        with open(path) as f:
            resource = json.load(f)
        self.size = (resource["width"], resource["height"])
        self.controls = resource["controls"]

    def place(self, text, kind=None):
        """The place of the control that shows text; with kind ("edit", "list box"), of the first
        control of that kind after it: the seconds edit of a deadline box, the edit of the Port Number,
        the list of the Variant or the Press frame."""
        for i, control in enumerate(self.controls):
            if control["text"] != text:
                continue
            if kind is None:
                return tuple(control["place"])
            for after in self.controls[i + 1:]:
                if after["kind"] == kind:
                    return tuple(after["place"])
        raise Failure(f"the setup dialog has no control {text!r}" + (f" with a {kind} after it" if kind else ""))


def setup_places(near):
    """The setup dialog's places written by the build that holds near (the program, or the build
    folder): SETUP_PLACES_FILE in near's folder or the nearest one above it."""
    folder = os.path.abspath(near)
    if not os.path.isdir(folder):
        folder = os.path.dirname(folder)
    while True:
        path = os.path.join(folder, SETUP_PLACES_FILE)
        if os.path.exists(path):
            return SetupPlaces(path)
        parent = os.path.dirname(folder)
        if parent == folder:
            raise Failure(f"no {SETUP_PLACES_FILE} in the build folder of {near}: build the program again")
        folder = parent


def dialog_point(width, height, size_du, rect_du, check_box=False):
    """The point of a window width x height pixels whose client is size_du dialog units where a click
    hits the control at rect_du: its centre, a check box's box."""
    x = round((rect_du[0] + (5 if check_box else rect_du[2] / 2)) * width / size_du[0])
    y = round((rect_du[1] + rect_du[3] / 2) * height / size_du[1])
    return x, y


class XConnection:
    """A small client of the X protocol itself, for what no tool of the machine gives the standard
    library: reading the clipboard and photographing the screen."""

    def __init__(self, display_name):
        number = display_name.lstrip(":").split(".")[0]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(f"/tmp/.X11-unix/X{number}")
        # Little-endian, protocol 11.0, no authorisation (the virtual server was started without any).
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self._read(8)
        if head[0] != 1:
            raise Failure("the X server refused the driver's connection")
        extra = self._read(struct.unpack_from("<H", head, 6)[0] * 4)
        self.id_base = struct.unpack_from("<I", extra, 4)[0]
        vendor_length, = struct.unpack_from("<H", extra, 16)
        formats = extra[21]
        self.lsb_first = extra[22] == 0
        at = 32 + (vendor_length + 3) // 4 * 4
        self.bits_per_pixel = {extra[at + 8 * k]: extra[at + 8 * k + 1] for k in range(formats)}
        screen = at + 8 * formats
        self.root, = struct.unpack_from("<I", extra, screen)
        self.width, self.height = struct.unpack_from("<HH", extra, screen + 20)
        self.depth = extra[screen + 38]
        self.window = self.id_base | 1
        # CreateWindow: a 1 x 1 window of the root's depth and visual, to receive converted selections.
        self.sock.sendall(struct.pack("<BBHIIhhHHHHII", 1, 0, 8, self.window, self.root, 0, 0, 1, 1, 0, 1, 0, 0))

    def close(self):
        self.sock.close()

    def _read(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(min(n - len(data), 1 << 20))
            if not chunk:
                raise Failure("the X server closed the driver's connection")
            data += chunk
        return bytes(data)

    def _next(self):
        packet = self._read(32)
        if packet[0] == 1:
            packet += self._read(struct.unpack_from("<I", packet, 4)[0] * 4)
        elif packet[0] == 0:
            raise Failure(f"X error {packet[1]} for a request of the driver")
        return packet

    def _reply(self):
        while True:
            packet = self._next()
            if packet[0] == 1:
                return packet

    def atom(self, name):
        raw = name.encode()
        pad = (4 - len(raw) % 4) % 4
        self.sock.sendall(struct.pack("<BBHHxx", 16, 0, 2 + (len(raw) + pad) // 4, len(raw)) + raw + b"\0" * pad)
        return struct.unpack_from("<I", self._reply(), 8)[0]

    def read(self, selection="CLIPBOARD", timeout=5):
        """The selection's text, or None when nobody holds it or it cannot be given as text."""
        sel, target, prop = self.atom(selection), self.atom("UTF8_STRING"), self.atom("ARBITRIX_E2E")
        self.sock.sendall(struct.pack("<BxHIIIII", 24, 6, self.window, sel, target, prop, 0))
        end = time.monotonic() + timeout
        while True:
            if time.monotonic() > end:
                return None
            packet = self._next()
            if packet[0] & 0x7F == 31:  # SelectionNotify
                if struct.unpack_from("<I", packet, 20)[0] == 0:
                    return None
                break
        self.sock.sendall(struct.pack("<BBHIIIII", 20, 1, 6, self.window, prop, 0, 0, 1 << 20))
        reply = self._reply()
        length, = struct.unpack_from("<I", reply, 16)
        return reply[32:32 + length].decode("utf-8", errors="replace")

    def grab(self):
        """The whole screen's pixels: one B, G, R, pad quadruple each."""
        if self.depth != 24 or self.bits_per_pixel.get(24) != 32 or not self.lsb_first:
            raise Failure(f"no picture of a screen of depth {self.depth} and {self.bits_per_pixel}")
        # GetImage of the root window in ZPixmap format.
        self.sock.sendall(struct.pack("<BBHIhhHHI", 73, 2, 5, self.root, 0, 0, self.width, self.height,
                                      0xFFFFFFFF))
        return self._reply()[32:]

    def write_png(self, pixels, path):
        """Writes pixels of grab() as a PNG file."""
        w, h = self.width, self.height
        rgb = bytearray(w * h * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = pixels[2::4], pixels[1::4], pixels[0::4]
        rows = b"".join(b"\0" + bytes(rgb[y * w * 3:(y + 1) * w * 3]) for y in range(h))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------------------------------------------
# The network side: the address the server listens on, a free port, the listening check.

def server_address():
    """The host name's first IPv4 address, resolved as the server resolves it."""
    name = socket.gethostname()
    found = socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM, 0, socket.AI_CANONNAME)
    if not found:
        raise Failure(f"the host name {name} has no IPv4 address")
    return found[0][4][0]


def free_port(address):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def listening(address, port):
    """True when a socket listens on address:port (read from /proc, so that no connection is made)."""
    want_port = f"{port:04X}"
    want_addr = "".join(f"{int(b):02X}" for b in reversed(address.split(".")))
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                local, state = fields[1], fields[3]
                addr, lport = local.split(":")
                if state == "0A" and lport == want_port and addr in (want_addr, "00000000"):
                    return True
    except OSError:
        pass
    return False


# ---------------------------------------------------------------------------------------------------
# Reading the clients' message logs.

LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (<<|>>|==) ?(.*)$")
ITEM = re.compile(r"'(?:[^']|'')*'|\(|\)|[^\s()']+")


def parse_message(text):
    """The text form of a message as a list: names and numbers as strings, bracketed groups as lists."""
    stack = [[]]
    for item in ITEM.findall(text):
        if item == "(":
            stack.append([])
        elif item == ")":
            if len(stack) == 1:
                raise ValueError(f"unbalanced brackets in {text!r}")
            group = stack.pop()
            stack[-1].append(group)
        else:
            stack[-1].append(item)
    if len(stack) != 1:
        raise ValueError(f"unbalanced brackets in {text!r}")
    return stack[0]


class ClientLog:
    def __init__(self, name, path, killed=False):
        """killed: the client was killed, so its last line may be cut short (and is then left out)."""
        self.name = name
        self.received = []  # (text, parsed message)
        self.sent = []
        self.nows_before_sent = []  # for each entry of sent: how many NOW had been received by then
        nows = 0
        with open(path, errors="replace") as f:
            for number, raw in enumerate(f, 1):
                if killed and not raw.endswith("\n"):
                    break
                line = raw.rstrip("\n")
                m = LINE.match(line)
                if not m:
                    raise Failure(f"{name}: log line {number} has no timestamp and direction: {line!r}")
                direction, text = m.group(2), m.group(3).strip()
                if direction == "==":
                    continue
                entry = (text, parse_message(text))
                if direction == ">>":
                    self.received.append(entry)
                    nows += bool(entry[1] and entry[1][0] == "NOW")
                else:
                    self.sent.append(entry)
                    self.nows_before_sent.append(nows)
        self.player_name, self.version = None, None
        for text, msg in self.sent:
            if msg and msg[0] == "NME":
                self.player_name, self.version = msg[1][0].strip("'"), msg[2][0].strip("'")

    def first(self, head):
        for i, (_, msg) in enumerate(self.received):
            if msg and msg[0] == head:
                return i
        return -1

    def broadcasts(self):
        """The texts of broadcasts(), from the HLO on."""
        return broadcasts(self.received[self.first("HLO") + 1:])


def broadcasts(entries):
    """What every joined client is sent alike from the game start on: results, counts, positions and
    the end. entries: (key, parsed message) of each message received from the HLO on; gives the keys
    of those sent alike. The same NOW or SCO sent again in answer to a query is left out."""
    out = []
    for key, msg in entries:
        if msg and msg[0] in ("ORD", "SCO", "NOW", "SLO", "DRW", "TME"):
            if out and out[-1] == key and msg[0] in ("NOW", "SCO"):
                continue
            out.append(key)
    return out


def same_game(name, stream, reference, reference_name="the reference"):
    """The broadcasts a client named name was told are those of the reference; else a Failure that says
    from which message on they differ."""
    if stream != reference:
        at = next((k for k, (a, b) in enumerate(zip(stream, reference)) if a != b), min(len(stream), len(reference)))
        raise Failure(f"{name} was told another game than {reference_name}, from message {at} of "
                      f"{len(stream)}/{len(reference)}: {stream[at:at + 1]} / {reference[at:at + 1]}")


# ---------------------------------------------------------------------------------------------------

def first_level(levels_path):
    """The press level of the first line of levels.txt: the one the setup dialog selects at the start."""
    with open(levels_path, errors="replace") as f:
        line = f.readline()
    m = re.match(r"\s*([+-]?\d+)", line)
    return int(m.group(1)) if m else 0


def show_outputs(workdir):
    """The end of what the programs wrote to their terminals, for whoever reads the failure."""
    outputs = [os.path.join(workdir, "arbitrix.out"), os.path.join(workdir, "arbitrix.err")]
    logs = os.path.join(workdir, "logs")
    if os.path.isdir(logs):
        outputs += sorted(os.path.join(logs, f) for f in os.listdir(logs) if f.endswith(".err"))
    for path in outputs:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            with open(path, errors="replace") as f:
                tail = f.read().splitlines()[-30:]
            print(f"--- {os.path.basename(path)} (end)")
            print("\n".join(tail))


def tools_missing():
    return [t for t in ("Xvfb", "xdotool") if shutil.which(t) is None]


class Run:
    """One run of the program under a fresh virtual X server, in a fresh working folder."""

    def __init__(self, args, workdir, processes, server_env=None):
        """server_env: variables the program's environment has on top of the driver's."""
        self.args, self.workdir, self.processes = args, workdir, processes
        self.data = os.path.join(workdir, "data")
        shutil.copytree(args.data, self.data)
        self.data_files = set(os.listdir(self.data))
        self.places = setup_places(args.server)
        self.level = first_level(os.path.join(self.data, "levels.txt"))
        self.display = Display(processes, workdir)
        self.bots = []
        env = dict(self.display.env)
        env["QT_QPA_PLATFORM"] = "xcb"
        env["XDG_RUNTIME_DIR"] = os.path.join(workdir, "runtime")
        os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
        env.update(server_env or {})
        out = open(os.path.join(workdir, "arbitrix.out"), "w")
        err = open(os.path.join(workdir, "arbitrix.err"), "w")
        self.server = processes.start("arbitrix", [args.server], cwd=self.data, env=env, stdout=out, stderr=err)
        self.setup = self.display.wait_window(SETUP_TITLE, 60, self.server_alive)
        log(f"setup dialog is window {self.setup}")
        self.display.focus(self.setup)

    def server_alive(self):
        if self.server.poll() is not None:
            raise Failure(f"arbitrix ended early with status {self.server.returncode}")
        return True

    def bots_alive(self):
        self.server_alive()
        for name, proc, _ in self.bots:
            if proc.poll() is not None:
                raise Failure(f"{name} ended with status {proc.returncode} before the game ended (see {name}.err)")
        return True

    def picture(self, name):
        self.display.screenshot(os.path.join(self.workdir, name))

    def output(self, name):
        """What the program wrote to its standard output ("out") or error ("err") so far."""
        with open(os.path.join(self.workdir, "arbitrix." + name), errors="replace") as f:
            return f.read()

    def check_nothing_reported(self, when=""):
        """Nothing of a sanitizer or of the C library's heap checks in what the program wrote (they report
        on standard error; the program's own lines go to its output). when: where in the run, for the
        failure's text."""
        written = self.output("out") + self.output("err")
        for mark in ("Sanitizer", "runtime error", "malloc()", "corrupted"):
            if mark in written:
                raise Failure(f"arbitrix wrote {mark!r}{when} (see arbitrix.out and arbitrix.err)")

    def error_log(self):
        path = os.path.join(self.data, "errorlog.txt")
        if not os.path.exists(path):
            return []
        with open(path, errors="replace") as f:
            return f.read().splitlines()

    def check_error_log(self, expected=()):
        """Nothing in the program's error log but the expected lines."""
        unexpected = [line for line in self.error_log() if line not in expected]
        if unexpected:
            raise Failure("arbitrix logged failures:\n" + "\n".join(unexpected[:40]))

    def click_setup(self, rect_du, check_box=False):
        self.display.click_dialog_units(self.setup, self.places.size, rect_du, check_box)

    def tick_setup(self, text):
        """Clicks the setup dialog's check box that shows text."""
        self.click_setup(self.places.place(text), check_box=True)

    def new_game(self, deadlines, deadline_stops, port=None):
        """Sets the game up as the operator does and presses New Game; gives the listening address.
        With a port given (one that is taken), it only presses New Game and waits for the status dialog."""
        address = server_address()
        taken = port is not None
        if not taken:
            port = free_port(address)
        for kind, seconds in deadlines.items():
            self.tick_setup(DEADLINE_BOXES[kind])
            self.click_setup(self.places.place(DEADLINE_BOXES[kind], "edit"))
            self.display.type_text(str(seconds))
        if deadline_stops:
            self.tick_setup(DEADLINE_STOPS)
        self.type_port(port)
        self.picture("setup_dialog.png")
        self.press_new_game()
        if taken:
            return address, port
        self.wait_listening(address, port)
        # The operator is told where: one line on standard output, with the loopback's warning.
        line = wait_until("the listening line on standard output",
                          lambda: self.server_alive() and self.output("out"), 30).rstrip("\n")
        expected = f"Listening on {address} port {port}"
        if address.startswith("127."):
            expected += f" (a loopback address: only this machine can connect, at {address} and no other address)"
        if line != expected:
            raise Failure(f"arbitrix printed {line!r} where it listens, not {expected!r}")
        log(f"arbitrix printed: {line}")
        return address, port

    def type_port(self, port):
        """Types port over the Port Number edit's text."""
        self.click_setup(self.places.place(PORT_NUMBER, "edit"))
        self.display.key("ctrl+a")
        self.display.type_text(str(port))

    def press_new_game(self):
        """Presses New Game with Alt+N and waits until the setup dialog has given way to the status
        dialog (self.status)."""
        self.display.focus(self.setup)
        self.display.key("alt+n")
        wait_until("the setup dialog to close",
                   lambda: self.server_alive() and self.display.find_window(SETUP_TITLE) is None, 20)
        self.status = self.display.wait_window(STATUS_TITLE, 30, self.server_alive)
        log(f"status dialog is window {self.status}")

    def wait_listening(self, address, port):
        wait_until(f"arbitrix to listen on {address}:{port}",
                   lambda: self.server_alive() and listening(address, port), 30)
        log(f"arbitrix listens on {address}:{port}")

    def start_clients(self, address, port, draw_year=None, players=PLAYERS, extra_of=None):
        """extra_of: player number to further arguments of that player."""
        logs = os.path.join(self.workdir, "logs")
        os.makedirs(logs)
        common = [self.args.bot, "--host", address, "--port", str(port)]
        clients = [("observer", ["--observer"])]
        for n in range(1, players + 1):
            extra = ["--name", f"Player{n}", "--seed", str(1000 + n)]
            if draw_year is not None:
                extra += ["--draw-after-year", str(draw_year)]
            extra += (extra_of or {}).get(n, [])
            clients.append((f"player{n}", extra))
        self.common = common
        for name, extra in clients:
            self.start_client(name, extra)

    def start_client(self, name, extra):
        logs = os.path.join(self.workdir, "logs")
        path = os.path.join(logs, name + ".log")
        out = open(os.path.join(logs, name + ".err"), "w")
        proc = self.processes.start(name, [*self.common, *extra, "--log", path], stdout=out, stderr=subprocess.STDOUT)
        self.bots.append((name, proc, path))
        # One connection at a time, so that the server numbers them in this order (the summary lists
        # its clients by that number); the observer comes first and is told the whole game from HLO on.
        wait_until(f"{name}'s connection", lambda: self.bots_alive() and os.path.exists(path)
                   and "== connected" in open(path).read(), 20)

    def observer_lines(self, text):
        with open(self.bots[0][2], errors="replace") as f:
            return sum(1 for line in f if line.rstrip().endswith(" >> " + text))

    def read_summary(self, summary):
        """The operator selects the summary's text and copies it; the driver reads the clipboard."""
        self.display.focus(summary)
        self.display.click_dialog_units(summary, SUMMARY_SIZE_DU, SUMMARY_EDIT_DU)
        self.display.key("ctrl+a")
        self.display.key("ctrl+c")
        reader = XConnection(self.display.name)
        try:
            text = wait_until("the summary's text on the clipboard", lambda: reader.read("CLIPBOARD"), 10)
        finally:
            reader.close()
        with open(os.path.join(self.workdir, "summary.txt"), "w") as f:
            f.write(text)
        return text

    def close_summary(self, summary):
        """The operator closes the summary with Enter (its Exit button is the default); every client and
        the server end, each with status 0."""
        self.display.focus(summary)
        self.display.key("Return")
        self.wait_all_ended("the summary's Exit")

    def read_and_close_summary(self):
        """Waits for the summary at the game's end, reads its text and closes it; gives the text."""
        summary = self.wait_summary()
        text = self.read_summary(summary)
        self.close_summary(summary)
        return text

    def wait_summary(self):
        summary = self.display.wait_window(SUMMARY_TITLE, self.args.game_timeout, self.bots_alive)
        log(f"summary dialog is window {summary} after {self.turns_seen()} turns")
        self.picture("summary_dialog.png")
        return summary

    def bot(self, name):
        return next((proc, path) for n, proc, path in self.bots if n == name)

    def log_lines(self, name, needle):
        return lines_with(self.bot(name)[1], needle)

    def wait_hold(self, name, season, year):
        """Waits until the player started with --hold-at holds at that turn: with no deadlines the game
        waits for it there."""
        wait_until(f"{name} to hold at {season} {year}",
                   lambda: self.bots_alive() and self.log_lines(name, f" == holding at {season} {year}"),
                   self.args.game_timeout, step=0.05)
        log(f"{name} holds at {season} {year}")

    def release(self, name, season, year):
        """Ends the hold (SIGUSR1) and waits until the player says so."""
        self.bot(name)[0].send_signal(signal.SIGUSR1)
        wait_until(f"{name} to go on from {season} {year}",
                   lambda: self.bots_alive() and self.log_lines(name, f" == released at {season} {year}"), 20,
                   step=0.05)

    def wait_ordered(self, names):
        """Waits until each named player has had the GOF of the current turn's orders accepted, so that
        a picture shows them ready. Every power orders in the early movement phases the holds fall on."""
        def ordered(name):
            with open(self.bot(name)[1], errors="replace") as f:
                lines = f.read().splitlines()
            last_now = max((i for i, line in enumerate(lines) if " >> NOW " in line), default=None)
            return last_now is not None and any(" >> YES ( GOF )" in line for line in lines[last_now:])
        wait_until("the other players' orders", lambda: self.bots_alive() and all(ordered(n) for n in names),
                   30, step=0.05)

    def turns_seen(self):
        return lines_with(self.bots[0][2], " >> NOW ")

    def wait_all_ended(self, after):
        """Every client and then the server end, each with status 0."""
        wait_clients_ended([(name, proc, 0) for name, proc, _ in self.bots], after)
        self.wait_server_ended(after)
        log(f"every client and arbitrix ended with status 0 after {after}")

    def wait_server_ended(self, after, timeout=30):
        """The program ends within timeout seconds of what was done, with status 0."""
        try:
            code = self.server.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"arbitrix did not end within {timeout:g} s of {after}")
        if code != 0:
            raise Failure(f"arbitrix ended with status {code} (see arbitrix.out and arbitrix.err)")

    def client_logs(self):
        return [ClientLog(name, path) for name, _, path in self.bots]


def wait_clients_ended(clients, after):
    """Each of clients, (name, process, the status it is to end with), ends within 30 s of what was done,
    with that status."""
    for name, proc, expected in clients:
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure(f"{name} did not end within 30 s of {after}")
        if code != expected:
            instead = f", not {expected}" if expected else ""
            raise Failure(f"{name} ended with status {code}{instead} (see {name}.err)")


def lines_with(path, needle):
    """How many lines of the file hold needle; 0 while there is no file."""
    if not os.path.exists(path):
        return 0
    with open(path, errors="replace") as f:
        return sum(1 for line in f if needle in line)


def hold_at(season, year):
    """arbitrix_bot's arguments that hold it at that turn until Run.release."""
    return ["--hold-at", season, str(year)]



def choose_press_level(run, level):
    """Selects the line of levels.txt whose number is level in the setup dialog's press list."""
    with open(os.path.join(run.data, "levels.txt"), errors="replace") as f:
        numbers = [int(m.group(1)) for m in (re.match(r"\s*([+-]?\d+)", line) for line in f) if m]
    if level not in numbers:
        raise Failure(f"levels.txt has no press level {level}")
    run.click_setup(run.places.place("Press", "list box"))
    run.display.key("Home", *(["Down"] * numbers.index(level)))
    run.level = level



# ---------------------------------------------------------------------------------------------------
# Raw clients: the protocol spoken byte by byte, with the server's own list of token names.

# Raw message types and the IM's fields.
IM, RM, DM, FM, EM = 0, 1, 2, 3, 4
VERSION, MAGIC = 1, 0x6C29


def load_token_names(source_root):
    names = {}
    pattern = re.compile(r'ARBITRIX_TOKEN\((\w+),\s*0x([0-9A-Fa-f]+),\s*"([^"]*)"\)')
    with open(os.path.join(source_root, "server", "tokens", "token_list.inc")) as f:
        for m in pattern.finditer(f.read()):
            names[int(m.group(2), 16)] = m.group(3) or m.group(1)
    return names


class Tokens:
    def __init__(self, names):
        self.names = dict(names)
        self.values = {n: v for v, n in self.names.items()}

    def add_rm(self, body):
        for at in range(0, len(body) - 5, 6):
            value, = struct.unpack_from(">H", body, at)
            name = body[at + 2:at + 5].decode("latin-1").rstrip("\0")
            self.names[value] = name
            self.values[name] = value

    def __getitem__(self, name):
        return self.values[name]

    def decode(self, tokens):
        """A message as e2e.parse_message reads its text form: names and numbers as strings, bracketed
        groups as lists, a run of text tokens as one quoted string."""
        stack = [[]]
        text = None
        for t in tokens:
            if t & 0xFF00 == 0x4B00:
                text = (text or "") + chr(t & 0xFF)
                continue
            if text is not None:
                stack[-1].append("'" + text + "'")
                text = None
            if t == 0x4000:
                stack.append([])
            elif t == 0x4001:
                group = stack.pop()
                stack[-1].append(group)
            elif t < 0x4000:
                stack[-1].append(str(t - 0x4000 if t & 0x2000 else t))
            else:
                stack[-1].append(self.names.get(t, f"?{t:04X}"))
        if text is not None:
            stack[-1].append("'" + text + "'")
        return stack[0]


def frame(kind, body):
    return struct.pack(">BBH", kind, 0, len(body)) + body


def dm(tokens):
    return frame(DM, struct.pack(f">{len(tokens)}H", *tokens))


def tokens_of(body):
    """The tokens of a DM's body, as a list."""
    return list(struct.unpack(f">{len(body) // 2}H", body))


def good_im():
    return frame(IM, struct.pack(">HH", VERSION, MAGIC))



class RawConnection:
    """One TCP connection to the server spoken byte by byte."""

    def __init__(self, address, port, timeout=10.0, receive_buffer=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer is not None:
            # Before connecting, so that the window offered to the server is small from the start.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect((address, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def _whole_message(self):
        """(type, body) of the first whole message in the buffer, taken off it; None when there is none."""
        if len(self.buffer) >= 4:
            kind, _, length = struct.unpack_from(">BBH", self.buffer)
            if len(self.buffer) >= 4 + length:
                body = self.buffer[4:4 + length]
                self.buffer = self.buffer[4 + length:]
                return kind, body
        return None

    def read_message(self, timeout=10.0):
        """(type, body) of the next whole message; None when the server closed the connection."""
        end = time.monotonic() + timeout
        while True:
            whole = self._whole_message()
            if whole is not None:
                return whole
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("no message from the server in time")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return None
            if not chunk:
                return None
            self.buffer += chunk

    def take_messages(self, wait=0.1):
        """The whole messages, as (type, body), that arrive within wait (none, when nothing came); None
        once the server has closed the connection (or it failed)."""
        try:
            r, _, _ = select.select([self.sock], [], [], wait)
            if not r:
                return []
            chunk = self.sock.recv(65536)
        except (OSError, ValueError):
            chunk = b""
        if not chunk:
            return None
        self.buffer += chunk
        messages = []
        while (whole := self._whole_message()) is not None:
            messages.append(whole)
        return messages

    def closed_by_server(self, timeout=10.0):
        """True when the server closes the connection within timeout, whatever came before."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            if not chunk:
                return True
            self.buffer += chunk
        return False

    def reset(self):
        """Closes with RST in place of FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def connect_when_free(address, port, first_bytes, receive_buffer=None, timeout=10.0):
    """A connection that sent first_bytes and was answered: (connection, first message). A slot that
    a client just left is free only once the server has seen the close, so a connection that is closed
    without a word (the library had no free slot yet) is tried again, for up to timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        conn = RawConnection(address, port, receive_buffer=receive_buffer)
        try:
            conn.send(first_bytes)
            got = conn.read_message()
        except OSError:
            got = None
        if got is not None or conn.buffer:
            return conn, got
        conn.close()
        if time.monotonic() > end:
            raise Failure("no free connection slot")
        time.sleep(0.1)


def handshaken(address, port, tokens, receive_buffer=None):
    """A connection whose good IM was answered with the RM."""
    conn, got = connect_when_free(address, port, good_im(), receive_buffer)
    if got is None or got[0] != RM:
        raise Failure(f"the server answered a good IM with {got}")
    tokens.add_rm(got[1])
    return conn


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure("no VmRSS for the server")


# ---------------------------------------------------------------------------------------------------
# A driver's run: its arguments, its bounds, its end and its artifacts.

def prepare_run(args, path_names):
    """Makes the named paths absolute, checks that the programs are built and the tools installed, and
    bounds the whole run by args.budget seconds (and ends it on SIGTERM or SIGINT) with a Failure.
    Returns None when the run can go on, else the driver's exit code."""
    for name in path_names:
        setattr(args, name, os.path.abspath(getattr(args, name)))
    for program in (args.server, args.bot):
        if not os.access(program, os.X_OK):
            print(f"FAILED: {program} is not built")
            return 1
    missing = tools_missing()
    if missing:
        print(f"skipped: not installed: {', '.join(missing)}")
        return SKIP

    def stop(signum, _frame):
        raise Failure("the run's time is up" if signum == signal.SIGALRM else f"stopped by signal {signum}")

    signal.signal(signal.SIGALRM, stop)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.alarm(args.budget)
    return None


def keep_artifacts(workdir, artifacts):
    """Moves a run's working folder to the artifacts folder, without the copied variants, the library's
    trace and the connection logs."""
    shutil.rmtree(artifacts, ignore_errors=True)
    shutil.copytree(workdir, artifacts, ignore=shutil.ignore_patterns("variants", "tcpip_output.txt*", "*.clg"))
    shutil.rmtree(workdir, ignore_errors=True)



def parse_kept_run_arguments(description, budget, add_own=None):
    """The arguments of a driver whose run is kept by run_kept: the programs, the data folder, the
    source tree (for the token names), the artifacts folder and the run's budget in seconds, with the
    driver's own added by add_own(parser). Returns the parsed arguments."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--server", required=True)
    parser.add_argument("--bot", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--source", required=True, help="the source tree (for the token names)")
    parser.add_argument("--artifacts", required=True, help="folder for the logs and figures of the run")
    parser.add_argument("--budget", type=int, default=budget, help="seconds for the whole run")
    if add_own is not None:
        add_own(parser)
    return parser.parse_args()


# The paths of a kept run's arguments, which prepare_run makes absolute.
KEPT_RUN_PATHS = ("server", "bot", "data", "source", "artifacts")


def run_kept(args, prefix, run, figures_name=None):
    """Runs run(args, workdir, processes, figures) in a new working folder named with prefix: a Failure
    is logged with the programs' outputs; then every process is ended, the figures are logged and
    written to figures_name in the folder (a run without figures_name keeps none), and the folder is
    kept as the run's artifacts. Gives the exit status: 0 when the run passed."""
    workdir = tempfile.mkdtemp(prefix=prefix)
    processes = Processes()
    figures = {}
    result = 1
    try:
        run(args, workdir, processes, figures)
        result = 0
    except Failure as failure:
        log(f"FAILED: {failure}")
        show_outputs(workdir)
    finally:
        signal.alarm(0)
        processes.end_all()
        if figures_name is not None:
            for key, value in figures.items():
                log(f"{key}: {value}")
            with open(os.path.join(workdir, figures_name), "w") as f:
                json.dump(figures, f, indent=2)
        keep_artifacts(workdir, args.artifacts)
        log(f"logs and {'figures' if figures_name is not None else 'pictures'} in {args.artifacts}")
    return result
