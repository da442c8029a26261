"""A console service that fails its start ends in its exact sentence, with nothing left running
and no zombie. A service that dies after start-up is noticed: see test_recovery.py.

The slow case (no answer within 20 s) is proved once, in test_console_start.py; the other
handshake failures that only end at the limit are unit tests with a short limit.
"""

import pytest

from shellharness import wait_for_file, wait_gone

PROBLEM_TITLE = "Korvane — startup problem"


@pytest.mark.parametrize(
    "mode, error",
    [
        ("signal", "the local Korvane service exited during startup (killed by signal SIGKILL)"),
        # Someone else bound the port between the shell's pick and the service's start.
        ("port-taken", "the local Korvane service exited during startup (exit code: 1)"),
    ],
)
def test_service_that_dies_before_it_is_ready_ends_in_its_sentence(
    mode, error, make_bundle, test_root, start_shell
):
    shell = start_shell(make_bundle(), test_root, mode=mode)

    shell.wait_for_window(PROBLEM_TITLE)
    line = f"Korvane startup failed: {error}"
    shell.wait_for_stderr_line(line)
    assert wait_for_file(test_root / "startup-error.txt") == f"Korvane startup failed\n\n{error}\n".encode()
    wait_gone(shell.service())
    assert list((test_root / "runtime").iterdir()) == []
    assert shell.stays_running(), shell.describe()
    assert shell.terminate() == 0
