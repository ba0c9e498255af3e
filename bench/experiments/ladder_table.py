"""One side's ladder of scenarios against a set of policies, as a markdown table: a row per
scenario, a column per policy, each cell the capture rate with its Wilson 95 % interval,
from one `python -m vyx eval --json` over held-out seeds.

    python bench/experiments/ladder_table.py --side red \
        --players pursuer random pretrained:red-evader
    python bench/experiments/ladder_table.py --side blue \
        --players evader dodger pretrained:blue-pursuer
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys

from vyx.scenarios import SCENARIOS


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", choices=["red", "blue"], default="red",
                        help="the learner side whose ladder to play")
    parser.add_argument("--players", nargs="+", required=True,
                        help="policies of that side, as vyx eval takes them")
    parser.add_argument("--episodes", type=int, default=200)
    args = parser.parse_args()
    ladder = [s.name for s in SCENARIOS.values() if s.learner == args.side]
    done = subprocess.run([sys.executable, "-m", "vyx", "eval", f"--{args.side}", *args.players,
                           "--scenario", *ladder, "--episodes", str(args.episodes), "--json"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr.strip())
    cells = {(c["scenario"], c[args.side]): c for c in json.loads(done.stdout)["cells"]}
    print(f"| scenario | {' | '.join(args.players)} |")
    print(f"|---|{'---:|' * len(args.players)}")
    for name in ladder:
        row = []
        for player in args.players:
            c = cells[name, player]
            row.append(f"{100 * c['capture_rate']:.1f} ({100 * c['capture_rate_low']:.1f}-"
                       f"{100 * c['capture_rate_high']:.1f})")
        print(f"| {name} | {' | '.join(row)} |")


if __name__ == "__main__":
    main()
