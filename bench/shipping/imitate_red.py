"""A red policy network that imitates pure pursuit -- full thrust straight at blue, every
step -- as a warm start for PPO (`vyx train --init-from FILE.npz`).

The network sees what a learner sees (the scenario's normalised observation, fuel and clock
included) and is taught, by regression on states red visits while it pursues with noise,
the unit vector toward blue. Writes the exported-policy format (docs/pretrained.md) and
prints its capture rate on held-out seeds for a few scenarios.

    python bench/shipping/imitate_red.py --scenario evader-90 --out build/imitate/red.npz
"""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path

import numpy as np
import torch
from gymnasium.vector import AutoresetMode

from vyx.arguments import EVAL_SEED
from vyx.pretrained import Network, load, write_file
from vyx.pretrained.network_file import new_meta
from vyx.vector_env import PursuitVectorEnv


def pursuit(obs: np.ndarray) -> np.ndarray:
    """Unit actions toward blue: the direction of elements 6-8 (red's view of blue)."""
    rho = obs[:, 6:9].astype(np.float64)
    return rho / np.maximum(np.linalg.norm(rho, axis=1, keepdims=True), 1e-9)


def collect(scenario: str, envs: int, steps: int, noise: float, seed: int
            ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    env = PursuitVectorEnv(envs, scenario=scenario, num_threads=1)
    rng = np.random.default_rng(seed)
    obs, _ = env.reset(seed=seed)
    xs, ys = [], []
    for _ in range(steps):
        target = pursuit(obs)
        xs.append(obs.copy())
        ys.append(target)
        action = np.clip(target + noise * rng.standard_normal(target.shape), -1, 1)
        obs, *_ = env.step(action.astype(np.float32))
    return np.concatenate(xs), np.concatenate(ys), env._batch.natural_observation_scale()


def fit(x: np.ndarray, y: np.ndarray, hidden: list[int], updates: int, seed: int
        ) -> torch.nn.Sequential:
    torch.manual_seed(seed)
    layers: list[torch.nn.Module] = []
    width = x.shape[1]
    for h in hidden:
        layers += [torch.nn.Linear(width, h), torch.nn.Tanh()]
        width = h
    layers.append(torch.nn.Linear(width, 3))
    net = torch.nn.Sequential(*layers)
    opt = torch.optim.Adam(net.parameters(), lr=3e-3)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, updates)
    tx, ty = torch.from_numpy(x.astype(np.float32)), torch.from_numpy(y.astype(np.float32))
    gen = torch.Generator().manual_seed(seed)
    for k in range(updates):
        idx = torch.randint(len(tx), (4096,), generator=gen)
        loss = torch.nn.functional.mse_loss(net(tx[idx]), ty[idx])
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        if k % 1000 == 0 or k == updates - 1:
            print(f"  update {k:>5}  loss {loss.item():.2e}", flush=True)
    return net


def to_network(net: torch.nn.Sequential, scale: np.ndarray) -> Network:
    """The exported-policy network of a `fit` result that reads observations divided by
    `scale`."""
    linears = [m for m in net if isinstance(m, torch.nn.Linear)]
    return Network(tuple(m.weight.detach().numpy().T.copy() for m in linears),
                   tuple(m.bias.detach().numpy().copy() for m in linears), "tanh",
                   scale.astype(np.float64))


def captures(path: Path, scenario: str, episodes: int) -> float:
    """Capture rate of the file's policy on held-out seeds, under the scenario."""
    env = PursuitVectorEnv(episodes, scenario=scenario, num_threads=1,
                           autoreset_mode=AutoresetMode.DISABLED)
    policy = load(path)
    obs, _ = env.reset(seed=EVAL_SEED)
    raw = env._batch.get_observations()[:, 1]
    done = np.zeros(episodes, dtype=bool)
    caught = np.zeros(episodes, dtype=bool)
    while not done.all():
        action = policy.act(raw) / policy.cap  # unit actions
        obs, _, terminated, truncated, info = env.step(action.astype(np.float32))
        raw = env._batch.get_observations()[:, 1]
        caught |= ~done & info["captured"]
        done |= terminated | truncated
    return float(caught.mean())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", default="evader-90")
    parser.add_argument("--envs", type=int, default=256)
    parser.add_argument("--steps", type=int, default=720, help="steps of every env collected")
    parser.add_argument("--noise", type=float, default=0.3)
    parser.add_argument("--updates", type=int, default=4000)
    parser.add_argument("--hidden", type=int, nargs="+", default=[64, 64])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--episodes", type=int, default=200)
    parser.add_argument("--check", nargs="*", default=["evader-90", "evader-95", "evader-97.5"])
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    torch.set_num_threads(1)
    started = time.perf_counter()
    x, y, scale = collect(args.scenario, args.envs, args.steps, args.noise, args.seed)
    print(f"collected {len(x):,} states in {time.perf_counter() - started:.0f} s", flush=True)
    network = to_network(fit(x, y, args.hidden, args.updates, args.seed), scale)
    from vyx.scenarios import get_scenario

    scenario = get_scenario(args.scenario)
    meta = new_meta(args.out.stem, "red", "imitates pure pursuit (full thrust at blue every step)",
                    dict(scenario.settings), dict(scenario.env_options), scenario=args.scenario,
                    training={"command": "python bench/shipping/imitate_red.py --scenario "
                                         f"{args.scenario}",
                              "env_steps": len(x), "iterations": args.updates,
                              "wall_minutes": round((time.perf_counter() - started) / 60, 2)})
    args.out.parent.mkdir(parents=True, exist_ok=True)
    write_file(args.out, network, meta, overwrite=True)
    print(f"wrote {args.out} after {time.perf_counter() - started:.0f} s")
    print(json.dumps({s: captures(args.out, s, args.episodes) for s in args.check}))


if __name__ == "__main__":
    main()
