"""`vyx eval` against a loop of `vyx run` over the same cells: wall time of each, their ratio,
and whether every cell agrees.

    python bench/speed/eval_speed.py [--episodes 200] [--jobs 2]

Both are timed as a user would run them, each command in its own process; the table is
3 reds x 3 blues of scripted policies, the run loop plays its 9 cells one after another.
"""

import argparse
import json
import subprocess
import sys
import time

REDS = ["pursuer", "random", "passive"]
BLUES = ["passive", "evader", "random"]
SHARED = ("captures", "mean_return", "mean_time_to_capture_s", "mean_fuel_used_km_s",
          "mean_fuel_used_blue_km_s")


def vyx(*args: str) -> dict:
    done = subprocess.run([sys.executable, "-m", "vyx", *args, "--json"], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--episodes", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    seeds = ["--episodes", str(args.episodes), "--seed", "1000000000"]

    started = time.perf_counter()
    table = vyx("eval", "--red", *REDS, "--blue", *BLUES, *seeds, "--jobs", str(args.jobs))
    eval_s = time.perf_counter() - started

    started = time.perf_counter()
    runs = {(red, blue): vyx("run", "--red", red, "--blue", blue, *seeds)
            for red in REDS for blue in BLUES}
    run_s = time.perf_counter() - started

    same = all({k: c[k] for k in SHARED} == {k: runs[c["red"], c["blue"]][k] for k in SHARED}
               for c in table["cells"])
    steps = sum(r["steps"] for r in runs.values())
    print(f"{len(REDS)} reds x {len(BLUES)} blues x {args.episodes} episodes "
          f"({steps:,} steps)")
    print(f"vyx eval --jobs {args.jobs}  {eval_s:7.1f} s")
    print(f"vyx run, 9 in a row  {run_s:7.1f} s")
    print(f"ratio                {run_s / eval_s:7.1f} x")
    print(f"cells agree          {same}")


if __name__ == "__main__":
    main()
