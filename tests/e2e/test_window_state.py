"""Windows reopen where the operator left them; test runs neither read nor write that memory.

These runs have no test root (except the last one): the shell keeps its data, and the window
state file, in the per-user data directory, which each test points at a fresh directory
shared by the runs it makes.
"""

import json

import pytest

from shellharness import wait_until

CONSOLE_SIZE = (1440, 900)
MAXIMIZED = {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"}
MEMBERS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]


@pytest.fixture
def data_home(tmp_path):
    path = tmp_path / "data-home"
    path.mkdir()
    return path


def state_file(data_home):
    return data_home / "com.korvane.shell" / ".window-state.json"


def saved_state(data_home):
    text = state_file(data_home).read_text(encoding="utf-8")
    assert not text.endswith("\n")
    state = json.loads(text)
    for label, record in state.items():
        assert list(record) == MEMBERS, label
    return state


def run_shell(start_shell, bundle, data_home, test_root=None):
    shell = start_shell(bundle, test_root, env={"XDG_DATA_HOME": str(data_home)})
    return shell, shell.wait_for_window()


def wait_for_placement(xsession, window, expected):
    return wait_until(
        lambda: xsession.placement(window) == expected,
        30,
        lambda: f"window {window} is at {xsession.placement(window)}, not {expected}",
    )


def test_console_reopens_at_the_size_and_place_it_was_left(make_bundle, data_home, start_shell):
    bundle = make_bundle()

    shell, window = run_shell(start_shell, bundle, data_home)
    assert shell.xsession.geometry(window) == CONSOLE_SIZE
    assert shell.terminate() == 0
    # One entry per window opened, the console's being its inner size in physical pixels.
    first = saved_state(data_home)
    assert list(first) == ["console"]
    assert (first["console"]["width"], first["console"]["height"]) == CONSOLE_SIZE

    shell, window = run_shell(start_shell, bundle, data_home)
    xsession = shell.xsession
    xsession.resize(window, 1000, 700)
    xsession.move(window, 150, 120)
    wait_for_placement(xsession, window, (1000, 700, 150, 120))
    assert shell.terminate() == 0
    record = saved_state(data_home)["console"]
    assert {name: record[name] for name in ("width", "height", "x", "y", "maximized")} == {
        "width": 1000, "height": 700, "x": 150, "y": 120, "maximized": False
    }

    shell, window = run_shell(start_shell, bundle, data_home)
    wait_for_placement(xsession, window, (1000, 700, 150, 120))
    assert shell.terminate() == 0


def test_maximized_console_reopens_maximized_over_its_normal_geometry(make_bundle, data_home, start_shell):
    bundle = make_bundle()
    shell, window = run_shell(start_shell, bundle, data_home)
    xsession = shell.xsession
    xsession.resize(window, 1000, 700)
    xsession.move(window, 150, 120)
    wait_for_placement(xsession, window, (1000, 700, 150, 120))
    xsession.set_net_wm_state(window, True, *MAXIMIZED)
    wait_until(lambda: MAXIMIZED <= xsession.net_wm_state(window), 30, lambda: "never maximized")
    assert shell.terminate() == 0
    record = saved_state(data_home)["console"]
    # The normal size stays; the normal place moved to prev_x/prev_y when the window maximized.
    assert (record["width"], record["height"], record["prev_x"], record["prev_y"]) == (1000, 700, 150, 120)
    assert record["maximized"] is True

    shell, window = run_shell(start_shell, bundle, data_home)
    wait_until(lambda: MAXIMIZED <= xsession.net_wm_state(window), 30, lambda: "not maximized again")
    xsession.set_net_wm_state(window, False, *MAXIMIZED)
    wait_for_placement(xsession, window, (1000, 700, 150, 120))
    assert shell.terminate() == 0


def test_damaged_state_file_is_ignored_and_rewritten(make_bundle, data_home, start_shell):
    damaged = {"console": {"width": 1000, "height": 700, "x": 150, "y": 120, "prev_x": 0,
                           "maximized": False, "visible": True, "decorated": True, "fullscreen": False}}
    state_file(data_home).parent.mkdir(parents=True)
    state_file(data_home).write_text(json.dumps(damaged), encoding="utf-8")

    shell, window = run_shell(start_shell, make_bundle(), data_home)
    assert shell.xsession.geometry(window) == CONSOLE_SIZE
    assert shell.terminate() == 0

    record = saved_state(data_home)["console"]
    assert (record["width"], record["height"]) == CONSOLE_SIZE


def test_test_run_neither_reads_nor_writes_window_state(make_bundle, data_home, test_root, start_shell):
    saved = json.dumps({"console": [1000, 700, 150, 120, 0, 0, False, True, True, False]})
    state_file(data_home).parent.mkdir(parents=True)
    state_file(data_home).write_text(saved, encoding="utf-8")

    shell, window = run_shell(start_shell, make_bundle(), data_home, test_root)
    assert shell.xsession.geometry(window) == CONSOLE_SIZE
    assert shell.terminate() == 0

    assert state_file(data_home).read_text(encoding="utf-8") == saved
    assert not list(test_root.rglob(".window-state.json"))
