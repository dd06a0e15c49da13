#!/usr/bin/env bash
# Starts and stops a scratch Firebird 3 server on localhost, for tests, benchmarks and the demo.
#
#   scripts/firebird-server.sh start STATE_DIR [PORT]
#   scripts/firebird-server.sh stop  STATE_DIR
#
# The server runs as user firebird with a configuration root, lock folder and security database
# of its own, so several scratch servers (and the packaged one) never share state. Its files live
# in a fresh folder under /tmp, because the server must reach them as user firebird and the
# state folder (often inside a build tree below a private home) may not be traversable for it.
# STATE_DIR receives server.env (shell assignments, see below) and is where stop finds the server.
# Without PORT a free port is picked, starting from one derived from STATE_DIR.
#
# server.env:
#   FB_PID, FB_PORT, FB_HOST (127.0.0.1), FB_SERVER ("127.0.0.1/PORT", the server name a
#   connection uses), FB_SYSDBA_PASSWORD, FB_DATA_DIR (writable by the server: put databases
#   there), FB_WORK_DIR (everything of this server; removed by stop).
#
# Runs as root (setpriv drops to firebird); works without an init system.
set -euo pipefail

FB_LIBROOT=/usr/lib/x86_64-linux-gnu/firebird/3.0
FB_SERVER_BIN=/usr/sbin/firebird
FB_SECURITY_TEMPLATE=/var/lib/firebird/3.0/system/security3.fdb

die() { echo "firebird-server: $*" >&2; exit 1; }

# Inode of the TCP socket listening on 127.0.0.1 or any address at the given port, or nothing.
listening_inode() {
  local hexport
  hexport=$(printf '%04X' "$1")
  local tables=() t
  for t in /proc/net/tcp /proc/net/tcp6; do [ -r "$t" ] && tables+=("$t"); done  # no IPv6: no tcp6
  awk -v p=":$hexport" '($2 ~ p"$") && $4 == "0A" { print $10; exit }' "${tables[@]}" || true
}

process_alive() {
  local pid=$1 state
  [ -r "/proc/$pid/stat" ] || return 1
  # A recycled process id is not our server.
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$FB_SERVER_BIN" ] || return 1
  # A zombie has ended; a container's init may never reap it.
  state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != "Z" ]
}

# Whether the given process holds the listening socket of the port.
# Our own just-started child: alive whatever it executes yet (the subshell and setpriv exec
# into the server, so its exe is not the server's until the last exec).
child_alive() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != "Z" ]
}

owns_port() {
  local pid=$1 port=$2 inode
  inode=$(listening_inode "$port")
  [ -n "$inode" ] || return 1
  # No pipe into grep -q: under pipefail its early exit would fail the pipeline (SIGPIPE).
  local fds
  fds=$(ls -l "/proc/$pid/fd" 2>/dev/null) || return 1
  [[ "$fds" == *"socket:[$inode]"* ]]
}

pick_port() {
  local base port i
  base=$(( 30000 + $(printf '%s' "$1" | cksum | awk '{ print $1 }') % 20000 ))
  for i in $(seq 0 200); do
    port=$(( base + i * 7 ))
    [ "$port" -lt 65000 ] || port=$(( port - 35000 ))
    [ -z "$(listening_inode "$port")" ] && { echo "$port"; return; }
  done
  die "no free port found"
}

read_env() { # STATE_DIR
  [ -f "$1/server.env" ] || return 1
  # shellcheck disable=SC1091
  . "$1/server.env"
}

cmd_stop() {
  local state_dir=$1 deadline
  FB_PID="" FB_WORK_DIR=""
  read_env "$state_dir" || return 0
  if [ -n "$FB_PID" ] && process_alive "$FB_PID"; then
    # Now and then the server takes a SIGTERM and never finishes its shutdown (seen when it is
    # stopped soon after its start). The databases are scratch ones: kill it after a grace time.
    kill -TERM "$FB_PID" 2>/dev/null || true
    deadline=$(( SECONDS + 5 ))
    while process_alive "$FB_PID" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    if process_alive "$FB_PID"; then
      echo "firebird-server: server $FB_PID did not end on SIGTERM, killing it" >&2
      kill -KILL "$FB_PID" 2>/dev/null || true
      deadline=$(( SECONDS + 10 ))
      while process_alive "$FB_PID" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    fi
  fi
  case "$FB_WORK_DIR" in
    /tmp/quor-fb.*) rm -rf -- "$FB_WORK_DIR" ;;
  esac
  rm -f -- "$state_dir/server.env"
}

