"""Ship a trained policy with the package: copy an exported file into
python/vyx/pretrained/NAME.npz with its name, description, how it was trained and its
held-out results (a `vyx eval` of it on the scenarios given, 200 seeds from the held-out
range), which `python -m vyx pretrained` lists.

    python bench/shipping/ship.py runs/red.npz --name red-passive --scenarios passive \\
        --command "python -m vyx train --out runs/red" --minutes 14 --machine "2-core VM"
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

from vyx.pretrained import read, write_file
from vyx.pretrained.network_file import read_file


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", type=Path, help="an exported policy (.npz)")
    parser.add_argument("--name", required=True)
    parser.add_argument("--description", required=True)
    parser.add_argument("--scenarios", nargs="+", required=True,
                        help="scenarios of its side to evaluate it on")
    parser.add_argument("--trained-on", metavar="SCENARIO",
                        help="the scenario it was trained on, if it was trained on one")
    parser.add_argument("--command", required=True, help="the command that trained it")
    parser.add_argument("--minutes", type=float, required=True, help="wall time of training")
    parser.add_argument("--env-steps", type=int, help="env steps of training, if not recorded")
    parser.add_argument("--machine", required=True)
    parser.add_argument("--episodes", type=int, default=200)
    args = parser.parse_args()
    network, meta = read_file(args.file)
    side = read(args.file).side
    done = subprocess.run([sys.executable, "-m", "vyx", "eval", f"--{side}", str(args.file),
                           "--scenario", *args.scenarios, "--episodes", str(args.episodes),
                           "--json"], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr.strip())
    table = json.loads(done.stdout)
    results = [{"scenario": c["scenario"], "opponent": c["blue" if side == "red" else "red"],
                "episodes": c["episodes"], "capture_rate": round(c["capture_rate"], 4),
                "seeds_from": table["seed"]} for c in table["cells"]]
    training = dict(meta["training"])
    training.update(command=args.command, wall_minutes=args.minutes, machine=args.machine)
    if args.env_steps is not None:
        training["env_steps"] = args.env_steps
    meta = {**meta, "name": args.name, "description": args.description,
            "scenario": args.trained_on, "training": training, "results": results}
    # The repository's copy, which the package build takes along.
    out = Path(__file__).resolve().parents[2] / "python" / "vyx" / "pretrained" / f"{args.name}.npz"
    write_file(out, network, meta, overwrite=True)
    print(f"{out}: " + ", ".join(f"{r['scenario']} {100 * r['capture_rate']:.1f} %"
                                 for r in results))


if __name__ == "__main__":
    main()
