"""Learning benchmark: Stable-Baselines3 PPO trains red against a passive blue on the native
batch (vyx.sb3.PursuitVecEnv), then plays 100 held-out seeds.

    python bench/experiments/learn_sb3.py --norm-reward            # the recipe of docs/training.md
    python bench/experiments/learn_sb3.py --norm-reward --json build/learn/norm-reward.json
    python bench/experiments/learn_sb3.py plot build/learn/*.json --out docs/sb3-learning.png

Every --eval-every env steps the current policy (deterministic) plays the first episode of
seeds 1000000..1000099, seeds that training never uses (training seeds its environments
with --seed, --seed + 1, ... and continues their generators). The run prints the capture
rate and mean return there, and at the end the wall time, env steps per second of training
and where the time went: the environment's step calls, the policy's sampling and
bookkeeping during rollouts, and PPO's updates. Evaluation time is left out of training time.
Long: run it under the machine's training lock when others train.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
import time

import numpy as np

EVAL_SEED = 1_000_000
# The sizes of the Stable-Baselines3 recipe in docs/training.md, which are the defaults here
# (the recipe is these with --norm-reward). The page quotes them; tests/python/test_docs.py
# holds it to them. Why these: docs/results.md, "The recipe's sizes".
RECIPE = {"envs": 16, "n_steps": 128, "batch_size": 256, "epochs": 10, "steps": 300_000,
          "torch_threads": 1}


def parse_options(pairs: list[str]) -> dict[str, object]:
    """KEY=VALUE environment options (action_units=km/s, normalize_observations=false)."""
    options: dict[str, object] = {}
    for pair in pairs:
        key, _, value = pair.partition("=")
        lowered = value.lower()
        options[key] = {"true": True, "false": False}.get(lowered, value)
    return options


def evaluate(model, env, seed: int) -> tuple[float, float]:
    """Capture rate and mean return of the first episode of seeds seed..seed + n - 1."""
    env.seed(seed)
    obs = env.reset()
    n = env.num_envs
    returns = np.zeros(n)
    running = np.ones(n, dtype=bool)
    captured = np.zeros(n, dtype=bool)
    while running.any():
        actions, _ = model.predict(obs, deterministic=True)
        obs, rewards, dones, infos = env.step(actions)
        returns += np.where(running, rewards, 0.0)
        for i in np.flatnonzero(dones & running):
            captured[i] = infos[i]["captured"]
        running &= ~dones
    return float(captured.mean()), float(returns.mean())


def train(args: argparse.Namespace) -> None:
    import torch
    from stable_baselines3 import PPO
    from stable_baselines3.common.callbacks import BaseCallback
    from stable_baselines3.common.vec_env import VecEnvWrapper, VecMonitor, VecNormalize

    from vyx.sb3 import PursuitVecEnv

    torch.set_num_threads(args.torch_threads)
    options = parse_options(args.env_option)

    class Timed(VecEnvWrapper):
        """Time spent inside the environment's reset and step calls."""

        def __init__(self, venv):
            super().__init__(venv)
            self.seconds = 0.0

        def reset(self):
            start = time.perf_counter()
            obs = self.venv.reset()
            self.seconds += time.perf_counter() - start
            return obs

        def step_wait(self):
            start = time.perf_counter()
            out = self.venv.step_wait()
            self.seconds += time.perf_counter() - start
            return out

        def step_async(self, actions):
            start = time.perf_counter()
            self.venv.step_async(actions)
            self.seconds += time.perf_counter() - start

    timed = Timed(PursuitVecEnv(args.envs, blue=args.blue, num_threads=args.env_threads,
                                **options))
    env = VecMonitor(timed)
    if args.norm_reward:
        env = VecNormalize(env, norm_obs=False, norm_reward=True, gamma=args.gamma)
    held_out = PursuitVecEnv(args.eval_episodes, blue=args.blue, num_threads=args.env_threads,
                             **options)

    curve: list[dict[str, float]] = []
    clock = {"rollout": 0.0, "eval": 0.0}

    class Progress(BaseCallback):
        def __init__(self):
            super().__init__()
            self.next_eval = args.eval_every
            self.finished: list[tuple[bool, float]] = []

        def _on_rollout_start(self):
            self.rollout_started = time.perf_counter()

        def _on_rollout_end(self):
            clock["rollout"] += time.perf_counter() - self.rollout_started
            if self.num_timesteps >= self.next_eval:
                self.next_eval += args.eval_every
                self.record()

        def _on_step(self):
            for done, info in zip(self.locals["dones"], self.locals["infos"]):
                if done:
                    self.finished.append((info["captured"], info["episode"]["r"]))
            return True

        def record(self):
            start = time.perf_counter()
            capture, mean_return = evaluate(self.model, held_out, EVAL_SEED)
            clock["eval"] += time.perf_counter() - start
            train_capture = (float(np.mean([c for c, _ in self.finished]))
                             if self.finished else float("nan"))
            train_return = (float(np.mean([r for _, r in self.finished]))
                            if self.finished else float("nan"))
            self.finished = []
            elapsed = time.perf_counter() - started - clock["eval"]
            curve.append({"steps": self.num_timesteps, "seconds": elapsed,
                          "held_out_capture": capture, "held_out_return": mean_return,
                          "train_capture": train_capture, "train_return": train_return})
            print(f"{self.num_timesteps:>9} steps {elapsed:7.1f} s  held-out capture "
                  f"{capture:6.1%} return {mean_return:8.2f}  training episodes capture "
                  f"{train_capture:6.1%} return {train_return:8.2f}", flush=True)

    model = PPO("MlpPolicy", env, n_steps=args.n_steps, batch_size=args.batch_size,
                n_epochs=args.epochs, gamma=args.gamma, learning_rate=args.lr,
                seed=args.seed, device="cpu", verbose=0)
    progress = Progress()
    progress.init_callback(model)
    started = time.perf_counter()
    progress.record()  # the untrained policy
    model.learn(args.steps, callback=progress)
    total = time.perf_counter() - started
    if curve[-1]["steps"] != model.num_timesteps:
        progress.record()
    training = total - clock["eval"]
    final = curve[-1]
    reached = next((p for p in curve if p["held_out_capture"] >= 0.95), None)
    summary = {
        "label": args.label, "steps": model.num_timesteps, "envs": args.envs,
        "norm_reward": args.norm_reward, "env_options": options, "seed": args.seed,
        "blue": args.blue,
        "held_out_capture": final["held_out_capture"],
        "held_out_return": final["held_out_return"],
        "training_seconds": training, "steps_per_second": model.num_timesteps / training,
        "env_seconds": timed.seconds, "rollout_seconds": clock["rollout"],
        "update_seconds": training - clock["rollout"], "eval_seconds": clock["eval"],
        "first_95_percent": reached, "curve": curve,
        "torch_threads": args.torch_threads,
    }
    print(f"\n{args.label}: {final['held_out_capture']:.0%} captures on "
          f"{args.eval_episodes} held-out seeds after {model.num_timesteps} env steps, "
          f"{training:.0f} s of training ({model.num_timesteps / training:.0f} env steps/s)")
    if reached:
        print(f"first at >= 95 %: {reached['steps']} steps, {reached['seconds']:.0f} s")
    print(f"time: env step calls {timed.seconds:.1f} s ({timed.seconds / training:.1%}), "
          f"rest of the rollouts (policy sampling, buffers) "
          f"{clock['rollout'] - timed.seconds:.1f} s "
          f"({(clock['rollout'] - timed.seconds) / training:.1%}), PPO updates "
          f"{training - clock['rollout']:.1f} s ({(training - clock['rollout']) / training:.1%})"
          f"; evaluation {clock['eval']:.1f} s (not counted)")
    if args.json:
        path = pathlib.Path(args.json)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(summary, indent=1))
    if args.save:
        model.save(args.save)


