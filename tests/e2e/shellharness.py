"""Runs the built shell on a private X display and looks at what it did.

Everything here talks to real processes: Xvfb + openbox for the display, the shell binary
from a copied bundle, and /proc for the processes it leaves (or does not leave) behind.
Waits poll with generous timeouts so a broken shell fails a test instead of hanging it.
"""

from __future__ import annotations

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import netwm

CONSOLE_TITLE = "Korvane"
SCREEN = "1920x1080x24"
POLL_S = 0.1
COMMAND_TIMEOUT_S = 30

TEST_SERVICE = Path(__file__).resolve().parent / "services" / "test_service.py"

OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>yes</center></placement>
  <desktops><number>1</number></desktops>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
</openbox_config>
"""


def wait_until(condition, timeout, describe):
    """Polls condition() until it returns something truthy and returns that.

    describe() explains the state on timeout, so a failure says what was seen last.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s: {describe()}")
        time.sleep(POLL_S)


def wait_for_file(path, predicate=None, timeout=30):
    """Waits until path exists and predicate(its bytes) holds; returns the bytes."""
    path = Path(path)
    last = [None]

    def check():
        try:
            content = path.read_bytes()
        except FileNotFoundError:
            return None
        last[0] = content
        # A tuple, so that an empty file still counts as found.
        return (content,) if predicate is None or predicate(content) else None

    def describe():
        return f"{path} does not exist" if last[0] is None else f"{path} holds {last[0]!r}"

    return wait_until(check, timeout, describe)[0]


def read_json_lines(path):
    try:
        text = Path(path).read_text(encoding="utf-8")
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.splitlines() if line.strip()]


# --- processes, seen through /proc -----------------------------------------------------


def _stat(pid):
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    # The command name may hold spaces and parentheses; the fields after it are fixed.
    return text[text.rindex(")") + 2 :].split()


@dataclass(frozen=True)
class Process:
    """A process pinned by its start time, so a recycled pid never passes for it."""

    pid: int
    start_time: str

    @classmethod
    def of(cls, pid):
        fields = _stat(pid)
        if fields is None:
            raise AssertionError(f"process {pid} does not exist")
        return cls(pid, fields[19])

    def state(self):
        """The /proc state letter, or None once the process has been reaped."""
        fields = _stat(self.pid)
        if fields is None or fields[19] != self.start_time:
            return None
        return fields[0]

    def alive(self):
        return self.state() not in (None, "Z", "X")

    def gone(self):
        """Ended and reaped: a zombie still counts as left behind."""
        return self.state() is None

    def command(self):
        try:
            raw = Path(f"/proc/{self.pid}/cmdline").read_bytes()
        except (FileNotFoundError, ProcessLookupError):
            return []
        return [part.decode(errors="replace") for part in raw.split(b"\0") if part]

    def kill(self):
        if self.alive():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def wait_gone(process, timeout=15):
    wait_until(
        process.gone,
        timeout,
        lambda: f"process {process.pid} {process.command()} is still there (state {process.state()})",
    )


