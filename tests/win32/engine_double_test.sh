#!/usr/bin/env bash
# The shipped korvane_shell.exe under Wine on the WebView2 double (fake_webview2_loader.cpp in
# place of the SDK's loader), with the test service for Python: one scenario of the engine
# starting late, failing, being too old or missing, or its processes dying. Runs inside
# on_display.sh.
#   engine_double_test.sh WINE BUNDLE SHIPPED_EXE SCENARIO
set -u
# shellcheck source=wine_test_lib.sh
. "$(dirname "$0")/wine_test_lib.sh"
wine=$1
bundle=$2
shipped=$3
scenario=$4
work=$KORVANE_TEST_WORKDIR

# The program under test is the one users get, not a variant built for the test.
cmp -s "$bundle/korvane_shell.exe" "$shipped" ||
  fail "the bundle's korvane_shell.exe is not the shipped one"

make_test_root "$wine" "engine-$scenario"
double=$work/double
mkdir -p "$double"
: >"$double/commands"
: >"$double/engine.log"
KORVANE_WEBVIEW2_DOUBLE=$("$wine" winepath -w "$double" 2>/dev/null | tr -d '\r')
KORVANE_UNIT_SERVICE_RECORD=$("$wine" winepath -w "$work/service.json" 2>/dev/null | tr -d '\r')
export KORVANE_WEBVIEW2_DOUBLE KORVANE_UNIT_SERVICE_RECORD
log=$double/engine.log

