"""The console's first run, end to end: the built shell, a console service, a real display."""

import os
import re
import shutil
import signal
import tempfile
import time
import uuid
from pathlib import Path

import pytest

from shellharness import (
    assert_launch_contract,
    pixel,
    read_json_lines,
    wait_for_file,
    wait_gone,
    wait_until,
)

CONSOLE_SIZE = (1440, 900)
# The test service paints its console page in this colour (#1f7a4d).
PAGE_BACKGROUND = (0x1F, 0x7A, 0x4D)

NOT_ABSOLUTE = "KORVANE_NATIVE_TEST_ROOT must be an absolute korvane-native-test-* directory"
NOT_BENEATH_TEMP = "KORVANE_NATIVE_TEST_ROOT must resolve beneath the system temporary directory"


def dimension_receipt(width, height):
    return (
        "{\n"
        '  "schema": 1,\n'
        '  "evidence_boundary": "test-root-only native window dimensions; not a visual, zoom, '
        'assistive-technology, or human-comprehension receipt",\n'
        '  "declared_minimum_logical": [800.0, 600.0],\n'
        f'  "observed_physical": [{width}, {height}],\n'
        f'  "observed_logical": [{width:.3f}, {height:.3f}],\n'
        '  "scale_factor": 1.000\n'
        "}\n"
    ).encode()


def failure_line(error):
    return f"Korvane startup failed: {error}"


@pytest.mark.parametrize("service", ["test", "reference"])
def test_console_window_opens_at_its_size_and_records_it(service, make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle(service), test_root)

    window = shell.wait_for_window("Korvane")

    assert shell.xsession.geometry(window) == CONSOLE_SIZE
    expected = dimension_receipt(*CONSOLE_SIZE)
    receipt = wait_for_file(test_root / "native-window-dimensions.json", lambda c: c == expected)
    assert receipt == expected


@pytest.mark.parametrize(
    "requested, expected",
    [((1000, 700), (1000, 700)), ((500, 400), (800, 600))],
    ids=["smaller", "below-minimum"],
)
def test_resizing_the_console_rewrites_the_receipt(requested, expected, make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle(), test_root)
    window = shell.wait_for_window()
    receipt_path = test_root / "native-window-dimensions.json"
    wait_for_file(receipt_path, lambda c: c == dimension_receipt(*CONSOLE_SIZE))

    shell.xsession.resize(window, *requested)

    # The window manager holds the window to the declared minimum.
    wait_for_file(receipt_path, lambda c: c == dimension_receipt(*expected))
    assert shell.xsession.geometry(window) == expected