def children(pid):
    """Direct children of pid."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            fields = _stat(entry.name)
            if fields is not None and int(fields[1]) == pid:
                found.append(Process(int(entry.name), fields[19]))
    return found


def descendants(pid):
    """Children of pid, their children and so on."""
    found = []
    pending = [pid]
    while pending:
        for child in children(pending.pop()):
            found.append(child)
            pending.append(child.pid)
    return found


# --- the private display ---------------------------------------------------------------


def _read_line_from(fd, timeout):
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            raise AssertionError(f"no line within {timeout} s (got {data!r})")
        chunk = os.read(fd, 64)
        if not chunk:
            raise AssertionError(f"pipe closed early (got {data!r})")
        data += chunk
    return data.decode().strip()


def _exact_title_regex(title):
    # xdotool matches POSIX extended regular expressions.
    return "^" + re.sub(r"([.\[\]{}()\\*+?^$|])", r"\\\1", title) + "$"


class XSession:
    """Xvfb with openbox managing its windows, plus a private D-Bus session bus."""

    def __init__(self, workdir, screen=SCREEN):
        self.workdir = Path(workdir)
        self.screen = screen
        self.display = None
        self.bus_address = None
        self._processes = []

    def start(self):
        self.workdir.mkdir(parents=True, exist_ok=True)
        with open(self.workdir / "xsession.log", "ab") as log:
            # -displayfd: Xvfb picks a free display number and reports it once it takes clients.
            number = self._spawn_reporting(
                lambda fd: ["Xvfb", "-displayfd", str(fd), "-screen", "0", self.screen, "-nolisten", "tcp"],
                log,
            )
            self.display = f":{number}"

            rc = self.workdir / "openbox-rc.xml"
            rc.write_text(OPENBOX_RC)
            self._spawn(["openbox", "--config-file", str(rc), "--sm-disable"], log, env=self.env())
            wait_until(
                lambda: "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout,
                COMMAND_TIMEOUT_S,
                lambda: "openbox did not take over the display",
            )

            # A bus of our own: otherwise GLib autolaunches one that outlives the tests.
            self.bus_address = self._spawn_reporting(
                lambda fd: [
                    "dbus-daemon", "--session", "--nofork", "--nopidfile",
                    f"--address=unix:path={self.workdir / 'bus'}", f"--print-address={fd}",
                ],
                log,
            )

    def _spawn(self, argv, log, env=None, pass_fds=()):
        env = env or {**os.environ, "HOME": str(self.workdir), "XDG_CONFIG_HOME": str(self.workdir)}
        process = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, pass_fds=pass_fds
        )
        self._processes.append(process)
        return process

    def _spawn_reporting(self, make_argv, log):
        """Starts a program that writes one line to the descriptor it is given; returns the line."""
        read_fd, write_fd = os.pipe()
        try:
            self._spawn(make_argv(write_fd), log, pass_fds=(write_fd,))
        finally:
            os.close(write_fd)
        try:
            return _read_line_from(read_fd, COMMAND_TIMEOUT_S)
        finally:
            os.close(read_fd)

    def stop(self):
        for process in reversed(self._processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self._processes.clear()

    def env(self):
        env = {
            **os.environ,
            "DISPLAY": self.display,
            "HOME": str(self.workdir),
            "XDG_CONFIG_HOME": str(self.workdir),
        }
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def run(self, *argv, check=False):
        return subprocess.run(
            argv,
            env=self.env(),
            capture_output=True,
            text=True,
            timeout=COMMAND_TIMEOUT_S,
            check=check,
        )

    # --- windows ---

    def find_windows(self, title, pid=None):
        """Visible windows whose title is exactly title (of process pid, if given)."""
        argv = ["xdotool", "search", "--all", "--onlyvisible"]
        if pid is not None:
            argv += ["--pid", str(pid)]
        argv += ["--name", _exact_title_regex(title)]
        found = self.run(*argv).stdout.split()
        # xdotool's match ignores case; the title has to be exact.
        return [wid for wid in found if self.window_name(wid) == title]

    def window_name(self, wid):
        return self.run("xdotool", "getwindowname", wid).stdout.rstrip("\n")

    def geometry(self, wid):
        """(width, height) of the client window, frame excluded."""
        info = self.run("xwininfo", "-id", wid, check=True).stdout
        width = re.search(r"^\s*Width:\s*(\d+)", info, re.M)
        height = re.search(r"^\s*Height:\s*(\d+)", info, re.M)
        return int(width.group(1)), int(height.group(1))

    def resize(self, wid, width, height):
        # No --sync: the window manager may clamp the size, and then it never matches.
        self.run("xdotool", "windowsize", wid, str(width), str(height), check=True)

    def placement(self, wid):
        """(width, height, x, y): the client's size and its frame's top-left corner."""
        info = self.run("xwininfo", "-id", wid, check=True).stdout
        found = re.search(r"-geometry (\d+)x(\d+)([+-]\d+)([+-]\d+)", info)
        return tuple(int(part) for part in found.groups())

    def move(self, wid, x, y):
        self.run("xdotool", "windowmove", wid, str(x), str(y), check=True)

    def net_wm_state(self, wid):
        """The window's _NET_WM_STATE names without their prefix, e.g. {"FULLSCREEN"}."""
        text = self.run("xprop", "-id", wid, "_NET_WM_STATE", check=True).stdout
        return set(re.findall(r"_NET_WM_STATE_(\w+)", text))

    def set_net_wm_state(self, wid, add, *states):
        netwm.set_state(self.display, wid, add, *states)

    def screenshot(self, wid, path):
        self.run("import", "-window", wid, str(path), check=True)
        return Path(path)

    def activate(self, wid):
        self.run("xdotool", "windowactivate", "--sync", wid, check=True)

    def key(self, *keys):
        # Real (XTEST) key events go to the focused window; GTK ignores synthetic ones.
        self.run("xdotool", "key", "--delay", "50", *keys, check=True)


