# What the Wine test scripts share (sourced by them): counted failures, a test root where the
# shell accepts one, and the checks that a program ended and left nothing behind.
# shellcheck shell=bash

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A fresh test root named korvane-native-test-NAME in the prefix's temporary folder, the only
# place the shell accepts one, removed when the script ends. Sets root (the Unix path) and
# exports KORVANE_NATIVE_TEST_ROOT (the Windows one).
#   make_test_root WINE NAME
make_test_root() {
  local temp=""
  # The prefix's server may still be going down after the previous test: ask again.
  for _ in 1 2 3 4 5; do
    temp=$("$1" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
    [[ -n $temp && $temp != "%TEMP%" ]] && break
    sleep 1
  done
  root=$("$1" winepath -u "$temp" 2>/dev/null | tr -d '\r')/korvane-native-test-$2
  rm -rf "$root"
  mkdir -p "$root"
  trap 'rm -rf "$root"' EXIT
  KORVANE_NATIVE_TEST_ROOT=$("$1" winepath -w "$root" 2>/dev/null | tr -d '\r')
  export KORVANE_NATIVE_TEST_ROOT
}

# The shell's or its service's processes still running from the bundle in FOLDER: Wine's carry
# their Windows path as their command line. Only this bundle's count, so a service another test
# of the suite is still ending does not fail this one.
#   left_behind FOLDER
left_behind() {
  local windows_folder="Z:${1//\//\\}"
  pgrep -a -f '^[A-Z]:\\.*(korvane_shell|python)\.exe' | grep -iF -- "$windows_folder"
}

# Waits up to 15 s for a process of this script to end; one that does not is a failure, named
# by what, and is killed.
#   wait_for_end PID WHAT
wait_for_end() {
  for _ in $(seq 150); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "$2 did not end"
  kill "$1" 2>/dev/null
}