# Writes the double's scenario file from the arguments, one rule each.
scenario_rules() { printf '%s\n' "$@" >"$double/scenario"; }
command_double() { echo "$1" >>"$double/commands"; }
# Waits up to 15 s for a line of the engine's log matching the extended pattern.
wait_for_log() {
  for _ in $(seq 150); do
    grep -Eq "$1" "$log" && return 0
    sleep 0.1
  done
  fail "the engine's log never showed /$1/"
  return 1
}
# Waits up to 15 s for N lines of the engine's log matching the pattern.
wait_for_count() {
  for _ in $(seq 150); do
    (($(grep -Ec "$1" "$log") >= $2)) && return 0
    sleep 0.1
  done
  fail "the engine's log never showed /$1/ $2 times"
  return 1
}
# The service's port, once it has started.
service_port() {
  for _ in $(seq 150); do
    if [[ -s $work/service.json ]]; then
      python3 -c 'import json,sys; a=json.load(open(sys.argv[1]))["argv"]; print(a[a.index("--port")+1])' \
        "$work/service.json" 2>/dev/null && return 0
    fi
    sleep 0.1
  done
  fail "the service was never started"
  return 1
}
# The factor of the zoom receipt the shell writes after a zoom command, as the double logs it.
receipt_zoom() {
  for _ in $(seq 50); do
    if [[ -s $root/native-window-zoom.json ]]; then
      python3 -c 'import json,sys; print("%.2f" % json.load(open(sys.argv[1]))["zoom_factor"])' \
        "$root/native-window-zoom.json" && return 0
    fi
    sleep 0.1
  done
  fail "no zoom receipt was written"
  echo none
}
# The console page calls the shell (CALL is the call's JSON) as the page API's relay posts it,
# and prints the answer's JSON once the double has logged it.
page_call() {
  local id=$1
  local text
  text=$(python3 -c 'import json,sys; print(json.dumps({"id": int(sys.argv[1]), "call": sys.argv[2]}, separators=(",", ":")))' "$id" "$2")
  command_double "call $text"
  wait_for_log "^answer 1 \\{\"id\":$id," || return 1
  grep -E "^answer 1 \\{\"id\":$id," "$log" | tail -n 1 | cut -d' ' -f3-
}
console_window() {
  for _ in $(seq 150); do
    console=$(xdotool search --onlyvisible --name '^Korvane$' 2>/dev/null | head -n 1)
    [[ -n $console ]] && return 0
    sleep 0.1
  done
  fail "the console window did not appear"
  return 1
}
press() {
  xdotool windowactivate --sync "$console" >/dev/null 2>&1
  sleep 0.2
  xdotool key --clearmodifiers "$1"
}
# The first visible window other than the console that appears within 15 s, or TRIES tenths of
# a second (a dialog).
dialog_window() {
  for _ in $(seq "${1:-150}"); do
    local window
    for window in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
      [[ $window != "$console" && -n $(xdotool getwindowname "$window" 2>/dev/null) ]] &&
        { echo "$window"; return 0; }
    done
    sleep 0.1
  done
  return 1
}
# The program's own lines on standard error (Wine's start with a thread id).
program_lines() { tr -d '\r' <"$work/err" | grep -v '^[0-9a-f]\{4\}:'; }
start_shell() {
  "$wine" "$1" >"$work/out" 2>"$work/err" &
  shell=$!
}
# Exit from the menu's accelerator; the run ends with 0, leaving nothing behind and nothing of
# the engine released after COM.
quit_cleanly() {
  press ctrl+q
  wait_for_end "$shell" "the shell, after Exit,"
  wait "$shell"
  local status=$?
  ((status == 0)) || fail "the shell ended with status $status"
  sleep 0.5
  local left
  left=$(left_behind "$bundle") && fail "a process was left behind: $left"
}
# A failed start: status 1 at once, one start-up line naming the cause, the same reason in
# startup-error.txt, the service stopped (or never started), no window left.
expect_startup_failure() {
  local expected=$1
  start_shell "$2"
  wait_for_end "$shell" "the shell, after a failed start,"
  wait "$shell"
  local status=$?
  ((status == 1)) || fail "the shell ended with status $status, not 1"
  mapfile -t lines < <(program_lines)
  [[ ${#lines[@]} -eq 1 && ${lines[0]} =~ ^Korvane\ startup\ failed:\ $expected ]] ||
    fail "standard error was not the one start-up line /$expected/: $(printf '[%s] ' "${lines[@]}")"
  local diagnostic
  diagnostic=$(tr -d '\r' <"$root/startup-error.txt" 2>/dev/null)
  [[ -n ${lines[0]:-} && $diagnostic == "Korvane startup failed"$'\n\n'"${lines[0]#Korvane startup failed: }" ]] ||
    fail "startup-error.txt says: $diagnostic"
  sleep 0.5
  local left
  left=$(left_behind "$bundle") && fail "a process was left behind: $left"
}

data_folder_pattern='; data folder: [A-Z]:\\.*korvane-native-test-engine-'
case $scenario in
  controller-late | controller-early)
    # The controller completes after the service is ready (held until the console window is
    # shown, which the shell does once its service answers), or before it, as the runtime
    # usually does. Either way the console loads the service, and a zoom asked for while the
    # controller was being made is the one it gets.
    [[ $scenario == controller-late ]] && scenario_rules "controller hold" || scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]]; then
      if [[ $scenario == controller-late ]]; then
        sleep 0.5
        press ctrl+equal
        sleep 0.5
        grep -q '^controller 1 created' "$log" && fail "the controller was not held back"
        command_double release
      fi
      wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"
      [[ -e $root/native-window-dimensions.json ]] || fail "no dimensions receipt was written"
      if [[ $scenario == controller-early ]]; then
        # Page storage of earlier runs went before the first page was asked for.
        [[ $(grep -E '^(cleared|navigate) 1 ' "$log" | head -n 1) == "cleared 1 32" ]] ||
          fail "the first page came before page storage was cleared: $(grep -E '^(cleared|navigate)' "$log")"
        # The menu is installed: its accelerator reaches the shell and the controller.
        press ctrl+equal
      fi
      zoomed=$(receipt_zoom)
      wait_for_log "^zoom 1 $zoomed"
      [[ $(grep '^zoom 1 ' "$log" | tail -n 1) == "zoom 1 $zoomed" ]] ||
        fail "the controller's last zoom was not the one asked for ($zoomed): $(grep '^zoom' "$log")"
      quit_cleanly
    fi
    ;;
  environment-in-use)
    scenario_rules "environment fail 0x8007139F"
    expect_startup_failure "the web engine could not start: its data folder is in use by another program.*\(0x8007139F.*$data_folder_pattern" \
      "$bundle/korvane_shell.exe"
    ;;
  controller-denied)
    scenario_rules "controller fail 0x80070005"
    expect_startup_failure "the web engine could not start: access to its data folder was denied \(0x80070005.*$data_folder_pattern" \
      "$bundle/korvane_shell.exe"
    ;;
  runtime-too-old)
    scenario_rules "version 100.0.1000.0"
    expect_startup_failure "the Microsoft Edge WebView2 Runtime on this machine is version 100\.0\.1000\.0, older than 110\.0\.1587\.40" \
      "$bundle/korvane_shell.exe"
    [[ -e $root/runtime ]] && fail "a service was started (the runtime folder exists)"
    ;;
  loader-missing)
    # The program copied without the loader beside it.
    mkdir -p "$work/bare"
    cp "$bundle/korvane_shell.exe" "$work/bare/"
    cp -r "$bundle/vendor" "$bundle/pipeline" "$bundle/docs" "$work/bare/"
    expect_startup_failure "WebView2Loader\.dll, which comes with the program, could not be loaded from" \
      "$work/bare/korvane_shell.exe"
    ;;
  renderer-crash | unresponsive)
    scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      if [[ $scenario == renderer-crash ]]; then
        # Reloaded once; ended again at once, the stopped page.
        command_double crash
        wait_for_count "^navigate 1 http://127\.0\.0\.1:$port/\$" 2
        sleep 1
        [[ $(grep -c "^navigate 1 http://127\.0\.0\.1:$port/\$" "$log") -eq 2 ]] ||
          fail "the page was not reloaded once: $(grep '^navigate' "$log")"
        command_double crash
        wait_for_log '^navigate 1 shell://localhost/page-stopped'
      else
        # A page that is only busy keeps its state: nothing is reloaded at once, however often
        # the engine says it.
        command_double unresponsive
        wait_for_log '^command unresponsive'
        sleep 2
        [[ $(grep -c '^navigate' "$log") -eq 1 ]] ||
          fail "a busy page was navigated: $(grep '^navigate' "$log")"
        # Still not answering after the wait: it is ended (its view made again) and the page
        # reloaded once, as after a crash.
        wait_for_log '^controller 2 created'
        wait_for_log "^navigate 2 http://127\.0\.0\.1:$port/\$"
        (($(grep -c '^unresponsive 1$' "$log") >= 2)) ||
          fail "the double did not report the hang again: $(grep '^unresponsive' "$log")"
        # A second time within the restart window: the stopped page, with its Reload link.
        command_double unresponsive
        wait_for_log '^controller 3 created'
        wait_for_log '^navigate 3 shell://localhost/page-stopped'
        [[ $(grep -c "^navigate [0-9] http://127\.0\.0\.1:$port/\$" "$log") -eq 2 ]] ||
          fail "the page was loaded again after the second hang: $(grep '^navigate' "$log")"
        program_lines | grep -q 'console window stopped again within 30 seconds (the page process stopped responding); not reloading it$' ||
          fail "the operator was not told why: $(program_lines)"
      fi
      quit_cleanly
    fi
    ;;
  busy-page)
    # A page that answers again within the wait goes on as it was.
    scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      command_double unresponsive
      wait_for_log '^unresponsive 1$'
      sleep 1
      command_double responsive
      sleep 7
      grep -q '^controller 2 created' "$log" && fail "a page that answered again was ended"
      [[ $(grep -c '^navigate' "$log") -eq 1 ]] ||
        fail "a page that answered again was navigated: $(grep '^navigate' "$log")"
      quit_cleanly
    fi
    ;;
  page-objects)
    # What a page made goes with it: a console that makes a tray icon at each load finds the
    # last load's gone and shows one, however often it is loaded (more loads than the window's
    # sixteen icons).
    scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      by_id='{"command":"tray.get-by-id","args":{"id":"ingest"}}'
      make='{"command":"tray.new","args":{"id":"ingest","tooltip":"Idle"}}'
      for load in $(seq 1 18); do
        before=$(page_call $((load * 2)) "$by_id")
        [[ $before == "{\"id\":$((load * 2)),\"ok\":true,\"value\":null}" ]] ||
          { fail "load $load found the tray icon of an earlier load: $before"; break; }
        made=$(page_call $((load * 2 + 1)) "$make")
        [[ $made == *'"ok":true'* ]] || { fail "load $load could not make its tray icon: $made"; break; }
        command_double reload
        wait_for_count "^navigate 1 http://127\.0\.0\.1:$port/\$" $((load + 1)) || break
      done
      kept=$(page_call 100 "$make")
      [[ $kept == *'"ok":true'* ]] || fail "the last load could not make its tray icon: $kept"
      quit_cleanly
    fi
    ;;
  authentication)
    # A frame whose address answers with an authentication challenge gets no credential box:
    # the request is cancelled (the double logs any box as unsafe).
    scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      command_double "auth http://127.0.0.1:9/private"
      wait_for_log '^authentication 1 http://127\.0\.0\.1:9/private '
      grep -q '^authentication 1 http://127\.0\.0\.1:9/private cancelled$' "$log" ||
        fail "the challenge was not cancelled: $(grep '^authentication' "$log")"
      quit_cleanly
    fi
    ;;
  browser-exit)
    # Every window comes back in a new environment, at its address and zoom; new windows
    # still open afterwards.
    scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      press ctrl+equal
      zoomed=$(receipt_zoom)
      wait_for_log "^zoom 1 $zoomed"
      command_double browser-exit
      wait_for_log '^controller 2 created'
      wait_for_log "^navigate 2 http://127\.0\.0\.1:$port/\$"
      [[ $(grep -c '^environment ' "$log") -eq 2 ]] ||
        fail "no new environment was made: $(grep '^environment' "$log")"
      [[ $(grep '^zoom 2 ' "$log" | tail -n 1) == "zoom 2 $zoomed" ]] ||
        fail "the new view did not keep the zoom: $(grep '^zoom' "$log")"
      press ctrl+comma
      wait_for_log '^controller 3 created'
      wait_for_log '^navigate 3 http://127\.0\.0\.1:'"$port"'/'
      quit_cleanly
    fi
    ;;
  nested-frames)
    # A frame in a frame of the console is judged by the shell's own policy, as on Linux: a
    # navigation to another site is refused before anything is fetched (without a click it is
    # not handed to the browser, and says so once); one to the service's own page goes ahead.
    scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      command_double "nested-frame https://example.com/elsewhere"
      wait_for_log '^frame navigation https://example\.com/elsewhere refused$'
      command_double "nested-frame http://127.0.0.1:$port/inner.html"
      wait_for_log "^frame navigation http://127\.0\.0\.1:$port/inner\.html allowed\$"
      told=$(program_lines | grep -c 'https://example\.com/elsewhere')
      ((told == 1)) || fail "the refusal was told $told times: $(program_lines)"
      quit_cleanly
    fi
    ;;
  notifications)
    # A page's notification is shown only for the origin the shell's policy grants
    # notifications (the running service's); one from elsewhere is taken from the engine and
    # the page hears it closed.
    scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      command_double "notify http://127.0.0.1:$port/"
      wait_for_log "^notification http://127\.0\.0\.1:$port/ shown\$"
      command_double "notify https://example.com/"
      wait_for_log '^notification https://example\.com/ taken, closed$'
      quit_cleanly
    fi
    ;;
  page-keys)
    # Keys pressed while the page has focus go to the engine, never to the window's queue: the
    # menu's keys reach the shell only through AcceleratorKeyPressed, are taken from the page,
    # and their commands run after the event (the double logs a window made or a message loop
    # run inside it as unsafe). The engine's own browser keys are off; the rest is the page's.
    scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      command_double "key ctrl+equal"
      wait_for_log '^key 1 ctrl\+equal handled$'
      zoomed=$(receipt_zoom)
      [[ $zoomed != 1.00 && $zoomed != none ]] || fail "Ctrl+= in the page did not zoom ($zoomed)"
      wait_for_log "^zoom 1 $zoomed"
      for keys in ctrl+p f5 alt+left ctrl+f ctrl+c ctrl+a ctrl+9 home; do
        command_double "key $keys"
        wait_for_log "^key 1 ${keys//+/\\+} to the page\$"
      done
      command_double "key ctrl+comma"
      wait_for_log '^key 1 ctrl\+comma handled$'
      wait_for_log '^controller 2 created'
      wait_for_log "^navigate 2 http://127\.0\.0\.1:$port/"
      # Settings opens ready for typing: its page has the keyboard.
      command_double "key ctrl+equal"
      wait_for_log '^key 2 ctrl\+equal handled$'
      # Back to the console (Alt+Tab), and after a minimise and restore: its page has the keys.
      xdotool windowactivate --sync "$console" >/dev/null 2>&1
      sleep 0.3
      command_double "key ctrl+0"
      wait_for_log '^key 1 ctrl\+0 handled$'
      wait_for_log '^zoom 1 1\.00'
      xdotool windowminimize --sync "$console" >/dev/null 2>&1
      sleep 0.3
      xdotool windowactivate --sync "$console" >/dev/null 2>&1
      sleep 0.3
      command_double "key ctrl+equal"
      wait_for_count '^key 1 ctrl\+equal handled$' 2
      # Tab past the page's last element, and Shift+Tab past its first, keep the keys in the page.
      command_double tab
      wait_for_log '^tab 1 left the page: handled$'
      command_double shift-tab
      wait_for_count '^tab 1 left the page: handled$' 2
      command_double "key ctrl+equal"
      wait_for_count '^key 1 ctrl\+equal handled$' 3
      grep -q '^key .* to the browser$' "$log" &&
        fail "a browser key reached the engine: $(grep 'to the browser' "$log")"
      quit_cleanly
    fi
    ;;
  page-menu-keys)
    # Alt, F10 and Alt+letter from the focused page open the window's menu as they would over
    # the window itself (a system command posted after the engine's event, never a menu run
    # inside it); Alt+Space the window menu, Alt+F4 closes the window; keys the menu has no use
    # for stay the page's.
    scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      # key, what the shell asks of the window ("-": nothing), the menu that opens
      opened=0
      while read -r keys asked menu; do
        command_double "key $keys"
        if [[ $asked == - ]]; then
          wait_for_log "^key 1 ${keys//+/\\+} to the page\$"
          continue
        fi
        wait_for_log "^key 1 ${keys//+/\\+} handled\$"
        opened=$((opened + 1))
        wait_for_count '^(menu bar|system menu) opened ' "$opened"
        [[ $(grep '^syscommand ' "$log" | tail -n 1) == "syscommand keymenu $asked" ]] ||
          fail "$keys asked the window for $(grep '^syscommand ' "$log" | tail -n 1), not keymenu $asked"
        [[ $(grep -E '^(menu bar|system menu) opened ' "$log" | tail -n 1) == "${menu//&/ } opened 1" ]] ||
          fail "$keys opened $(grep -E 'opened ' "$log" | tail -n 1), not the ${menu//&/ }"
      done <<'KEYS'
