"""What `vyx train` learns on the ladders, each piece switched on and off: one named run,
then its best.npz (picked on the validation seeds) and its last checkpoint played on 200
test seeds of every scenario the run is judged on.

    python bench/experiments/learn_ladder.py red-curriculum --out build/learn
    python bench/experiments/learn_ladder.py --list

Each run is the `vyx train` command its name stands for (printed first), under the budget
it gives; the result goes to OUT/NAME.json with the command, the machine, the date and, per
scenario, captures of 200 episodes from the test seed 1,000,000,000 with their Wilson 95 %
interval. Runs that share the machine should be said to: two at once each get one core.
This is a benchmark, not a test: each run takes its budget.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TEST_SEED = 1_000_000_000
EPISODES = 200

_RED_RUNGS = ["--rungs", "passive", "evader-50", "evader-75", "evader-90", "evader-95",
              "evader-97.5"]
_RED_JUDGED = ["passive", "evader-95", "evader-97.5"]
_BLUE_JUDGED = ["vs-pursuer", "vs-sprint-105"]
_FINE_TUNE = ["--scenario", "evader-97.5", "--init-from", "pretrained:red-evader"]

# name: (vyx train arguments, minutes, the side judged, the scenarios it is judged on)
RUNS = {
    "red-curriculum": ([*_RED_RUNGS, "--curriculum"], 30, "red", _RED_JUDGED),
    "red-curriculum-shaping": ([*_RED_RUNGS, "--curriculum", "--shaping"], 30, "red",
                               _RED_JUDGED),
    "red-plain": (["--scenario", "evader-97.5"], 30, "red", _RED_JUDGED),
    "red-plain-shaping": (["--scenario", "evader-97.5", "--shaping"], 30, "red", _RED_JUDGED),
    "red-fine-tune": (_FINE_TUNE, 15, "red", _RED_JUDGED),
    "red-fine-tune-no-warmup": ([*_FINE_TUNE, "--value-warmup", "0"], 15, "red",
                                _RED_JUDGED),
    "red-fine-tune-no-teacher": ([*_FINE_TUNE, "--teacher", "0"], 15, "red", _RED_JUDGED),
    # Fine-tuning as it was before its pieces: no warm-up, no teacher, wide noise, PPO's lr.
    "red-fine-tune-plain": ([*_FINE_TUNE, "--value-warmup", "0", "--teacher", "0",
                             "--init-spread", "0.25", "--lr", "0.0003"], 15, "red",
                            _RED_JUDGED),
    "blue-curriculum": (["--learner", "blue", "--curriculum", "--top-rung", "vs-sprint-105"],
                        30, "blue", _BLUE_JUDGED),
    "blue-plain": (["--learner", "blue", "--scenario", "vs-sprint-105"], 30, "blue",
                   _BLUE_JUDGED),
}


def vyx(*words: str, **kwargs: object) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    return subprocess.run([sys.executable, "-m", "vyx", *words], env=env, text=True,
                          **kwargs)  # type: ignore[call-overload]


def judge(policy: Path, side: str, scenario: str) -> dict:
    """Captures of `policy` on 200 test seeds of `scenario`, against its opponent."""
    flag = "--red" if side == "red" else "--blue"
    done = vyx("eval", flag, str(policy), "--scenario", scenario, "--episodes", str(EPISODES),
               "--seed", str(TEST_SEED), "--json", capture_output=True, check=True)
    [cell] = json.loads(done.stdout)["cells"]
    return {key: cell[key] for key in ("captures", "episodes", "capture_rate",
                                       "capture_rate_low", "capture_rate_high")
            if key in cell}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("name", nargs="?", choices=sorted(RUNS))
    parser.add_argument("--out", type=Path, default=Path("build/learn"))
    parser.add_argument("--seed", type=int, default=0, help="the run's seed (default 0)")
    parser.add_argument("--minutes", type=float, help="another budget than the run's own")
    parser.add_argument("--list", action="store_true", help="list the runs and stop")
    args = parser.parse_args()
    if args.list or args.name is None:
        for name, (words, minutes, _, _) in RUNS.items():
            print(f"{name:26} {minutes:g} min: vyx train {' '.join(words)}")
        return
    words, minutes, side, judged = RUNS[args.name]
    minutes = args.minutes or minutes
    folder = args.out / args.name
    command = ["train", *words, "--minutes", f"{minutes:g}", "--seed", str(args.seed),
               "--out", str(folder), "--overwrite"]
    print("python -m vyx " + " ".join(command), flush=True)
    vyx(*command, check=True)
    result = {
        "name": args.name, "command": "python -m vyx " + " ".join(command),
        "date": datetime.date.today().isoformat(), "cpus": os.cpu_count(),
        "machine": platform.platform(),
        "progress": json.loads((folder / "progress.json").read_text()),
        "judged": {label: {scenario: judge(policy, side, scenario) for scenario in judged}
                   for label, policy in (("best", folder / "best.npz"), ("last", folder))},
    }
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / f"{args.name}.json").write_text(json.dumps(result, indent=1) + "\n")
    for label, cells in result["judged"].items():
        print(label + ": " + ", ".join(
            f"{scenario} {100 * cell['capture_rate']:.1f} %" for scenario, cell in cells.items()))


if __name__ == "__main__":
    main()
