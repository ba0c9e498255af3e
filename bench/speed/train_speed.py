"""Training speed of `vyx train`'s defaults against the earlier ones, side by side.

    python bench/speed/train_speed.py                 # 5 interleaved rounds of each
    python bench/speed/train_speed.py --rounds 3 --iterations 4

Two measures, each taken in alternating rounds so that the shared machine's load falls on
both alike; medians are printed with their ratio:

1. Sampling CPU per env step: an env runner in this process samples a fragment, and the
   process's CPU time is divided by the steps it sampled. "earlier": RLlib's own
   SingleAgentEnvRunner over the native vector env (32 envs), as `vyx train` sampled
   before; "now": vyx's BatchEnvRunner with the current defaults. In the same rounds,
   "league": the LeagueEnvRunner of `vyx train --learner both` (its games as many, each
   side's live learner playing the other's), printed beside them.
2. Env steps per second of whole training iterations (sampling, the PPO update and the
   weight broadcast): `algo.train()` of each configuration, timed around the call.
   "earlier": 2 env runners x 32 envs, 8192 steps per iteration, minibatch 1024, 6 epochs,
   torch on its default threads; "now": `vyx train`'s defaults.

Red learns against a passive blue in both. This is a benchmark, not a test.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

EARLIER = {"runners": 2, "envs": 32, "train_batch_size": 8192, "minibatch_size": 1024,
           "num_epochs": 6}


def configs(learner: str = "red"):
    """(earlier, now): the PPO configs of each; `now` for `learner`."""
    from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner

    import vyx.rllib
    from vyx.training.options import RUNNER_DEFAULTS
    from vyx.training.ray import configured

    earlier = configured(vyx.rllib.ppo_config(
        num_env_runners=EARLIER["runners"], num_envs_per_env_runner=EARLIER["envs"],
        train_batch_size=EARLIER["train_batch_size"], minibatch_size=EARLIER["minibatch_size"],
        num_epochs=EARLIER["num_epochs"]), False, cluster=False).env_runners(
        env_runner_cls=SingleAgentEnvRunner, gym_env_vectorize_mode="vector_entry_point")
    now = configured(vyx.rllib.ppo_config(
        learner=learner, num_env_runners=RUNNER_DEFAULTS["env_runners"],
        num_envs_per_env_runner=RUNNER_DEFAULTS["envs_per_runner"]), False, cluster=False)
    return earlier, now


def sampling_cpu(rounds: int, steps: int) -> dict[str, list[float]]:
    """Microseconds of this process's CPU per sampled env step, per round."""
    import torch

    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    earlier, now = configs()
    runners = {}
    for name, config in (("earlier", earlier), ("now", now), ("league", configs("both")[1])):
        local = config.copy(copy_frozen=False).env_runners(num_env_runners=0)
        runners[name] = local.env_runner_cls(config=local)
        runners[name].sample(num_timesteps=steps)  # warm up: first reset, first forward
    out: dict[str, list[float]] = {name: [] for name in runners}
    for _ in range(rounds):
        for name, runner in runners.items():
            cpu = time.process_time()
            episodes = runner.sample(num_timesteps=steps)
            used = time.process_time() - cpu
            out[name].append(1e6 * used / sum(len(e) for e in episodes))
    for runner in runners.values():
        runner.stop()
    torch.set_num_threads(threads)
    return out


def iterations(rounds: int, per_round: int) -> dict[str, list[float]]:
    """Env steps per second of whole iterations, per round."""
    import torch

    threads = torch.get_num_threads()
    earlier, now = configs()
    algos = {"earlier": earlier.build_algo(), "now": now.build_algo()}
    # The earlier driver left torch on its default threads; now it runs on one.
    torch_threads = {"earlier": threads, "now": 1}
    out: dict[str, list[float]] = {name: [] for name in algos}
    try:
        for name, algo in algos.items():  # warm up
            torch.set_num_threads(torch_threads[name])
            algo.train()
        for _ in range(rounds):
            for name, algo in algos.items():
                torch.set_num_threads(torch_threads[name])
                steps = 0
                started = time.perf_counter()
                for _ in range(per_round):
                    result = algo.train()
                    steps += int(result["env_runners"]["num_env_steps_sampled"])
                out[name].append(steps / (time.perf_counter() - started))
    finally:
        for algo in algos.values():
            algo.stop()
    return out


def report(title: str, unit: str, values: dict[str, list[float]], better: str) -> None:
    earlier, now = (statistics.median(values[k]) for k in ("earlier", "now"))
    ratio = earlier / now if better == "lower" else now / earlier
    print(f"{title}: earlier {earlier:,.0f} {unit}, now {now:,.0f} {unit} "
          f"(median of {len(values['now'])} interleaved rounds): {ratio:.1f}x "
          f"{'less' if better == 'lower' else 'more'}")
    for name in ("earlier", "now"):
        print(f"  {name:8} " + " ".join(f"{v:,.0f}" for v in values[name]))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sample-steps", type=int, default=8192,
                        help="env steps of each sampling round")
    parser.add_argument("--iterations", type=int, default=3,
                        help="training iterations of each configuration per round")
    args = parser.parse_args()
    import ray

    from vyx.training.ray import init_options, quiet_ray

    quiet_ray()
    ray.init(address="local", _node_ip_address="127.0.0.1", include_dashboard=False,
             num_cpus=max(os.cpu_count() or 1, EARLIER["runners"] + 1), **init_options(False))
    print(f"machine: {os.cpu_count()} CPUs; {time.strftime('%Y-%m-%d')}", flush=True)
    sampling = sampling_cpu(args.rounds, args.sample_steps)
    report("sampling CPU per env step", "us", sampling, "lower")
    print(f"  league   {statistics.median(sampling['league']):,.0f} us (median): "
          + " ".join(f"{v:,.0f}" for v in sampling["league"]))
    report("whole iterations", "env steps/s", iterations(args.rounds, args.iterations),
           "higher")
    ray.shutdown()


if __name__ == "__main__":
    main()
