#!/usr/bin/env bash
# Makes docs/settings-window.png, the picture of the export settings window in the README: the
# real Quor_Dorvane /CONFIGSERVICE on Qt's VNC platform over a private store with two
# connections, read back by scripts/vnc-grab.py. Needs a build (scripts/setup.sh) and python3.
# Usage: scripts/settings-window-screenshot.sh [output.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/settings-window.png}"
port="${QUOR_SHOT_PORT:-5978}"
. scripts/shot-env.sh

"$bin/dorvane_configure" --name "Filiale Nord" --server 127.0.0.1 --database /srv/firebird/nord.fdb \
  --user SYSDBA --password geheim --interval-minutes 60 >/dev/null
"$bin/dorvane_configure" --name "Filiale Süd" --server 127.0.0.1 --database /srv/firebird/sued.fdb \
  --user SYSDBA --password geheim >/dev/null

# The screen is the window's size: the window (538 x 517) fills it.
QT_QPA_PLATFORM="vnc:size=538x517:port=$port" "$bin/Quor_Dorvane" /CONFIGSERVICE &
pid=$!
mkdir -p "$(dirname "$out")"
python3 scripts/vnc-grab.py "$port" "$out"
echo "wrote $out"
