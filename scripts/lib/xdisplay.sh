# shellcheck shell=bash
# A private X display for running the console where there is none: Xvfb with openbox to
# manage its windows, and a D-Bus session bus of its own (else GLib would autolaunch one
# that outlives the run). Source this file, then:
#   xdisplay_start DIR   starts them (logs and config in DIR), exports DISPLAY and
#                        DBUS_SESSION_BUS_ADDRESS
#   xdisplay_stop        stops them; safe to call more than once
# Started from a script, they ignore Ctrl+C, so the caller decides when the display goes.

XDISPLAY_XVFB_PID=
XDISPLAY_WM_PID=
XDISPLAY_BUS_PID=

# Polls "$@" every 0.1 s for up to $1 tenths of a second.
_xdisplay_poll() {
  local tries=$1
  shift
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

_xdisplay_number_written() {
  grep -q '^[0-9][0-9]*$' "$1"
}

_xdisplay_line_written() {
  grep -q . "$1"
}

_xdisplay_wm_running() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

xdisplay_start() {
  local dir=$1
  mkdir -p "$dir"

  # -displayfd: Xvfb picks a free display number itself and writes it once it accepts clients.
  : >"$dir/display-number"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp \
    3>"$dir/display-number" >"$dir/xvfb.log" 2>&1 &
  XDISPLAY_XVFB_PID=$!
  if ! _xdisplay_poll 300 _xdisplay_number_written "$dir/display-number"; then
    echo "xdisplay: Xvfb did not start; see $dir/xvfb.log" >&2
    return 1
  fi
  DISPLAY=":$(head -n 1 "$dir/display-number")"
  export DISPLAY

  cat >"$dir/openbox-rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>yes</center></placement>
  <desktops><number>1</number></desktops>
</openbox_config>
XML
  # Its own HOME and config dir, so no user autostart or menu comes along.
  HOME="$dir" XDG_CONFIG_HOME="$dir" \
    openbox --config-file "$dir/openbox-rc.xml" --sm-disable >"$dir/openbox.log" 2>&1 &
  XDISPLAY_WM_PID=$!
  if ! _xdisplay_poll 300 _xdisplay_wm_running; then
    echo "xdisplay: openbox did not take over $DISPLAY; see $dir/openbox.log" >&2
    return 1
  fi

  : >"$dir/bus-address"
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" \
    --print-address=3 3>"$dir/bus-address" >"$dir/dbus.log" 2>&1 &
  XDISPLAY_BUS_PID=$!
  if ! _xdisplay_poll 300 _xdisplay_line_written "$dir/bus-address"; then
    echo "xdisplay: the D-Bus session bus did not start; see $dir/dbus.log" >&2
    return 1
  fi
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
}

xdisplay_stop() {
  local pid
  for pid in $XDISPLAY_BUS_PID $XDISPLAY_WM_PID $XDISPLAY_XVFB_PID; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  XDISPLAY_BUS_PID=
  XDISPLAY_WM_PID=
  XDISPLAY_XVFB_PID=
}
