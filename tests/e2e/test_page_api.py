"""The granted page API from a console page: window queries checked against what X reports,
images and resource handles, base directories, the three kinds of "no", developer tools, and
the theme event when the desktop's colour scheme changes.

The shell runs on a session bus of its own, where a fake settings portal answers for the
desktop's colour scheme; the test changes the scheme through that portal, the way the shell
reads it.
"""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

import shellharness
from shellharness import read_json_lines, wait_until

SAMPLE_RGBA = bytes([
    255, 0, 0, 255,   0, 255, 0, 255,   0, 0, 255, 255,
    10, 20, 30, 0,    200, 100, 50, 128,  1, 2, 3, 4,
])
CURSOR = (333, 444)


class Portal:
    """A private session bus with the fake settings portal on it."""

    def __init__(self, program, workdir):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        log = open(self.workdir / "bus.log", "ab")
        read_fd, write_fd = os.pipe()
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile",
             f"--address=unix:path={self.workdir / 'bus'}", f"--print-address={write_fd}"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_fd,))
        os.close(write_fd)
        try:
            self.address = shellharness._read_line_from(read_fd, 30)
        finally:
            os.close(read_fd)
        self.portal = subprocess.Popen(
            [str(program), "2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
            env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.address}, text=True)
        assert self.portal.stdout.readline().strip() == "ready"

    def set_color_scheme(self, value):
        self.portal.stdin.write(f"{value}\n")
        self.portal.stdin.flush()
        assert self.portal.stdout.readline().strip() == f"changed {value}"

    def stop(self):
        for process in (self.portal, self.bus):
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=10)


@pytest.fixture(scope="module")
def fake_portal_program(bundle_source):
    program = bundle_source.parent / "tests" / "fake_portal"
    if not program.is_file():
        pytest.fail(f"no fake_portal at {program}; build the tests")
    return program


def reports_of(root):
    return {e["name"]: e for e in read_json_lines(root / "service-log.jsonl") if e["kind"] == "report"}


def outcome(report):
    assert report.get("api", True), f"no page API in {report}"
    return ("ok", report["value"]) if report["ok"] else ("error", report["error"])


def start_run(xsession, bundle_source, work, mode, args=(), env=None):
    bundle = shellharness.make_bundle(bundle_source, work / "bundle")
    root = Path(tempfile.mkdtemp(prefix="korvane-native-test-", dir=tempfile.gettempdir())).resolve()
    shell = shellharness.Shell(
        xsession, bundle, work / "shell", test_root=root,
        env={"KORVANE_TEST_SERVICE_MODE": mode, **(env or {})}, args=args)
    return shell, root


def wait_for_reports(shell, root, names, timeout=60):
    return wait_until(
        lambda: (lambda found: found if set(names) <= found.keys() else None)(reports_of(root)),
        timeout,
        lambda: f"missing reports {set(names) - reports_of(root).keys()}; {shell.describe()}",
    )


@pytest.fixture(scope="module")
def page_api_run(xsession, bundle_source, fake_portal_program, tmp_path_factory):
    """One shell whose console page runs the page-API calls; the portal says "light"."""
    work = tmp_path_factory.mktemp("page-api")
    portal = Portal(fake_portal_program, work / "portal")
    # The pointer is put where the page will find it before anything else moves it.
    xsession.run("xdotool", "mousemove", str(CURSOR[0]), str(CURSOR[1]), check=True)
    # An inspector server asked for from the environment, which only --devtools may grant.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        inspector_port = probe.getsockname()[1]
    shell, root = start_run(xsession, bundle_source, work, "page-api",
                            env={"DBUS_SESSION_BUS_ADDRESS": portal.address,
                                 "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{inspector_port}"})
    shell.inspector_port = inspector_port
    try:
        wid = shell.wait_for_window()
        reports = wait_for_reports(shell, root, {"done"})
        yield shell, root, wid, reports, portal
    finally:
        shell.close()
        portal.stop()
        shutil.rmtree(root, ignore_errors=True)


def frame_extents(xsession, wid):
    """(left, right, top, bottom) of the frame the window manager draws."""
    text = xsession.run("xprop", "-id", wid, "_NET_FRAME_EXTENTS", check=True).stdout
    return tuple(int(n) for n in re.findall(r"\d+", text.split("=")[-1]))


