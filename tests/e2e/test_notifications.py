"""Page notifications reach the desktop's notification service under the application's name and
icon, and what the operator does with the bubble comes back to the page.

The service is Debian's notification-daemon on the test display's private session bus; a
dbus-monitor beside it records the calls the shell makes. The console page is the driven page
of the test service (see test_page_menus.py).
"""

import contextlib
import os
import re
import subprocess
from pathlib import Path

import pytest

from shellharness import wait_until
from test_page_menus import Page

DAEMON = Path("/usr/lib/notification-daemon/notification-daemon")
SERVICE = "org.freedesktop.Notifications"


def has_owner(xsession, name):
    out = xsession.run("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                       "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                       f"string:{name}").stdout
    return "boolean true" in out


@pytest.fixture
def notification_service(xsession, tmp_path):
    """notification-daemon on the session bus, and a record of the calls made to it."""
    with running_notification_service(xsession, tmp_path) as record:
        yield record


@contextlib.contextmanager
def running_notification_service(xsession, tmp_path):
    if not DAEMON.is_file():
        pytest.fail(f"{DAEMON} is missing; run scripts/bootstrap (Debian: notification-daemon)")
    log = open(tmp_path / "daemon.log", "wb")
    monitor_log = tmp_path / "monitor.txt"
    monitor = subprocess.Popen(
        ["dbus-monitor", "--session", f"interface='{SERVICE}'"],
        env=xsession.env(), stdin=subprocess.DEVNULL, stdout=open(monitor_log, "wb"), stderr=log)
    daemon = subprocess.Popen([str(DAEMON)], env=xsession.env(), stdin=subprocess.DEVNULL,
                              stdout=log, stderr=log)
    try:
        wait_until(lambda: has_owner(xsession, SERVICE), 30, lambda: "notification-daemon never started")
        # The monitor reports its own connection first: from then on it sees every call.
        wait_until(lambda: monitor_log.stat().st_size > 0, 30, lambda: "dbus-monitor never connected")
        yield lambda: monitor_log.read_text(errors="replace")
    finally:
        for process in (daemon, monitor):
            process.terminate()
            process.wait(timeout=10)
        wait_until(lambda: not has_owner(xsession, SERVICE), 30, lambda: "notification-daemon stayed")


def notify_calls(record):
    """The Notify calls in a dbus-monitor record, each as the list of its string arguments."""
    calls = []
    # Each message starts at the line's beginning; its arguments are indented.
    for block in re.split(r"\n(?=\S)", record()):
        if block.startswith("method call") and "member=Notify" in block:
            calls.append(re.findall(r'string "((?:[^"\\]|\\.)*)"', block.split("\n", 1)[-1]))
    return calls


def bubbles(xsession):
    """Visible windows of notification-daemon: its bubbles."""
    found = xsession.run("xdotool", "search", "--all", "--onlyvisible", "--class",
                         "notification-daemon").stdout.split()
    return found


