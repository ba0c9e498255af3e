"""Wall time for `vyx train` with its defaults to reach 95 % captures of a passive blue on
the held-out (validation) seeds, start-up included, and how far it falls below its best after
that.

    python bench/experiments/time_to_95.py          # seeds 0, 1, 2 on a machine otherwise idle
    python bench/experiments/time_to_95.py --load   # the same beside another CPU-bound process

Each run is `python -m vyx train --seed S --minutes M` with nothing else changed; the clock
starts when the command is launched and stops at the first progress line whose held-out
evaluation (100 episodes from seed 2,000,000,000, every 5 iterations by default) reads
95 % or more; the fall is the largest drop of a later evaluation below the best before it,
in points. --load runs a busy loop in another process throughout; --keep DIR keeps each
run's folder as DIR/seed-S (for `vyx plot`). Prints each seed and the median. This is a
benchmark, not a test: it takes minutes.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HELD_OUT = re.compile(r"held-out\s+([\d.]+) %")


def run(seed: int, minutes: float, target: float, extra: list[str], keep: Path | None) -> dict:
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    with tempfile.TemporaryDirectory() as tmp:
        out = keep / f"seed-{seed}" if keep is not None else Path(tmp) / "run"
        started = time.perf_counter()
        proc = subprocess.Popen(
            [sys.executable, "-m", "vyx", "train", "--seed", str(seed), "--minutes",
             str(minutes), "--out", str(out), "--overwrite", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        reached, best, last, fall = None, 0.0, None, 0.0
        assert proc.stdout is not None
        for line in proc.stdout:
            match = HELD_OUT.search(line)
            if match:
                last = float(match.group(1))
                if reached is not None:
                    fall = max(fall, best - last)
                best = max(best, last)
                if reached is None and last >= target:
                    reached = time.perf_counter() - started
        proc.wait()
    return {"seed": seed, "reached_s": reached, "best": best, "last": last, "fall": fall}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--minutes", type=float, default=3.0,
                        help="budget of each run (default 3)")
    parser.add_argument("--target", type=float, default=95.0)
    parser.add_argument("--load", action="store_true",
                        help="keep another CPU-bound process running")
    parser.add_argument("--keep", type=Path, metavar="DIR",
                        help="keep each run's folder as DIR/seed-S")
    parser.add_argument("extra", nargs="*", help="more `vyx train` arguments, after --")
    args = parser.parse_args()
    busy = (subprocess.Popen([sys.executable, "-c", "while True: pass"]) if args.load
            else None)
    try:
        print(f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} CPUs"
              + (", another CPU-bound process running" if busy else ""), flush=True)
        times = []
        for seed in args.seeds:
            r = run(seed, args.minutes, args.target, args.extra, args.keep)
            times.append(r["reached_s"] if r["reached_s"] is not None else float("inf"))
            print(f"seed {seed}: {args.target:g} % after "
                  + (f"{r['reached_s']:.0f} s" if r["reached_s"] is not None else "never")
                  + f" (best {r['best']:.0f} %, last {r['last']} %, largest fall after it "
                  f"{r['fall']:.1f} points)", flush=True)
        median = statistics.median(times)
        print(f"median: {median:.0f} s" if median != float("inf") else "median: never")
    finally:
        if busy is not None:
            busy.kill()


if __name__ == "__main__":
    main()
