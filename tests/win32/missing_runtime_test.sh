#!/usr/bin/env bash
# The real korvane_shell.exe on a machine without the WebView2 runtime (Wine has none): with a
# test root it fails at once with one start-up line naming the runtime, writes the same reason
# to startup-error.txt, starts no service and leaves no process behind. Runs inside
# on_display.sh.
#   missing_runtime_test.sh WINE SHELL_EXE
set -u
wine=$1
shell_exe=$2
# A test root must lie in the system's temporary folder: the prefix's, as Wine names it.
temp=$("$wine" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
root=$("$wine" winepath -u "$temp" 2>/dev/null | tr -d '\r')/korvane-native-test-runtime
rm -rf "$root"
mkdir -p "$root"
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

KORVANE_NATIVE_TEST_ROOT=$("$wine" winepath -w "$root" 2>/dev/null | tr -d '\r') \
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
# Wine's processes carry their Windows path as their command line.
left=$(pgrep -a -f '^[A-Z]:\\.*(korvane_shell|python)\.exe') && fail "a process was left behind: $left"
if ((failures > 0)); then
  cat "$KORVANE_TEST_WORKDIR/out" "$KORVANE_TEST_WORKDIR/err" >&2
  exit 1
fi
echo "missing runtime: all passed"