def centre(xsession, wid):
    """The middle of a window on the screen. The bubbles stand at the screen's right edge, where
    xwininfo's -geometry counts from the right; the absolute corner is what a pointer needs."""
    info = xsession.run("xwininfo", "-id", wid, check=True).stdout
    field = lambda name: int(re.search(rf"^\s*{name}:\s*(-?\d+)", info, re.M).group(1))
    return (field("Absolute upper-left X") + field("Width") // 2,
            field("Absolute upper-left Y") + field("Height") // 2)


@pytest.fixture
def page(make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle(), test_root, mode="driven")
    return Page(shell, test_root)


def test_a_notification_goes_out_as_the_application_and_its_body_click_comes_back(
        notification_service, page):
    page.run("""
        state.heard = [];
        state.note = new Notification('Export done', {body: 'Reel 4 <delivered> & checked'});
        for (const kind of ['show', 'click', 'close', 'error']) {
          state.note.addEventListener(kind, () => state.heard.push(kind));
        }
    """)
    wait_until(lambda: page.run("return state.heard;") == ["show"], 15, lambda: "no show event")

    (call,) = wait_until(lambda: notify_calls(notification_service), 15, lambda: "no Notify call")
    # Name, icon (the desktop entry's), summary, body, then only the body-click action.
    app_name, icon, summary, body, *rest = call
    assert (app_name, icon, summary) == ("Korvane", "com.korvane.shell", "Export done")
    assert body in ("Reel 4 &lt;delivered&gt; &amp; checked", "Reel 4 <delivered> & checked")
    assert rest[:2] == ["default", ""] and "Acknowledge" not in rest
    assert "desktop-entry" in rest and "com.korvane.shell" in rest

    # The console goes out of sight; a click on the bubble's body brings it back.
    xsession = page.shell.xsession
    xsession.run("xdotool", "windowminimize", "--sync", page.wid, check=True)
    (bubble,) = wait_until(lambda: bubbles(xsession), 15, lambda: "no bubble on the display")
    x, y = centre(xsession, bubble)
    xsession.run("xdotool", "mousemove", str(x), str(y), "sleep", "0.3", "click", "1", check=True)

    wait_until(lambda: "click" in page.run("return state.heard;"), 15, lambda: "no click event")
    wait_until(
        lambda: xsession.run("xdotool", "getactivewindow").stdout.strip() == str(int(page.wid, 0)),
        15, lambda: "the console did not come forward")
    assert "error" not in page.run("return state.heard;")


def test_a_pages_close_closes_the_bubble_and_fires_onclose(notification_service, page):
    page.run("""
        state.closed = false;
        state.note = new Notification('Transfer started');
        state.note.onclose = () => { state.closed = true; };
        await new Promise((resolve) => { state.note.onshow = resolve; });
    """)
    xsession = page.shell.xsession
    wait_until(lambda: bubbles(xsession), 15, lambda: "no bubble on the display")
    page.run("state.note.close();")
    wait_until(lambda: page.run("return state.closed;"), 15, lambda: "onclose never fired")
    wait_until(lambda: "member=CloseNotification" in notification_service(), 15,
               lambda: "the bubble was not closed")
    wait_until(lambda: not bubbles(xsession), 15, lambda: "the bubble stayed")


# Every way a page can ask, in the order a page would.
ANSWERS = """
    const query = async (name) => (await navigator.permissions.query({ name })).state;
    return {
      permission: Notification.permission,
      requested: await Notification.requestPermission(),
      notifications: await query('notifications'),
      camera: await query('camera'),
      microphone: await query('microphone'),
      geolocation: await query('geolocation'),
    };
"""


def test_the_console_is_granted_notifications_and_every_answer_says_so(notification_service, page):
    assert page.run(ANSWERS) == {
        "permission": "granted", "requested": "granted", "notifications": "granted",
        "camera": "denied", "microphone": "denied", "geolocation": "denied",
    }


# A notification sent now: what the page hears of it until it closes or fails (ten seconds at
# most), and what the permission reads.
SEND = """
    const note = new Notification(%s);
    const heard = await new Promise((resolve) => {
      const heard = [];
      for (const kind of ['show', 'close', 'error']) {
        note.addEventListener(kind, () => {
          heard.push(kind);
          if (kind !== 'show') resolve(heard);
        });
      }
      setTimeout(() => resolve(heard), 10000);
    });
    return {permission: Notification.permission, heard};
"""


def test_without_a_notification_service_pages_are_told_no(xsession, page):
    assert not has_owner(xsession, SERVICE)
    # Nothing shows it: the page hears it closed, never shown.
    assert page.run(SEND % "'Nobody will see this'") == {"permission": "denied", "heard": ["close"]}
    assert set(page.run(ANSWERS).values()) == {"denied"}


def test_a_page_open_before_the_notification_service_starts_notifies_once_it_has(
        xsession, page, tmp_path):
    assert not has_owner(xsession, SERVICE)
    # Asking while there is none settles nothing for later.
    assert set(page.run(ANSWERS).values()) == {"denied"}
    with running_notification_service(xsession, tmp_path) as record:
        wait_until(lambda: page.run("return Notification.permission;") == "granted", 30,
                   lambda: "the page was never told of the service")
        assert page.run(SEND % "'Ingest finished'")["heard"] == ["show"]
        (call,) = wait_until(lambda: notify_calls(record), 15, lambda: "no Notify call")
        assert call[:3] == ["Korvane", "com.korvane.shell", "Ingest finished"]


def test_when_the_notification_service_goes_away_its_notifications_are_reported_closed(
        xsession, make_bundle, test_root, start_shell, tmp_path):
    with running_notification_service(xsession, tmp_path) as record:
        page = Page(start_shell(make_bundle(), test_root, mode="driven"), test_root)
        page.run("""
            state.heard = [];
            state.note = new Notification('Reel 7 checked');
            for (const kind of ['show', 'close', 'error']) {
              state.note.addEventListener(kind, () => state.heard.push(kind));
            }
        """)
        wait_until(lambda: page.run("return state.heard;") == ["show"], 15, lambda: "no show event")
        wait_until(lambda: notify_calls(record), 15, lambda: "no Notify call")
    # The bubble went with the service that showed it.
    heard = lambda: page.run("return state.heard;")  # noqa: E731
    wait_until(lambda: heard() == ["show", "close"], 15,
               lambda: f"the page still counts its notification shown: {heard()}")
    # One sent now goes nowhere: the page hears so at once, and nothing waits on it.
    assert page.run(SEND % "'Nobody will see this'") == {"permission": "denied", "heard": ["close"]}


# What asking the bus about the service looks like: the calls the shell made on every question.
BUS_QUESTIONS = ("member=NameHasOwner", "member=ListActivatableNames", "member=GetNameOwner")


def test_a_notification_service_that_comes_or_goes_later_is_seen_without_asking_each_time(
        xsession, page, tmp_path):
    assert not has_owner(xsession, SERVICE)
    assert page.run("return Notification.permission;") == "denied"
    questions = tmp_path / "questions.txt"
    monitor = subprocess.Popen(
        ["dbus-monitor", "--session", "interface='org.freedesktop.DBus'"], env=xsession.env(),
        stdin=subprocess.DEVNULL, stdout=open(questions, "wb"), stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: questions.stat().st_size > 0, 30, lambda: "dbus-monitor never connected")
        # Questions about the permission are answered from what the shell knows.
        states = page.run("""
            const states = [];
            for (let i = 0; i < 10; i++) {
              states.push((await navigator.permissions.query({name: 'notifications'})).state);
            }
            return states;
        """)
        assert states == ["denied"] * 10
        asked = [line for line in questions.read_text(errors="replace").splitlines()
                 if any(member in line for member in BUS_QUESTIONS)]
        assert asked == []
    finally:
        monitor.terminate()
        monitor.wait(timeout=10)

    # A service that starts now is found, and one that stops is no longer counted on: what the
    # page reads follows.
    with running_notification_service(xsession, tmp_path):
        wait_until(lambda: page.run(STATES) == ["granted", "granted"], 30,
                   lambda: f"the page was never told of the service: {page.run(STATES)}")
    wait_until(lambda: page.run(STATES) == ["denied", "denied"], 30,
               lambda: f"the page still counts on the service: {page.run(STATES)}")


STATES = """
    return [Notification.permission,
            (await navigator.permissions.query({name: 'notifications'})).state];
"""
