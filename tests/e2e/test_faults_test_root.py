"""Test roots the operating system refuses, or that are no text: the start-up problem window
with the sentence of the failure, and nothing written.

The full table of the test-root rule is a unit test; test_console_start.py runs the empty,
relative, misnamed and escaping cases end to end. These are the ones only the system decides.
"""

import os
import tempfile
import uuid
from pathlib import Path

import pytest

PROBLEM_TITLE = "Korvane — startup problem"
NOT_ABSOLUTE = "KORVANE_NATIVE_TEST_ROOT must be an absolute korvane-native-test-* directory"


@pytest.fixture
def temp_name():
    """A fresh name in the system temporary directory, removed afterwards whatever it became."""
    made = []

    def make(prefix):
        path = Path(tempfile.gettempdir()) / f"{prefix}{uuid.uuid4().hex}"
        made.append(path)
        return path

    yield make
    for path in made:
        if path.is_file():
            path.unlink()


def beneath_a_file(temp_name):
    blocker = temp_name("korvane-blocker-")
    blocker.write_text("a file\n")
    root = blocker / "korvane-native-test-1"
    return str(root), f"could not create directory {root}: Not a directory"


def too_long(temp_name):
    # Longer than PATH_MAX, every component within NAME_MAX: only the whole is refused.
    root = Path(tempfile.gettempdir()).joinpath(*["d" * 200] * 25, "korvane-native-test-1")
    return str(root), f"could not create directory {root}: File name too long"


def not_text(temp_name):
    # The environment carries bytes: this value ends in the byte 0xff, which is no UTF-8.
    root = str(temp_name("korvane-native-test-")) + "\udcff"
    return root, NOT_ABSOLUTE


@pytest.mark.parametrize("make_root", [beneath_a_file, too_long, not_text])
def test_test_root_the_system_refuses_shows_the_problem_window(
    make_root, temp_name, make_bundle, start_shell
):
    value, error = make_root(temp_name)

    shell = start_shell(make_bundle(), value)

    shell.wait_for_window(PROBLEM_TITLE)
    shell.wait_for_stderr_line(f"Korvane startup failed: {error}")
    assert not os.path.lexists(os.fsencode(value))
    assert shell.stays_running(), shell.describe()
    assert shell.terminate() == 0