alt none menu&bar
f10 none menu&bar
alt+f f menu&bar
alt+shift+v v menu&bar
alt+space space system&menu
shift+f10 - -
ctrl+alt+e - -
alt+left - -
KEYS
      [[ $(grep -c '^syscommand keymenu' "$log") -eq $opened ]] ||
        fail "a key asked for the menu more than once: $(grep '^syscommand' "$log")"
      # The page kept the keyboard through the menus.
      command_double "key ctrl+equal"
      wait_for_log '^key 1 ctrl\+equal handled$'
      # Alt+F4 in Settings closes Settings, not the console.
      command_double "key ctrl+comma"
      wait_for_log '^navigate 2 http://127\.0\.0\.1:'"$port"'/'
      command_double "key alt+f4"
      wait_for_log '^key 2 alt\+f4 handled$'
      wait_for_log '^syscommand close$'
      wait_for_log '^closed 2$'
      grep -q '^closed 1$' "$log" && fail "Alt+F4 in Settings closed the console"
      quit_cleanly
    fi
    ;;
  page-edit)
    # The Edit menu's commands reach the page through the engine's input path, each as a key
    # event carrying the editing command, not as a script without the user's activation.
    scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      # Each editing item, with the command the engine is given.
      while read -r item command; do
        command_double "menu ${item//&/ }"
        wait_for_log "^devtools 1 Input\.dispatchKeyEvent \{\"type\":\"rawKeyDown\",\"commands\":\[\"$command\"\]\}\$"
      done <<'ITEMS'
