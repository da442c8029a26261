"""The console stays the console: what its pages ask of the engine, answered by the shell.

One shell in the test service's policy mode is driven with real clicks, keys and a real drag;
its page reports what it saw to the service, which journals it. A fake xdg-open, first on
PATH, records what would have gone to the desktop's browser.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import shellharness
from shellharness import read_json_lines, wait_until
from test_notifications import DAEMON, SERVICE, has_owner

BAND = 100  # the height of each clickable band of the policy page
BANDS = ["away", "popup", "same-popup", "download", "drop", "slow-download"]
PRECIOUS = b"the operator's own file\n"
DOWNLOADED = b"fresh from the service\n"


def fake_opener(directory):
    """An xdg-open that only writes down its arguments, one call per line, and beside them
    the two variables the shell sets for its engine."""
    directory.mkdir(parents=True, exist_ok=True)
    log = directory / "opened.txt"
    script = directory / "xdg-open"
    # What the shell changed in its own environment for the engine shows up here too.
    script.write_text(
        f'#!/bin/sh\nprintf "%s GDK_GL=%s WEBKIT_DISABLE_DMABUF_RENDERER=%s\\n" '
        f'"$*" "$GDK_GL" "$WEBKIT_DISABLE_DMABUF_RENDERER" >> "{log.with_suffix(".env")}"\n'
        f'printf "%s\\n" "$*" >> "{log}"\n'
    )
    script.chmod(0o755)
    return log


def opened(log):
    try:
        return log.read_text().splitlines()
    except FileNotFoundError:
        return []


class PolicyRun:
    def __init__(self, shell, root, log, downloads):
        self.shell = shell
        self.root = root
        self.log = log
        self.downloads = downloads
        self.x = shell.xsession
        self.console = shell.wait_for_window()
        self.port = int(shell.service_start()["argv"][2])
        self.origin = f"http://127.0.0.1:{self.port}"

    def journal(self):
        return read_json_lines(self.root / "service-log.jsonl")

    def reports(self, name):
        return [e for e in self.journal() if e["kind"] == "report" and e.get("name") == name]

    def report(self, name, timeout=30):
        return wait_until(
            lambda: (self.reports(name) or [None])[-1],
            timeout,
            lambda: f"no report {name!r}; {self.shell.describe()}",
        )

    def requests(self, path):
        return [e for e in self.journal() if e["kind"] == "request" and e["path"] == path]

    def click_band(self, name):
        """A real click in the middle of a band, below the menu bar."""
        self.x.activate(self.console)
        top = self.menu_height()
        y = top + BANDS.index(name) * BAND + BAND // 2
        self.x.run("xdotool", "mousemove", "--window", self.console, "200", str(y), check=True)
        self.x.run("xdotool", "click", "1", check=True)

    def menu_height(self):
        if not hasattr(self, "_menu"):
            # The view fills the window below the menu bar; the page reports its own height.
            inner = self.report("ready")["inner_height"]
            self._menu = self.x.geometry(self.console)[1] - inner
        return self._menu


@pytest.fixture(scope="module")
def desktop_notifications(xsession):
    """A notification service on the session bus: the service's notifications are granted only
    where one can show them."""
    daemon = subprocess.Popen([str(DAEMON)], env=xsession.env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: has_owner(xsession, SERVICE), 30,
                   lambda: "notification-daemon never started")
        yield
    finally:
        daemon.terminate()
        daemon.wait(timeout=10)
        wait_until(lambda: not has_owner(xsession, SERVICE), 30,
                   lambda: "notification-daemon stayed")


def start_policy_shell(xsession, bundle_source, work):
    """A shell on the policy page, with a fake opener and a download folder of its own."""
    bundle = shellharness.make_bundle(bundle_source, work / "bundle")
    root = Path(tempfile.mkdtemp(prefix="korvane-native-test-", dir=tempfile.gettempdir())).resolve()
    log = fake_opener(work / "bin")
    shell = shellharness.Shell(
        xsession,
        bundle,
        work / "shell",
        test_root=root,
        env={
            "KORVANE_TEST_SERVICE_MODE": "policy",
            "PATH": f"{work / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        },
    )
    # The desktop's download folder, as the user's directories name it (read when first needed).
    downloads = shell.workdir / "home" / "Downloads"
    downloads.mkdir()
    (shell.workdir / "config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    return PolicyRun(shell, root, log, downloads)


@pytest.fixture(scope="module")
def policy_run(xsession, bundle_source, tmp_path_factory, desktop_notifications):
    run = start_policy_shell(xsession, bundle_source, tmp_path_factory.mktemp("policy"))
    try:
        yield run
    finally:
        run.shell.close()
        shutil.rmtree(run.root, ignore_errors=True)


def test_console_page_sees_confirm_false_and_consistent_permissions(policy_run):
    confirm = policy_run.report("confirm")
    assert (confirm["type"], confirm["value"]) == ("boolean", False)
    permissions = policy_run.report("permissions")
    # Notifications from the service are granted, and both ways of asking say so.
    assert permissions["notification"] == "granted"
    assert permissions["notifications"] == "granted"
    # Everything else is denied, when asked for and when asked about.
    assert permissions["located"] == "denied"
    assert permissions["geolocation"] == "denied"
    assert permissions["camera"] == "denied"


def test_another_port_is_refused_by_the_bridge(policy_run):
    report = policy_run.report("other-port-frame")
    other = next(e["port"] for e in policy_run.journal() if e["kind"] == "other-listening")
    assert report["api"] and not report["ok"]
    assert report["error"] == (
        f"the command open_utility_window is not allowed for window console at origin "
        f"http://127.0.0.1:{other} inside a page at origin {policy_run.origin}"
    )


def test_a_foreign_frames_prompt_shows_nothing_and_gets_null(policy_run):
    answer = wait_until(lambda: policy_run.requests("/prompt-answer"), 30,
                        lambda: f"the frame's prompt did not return; {policy_run.shell.describe()}")
    assert answer[0]["target"] == "/prompt-answer?value=null"
    assert not policy_run.x.find_windows("JavaScript", pid=policy_run.shell.pid)


def test_script_started_download_from_another_origin_writes_nothing(policy_run):
    other = next(e["port"] for e in policy_run.journal() if e["kind"] == "other-listening")
    address = f"http://127.0.0.1:{other}/download/evil.txt"
    policy_run.shell.wait_for_stderr_line(f"Korvane refused a download from {address}")
    home = policy_run.shell.workdir / "home"
    assert not [p for p in home.rglob("*evil*")]


def test_link_to_another_origin_goes_to_the_browser(policy_run):
    policy_run.report("ready")
    before = len(policy_run.requests("/"))
    policy_run.click_band("away")
    wait_until(
        lambda: "http://example.invalid/away" in opened(policy_run.log),
        30,
        lambda: f"xdg-open saw {opened(policy_run.log)}; {policy_run.shell.describe()}",
    )
    # With the environment the shell was started with, not the engine's switches.
    inherited = (f"GDK_GL={os.environ.get('GDK_GL', '')} WEBKIT_DISABLE_DMABUF_RENDERER="
                 f"{os.environ.get('WEBKIT_DISABLE_DMABUF_RENDERER', '')}")
    assert f"http://example.invalid/away {inherited}" in policy_run.log.with_suffix(".env").read_text()
    # The console is still on its own page: the next band still answers, no reload happened.
    policy_run.click_band("popup")
    policy_run.report("popup")
    assert len(policy_run.requests("/")) == before


def test_window_open_elsewhere_goes_to_the_browser_and_to_itself_is_refused(policy_run):
    policy_run.report("ready")
    policy_run.click_band("popup")
    wait_until(
        lambda: "http://example.invalid/popup" in opened(policy_run.log),
        30,
        lambda: f"xdg-open saw {opened(policy_run.log)}; {policy_run.shell.describe()}",
    )
    policy_run.click_band("same-popup")
    policy_run.shell.wait_for_stderr_line(
        f"Korvane did not open a new window for {policy_run.origin}/same-popup")
    assert policy_run.report("same-popup")["opened"] is False
    assert not policy_run.requests("/same-popup")
    assert len(policy_run.x.find_windows("Korvane", pid=policy_run.shell.pid)) == 1


def test_download_never_replaces_a_file_without_the_users_answer(policy_run):
    x = policy_run.x
    existing = policy_run.downloads / "report.txt"
    existing.write_bytes(PRECIOUS)
    policy_run.report("ready")
    policy_run.click_band("download")

    dialog = policy_run.shell.wait_for_window("Save Download")
    x.activate(dialog)
    # The suggested name is the existing file's: saving asks first, and the answer is no.
    x.key("Return")
    time.sleep(1)
    x.key("Escape")
    time.sleep(0.5)
    assert existing.read_bytes() == PRECIOUS
    # Another name: the download arrives there, whole.
    x.activate(dialog)
    x.key("ctrl+a")
    x.run("xdotool", "type", "--delay", "20", "report-copy.txt", check=True)
    x.key("Return")
    copy = policy_run.downloads / "report-copy.txt"
    shellharness.wait_for_file(copy, lambda content: content == DOWNLOADED)
    assert existing.read_bytes() == PRECIOUS
    wait_until(
        lambda: sorted(p.name for p in policy_run.downloads.iterdir())
        == ["report-copy.txt", "report.txt"],
        30,
        lambda: f"download folder holds {sorted(os.listdir(policy_run.downloads))}",
    )


@pytest.mark.parametrize("leave", ["quit", "close the window"])
def test_quitting_mid_download_leaves_nothing_partial(xsession, bundle_source, tmp_path, leave):
    run = start_policy_shell(xsession, bundle_source, tmp_path)
    try:
        run.report("ready")
        run.click_band("slow-download")
        dialog = run.shell.wait_for_window("Save Download")
        run.x.activate(dialog)
        run.x.key("Return")
        # The engine is writing: a hidden file beside the chosen name holds a first part.
        wait_until(
            lambda: any(p.stat().st_size > 0 for p in run.downloads.iterdir()),
            30,
            lambda: f"nothing written in {sorted(os.listdir(run.downloads))}; {run.shell.describe()}",
        )
        if leave == "quit":
            assert run.shell.terminate() == 0
        else:
            run.x.activate(run.console)
            run.x.key("alt+F4")
            wait_until(lambda: not run.shell.running(), 30, run.shell.describe)
        # Nothing when the shell has gone, and nothing comes back once the engine's processes,
        # which end after it, have gone too.
        assert sorted(os.listdir(run.downloads)) == []
        time.sleep(2)
        assert sorted(os.listdir(run.downloads)) == []
    finally:
        run.shell.close()
        shutil.rmtree(run.root, ignore_errors=True)


def test_dropped_file_reaches_the_page_as_an_event(policy_run, bundle_source):
    program = bundle_source.parent / "tests" / "drag_source"
    if not program.is_file():
        pytest.fail(f"no drag_source at {program}; build the tests")
    x = policy_run.x
    dropped = policy_run.shell.workdir / "A001_CARD"
    dropped.mkdir()
    policy_run.report("ready")
    before = len(policy_run.requests("/"))
    source = subprocess.Popen([str(program), str(dropped)], env=x.env(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = wait_until(lambda: (x.find_windows("drag source") or [None])[0], 30,
                            lambda: "no drag source window")
        x.move(window, 0, 0)
        x.activate(window)
        x.run("xdotool", "mousemove", "--window", window, "100", "100", check=True)
        x.run("xdotool", "mousedown", "1", check=True)
        for step in range(1, 6):
            x.run("xdotool", "mousemove", "--window", window, str(100 + 10 * step), "100", check=True)
            time.sleep(0.1)
        top = policy_run.menu_height()
        drop_y = top + BANDS.index("drop") * BAND + BAND // 2
        for step in range(4):
            x.run("xdotool", "mousemove", "--window", policy_run.console, str(300 + 20 * step),
                  str(drop_y), check=True)
            time.sleep(0.2)
        x.run("xdotool", "mouseup", "1", check=True)
        drop = policy_run.report("drag-drop")["payload"]
    finally:
        source.kill()
        source.wait()
    assert drop["paths"] == [str(dropped)]
    assert abs(drop["position"]["x"] - 360) <= 2
    assert BANDS.index("drop") * BAND <= drop["position"]["y"] < (BANDS.index("drop") + 1) * BAND
    assert policy_run.report("drag-enter")["payload"]["paths"] == [str(dropped)]
    # The console did not navigate to the file: same page, no reload.
    assert len(policy_run.requests("/")) == before
    policy_run.click_band("popup")
    policy_run.report("popup")


def test_website_data_stays_in_the_test_root(make_bundle, test_root, start_shell):
    bundle = make_bundle()
    ready = []
    shells = []
    for run in range(2):
        shell = start_shell(bundle, test_root, mode="policy")
        shell.wait_for_window()
        journal = test_root / "service-log.jsonl"
        ready = wait_until(
            lambda: [e for e in read_json_lines(journal) if e.get("name") == "ready"][run:] or None,
            60,
            lambda: f"run {run} did not report; {shell.describe()}",
        )
        assert shell.terminate() == 0
        shells.append(shell)
    # The first run's cookie came back in the second, on its new port.
    assert "session=kept" in ready[0]["cookie"]
    # Nothing in the engine's own default folders, in any of the places they could be.
    for shell in shells:
        for base in ("data", "cache", "config", "home/.local/share", "home/.cache"):
            assert not (shell.workdir / base / "korvane_shell").exists(), base
    data = test_root / "website-data"
    assert (data / "cookies.sqlite").is_file()
    # Only the last run's page storage is left: earlier ports' storage was removed at start.
    ports = {
        found[1]
        for found in (re.match(r"http_127\.0\.0\.1_(\d+)\.localstorage", p.name) for p in data.rglob("*"))
        if found
    }
    assert ports == {shells[-1].service_start()["argv"][2]}


def x_session(tmp_path_factory, name, screen):
    """A private X session with a screen of this size, for a module's tests."""
    session = shellharness.XSession(tmp_path_factory.mktemp(name), screen=screen)
    try:
        session.start()
        yield session
    finally:
        session.stop()


