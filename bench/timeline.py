"""One cold start of each given shell bundle under strace, as a timeline: where each process
starts, where the GL drivers load, when the service is ready, when the shell reads that, and
when the console page is asked for and loaded.

Run it through bench/timeline, which provides the private X display:

    bench/timeline LABEL=BUNDLE [LABEL=BUNDLE ...]

strace follows every process of the start with a seccomp filter on execve, openat and rename
only, so the tracing itself costs little; figures are milliseconds from the shell's exec. The service's
own log lines (CLOCK_MONOTONIC) are put on the same clock through one paired reading.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(execve|openat|rename)\((.*)$")
RESUMED = re.compile(r"^(\d+)\s+\d+\.\d+\s+<\.\.\. (execve|openat|rename) resumed>(.*)$")
DRIVERS = ("swrast_dri", "libgallium", "libLLVM", "libEGL_mesa", "libGLX_mesa", "kms_swrast")


def trace(label, bundle, workdir):
    tag = f"timeline-{os.getpid()}-{label}"
    root = Path(tempfile.mkdtemp(prefix="korvane-native-test-", dir=tempfile.gettempdir())).resolve()
    env = bench.private_environment(workdir, tag)
    env["KORVANE_NATIVE_TEST_ROOT"] = str(root)
    out = workdir / "strace.txt"
    log = bench.ServiceLog(root / "service-log.jsonl")
    argv = ["strace", "-f", "--seccomp-bpf", "-ttt", "-e", "trace=execve,openat,rename", "-e", "signal=none",
            "-o", str(out), str(bundle / "korvane_shell")]
    wall, mono = time.time(), time.monotonic()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=open(workdir / "stderr.txt", "wb"), start_new_session=True)
    try:
        bench.wait_for_record(log, bench.console_load, process)
        time.sleep(1.0)
    finally:
        bench.stop_run(process, tag)
    records = bench.read_records(root / "service-log.jsonl")
    shutil.rmtree(root, ignore_errors=True)
    return events(out.read_text(errors="replace"), records, wall - mono)


def events(text, records, offset):
    found = []
    names = {}
    start = None
    seen = set()
    calls = []
    unfinished = {}
    # A call another process interrupted comes in two lines; it counts at its start, once its
    # result is known.
    for line in text.splitlines():
        if m := LINE.match(line):
            pid, t, call, rest = int(m[1]), float(m[2]), m[3], m[4]
            if rest.endswith("<unfinished ...>"):
                unfinished[pid] = (t, call, rest)
            else:
                calls.append((pid, t, call, rest))
        elif (m := RESUMED.match(line)) and int(m[1]) in unfinished:
            t, call, rest = unfinished.pop(int(m[1]))
            calls.append((int(m[1]), t, call, rest + m[3]))
    calls.sort(key=lambda c: c[1])
    for pid, t, call, rest in calls:
        if "= -1" in rest:
            continue
        path = rest.split('"')[1] if '"' in rest else ""
        if call == "execve":
            name = Path(path).name
            if name == "korvane_shell" and start is None:
                start = t
            if name in ("korvane_shell", "python3", "python.exe", "WebKitWebProcess", "WebKitNetworkProcess"):
                kind = {"python.exe": "service", "python3": "service"}.get(name, name)
                if (kind, pid) not in seen:
                    seen.add((kind, pid))
                    found.append((t, f"exec {kind}"))
            names[pid] = name
            continue
        base = Path(path).name
        for driver in DRIVERS:
            if base.startswith(driver) and (driver, pid) not in seen:
                seen.add((driver, pid))
                found.append((t, f"{names.get(pid, 'shell')}: opens {base}"))
        if call == "rename" and "service-ready-" in rest and ("ready", 0) not in seen:
            seen.add(("ready", 0))
            found.append((t, "service: ready file in place"))
        if call == "openat" and "service-ready-" in base and names.get(pid) == "korvane_shell" \
                and ("read", 0) not in seen:
            seen.add(("read", 0))
            found.append((t, "shell reads the ready file"))
    for record in records:
        if bench.console_request(record) and ("get", 0) not in seen:
            seen.add(("get", 0))
            found.append((record["t"] + offset, "service: first GET /"))
        if bench.console_load(record) and ("load", 0) not in seen:
            seen.add(("load", 0))
            found.append((record["t"] + offset, "page: load event"))
    if start is None:
        return []
    return sorted((round((t - start) * 1000), what) for t, what in found)


def main(argv):
    bundles = []
    for item in argv:
        label, sep, path = item.partition("=")
        if not sep:
            sys.exit("usage: bench/timeline LABEL=BUNDLE [LABEL=BUNDLE ...]")
        bundles.append((label, Path(path).resolve()))
    base = Path(tempfile.mkdtemp(prefix="korvane-timeline-"))
    for label, bundle in bundles:
        workdir = base / label
        workdir.mkdir()
        print(f"## {label} ({bundle})\n")
        print("| ms from exec | event |\n|---:|---|")
        for t, what in trace(label, bundle, workdir):
            print(f"| {t} | {what} |")
        print()
    shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
