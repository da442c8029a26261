#!/usr/bin/env bash
# The per-user installer as an operator meets it, in a Wine prefix made fresh for the test (the
# CTest environment names it; on_display.sh has just emptied the folder it lies in): Wine's
# msiexec installs it quietly into %LOCALAPPDATA%\Programs\Korvane with a Start-menu shortcut
# and an uninstall entry, the installed program starts (and, without the WebView2 runtime, ends
# with its one start-up line), and msiexec removes the program files, the shortcut and the
# entry again while the operator's data folder stays. Runs inside on_display.sh.
#   installer_test.sh WINE MSI BUNDLE
set -u
# shellcheck source=wine_test_lib.sh
. "$(dirname "$0")/wine_test_lib.sh"
wine=$1
msi=$2
bundle=$3
started=$SECONDS

"$wine" wineboot --init >/dev/null 2>&1 || { echo "FAIL: the fresh prefix was not made" >&2; exit 1; }
made=$SECONDS
# A folder of the user's profile, as a Unix path.
known_folder() {
  "$wine" winepath -u "$("$wine" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null | tr -d '\r'
}
local_data=$(known_folder LOCALAPPDATA)
roaming=$(known_folder APPDATA)
installed=$local_data/Programs/Korvane
shortcut="$roaming/Microsoft/Windows/Start Menu/Programs/Korvane.lnk"
data=$roaming/com.korvane.shell
mkdir -p "$data"
echo "the operator's own" >"$data/keep.txt"
msi_windows=$("$wine" winepath -w "$msi" 2>/dev/null | tr -d '\r')
# What the system's list of installed programs shows, as Wine's own uninstaller lists it.
uninstall_entries() {
  "$wine" uninstaller --list 2>/dev/null | tr -d '\r' | grep -i 'Korvane'
}

"$wine" msiexec /i "$msi_windows" /qn >"$KORVANE_TEST_WORKDIR/install.out" 2>&1 ||
  fail "msiexec /i ended with status $?"
diff -r "$bundle" "$installed" >"$KORVANE_TEST_WORKDIR/installed.diff" 2>&1 ||
  fail "the installed folder is not the bundle: $(head -n 5 "$KORVANE_TEST_WORKDIR/installed.diff")"
if [[ -f $shortcut ]]; then
  # A shell link holds its target as the path's parts and its working folder whole, in UTF-16.
  link=$(strings -el "$shortcut")
  grep -qx 'korvane_shell\.exe' <<<"$link" && grep -qi 'Local\\Programs\\Korvane\\$' <<<"$link" ||
    fail "the shortcut does not start the installed program: $(tr '\n' ' ' <<<"$link")"
else
  fail "no Start-menu shortcut at $shortcut"
fi
uninstall_entries >/dev/null || fail "Korvane is not in the list of installed programs"
installed_at=$SECONDS

# The installed program, started as the shortcut starts it, with a test root (no dialog).
make_test_root "$wine" installer
timeout 60 "$wine" "$("$wine" winepath -w "$installed/korvane_shell.exe" | tr -d '\r')" \
  >"$KORVANE_TEST_WORKDIR/out" 2>"$KORVANE_TEST_WORKDIR/err"
status=$?
mapfile -t lines < <(tr -d '\r' <"$KORVANE_TEST_WORKDIR/err" | grep -v '^[0-9a-f]\{4\}:')
((status == 124)) && fail "the installed program was still running after 60 s"
((status == 0)) && fail "the installed program exited 0 without a runtime"
[[ ${#lines[@]} -eq 1 && ${lines[0]} == "Korvane startup failed: the Microsoft Edge WebView2 Runtime is not installed;"* ]] ||
  fail "standard error was not the one start-up line: $(printf '[%s] ' "${lines[@]}")"
ran_at=$SECONDS

"$wine" msiexec /x "$msi_windows" /qn >"$KORVANE_TEST_WORKDIR/uninstall.out" 2>&1 ||
  fail "msiexec /x ended with status $?"
[[ -e $installed ]] && fail "the program's folder is still there: $(find "$installed" | head -n 5)"
[[ -e $shortcut ]] && fail "the Start-menu shortcut is still there"
entry=$(uninstall_entries) && fail "the uninstall entry is still there: $entry"
[[ $(cat "$data/keep.txt" 2>/dev/null) == "the operator's own" ]] ||
  fail "the operator's data folder was touched"

if ((failures > 0)); then
  cat "$KORVANE_TEST_WORKDIR"/install.out "$KORVANE_TEST_WORKDIR"/uninstall.out >&2
  exit 1
fi
echo "installer: all passed (fresh prefix $((made - started)) s, install $((installed_at - made)) s," \
  "start $((ran_at - installed_at)) s, uninstall $((SECONDS - ran_at)) s)"
