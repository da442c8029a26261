#!/usr/bin/env bash
# Runs a command with a private X display (Xvfb + openbox, as the Linux e2e tests use) for
# Wine's windows, then ends the Wine prefix's server, whose explorer (desktop, tray) belongs to
# that display, and the display itself.
#   on_display.sh WORKDIR WINESERVER COMMAND [ARGS...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/xdisplay.sh
. "$here/../../scripts/lib/xdisplay.sh"
workdir=$1
wineserver=$2
shift 2
rm -rf "$workdir"
mkdir -p "$workdir"
finish() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  xdisplay_stop
}
trap finish EXIT
xdisplay_start "$workdir/display" || exit 1
# A server left from a test without a display would keep Wine's desktop on no display.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
export KORVANE_TEST_WORKDIR=$workdir
"$@"
