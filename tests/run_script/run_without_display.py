#!/usr/bin/env python3
"""scripts/run.sh on a machine without an X display, as a new operator starts the server there.

With DISPLAY unset and a fresh home folder, the script must build the program (in the given build
folder, packages not installed again), give it a virtual display shown by a VNC server and print how
to reach it through an SSH tunnel; the setup dialog must then be open on that display. Nothing that
the script started may listen anywhere but on the loopback interface, the VNC server must ask for a
password, the display must refuse X clients without the cookie, and the password and cookie files
must be the operator's alone.

Then the operator starts a game there (a free port typed in the setup dialog, New Game), the script
prints where the server listens, and seven test players and an observer join. Ctrl+C in the script's
terminal (SIGINT to its process group) ends the program as its Exit does: every player is told OFF
and ends with status 0; the program and the virtual display end.

A second run.sh at the same time, after the operator has set a password of their own with vncpasswd
(the first one's file still there), must say that the password was set by hand, not name the old
file, and must give its display an X authority file of its own: the first display keeps taking the
clients that hold its cookie. It is ended by a hang-up, as at the end of an SSH session.

Every run.sh here ends with status 0 (after Ctrl+C, the hang-up, SIGTERM), and the first one prints
its run's folder (holding the data files and the virtual display's log) after the listening line.

Standard library only. Exit status 0 passed, 1 failed, 77 a tool is missing (skipped).
"""

import argparse
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import arbitrix_harness as harness  # noqa: E402  (the setup dialog's layout, the server's address, waits)

SKIP = harness.SKIP
SETUP_TITLE = harness.SETUP_TITLE
# Generous failure guards; every wait ends as soon as its state is seen.
START_TIMEOUT = 240.0
WINDOW_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, done, timeout):
    try:
        return harness.wait_until(what, done, timeout, step=0.05)
    except harness.Failure as failure:
        fail(str(failure))


def process_tree(root_pid):
    """The pid and every descendant of it that is alive now."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    tree, todo = set(), [root_pid]
    while todo:
        pid = todo.pop()
        if pid not in tree:
            tree.add(pid)
            todo.extend(children.get(pid, []))
    return tree


def listening_sockets(pids):
    """(protocol, local address, pid) of every listening TCP and bound UDP socket of the pids."""
    found = []
    for proto, flag in (("tcp", "-t"), ("udp", "-u")):
        out = subprocess.run(["ss", "-Hlnp", flag], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            fields = line.split()
            if len(fields) < 5:
                continue
            local = fields[3]
            for pid in re.findall(r"pid=(\d+)", line):
                if int(pid) in pids:
                    found.append((proto, local, int(pid)))
    return found


def is_loopback(local):
    host = local.rsplit(":", 1)[0].strip("[]")
    host = host.split("%")[0]
    return host == "::1" or host.startswith("127.")


def rfb_security_types(port):
    """The security types the VNC server offers to a version 3.8 viewer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        version = s.recv(12)
        if not version.startswith(b"RFB "):
            fail("no VNC server on port %d: %r" % (port, version))
        s.sendall(b"RFB 003.008\n")
        count = s.recv(1)
        if not count or count[0] == 0:
            fail("the VNC server offers no security type")
        types = b""
        while len(types) < count[0]:
            chunk = s.recv(count[0] - len(types))
            if not chunk:
                break
            types += chunk
        return list(types)


def command_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def program_xauthority(run_pid):
    """The X authority file the program that run.sh started uses (from its environment), or None."""
    for pid in process_tree(run_pid):
        if command_of(pid) != "arbitrix":
            continue
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                for item in f.read().split(b"\0"):
                    if item.startswith(b"XAUTHORITY="):
                        return item.split(b"=", 1)[1].decode()
        except OSError:
            continue
    return None


def start_run(root, env, log_path):
    log = open(log_path, "w+")
    return subprocess.Popen([os.path.join(root, "scripts", "run.sh")], stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, env=env, start_new_session=True), log