@pytest.fixture(scope="module")
def small_screen(tmp_path_factory):
    yield from x_session(tmp_path_factory, "small-screen", "1024x700x24")


def test_console_starts_inside_a_smaller_screen(small_screen, make_bundle, test_root, tmp_path):
    shell = shellharness.Shell(small_screen, make_bundle(), tmp_path / "shell", test_root=test_root)
    try:
        console = shell.wait_for_window()
        x = small_screen

        def inside():
            width, height, left, top = x.placement(console)
            frame = x.run("xprop", "-id", console, "_NET_FRAME_EXTENTS").stdout
            extents = [int(n) for n in frame.split("=")[-1].split(",")] if "=" in frame else [0] * 4
            right = left + extents[0] + width + extents[1]
            bottom = top + extents[2] + height + extents[3]
            return left >= 0 and top >= 0 and right <= 1024 and bottom <= 700

        wait_until(inside, 30, lambda: f"console at {x.placement(console)}")
        width, height = x.geometry(console)
        assert 800 <= width < 1440 and 600 <= height < 900
        receipt = test_root / "native-window-dimensions.json"
        wait_until(
            lambda: json.loads(receipt.read_text() or "{}").get("observed_physical") == [width, height],
            30,
            lambda: f"receipt says {receipt.read_text()}, window is {width}x{height}",
        )
    finally:
        shell.close()


