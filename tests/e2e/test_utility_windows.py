"""Settings and Help windows opened from the menu: their addresses, sizes and window buttons."""

import re

import pytest

from shellharness import read_json_lines, wait_until

# _MOTIF_WM_HINTS: flags bit 0 says the functions field is set; in it, bit 0 (all) inverts the
# meaning of the others.
MWM_FUNC_ALL, MWM_FUNC_MINIMIZE, MWM_FUNC_MAXIMIZE = 0x1, 0x8, 0x10


def window_functions(x, window):
    """Whether the window manager is allowed to (minimise, maximise) the window."""
    out = x.run("xprop", "-id", window, "_MOTIF_WM_HINTS").stdout
    match = re.search(r"=\s*(0x[0-9a-f]+),\s*(0x[0-9a-f]+)", out)
    if not match or not int(match[1], 16) & 0x1:
        return True, True  # no hints: everything allowed
    functions = int(match[2], 16)
    inverted = bool(functions & MWM_FUNC_ALL)
    return tuple(bool(functions & bit) != inverted for bit in (MWM_FUNC_MINIMIZE, MWM_FUNC_MAXIMIZE))


@pytest.fixture
def shell(make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle("reference"), test_root)
    shell.console = shell.wait_for_window("Korvane")
    shell.log = test_root / "service-log.jsonl"
    return shell


def requests(shell, path):
    return [e for e in read_json_lines(shell.log) if e.get("kind") == "request" and e["path"] == path]


def open_from_console(shell, key, title):
    shell.xsession.activate(shell.console)
    shell.xsession.key(key)
    return shell.wait_for_window(title)


@pytest.mark.parametrize(
    "key, title, path, size, minimum, buttons",
    [
        ("ctrl+comma", "Korvane Settings", "/setup?mode=window", (980, 760), (720, 540), (False, False)),
        ("ctrl+question", "Korvane Help", "/help?mode=window", (1040, 780), (760, 560), (True, True)),
    ],
    ids=["settings", "help"],
)
def test_utility_window_opens_on_its_page_at_its_size(key, title, path, size, minimum, buttons, shell):
    x = shell.xsession
    window = open_from_console(shell, key, title)

    wait_until(lambda: requests(shell, path), 30, lambda: f"no request for {path}; {shell.describe()}")
    assert x.geometry(window) == size
    assert window_functions(x, window) == buttons
    # Resizable, down to its minimum.
    x.resize(window, 500, 400)
    wait_until(lambda: x.geometry(window) == minimum, 30, lambda: str(x.geometry(window)))


def test_opening_settings_again_brings_the_same_window_back(shell):
    x = shell.xsession
    settings = open_from_console(shell, "ctrl+comma", "Korvane Settings")
    wait_until(lambda: requests(shell, "/setup?mode=window"), 30, shell.describe)

    again = open_from_console(shell, "ctrl+comma", "Korvane Settings")

    assert again == settings
    assert x.find_windows("Korvane Settings", pid=shell.pid) == [settings]
    wait_until(
        lambda: x.run("xdotool", "getactivewindow").stdout.strip() == settings,
        30,
        lambda: "Settings did not come to the front",
    )
    assert len(requests(shell, "/setup?mode=window")) == 1


def test_a_console_page_opens_settings_with_its_context_and_done_closes_it(
    make_bundle, test_root, start_shell
):
    shell = start_shell(make_bundle("test"), test_root, mode="utility")
    console = shell.wait_for_window("Korvane")
    log = test_root / "service-log.jsonl"
    x = shell.xsession

    def reports(name):
        return [e for e in read_json_lines(log) if e.get("kind") == "report" and e["name"] == name]

    # The topic "Keys" is not on its list (capital K) and is dropped without an error.
    wait_until(lambda: reports("open-settings"), 60, shell.describe)
    assert reports("open-settings")[0]["ok"] is True
    assert shell.wait_for_window("Korvane Settings")

    def setup_requests():
        return [e["target"] for e in read_json_lines(log)
                if e.get("kind") == "request" and e["path"] == "/setup"]

    wait_until(setup_requests, 30, shell.describe)
    assert setup_requests() == ["/setup?mode=window&from=review&section=storage"]

    # The page closes its own window, so the report of that call may be cut off with it: the
    # window going is the outcome. A call that failed leaves the window open to report why.
    wait_until(lambda: reports("done") or not x.find_windows("Korvane Settings", pid=shell.pid),
               60, shell.describe)
    assert all(report["ok"] is True for report in reports("done")), reports("done")
    wait_until(lambda: not x.find_windows("Korvane Settings", pid=shell.pid), 30,
               lambda: "Settings is still open")
    wait_until(lambda: x.run("xdotool", "getactivewindow").stdout.strip() == console, 30,
               lambda: "the console did not get the focus back")
