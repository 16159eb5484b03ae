#!/usr/bin/env bash
# Builds the server program and the test player (arbitrix_bot) and starts the server in data/, where it
# finds its variants, press levels and syntax rules.
#
# The operator works the server through its dialogs. With an X display (DISPLAY set) they open there.
# Without one (a server machine, an SSH session) the program gets a virtual display of its own, shown by
# a VNC server that listens on the loopback interface only and asks for a password: the operator reaches
# it through an SSH tunnel from another machine, as printed at the start. Nothing of the dialogs can be
# reached from the network without the operator's own SSH login.
#
# Ctrl+C, SIGTERM and the end of the SSH session end the program as its Exit button does: every player
# is told OFF first. The virtual display is ended only after the program.
#
# Environment:
#   ARBITRIX_BUILD_DIR   build folder (default build/, configured for a release build when it is new;
#                        an existing one is built as it is configured)
#   ARBITRIX_SKIP_SETUP  1: do not install missing packages first
#   ARBITRIX_VNC_DIR     where the virtual display keeps its password and the X authority files, one
#                        for each display that runs (default ~/.config/arbitrix/vnc, owner-only)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

[ "${ARBITRIX_SKIP_SETUP:-0}" = 1 ] || scripts/setup.sh

build=${ARBITRIX_BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ ! -f "$build/CMakeCache.txt" ] || [ -z "${ARBITRIX_BUILD_DIR:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
# The program and what it links (the dialog layer, the protocol library), and the test player; no test,
# no benchmark.
cmake --build "$build" -j "$(nproc)" --target arbitrix arbitrix_bot
program="$build/server/app/arbitrix"
if [ ! -x "$program" ]; then
  echo "The server program is not there: $program" >&2
  exit 1
fi

cd data
if [ -n "${DISPLAY:-}" ]; then
  exec "$program"
fi

# ---- no display: a virtual one behind VNC on loopback ----------------------------------------------
for tool in Xvnc vncpasswd xauth xdpyinfo mcookie; do
  if ! command -v "$tool" >/dev/null; then
    echo "No X display, and $tool is missing to make one: run scripts/setup.sh (or set DISPLAY)." >&2
    exit 1
  fi
done

umask 077
vnc_dir=${ARBITRIX_VNC_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/arbitrix/vnc}
mkdir -p "$vnc_dir"
chmod 700 "$vnc_dir"

# The VNC password: made once, kept owner-only (the plain text for the operator to read, and the
# server's own form of it). `vncpasswd <dir>/passwd` sets another one.
if [ ! -s "$vnc_dir/passwd" ]; then
  password=$(head -c 6 /dev/urandom | base64)  # 8 characters, as many as VNC passwords have
  printf '%s\n' "$password" >"$vnc_dir/password"
  printf '%s\n' "$password" | vncpasswd -f >"$vnc_dir/passwd"
  unset password
fi
chmod 600 "$vnc_dir/passwd"
[ ! -e "$vnc_dir/password" ] || chmod 600 "$vnc_dir/password"

# The first display number from 10 whose X socket, lock and VNC port are all free.
port_in_use() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
display=""
for n in $(seq 10 99); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ] && ! port_in_use $((5900 + n)); then
    display=$n
    break
  fi
done
if [ -z "$display" ]; then
  echo "No free display number between :10 and :99." >&2
  exit 1
fi
vnc_port=$((5900 + display))

# Only X clients that hold this cookie may use the display. Each run has an authority file of its own,
# so that a second run.sh at the same time leaves the first display's cookie alone.
export XAUTHORITY
XAUTHORITY=$(mktemp "$vnc_dir/Xauthority.XXXXXX")
xvnc_pid=""
program_pid=""
stop() {
  # The program first (it tells every player OFF and needs its display for that), then the display.
  if [ -n "$program_pid" ]; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  if [ -n "$xvnc_pid" ]; then
    kill "$xvnc_pid" 2>/dev/null || true
    wait "$xvnc_pid" 2>/dev/null || true
  fi
  rm -f "$XAUTHORITY"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
xauth -q -f "$XAUTHORITY" add ":$display" . "$(mcookie)"

# A session of its own: the terminal's Ctrl+C and hang-up reach the script and the program, never the
# display, which must outlive the program's closing.
setsid Xvnc ":$display" -auth "$XAUTHORITY" -nolisten tcp -geometry 1280x1024 -depth 24 \
  -desktop "Arbitrix" -localhost -rfbport "$vnc_port" -SecurityTypes VncAuth -PasswordFile "$vnc_dir/passwd" \
  >"$vnc_dir/Xvnc-$display.log" 2>&1 &
xvnc_pid=$!

# Up to 20 s for the display to take clients.
for _ in $(seq 200); do
  if xdpyinfo -display ":$display" >/dev/null 2>&1; then break; fi
  if ! kill -0 "$xvnc_pid" 2>/dev/null; then
    echo "The virtual display did not start; see $vnc_dir/Xvnc-$display.log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! xdpyinfo -display ":$display" >/dev/null 2>&1; then
  echo "The virtual display :$display does not answer; see $vnc_dir/Xvnc-$display.log" >&2
  exit 1
fi

host=$(hostname -f 2>/dev/null || hostname)
# The password file is named only while it holds the password the VNC server asks for.
if [ -s "$vnc_dir/password" ] && vncpasswd -f <"$vnc_dir/password" | cmp -s - "$vnc_dir/passwd"; then
  password_text="The VNC password is in
    $vnc_dir/password
(readable by $(id -un) only)."
else
  password_text="The VNC password is the one set by hand with vncpasswd
(kept in $vnc_dir/passwd)."
fi
cat <<EOF
No X display here: the server's dialogs are on the virtual display :$display, shown by a VNC server that
listens on 127.0.0.1 port $vnc_port only. To reach them from your own machine, open an SSH tunnel:

    ssh -N -L $vnc_port:127.0.0.1:$vnc_port $(id -un)@$host

and point a VNC viewer at localhost:$vnc_port. $password_text
Closing the server's dialogs ends the program and the virtual display.
EOF

export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  # The toolkit's per-user runtime folder, owner-only like the rest.
  export XDG_RUNTIME_DIR="$vnc_dir/runtime"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi
"$program" &
program_pid=$!
status=0
wait "$program_pid" || status=$?
program_pid=""
exit "$status"