@pytest.fixture(scope="module")
def full_hd_screen(tmp_path_factory):
    yield from x_session(tmp_path_factory, "full-hd", "1920x1080x24")


def test_console_fits_a_1080_line_screen_at_double_scale(full_hd_screen, make_bundle, test_root,
                                                        tmp_path):
    # 540 logical lines: less than the console's minimum height, which yields to the screen.
    shell = shellharness.Shell(full_hd_screen, make_bundle(), tmp_path / "shell",
                               test_root=test_root, env={"GDK_SCALE": "2"})
    try:
        console = shell.wait_for_window()
        x = full_hd_screen

        def frame():
            width, height = x.geometry(console)
            out = x.run("xwininfo", "-id", console).stdout
            left = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", out).group(1))
            top = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", out).group(1))
            extents = x.run("xprop", "-id", console, "_NET_FRAME_EXTENTS").stdout
            l, r, t, b = ([int(n) for n in extents.split("=")[-1].split(",")] if "=" in extents
                          else [0] * 4)
            return left - l, top - t, left + width + r, top + height + b

        wait_until(lambda: frame()[2] <= 1920 and frame()[3] <= 1080 and min(frame()[:2]) >= 0,
                   30, lambda: f"the console spans {frame()} of a 1920x1080 screen")
    finally:
        shell.close()
