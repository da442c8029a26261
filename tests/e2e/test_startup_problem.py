"""The start-up problem window: what a user sees when the console service cannot be brought up.

Set KORVANE_SAVE_SCREENSHOTS=<directory> to keep a screenshot of the page (startup-problem.png),
as the documentation shows it.
"""

import os
import subprocess
from pathlib import Path

import pytest

from shellharness import COMMAND_TIMEOUT_S, pixel, read_json_lines, wait_for_file, wait_until

PROBLEM_TITLE = "Korvane — startup problem"
PROBLEM_SIZE = (760, 560)
# The page's own colours, painted only when its nonced style element was admitted: without it
# the page is black text on white.
BACKGROUND = (0x10, 0x12, 0x16)
MARKER = (0xC9, 0x6A, 0x6A)
# The marker bar is 42 x 4 px at the top left of the 640 px column, 64 px below the top.
MARKER_POINT = ((PROBLEM_SIZE[0] - 640) // 2 + 21, 64 + 2)
BACKGROUND_POINT = (10, PROBLEM_SIZE[1] - 10)


def save_screenshot(shot):
    directory = os.environ.get("KORVANE_SAVE_SCREENSHOTS")
    if directory:
        Path(directory).mkdir(parents=True, exist_ok=True)
        subprocess.run(
            ["convert", str(shot), "-strip", "-colors", "64", str(Path(directory) / "startup-problem.png")],
            check=True,
            timeout=COMMAND_TIMEOUT_S,
        )


@pytest.mark.parametrize(
    "drop, mode, error",
    [
        pytest.param(
            ["vendor/ffmpeg-bin/ffprobe.exe"],
            "ready",
            "bundled FFprobe executable file is missing at {bundle}/vendor/ffmpeg-bin/ffprobe.exe",
            id="ffprobe-missing",
        ),
        pytest.param(
            [], "exit3", "the local Korvane service exited during startup (exit code: 3)", id="service-exits"
        ),
    ],
)
def test_failed_start_shows_the_problem_page_until_the_shell_is_ended(
    drop, mode, error, make_bundle, test_root, start_shell, tmp_path
):
    bundle = make_bundle(drop=drop)
    error = error.format(bundle=bundle)
    shell = start_shell(bundle, test_root, mode=mode)

    window = shell.wait_for_window(PROBLEM_TITLE)

    line = f"Korvane startup failed: {error}"
    shell.wait_for_stderr_line(line)
    assert shell.stderr().splitlines().count(line) == 1
    assert wait_for_file(test_root / "startup-error.txt") == f"Korvane startup failed\n\n{error}\n".encode()
    assert shell.xsession.geometry(window) == PROBLEM_SIZE
    assert shell.xsession.find_windows("Korvane", pid=shell.pid) == []

    shot = tmp_path / "problem.png"

    def painted():
        shell.xsession.screenshot(window, shot)
        return pixel(shot, *BACKGROUND_POINT) == BACKGROUND and pixel(shot, *MARKER_POINT) == MARKER

    wait_until(
        painted,
        30,
        lambda: f"the styled page never showed: background {pixel(shot, *BACKGROUND_POINT)}, "
        f"marker {pixel(shot, *MARKER_POINT)}; screenshot {shot}",
    )
    save_screenshot(shot)

    assert shell.stays_running(), shell.describe()
    assert shell.xsession.find_windows(PROBLEM_TITLE, pid=shell.pid) == [window]
    assert shell.terminate() == 0


def test_console_pages_cannot_reach_the_built_in_pages(make_bundle, test_root, start_shell, tmp_path):
    # The loopback console runs script; the shell's own origin must stay out of its reach:
    # no reading its pages, no framing them, no navigating the window there.
    shell = start_shell(make_bundle(), test_root, mode="probe-built-in")
    window = shell.wait_for_window()
    journal = test_root / "service-log.jsonl"

    def reports():
        return {entry["path"] for entry in read_json_lines(journal) if entry.get("path", "").startswith("/report/")}

    wait_until(
        lambda: "/report/navigation/stayed" in reports() and any(p.startswith("/report/fetch/") for p in reports()),
        30,
        lambda: f"the probe page did not finish (reports {sorted(reports())}); {shell.describe()}",
    )
    assert "/report/fetch/blocked" in reports()
    shot = shell.xsession.screenshot(window, tmp_path / "probe.png")
    # The frame's area: the problem page's background there would mean it was framed.
    assert pixel(shot, 200, 150) != BACKGROUND, shot
