"""How close any red can come to the evader at equal budgets, start by start.

    python bench/experiments/evader_bound.py [--episodes 200] [--first-seed 1000000000]
        [--search N] [--generations 60] [--population 256] [--spend-reserve]

The evader answers each approach one step after it sees it: it burns away from red by the
closing speed it saw plus an escape speed (a tenth of its cap), and inside its alert range
(three capture distances) it keeps running at the escape speed. Along the line of sight,
red's closing speed after an answer is therefore at most red's burn of that step less the
escape speed, and on the first step blue is already running. So at full thrust red closes
at no more than cap - escape for as many steps as its budget lasts: at most
(cap - escape) * timestep * budget / cap, 1.8 km with the default settings, and blue has
the fuel to answer every one of those burns. What red gets beyond that is the orbits' own
approach, the separation's change while both coast, which blue's answers leave as it was
once both are dry. A capture therefore needs a start whose natural closest approach (both
coasting) is within the capture distance plus that race, give or take the few tens of
metres by which the orbits bend it.

The argument is a heuristic, not a proof: it takes the evader's answers as exact and the
orbits' bending as small, and red can do better than the scripted pursuer. For each seed
the script plays both sides coasting and the pursuer against the evader, and prints the
starts the bound admits beside the ones the pursuer captures, and the admitted starts it
misses with their shortfall. With --spend-reserve it also plays a pursuer that spends the
reserve the scripted one keeps, in the game of red's ladder, where red's fuel-out does not
end the episode and red coasts on. With
--search N it also tests the bound where it is closest to failing: on the N starts
nearest to it that the pursuer misses, an evolution strategy searches red's first 60
impulses (free vectors, open loop) against the evader's answers for the closest approach,
twice (from rest, and from full thrust along the first line of sight), and prints the
closer of the two beside the pursuer's.
"""

from __future__ import annotations

import argparse
import sys

import numpy as np

from _vyx_py import VYXBatch, VYXSettings
from scripted_ladder import play
from vyx.arguments import SEED_MAX
from vyx.game import BLUE, RED, engine_seed
from vyx.policies import Evader, Limits, Pursuer


def race(limits: Limits, escape: float) -> float:
    """The most a red at full thrust closes on the evader while its budget lasts (km)."""
    return (limits.dv_max - escape) * limits.timestep * limits.dv_budget / limits.dv_max


def pursuer_spending_reserve(limits: Limits, rows: int) -> Pursuer:
    """The pursuer, with the whole budget to spend (it keeps no reserve)."""
    policy = Pursuer(limits, rows)
    policy.fuel.usable = limits.dv_budget
    policy.fuel.reset()
    return policy