def absolute_corner(xsession, wid):
    info = xsession.run("xwininfo", "-id", wid, check=True).stdout
    x = re.search(r"Absolute upper-left X:\s*(-?\d+)", info).group(1)
    y = re.search(r"Absolute upper-left Y:\s*(-?\d+)", info).group(1)
    return int(x), int(y)


def test_window_queries_agree_with_the_x_server(page_api_run):
    shell, _, wid, reports, _ = page_api_run
    xsession = shell.xsession
    width, height = xsession.geometry(wid)
    left, right, top, bottom = frame_extents(xsession, wid)
    x, y = absolute_corner(xsession, wid)

    assert outcome(reports["inner-position"]) == ("ok", {"x": x, "y": y})
    assert outcome(reports["inner-size"]) == ("ok", {"width": width, "height": height})
    assert outcome(reports["outer-position"]) == ("ok", {"x": x - left, "y": y - top})
    assert outcome(reports["outer-size"]) == (
        "ok", {"width": width + left + right, "height": height + top + bottom})
    assert outcome(reports["cursor-position"]) == ("ok", {"x": CURSOR[0], "y": CURSOR[1]})

    screen = {"position": {"x": 0, "y": 0}, "size": {"width": 1920, "height": 1080},
              "scaleFactor": 1.0}
    assert outcome(reports["monitors"]) == ("ok", [screen])
    assert outcome(reports["monitor-at-10-10"]) == ("ok", screen)
    assert outcome(reports["monitor-far-away"]) == ("ok", None)
    # Xvfb names no primary output; GDK then offers its first monitor or none.
    assert outcome(reports["primary-monitor"]) in (("ok", screen), ("ok", None))

    state = xsession.net_wm_state(wid)
    assert outcome(reports["is-always-on-top"]) == ("ok", "ABOVE" in state)
    for name in ("is-enabled", "is-closable", "is-maximizable", "is-minimizable", "is-resizable"):
        assert outcome(reports[name]) == ("ok", True), name
    # Settings is made without the maximise and minimise switches.
    assert outcome(reports["settings-maximizable"]) == (
        "ok", {"maximizable": False, "minimizable": False, "closable": True})


def test_unknown_refused_and_unavailable_commands_say_which(page_api_run):
    shell, _, _, reports, _ = page_api_run
    port = shell.service_start()["argv"][2]
    assert outcome(reports["unknown-command"]) == (
        "error", "the shell has no command window.frobnicate")
    assert outcome(reports["refused-command"]) == (
        "error",
        f"the command window.set-size is not allowed for window console at origin "
        f"http://127.0.0.1:{port}")
    assert outcome(reports["activity-id"]) == (
        "error", "the command window.activity-id is not available on this platform: "
        "activities belong to mobile systems")
    assert outcome(reports["scene-id"])[0] == "error"
    assert "not available on this platform" in outcome(reports["scene-id"])[1]


def test_paths_and_base_directories(page_api_run):
    shell, root, _, reports, _ = page_api_run
    assert outcome(reports["resolve"]) == ("ok", "/footage/day 2")
    # The shell's working directory is the one it was started in.
    assert outcome(reports["resolve-relative"]) == ("ok", str(shell.workdir / "clips"))
    assert outcome(reports["dir-app-data"]) == ("ok", str(root))
    assert outcome(reports["dir-home"]) == ("ok", shell.env["HOME"])
    assert outcome(reports["dir-runtime"]) == ("ok", shell.env["XDG_RUNTIME_DIR"])
    # The private home has no user-dirs file: the desktop defines no pictures folder.
    assert outcome(reports["dir-picture"]) == ("error", "the desktop defines no picture directory")


def test_an_image_round_trips_and_pngs_decode_from_bytes_and_path(page_api_run):
    _, _, _, reports, _ = page_api_run
    kind, value = outcome(reports["image-round-trip"])
    assert kind == "ok", value
    assert value["size"] == {"width": 3, "height": 2}
    assert base64.b64decode(value["rgba"]) == SAMPLE_RGBA
    assert value["after"] == f"window console holds no open resource {value['rid']}"
    for name in ("png-bytes", "png-path"):
        kind, value = outcome(reports[name])
        assert kind == "ok", (name, value)
        assert value["size"] == {"width": 3, "height": 2}, name
        assert base64.b64decode(value["rgba"]) == SAMPLE_RGBA, name


