#!/usr/bin/env bash
# Makes docs/overview.png, the picture of the watchdog's overview in the README: the real
# QuorWardmoor /CONFIGSERVICE on Qt's VNC platform over a private store with three services,
# read back by scripts/vnc-grab.py. Needs a build (scripts/setup.sh) and python3.
# Usage: scripts/overview-screenshot.sh [output.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/overview.png}"
port="${QUOR_SHOT_PORT:-5977}"
. scripts/shot-env.sh
mkdir -p "$root/bin"

# Three services: the export service as it installs itself (with its window module beside it,
# which its "Einstellungen..." needs), and two stand-ins.
cp "$bin/Quor_Dorvane" "$bin/Quor_Dorvane-windows.so" "$root/bin/"
"$root/bin/Quor_Dorvane" /INSTALL /SILENT
"$root/bin/Quor_Dorvane" /QUORREG
for svc in Quor_Reportserver Quor_Mailgate; do cp "$bin/wardmoor_test_service" "$root/bin/$svc"; done
"$bin/register_monitored_service" Quor_Reportserver "$root/bin/Quor_Reportserver" 0 2 \
  "Erstellt die nächtlichen Auswertungen."
"$bin/register_monitored_service" Quor_Mailgate "$root/bin/Quor_Mailgate" 1 0 \
  "Versendet die Benachrichtigungen per E-Mail."

# The window is 558 x 399, centred on an 800 x 600 screen.
QT_QPA_PLATFORM="vnc:size=800x600:port=$port" "$bin/QuorWardmoor" /CONFIGSERVICE &
pid=$!
mkdir -p "$(dirname "$out")"
python3 scripts/vnc-grab.py "$port" "$out" 121 100 558 399
echo "wrote $out"
