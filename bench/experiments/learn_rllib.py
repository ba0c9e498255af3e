"""Learning benchmark for RLlib: train with `python -m vyx train`, then evaluate the
checkpoint with `python -m vyx run` on held-out seeds, and draw the training curve.

    python bench/experiments/learn_rllib.py          # red against a passive blue
    python bench/experiments/learn_rllib.py --label evader -- --opponent evader
    python bench/experiments/learn_rllib.py --label selfplay --blue-too -- --learner both --zero-sum

Arguments after `--` go to `vyx train` (its defaults otherwise). Training seeds its env
runners from small seeds (0 onwards) and continues their generators; the evaluation
restarts every episode from a seed of 100000 onwards, which training never used. Results:
build/learn/rllib-LABEL/ (the checkpoint, progress.json, evaluation.json, result.json)
and the curve as a PNG (--plot; with --replot, drawn again from that folder without
training). This is a benchmark, not a test: it takes minutes.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


# Red is the pursuer, blue the evader, in every picture of vyx: red's capture rate and
# return are drawn in red tones, told apart by line style as well (solid and dashed) so the
# curves read without colour; held-out results are black markers.
CAPTURE = {"color": "#b2182b", "linestyle": "-", "linewidth": 1.6}
RETURN = {"color": "#ef8a62", "linestyle": "--", "linewidth": 1.3}


def plot(progress: list[dict], title: str, path: Path, held_out: dict | None) -> None:
    """held_out: the evaluation's summary (capture_rate, mean_return), or None."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    steps = [r["env_steps"] for r in progress]
    rate = [None if r["capture_rate"] is None else 100 * r["capture_rate"] for r in progress]
    ret = [r["mean_return"] for r in progress]
    fig, left = plt.subplots(figsize=(7, 4), dpi=110)
    left.plot(steps, rate, label="red's capture rate, training episodes (left)", **CAPTURE)
    left.set_xlabel("env steps")
    left.xaxis.set_major_formatter(lambda x, _: f"{x / 1e6:g}M" if x else "0")
    left.set_ylabel("red's capture rate (%)", color=CAPTURE["color"])
    left.set_ylim(-2, 102)
    right = left.twinx()
    right.plot(steps, ret, label="red's mean return, training episodes (right)", **RETURN)
    right.set_ylabel("red's mean return", color=RETURN["color"])
    if held_out is not None:
        left.plot([steps[-1]], [100 * held_out["capture_rate"]], marker="o", color="black",
                  linestyle="none", zorder=3, clip_on=False,
                  label=f"held-out seeds, capture rate: {100 * held_out['capture_rate']:.0f} %")
        right.plot([steps[-1]], [held_out["mean_return"]], marker="D", color="black",
                   markerfacecolor="white", linestyle="none", zorder=3, clip_on=False,
                   label=f"held-out seeds, mean return: {held_out['mean_return']:.1f}")
    lines = left.get_legend_handles_labels()
    more = right.get_legend_handles_labels()
    order = [0, 2, 1, 3] if held_out is not None else [0, 1]
    handles, labels = lines[0] + more[0], lines[1] + more[1]
    left.legend([handles[i] for i in order], [labels[i] for i in order], loc="center right",
                fontsize=8)
    left.grid(alpha=0.3)
    left.set_title(title, fontsize=10)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--label", default="passive", help="names the output folder")
    parser.add_argument("--plot", type=Path, help="write the curve to this PNG")
    parser.add_argument("--replot", action="store_true",
                        help="only draw the curve (--plot) of the run already in the folder")
    parser.add_argument("--episodes", type=int, default=100, help="held-out episodes")
    parser.add_argument("--eval-seed", type=int, default=100_000)
    parser.add_argument("--blue", default="passive",
                        help="blue in the evaluation (a policy name or the checkpoint)")
    parser.add_argument("--blue-too", action="store_true",
                        help="play blue from the checkpoint as well (self-play)")
    parser.add_argument("train", nargs="*", help="arguments of vyx train (after --)")
    args = parser.parse_args()
    out = ROOT / "build" / "learn" / f"rllib-{args.label}"
    if args.replot:
        if args.plot is None:
            parser.error("--replot needs --plot FILE.png")
        result = json.loads((out / "result.json").read_text())
        replot(out, result["train_args"], result["wall_s"], args.plot)
        return 0
    out.parent.mkdir(parents=True, exist_ok=True)
    if out.exists():
        import shutil

        shutil.rmtree(out)
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "vyx", "train", "--out", str(out), *args.train])
    wall = time.perf_counter() - started
    if done.returncode not in (0, 130):
        return done.returncode
    opponent = json.loads((out / "vyx.json").read_text()).get("opponent")
    blue = str(out) if args.blue_too else (opponent if args.blue == "passive" and opponent
                                           else args.blue)
    evaluation = subprocess.run(
        [sys.executable, "-m", "vyx", "run", "--red", str(out), "--blue", blue,
         "--seed", str(args.eval_seed), "--episodes", str(args.episodes), "--json"],
        capture_output=True, text=True, check=True)
    summary = json.loads(evaluation.stdout)
    summary.pop("per_episode", None)
    (out / "evaluation.json").write_text(json.dumps(summary, indent=2) + "\n")
    progress = json.loads((out / "progress.json").read_text())
    iteration_s = sum(r["iteration_s"] for r in progress)
    sampling_s = sum(r["sampling_s"] for r in progress)
    learning_s = sum(r["learning_s"] for r in progress)
    steps = progress[-1]["env_steps"]
    result = {
        "label": args.label,
        "train_args": args.train,
        "wall_s": wall,
        "env_steps": steps,
        "iterations": len(progress),
        "steps_per_s_whole_iteration": steps / iteration_s,
        "steps_per_s_sampling": steps / sampling_s,
        "share_sampling": sampling_s / iteration_s,
        "share_learning": learning_s / iteration_s,
        "held_out": {"seeds": f"{args.eval_seed}-{args.eval_seed + args.episodes - 1}",
                     "blue": "checkpoint" if args.blue_too else blue,
                     "capture_rate": summary["capture_rate"],
                     "mean_return": summary["mean_return"]},
        "first_iteration_at_95_percent": next(
            ({"env_steps": r["env_steps"], "wall_s": r["wall_s"]} for r in progress
             if r["capture_rate"] is not None and r["capture_rate"] >= 0.95), None),
    }
    (out / "result.json").write_text(json.dumps(result, indent=2) + "\n")
    print(json.dumps(result, indent=2))
    if args.plot is not None:
        replot(out, args.train, wall, args.plot)
    return 0


def replot(out: Path, train_args: list[str], wall: float, path: Path) -> None:
    """Draws the curve of the run in out: its progress.json and evaluation.json."""
    progress = json.loads((out / "progress.json").read_text())
    held_out = json.loads((out / "evaluation.json").read_text())
    plot(progress, f"vyx train {' '.join(train_args) or '(defaults)'}: "
                   f"{progress[-1]['env_steps']:,} env steps in {wall / 60:.1f} min", path,
         held_out)


if __name__ == "__main__":
    sys.exit(main())
