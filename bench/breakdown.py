"""Where each measured run's memory and wake-ups are, from the processes.json files of one
bench/run (its raw directory): per process, PSS by mapping kind and the threads that woke.

    python3 bench/breakdown.py bench/raw/STAMP [--largest]
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

SMALL_KIB = 512  # kinds below this are left out of the listing


def describe(run: Path, largest: bool) -> list[str]:
    processes = json.loads((run / "processes.json").read_text())
    total = sum(p["pss_kib"] for p in processes) / 1024
    wakeups = sum(p["idle_wakeups"] for p in processes)
    lines = [f"{run.name}: {total:.1f} MiB, {wakeups} wake-ups"]
    for process in processes:
        program = Path(process["command"].split()[0]).name if process["command"] else "?"
        lines.append(f"  {program:24} {process['pss_kib'] / 1024:7.1f} MiB  {process['idle_wakeups']:3} wake-ups")
        woke = ", ".join(f"{t['thread']} {t['wakeups']}" for t in process.get("threads", []))
        if woke:
            lines.append(f"    threads that woke: {woke}")
        for kind, figures in process.get("mappings", {}).get("kinds", {}).items():
            if figures["pss_kib"] >= SMALL_KIB:
                lines.append(f"    {kind:24} {figures['pss_kib'] / 1024:6.1f} MiB"
                             f" (private dirty {figures['private_dirty_kib'] / 1024:5.1f})")
        if largest:
            for mapping in process.get("mappings", {}).get("largest", []):
                lines.append(f"      {mapping['pss_kib'] / 1024:6.1f} of {mapping['size_kib'] / 1024:7.1f} MiB"
                             f" {mapping['perms']} {mapping['name'] or '(anonymous)'}")
    return lines


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("raw", type=Path, help="one bench/run's raw directory")
    parser.add_argument("--largest", action="store_true", help="list each process's largest mappings too")
    args = parser.parse_args(argv)
    if not args.raw.is_dir():
        print(f"breakdown: {args.raw} is not a directory", file=sys.stderr)
        return 1
    runs = sorted(run for run in args.raw.iterdir() if (run / "processes.json").is_file())
    if not runs:
        print(f"breakdown: no processes.json under {args.raw}", file=sys.stderr)
        return 1
    for run in runs:
        print("\n".join(describe(run, args.largest)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
