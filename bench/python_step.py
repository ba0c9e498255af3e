"""Time a full Python-driven step and compare it with the native step benchmark.

A step is act, get_rewards, get_observations, is_terminal and is_truncated, resetting when
the episode ends. Prints steps per second and, when the native benchmark program is given
(or found in build/native/bench), the ratio of the Python step to the native one.
"""

import argparse
import json
import pathlib
import statistics
import subprocess
import time

import numpy as np

import _vyx_py

ROOT = pathlib.Path(__file__).resolve().parent.parent


def python_step_seconds(steps):
    env = _vyx_py.VYXInterface()
    env.init()
    actions = np.array([[0.0, 0.0, 0.0], [0.0, 0.001, 0.0]])
    start = time.perf_counter()
    for _ in range(steps):
        env.act(actions)
        env.get_rewards(actions)
        env.get_observations()
        if env.is_terminal() | env.is_truncated():
            env.reset()
    return (time.perf_counter() - start) / steps


def native_step_seconds(program):
    out = subprocess.run(
        [str(program), "--benchmark_filter=BM_FullStep$", "--benchmark_format=json",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True,
    ).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
            return b["real_time"] * scale
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--native", type=pathlib.Path,
                        default=ROOT / "build" / "native" / "bench" / "step_bench")
    args = parser.parse_args()

    py = statistics.median(python_step_seconds(args.steps) for _ in range(args.repeats))
    print(f"python step:  {py * 1e6:8.3f} us  ({1 / py:,.0f} steps/s)")
    if args.native.exists():
        native = native_step_seconds(args.native)
        if native:
            print(f"native step:  {native * 1e6:8.3f} us  ({1 / native:,.0f} steps/s)")
            print(f"binding overhead: {(py - native) * 1e6:.3f} us per step; "
                  f"python/native ratio {py / native:.1f}")


if __name__ == "__main__":
    main()
