"""Without a session bus the shell starts none: an operator's start leaves no bus, accessibility
bus or helper of theirs behind once the shell has ended. (With a bus, the accessibility tree is
there: test_accessibility.py.)

What GLib and libdbus launch for a display detaches from the process that asked, so the processes
of one run are found by a mark in their environment, which every one of them inherits.
"""

import os
import signal
import uuid
from pathlib import Path

from shellharness import read_json_lines, wait_until


def marked(mark):
    """Our processes whose environment carries the mark, as (pid, command line)."""
    found = []
    needle = f"KORVANE_TEST_RUN_MARK={mark}".encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if needle in (entry / "environ").read_bytes().split(b"\0"):
                command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
                found.append((int(entry.name), command.strip()))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return found


def test_a_start_without_a_session_bus_leaves_no_daemon_behind(make_bundle, test_root, start_shell):
    mark = uuid.uuid4().hex
    # As from a console with no desktop session: no bus named, none at the usual place, and the
    # toolkit's accessibility bridge on, as it is by default.
    shell = start_shell(make_bundle(), test_root, env={
        "DBUS_SESSION_BUS_ADDRESS": None, "NO_AT_BRIDGE": None, "KORVANE_TEST_RUN_MARK": mark})
    try:
        shell.wait_for_window()
        service = shell.service()
        # The console page loaded: the engine's processes and whatever they asked for are there.
        journal = test_root / "service-log.jsonl"
        wait_until(lambda: any(e.get("kind") == "request" and e.get("path") == "/"
                               for e in read_json_lines(journal)), 30, shell.describe)
        assert shell.terminate() == 0
        wait_until(lambda: not service.alive(), 30, lambda: "the service is still there")
        # The engine's processes end just after the shell.
        try:
            wait_until(lambda: not marked(mark), 15, lambda: f"left behind: {marked(mark)}")
        finally:
            for pid, _ in marked(mark):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        assert shell.stderr() == ""
    finally:
        shell.close()