def printed_by(run, log_path):
    """What run.sh printed once it says how to reach the dialogs, else None; fails when it ended."""
    with open(log_path) as f:
        text = f.read()
    if run.poll() is not None:
        fail("run.sh ended (%s) before the dialogs were up:\n%s" % (run.returncode, text))
    return text if "point a VNC viewer at" in text else None


def takes_clients(display, xauthority, env):
    return subprocess.run(["xdpyinfo", "-display", display], env=dict(env, XAUTHORITY=xauthority),
                          capture_output=True).returncode == 0


def click_dialog_units(window, size_du, rect_du, env):
    """Clicks the middle of a control given in dialog units, scaled by the window's real size."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env, capture_output=True,
                         text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    x, y = harness.dialog_point(int(values["WIDTH"]), int(values["HEIGHT"]), size_du, rect_du)
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], env=env, check=True)


def interrupted_game(run, log_path, window, x_env, bot, home):
    """New Game on a free port, seven players and an observer, then Ctrl+C in run.sh's terminal: every
    client is told OFF and ends with status 0."""
    address = harness.server_address()
    port = harness.free_port(address)
    subprocess.run(["xdotool", "windowfocus", window], env=x_env, check=True)
    places = harness.setup_places(bot)  # run.sh's build folder, which holds the test player too
    click_dialog_units(window, places.size, places.place(harness.PORT_NUMBER, "edit"), x_env)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], env=x_env, check=True)
    subprocess.run(["xdotool", "type", "--delay", "20", str(port)], env=x_env, check=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+n"], env=x_env, check=True)
    line = "Listening on %s port %d" % (address, port)
    folder_line = re.compile(re.escape(line) + r"[^\n]*\nThe logs of this run go to (\S+)\n")
    found = wait_for("the listening line and the run's folder after it",
                     lambda: folder_line.search(printed_by(run, log_path) or ""), WINDOW_TIMEOUT)
    print(line)
    folder = found.group(1)
    if not os.path.isfile(os.path.join(folder, "Xvnc.log")) or not os.path.isdir(os.path.join(folder, "variants")):
        fail("the run's folder %s holds no data files or no display log: %s" % (folder, os.listdir(folder)))
    clients = []
    for n in range(8):
        name = "observer" if n == 0 else "player%d" % n
        extra = ["--observer"] if n == 0 else ["--name", "Player%d" % n, "--seed", str(n)]
        path = os.path.join(home, name + ".log")
        clients.append((name, path, subprocess.Popen(
            [bot, "--host", address, "--port", str(port), "--log", path] + extra, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(home, name + ".err"), "w"), start_new_session=True)))
    try:
        def has(path, text):
            try:
                with open(path, errors="replace") as f:
                    return text in f.read()
            except OSError:
                return False

        wait_for("the game to start", lambda: has(clients[0][1], " >> NOW "), START_TIMEOUT)
        # Ctrl+C: the terminal sends SIGINT to the foreground process group, the script's.
        os.killpg(run.pid, signal.SIGINT)
        for name, path, proc in clients:
            try:
                code = proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                fail("%s did not end after Ctrl+C in run.sh" % name)
            with open(path, errors="replace") as f:
                entries = f.read().splitlines()
            last = [entry for entry in entries if " >> " in entry][-1:]
            if code != 0 or not last or not last[0].endswith(">> OFF "):
                with open(os.path.join(home, name + ".err"), errors="replace") as f:
                    err = f.read().strip()
                fail("%s ended with status %d after %s on Ctrl+C in run.sh; its log ends:\n%s%s" %
                     (name, code, last, "\n".join(entries[-12:]), "\nits errors:\n" + err if err else ""))
        print("Ctrl+C in run.sh during a game: every client was told OFF and ended with status 0")
    finally:
        for _, _, proc in clients:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def owner_only(path, mode):
    st = os.stat(path)
    return st.st_uid == os.getuid() and stat.S_IMODE(st.st_mode) == mode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the source tree holding scripts/run.sh")
    parser.add_argument("--build", required=True, help="the configured build folder")
    parser.add_argument("--bot", required=True, help="the test player run.sh builds there")
    args = parser.parse_args()

    for tool in ("Xvnc", "vncpasswd", "xauth", "xdpyinfo", "xdotool", "ss", "mcookie"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed (scripts/setup.sh installs it)" % tool)
            return SKIP

    home = tempfile.mkdtemp(prefix="arbitrix_run_")
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CONFIG_HOME", "ARBITRIX_VNC_DIR",
                        "QT_QPA_PLATFORM")}
    env.update(HOME=home, ARBITRIX_BUILD_DIR=args.build, ARBITRIX_SKIP_SETUP="1",
               ARBITRIX_RUNS_DIR=os.path.join(home, "runs"))
    vnc_dir = os.path.join(home, ".config", "arbitrix", "vnc")
    log_path = os.path.join(home, "run.out")
    run, log = start_run(args.root, env, log_path)
    xvnc_pids = set()
    again = None
    try:
        text = wait_for("run.sh to print how to reach the dialogs", lambda: printed_by(run, log_path), START_TIMEOUT)
        m = re.search(r"virtual display :(\d+)", text)
        tunnel = re.search(r"ssh -N -L (\d+):127\.0\.0\.1:(\d+) \S+@\S+", text)
        if not m or not tunnel or tunnel.group(1) != tunnel.group(2):
            fail("no display and SSH tunnel in what run.sh printed:\n" + text)
        display, port = ":" + m.group(1), int(tunnel.group(2))
        if "127.0.0.1 port %d only" % port not in text or os.path.join(vnc_dir, "password") not in text:
            fail("run.sh does not say where the VNC server listens and where its password is:\n" + text)

        xauthority = wait_for("the program's X authority file", lambda: program_xauthority(run.pid), WINDOW_TIMEOUT)
        x_env = dict(env, DISPLAY=display, XAUTHORITY=xauthority)

        def setup_window():
            r = subprocess.run(["xdotool", "search", "--name", SETUP_TITLE], env=x_env, capture_output=True,
                               text=True)
            return r.stdout.split() if r.returncode == 0 else None

        windows = wait_for("the setup dialog on " + display, setup_window, WINDOW_TIMEOUT)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", windows[0]], env=x_env, capture_output=True,
                                  text=True).stdout
        print("setup dialog on %s: %s" % (display, " ".join(geometry.split())))

        # Everything run.sh started listens on loopback only, the VNC server among it.
        tree = process_tree(run.pid)
        sockets = listening_sockets(tree)
        print("listening: %s" % sockets)
        outside = [s for s in sockets if not is_loopback(s[1])]
        if outside:
            fail("listening beyond loopback: %s" % outside)
        if not any(s[0] == "tcp" and s[1].endswith(":%d" % port) for s in sockets):
            fail("the VNC server is not listening on port %d: %s" % (port, sockets))
        xvnc_pids = {s[2] for s in sockets if s[1].endswith(":%d" % port)}

        # The VNC server asks for the password (type 2) and offers no way in without one (type 1).
        types = rfb_security_types(port)
        print("VNC security types: %s" % types)
        if 1 in types or 2 not in types:
            fail("the VNC server offers %s: a viewer must give the password" % types)

        # X clients without the display's cookie are refused.
        no_cookie = dict(x_env, XAUTHORITY=os.path.join(home, "none"))
        if subprocess.run(["xdpyinfo", "-display", display], env=no_cookie, capture_output=True).returncode == 0:
            fail("the display takes X clients without its cookie")

        for path, mode in ((vnc_dir, 0o700), (os.path.join(vnc_dir, "passwd"), 0o600),
                           (os.path.join(vnc_dir, "password"), 0o600), (xauthority, 0o600)):
            if not owner_only(path, mode):
                fail("%s is not the operator's alone (mode %o)" % (path, stat.S_IMODE(os.stat(path).st_mode)))

        # The operator sets a password of their own (and keeps the first one's file); a second run.sh
        # meanwhile says so, and its display has a cookie file of its own.
        with open(os.path.join(vnc_dir, "passwd"), "wb") as f:
            f.write(subprocess.run(["vncpasswd", "-f"], input=b"by-hand\n", capture_output=True, check=True).stdout)
        again_log = os.path.join(home, "again.out")
        again, again_out = start_run(args.root, env, again_log)
        try:
            second_text = wait_for("the second run.sh to print how to reach its dialogs",
                                   lambda: printed_by(again, again_log), START_TIMEOUT)
            if "set by hand with vncpasswd" not in second_text or os.path.join(vnc_dir, "password") in second_text:
                fail("after vncpasswd the second run.sh says of the password:\n" + second_text)
            second_auth = wait_for("the second program's X authority file", lambda: program_xauthority(again.pid),
                                   WINDOW_TIMEOUT)
            xvnc_pids |= {pid for pid in process_tree(again.pid) if command_of(pid) == "Xvnc"}
            second_display = ":" + re.search(r"virtual display :(\d+)", second_text).group(1)
            if second_auth == xauthority or second_display == display:
                fail("both run.sh use display %s and %s, cookie files %s and %s" % (display, second_display,
                                                                                  xauthority, second_auth))
            if not takes_clients(display, xauthority, env) or not takes_clients(second_display, second_auth, env):
                fail("with two run.sh, a display refuses the clients that hold its own cookie")
            print("second run.sh on %s with its own cookie file; the first display still takes its clients"
                  % second_display)
            second_env = dict(env, DISPLAY=second_display, XAUTHORITY=second_auth)
            wait_for("the second setup dialog", lambda: subprocess.run(
                ["xdotool", "search", "--name", SETUP_TITLE], env=second_env, capture_output=True).returncode == 0,
                WINDOW_TIMEOUT)
        finally:
            # The end of the SSH session: a hang-up for the script's process group.
            os.killpg(again.pid, signal.SIGHUP)
            again.wait(timeout=STOP_TIMEOUT)
            again_out.close()
        if again.returncode != 0:
            fail("the second run.sh ended with %d after a hang-up" % again.returncode)
        if os.path.exists(second_auth):
            fail("the second run.sh left its cookie file %s" % second_auth)
        if not takes_clients(display, xauthority, env):
            fail("the first display refuses its clients after the second run.sh ended")

        # With a display, run.sh starts the program on it, and nothing else.
        second = subprocess.Popen([os.path.join(args.root, "scripts", "run.sh")], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=x_env,
                                  start_new_session=True)
        try:
            wait_for("a second setup dialog on " + display,
                     lambda: len(setup_window() or []) >= 2 or (second.poll() is not None and fail(
                         "run.sh with a display ended (%s)" % second.returncode)), WINDOW_TIMEOUT)
            names = set()
            for pid in process_tree(second.pid):
                try:
                    with open("/proc/%d/comm" % pid) as f:
                        names.add(f.read().strip())
                except OSError:
                    pass
            if "arbitrix" not in names or "Xvnc" in names or listening_sockets(process_tree(second.pid)):
                fail("with a display run.sh started %s" % sorted(names))
        finally:
            os.killpg(second.pid, signal.SIGTERM)
            second.wait(timeout=STOP_TIMEOUT)
        if second.returncode != 0:
            fail("run.sh with a display ended with %d after SIGTERM" % second.returncode)

        # Ctrl+C during a game ends it as Exit does, and the script ends the program and the display.
        started = process_tree(run.pid) - {run.pid}
        interrupted_game(run, log_path, windows[0], x_env, args.bot, home)
        try:
            code = run.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("run.sh did not end on Ctrl+C")
        if code != 0:
            fail("run.sh ended with %d after Ctrl+C" % code)
        wait_for("the program and the virtual display to end",
                 lambda: not any(os.path.exists("/proc/%d" % p) for p in started) or None, STOP_TIMEOUT)
        if os.path.exists("/tmp/.X11-unix/X" + display[1:]):
            wait_for("the display's socket to go", lambda: not os.path.exists("/tmp/.X11-unix/X" + display[1:]),
                     STOP_TIMEOUT)
        print("passed")
        return 0
    finally:
        for started in (run, again):
            if started is not None and started.poll() is None:
                os.killpg(started.pid, signal.SIGKILL)
                started.wait()
        for pid in xvnc_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        log.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