def search(seed: int, limits: Limits, steps: int, generations: int, population: int,
           rng: np.random.Generator) -> float:
    """The closest approach (km) an evolution strategy finds for red's first `steps`
    impulses against the evader, from the start of episode `seed`: the closer of a
    search from rest and one from full thrust along the first line of sight."""
    store = VYXSettings()
    store.set_int("random_seed", engine_seed(seed))
    first = VYXBatch(1, store, autoreset=False)
    start = first.get_sat_states(0)
    rho = first.get_observations()[0, RED, 6:9]
    reserve = 1e-9  # red's episode ends when its budget is gone

    def closest(impulses: np.ndarray) -> np.ndarray:
        batch = VYXBatch(population, VYXSettings(), autoreset=False)
        for row in range(population):
            batch.reset_with_states(row, start)
        blue = Evader(limits, population)
        blue.reset_rows(None)
        obs = batch.get_observations()
        best = np.linalg.norm(obs[:, RED, 6:9], axis=1)
        left = np.full(population, limits.dv_budget - reserve)
        ended = np.zeros(population, dtype=bool)
        actions = np.zeros((population, 2, 3))
        for t in range(round(limits.terminal_time / limits.timestep)):
            active = ~ended
            actions[:, BLUE] = blue.act(obs[:, BLUE], active)
            dv = impulses[:, t] if t < steps else np.zeros((population, 3))
            norm = np.linalg.norm(dv, axis=1)
            dv = dv * np.minimum(1.0, np.minimum(limits.dv_max, left)
                                 / np.maximum(norm, 1e-30))[:, None]
            left -= np.linalg.norm(dv, axis=1)
            actions[:, RED] = np.where(active[:, None], dv, 0.0)
            obs, _, terminated, truncated = batch.step(actions)
            d = np.linalg.norm(obs[:, RED, 6:9], axis=1)
            best = np.where(active, np.minimum(best, d), best)
            ended |= terminated | truncated
            if ended.all():
                break
        return best

    elite = population // 8
    weights = np.log(elite + 1) - np.log(np.arange(1, elite + 1))
    weights /= weights.sum()
    found = np.inf
    for mean in (np.zeros((steps, 3)), np.tile(rho / np.linalg.norm(rho) * limits.dv_max,
                                                (steps, 1))):
        sigma = 0.6 * limits.dv_max
        for _ in range(generations):
            candidates = mean + sigma * rng.standard_normal((population, steps, 3))
            candidates[0] = mean
            score = closest(candidates)
            order = np.argsort(score)
            found = min(found, score[order[0]])
            mean = np.tensordot(weights, candidates[order[:elite]], axes=1)
            sigma *= 0.97
    return float(found)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--episodes", type=int, default=200)
    parser.add_argument("--first-seed", type=int, default=1_000_000_000)
    parser.add_argument("--search", type=int, default=0, metavar="N",
                        help="search red's impulses on the N starts nearest the bound that "
                             "the pursuer misses (default 0)")
    parser.add_argument("--generations", type=int, default=60)
    parser.add_argument("--population", type=int, default=256)
    parser.add_argument("--spend-reserve", action="store_true",
                        help="also play a pursuer that spends its last reserve, red coasting "
                             "on after fuel-out as in red's ladder")
    args = parser.parse_args(argv)
    if args.episodes < 1 or args.search < 0 or args.generations < 1 or args.population < 16:
        parser.error("--episodes and --generations must be at least 1, --search at least 0, "
                     "--population at least 16")
    if not 0 <= args.first_seed <= SEED_MAX - args.episodes + 1:
        parser.error(f"the seeds run from 0 to {SEED_MAX}")

    limits = Limits()
    escape = Evader(limits).escape_speed
    reach = limits.capture_distance + race(limits, escape)
    natural = play("passive", "passive", {}, args.first_seed, args.episodes)["closest"]
    pursuer = play("pursuer", "evader", {}, args.first_seed, args.episodes)
    admitted = natural < reach
    print(f"{args.episodes} starts from seed {args.first_seed}; a race at full thrust closes "
          f"at most {race(limits, escape):.2f} km, so a capture needs a natural closest "
          f"approach under {reach:.2f} km")
    print(f"starts the bound admits: {int(admitted.sum())}; the pursuer captures "
          f"{int(pursuer['captured'].sum())}, of which outside the bound: "
          f"{int((pursuer['captured'] & ~admitted).sum())}")
    for i in np.flatnonzero(admitted & ~pursuer["captured"]):
        short = 1000 * (pursuer["closest"][i] - limits.capture_distance)
        print(f"the pursuer misses admitted start {args.first_seed + i} by {short:.0f} m")
    spent = None
    if args.spend_reserve:
        spent = play(pursuer_spending_reserve, "evader", {}, args.first_seed, args.episodes,
                     fuel_out_ends=False)
        print(f"a pursuer spending its reserve, red coasting on after fuel-out, captures "
              f"{int(spent['captured'].sum())}, of which outside the bound: "
              f"{int((spent['captured'] & ~admitted).sum())}")
    order = np.argsort(natural)
    print(f"\n{'seed':>12} {'natural (km)':>13} {'pursuer (km)':>13} {'captured':>9}"
          + ("" if spent is None else f" {'spent (km)':>11} {'captured':>9}"))
    for i in order[:max(10, int(admitted.sum()) + 4)]:
        print(f"{args.first_seed + i:>12} {natural[i]:>13.3f} {pursuer['closest'][i]:>13.3f} "
              f"{'yes' if pursuer['captured'][i] else 'no':>9}"
              + ("" if spent is None else f" {spent['closest'][i]:>11.3f} "
                 f"{'yes' if spent['captured'][i] else 'no':>9}"))

    missed = [i for i in order if not pursuer["captured"][i]][:args.search]
    if missed:
        print(f"\n{'seed':>12} {'pursuer (km)':>13} {'search (km)':>12}")
    rng = np.random.default_rng(0)
    for i in missed:
        found = search(args.first_seed + i, limits, 60, args.generations, args.population, rng)
        print(f"{args.first_seed + i:>12} {pursuer['closest'][i]:>13.3f} {found:>12.3f}",
              flush=True)


if __name__ == "__main__":
    sys.exit(main())