def test_bad_image_input_gets_one_clear_sentence(page_api_run):
    shell, root, _, reports, _ = page_api_run
    images = root / "page-api"
    expected = {
        "bad-count": "an image of 2 x 2 pixels needs 16 bytes of RGBA (2 x 2 x 4), not 24",
        "bad-zero": "argument width of command image.new must be a whole number from 1 to 8192",
        "bad-bytes": "the bytes are not an image the shell can read",
        "bad-missing": f"there is no file {images / 'missing.png'}",
        "bad-directory": f"{images} is not a file",
        "bad-text": f"{images / 'notes.png'} is not an image the shell can read",
        "bad-bomb-path": f"{images / 'bomb.png'} is 20000 x 20000 pixels; images may be at most "
                         "8192 x 8192",
        "bad-bomb-bytes": "the image is 20000 x 20000 pixels; images may be at most 8192 x 8192",
        "bad-flat-bomb": "the image is 8192 x 8192 pixels, 256 MiB decoded; an image may hold at "
                         "most 64 MiB",
        "bad-frames-bomb": "the image has 1000 frames of 256 x 256 pixels, 250 MiB decoded; an "
                           "image may hold at most 64 MiB",
        "bad-id": "window console holds no open resource 987654",
    }
    for name, message in expected.items():
        assert outcome(reports[name]) == ("error", message), name
    assert shell.running()


def test_developer_tools_are_off_unless_asked_for(page_api_run):
    shell, _, _, reports, _ = page_api_run
    assert outcome(reports["devtools"]) == (
        "error", "developer tools are off; start the shell with --devtools to turn them on")
    # The engine serves no inspector on the port the environment named.
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", shell.inspector_port)) != 0


def test_the_theme_event_follows_the_desktop(page_api_run):
    shell, root, _, reports, portal = page_api_run
    assert outcome(reports["theme"]) == ("ok", "light")
    portal.set_color_scheme(1)
    found = wait_for_reports(shell, root, {"theme-changed", "theme-after-change"})
    assert outcome(found["theme-changed"]) == ("ok", "dark")
    assert outcome(found["theme-after-change"]) == ("ok", "dark")


def test_devtools_flag_opens_the_inspector_and_reaches_nothing_else(
        xsession, bundle_source, tmp_path):
    runs = {}
    for flag in ((), ("--devtools",)):
        shell, root = start_run(xsession, bundle_source, tmp_path / ("on" if flag else "off"),
                                "devtools", args=flag)
        try:
            shell.wait_for_window()
            reports = wait_for_reports(shell, root, {"devtools"})
            start = shell.service_start()
            inspector = None
            if flag:
                inspector = wait_until(
                    lambda: [w for w in xsession.run("xdotool", "search", "--pid", str(shell.pid),
                                                     "--name", "Inspector").stdout.split()],
                    30, lambda: f"no inspector window; {shell.describe()}")
            runs[flag] = (outcome(reports["devtools"]), start, inspector)
        finally:
            shell.close()
            shutil.rmtree(root, ignore_errors=True)

    assert runs[()][0] == (
        "error", "developer tools are off; start the shell with --devtools to turn them on")
    assert runs[("--devtools",)][0] == ("ok", None)
    off, on = runs[()][1], runs[("--devtools",)][1]
    # The service is started the same way whatever the shell's own command line says.
    assert "--devtools" not in on["argv"] and "--devtools" not in on["orig_argv"]
    # Same program name and options; only the port and the run's own paths differ.
    assert len(on["argv"]) == len(off["argv"])
    assert Path(on["argv"][0]).name == Path(off["argv"][0]).name
    assert on["argv"][1::2] == off["argv"][1::2]
    assert sorted(on["env"]) == sorted(off["env"])


@pytest.mark.parametrize("args", [("--help",), ("--devtools", "extra"), ("-devtools",)])
def test_any_other_argument_is_a_usage_error(xsession, bundle_source, tmp_path, args):
    shell, root = start_run(xsession, bundle_source, tmp_path, "ready", args=args)
    try:
        assert shell.proc.wait(timeout=30) == 2
        bad = next(a for a in args if a != "--devtools")
        assert shell.stderr().splitlines() == [
            f"korvane_shell: unknown argument {bad}", "usage: korvane_shell [--devtools]"]
        assert not (root / "service-start.json").exists()
    finally:
        shell.close()
        shutil.rmtree(root, ignore_errors=True)
