"""Damaged or unusable files and directories: the shell ignores, reports or goes on, never crashes.

The reader of the window state file has its full table of damage in the unit tests; here a
few kinds prove the whole way, from the file on disk to the window and back to the file.
"""

import json

import pytest

from shellharness import wait_until

CONSOLE_SIZE = (1440, 900)
PROBLEM_TITLE = "Korvane — startup problem"
RECORD = '{"console": {"width": 1000, "height": 700, "x": 150, "y": 120, "prev_x": 0, "prev_y": 0, ' \
         '"maximized": false, "visible": true, "decorated": true, "fullscreen": false}}'


def with_member(text):
    """RECORD with one more member in the console entry: one the reader would ignore, were it
    not for what the member's name or value is made of."""
    return RECORD[:-2] + ", " + text + "}}"


@pytest.mark.parametrize(
    "content",
    [
        pytest.param(RECORD[: len(RECORD) // 2].encode(), id="truncated"),
        pytest.param(with_member('"n\xff": 1').encode("latin-1"), id="not-utf8"),
        pytest.param(with_member('"n": ' + "[" * 10_000 + "]" * 10_000).encode(), id="nested-10000-deep"),
        pytest.param(RECORD.encode() + b" " * (4 << 20), id="huge"),
    ],
)
def test_damaged_window_state_is_ignored_and_rewritten(content, make_bundle, start_shell, tmp_path):
    data_home = tmp_path / "data-home"
    state_file = data_home / "com.korvane.shell" / ".window-state.json"
    state_file.parent.mkdir(parents=True)
    state_file.write_bytes(content)

    shell = start_shell(make_bundle(), None, env={"XDG_DATA_HOME": str(data_home)})
    window = shell.wait_for_window()

    # The saved 1000 x 700 would have applied, had the file been used.
    assert shell.xsession.geometry(window) == CONSOLE_SIZE
    assert shell.terminate() == 0
    state = json.loads(state_file.read_text(encoding="utf-8"))
    assert (state["console"]["width"], state["console"]["height"]) == CONSOLE_SIZE


def test_data_directory_that_cannot_be_created_shows_the_problem_page(make_bundle, start_shell, tmp_path):
    # A path beneath a regular file cannot become a directory, not even for root.
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("a file\n")
    data_home = blocker / "data"

    shell = start_shell(make_bundle(), None, env={"XDG_DATA_HOME": str(data_home)})

    shell.wait_for_window(PROBLEM_TITLE)
    shell.wait_for_stderr_line(
        f"Korvane startup failed: could not create directory {data_home}/com.korvane.shell: Not a directory"
    )
    assert shell.stays_running(), shell.describe()
    # Nor can the window state be saved at exit: that is dropped without a word.
    assert shell.terminate() == 0
    assert blocker.read_text() == "a file\n"
    assert shell.stderr().count("Korvane") == 1, shell.stderr()


def test_receipt_that_cannot_be_written_costs_a_line_and_the_shell_goes_on(make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle(), test_root)
    window = shell.wait_for_window()
    receipt = test_root / "native-window-dimensions.json"
    wait_until(receipt.exists, 30, lambda: "no first receipt")

    # A folder where the receipt goes: nothing can be written there, and nothing the engine does
    # in the root (it keeps its website data there) makes the place writable again.
    receipt.unlink()
    receipt.mkdir()
    (receipt / "keep").write_text("")
    prefix = "Korvane native window receipt failed: "
    expected = f"{prefix}could not write {receipt}: Is a directory"

    for size in ((1000, 700), (1100, 760)):
        shell.xsession.resize(window, *size)
        wait_until(
            lambda: shell.xsession.geometry(window) == size, 30, lambda: f"never resized to {size}"
        )
    wait_until(
        lambda: shell.stderr().splitlines().count(expected) >= 2,
        30,
        lambda: f"not two lines {expected!r}; {shell.describe()}",
    )
    assert all(line == expected for line in shell.stderr().splitlines() if line.startswith(prefix))
    assert (receipt / "keep").exists()
    assert shell.stays_running(), shell.describe()
    assert shell.terminate() == 0
