"""A red under the engine's fuel-out rule and under red's ladder's: its capture rate on
held-out seeds at a few rungs, with fuel_out_ends True and False, everything else the
scenario's. Shows why red's ladder lets red coast on after its fuel runs out.

    python bench/experiments/fuel_out_rule.py pretrained:red-evader
"""

from __future__ import annotations

import dataclasses
import sys

from vyx.arguments import EVAL_SEED
from vyx.evaluation.episodes import play_episodes
from vyx.evaluation.matchup import resolve_matchup
from vyx.scenarios import SCENARIOS


def main() -> None:
    red = sys.argv[1] if len(sys.argv) > 1 else "pretrained:red-evader"
    print("| scenario | fuel_out_ends=False | fuel_out_ends=True (the engine's rule) |")
    print("|---|---:|---:|")
    for name in ("passive", "evader-90", "evader-95", "evader-97.5"):
        rates = []
        for ends in (False, True):
            matchup = resolve_matchup(red, SCENARIOS[name].opponent, SCENARIOS[name], {})
            matchup = dataclasses.replace(matchup,
                                          options={**matchup.options, "fuel_out_ends": ends})
            rates.append(f"{100 * play_episodes(matchup, EVAL_SEED, 200).captured.mean():.1f} %")
        print(f"| {name} | {' | '.join(rates)} |")


if __name__ == "__main__":
    main()