Undo undo
Redo redo
Cut cut
Copy copy
Paste paste
Select&All selectAll
ITEMS
      [[ $(grep -c '^devtools 1 Input\.dispatchKeyEvent {"type":"keyUp"}$' "$log") -eq 6 ]] ||
        fail "not every editing command was followed by its key's release: $(grep '^devtools' "$log")"
      quit_cleanly
    fi
    ;;
  page-handlers)
    # What the page's events ask of the desktop runs after the event, from the loop: a link and
    # a window to another site go to the desktop's browser (recorded, not opened), the save
    # dialog of a download opens once DownloadStarting has returned, and the download waits on
    # the event's deferral until the dialog is answered (the double logs anything modal or the
    # opener run inside an event as unsafe, and takes a download's outcome only when its
    # deferral completes).
    scenario_rules "desktop record"
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      for address in https://example.com/terms https://example.org/help; do
        [[ $address == *terms ]] && command_double "follow $address" || command_double "open $address"
        wait_for_log "^desktop opened ${address//./\\.}\$"
      done
      [[ $(grep -E '^(follow|open) 1 ' "$log") == "follow 1 https://example.com/terms cancelled"$'\n'"open 1 https://example.org/help handled" ]] ||
        fail "the page's own view followed an address elsewhere: $(grep -E '^(follow|open) ' "$log")"
      # Cancelled in the dialog: nothing is saved.
      command_double "download http://127.0.0.1:$port/report.txt report.txt"
      dialog=$(dialog_window) || fail "no save dialog appeared"
      grep -q '^download 1 ' "$log" && fail "the download's outcome was taken before the dialog was answered"
      if [[ -n $dialog ]]; then
        xdotool windowactivate --sync "$dialog" >/dev/null 2>&1
        xdotool key --clearmodifiers Escape
        wait_for_log "^download 1 http://127\.0\.0\.1:$port/report\.txt cancelled\$"
      fi
      # A name typed into the dialog: the engine writes beside it and the whole file is moved
      # into place once the download has finished.
      target=$("$wine" winepath -w "$work/saved.txt" 2>/dev/null | tr -d '\r')
      command_double "download http://127.0.0.1:$port/report.txt report.txt"
      dialog=$(dialog_window) || fail "no save dialog appeared for the second download"
      if [[ -n $dialog ]]; then
        xdotool windowactivate --sync "$dialog" >/dev/null 2>&1
        xdotool key --clearmodifiers ctrl+a
        xdotool type --delay 20 "$target"
        xdotool key --clearmodifiers Return
        wait_for_log "^download 1 http://127\.0\.0\.1:$port/report\.txt saving to "
        [[ -e $work/saved.txt ]] && fail "the chosen file was written before the download finished"
        command_double "finish the whole report"
        for _ in $(seq 50); do
          [[ -e $work/saved.txt ]] && break
          sleep 0.1
        done
        [[ $(cat "$work/saved.txt" 2>/dev/null) == "the whole report" ]] ||
          fail "the finished download was not saved where the dialog said: $(ls "$work")"
      fi
      quit_cleanly
    fi
    ;;
  prompts)
    # The console's own prompt() is put to the operator in a box over its window, titled with
    # the product's name, opened from the loop while the engine waits on the dialog's deferral
    # (the double logs anything modal inside the event as unsafe): what is typed is what the
    # page reads, whichever of the frame's word and the dialog reaches the shell first, and
    # Escape reads null. A frame of another origin reads null with no box.
    scenario_rules
    start_shell "$bundle/korvane_shell.exe"
    port=$(service_port) && console_window
    if [[ -n ${console:-} ]] && wait_for_log "^navigate 1 http://127\.0\.0\.1:$port/\$"; then
      command_double "prompt Name the reel?"
      box=$(dialog_window) || fail "no box appeared for the console's prompt"
      if [[ -n $box ]]; then
        [[ $(xdotool getwindowname "$box") == Korvane ]] ||
          fail "the box was titled $(xdotool getwindowname "$box")"
        grep -q '^prompt 1 ' "$log" && fail "the page read its prompt before the box was answered"
        xdotool windowactivate --sync "$box" >/dev/null 2>&1
        xdotool type --delay 20 "Reel 7"
        xdotool key --clearmodifiers Return
        wait_for_log '^prompt 1 Name the reel\?: Reel 7$'
      fi
      command_double "prompt-late Which day?"
      box=$(dialog_window) || fail "no box appeared for the console's prompt whose word came late"
      if [[ -n $box ]]; then
        xdotool windowactivate --sync "$box" >/dev/null 2>&1
        xdotool key --clearmodifiers Escape
        wait_for_log '^prompt 1 Which day\?: null$'
      fi
      command_double "frame-prompt https://example.com/embed Your password?"
      wait_for_log '^prompt 1 Your password\?: null$'
      box=$(dialog_window 10) && fail "a box appeared for another origin's prompt"
      quit_cleanly
    fi
    ;;
  *)
    fail "no scenario $scenario"
    ;;
esac

grep -q '^unsafe: ' "$log" && fail "$(grep '^unsafe: ' "$log")"
grep -q '^unmodelled ' "$log" && fail "the program called what the double does not model: $(grep '^unmodelled' "$log")"
grep -q 'released after COM' "$log" && fail "$(grep 'released after COM' "$log")"
if [[ -n ${shell:-} ]] && kill -0 "$shell" 2>/dev/null; then
  kill "$shell" 2>/dev/null
fi

if ((failures > 0)); then
  for file in "$work/out" "$work/err" "$log"; do
    echo "--- $file" >&2
    tr -d '\r' <"$file" >&2 2>/dev/null
  done
  exit 1
fi
echo "engine $scenario: all passed"
