"""Without a usable display the shell says so in one line and fails, before any start-up step."""

import os
import shutil
import subprocess

import pytest


@pytest.mark.parametrize(
    "display, reason",
    [
        pytest.param(":4791", "tried DISPLAY=:4791", id="display-not-answering"),
        pytest.param(None, "neither DISPLAY nor WAYLAND_DISPLAY is set", id="no-display-named"),
    ],
)
def test_no_display_is_one_clear_line_and_a_failure(bundle_source, tmp_path, display, reason):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"), GDK_BACKEND="x11")
    env.pop("KORVANE_NATIVE_TEST_ROOT", None)
    if display is not None:
        env["DISPLAY"] = display
    done = subprocess.run(
        [str(bundle_source / "korvane_shell")], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode != 0
    assert done.stderr == f"Korvane shell failed to start: cannot open display ({reason})\n"
    # Nothing of the start-up ran: no data directory, no service.
    assert not (tmp_path / "data").exists()


def test_without_a_display_the_desktop_module_is_never_loaded(bundle_source, make_bundle, tmp_path):
    # In place of the module: one whose backend, once made, ends the process by a signal.
    stub = bundle_source.parent / "tests" / "stub_module.so"
    if not stub.is_file():
        pytest.fail(f"no stub_module.so at {stub}; build the tests")
    bundle = make_bundle()
    shutil.copyfile(stub, bundle / "lib" / "webshell-gtk.so")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"), GDK_BACKEND="x11", DISPLAY=":4791")
    env.pop("KORVANE_NATIVE_TEST_ROOT", None)
    done = subprocess.run([str(bundle / "korvane_shell")], env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (
        1,
        "Korvane shell failed to start: cannot open display (tried DISPLAY=:4791)\n",
    )
