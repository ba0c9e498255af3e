"""Learn a red pursuer with numpy alone: the cross-entropy method on a linear policy.

Red's impulse is a linear function of what it sees: blue's position relative to red in
red's LVLH frame and the change of that position over the last step (the relative
velocity), clipped to the per-step cap. The cross-entropy method samples weight matrices
from a Gaussian, plays each on the same few seeded episodes, and refits the Gaussian to the
best fifth by mean return. The capture rate of the mean policy on held-out seeds rises
from 0 (no thrust) to about two thirds in 25 iterations, a few seconds.

The method optimises return, not captures: the shaped reward charges every step by the
separation, and an episode also ends when red's budget runs out, so burning hard toward
blue pays even when it misses. The scripted pursuer (vyx.policies.Pursuer) captures every
time, with a slightly lower return.

    python examples/learn_cem.py --iterations 25
"""

import argparse
import time

import numpy as np

from vyx.game import RED, Game

POSITION_SCALE = 10.0  # km
VELOCITY_SCALE = 0.01  # km/s


class LinearPolicy:
    """impulse = cap * clip(W @ [rho / 10 km, rho_dot / 0.01 km/s], -1, 1), km/s."""

    def __init__(self, weights, timestep, cap):
        self.weights, self.timestep, self.cap = weights.reshape(3, 6), timestep, cap
        self.previous = None

    def __call__(self, obs):
        rho = obs[6:9]
        rho_dot = np.zeros(3) if self.previous is None else (rho - self.previous) / self.timestep
        self.previous = rho.copy()
        features = np.concatenate([rho / POSITION_SCALE, rho_dot / VELOCITY_SCALE])
        return self.cap * np.clip(self.weights @ features, -1.0, 1.0)


def play(game, weights, seed):
    """Red's return and whether it captured a passive blue in the episode of `seed`."""
    policy = LinearPolicy(weights, game.timestep, game.dv_max[RED])
    obs = game.reset(seed=seed)
    actions = np.zeros((2, 3))
    total, done = 0.0, False
    while not done:
        actions[RED] = policy(obs[RED])
        obs, rewards, terminal, truncated = game.step(actions)
        total += rewards[RED]
        done = terminal or truncated
    return total, game.captured


def evaluate(game, weights, seeds):
    results = [play(game, weights, s) for s in seeds]
    return np.mean([r for r, _ in results]), np.mean([c for _, c in results])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=25)
    parser.add_argument("--population", type=int, default=50)
    parser.add_argument("--episodes", type=int, default=8, help="training episodes a candidate")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    game = Game()
    mean, std = np.zeros(18), np.full(18, 1.0)
    n_elite = max(2, args.population // 5)
    held_out = range(10_000, 10_020)  # never trained on

    ret, rate = evaluate(game, mean, held_out)
    print(f"{'iteration':>9} {'best return':>12} {'mean-policy return':>19} {'capture rate':>13}")
    print(f"{0:>9} {'':>12} {ret:>19.1f} {rate:>13.0%}")
    started = time.perf_counter()
    for iteration in range(1, args.iterations + 1):
        seeds = rng.integers(0, 10_000, args.episodes)  # the same episodes for every candidate
        candidates = mean + std * rng.standard_normal((args.population, mean.size))
        scores = np.array([evaluate(game, w, seeds)[0] for w in candidates])
        elite = candidates[np.argsort(scores)[-n_elite:]]
        # A little extra spread keeps the search from collapsing too early.
        mean, std = elite.mean(axis=0), elite.std(axis=0) + 0.05
        ret, rate = evaluate(game, mean, held_out)
        print(f"{iteration:>9} {scores.max():>12.1f} {ret:>19.1f} {rate:>13.0%}")
    print(f"{time.perf_counter() - started:.0f} s; learned weights (rows: radial, along-track, "
          "normal impulse; columns: rho, rho_dot):")
    print(np.array2string(mean.reshape(3, 6), precision=2, suppress_small=True))


if __name__ == "__main__":
    main()
