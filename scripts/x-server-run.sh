#!/usr/bin/env bash
# Runs a window test on an X server of its own, where windows are activated and take the focus
# as on a desktop (Qt's offscreen platform does neither): Debian's Xvfb on a display it picks
# itself, with openbox as window manager, both stopped when the test ends. Each test process
# gets its own server, so tests running side by side never take each other's focus.
#
#   scripts/x-server-run.sh PROGRAM [ARGUMENTS...]
#
# QUOR_X_WINDOW_MANAGER=none leaves the window manager out. Listing a test program's tests
# (--gtest_list_tests) needs no display and runs without a server.
set -uo pipefail

for a in "$@"; do
  [ "$a" = "--gtest_list_tests" ] && exec "$@"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quor-x-XXXXXX") || exit 1
xvfb_pid="" wm_pid=""
# alive PID: PID runs (a child of ours that has ended stays a zombie until waited for).
alive() {
  local stat
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# end NAME PID: SIGTERM, and SIGKILL when PID has not ended 5 s later: a server or window
# manager that hangs in its exit must not hold the test until CTest's time-out.
end() {
  local i
  kill "$2" 2>/dev/null || return 0
  for ((i = 0; i < 250; i++)); do
    alive "$2" || break
    sleep 0.02
  done
  if alive "$2"; then
    echo "x-server-run: $1 did not end on SIGTERM within 5 s; killed" >&2
    kill -KILL "$2" 2>/dev/null
  fi
  wait "$2" 2>/dev/null
}

stop() {
  [ -n "$wm_pid" ] && end openbox "$wm_pid"
  [ -n "$xvfb_pid" ] && end Xvfb "$xvfb_pid"
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 143' TERM INT

# wait_for TEST FILE PID: until `test TEST FILE` holds (up to 20 s) while PID lives.
wait_for() {
  local i
  for ((i = 0; i < 1000; i++)); do
    [ "$1" "$2" ] && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}

# started_or_fail NAME TEST FILE PID: waits for FILE; ends the run with NAME's log when it fails.
started_or_fail() {
  wait_for "$2" "$3" "$4" && return 0
  echo "x-server-run: $1 did not start:" >&2
  cat "$work/$1.log" >&2
  exit 1
}

# Xvfb writes its display number to the descriptor once it accepts connections.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/Xvfb.log" 2>&1 &
xvfb_pid=$!
started_or_fail Xvfb -s "$work/display" "$xvfb_pid"
export DISPLAY=":$(head -n1 "$work/display")"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

if [ "${QUOR_X_WINDOW_MANAGER:-openbox}" = "openbox" ]; then
  # openbox runs its start-up command once it manages the screen. Its configuration is ours:
  # the user's is not read, and one it cannot parse would leave an error window on the screen.
  openbox --sm-disable --config-file "$(dirname "$(readlink -f "$0")")/openbox-rc.xml" \
    --startup "touch $work/wm-ready" \
    >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  started_or_fail openbox -e "$work/wm-ready" "$wm_pid"
fi

"$@"
