"""The shell as a Wayland client, under weston's headless backend: a compositor that tells a
client nothing of where its windows stand and has no keyboard.
"""

import itertools
import os
import re
import shutil
import subprocess

import pytest

import shellharness
from shellharness import wait_until
from test_page_menus import Page, StepRejected

NOT_AVAILABLE = ("the window position is not available on this display server: it does not tell "
                 "applications where their windows are")

# GDK's answer when a keymap is asked of a compositor that has no keyboard: there is no seat.
# The shell asks none itself (its shifted-key lookup checks for a seat, and it gives the toolkit
# its default modifier mask before the toolkit would ask). GTK still asks on its first <Primary>
# accelerator and in its own handlers of window events, and the engine does as it builds each
# web view and in its web process; backtraces show no call of the shell in any of them. This one line is tolerated from those two processes, and nothing else that GLib
# reports as critical or as a warning.
KEYBOARDLESS = re.compile(r"\((Korvane|WebKitWebProcess):\d+\): Gdk-CRITICAL \*\*: [\d:.]+: "
                          r"gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT \(seat\)' failed")


@pytest.fixture
def weston(tmp_path):
    program = shutil.which("weston")
    if program is None:
        pytest.fail("weston is not installed (Debian: weston); run scripts/bootstrap")
    runtime = tmp_path / "weston-runtime"
    runtime.mkdir(mode=0o700)
    log = open(tmp_path / "weston.log", "wb")
    process = subprocess.Popen(
        [program, "--backend=headless-backend.so", "--socket=wayland-test", "--idle-time=0",
         "--shell=desktop-shell.so"],
        env={**os.environ, "XDG_RUNTIME_DIR": str(runtime)},
        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    socket = runtime / "wayland-test"
    try:
        wait_until(socket.exists, 30, lambda: "weston did not start")
        yield socket
    finally:
        process.terminate()
        process.wait(timeout=10)


class WaylandPage(Page):
    """The driven page of a shell on Wayland, where no X tool can find its window."""

    def __init__(self, shell, root):
        self.shell = shell
        self.root = root
        self.journal = root / "service-log.jsonl"
        self.steps = root / "steps"
        self.steps.mkdir()
        self.numbers = itertools.count()
        self.wid = None
        self.wait_report("driven-ready", timeout=60)


def test_a_wayland_session_gets_the_truth_about_positions_and_a_quiet_stderr(
        weston, make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle(), test_root, mode="driven", env={
        "GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": str(weston), "DISPLAY": ""})
    page = WaylandPage(shell, test_root)

    for command in ("window.outer-position", "window.inner-position", "window.cursor-position"):
        with pytest.raises(StepRejected) as rejected:
            page.run(f"return shell.invoke('{command}');")
        assert "not available" in str(rejected.value), command
    with pytest.raises(StepRejected) as rejected:
        page.run("return shell.invoke('window.outer-position');")
    assert NOT_AVAILABLE in str(rejected.value)
    # What a Wayland client can know still answers.
    assert page.run("return shell.invoke('window.inner-size');")["width"] > 0

    reports = [line for line in shell.stderr().splitlines()
               if re.search(r"(CRITICAL|WARNING) \*\*", line)]
    assert [line for line in reports if not KEYBOARDLESS.fullmatch(line)] == []
