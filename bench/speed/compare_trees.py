"""The Python package of two source trees side by side: the same step, eval and training
work timed in interleaved rounds, so that the ratios hold on a busy machine.

    git worktree add ../before COMMIT
    python bench/speed/compare_trees.py ../before/python python --rounds 7

Each measurement runs in a fresh process with PYTHONPATH set to one tree's package (the
installed extension serves both): the vector environment stepping 256 games against the
evader, `play_episodes` of the pursuer against the evader over 1,000 seeds, and three
`vyx train` iterations of 8,192 env steps in the engine's game (per iteration, after the
first). Prints the
median seconds of each tree and the ratio new / old (below 1: the new tree is faster).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

STEP = """
import time, numpy as np
from vyx.vector_env import PursuitVectorEnv
env = PursuitVectorEnv(256, blue="evader")
env.reset(seed=0)
action = np.full((256, 3), 0.5, dtype=np.float32)
for _ in range(50):
    env.step(action)
started = time.perf_counter()
for _ in range(2000):
    env.step(action)
print(time.perf_counter() - started)
"""

EVAL = """
import time
{imports}
matchup = resolve_matchup("pursuer", "evader", None, {{}})
play_episodes(matchup, 0, 100)
started = time.perf_counter()
play_episodes(matchup, 1_000_000_000, 1000)
print(time.perf_counter() - started)
"""
EVAL_IMPORTS = {
    "new": "from vyx.evaluation.matchup import resolve_matchup\n"
           "from vyx.evaluation.episodes import play_episodes",
    "old": "from vyx.matchup import resolve_matchup\nfrom vyx.batch_episodes import play_episodes",
}


def _layout(tree: Path) -> str:
    return "new" if (tree / "vyx" / "evaluation").is_dir() else "old"


def _python(tree: Path, code: str) -> float:
    env = dict(os.environ, PYTHONPATH=str(tree.resolve()))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                         text=True, check=True, cwd=tempfile.gettempdir())
    return float(out.stdout.strip().splitlines()[-1])


# The engine's game and rewards in both trees: a red learner of the new tree plays by the
# red ladder's rules and learns from scaled rewards unless told otherwise.
SAME_GAME = {"new": ["--fuel-out-ends", "--hide-fuel-time", "--reward-scale", "1"], "old": []}


def _train(tree: Path) -> float:
    """Seconds per iteration after the first, from progress.json."""
    env = dict(os.environ, PYTHONPATH=str(tree.resolve()))
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, "-m", "vyx", "train", "--iterations", "3",
                        "--train-batch", "8192", "--minibatch", "2048", "--eval-every", "0",
                        "--out", str(Path(tmp) / "run"), *SAME_GAME[_layout(tree)]],
                       env=env, capture_output=True,
                       check=True, cwd=tmp)
        records = json.loads((Path(tmp) / "run" / "progress.json").read_text())
    return statistics.mean(r["iteration_s"] for r in records[1:])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old", type=Path, help="the first tree's python/ folder")
    parser.add_argument("new", type=Path, help="the second tree's python/ folder")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", nargs="+", choices=["step", "eval", "train"],
                        help="measure only these")
    args = parser.parse_args()
    work = {
        "step": ("vector env step (256 games, 2,000 steps)", lambda t: _python(t, STEP)),
        "eval": ("eval (1,000 episodes, pursuer vs evader)", lambda t: _python(
            t, EVAL.format(imports=EVAL_IMPORTS[_layout(t)]))),
        "train": ("training iteration (8,192 env steps)", _train),
    }
    work = {label: measure for key, (label, measure) in work.items()
            if not args.only or key in args.only}
    times: dict[str, dict[str, list[float]]] = {name: {"old": [], "new": []} for name in work}
    for _ in range(args.rounds):
        for name, measure in work.items():
            for which in ("old", "new"):
                times[name][which].append(measure(getattr(args, which)))
    print(f"{os.cpu_count()} CPUs, {args.rounds} interleaved rounds, medians in seconds")
    for name, by_tree in times.items():
        old, new = (statistics.median(by_tree[w]) for w in ("old", "new"))
        print(f"{name:45}  old {old:8.3f}  new {new:8.3f}  new/old {new / old:5.2f}")


if __name__ == "__main__":
    main()
