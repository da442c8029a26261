#!/usr/bin/env bash
# The real korvane_shell.exe on a machine without the WebView2 runtime (Wine has none): with a
# test root it fails at once with one start-up line naming the runtime, writes the same reason
# to startup-error.txt, starts no service and leaves no process behind. Runs inside
# on_display.sh.
#   missing_runtime_test.sh WINE SHELL_EXE
set -u
# shellcheck source=wine_test_lib.sh
. "$(dirname "$0")/wine_test_lib.sh"
wine=$1
shell_exe=$2
make_test_root "$wine" runtime

timeout 60 "$wine" "$shell_exe" >"$KORVANE_TEST_WORKDIR/out" 2>"$KORVANE_TEST_WORKDIR/err"
status=$?
# Wine's own diagnostics start with a thread id ("0024:err:..."); the program's lines do not.
mapfile -t lines < <(tr -d '\r' <"$KORVANE_TEST_WORKDIR/err" | grep -v '^[0-9a-f]\{4\}:')
expected="Korvane startup failed: the Microsoft Edge WebView2 Runtime is not installed; install it from https://developer.microsoft.com/microsoft-edge/webview2/ (the Evergreen Runtime) and start again"

((status == 124)) && fail "the shell was still running after 60 s"
((status == 0)) && fail "the shell exited 0"
[[ ${#lines[@]} -eq 1 && ${lines[0]} == "$expected" ]] ||
  fail "standard error was not the one start-up line: $(printf '[%s] ' "${lines[@]}")"
diagnostic=$(tr -d '\r' <"$root/startup-error.txt" 2>/dev/null)
[[ $diagnostic == "Korvane startup failed"$'\n\n'"${expected#Korvane startup failed: }" ]] ||
  fail "startup-error.txt says: $diagnostic"
[[ -e $root/runtime ]] && fail "a service was started (the runtime folder exists)"
left=$(left_behind "$(dirname "$shell_exe")") && fail "a process was left behind: $left"
if ((failures > 0)); then
  cat "$KORVANE_TEST_WORKDIR/out" "$KORVANE_TEST_WORKDIR/err" >&2
  exit 1
fi
echo "missing runtime: all passed"
