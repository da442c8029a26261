"""Start-up, memory, idle and latency figures of korvane_shell, side by side with its peers.

Run it through bench/run, which provides the private X display. Every figure is the median of
--runs runs with their min and max; comparisons are taken pair by pair: in round i every
subject runs once, one after the other, and ratio i divides the figures of round i.

Clocks: all start-up figures are CLOCK_MONOTONIC differences. The start is taken just before
exec; the end is the "t" the console service stamps (time.monotonic()) on the page's load
event or on a request line in its service log, so the moment the bench notices does not count.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MINIBROWSER_CANDIDATES = (
    "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
    "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
    "/usr/libexec/webkit2gtk-4.1/MiniBrowser",
)
CHROMIUM = "chromium"
# The engine's floor: one GtkWindow and one WebKitWebView (bench/floor.c), built by the bench.
FLOOR_SOURCE = REPO / "bench" / "floor.c"
# The bridge round's probe of the shell's main loop (bench/loopprobe.c), preloaded.
LOOP_PROBE_SOURCE = REPO / "bench" / "loopprobe.c"
# The engine's own script-message round trip on the same page (bench/echo.c), the bridge's floor.
ECHO_SOURCE = REPO / "bench" / "echo.c"
DROP_CACHES = Path("/proc/sys/vm/drop_caches")
BRIDGE_TIMEOUT_S = 120
CHROMIUM_FLAGS = (
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-quic",
    "--no-default-browser-check",
)
CONSOLE_TITLE = "^Korvane$"
WINDOW_SIZE = (1440, 900)  # the console window's inner size
LOAD_TIMEOUT_S = 60
STOP_TIMEOUT_S = 15
# After the load event, before memory is read: lazy start-up work finishes. The engine's allocator
# and garbage-collector threads keep waking for about 20 s after a load (in the shell's processes
# and in MiniBrowser's); --settle 30 measures the idle program after that tail.
SETTLE_S = 3.0
RECEIPT_TIMEOUT_S = 5
ZOOM_PRESSES = 20
POLL_S = 0.001
TAG = "KORVANE_BENCH_RUN"


class BenchError(Exception):
    """A subject did not get to the point being measured."""


# --- /proc ----------------------------------------------------------------------------


def run_pids(leader, tag):
    """A run's processes: those in the session it was started in, and those whose environment
    carries TAG=tag (processes that made a session of their own, such as Chromium's crash
    handlers). Either alone misses some: Chromium overwrites its processes' environment with
    their titles."""
    needle = b"\0" + f"{TAG}={tag}".encode() + b"\0"
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        fields = stat_fields(entry.name)
        if fields is None:
            continue
        if int(fields[3]) == leader:
            found.append(int(entry.name))
            continue
        try:
            with open(f"/proc/{entry.name}/environ", "rb") as fh:
                environ = fh.read()
        except OSError:
            continue
        if (b"\0" + environ).find(needle) >= 0:
            found.append(int(entry.name))
    return found


def command_line(pid):
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return []
    return [part.decode(errors="replace") for part in raw.split(b"\0") if part]


def is_service(pid):
    return any(Path(part).name == "serve.py" for part in command_line(pid))


def stat_fields(pid):
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return text[text.rindex(")") + 2 :].split()


def alive(pid):
    fields = stat_fields(pid)
    return fields is not None and fields[0] not in ("Z", "X")


def pss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


# What a mapping is, for the per-process breakdown in the raw runs: the GL stack, the engine's
# libraries and the other libraries by their file; anonymous memory by what the kernel says.
MAPPING_KINDS = (
    ("gl: llvm", re.compile(r"/libLLVM")),
    ("gl: mesa", re.compile(r"_dri\.so|libgallium|libGLX|libEGL|libGL\b|libglapi|libgbm|/dev/dri")),
    ("engine: webkit", re.compile(r"/libwebkit2gtk")),
    ("engine: javascriptcore", re.compile(r"/libjavascriptcoregtk")),
    ("icu", re.compile(r"/libicu")),
    ("fonts", re.compile(r"\.(ttf|otf|ttc|pcf)(\.gz)?$|/fontconfig/")),
    ("shared memory", re.compile(r"^/memfd:|^/dev/shm/|\(deleted\)$|^/SYSV")),
    ("other libraries", re.compile(r"\.so(\.[0-9.]+)?$")),
)


def mapping_kind(name):
    if name == "[heap]":
        return "malloc: main heap"
    if name.startswith("[stack"):
        return "stacks"
    if not name or name.startswith("["):
        return "anonymous"
    for kind, pattern in MAPPING_KINDS:
        if pattern.search(name):
            return kind
    return "other files"


def pss_by_kind(pid, top=12):
    """PSS in KiB by mapping kind, with the private-dirty part, and the largest mappings: where
    a process's memory goes. Read from /proc/PID/smaps."""
    kinds = {}
    mappings = []
    try:
        lines = Path(f"/proc/{pid}/smaps").read_text().splitlines()
    except OSError:
        return {}
    current = None
    for line in lines:
        head, _, rest = line.partition(" ")
        if "-" in head and not head.endswith(":"):
            fields = line.split(None, 5)
            start, end = (int(part, 16) for part in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            current = {"name": name, "size_kib": (end - start) // 1024, "perms": fields[1], "pss_kib": 0}
            mappings.append(current)
            entry = kinds.setdefault(mapping_kind(name), {"pss_kib": 0, "private_dirty_kib": 0})
            current["kind"] = entry
        elif current is not None and head in ("Pss:", "Private_Dirty:"):
            value = int(rest.split()[0])
            if head == "Pss:":
                current["pss_kib"] = value
                current["kind"]["pss_kib"] += value
            else:
                current["kind"]["private_dirty_kib"] += value
    largest = sorted(mappings, key=lambda m: m["pss_kib"], reverse=True)[:top]
    return {
        "kinds": dict(sorted(kinds.items(), key=lambda item: item[1]["pss_kib"], reverse=True)),
        "largest": [{k: m[k] for k in ("name", "perms", "size_kib", "pss_kib")} for m in largest],
    }


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of the whole process (all its threads)."""
    fields = stat_fields(pid)
    if fields is None:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def context_switches(pid):
    """Voluntary context switches of each of the process's threads, by thread id."""
    counts = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return counts
    for task in tasks:
        try:
            for line in Path(f"/proc/{pid}/task/{task}/status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    counts[task] = int(line.split()[1])
        except OSError:
            pass
    return counts


def thread_wakeups(pid, before, after):
    """The wake-ups of each thread that woke in a window, by thread name: which threads tick."""
    woke = []
    for task, count in after.items():
        if count - before.get(task, 0) > 0:
            try:
                name = Path(f"/proc/{pid}/task/{task}/comm").read_text().strip()
            except OSError:
                name = "?"
            woke.append({"thread": f"{name} ({task})", "wakeups": count - before.get(task, 0)})
    return sorted(woke, key=lambda entry: entry["wakeups"], reverse=True)


def wakeups_between(before, after):
    """Wake-ups in a window: threads that ended in it take their counts with them, so only the
    threads still there count, with all of theirs for those that started in it."""
    return sum(count - before.get(task, 0) for task, count in after.items())


# --- service log ----------------------------------------------------------------------


class ServiceLog:
    """Reads <data root>/service-log.jsonl from a given offset on."""

    def __init__(self, path, offset=0):
        self.path = Path(path)
        self.offset = offset
        self.pending = b""

    @classmethod
    def from_end(cls, path):
        try:
            return cls(path, Path(path).stat().st_size)
        except FileNotFoundError:
            return cls(path)

    def new_records(self):
        try:
            with open(self.path, "rb") as fh:
                fh.seek(self.offset)
                data = fh.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.pending + data
        lines = data.split(b"\n")
        self.pending = lines.pop()
        records = []
        for line in lines:
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
        return records


def wait_for_record(log, matches, process, timeout=LOAD_TIMEOUT_S, poll=0.005):
    deadline = time.monotonic() + timeout
    while True:
        for record in log.new_records():
            if matches(record):
                return record
        if process is not None and process.poll() is not None:
            raise BenchError(f"{process.args[0]} ended with status {process.returncode} first")
        if time.monotonic() > deadline:
            raise BenchError(f"nothing matching in {log.path} within {timeout} s")
        time.sleep(poll)


def console_load(record):
    return record.get("kind") == "page" and record.get("event") == "load" and record.get("page") == "/"


def console_request(record):
    return (
        record.get("kind") == "request"
        and record.get("method") == "GET"
        and record.get("path", "").partition("?")[0] == "/"
    )


# --- environment and runs -------------------------------------------------------------


def private_environment(workdir, tag):
    """What every subject gets: a fresh home and XDG directories (a cold profile), the private
    display, software GL, and the run tag."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "DISPLAY": os.environ["DISPLAY"],
        "NO_AT_BRIDGE": "1",
        "GDK_BACKEND": "x11",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        TAG: tag,
    }
    for name, variable in (
        ("home", "HOME"),
        ("data", "XDG_DATA_HOME"),
        ("config", "XDG_CONFIG_HOME"),
        ("cache", "XDG_CACHE_HOME"),
        ("runtime", "XDG_RUNTIME_DIR"),
    ):
        directory = workdir / name
        directory.mkdir(mode=0o700, parents=True)
        env[variable] = str(directory)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "TMPDIR"):
        if name in os.environ:
            env[name] = os.environ[name]
    if os.geteuid() == 0:
        # WebKit's sandbox refuses to start for root.
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    return env


def stop_run(process, tag, signum=signal.SIGTERM):
    """Ends a run and everything it started; returns the pids that had to be killed late."""
    if process.poll() is None:
        try:
            os.kill(process.pid, signum)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + STOP_TIMEOUT_S
    while time.monotonic() < deadline:
        process.poll()
        if not [pid for pid in run_pids(process.pid, tag) if alive(pid)]:
            break
        time.sleep(0.05)
    stragglers = [pid for pid in run_pids(process.pid, tag) if alive(pid)]
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    for pid in stragglers:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        process.wait(timeout=STOP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        pass
    deadline = time.monotonic() + STOP_TIMEOUT_S
    while [pid for pid in run_pids(process.pid, tag) if alive(pid)] and time.monotonic() < deadline:
        time.sleep(0.05)
    return [f"{pid} {' '.join(command_line(pid))[:80]}" for pid in stragglers]


@dataclass
class Sample:
    start_ms: float | None = None
    pss_mib: float | None = None
    processes: int | None = None
    idle_cpu_ms: float | None = None
    idle_wakeups: int | None = None
    sharers: int | None = None
    error: str | None = None


# PSS splits a shared page among every process that maps it, so the engine's and the GL
# stack's code counts for less while processes outside the run (another program's web view, a
# test suite's shells) map the same libraries: the shell, whose memory is mostly that code,
# then reads tens of MiB lower. Such samples are counted and named in the output.
SHARED_LIBRARIES = ("libwebkit2gtk", "libjavascriptcoregtk", "libLLVM")


def outside_sharers(run):
    """Processes outside RUN and outside this bench session (its X server maps the GL stack for
    every subject alike) that map the engine's libraries or the GL compiler."""
    session = os.environ.get("KORVANE_BENCH_SESSION", "")
    ours = f"\0KORVANE_BENCH_SESSION={session}\0".encode()
    found = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit() or int(entry.name) in run:
            continue
        try:
            maps = Path(f"/proc/{entry.name}/maps").read_text()
            environ = b"\0" + Path(f"/proc/{entry.name}/environ").read_bytes()
        except OSError:
            continue
        if session and ours in environ:
            continue
        found += any(library in maps for library in SHARED_LIBRARIES)
    return found


def measure_steady(leader, tag, exclude_service, idle_s, workdir, settle_s=SETTLE_S):
    """PSS and idle cost of a run's processes, after the settle time. The per-process figures
    go to <workdir>/processes.json, to see where the memory and the wake-ups are."""
    time.sleep(settle_s)
    pids = [pid for pid in run_pids(leader, tag) if alive(pid) and not (exclude_service and is_service(pid))]
    each = {pid: pss_kib(pid) for pid in pids}
    mappings = {pid: pss_by_kind(pid) for pid in pids}
    sharers = outside_sharers(set(run_pids(leader, tag)))
    pss = sum(each.values()) / 1024
    cpu_before = {pid: cpu_seconds(pid) for pid in pids}
    switches_before = {pid: context_switches(pid) for pid in pids}
    time.sleep(idle_s)
    cpu = {pid: cpu_seconds(pid) - cpu_before[pid] for pid in pids if alive(pid)}
    switches_after = {pid: context_switches(pid) for pid in pids if alive(pid)}
    switches = {pid: wakeups_between(switches_before[pid], after) for pid, after in switches_after.items()}
    threads = {pid: thread_wakeups(pid, switches_before[pid], after) for pid, after in switches_after.items()}
    (workdir / "processes.json").write_text(json.dumps([
        {
            "pid": pid,
            "command": " ".join(command_line(pid))[:200],
            "pss_kib": each[pid],
            "idle_cpu_ms": cpu.get(pid, 0) * 1000,
            "idle_wakeups": switches.get(pid, 0),
            "threads": threads.get(pid, []),
            "mappings": mappings[pid],
        }
        for pid in pids
    ], indent=2))
    (workdir / "sharers.txt").write_text(f"{sharers}\n")
    return pss, len(pids), sum(cpu.values()) * 1000, sum(switches.values()), sharers


class Bench:
    def __init__(self, args, rawdir):
        self.args = args
        self.rawdir = rawdir
        self.session = f"{os.getpid()}-{time.monotonic_ns()}"
        self.counter = 0
        self.leaks = []
        self.finished = []
        self.notes = []
        self.cache_dropped = True
        self.floor = None
        self.loop_probe = None
        self.echo = None

    def left_behind(self):
        """Processes of any finished run that still exist: there should be none."""
        left = []
        for leader, tag, name in self.finished:
            left += [
                f"{name}: {pid} {' '.join(command_line(pid))[:80]}" for pid in run_pids(leader, tag) if alive(pid)
            ]
        return left

    def new_run(self, name):
        self.counter += 1
        tag = f"{self.session}-{self.counter}"
        workdir = self.rawdir / f"{self.counter:03d}-{name}"
        workdir.mkdir(parents=True)
        return tag, workdir

    def popen(self, argv, env, workdir, cwd=None):
        with open(workdir / "stdout.txt", "wb") as out, open(workdir / "stderr.txt", "wb") as err:
            started = time.monotonic()
            process = subprocess.Popen(
                argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                start_new_session=True,
            )
        return started, process

    def finish(self, process, tag, name, workdir=None):
        self.finished.append((process.pid, tag, name))
        late = stop_run(process, tag)
        if workdir is not None:
            # Profiles and caches are large (Chromium's especially) and say nothing afterwards.
            for private in ("home", "data", "config", "cache", "runtime", "profile"):
                shutil.rmtree(workdir / private, ignore_errors=True)
        if late:
            self.leaks.append(f"{name}: killed after {STOP_TIMEOUT_S} s: {', '.join(late)}")

    # -- the shell ------------------------------------------------------------------------

    def shell_run(self, bundle, name, steady=True, zoom=False, bridge=False):
        """One start of korvane_shell under a fresh test root and profile."""
        tag, workdir = self.new_run(name)
        root = Path(tempfile.mkdtemp(prefix="korvane-native-test-", dir=tempfile.gettempdir())).resolve()
        env = private_environment(workdir, tag)
        env["KORVANE_NATIVE_TEST_ROOT"] = str(root)
        if bridge:
            script = workdir / "bridge.js"
            script.write_text(BRIDGE_JS)
            env["KORVANE_BENCH_BRIDGE_JS"] = str(script)
            env["KORVANE_BENCH_ISOLATE"] = "1"
            self.probe_loop(env, workdir, "korvane_shell")
        sample = Sample()
        extra = {}
        log = ServiceLog(root / "service-log.jsonl")
        if name.endswith("-cold"):
            self.drop_cache()
        started, process = self.popen([str(bundle / "korvane_shell")], env, workdir)
        try:
            record = wait_for_record(log, console_load, process)
            sample.start_ms = (record["t"] - started) * 1000
            requests = [r for r in read_records(root / "service-log.jsonl") if console_request(r)]
            ready = root / "bench-ready.json"
            if ready.exists() and requests:
                written = json.loads(ready.read_text())["t"]
                extra["ready_detect_ms"] = (requests[0]["t"] - written) * 1000
                extra["exec_to_ready_ms"] = (written - started) * 1000
                extra["request_to_load_ms"] = (record["t"] - requests[0]["t"]) * 1000
            if steady:
                sample.pss_mib, sample.processes, sample.idle_cpu_ms, sample.idle_wakeups, sample.sharers = measure_steady(
                    process.pid, tag, True, self.args.idle, workdir, self.args.settle
                )
            if zoom:
                extra["zoom_ms"] = self.zoom_latencies(process, root, env)
            if bridge:
                extra["bridge"] = self.bridge_figures(log, process, workdir)
        except BenchError as err:
            sample.error = str(err)
        finally:
            self.finish(process, tag, name, workdir)
            shutil.copytree(root, workdir / "test-root", dirs_exist_ok=True)
            shutil.rmtree(root, ignore_errors=True)
        return sample, extra

    def drop_cache(self):
        why = drop_page_cache()
        if why and why not in self.notes:
            self.notes.append(why)
        self.cache_dropped = self.cache_dropped and not why

    def bridge_figures(self, log, process, workdir):
        """What BRIDGE_JS reports, with the longest stall of the shell's main loop during the
        burst as the preloaded probe saw it."""
        begin = wait_for_record(log, lambda r: r.get("event") == "bench-burst" and r.get("phase") == "begin",
                                process, timeout=BRIDGE_TIMEOUT_S)
        result = wait_for_record(log, lambda r: r.get("event") == "bench-bridge", process, timeout=BRIDGE_TIMEOUT_S)
        end = next((r for r in read_records(log.path) if r.get("event") == "bench-burst" and r.get("phase") == "end"),
                   None)
        if result.get("error"):
            raise BenchError(f"bridge round: {result['error']}")
        figures = {k: result.get(k) for k in ("burst", "burst_send_ms", "burst_all_ms", "burst_failed",
                                               "burst_error", "page_gap_ms", "command", "isolated",
                                               "round_trip_mean_ms", "echo_mean_ms")}
        figures["round_trips_ms"] = result.get("round_trips_ms") or []
        figures["echoes_ms"] = result.get("echoes_ms") or []
        figures["ui_stall_ms"] = self.loop_stall(workdir, begin, end)
        (workdir / "bridge.json").write_text(json.dumps(figures, indent=2))
        return figures

    def probe_loop(self, env, workdir, program):
        if self.loop_probe:
            env["LD_PRELOAD"] = str(self.loop_probe)
            env["KORVANE_LOOP_PROBE"] = str(workdir / "loop-gaps.txt")
            env["KORVANE_LOOP_PROBE_EXE"] = program

    def loop_stall(self, workdir, begin, end):
        """The longest gap of the probed main loop that ended inside the burst, from the page's
        note before its first call to its note after the last reply."""
        gaps = workdir / "loop-gaps.txt"
        if not self.loop_probe or not gaps.exists() or end is None:
            return None
        stalls = []
        for line in gaps.read_text().splitlines():
            at_us, gap_us = (int(part) for part in line.split())
            if begin["t"] <= at_us / 1e6 <= end["t"]:
                stalls.append(gap_us / 1000)
        return max(stalls, default=0.0)

    def zoom_latencies(self, process, root, env):
        """Ctrl+= to the zoom receipt, each press from 100 % (Ctrl+0 first, untimed)."""
        xenv = {"DISPLAY": env["DISPLAY"], "PATH": env["PATH"]}
        window = None
        deadline = time.monotonic() + LOAD_TIMEOUT_S
        while window is None and time.monotonic() < deadline:
            found = subprocess.run(
                ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(process.pid), "--name", CONSOLE_TITLE],
                env=xenv, capture_output=True, text=True,
            ).stdout.split()
            window = found[0] if found else None
            if window is None:
                time.sleep(0.1)
        if window is None:
            raise BenchError("no console window to send keys to")
        receipt = root / "native-window-zoom.json"

        def press(key):
            receipt.unlink(missing_ok=True)
            subprocess.run(["xdotool", "windowactivate", "--sync", window], env=xenv, check=True,
                           capture_output=True)
            started = time.monotonic()
            subprocess.run(["xdotool", "key", key], env=xenv, check=True)
            deadline = started + RECEIPT_TIMEOUT_S
            while time.monotonic() < deadline:
                try:
                    content = json.loads(receipt.read_bytes())
                except (FileNotFoundError, ValueError):
                    time.sleep(POLL_S)
                    continue
                return (time.monotonic() - started) * 1000, content
            return None, None

        latencies = []
        for _ in range(ZOOM_PRESSES):
            _, reset = press("ctrl+0")
            if reset is None:
                return None  # no zoom command in this build
            latency, content = press("ctrl+equal")
            if latency is None:
                return None
            latencies.append(latency)
        return latencies

    # -- the service alone ---------------------------------------------------------------

    def service_run(self, bundle, name):
        """exec of serve.py (as the shell starts it) to its ready file holding the token."""
        tag, workdir = self.new_run(name)
        root = workdir / "service-data"
        (root / "runtime").mkdir(parents=True)
        env = private_environment(workdir, tag)
        token = f"{os.getpid()}-{time.time_ns()}"
        ready = root / "runtime" / f"service-ready-{token}.txt"
        env.update(service_environment(bundle, root, ready, token))
        sample = Sample()
        started, process = self.popen(service_argv(bundle, free_port(), root), env, workdir,
                                      cwd=bundle / "pipeline")
        try:
            deadline = started + LOAD_TIMEOUT_S
            while True:
                try:
                    if ready.read_bytes() == token.encode():
                        sample.start_ms = (time.monotonic() - started) * 1000
                        break
                except FileNotFoundError:
                    pass
                if process.poll() is not None:
                    raise BenchError(f"serve.py ended with status {process.returncode} first")
                if time.monotonic() > deadline:
                    raise BenchError(f"no ready file within {LOAD_TIMEOUT_S} s")
                time.sleep(POLL_S)
        except BenchError as err:
            sample.error = str(err)
        finally:
            self.finish(process, tag, name, workdir)
        return sample

    # -- peers on an already running service ---------------------------------------------

    def peer_run(self, kind, url, log_path, name, steady=True):
        tag, workdir = self.new_run(name)
        env = private_environment(workdir, tag)
        if kind == "minibrowser":
            argv = [self.args.minibrowser, url]
        elif kind == "floor":
            argv = [str(self.floor), url]
        else:
            argv = [
                CHROMIUM, *CHROMIUM_FLAGS, f"--window-size={WINDOW_SIZE[0]},{WINDOW_SIZE[1]}",
                f"--user-data-dir={workdir / 'profile'}", f"--app={url}",
            ]
            if os.geteuid() == 0:
                argv.insert(1, "--no-sandbox")
        log = ServiceLog.from_end(log_path)
        sample = Sample()
        if name.endswith("-cold"):
            self.drop_cache()
        started, process = self.popen(argv, env, workdir)
        try:
            record = wait_for_record(log, console_load, process)
            sample.start_ms = (record["t"] - started) * 1000
            if not steady:
                return sample
            if kind == "minibrowser":
                # MiniBrowser has no size option; give its window the console's size before
                # memory is read, since the backing stores grow with the window.
                resize_windows(process.pid, env)
            sample.pss_mib, sample.processes, sample.idle_cpu_ms, sample.idle_wakeups, sample.sharers = measure_steady(
                process.pid, tag, False, self.args.idle, workdir, self.args.settle
            )
        except BenchError as err:
            sample.error = str(err)
        finally:
            self.finish(process, tag, name, workdir)
        return sample

    def echo_run(self, bundle, name="engine-echo"):
        """The measuring script in bench/echo.c: the engine's own script-message round trip, on
        a service of its own that isolates the page as the shell's bridge round does."""
        service, service_tag, url, log_path = self.start_shared_service(bundle, {"KORVANE_BENCH_ISOLATE": "1"})
        try:
            return self.echo_measure(url, log_path, name)
        finally:
            self.finish(service, service_tag, "echo service")

    def echo_measure(self, url, log_path, name):
        tag, workdir = self.new_run(name)
        env = private_environment(workdir, tag)
        script = workdir / "bridge.js"
        script.write_text(BRIDGE_JS)
        self.probe_loop(env, workdir, self.echo.name)
        log = ServiceLog.from_end(log_path)
        started, process = self.popen([str(self.echo), url, str(script)], env, workdir)
        try:
            begin = wait_for_record(log, lambda r: r.get("event") == "bench-burst" and r.get("phase") == "begin",
                                    process, timeout=BRIDGE_TIMEOUT_S)
            result = wait_for_record(log, lambda r: r.get("event") == "bench-bridge", process,
                                     timeout=BRIDGE_TIMEOUT_S)
            if result.get("error"):
                raise BenchError(f"engine echo: {result['error']}")
            end = next((r for r in read_records(log_path) if r.get("event") == "bench-burst"
                        and r.get("phase") == "end" and r["t"] >= begin["t"]), None)
            result["ui_stall_ms"] = self.loop_stall(workdir, begin, end)
            (workdir / "bridge.json").write_text(json.dumps(result, indent=2))
            return result, None
        except BenchError as err:
            return None, str(err)
        finally:
            self.finish(process, tag, name, workdir)

    def start_shared_service(self, bundle, extra_env=None):
        tag, workdir = self.new_run("shared-service")
        root = workdir / "service-data"
        (root / "runtime").mkdir(parents=True)
        env = private_environment(workdir, tag)
        env.update(extra_env or {})
        token = f"{os.getpid()}-{time.time_ns()}"
        ready = root / "runtime" / f"service-ready-{token}.txt"
        env.update(service_environment(bundle, root, ready, token))
        port = free_port()
        _, process = self.popen(service_argv(bundle, port, root), env, workdir, cwd=bundle / "pipeline")
        deadline = time.monotonic() + LOAD_TIMEOUT_S
        while not (ready.exists() and ready.read_bytes() == token.encode()):
            if process.poll() is not None or time.monotonic() > deadline:
                stop_run(process, tag)
                raise BenchError("the shared console service did not start")
            time.sleep(0.01)
        return process, tag, f"http://127.0.0.1:{port}/", root / "service-log.jsonl"


def resize_windows(pid, env):
    xenv = {"DISPLAY": env["DISPLAY"], "PATH": env["PATH"]}
    found = subprocess.run(
        ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", ""],
        env=xenv, capture_output=True, text=True,
    ).stdout.split()
    for window in found:
        subprocess.run(["xdotool", "windowsize", window, *map(str, WINDOW_SIZE)], env=xenv, capture_output=True)


def read_records(path):
    return ServiceLog(path).new_records()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def service_environment(bundle, root, ready, token):
    """The variables the shell gives serve.py."""
    return {
        "KORVANE_READY_FILE": str(ready),
        "KORVANE_READY_TOKEN": token,
        "PATH": f"{bundle / 'vendor' / 'ffmpeg-bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        "KORVANE_APP_DATA_ROOT": str(root),
        "KORVANE_DATA_DIR": str(root),
        "KORVANE_CONFIG_DIR": str(root / "config"),
        "KORVANE_PYTHON": str(bundle / "vendor" / "python-runtime" / "python.exe"),
        "KORVANE_PROFILE": "release",
        "PYTHONDONTWRITEBYTECODE": "1",
    }


def service_argv(bundle, port, root):
    return [
        str(bundle / "vendor" / "python-runtime" / "python.exe"),
        str(bundle / "pipeline" / "serve.py"),
        "--port", str(port), "--db", str(root / "korvane.db"),
    ]


INSTRUMENTED_SERVE = '''"""Benchmark wrapper around the reference console service: it notes, on CLOCK_MONOTONIC,
the moment the ready file has been written, in <data root>/bench-ready.json."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_reference as serve  # noqa: E402

_write_ready_file = serve.write_ready_file


def write_ready_file(path, token):
    _write_ready_file(path, token)
    written = time.monotonic()
    with open(os.path.join(os.environ["KORVANE_DATA_DIR"], "bench-ready.json"), "w") as fh:
        json.dump({"t": written}, fh)


serve.write_ready_file = write_ready_file

# The bridge round: the console page carries the measuring script of bench.py (BRIDGE_JS).
_bridge_js = os.environ.get("KORVANE_BENCH_BRIDGE_JS")
if _bridge_js:
    _render_console = serve.pages.render_console

    def render_console(nonce, ctx):
        with open(_bridge_js, encoding="utf-8") as fh:
            script = fh.read()
        html = _render_console(nonce, ctx)
        return html.replace("</html>", f'<script nonce="{nonce}">{script}</script>\\n</html>')

    serve.pages.render_console = render_console

if os.environ.get("KORVANE_BENCH_ISOLATE"):
    # Cross-origin isolation, so that performance.now() is finer than the 1 ms it is otherwise.
    _send = serve.ConsoleHandler._send

    def _isolated_send(self, status, body, content_type, headers):
        headers = {**headers, "Cross-Origin-Opener-Policy": "same-origin",
                   "Cross-Origin-Embedder-Policy": "require-corp"}
        _send(self, status, body, content_type, headers)

    serve.ConsoleHandler._send = _isolated_send

sys.exit(serve.main())
'''

# Run on the console page in the shell, a second after its load: the page API's round trip,
# the page's own postMessage echo as the anchor, then a burst of calls. Results go to the
# service log as page events, which carry the service's monotonic stamp.
BRIDGE_JS = r"""
(() => {
  const CALLS = 1000, WARM = 50, BURST = 10000, COMMAND = 'window.labels';
  const post = (body) => fetch('/api/events', {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body),
  });
  // In the shell, the page API; in bench/echo.c, the engine's script message answered at once.
  const s = window.__SHELL__;
  const echo = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.echo;
  const call = s ? () => s.invoke(COMMAND, {}) : echo ? () => echo.postMessage(COMMAND) : null;
  const run = async () => {
    if (!call) { await post({event: 'bench-bridge', error: 'neither the page API nor an echo handler'}); return; }
    const roundTrips = [];
    let tripsFrom = 0;
    for (let i = 0; i < WARM + CALLS; i++) {
      if (i === WARM) tripsFrom = performance.now();
      const t = performance.now();
      await call();
      if (i >= WARM) roundTrips.push(performance.now() - t);
    }
    const tripsTotal = performance.now() - tripsFrom;
    let echoFrom = 0;
    const echoes = await new Promise((resolve) => {
      const times = [];
      let t = 0;
      const on = (event) => {
        if (event.source !== window || event.data !== 'bench-echo') return;
        times.push(performance.now() - t);
        if (times.length === WARM) echoFrom = performance.now();
        if (times.length === WARM + CALLS) {
          window.removeEventListener('message', on);
          resolve(times.slice(WARM));
          return;
        }
        t = performance.now();
        window.postMessage('bench-echo', '*');
      };
      window.addEventListener('message', on);
      t = performance.now();
      window.postMessage('bench-echo', '*');
    });
    const echoTotal = performance.now() - echoFrom;
    // The page's own loop during the burst: the longest gap between zero-delay timers.
    let pageGap = 0, last = performance.now(), ticking = true;
    const tick = () => {
      const now = performance.now();
      pageGap = Math.max(pageGap, now - last);
      last = now;
      if (ticking) setTimeout(tick, 0);
    };
    await post({event: 'bench-burst', phase: 'begin'});
    setTimeout(tick, 0);
    const t0 = performance.now();
    const calls = [];
    for (let i = 0; i < BURST; i++) calls.push(call());
    const sent = performance.now() - t0;
    const settled = await Promise.allSettled(calls);
    const all = performance.now() - t0;
    ticking = false;
    await post({event: 'bench-burst', phase: 'end'});
    const failed = settled.filter((r) => r.status === 'rejected');
    await post({
      isolated: self.crossOriginIsolated === true,
      event: 'bench-bridge', via: s ? 'page API' : 'engine echo', command: COMMAND, round_trips_ms: roundTrips, echoes_ms: echoes,
      round_trip_mean_ms: tripsTotal / CALLS, echo_mean_ms: echoTotal / CALLS,
      burst: BURST, burst_send_ms: sent, burst_all_ms: all, burst_failed: failed.length,
      burst_error: failed.length ? String(failed[0].reason) : '', page_gap_ms: pageGap,
    });
  };
  const start = () => setTimeout(() => run().catch((err) => post({event: 'bench-bridge', error: String(err)})), 1000);
  if (document.readyState === 'complete') start(); else window.addEventListener('load', start, {once: true});
})();
"""


def instrumented_copy(bundle, destination):
    shutil.copytree(bundle, destination, symlinks=False)
    pipeline = destination / "pipeline"
    (pipeline / "serve.py").rename(pipeline / "serve_reference.py")
    (pipeline / "serve.py").write_text(INSTRUMENTED_SERVE)
    return destination


# --- statistics and the table ---------------------------------------------------------


@dataclass
class Figure:
    name: str
    unit: str
    values: list = field(default_factory=list)
    note: str = ""
    fmt: str = "{:.0f}"

    def cells(self):
        values = [v for v in self.values if v is not None]
        if not values:
            return [self.note or "n/a", "", "", "0"]
        f = self.fmt.format
        return [f(statistics.median(values)), f(min(values)), f(max(values)), str(len(values))]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def pairwise(a, b, op):
    return [op(x, y) if x is not None and y is not None and (op is not ratio or y) else None for x, y in zip(a, b)]


def ratio(x, y):
    return x / y


def minus(x, y):
    return x - y


def render(figures, markdown=False):
    header = ["figure", "unit", "median", "min", "max", "n"]
    rows = [[f.name, f.unit, *f.cells()] for f in figures]
    if markdown:
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        lines += ["| " + " | ".join(r) + " |" for r in rows]
        return "\n".join(lines)
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
    def line(r):
        return "  ".join(c.ljust(widths[i]) if i < 2 else c.rjust(widths[i]) for i, c in enumerate(r))
    return "\n".join([line(header), line(["-" * w for w in widths]), *map(line, rows)])


def machine_line(minibrowser):
    cpu = "unknown CPU"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    mem_kib = 0
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            mem_kib = int(line.split()[1])

    def out(argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            return "not installed"

    webkit = out(["dpkg-query", "-W", "-f=${Version}", "libwebkit2gtk-4.1-0"])
    chromium = out([CHROMIUM, "--version"]) or "not installed"
    return (
        f"{cpu}, {os.cpu_count()} cores, {mem_kib / 1024 / 1024:.1f} GiB RAM, "
        f"kernel {platform.release()}, WebKitGTK {webkit}, {chromium}, "
        f"{datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}"
    )


def find_minibrowser():
    for candidate in MINIBROWSER_CANDIDATES:
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def build_helper(source, output, packages, shared=False):
    """Compiles one of the bench's C helpers; returns (path or None, why not)."""
    cc = shutil.which("cc")
    if cc is None or shutil.which("pkg-config") is None:
        return None, "needs cc and pkg-config"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", *packages], capture_output=True, text=True)
    if flags.returncode != 0:
        return None, f"pkg-config {' '.join(packages)}: {flags.stderr.strip()}"
    argv = [cc, "-O2", *(["-shared", "-fPIC"] if shared else []), "-o", str(output), str(source),
            *flags.stdout.split()]
    built = subprocess.run(argv, capture_output=True, text=True)
    if built.returncode != 0:
        return None, f"cc failed: {built.stderr.strip()[:300]}"
    return output, ""


def drop_page_cache():
    """Empties the page cache for a cold start; returns why it could not, or ""."""
    try:
        os.sync()
        DROP_CACHES.write_text("3\n")
    except OSError as err:
        return f"the page cache was not dropped ({DROP_CACHES}: {err.strerror}; needs root)"
    return ""


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="rounds; each figure is their median (default 5)")
    parser.add_argument("--idle", type=float, default=10.0, help="idle window in seconds (default 10)")
    parser.add_argument("--settle", type=float, default=SETTLE_S,
                        help=f"seconds from the load to the memory and idle readings (default {SETTLE_S:g})")
    parser.add_argument(
        "--shell", action="append", metavar="LABEL=BUNDLE",
        help="a shell bundle to measure, labelled; repeat for before/after (default: shell=build/bundle)",
    )
    parser.add_argument("--no-peers", action="store_true", help="skip MiniBrowser and Chromium")
    parser.add_argument("--no-cold", action="store_true", help="skip the cold starts (page cache dropped)")
    parser.add_argument("--no-bridge", action="store_true", help="skip the bridge's round trip and burst")
    parser.add_argument("--raw", type=Path, default=REPO / "bench" / "raw", help="where raw runs go")
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    shells = []
    for item in args.shell or [f"shell={REPO / 'build' / 'bundle'}"]:
        label, sep, path = item.partition("=")
        if not sep or not label or not path:
            parser.error(f"--shell takes LABEL=BUNDLE, not {item!r}")
        bundle = Path(path).resolve()
        if not (bundle / "korvane_shell").is_file():
            parser.error(f"no korvane_shell in {bundle}; build first (cmake --build --preset default)")
        shells.append((label, bundle))
    args.shells = shells
    args.minibrowser = None if args.no_peers else find_minibrowser()
    args.chromium = None if args.no_peers else shutil.which(CHROMIUM)
    return args


def main(argv=None):
    args = parse_args(argv)
    if "DISPLAY" not in os.environ:
        print("bench: no DISPLAY; run bench/run, which starts a private one", file=sys.stderr)
        return 2
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    rawdir = (args.raw / stamp).resolve()
    rawdir.mkdir(parents=True)
    bench = Bench(args, rawdir)
    load_before = Path("/proc/loadavg").read_text().split()[0]
    print(f"bench: {args.runs} rounds, raw runs in {rawdir}", file=sys.stderr)
    if args.runs < 5:
        print("bench: fewer than 5 rounds: a development run, not a figure to record", file=sys.stderr)

    helpers = rawdir / "helpers"
    helpers.mkdir()
    bench.floor, why = build_helper(FLOOR_SOURCE, helpers / "floor", ["gtk+-3.0", "webkit2gtk-4.1"])
    if bench.floor is None:
        bench.notes.append(f"the floor (bench/floor.c) was not built: {why}")
    if not args.no_bridge:
        bench.loop_probe, why = build_helper(LOOP_PROBE_SOURCE, helpers / "loopprobe.so", ["glib-2.0"], shared=True)
        if bench.loop_probe is None:
            bench.notes.append(f"the main-loop probe (bench/loopprobe.c) was not built: {why}")
        bench.echo, why = build_helper(ECHO_SOURCE, helpers / "echo", ["gtk+-3.0", "webkit2gtk-4.1"])
        if bench.echo is None:
            bench.notes.append(f"the engine's echo (bench/echo.c) was not built: {why}")
    if not args.no_peers and args.chromium is None:
        bench.notes.append(f"Chromium is not installed ({CHROMIUM} not on PATH; bench/bootstrap installs it): "
                           "no Chromium figures")
    if not args.no_peers and args.minibrowser is None:
        bench.notes.append("MiniBrowser was not found: no MiniBrowser figures")
    instrumented = {label: instrumented_copy(bundle, rawdir / f"instrumented-{label}") for label, bundle in args.shells}
    shared = None
    if args.minibrowser or args.chromium or bench.floor or bench.echo:
        shared = bench.start_shared_service(args.shells[0][1])

    results = {label: {"shell": [], "cold": [], "ready": [], "to_ready": [], "to_load": []} for label, _ in args.shells}
    service, minibrowser, chromium, floor, floor_cold = [], [], [], [], []
    errors = []
    bridge = {}
    engine_echo = None
    try:
        for i in range(args.runs):
            print(f"bench: round {i + 1} of {args.runs}", file=sys.stderr)
            for label, bundle in args.shells:
                sample, _ = bench.shell_run(bundle, f"{label}-start")
                results[label]["shell"].append(sample)
            service.append(bench.service_run(args.shells[0][1], "service-alone"))
            if bench.floor:
                floor.append(bench.peer_run("floor", shared[2], shared[3], "floor"))
            if args.minibrowser:
                minibrowser.append(bench.peer_run("minibrowser", shared[2], shared[3], "minibrowser"))
            if args.chromium:
                chromium.append(bench.peer_run("chromium", shared[2], shared[3], "chromium"))
            for label, _ in args.shells:
                sample, extra = bench.shell_run(instrumented[label], f"{label}-ready", steady=False)
                results[label]["ready"].append(extra.get("ready_detect_ms"))
                results[label]["to_ready"].append(extra.get("exec_to_ready_ms"))
                results[label]["to_load"].append(extra.get("request_to_load_ms"))
                if sample.error:
                    errors.append(f"{label} ready-detection run: {sample.error}")
            if not args.no_cold:
                # Cold: each start right after the page cache is emptied (names ending in -cold).
                for label, bundle in args.shells:
                    sample, _ = bench.shell_run(bundle, f"{label}-cold", steady=False)
                    results[label]["cold"].append(sample)
                if bench.floor:
                    floor_cold.append(bench.peer_run("floor", shared[2], shared[3], "floor-cold", steady=False))
        zoom = {}
        for label, bundle in args.shells:
            sample, extra = bench.shell_run(bundle, f"{label}-zoom", steady=False, zoom=True)
            zoom[label] = extra.get("zoom_ms")
            if sample.error:
                errors.append(f"{label} zoom run: {sample.error}")
        if not args.no_bridge:
            for label, _ in args.shells:
                sample, extra = bench.shell_run(instrumented[label], f"{label}-bridge", steady=False, bridge=True)
                bridge[label] = extra.get("bridge")
                if sample.error:
                    errors.append(f"{label} bridge run: {sample.error}")
            if bench.echo:
                engine_echo, error = bench.echo_run(instrumented[args.shells[0][0]])
                if error:
                    errors.append(error)
    finally:
        if shared is not None:
            bench.finish(shared[0], shared[1], "shared service")

    for label, _ in args.shells:
        errors += [f"{label}: {s.error}" for s in results[label]["shell"] if s.error]
    errors += [f"service alone: {s.error}" for s in service if s.error]
    for label, _ in args.shells:
        errors += [f"{label} cold: {s.error}" for s in results[label]["cold"] if s.error]
    errors += [f"floor: {s.error}" for s in floor + floor_cold if s.error]
    errors += [f"MiniBrowser: {s.error}" for s in minibrowser if s.error]
    errors += [f"Chromium: {s.error}" for s in chromium if s.error]

    def col(samples, name):
        return [getattr(s, name) for s in samples]

    service_ms = col(service, "start_ms")
    mb_ms, cr_ms, fl_ms = col(minibrowser, "start_ms"), col(chromium, "start_ms"), col(floor, "start_ms")
    fl_cold_ms = col(floor_cold, "start_ms")
    figures = []
    multi = len(args.shells) > 1
    # Every peer a ratio is taken against: the floor first, as the engine's own limit.
    peers = [(name, samples) for name, samples in (("floor", floor), ("MiniBrowser", minibrowser),
                                                   ("Chromium", chromium)) if samples]

    def title(label, text):
        return f"{text} [{label}]" if multi else text

    def ratios(label, what, values, column):
        for name, samples in peers:
            figures.append(Figure(title(label, f"{what} / {name}"), "×",
                                  pairwise(values, col(samples, column), ratio), fmt="{:.2f}"))

    figures.append(Figure("service alone: exec serve.py → ready file", "ms", service_ms))
    if floor:
        figures.append(Figure("floor (bare WebKitGTK window): exec → page loaded", "ms", fl_ms))
    if minibrowser:
        figures.append(Figure("MiniBrowser: exec → page loaded", "ms", mb_ms))
    if chromium:
        figures.append(Figure("Chromium --app: exec → page loaded", "ms", cr_ms))
    for label, _ in args.shells:
        shell_ms = col(results[label]["shell"], "start_ms")
        overhead = pairwise(shell_ms, service_ms, minus)
        figures.append(Figure(title(label, "shell: exec → console page loaded"), "ms", shell_ms))
        figures.append(Figure(title(label, "shell overhead = shell − service alone"), "ms", overhead))
        ratios(label, "total: shell exec → loaded", shell_ms, "start_ms")
        ratios(label, "overhead", overhead, "start_ms")
    if not args.no_cold:
        cold_note = "" if bench.cache_dropped else " (page cache NOT dropped)"
        if floor_cold:
            figures.append(Figure(f"floor: exec → page loaded, cold{cold_note}", "ms", fl_cold_ms))
        for label, _ in args.shells:
            cold_ms = col(results[label]["cold"], "start_ms")
            figures.append(Figure(title(label, f"shell: exec → console page loaded, cold{cold_note}"), "ms", cold_ms))
            if floor_cold:
                figures.append(Figure(title(label, "cold: shell / floor"), "×", pairwise(cold_ms, fl_cold_ms, ratio),
                                      fmt="{:.2f}"))
                figures.append(Figure(title(label, "warm: shell / floor (same rounds)"), "×",
                                      pairwise(col(results[label]["shell"], "start_ms"), fl_ms, ratio), fmt="{:.2f}"))
    for name, samples in peers:
        figures.append(Figure(f"{name}: PSS, all processes", "MiB", col(samples, "pss_mib")))
    for label, _ in args.shells:
        shell_pss = col(results[label]["shell"], "pss_mib")
        figures.append(Figure(title(label, "shell: PSS, shell + web processes"), "MiB", shell_pss))
        ratios(label, "PSS", shell_pss, "pss_mib")
    idle = f"{args.idle:g} s idle" + (f", {args.settle:g} s after the load" if args.settle != SETTLE_S else "")
    subjects = [(title(label, "shell"), results[label]["shell"]) for label, _ in args.shells]
    subjects += peers
    for name, samples in subjects:
        if samples:
            figures.append(Figure(f"{name}: processes measured", "", col(samples, "processes")))
    for name, samples in subjects:
        if samples:
            figures.append(Figure(f"{name}: CPU time over {idle}", "ms", col(samples, "idle_cpu_ms")))
            figures.append(Figure(f"{name}: wake-ups over {idle}", "switches", col(samples, "idle_wakeups")))
    for label, _ in args.shells:
        ratios(label, "wake-ups", col(results[label]["shell"], "idle_wakeups"), "idle_wakeups")
    for label, _ in args.shells:
        # Where the shell's start-up goes, from the runs with the instrumented service.
        figures.append(Figure(title(label, "  exec shell → service's ready file written"), "ms",
                              results[label]["to_ready"]))
        figures.append(Figure(title(label, "  ready file written → first GET / (window created)"), "ms",
                              results[label]["ready"], fmt="{:.1f}"))
        figures.append(Figure(title(label, "  first GET / → page loaded"), "ms", results[label]["to_load"]))
    for label, _ in args.shells:
        latencies = zoom[label]
        figures.append(Figure(title(label, f"zoom: Ctrl+= → zoom receipt ({ZOOM_PRESSES} presses)"), "ms",
                              latencies or [], note="n/a (menu not built)", fmt="{:.1f}"))
    for label, _ in args.shells:
        b = bridge.get(label)
        if not b:
            continue
        trips, echoes = b["round_trips_ms"], b["echoes_ms"]
        if not b.get("isolated"):
            bench.notes.append(f"{label}: the bridge page was not cross-origin isolated: its clock ticks in 1 ms")
        figures.append(Figure(title(label, f"bridge: {b['command']} round trip"), "ms", trips, fmt="{:.3f}"))
        figures.append(Figure(title(label, "bridge: round trip, 99th percentile"), "ms",
                              [percentile(trips, 0.99)] if trips else [], fmt="{:.3f}"))
        figures.append(Figure(title(label, "anchor: the page's postMessage echo"), "ms", echoes, fmt="{:.3f}"))
        figures.append(Figure(title(label, "anchor: echo, 99th percentile"), "ms",
                              [percentile(echoes, 0.99)] if echoes else [], fmt="{:.3f}"))
        figures.append(Figure(title(label, "bridge: round trip, mean of 1,000 in a row"), "ms",
                              [b["round_trip_mean_ms"]], fmt="{:.3f}"))
        figures.append(Figure(title(label, "anchor: echo, mean of 1,000 in a row"), "ms",
                              [b["echo_mean_ms"]], fmt="{:.4f}"))
        if b["echo_mean_ms"]:
            figures.append(Figure(title(label, "bridge round trip / echo (means)"), "×",
                                  [b["round_trip_mean_ms"] / b["echo_mean_ms"]], fmt="{:.1f}"))
        figures.append(Figure(title(label, f"burst of {b['burst']}: all calls made (page busy)"), "ms",
                              [b["burst_send_ms"]]))
        figures.append(Figure(title(label, f"burst of {b['burst']}: first call → last reply"), "ms",
                              [b["burst_all_ms"]]))
        figures.append(Figure(title(label, "burst: calls that failed"), "", [b["burst_failed"]]))
        figures.append(Figure(title(label, "burst: shell main loop, largest stall"), "ms",
                              [b["ui_stall_ms"]] if b["ui_stall_ms"] is not None else [],
                              note="n/a (no loop probe)", fmt="{:.1f}"))
        figures.append(Figure(title(label, "burst: page's own loop, largest gap"), "ms", [b["page_gap_ms"]]))
        if engine_echo and engine_echo.get("round_trip_mean_ms"):
            figures.append(Figure(title(label, "bridge round trip / engine's script-message round trip (means)"),
                                  "×", [b["round_trip_mean_ms"] / engine_echo["round_trip_mean_ms"]], fmt="{:.1f}"))
    if engine_echo:
        trips = engine_echo["round_trips_ms"]
        figures.append(Figure("engine: script message answered at once, round trip (bench/echo.c)", "ms", trips,
                              fmt="{:.3f}"))
        figures.append(Figure("engine: script-message round trip, 99th percentile", "ms", [percentile(trips, 0.99)],
                              fmt="{:.3f}"))
        figures.append(Figure("engine: script-message round trip, mean of 1,000 in a row", "ms",
                              [engine_echo["round_trip_mean_ms"]], fmt="{:.3f}"))
        figures.append(Figure("engine: the page's postMessage echo, mean of 1,000", "ms",
                              [engine_echo["echo_mean_ms"]], fmt="{:.4f}"))
        figures.append(Figure(f"engine: burst of {engine_echo['burst']}, first call → last reply", "ms",
                              [engine_echo["burst_all_ms"]]))
        figures.append(Figure("engine: burst, the program's main loop, largest stall", "ms",
                              [engine_echo["ui_stall_ms"]] if engine_echo["ui_stall_ms"] is not None else [],
                              note="n/a (no loop probe)", fmt="{:.1f}"))
        figures.append(Figure("engine: burst, page's own loop, largest gap", "ms", [engine_echo["page_gap_ms"]]))

    machine = machine_line(args.minibrowser)
    load_after = Path("/proc/loadavg").read_text().split()[0]
    print()
    print(f"machine: {machine}")
    print(f"load average (1 min): {load_before} at start, {load_after} at end; {args.runs} rounds")
    print(render(figures))
    for name, samples in subjects:
        shared = [s.sharers for s in samples if s.sharers]
        if shared:
            print(f"bench: {name}: {len(shared)} of {len(samples)} memory readings were taken while "
                  f"{max(shared)} other processes mapped the engine's libraries; their PSS reads low",
                  file=sys.stderr)
    if not args.no_cold and bench.cache_dropped:
        bench.notes.append("cold starts: the page cache was dropped before each one")
    for note in bench.notes:
        print(f"note: {note}")
    for error in errors:
        print(f"bench: failed run: {error}", file=sys.stderr)
    bench.leaks += [f"left behind: {entry}" for entry in bench.left_behind()]
    for leak in bench.leaks:
        print(f"bench: {leak}", file=sys.stderr)

    summary = {
        "machine": machine,
        "load": [load_before, load_after],
        "runs": args.runs,
        "shells": {label: str(bundle) for label, bundle in args.shells},
        "figures": [{"name": f.name, "unit": f.unit, "values": f.values} for f in figures],
        "outside_sharers": {name: [s.sharers for s in samples] for name, samples in subjects},
        "notes": bench.notes,
        "bridge": bridge,
        "engine_echo": engine_echo,
        "errors": errors,
        "leaks": bench.leaks,
    }
    (rawdir / "results.json").write_text(json.dumps(summary, indent=2))
    (rawdir / "results.md").write_text(
        f"Machine: {machine}\n\nLoad average (1 min): {load_before} at start, {load_after} at end; "
        f"{args.runs} rounds.\n\n{render(figures, markdown=True)}\n"
        + "".join(f"\n- {note}" for note in bench.notes) + "\n"
    )
    print(f"\nbench: table also in {rawdir / 'results.md'}", file=sys.stderr)
    return 1 if errors or bench.leaks else 0


if __name__ == "__main__":
    sys.exit(main())