@pytest.mark.parametrize("mode", ["ready", "late-listen"])
def test_window_opens_only_once_the_service_listens_and_shows_its_page(
    mode, make_bundle, test_root, start_shell, tmp_path
):
    # late-listen announces its token 1.5 s before it listens: the token alone is not enough.
    shell = start_shell(make_bundle(), test_root, mode=mode)
    journal = test_root / "service-log.jsonl"

    window = shell.wait_for_window()

    assert any(entry["kind"] == "listening" for entry in read_json_lines(journal))
    wait_until(
        lambda: any(e["kind"] == "request" and e["path"] == "/" for e in read_json_lines(journal)),
        30,
        lambda: f"the console never asked for / (journal: {read_json_lines(journal)})",
    )
    width, height = CONSOLE_SIZE
    wait_until(
        lambda: pixel(shell.xsession.screenshot(window, tmp_path / "console.png"), width // 2, height - 10)
        == PAGE_BACKGROUND,
        30,
        lambda: f"the page background never showed; last screenshot {tmp_path / 'console.png'}",
    )


def test_service_is_started_with_its_command_line_directory_and_environment(
    make_bundle, test_root, start_shell
):
    bundle = make_bundle()
    shell = start_shell(bundle, test_root)
    shell.wait_for_window()
    finished_ns = time.time_ns()

    start = shell.service_start()
    assert_launch_contract(shell, bundle, test_root, start)

    token = start["env"]["KORVANE_READY_TOKEN"]
    assert shell.started_ns <= int(token.partition("-")[2]) <= finished_ns
    port = start["argv"][2]
    assert {"kind": "listening", "port": int(port)} in read_json_lines(test_root / "service-log.jsonl")
    # Each variable exactly once.
    names = [entry.partition("=")[0] for entry in start["environ_entries"]]
    assert len(names) == len(set(names))
    if not any(Path("/dev/dri").glob("renderD*")):
        # Without a GPU render node the engine runs with its DMA-BUF renderer off. The window may
        # come before its page process, which starts once old page storage is forgotten.
        web = wait_until(
            lambda: [p for p in shell.descendants() if any("WebKitWebProcess" in part for part in p.command())],
            30,
            shell.describe,
        )
        for process in web:
            entries = Path(f"/proc/{process.pid}/environ").read_bytes().split(b"\0")
            assert b"WEBKIT_DISABLE_DMABUF_RENDERER=1" in entries

    ready_file = Path(start["env"]["KORVANE_READY_FILE"])
    assert re.fullmatch(r"service-ready-\d+-\d+\.txt", ready_file.name)
    assert not ready_file.exists()
    assert (test_root / "runtime").is_dir()
    assert not (test_root / "config").exists()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_ends_the_shell_and_everything_it_started(signum, make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle(), test_root)
    shell.wait_for_window()
    service = shell.service()
    started = shell.descendants()
    assert service in started

    assert shell.terminate(signum) == 0

    for process in started:
        wait_gone(process)


def test_sigterm_while_the_service_starts_ends_the_shell_and_leaves_nothing(make_bundle, test_root, start_shell):
    # "never" writes no ready file: the shell would wait its full 20 s, then report a failure.
    shell = start_shell(make_bundle(), test_root, mode="never")
    service = shell.service()
    started = shell.descendants()
    # The engine warms up meanwhile, unseen.
    for title in ("Korvane", "Korvane — startup problem"):
        assert not shell.xsession.find_windows(title, pid=shell.pid)

    assert shell.terminate(signal.SIGTERM) == 0

    # Ended during the wait, not after it: no failure was reported.
    assert "startup failed" not in shell.stderr()
    assert not (test_root / "startup-error.txt").exists()
    for process in [service, *started]:
        wait_gone(process)
    assert not list((test_root / "runtime").iterdir())


def test_killed_shell_takes_its_service_along(make_bundle, test_root, start_shell):
    shell = start_shell(make_bundle(), test_root)
    shell.wait_for_window()
    service = shell.service()

    assert shell.terminate(signal.SIGKILL) == -signal.SIGKILL

    wait_gone(service, timeout=10)


@pytest.mark.parametrize(
    "drop, mode, error",
    [
        pytest.param(
            ["vendor/ffmpeg-bin/ffprobe.exe"],
            "ready",
            "bundled FFprobe executable file is missing at {bundle}/vendor/ffmpeg-bin/ffprobe.exe",
            id="ffprobe-missing",
        ),
        pytest.param(
            [], "exit3", "the local Korvane service exited during startup (exit code: 3)", id="service-exits"
        ),
        # Slow by nature: the shell has to give up after its 20 s.
        pytest.param(
            [], "newline", "the local Korvane service did not answer within 20 seconds", id="token-with-line-feed"
        ),
    ],
)
def test_startup_failure_is_reported_and_the_shell_stays(drop, mode, error, make_bundle, test_root, start_shell):
    bundle = make_bundle(drop=drop)
    error = error.format(bundle=bundle)
    shell = start_shell(bundle, test_root, mode=mode)

    report = wait_for_file(test_root / "startup-error.txt", timeout=60)
    assert report == f"Korvane startup failed\n\n{error}\n".encode()
    shell.wait_for_stderr_line(failure_line(error))
    assert shell.stderr().splitlines().count(failure_line(error)) == 1

    if drop:
        # A broken bundle is found before any service is started.
        assert not (test_root / "service-start.json").exists()
    else:
        # The failed service is not left running, nor as a zombie.
        wait_gone(shell.service())
    assert shell.stays_running(), shell.describe()
    assert shell.terminate() == 0


def _directory_outside_temp():
    temp = Path(tempfile.gettempdir()).resolve()
    for candidate in (Path("/var/tmp"), Path("/dev/shm")):
        candidate = candidate.resolve()
        if candidate.is_dir() and os.access(candidate, os.W_OK) and temp not in (candidate, *candidate.parents):
            return candidate
    pytest.skip("no writable directory outside the system temporary directory")


@pytest.fixture
def unusable_root(request, tmp_path):
    """(value, working directory, paths the shell must not write to) for one kind of bad root."""
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    kind = request.param
    cleanup = []
    if kind == "empty":
        value, untouched = "", [cwd]
    elif kind == "relative":
        value, untouched = "korvane-native-test-relative", [cwd]
    elif kind == "wrong-name":
        path = Path(tempfile.gettempdir()) / f"korvane-other-{uuid.uuid4().hex}"
        value, untouched = str(path), [path]
    elif kind == "link-out-of-temp":
        target = Path(tempfile.mkdtemp(prefix="korvane-outside-", dir=_directory_outside_temp()))
        link = Path(tempfile.gettempdir()) / f"korvane-native-test-{uuid.uuid4().hex}"
        link.symlink_to(target, target_is_directory=True)
        cleanup += [link.unlink, lambda: shutil.rmtree(target, ignore_errors=True)]
        value, untouched = str(link), [target]
    else:
        raise ValueError(kind)
    yield value, cwd, untouched
    for step in cleanup:
        step()


@pytest.mark.parametrize(
    "unusable_root, error",
    [
        pytest.param(kind, error, id=kind)
        for kind, error in [
            ("empty", NOT_ABSOLUTE),
            ("relative", NOT_ABSOLUTE),
            ("wrong-name", NOT_ABSOLUTE),
            ("link-out-of-temp", NOT_BENEATH_TEMP),
        ]
    ],
    indirect=["unusable_root"],
)
def test_unusable_test_root_is_refused_without_writing_anything(
    unusable_root, error, make_bundle, start_shell, tmp_path
):
    value, cwd, untouched = unusable_root
    shell = start_shell(make_bundle(), value, cwd=cwd)

    shell.wait_for_stderr_line(failure_line(error))

    for path in untouched:
        assert not path.exists() or (path.is_dir() and not any(path.iterdir())), path
    assert not list(tmp_path.rglob("startup-error.txt"))
    assert shell.stays_running(), shell.describe()
    assert shell.terminate() == 0


STAMP = r"\d+\.\d+\.\d+\+[0-9a-f]{16}"


def _put_stub(name):
    def put(module, tests):
        stub = tests / name
        if not stub.is_file():
            pytest.fail(f"no {name} at {stub}; build the tests")
        shutil.copyfile(stub, module)

    return put


@pytest.mark.parametrize(
    "damage, started, error",
    [
        # Found before anything starts, as any other missing part of the bundle.
        pytest.param(
            lambda module, tests: module.unlink(),
            False,
            re.escape("its desktop module is missing at {module}"),
            id="missing",
        ),
        # Found only by loading it, once the service is running: the service is stopped.
        pytest.param(
            lambda module, tests: module.write_bytes(b"not a library"),
            True,
            re.escape("cannot load its desktop module ({module}: ") + ".*",
            id="unloadable",
        ),
        # Modules of another build: refused by their stamp before anything of theirs is called.
        pytest.param(
            _put_stub("stub_module.so"),
            True,
            re.escape("the desktop module {module} is from another build (its stamp is 0.0.0+another-build; ")
            + f"this program's is {STAMP}\\)",
            id="another-build",
        ),
        pytest.param(
            _put_stub("stub_module_unstamped.so"),
            True,
            re.escape("the desktop module {module} is from another build (it has no stamp; ")
            + f"this program's is {STAMP}\\)",
            id="no-stamp",
        ),
    ],
)
def test_a_desktop_module_that_cannot_be_used_is_reported_and_ends_the_run(
    damage, started, error, bundle_source, make_bundle, test_root, start_shell
):
    bundle = make_bundle()
    module = bundle / "lib" / "webshell-gtk.so"
    damage(module, bundle_source.parent / "tests")
    shell = start_shell(bundle, test_root)

    assert shell.proc.wait(timeout=30) == 1
    assert (test_root / "startup-error.txt").is_file(), shell.describe()
    lines = shell.stderr().splitlines()
    assert len(lines) == 1, lines
    assert re.fullmatch(failure_line(error.replace(re.escape("{module}"), re.escape(str(module)))), lines[0]), lines
    # An operator who started from the desktop entry has the same sentence to read.
    reason = lines[0].removeprefix(failure_line(""))
    assert (test_root / "startup-error.txt").read_text() == f"Korvane startup failed\n\n{reason}\n"
    if not started:
        assert not (test_root / "service-start.json").exists()
    # Whatever the launch started from the bundle has ended with the shell.
    wait_until(lambda: not _running_from(bundle), 15, lambda: f"still running: {_running_from(bundle)}")


def test_an_operators_start_without_the_module_leaves_the_report_in_the_data_folder(make_bundle, start_shell):
    bundle = make_bundle()
    (bundle / "lib" / "webshell-gtk.so").write_bytes(b"not a library")
    # Started as from the desktop entry: no test root, no message box (it needs the module).
    shell = start_shell(bundle, None)

    assert shell.proc.wait(timeout=30) == 1
    report = shell.workdir / "data" / "com.korvane.shell" / "startup-error.txt"
    assert report.is_file(), shell.describe()
    lines = shell.stderr().splitlines()
    assert len(lines) == 1 and lines[0].startswith(failure_line("cannot load its desktop module")), lines
    assert report.read_text() == f"Korvane startup failed\n\n{lines[0].removeprefix(failure_line(''))}\n"
    wait_until(lambda: not _running_from(bundle), 15, lambda: f"still running: {_running_from(bundle)}")


def _give_away(path):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    os.chown(path, 65534, 65534)


@pytest.mark.parametrize(
    "relative, change, refused, reason",
    [
        pytest.param(
            "lib/webshell-gtk.so",
            lambda path: path.chmod(0o775),
            "the desktop module {bundle}/lib/webshell-gtk.so",
            "{path} is writable by users other than its owner (mode 0775)",
            id="module-group-writable",
        ),
        pytest.param(
            "lib",
            lambda path: path.chmod(0o777),
            "the desktop module {bundle}/lib/webshell-gtk.so",
            "{path} is writable by users other than its owner (mode 0777)",
            id="module-folder-world-writable",
        ),
        # Whoever may write the bundle's folder may put a folder of libraries in place of lib.
        pytest.param(
            ".",
            lambda path: path.chmod(0o775),
            "the desktop module {bundle}/lib/webshell-gtk.so",
            "{path} is writable by users other than its owner (mode 0775)",
            id="bundle-group-writable",
        ),
        pytest.param(
            "lib/webshell-gtk.so",
            _give_away,
            "the desktop module {bundle}/lib/webshell-gtk.so",
            "{path} belongs to user 65534, neither this user nor root",
            id="module-of-another-user",
        ),
        pytest.param(
            "web-extensions",
            lambda path: path.chmod(0o757),
            "the page extension folder {bundle}/web-extensions",
            "{path} is writable by users other than its owner (mode 0757)",
            id="extension-folder-world-writable",
        ),
        pytest.param(
            "web-extensions/libwebshell_page_extension.so",
            lambda path: path.chmod(0o766),
            "the page extension folder {bundle}/web-extensions",
            "{path} is writable by users other than its owner (mode 0766)",
            id="extension-world-writable",
        ),
    ],
)
def test_code_that_others_could_change_is_refused_before_anything_starts(
    relative, change, refused, reason, make_bundle, test_root, start_shell
):
    bundle = make_bundle()
    path = (bundle / relative).resolve()
    change(path)
    shell = start_shell(bundle, test_root)

    assert shell.proc.wait(timeout=30) == 1
    error = f"refused {refused.format(bundle=bundle)}: {reason.format(path=path)}"
    assert shell.stderr().splitlines() == [failure_line(error)]
    assert (test_root / "startup-error.txt").read_text() == f"Korvane startup failed\n\n{error}\n"
    assert not (test_root / "service-start.json").exists()


def _running_from(bundle):
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and str(bundle).encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass
    return found
