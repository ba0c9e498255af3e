"""Scripted reds against scripted blues over a ladder of blue budgets: capture rates on
held-out seeds, with Wilson 95 % intervals.

    python bench/experiments/scripted_ladder.py [--episodes 200] [--first-seed 1000000000]
        [--reds pursuer sprint random] [--blues passive random evader dodger]
        [--rungs 0.1 0.15 0.18 0.19 0.195 0.2] [--set key=value ...] [--threads 0]

Each rung sets blue's budget dv_init_blue; red keeps its own (0.2 km/s by default). A
match plays the seeds first_seed ... first_seed + episodes - 1 at once on the native batch
(one VYXBatch, no autoreset), both policies acting over all rows; episode i is the one
vyx.game.play_episode plays with seed first_seed + i, the random policies' generators
seeded the same way ([seed, agent]).
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from collections.abc import Callable

import numpy as np

from _vyx_py import VYXBatch, VYXSettings
from vyx.game import BLUE, RED, Game, apply_settings, engine_seed
from vyx.policies import POLICIES, Limits

Z95 = 1.959963984540054


def wilson(k: int, n: int, z: float = Z95) -> tuple[float, float]:
    """The Wilson score interval of a proportion k / n."""
    if n == 0:
        return 0.0, 1.0
    p = k / n
    denom = 1.0 + z * z / n
    centre = (p + z * z / (2 * n)) / denom
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / denom
    return max(0.0, centre - half), min(1.0, centre + half)


def play(red: str | Callable, blue: str | Callable, settings: dict, first_seed: int,
         episodes: int, threads: int = 0, fuel_out_ends: bool = True) -> dict[str, np.ndarray]:
    """Play `episodes` seeded episodes of red against blue at once; per episode: captured,
    time (s), the fuel each side used (km/s) and the closest approach (km). A side is a
    policy's name or a callable (limits, rows) -> policy; with fuel_out_ends False red's
    fuel-out does not end the episode (red coasts on), as in red's ladder."""
    store = VYXSettings()
    apply_settings(store, settings)
    store.set_int("random_seed", engine_seed(first_seed))
    batch = VYXBatch(episodes, store, num_threads=threads, autoreset=False)
    batch.fuel_out_ends = fuel_out_ends
    p = batch.params
    policies = {}
    for agent, name, side in ((RED, red, "red"), (BLUE, blue, "blue")):
        limits = Limits(p["timestep"], p[f"dv_max_per_step_{side}"], p["capture_distance"],
                        p["terminal_time"], p[f"dv_init_{side}"])
        policy = (POLICIES[name] if isinstance(name, str) else name)(limits, episodes)
        policy.reset_rows(None, [[(first_seed + i) % 2**64, agent] for i in range(episodes)])
        policies[agent] = policy
    obs = batch.get_observations()
    closest = np.linalg.norm(obs[:, RED, 6:9], axis=1)
    ended = np.zeros(episodes, dtype=bool)
    captured = np.zeros(episodes, dtype=bool)
    clock = np.zeros(episodes)
    fuel = np.zeros((episodes, 2))
    actions = np.zeros((episodes, 2, 3))
    while not ended.all():
        active = ~ended
        for agent in (BLUE, RED):
            actions[:, agent] = policies[agent].act(obs[:, agent], active)
        obs, _, terminated, truncated = batch.step(actions)
        info = batch.info()
        closest = np.where(active, np.minimum(closest, np.linalg.norm(obs[:, RED, 6:9], axis=1)),
                           closest)
        now = active & (terminated | truncated)
        captured |= now & info["captured"]
        clock = np.where(now, info["time"], clock)
        fuel = np.where(now[:, None], info["fuel"], fuel)
        ended |= now
    used = np.array([p["dv_init_blue"], p["dv_init_red"]]) - fuel
    return {"captured": captured, "time": clock, "fuel_used": used, "closest": closest}


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--episodes", type=int, default=200)
    parser.add_argument("--first-seed", type=int, default=1_000_000_000)
    parser.add_argument("--reds", nargs="+", default=["pursuer", "sprint", "random"])
    parser.add_argument("--blues", nargs="+", default=["passive", "random", "evader", "dodger"])
    parser.add_argument("--rungs", nargs="+", type=float,
                        default=[0.1, 0.15, 0.18, 0.19, 0.195, 0.2],
                        help="blue's budgets, dv_init_blue (km/s)")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="a settings key for every match")
    parser.add_argument("--threads", type=int, default=0)
    args = parser.parse_args(argv)
    for name in args.reds + args.blues:
        if name not in POLICIES:
            parser.error(f"unknown policy {name!r}; choose from {', '.join(POLICIES)}")
    if args.episodes < 1:
        parser.error("--episodes must be at least 1")
    base = {}
    for item in args.set:
        key, sep, value = item.partition("=")
        if not sep:
            parser.error(f"--set takes KEY=VALUE, not {item!r}")
        base[key] = value

    try:  # the settings, checked before the first match
        red_budget = Game({**base, "dv_init_blue": args.rungs[0]}).dv_init[RED]
    except ValueError as e:
        parser.error(str(e))
    print(f"Captures (%, and the Wilson 95 % interval) of red with a budget of {red_budget:g} "
          f"km/s against blue with a budget of dv_init_blue (km/s); {args.episodes} episodes, "
          f"seeds {args.first_seed} on")
    head = f"{'red':<8} {'blue':<8}" + "".join(f" {f'{r:g}':>17}" for r in args.rungs)
    print(head)
    print("-" * len(head))
    start = time.perf_counter()
    for red in args.reds:
        for blue in args.blues:
            cells = []
            for rung in args.rungs:
                result = play(red, blue, {**base, "dv_init_blue": rung}, args.first_seed,
                              args.episodes, args.threads)
                k = int(result["captured"].sum())
                lo, hi = wilson(k, args.episodes)
                cells.append(f"{100 * k / args.episodes:5.1f} [{100 * lo:4.1f},{100 * hi:5.1f}]")
            print(f"{red:<8} {blue:<8}" + "".join(f" {c:>17}" for c in cells), flush=True)
    print(f"{len(args.reds) * len(args.blues) * len(args.rungs)} matches in "
          f"{time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    sys.exit(main())