cmd_start() {
  local state_dir=$1 port=${2:-} work password pid i
  [ "$(id -u)" -eq 0 ] || die "must run as root (the server is started as user firebird)"
  [ -x "$FB_SERVER_BIN" ] || die "$FB_SERVER_BIN missing (install firebird3.0-server)"
  command -v isql-fb >/dev/null || die "isql-fb missing (install firebird3.0-utils)"
  id firebird >/dev/null 2>&1 || die "user firebird missing"

  mkdir -p -- "$state_dir"
  state_dir=$(cd "$state_dir" && pwd)
  cmd_stop "$state_dir"   # a server left over from an earlier run of this state folder
  [ -n "$port" ] || port=$(pick_port "$state_dir")
  [ -z "$(listening_inode "$port")" ] || die "port $port is in use"

  work=$(mktemp -d /tmp/quor-fb.XXXXXXXX)
  chmod 0755 "$work"
  mkdir -p "$work/root" "$work/lock" "$work/tmp" "$work/data" "$work/log"
  for f in firebird.msg lib plugins plugins.conf fbtrace.conf UDF; do
    ln -s "$FB_LIBROOT/$f" "$work/root/$f"
  done
  # The character sets are found through the root only when the folder really is in it.
  mkdir "$work/root/intl"
  cp -L "$FB_LIBROOT"/intl/* "$work/root/intl/"
  cp "$FB_SECURITY_TEMPLATE" "$work/security3.fdb"
  cat >"$work/root/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $work/security3.fdb
UdfAccess = None
EOF
  : >"$work/root/databases.conf"
  chown -R firebird:firebird "$work"
  chmod 0777 "$work/data"

  # The packaged server's own run folder; the scratch server keeps its locks in $work/lock.
  install -d -o firebird -g firebird -m 0770 /run/firebird3.0

  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  export FIREBIRD="$work/root" FIREBIRD_LOCK="$work/lock" FIREBIRD_TMP="$work/tmp"
  # Embedded access to the copied security database sets our own SYSDBA password.
  echo "create or alter user SYSDBA password '$password' using plugin Srp; commit;" |
    setpriv --reuid=firebird --regid=firebird --init-groups \
      isql-fb -q -user SYSDBA "$work/security3.fdb" >"$work/log/setup.log" 2>&1 ||
    { cat "$work/log/setup.log" >&2; rm -rf -- "$work"; die "could not set the SYSDBA password"; }

  # setpriv does not fork, so $! is the server itself.
  (cd "$work" && exec setpriv --reuid=firebird --regid=firebird --init-groups \
      "$FB_SERVER_BIN" </dev/null >"$work/log/server.log" 2>&1) &
  pid=$!
  cat >"$state_dir/server.env" <<EOF
FB_PID=$pid
FB_PORT=$port
FB_HOST=127.0.0.1
FB_SERVER=127.0.0.1/$port
FB_SYSDBA_PASSWORD=$password
FB_DATA_DIR=$work/data
FB_WORK_DIR=$work
EOF
  chmod 0600 "$state_dir/server.env"

  for i in $(seq 1 300); do
    owns_port "$pid" "$port" && break
    child_alive "$pid" || break
    sleep 0.05
  done
  if ! owns_port "$pid" "$port"; then
    cat "$work/log/server.log" >&2 || true
    kill -KILL "$pid" 2>/dev/null || true
    cmd_stop "$state_dir"
    die "server did not come up on port $port"
  fi
  # Listening is not yet serving: a server stopped before it answers its first request may
  # never act on SIGTERM. Ready is when a login reaches the database layer ("I/O error" for a
  # database that does not exist).
  local answer=""
  for i in $(seq 1 300); do
    answer=$(echo "QUIT;" | isql-fb -q -user SYSDBA -password "$password" \
      "127.0.0.1/$port:$work/data/ready-check.fdb" 2>&1 || true)
    [[ "$answer" == *"I/O error"* ]] && break
    child_alive "$pid" || break
    sleep 0.05
  done
  if [[ "$answer" != *"I/O error"* ]]; then
    echo "$answer" >&2
    kill -KILL "$pid" 2>/dev/null || true
    cmd_stop "$state_dir"
    die "server on port $port does not answer"
  fi
  echo "firebird-server: pid $pid on 127.0.0.1/$port, state in $state_dir/server.env"
}

case "${1:-}" in
  start)
    [ $# -ge 2 ] || die "usage: $0 start STATE_DIR [PORT]"
    # A start can fail on a busy machine (a port taken between the check and the bind); every
    # test of the suite hangs on this one server, so try again before giving up.
    for attempt in 1 2 3; do
      ( cmd_start "$2" "${3:-}" ) && exit 0
      echo "firebird-server: start attempt $attempt failed" >&2
      sleep 1
    done
    die "could not start the server" ;;
  stop)  [ $# -ge 2 ] || die "usage: $0 stop STATE_DIR"; cmd_stop "$2" ;;
  *) die "usage: $0 start STATE_DIR [PORT] | stop STATE_DIR" ;;
esac
