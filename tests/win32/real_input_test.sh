#!/usr/bin/env bash
# Real key presses and clicks (xdotool, through the X server) on the Win32 backend's windows
# under Wine: the console's menu bar, its accelerators reaching the command handler, Settings
# and Help opening and closing, the tray icon's click. Runs inside on_display.sh.
#   real_input_test.sh WINE HOST_EXE
set -u
# shellcheck source=wine_test_lib.sh
. "$(dirname "$0")/wine_test_lib.sh"
wine=$1
host_exe=$2
out=$KORVANE_TEST_WORKDIR/host.out

# Waits up to $2 seconds (default 20) for a line of the host's output matching $1 exactly.
wait_line() {
  local tries=$((${2:-20} * 10))
  while ((tries-- > 0)); do
    grep -qxF -- "$1" "$out" && return 0
    sleep 0.1
  done
  return 1
}

expect_line() {
  wait_line "$@" || fail "the host never said \"$1\""
}

# The X window Wine made for the Windows window with this exact title.
window_named() {
  local tries=200 found
  while ((tries-- > 0)); do
    found=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
    [[ -n $found ]] && { echo "$found"; return 0; }
    sleep 0.1
  done
  return 1
}

press_in() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1"
  sleep 0.3
  xdotool key --clearmodifiers "$2"
}

: >"$out"
"$wine" "$host_exe" >"$out" 2>"$KORVANE_TEST_WORKDIR/host.err" &
host_pid=$!

if ! wait_line ready 60; then
  echo "the host did not start; its output:" >&2
  cat "$out" "$KORVANE_TEST_WORKDIR/host.err" >&2
  kill "$host_pid" 2>/dev/null
  exit 1
fi

# The shell's menu bar: six submenus, Windows' own words for the standard items, keys shown,
# and the model's mnemonics marked with '&'.
expect_line "bar &Korvane|&File|&Edit|&View|&Window|&Help"
expect_line "submenu &Korvane: &About Korvane|-|&Settings…	Ctrl+,|-|E&xit	Ctrl+Q"
expect_line "submenu &File: &Add Footage…	Ctrl+O|-|&Export Clip Map…|-|&Close	Ctrl+W"
expect_line "submenu &Edit: &Undo|&Redo|-|Cu&t|&Copy|&Paste|Select &All"
expect_line "submenu &Window: Mi&nimize|Ma&ximize"
expect_line "submenu &View: &Ingest	Ctrl+1|&Review	Ctrl+2|&Deliver	Ctrl+3|&Handoff	Ctrl+4|&Library	Ctrl+5|-|&Zoom In	Ctrl+=|Zoom &Out	Ctrl+-|&Actual Size	Ctrl+0"
expect_line "submenu &Help: Korvane &Help	Ctrl+Shift+/|&Operator Terms|-|&Refresh Korvane"

console=$(window_named "Korvane Host Console") || { fail "no console window"; kill "$host_pid"; exit 1; }

# Accelerators, pressed for real.
for pair in ctrl+1:nav-ingest ctrl+2:nav-review ctrl+3:nav-publish ctrl+4:nav-handoff \
  ctrl+5:nav-library ctrl+equal:zoom-in ctrl+minus:zoom-out ctrl+0:actual-size; do
  press_in "$console" "${pair%%:*}"
  expect_line "menu ${pair#*:}" 10
done

# Mnemonics: Alt and a submenu's letter open it, and an item's letter chooses the item.
for keys in alt+v:l:nav-library alt+f:a:nav-ingest-new alt+v:o:zoom-out; do
  IFS=: read -r open choose id <<<"$keys"
  press_in "$console" "$open"
  sleep 0.5
  xdotool key "$choose"
  expect_line "menu $id" 10
done

# A click on the View menu, then the keyboard inside the open menu.
view=$(grep '^bar-entry &View ' "$out" | tail -n 1)
read -r _ _ x y <<<"$view"
xdotool mousemove --sync "$x" "$y" click 1
sleep 0.5
xdotool key Down Down Return
expect_line "menu nav-review" 10

# Settings opens from Ctrl+, and closes with Ctrl+W (Close, a standard item).
press_in "$console" ctrl+comma
expect_line "menu settings" 10
expect_line "created settings" 10
if settings=$(window_named "Settings"); then
  press_in "$settings" ctrl+w
  expect_line "close-requested settings" 10
  expect_line "destroyed settings" 10
else
  fail "the Settings window did not appear"
fi

# Help opens from Ctrl+Shift+/ and closes from the window manager's close (Alt+F4).
press_in "$console" ctrl+shift+slash
expect_line "menu help-guide" 10
expect_line "created help" 10
if help=$(window_named "Help"); then
  press_in "$help" alt+F4
  expect_line "destroyed help" 10
else
  fail "the Help window did not appear"
fi

# The tray icon is shown. Wine's own tray window gets no pointer input on this display (its
# trace shows no mouse message), so clicks on it are sent directly in backend_test.cpp.
expect_line "tray-hosted yes"

# Exit (Ctrl+Q) ends the loop and the program.
press_in "$console" ctrl+q
expect_line "exit-requested" 10
expect_line "exit" 10
wait_for_end "$host_pid" "the host, after Exit,"
wait "$host_pid" 2>/dev/null
if ((failures > 0)); then
  echo "host output:" >&2
  cat "$out" >&2
  exit 1
fi
echo "real input: all passed"