def pixel(path, x, y):
    """The (r, g, b) of one pixel of an image file."""
    raw = subprocess.run(
        ["convert", str(path), "-crop", f"1x1+{x}+{y}", "+repage", "-depth", "8", "rgb:-"],
        capture_output=True,
        timeout=COMMAND_TIMEOUT_S,
        check=True,
    ).stdout
    return tuple(raw[:3])


# --- bundles ---------------------------------------------------------------------------


def make_bundle(source, destination, service="test", drop=()):
    """Copies the built bundle so a test may change it.

    The shell finds its resources next to its own executable, so the copy is complete and
    real: the executable is not a link back into the build.
    """
    if service not in ("test", "reference"):
        raise ValueError(f"unknown service {service!r}")
    destination = Path(destination)
    shutil.copytree(source, destination, symlinks=False)
    if service == "test":
        shutil.copyfile(TEST_SERVICE, destination / "pipeline" / "serve.py")
        # The demo bundle's python.exe is an sh wrapper, and sh passes the environment on in
        # its own order (and adds PWD). The test service must see exactly what the shell set.
        interpreter = destination / "vendor" / "python-runtime" / "python.exe"
        interpreter.unlink()
        interpreter.symlink_to(os.path.realpath(sys.executable))
    for relative in drop:
        target = destination / relative
        if target.is_dir():
            shutil.rmtree(target)
        else:
            target.unlink()
    return destination.resolve()


# --- the shell -------------------------------------------------------------------------


