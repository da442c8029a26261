#!/usr/bin/env bash
# The shipped korvane_shell.exe under Wine on real windows, on the WebView2 double (the test
# bundle's WebView2Loader.dll) with the test service for Python: it starts its service and opens
# the console; a second start on the same data root brings that window forward and ends; Exit
# ends the first with its service. Runs inside on_display.sh.
#   whole_shell_test.sh WINE BUNDLE SHIPPED_EXE
set -u
# shellcheck source=wine_test_lib.sh
. "$(dirname "$0")/wine_test_lib.sh"
wine=$1
bundle=$2
shell_exe=$bundle/korvane_shell.exe
work=$KORVANE_TEST_WORKDIR
# The program under test is the one users get, not a variant built for the test.
cmp -s "$shell_exe" "$3" || fail "the bundle's korvane_shell.exe is not the shipped one"
make_test_root "$wine" whole
# The double's folder: an empty scenario (a current runtime that answers), and its log.
double=$work/double
mkdir -p "$double"
: >"$double/scenario"
: >"$double/commands"
: >"$double/engine.log"
KORVANE_WEBVIEW2_DOUBLE=$("$wine" winepath -w "$double" 2>/dev/null | tr -d '\r')
# The test service writes down how it was started: with a console (which its own children
# share) but no console window.
KORVANE_UNIT_SERVICE_RECORD=$("$wine" winepath -w "$work/service.json" 2>/dev/null | tr -d '\r')
export KORVANE_WEBVIEW2_DOUBLE KORVANE_UNIT_SERVICE_RECORD

"$wine" "$shell_exe" >"$work/first.out" 2>"$work/first.err" &
first=$!

console=""
for _ in $(seq 300); do
  console=$(xdotool search --onlyvisible --name '^Korvane$' 2>/dev/null | head -n 1)
  [[ -n $console && -e $root/native-window-dimensions.json ]] && break
  sleep 0.1
done
if [[ -z $console ]]; then
  fail "the console window did not appear"
elif [[ ! -e $root/native-window-dimensions.json ]]; then
  fail "the console opened but wrote no dimensions receipt"
fi
[[ -d $root/runtime ]] || fail "no service was started (no runtime folder)"
if [[ -e $work/service.json ]]; then
  service_console=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["console"], d["console_window"])' "$work/service.json")
  [[ $service_console == "True False" ]] ||
    fail "the service should have a console without a window (console, window: $service_console)"
  # Wine shows a console window as a top-level window named after the program.
  stray=$(xdotool search --onlyvisible --name 'python\.exe' 2>/dev/null | head -n 1)
  [[ -z $stray ]] || fail "a console window is shown beside the shell: $(xdotool getwindowname "$stray")"
else
  fail "the service wrote no record of its start"
fi

if [[ -n $console ]]; then
  xdotool windowminimize --sync "$console" 2>/dev/null || xdotool windowminimize "$console"
  sleep 0.5
  controllers=$(grep -c '^controller .* created' "$double/engine.log")
  timeout 30 "$wine" "$shell_exe" >"$work/second.out" 2>"$work/second.err"
  second=$?
  ((second == 0)) || fail "the second start ended with status $second"
  # It asked the running shell and made no view of its own.
  (($(grep -c '^controller .* created' "$double/engine.log") == controllers)) ||
    fail "the second start made a web view: $(grep '^controller' "$double/engine.log")"
  active=""
  for _ in $(seq 50); do
    active=$(xdotool getactivewindow 2>/dev/null)
    [[ $active == "$console" ]] && break
    sleep 0.1
  done
  [[ $active == "$console" ]] || fail "the console did not come forward (active: $active)"
  kill -0 "$first" 2>/dev/null || fail "the first shell ended on the second start"

  xdotool windowactivate --sync "$console" >/dev/null 2>&1
  sleep 0.3
  xdotool key --clearmodifiers ctrl+q
fi

wait_for_end "$first" "the first shell, after Exit,"
wait "$first"
status=$?
((status == 0)) || fail "the first shell ended with status $status"
sleep 0.5
left=$(left_behind "$bundle") && fail "a process was left behind: $left"
log=$double/engine.log
grep -q '^unsafe: ' "$log" && fail "$(grep '^unsafe: ' "$log")"
grep -q '^unmodelled ' "$log" && fail "the program called what the double does not model: $(grep '^unmodelled' "$log")"
grep -q 'released after COM' "$log" && fail "$(grep 'released after COM' "$log")"

if ((failures > 0)); then
  for file in first.out first.err second.out second.err double/engine.log; do
    echo "--- $file" >&2
    tr -d '\r' <"$work/$file" >&2 2>/dev/null
  done
  exit 1
fi
echo "whole shell: all passed"
