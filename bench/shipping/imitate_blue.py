"""A blue policy network that imitates running -- full thrust straight away from red, every
step -- as a warm start for PPO or a league (`vyx train --init-from FILE.npz`).

At equal budgets a blue that runs from the first step can only be matched, never gained on:
the scripted pursuer and sprint capture it in none of 200 held-out episodes. PPO from scratch
finds reactive blues that spend part of their budget and let the pursuer catch half of them;
this gives training a start at the run instead. The network sees what a learner sees (the
default game's normalised observation) and is taught, by regression on states blue visits
while it runs with noise from the scripted reds, the unit vector away from red, a little
longer than the cap so that its mean saturates it. Writes the exported-policy format
(docs/pretrained.md).

    python bench/shipping/imitate_blue.py --out build/imitate/blue.npz
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np
import torch

from imitate_red import fit, to_network
from vyx.game import BLUE, RED, Format, Game
from vyx.policies import make_policy
from vyx.pretrained import write_file
from vyx.pretrained.network_file import new_meta

# The targets' length in units of the cap: past 1, so that a network's small errors still
# ask for the whole cap (the engine scales a longer impulse back to it).
REACH = 1.1


def away(obs: np.ndarray) -> np.ndarray:
    """Unit vectors away from red: minus the direction of elements 6-8 (blue's view of red)."""
    rho = obs[:, 6:9].astype(np.float64)
    return -rho / np.maximum(np.linalg.norm(rho, axis=1, keepdims=True), 1e-9)


def collect(reds: list[str], episodes: int, noise: float, seed: int
            ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Blue's normalised observations and the run's direction in each, over `episodes`
    games against each red, blue running with Gaussian noise on its unit actions."""
    rng = np.random.default_rng(seed)
    game = Game(format=Format(normalize=True))
    xs, ys = [], []
    for k, red_name in enumerate(reds):
        for episode in range(episodes):
            game.reset(seed=seed + k * episodes + episode)
            red = make_policy(red_name, game, RED)
            while game.end is None:
                target = away(game.obs[BLUE:BLUE + 1])[0]  # the direction is scale-free
                xs.append(game.learner_obs[BLUE].copy())
                ys.append(target)
                unit = np.clip(target + noise * rng.standard_normal(3), -1.0, 1.0)
                game.act(unit * game.dv_max[BLUE], red(game.obs[RED]))
    return np.array(xs), np.array(ys), game.engine.natural_observation_scale()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reds", nargs="+", default=["pursuer", "sprint", "random", "passive"],
                        help="scripted reds blue runs from while the states are collected")
    parser.add_argument("--episodes", type=int, default=100, help="games against each red")
    parser.add_argument("--noise", type=float, default=0.3)
    parser.add_argument("--updates", type=int, default=4000)
    parser.add_argument("--hidden", type=int, nargs="+", default=[64, 64])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    torch.set_num_threads(1)
    started = time.perf_counter()
    x, y, scale = collect(args.reds, args.episodes, args.noise, args.seed)
    print(f"collected {len(x):,} states in {time.perf_counter() - started:.0f} s", flush=True)
    network = to_network(fit(x, REACH * y, args.hidden, args.updates, args.seed), scale)
    options = {"action_units": "unit", "normalize_observations": True}
    meta = new_meta(args.out.stem, "blue", "imitates running (full thrust away from red)",
                    {}, options,
                    training={"command": "python bench/shipping/imitate_blue.py",
                              "env_steps": len(x),
                              "iterations": args.updates,
                              "wall_minutes": round((time.perf_counter() - started) / 60, 2)})
    args.out.parent.mkdir(parents=True, exist_ok=True)
    write_file(args.out, network, meta, overwrite=True)
    print(f"wrote {args.out} after {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