class Shell:
    """One run of <bundle>/korvane_shell (or of program) with a private home and captured output."""

    def __init__(
        self, xsession, bundle, workdir, test_root=None, env=None, cwd=None, program=None, args=()
    ):
        self.xsession = xsession
        self.bundle = Path(bundle)
        # Only a usable-looking root is one the shell may write to.
        self.root = Path(test_root) if test_root and os.path.isabs(test_root) else None
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True)
        self.stderr_path = self.workdir / "stderr.txt"
        self.stdout_path = self.workdir / "stdout.txt"
        self._seen = set()

        self.env = self._environment(test_root, env or {})
        self.started_ns = time.time_ns()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [str(program or self.bundle / "korvane_shell"), *args],
                env=self.env,
                cwd=cwd or self.workdir,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
            )
        self.process = Process.of(self.proc.pid)

    def _environment(self, test_root, extra):
        private = {}
        for name in ("home", "data", "config", "cache", "runtime"):
            directory = self.workdir / name
            directory.mkdir(mode=0o700)
            private[name] = str(directory)
        env = {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": private["home"],
            "LANG": "C.UTF-8",
            "DISPLAY": self.xsession.display,
            "XDG_DATA_HOME": private["data"],
            "XDG_CONFIG_HOME": private["config"],
            "XDG_CACHE_HOME": private["cache"],
            "XDG_RUNTIME_DIR": private["runtime"],
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        }
        if "TMPDIR" in os.environ:
            # The shell and the tests must agree on the system temporary directory.
            env["TMPDIR"] = os.environ["TMPDIR"]
        if self.xsession.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.xsession.bus_address
        if os.geteuid() == 0:
            # WebKit's sandbox refuses to start for root.
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        if test_root is not None:
            env["KORVANE_NATIVE_TEST_ROOT"] = str(test_root)
        # None takes a variable away.
        for name, value in extra.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def stays_running(self, seconds=1.0):
        """Whether the shell is still there after a while, as one that keeps going would be."""
        try:
            self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return True
        return False

    def stderr(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def describe(self):
        status = "running" if self.running() else f"exited with {self.proc.returncode}"
        tail = "\n".join(self.stderr().splitlines()[-20:])
        return f"shell {self.pid} {status}; stderr tail:\n{tail}"

    def wait_for_window(self, title=CONSOLE_TITLE, timeout=60):
        def check():
            if not self.running():
                raise AssertionError(f"shell ended before showing {title!r}: {self.describe()}")
            windows = self.xsession.find_windows(title, pid=self.pid)
            return windows[0] if windows else None

        return wait_until(check, timeout, lambda: f"no window {title!r}; {self.describe()}")

    def wait_for_stderr_line(self, line, timeout=30):
        wait_until(
            lambda: line in self.stderr().splitlines(),
            timeout,
            lambda: f"no stderr line {line!r}; {self.describe()}",
        )

    def service_start(self, timeout=30):
        """What the test service recorded about its own start."""
        path = self.root / "service-start.json"
        wait_for_file(path, timeout=timeout)
        return json.loads(path.read_text(encoding="utf-8"))

    def service(self, timeout=30):
        """The test service process this shell started."""
        start = self.service_start(timeout)
        return Process(start["pid"], start["start_time"])

    def descendants(self):
        found = descendants(self.pid)
        self._seen.update(found)
        return found

    def send_signal(self, signum):
        # Who the shell had started is only knowable while it lives.
        self.descendants()
        self.proc.send_signal(signum)

    def terminate(self, signum=signal.SIGTERM, timeout=20):
        """Asks the shell to end; returns its exit status (negative: killed by a signal)."""
        self.send_signal(signum)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.close()
            raise AssertionError(f"shell did not end within {timeout} s of signal {signum}")

    def close(self):
        """Teardown: whatever the test did, nothing of this run is left running."""
        if self.running():
            self.descendants()
            self.proc.kill()
        self.proc.wait(timeout=COMMAND_TIMEOUT_S)
        # os.path.isfile, unlike Path.is_file, also takes a root too long to name as no file.
        if self.root is not None and os.path.isfile(self.root / "service-start.json"):
            self._seen.add(self.service(timeout=0))
        for process in self._seen:
            process.kill()


# --- the service's launch contract -----------------------------------------------------

SERVICE_VARIABLES = [
    "KORVANE_READY_FILE",
    "KORVANE_READY_TOKEN",
    "PATH",
    "KORVANE_APP_DATA_ROOT",
    "KORVANE_DATA_DIR",
    "KORVANE_CONFIG_DIR",
    "KORVANE_PYTHON",
    "KORVANE_PROFILE",
    "PYTHONDONTWRITEBYTECODE",
]


def assert_launch_contract(shell, bundle, test_root, start):
    """The service's record of its own start matches the command line, directory and environment
    the shell must give it: the shell's environment, then the service's variables in order."""
    env = start["env"]
    token = env["KORVANE_READY_TOKEN"]
    assert re.fullmatch(rf"{shell.pid}-\d+", token), token
    python = str(bundle / "vendor" / "python-runtime" / "python.exe")
    port = start["argv"][2]
    assert start["orig_argv"] == [
        python, str(bundle / "pipeline" / "serve.py"), "--port", port, "--db", f"{test_root}/korvane.db"
    ]
    assert start["cwd"] == str(bundle / "pipeline")
    assert {name: env.get(name) for name in SERVICE_VARIABLES} == {
        "KORVANE_READY_FILE": f"{test_root}/runtime/service-ready-{token}.txt",
        "KORVANE_READY_TOKEN": token,
        "PATH": f"{bundle}/vendor/ffmpeg-bin:{shell.env['PATH']}",
        "KORVANE_APP_DATA_ROOT": str(test_root),
        "KORVANE_DATA_DIR": str(test_root),
        "KORVANE_CONFIG_DIR": f"{test_root}/config",
        "KORVANE_PYTHON": python,
        "KORVANE_PROFILE": "release",
        "PYTHONDONTWRITEBYTECODE": "1",
    }
    assert start["env_order"][-len(SERVICE_VARIABLES) :] == SERVICE_VARIABLES
    inherited = {name: value for name, value in shell.env.items() if name not in SERVICE_VARIABLES}
    assert {name: env.get(name) for name in inherited} == inherited
    # Byte for byte: what the shell was started with, then the service's own variables; none of
    # the switches the shell sets for its web engine.
    assert start["environ_entries"] == [f"{name}={value}" for name, value in inherited.items()] + [
        f"{name}={env[name]}" for name in SERVICE_VARIABLES
    ]
