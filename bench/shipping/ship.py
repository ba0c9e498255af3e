"""Ship a trained policy with the package, or measure a shipped one again.

    python bench/shipping/ship.py runs/red.npz --name red-passive --scenarios passive \\
        --command "python -m vyx train --out runs/red" --minutes 14 --machine "2-core VM"
    python bench/shipping/ship.py --remeasure red-passive [--opponents passive random]

Shipping copies an exported file into python/vyx/pretrained/NAME.npz with its name,
description, how it was trained and its results, which `python -m vyx pretrained` lists and
docs/pretrained.md shows (`python -m vyx pretrained --markdown`). --remeasure rewrites only
the results of shipped policies: their arrays are written back bit for bit and checked.

The results are `vyx eval` capture rates on the test seeds (--episodes from --seed), with
their Wilson 95 % intervals, measured two ways:
- in the game the policy was trained in: its recorded settings and game options, against
  each of --opponents (`vyx eval --red FILE --blue OPPONENT`, no scenario);
- under each of --scenarios' rules (`vyx eval --red FILE --scenario NAME`): the scenario's
  settings and game options over the recorded ones, and its opponent.
--remeasure takes both lists from the results already recorded unless they are given.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path
from typing import Any

import numpy as np

from vyx.arguments import EVAL_SEED
from vyx.pretrained import write_file
from vyx.pretrained.network_file import read_file
from vyx.scenarios import get_scenario

# The repository's copy, which the package build takes along.
REPO_SHIPPED = Path(__file__).resolve().parents[2] / "python" / "vyx" / "pretrained"


def _eval(side: str, file: Path, args: list[str], episodes: int, seed: int) -> dict[str, Any]:
    done = subprocess.run([sys.executable, "-m", "vyx", "eval", f"--{side}", str(file), *args,
                           "--episodes", str(episodes), "--seed", str(seed), "--json",
                           "--no-progress"], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr.strip())
    return json.loads(done.stdout)


def measure(file: Path, side: str, opponents: list[str], scenarios: list[str], episodes: int,
            seed: int) -> list[dict[str, Any]]:
    """The results: a capture rate against each opponent in the game the policy was
    trained in (scenario null), then one under each scenario's rules."""
    other = "blue" if side == "red" else "red"
    tables = []
    if opponents:
        tables.append(_eval(side, file, [f"--{other}", *opponents], episodes, seed))
    if scenarios:
        tables.append(_eval(side, file, ["--scenario", *scenarios], episodes, seed))
    keys = ("settings", "game_options", "episodes", "captures", "capture_rate",
            "capture_rate_low", "capture_rate_high")
    return [{"scenario": cell["scenario"], "opponent": cell[other],
             **{k: cell[k] for k in keys}, "seeds_from": table["seed"]}
            for table in tables for cell in table["cells"]]


def _arrays(path: Path) -> dict[str, np.ndarray]:
    """Every array of a policy file but its metadata."""
    with np.load(path, allow_pickle=False) as arrays:
        return {k: arrays[k] for k in arrays.files if k != "meta"}


def _write(out: Path, source: Path, meta: dict[str, Any]) -> None:
    """Writes `source`'s network with `meta` to `out`, then checks that every array but
    the metadata reads back as `source` holds it: same keys, dtypes, shapes and bytes."""
    expected = _arrays(source)
    network, _ = read_file(source)
    write_file(out, network, meta, overwrite=True)
    got = _arrays(out)
    if got.keys() != expected.keys() or any(
            got[k].dtype != v.dtype or got[k].shape != v.shape
            or got[k].tobytes() != v.tobytes() for k, v in expected.items()):
        sys.exit(f"{out}: the arrays did not read back bit for bit")


def _summary(out: Path, results: list[dict[str, Any]]) -> str:
    def one(r: dict[str, Any]) -> str:
        where = f"scenario {r['scenario']}" if r["scenario"] else "own game"
        return f"{where} vs {r['opponent']} {100 * r['capture_rate']:.1f} %"
    return f"{out.name}: " + "; ".join(one(r) for r in results)


def remeasure(name: str, opponents: list[str] | None, scenarios: list[str] | None,
              episodes: int, seed: int) -> None:
    path = REPO_SHIPPED / f"{name}.npz"
    _, meta = read_file(path)
    recorded = meta["results"]
    if scenarios is None:
        scenarios = list(dict.fromkeys(r["scenario"] for r in recorded if r.get("scenario")))
    if opponents is None:
        opponents = list(dict.fromkeys(r["opponent"] for r in recorded
                                       if "scenario" in r and r["scenario"] is None))
        opponents = opponents or list(dict.fromkeys(
            get_scenario(s, meta["side"]).opponent for s in scenarios))
    results = measure(path, meta["side"], opponents, scenarios, episodes, seed)
    _write(path, path, {**meta, "results": results})
    print(_summary(path, results))


def ship(args: argparse.Namespace) -> None:
    _, meta = read_file(args.file)
    side = meta["side"]
    opponents = args.opponents or list(dict.fromkeys(
        get_scenario(s, side).opponent for s in args.scenarios))
    results = measure(args.file, side, opponents, args.scenarios, args.episodes, args.seed)
    training = dict(meta["training"])
    training.update(command=args.command, wall_minutes=args.minutes, machine=args.machine)
    if args.env_steps is not None:
        training["env_steps"] = args.env_steps
    meta = {**meta, "name": args.name, "description": args.description,
            "scenario": args.trained_on, "training": training, "results": results}
    out = REPO_SHIPPED / f"{args.name}.npz"
    _write(out, args.file, meta)
    print(_summary(out, results))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", type=Path, nargs="?", help="an exported policy (.npz) to ship")
    parser.add_argument("--remeasure", nargs="+", metavar="NAME",
                        help="measure these shipped policies again instead of shipping one")
    parser.add_argument("--name")
    parser.add_argument("--description")
    parser.add_argument("--scenarios", nargs="+",
                        help="scenarios of its side to measure it under")
    parser.add_argument("--opponents", nargs="+", metavar="POLICY",
                        help="opponents to measure it against in the game it was trained in "
                             "(default the scenarios' opponents)")
    parser.add_argument("--trained-on", metavar="SCENARIO",
                        help="the scenario it was trained on, if it was trained on one")
    parser.add_argument("--command", help="the command that trained it")
    parser.add_argument("--minutes", type=float, help="wall time of training")
    parser.add_argument("--env-steps", type=int, help="env steps of training, if not recorded")
    parser.add_argument("--machine")
    parser.add_argument("--episodes", type=int, default=200)
    parser.add_argument("--seed", type=int, default=EVAL_SEED,
                        help=f"the first test seed (default {EVAL_SEED:_})")
    args = parser.parse_args()
    if args.remeasure:
        if args.file is not None:
            parser.error("give a file to ship or --remeasure, not both")
        for name in args.remeasure:
            remeasure(name, args.opponents, args.scenarios, args.episodes, args.seed)
        return
    missing = [f"--{k.replace('_', '-')}" for k in ("name", "description", "scenarios",
                                                    "command", "minutes", "machine")
               if getattr(args, k) is None]
    if args.file is None or missing:
        parser.error("shipping needs FILE and " + ", ".join(missing or ["its options"]))
    ship(args)


if __name__ == "__main__":
    main()
