"""Pages calling the shell: what a console page may do, and what every other caller may not.

The test service's bridge page makes its calls through window.__SHELL__ and reports each
outcome to the service, which journals it; frames and a second host name report the same way.
"""

import shutil
import tempfile
from pathlib import Path

import pytest

import shellharness
from shellharness import read_json_lines, wait_until

# The command's own answers for a label that is no utility window: the call got past the
# bridge into the command itself.
COMMAND_RAN = "Unknown Korvane utility window."
CLOSE_RAN = "Only a Korvane utility window can use Done."

REFUSED = "the command {command} is not allowed for window console at origin {origin}"
REFUSED_IN_FRAME = REFUSED + " inside a page at origin {top}"

EXPECTED_REPORTS = {
    "command-ran", "null-optional", "extra-key", "missing-argument", "non-text-argument",
    "non-text-optional", "not-an-object", "oversized", "inner-size", "title", "app-name",
    "set-size", "close-window", "confirm", "alert", "cross-origin-frame", "same-origin-frame",
    "sandboxed-frame", "webview-position", "webview-size", "maximise-toggles",
}


@pytest.fixture(scope="module")
def bridge_run(xsession, bundle_source, tmp_path_factory):
    """One shell in bridge mode, run until its pages have reported every call."""
    work = tmp_path_factory.mktemp("bridge")
    bundle = shellharness.make_bundle(bundle_source, work / "bundle")
    root = Path(tempfile.mkdtemp(prefix="korvane-native-test-", dir=tempfile.gettempdir())).resolve()
    shell = shellharness.Shell(
        xsession, bundle, work / "shell", test_root=root, env={"KORVANE_TEST_SERVICE_MODE": "bridge"}
    )
    try:
        shell.wait_for_window()
        journal = root / "service-log.jsonl"

        def reports():
            found = {e["name"]: e for e in read_json_lines(journal) if e["kind"] == "report"}
            return found if EXPECTED_REPORTS <= found.keys() else None

        found = wait_until(
            reports,
            60,
            lambda: f"missing reports {EXPECTED_REPORTS - set(reports() or {})}; {shell.describe()}",
        )
        port = shell.service_start()["argv"][2]
        yield shell, found, port
    finally:
        shell.proc.kill()
        shell.proc.wait()
        shutil.rmtree(root, ignore_errors=True)


def outcome(report):
    assert report["api"], f"no page API in {report}"
    return ("ok", report["value"]) if report["ok"] else ("error", report["error"])


def test_console_page_reaches_the_shells_commands(bridge_run):
    _, reports, _ = bridge_run
    # A missing or null optional argument and unknown extra keys do not stop a call.
    for name in ("command-ran", "null-optional", "same-origin-frame"):
        kind, message = outcome(reports[name])
        assert (kind, message) == ("error", COMMAND_RAN), name
    assert outcome(reports["extra-key"]) == ("error", CLOSE_RAN)


@pytest.mark.parametrize(
    "name, error",
    [
        ("missing-argument", "command open_utility_window needs the argument utility"),
        ("non-text-argument", "argument utility of command close_utility_window must be text"),
        ("non-text-optional", "argument section of command open_utility_window must be text"),
        (
            "not-an-object",
            "the arguments of command open_utility_window must be one object of named values",
        ),
        ("oversized", "a call to the shell may hold at most 1048576 bytes"),
    ],
)
def test_bad_arguments_are_rejected_before_the_command(bridge_run, name, error):
    _, reports, _ = bridge_run
    assert outcome(reports[name]) == ("error", error)


def test_read_only_platform_queries_answer(bridge_run):
    _, reports, _ = bridge_run
    assert outcome(reports["inner-size"]) == ("ok", {"width": 1440, "height": 900})
    assert outcome(reports["title"]) == ("ok", "Korvane")
    assert outcome(reports["app-name"]) == ("ok", "Korvane")


def test_the_web_view_sits_below_the_menu_bar(bridge_run):
    _, reports, _ = bridge_run
    _, position = outcome(reports["webview-position"])
    _, size = outcome(reports["webview-size"])
    _, window = outcome(reports["inner-size"])
    assert position["x"] == 0 and position["y"] > 0, position
    assert size == {"width": window["width"], "height": window["height"] - position["y"]}, size


def test_the_maximise_toggle_keeps_to_the_windows_own_switch(bridge_run):
    _, reports, _ = bridge_run
    assert outcome(reports["maximise-toggles"]) == ("ok", {"console": True, "settings": False})


@pytest.mark.parametrize("name, command", [
    ("set-size", "window.set-size"),
    ("close-window", "window.close"),
])
def test_window_changes_are_refused(bridge_run, name, command):
    _, reports, port = bridge_run
    origin = f"http://127.0.0.1:{port}"
    assert outcome(reports[name]) == ("error", REFUSED.format(command=command, origin=origin))


def test_confirm_answers_false_without_asking(bridge_run):
    _, reports, _ = bridge_run
    assert outcome(reports["confirm"]) == ("ok", False)


def test_frames_and_other_hosts_are_judged_by_their_own_origin(bridge_run):
    _, reports, port = bridge_run
    top = f"http://127.0.0.1:{port}"
    localhost = f"http://localhost:{port}"
    command = "open_utility_window"
    assert outcome(reports["cross-origin-frame"]) == (
        "error", REFUSED_IN_FRAME.format(command=command, origin=localhost, top=top))
    # A sandboxed frame has an opaque origin even though its address is the console's.
    assert outcome(reports["sandboxed-frame"]) == (
        "error", REFUSED_IN_FRAME.format(command=command, origin="null", top=top))


def test_alert_shows_a_native_message_box(bridge_run):
    shell, reports, _ = bridge_run
    assert outcome(reports["alert"]) == ("ok", None)
    windows = shell.xsession.find_windows("Korvane", pid=shell.pid)
    kinds = {
        shell.xsession.run("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE").stdout.split("= ")[-1].strip()
        for wid in windows
    }
    assert kinds == {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG"}, windows
