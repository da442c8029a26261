"""A console service that fails its start, or dies later: each ends in its exact sentence,
with nothing left running and no zombie.

The slow case (no answer within 20 s) is proved once, in test_console_start.py; the other
handshake failures that only end at the limit are unit tests with a short limit.
"""

import signal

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


def test_service_dying_after_start_up_goes_unnoticed_until_a_clean_exit(make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle(), test_root)
    window = shell.wait_for_window()
    service = shell.service()
    started = shell.descendants()

    service.kill()

    # Nothing watches the service: the console window stays, nothing is reported.
    assert shell.stays_running(2.0), shell.describe()
    assert shell.xsession.find_windows("Korvane", pid=shell.pid) == [window]
    assert "Korvane" not in shell.stderr()
    # Until the exit the ended service is the shell's own zombie; the exit reaps it.
    assert shell.terminate(signal.SIGTERM) == 0
    for process in started:
        wait_gone(process)
