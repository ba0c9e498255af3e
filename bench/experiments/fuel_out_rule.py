"""A red under the engine's fuel-out rule and under red's ladder's: its capture rate on
held-out seeds at a few rungs, with fuel_out_ends True and False, everything else the
scenario's. Shows why red's ladder lets red coast on after its fuel runs out.

    python bench/experiments/fuel_out_rule.py [RED] [--episodes 200] [--seed 1000000000]
        [--scenarios passive evader-90 evader-95 evader-97.5]

RED is any red `vyx eval` takes (default pretrained:red-evader).
"""

from __future__ import annotations

import argparse
import dataclasses

from vyx.arguments import EVAL_SEED
from vyx.evaluation.episodes import play_episodes
from vyx.evaluation.matchup import resolve_matchup
from vyx.scenarios import SCENARIOS


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("red", nargs="?", default="pretrained:red-evader",
                        help="the red to play (default pretrained:red-evader)")
    parser.add_argument("--episodes", type=int, default=200)
    parser.add_argument("--seed", type=int, default=EVAL_SEED,
                        help=f"the first seed (default {EVAL_SEED})")
    parser.add_argument("--scenarios", nargs="+", choices=[s for s in SCENARIOS
                                                           if SCENARIOS[s].learner == "red"],
                        default=["passive", "evader-90", "evader-95", "evader-97.5"],
                        metavar="NAME", help="red's scenarios to play")
    args = parser.parse_args(argv)
    if args.episodes < 1:
        parser.error("--episodes must be at least 1")
    print("| scenario | fuel_out_ends=False | fuel_out_ends=True (the engine's rule) |")
    print("|---|---:|---:|")
    for name in args.scenarios:
        rates = []
        for ends in (False, True):
            matchup = resolve_matchup(args.red, SCENARIOS[name].opponent, SCENARIOS[name], {})
            matchup = dataclasses.replace(matchup,
                                          options={**matchup.options, "fuel_out_ends": ends})
            captured = play_episodes(matchup, args.seed, args.episodes).captured
            rates.append(f"{100 * captured.mean():.1f} %")
        print(f"| {name} | {' | '.join(rates)} |")


if __name__ == "__main__":
    main()
