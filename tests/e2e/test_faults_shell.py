"""The shell itself ended from outside: killed outright, or asked to stop by a signal.

Signal endings run without a test root, so the window state is saved as in an operator's run.
"""

import json
import signal
import time

import pytest

from shellharness import wait_gone, wait_until


def test_killed_shell_leaves_no_process_behind(make_bundle, test_root, start_shell, record_property):
    shell = start_shell(make_bundle(), test_root)
    shell.wait_for_window()
    service = shell.service()
    # The service and the web engine's processes.
    started = shell.descendants()
    assert service in started and len(started) > 1, started

    killed_at = time.monotonic()
    assert shell.terminate(signal.SIGKILL) == -signal.SIGKILL
    wait_until(lambda: not service.alive(), 15, lambda: f"service {service.pid} still runs")
    # Measured, not asserted: the kernel's parent-death signal is what ends the service.
    record_property("service_gone_after_shell_kill_s", round(time.monotonic() - killed_at, 3))

    for process in started:
        wait_gone(process)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_ends_the_service_and_saves_the_window_state(signum, make_bundle, start_shell, tmp_path):
    data_home = tmp_path / "data-home"
    data_home.mkdir()
    shell = start_shell(make_bundle(), None, env={"XDG_DATA_HOME": str(data_home)})
    shell.wait_for_window()
    data_root = data_home / "com.korvane.shell"
    started = json.loads((data_root / "service-start.json").read_text(encoding="utf-8"))
    children = shell.descendants()
    assert started["pid"] in {process.pid for process in children}

    assert shell.terminate(signum) == 0

    for process in children:
        wait_gone(process)
    state = json.loads((data_root / ".window-state.json").read_text(encoding="utf-8"))
    assert (state["console"]["width"], state["console"]["height"]) == (1440, 900)
