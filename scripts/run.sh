#!/usr/bin/env bash
# Builds the server program and the test player (arbitrix_bot) and starts the server in a folder of its
# own for this run, made from data/: a copy of its variants, press levels and syntax rules, beside which
# the program writes the run's logs. No run writes into another run's folder or into data/, so two
# servers at once never share a file and the next run loses nothing of the last one's logs.
#
# The operator works the server through its dialogs. With an X display (DISPLAY set) they open there.
# Without one (a server machine, an SSH session) the program gets a virtual display of its own, shown by
# a VNC server that listens on the loopback interface only and asks for a password: the operator reaches
# it through an SSH tunnel from another machine, as printed at the start. Nothing of the dialogs can be
# reached from the network without the operator's own SSH login.
#
# Ctrl+C, SIGTERM and SIGHUP (the end of the SSH session), whether they reach the script's process group
# or the script alone, end the program as its Exit button does: every player is told OFF first. The
# virtual display is ended only after the program. The script ends with the program's own status (0
# after Exit, the end of the game or one of these signals), or non-zero when the set-up, the build or
# the display fails first.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/run.sh [--help]

Installs what is missing (apt-get, through sudo when not root), builds the Arbitrix server and the
test player (build/tests/client/arbitrix_bot), and starts the server in a new folder for this run,
made from data/ (runs/DATE-TIME/ in the source tree): its logs go there, and the folder is printed
beside the "Listening on" line and when the server ends. Without an X display (DISPLAY unset) the
server's dialogs open on a virtual display, shown by a VNC server on 127.0.0.1 only; the script
prints the SSH tunnel that reaches it.

Ctrl+C, SIGTERM and SIGHUP end the server as its Exit button does (every player is told OFF).
Exit status: the server's own, 0 after Exit, the end of the game, Ctrl+C, SIGTERM or SIGHUP;
non-zero when the package set-up, the build, the display or the server fails.

Settings (environment variables):
  ARBITRIX_BUILD_DIR   build folder (default build/, configured for a release build when it is new;
                       an existing one is built as it is configured)
  ARBITRIX_RUNS_DIR    the folder that receives a folder for each run (default runs/); a relative
                       path is taken from the source tree's top
  ARBITRIX_SKIP_SETUP  1: do not install missing packages first
  ARBITRIX_VNC_DIR     where the virtual display keeps its password and the X authority files, one
                       for each display that runs (default ~/.config/arbitrix/vnc, owner-only)
  DISPLAY              the X display for the dialogs; unset: a virtual one
EOF
}

for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: $arg: no such argument (scripts/run.sh --help tells what it takes)" >&2; exit 2 ;;
  esac
done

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

# ---- the run's folder --------------------------------------------------------------------------------
# A new folder named by the start's date and time (and a number after a second start in the same
# second), made by mkdir, which fails where the name is taken: each run has one of its own.
runs=${ARBITRIX_RUNS_DIR:-runs}
case "$runs" in /*) ;; *) runs="$root/$runs" ;; esac
mkdir -p "$runs"
stamp=$(date +%Y-%m-%d-%H%M%S)
run_dir=""
for suffix in "" $(seq -f -%g 2 99); do
  if mkdir "$runs/$stamp$suffix" 2>/dev/null; then
    run_dir="$runs/$stamp$suffix"
    break
  fi
done
if [ -z "$run_dir" ]; then
  echo "No new folder for the run could be made in $runs" >&2
  exit 1
fi
# What the program reads from its working folder, copied (a few small files): the run cannot change
# data/, and data/ holds nothing of a run. Logs an earlier version left in data/ stay there.
for item in data/*; do
  case "${item##*/}" in
    errorlog.txt* | tcpiplog.txt* | tcpip_output.txt* | *.clg | *.clg.bak) ;;
    *) cp -R -- "$item" "$run_dir/" ;;
  esac
done

# A line on the operator's terminal that may no longer be there (after a hang-up): a failed write
# changes neither the script's course nor its status.
say() { (trap '' PIPE; printf '%s\n' "$*") 2>/dev/null || true; }

program_pid=""
program_ended=0
announce_pid=""
xvnc_pid=""
caught=0
# A termination signal goes on to the program, which closes as by Exit and so ends the script; before
# the program runs it ends the script; once the program has ended (a signal that reached the process
# group after the program's own closing) the script ends with the program's status as it would.
on_signal() {
  caught=1
  if [ -n "$program_pid" ]; then
    kill -s "$1" "$program_pid" 2>/dev/null || true
  elif [ "$program_ended" = 0 ]; then
    exit "$2"
  fi
}
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP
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
  if [ -n "${XAUTHORITY_MADE:-}" ]; then rm -f "$XAUTHORITY_MADE"; fi
}
trap stop EXIT

# The program's standard output, passed on line by line, with the run's folder after the listening
# line. It outlives the program's closing whatever signal the terminal sends, so that no line of the
# program meets a closed pipe.
announce() {
  set +e
  trap '' INT TERM HUP PIPE
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" 2>/dev/null
    case "$line" in
      "Listening on "*) printf "The logs of this run go to %s\n" "$run_dir" 2>/dev/null ;;
    esac
  done
}

# Starts the program in the run's folder and waits for its end; its status is the script's.
run_program() {
  cd "$run_dir"
  exec 3> >(announce)
  announce_pid=$!
  "$program" >&3 &
  program_pid=$!
  exec 3>&-
  # A trapped signal ends a wait early (with a status above 128) while the program closes: wait again,
  # until a wait gives the program's own end. A wait that finds it already told (127) leaves the status
  # the one before it gave.
  local status=0 next
  wait "$program_pid" || status=$?
  while [ "$caught" = 1 ] && [ "$status" -gt 128 ]; do
    caught=0
    next=0
    wait "$program_pid" || next=$?
    [ "$next" != 127 ] || break
    status=$next
  done
  program_ended=1
  program_pid=""
  # The last lines of its output, for up to two seconds (a process the program left behind may hold
  # the pipe open).
  for _ in $(seq 20); do
    kill -0 "$announce_pid" 2>/dev/null || break
    sleep 0.1
  done
  say "The logs of this run are in $run_dir"
  exit "$status"
}

if [ -n "${DISPLAY:-}" ]; then
  run_program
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
XAUTHORITY_MADE=$XAUTHORITY
xauth -q -f "$XAUTHORITY" add ":$display" . "$(mcookie)"

# A session of its own: the terminal's Ctrl+C and hang-up reach the script and the program, never the
# display, which must outlive the program's closing. Its log is the run's.
xvnc_log="$run_dir/Xvnc.log"
setsid Xvnc ":$display" -auth "$XAUTHORITY" -nolisten tcp -geometry 1280x1024 -depth 24 \
  -desktop "Arbitrix" -localhost -rfbport "$vnc_port" -SecurityTypes VncAuth -PasswordFile "$vnc_dir/passwd" \
  >"$xvnc_log" 2>&1 &
xvnc_pid=$!

# Up to 20 s for the display to take clients.
for _ in $(seq 200); do
  if xdpyinfo -display ":$display" >/dev/null 2>&1; then break; fi
  if ! kill -0 "$xvnc_pid" 2>/dev/null; then
    echo "The virtual display did not start; see $xvnc_log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! xdpyinfo -display ":$display" >/dev/null 2>&1; then
  echo "The virtual display :$display does not answer; see $xvnc_log" >&2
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
run_program