# Every curve is red's (its captures, its return), so every configuration is a red tone; the
# configurations are told apart by line style and marker as well, which read without colour.
# Reference lines are grey.
STYLES = [
    {"color": "#67000d", "linestyle": "-", "marker": None},
    {"color": "#e31a1c", "linestyle": "--", "marker": None},
    {"color": "#fc8d59", "linestyle": ":", "marker": "o"},
    {"color": "#a50f15", "linestyle": "-.", "marker": "s"},
    {"color": "#f768a1", "linestyle": "--", "marker": "^"},
    {"color": "#d94801", "linestyle": (0, (1, 1)), "marker": "v"},
]


def configuration(run: dict) -> str:
    """The run's configuration in words: what it changes from the defaults."""
    changes = [f"{key}={str(value).lower() if isinstance(value, bool) else value}"
               for key, value in run["env_options"].items()]
    if run["norm_reward"]:
        changes.append("reward normalisation")
    name = "defaults" if not changes else "+ " + ", ".join(changes)
    blue = run.get("blue", "passive")
    return name if blue == "passive" else f"against the {blue}, {name}"


def plot(files: list[str], out: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    groups: dict[str, list[dict]] = {}
    for f in files:
        run = json.loads(pathlib.Path(f).read_text())
        groups.setdefault(configuration(run), []).append(run)
    if len(groups) > len(STYLES):
        raise SystemExit(f"{len(groups)} configurations: at most {len(STYLES)} fit one picture")
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.8))
    handles = []
    for style, (name, runs) in zip(STYLES, groups.items()):
        runs.sort(key=lambda run: run["seed"])
        several = len(runs) > 1
        for run in runs:
            steps = [p["steps"] for p in run["curve"]]
            # One line per seed; where there are several, each is thin and the mean is bold.
            line = {"color": style["color"], "linestyle": style["linestyle"],
                    "linewidth": 0.9 if several else 1.6, "alpha": 0.45 if several else 1.0,
                    "marker": None if several else style["marker"], "markevery": 4,
                    "markersize": 4}
            left.plot(steps, [100 * p["held_out_capture"] for p in run["curve"]], **line)
            right.plot(steps, [p["held_out_return"] for p in run["curve"]], **line)
        seeds = ", ".join(str(run["seed"]) for run in runs)
        label = f"{name} (seed{'s' if several else ''} {seeds})"
        steps = [p["steps"] for p in runs[0]["curve"]]
        if several and all([p["steps"] for p in run["curve"]] == steps for run in runs):
            bold = {"color": style["color"], "linestyle": style["linestyle"], "linewidth": 2.0,
                    "marker": style["marker"], "markevery": 4, "markersize": 4}
            for ax, key, scale in ((left, "held_out_capture", 100), (right, "held_out_return", 1)):
                ax.plot(steps, [scale * np.mean([run["curve"][i][key] for run in runs])
                                for i in range(len(steps))], **bold)
            label = f"{name} (seeds {seeds}: thin, each seed; bold, their mean)"
        handles.append(Line2D([], [], color=style["color"], linestyle=style["linestyle"],
                              marker=style["marker"], markersize=4,
                              linewidth=2.0 if several else 1.6, label=label))
    left.axhline(95, color="grey", lw=0.8, ls="--")
    left.text(0, 93, "95 %", color="grey", fontsize=8, va="top")
    left.set(xlabel="env steps", ylabel="red's captures on 100 held-out seeds (%)",
             ylim=(-2, 102))
    # The untrained policy's return (about -1100: it drifts for the whole hour) would flatten
    # everything else; the axis starts where the learning happens.
    right.set(xlabel="env steps", ylabel="red's mean return on the held-out seeds",
              ylim=(-100, 0))
    for ax in (left, right):
        ax.grid(alpha=0.3)
        ax.xaxis.set_major_formatter(lambda x, _: f"{x / 1000:.0f}k" if x else "0")
    fig.legend(handles=handles, loc="lower center", ncol=2, fontsize=8, frameon=False)
    fig.suptitle("SB3 PPO trains red (against a passive blue unless named), "
                 "played on held-out seeds during training")
    fig.tight_layout(rect=(0, 0.02 + 0.04 * ((len(handles) + 1) // 2), 1, 1))
    pathlib.Path(out).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=90)
    print(out)


def main(argv: list[str]) -> None:
    if argv[:1] == ["plot"]:
        parser = argparse.ArgumentParser(prog="learn_sb3.py plot")
        parser.add_argument("files", nargs="+", help="JSON summaries of runs")
        parser.add_argument("--out", default="docs/sb3-learning.png")
        options = parser.parse_args(argv[1:])
        plot(options.files, options.out)
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=RECIPE["steps"],
                        help="env steps of training")
    parser.add_argument("--envs", type=int, default=RECIPE["envs"],
                        help="environments in the batch")
    parser.add_argument("--blue", default="passive")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--norm-reward", action="store_true",
                        help="VecNormalize(norm_obs=False, norm_reward=True)")
    parser.add_argument("--env-option", action="append", default=[], metavar="KEY=VALUE",
                        help="an option of the environment, e.g. terminal_penalties=true")
    parser.add_argument("--n-steps", type=int, default=RECIPE["n_steps"],
                        help="rollout length per env")
    parser.add_argument("--batch-size", type=int, default=RECIPE["batch_size"],
                        help="PPO's minibatch")
    parser.add_argument("--epochs", type=int, default=RECIPE["epochs"])
    parser.add_argument("--gamma", type=float, default=0.99)
    parser.add_argument("--lr", type=float, default=3e-4)
    parser.add_argument("--eval-every", type=int, default=25_000)
    parser.add_argument("--eval-episodes", type=int, default=100)
    parser.add_argument("--torch-threads", type=int, default=RECIPE["torch_threads"])
    parser.add_argument("--env-threads", type=int, default=1)
    parser.add_argument("--label", default="PPO")
    parser.add_argument("--json", help="write the summary and curve here")
    parser.add_argument("--save", help="save the trained model here")
    train(parser.parse_args(argv))


if __name__ == "__main__":
    main(sys.argv[1:])
