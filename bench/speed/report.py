"""Every benchmark in one table, medians of repeated runs.

Native: the Google Benchmark programs of a build (astro_bench: the propagator and the burn;
step_bench: the full step and its parts, the batch of 1024 environments on 1 and 2
threads, and save plus restore of one environment). From Python, measured in interleaved rounds so that their ratios hold on a busy
machine: a full step of VYXInterface and its get_state + set_state, VYXBatch.step at
N = 1024 on 1 and 2 threads and at N = 4, the Gymnasium vector environment over it
(passive and evader blue), our single Gymnasium and PettingZoo environments,
Gymnasium's CartPole-v1 (single and numpy vector env) for scale, and the same
step in plain Python (bench/speed/plain_step.py, checked bit for bit against the engine); then the
ratios the environments are held to.

    python bench/speed/report.py [--build build/native] [--repeats 5] [--seconds 0.5]
"""

import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

import _vyx_py

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "speed"))

import plain_step  # noqa: E402

BATCH_ENVS = 1024
# As in bench/speed/step_bench.cpp: blue dodges radially, red pushes along-track at half its cap.
ACTIONS = np.array([[0.002, 0.0, 0.0], [0.0, 0.005, 0.001]])


def native_medians(program, repeats):
    """Median real time (ns) and rate of every benchmark of a Google Benchmark program."""
    out = subprocess.run(
        [str(program), f"--benchmark_repetitions={repeats}", "--benchmark_format=json",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True,
    ).stdout
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            result[b["run_name"]] = (b["real_time"] * scale[b["time_unit"]],
                                     b.get("items_per_second"))
    return result


def timed(run, seconds):
    """Seconds per call of run(n) / n, growing n until a run lasts `seconds`."""
    n = 1
    while True:
        start = time.perf_counter()
        run(n)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed / n
        n *= 2 if elapsed < seconds / 4 else 4


def median(measure, repeats):
    return statistics.median(measure() for _ in range(repeats))


def python_step(seconds):
    env = _vyx_py.VYXInterface()
    env.init()

    def run(n):
        for _ in range(n):
            env.act(ACTIONS)
            env.get_rewards(ACTIONS)
            env.get_observations()
            if env.is_terminal() | env.is_truncated():
                env.reset()

    return timed(run, seconds)


def python_save_restore(seconds):
    """Seconds per get_state + set_state of a VYXInterface mid-episode (a rollback)."""
    env = _vyx_py.VYXInterface()
    env.init()
    for _ in range(10):
        env.act(ACTIONS)

    def run(n):
        for _ in range(n):
            env.set_state(env.get_state())

    return timed(run, seconds)


def batch_step(threads, seconds):
    """Seconds per environment step of VYXBatch.step with N = BATCH_ENVS."""
    batch = _vyx_py.VYXBatch(BATCH_ENVS, num_threads=threads)
    actions = np.broadcast_to(ACTIONS, (BATCH_ENVS, 2, 3)).copy()

    def run(n):
        for _ in range(n):
            batch.step(actions)

    return timed(run, seconds) / BATCH_ENVS


def vector_env_step(threads, seconds, blue="passive"):
    from vyx.vector_env import PursuitVectorEnv

    env = PursuitVectorEnv(BATCH_ENVS, num_threads=threads, blue=blue)
    env.reset(seed=0)
    actions = np.broadcast_to(ACTIONS[1], (BATCH_ENVS, 3)).copy()

    def run(n):
        for _ in range(n):
            env.step(actions)

    return timed(run, seconds) / BATCH_ENVS


def gymnasium_step(env_id, action, seconds, unwrapped=False):
    import gymnasium

    import vyx  # noqa: F401  (registers vyx/Pursuit-v0)

    env = gymnasium.make(env_id)
    if unwrapped:
        env = env.unwrapped
    env.reset(seed=0)

    def run(n):
        for _ in range(n):
            _, _, terminated, truncated, _ = env.step(action)
            if terminated or truncated:
                env.reset()

    return timed(run, seconds)


def pettingzoo_step(seconds):
    from vyx.pettingzoo_env import parallel_env

    env = parallel_env()
    env.reset(seed=0)
    actions = {"blue_sat": ACTIONS[0], "red_sat": ACTIONS[1]}

    def run(n):
        for _ in range(n):
            env.step(actions)
            if not env.agents:
                env.reset()

    return timed(run, seconds)


def cartpole_vector_step(seconds):
    import gymnasium

    env = gymnasium.make_vec("CartPole-v1", num_envs=BATCH_ENVS,
                             vectorization_mode="vector_entry_point")
    env.reset(seed=0)
    actions = np.ones(BATCH_ENVS, dtype=np.int64)

    def run(n):
        for _ in range(n):
            env.step(actions)

    return timed(run, seconds) / BATCH_ENVS


def small_batch_step(seconds, n_envs=4):
    """Seconds per step call of VYXBatch.step with N = 4 and the default threads."""
    batch = _vyx_py.VYXBatch(n_envs)
    actions = np.broadcast_to(ACTIONS, (n_envs, 2, 3)).copy()

    def run(n):
        for _ in range(n):
            batch.step(actions)

    return timed(run, seconds)


def interleaved(measures, repeats):
    """Median of every measure over `repeats` rounds, each round running every measure once,
    so that the machine's load falls on all of them alike and their ratios hold."""
    samples = {name: [] for name in measures}
    for _ in range(repeats):
        for name, measure in measures.items():
            samples[name].append(measure())
    return {name: statistics.median(values) for name, values in samples.items()}


def plain_python_step(seconds):
    engine = _vyx_py.VYXInterface()
    engine.init()
    actions = ACTIONS.tolist()

    def run(n):
        game = plain_step.PlainGame(engine)
        for _ in range(n):
            *_, terminal, truncated = game.step(actions)
            if terminal or truncated:
                game = plain_step.PlainGame(engine)

    return timed(run, seconds)


def per_step(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e3:.2f} ms"


def rate(seconds):
    per_second = 1 / seconds
    if per_second >= 1e6:
        return f"{per_second / 1e6:.2f} M/s"
    return f"{per_second / 1e3:.0f} k/s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "native")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=0.5,
                        help="length of one timed run of a Python benchmark")
    args = parser.parse_args()
    r, s = args.repeats, args.seconds

    rows = []  # (what, seconds per step)
    native = native_medians(args.build / "bench" / "speed" / "step_bench", r)
    for name, what in [
        ("BM_FullStep", "native step: act + getRewards + getObservations (kept containers)"),
        ("BM_Act", "  native act"),
        ("BM_Observations", "  native getObservations"),
        ("BM_Rewards", "  native getRewards"),
        ("BM_Reset", "  native reset (a new random episode)"),
    ]:
        rows.append((what, native[name][0] * 1e-9))
    astro = native_medians(args.build / "bench" / "speed" / "astro_bench", r)
    for name, what in [
        ("BM_RvFromR0V0_Geo10s", "  native rv_from_r0v0, GEO, 10 s"),
        ("BM_RvFromR0V0_TwoGeo10s", "  native two rv_from_r0v0 calls, GEO, 10 s"),
        ("BM_RvFromR0V0Pair_Geo10s", "  native rv_from_r0v0_pair, GEO, 10 s"),
        ("BM_RvLvlh2J2000_Burn", "  native RV_LVLH2J2000 (an impulse)"),
    ]:
        rows.append((what, astro[name][0] * 1e-9))
    step_ns = native["BM_FullStep"][0]
    snapshot_ratios = []
    for name, what, per in [
        ("BM_SaveRestore", "native save + restore of a Duelsphere, same episode", 1),
        ("BM_SaveRestoreColdGenerator",
         "native save + restore of a Duelsphere, generator not remembered", 2),
    ]:
        ns = native[name][0] / per
        rows.append((what, ns * 1e-9))
        snapshot_ratios.append((f"{what} / native step", ns / step_ns))
    for threads in (1, 2):
        _, items = native[f"BM_BatchStep/{threads}/real_time"]
        rows.append((f"native DuelsphereBatch.step, N={BATCH_ENVS}, {threads} thread(s), "
                     "per env-step", 1 / items))

    measures = {
        "python": lambda: python_step(s),
        "batch1": lambda: batch_step(1, s),
        "batch2": lambda: batch_step(2, s),
        "small": lambda: small_batch_step(s),
        "plain": lambda: plain_python_step(s),
        "save_restore": lambda: python_save_restore(s),
    }
    try:
        import gymnasium  # noqa: F401
        import pettingzoo  # noqa: F401
    except ImportError:
        print("(gymnasium or pettingzoo is not installed: their rows are left out)")
        have_rl = False
    else:
        have_rl = True
        measures.update({
            "vector": lambda: vector_env_step(2, s),
            "vector_evader": lambda: vector_env_step(2, s, "evader"),
            "cartpole_vector": lambda: cartpole_vector_step(s),
            "gym": lambda: gymnasium_step("vyx/Pursuit-v0", ACTIONS[1], s),
            "gym_unwrapped": lambda: gymnasium_step("vyx/Pursuit-v0", ACTIONS[1], s, True),
            "pettingzoo": lambda: pettingzoo_step(s),
            "cartpole": lambda: gymnasium_step("CartPole-v1", 1, s),
            "cartpole_unwrapped": lambda: gymnasium_step("CartPole-v1", 1, s, True),
        })
    m = interleaved(measures, r)

    rows.append(("Python step: act, get_rewards, get_observations, is_terminal, is_truncated",
                 m["python"]))
    for threads in (1, 2):
        rows.append((f"Python VYXBatch.step, N={BATCH_ENVS}, {threads} thread(s), per env-step",
                     m[f"batch{threads}"]))
    rows.append(("Python VYXBatch.step, N=4, default threads, per call", m["small"]))
    rows.append(("Python VYXInterface get_state + set_state (a rollback)", m["save_restore"]))
    ratios = snapshot_ratios + [
        ("Python get_state + set_state / Python step", m["save_restore"] / m["python"]),
    ]
    if have_rl:
        rows += [
            (f"Gymnasium PursuitVectorEnv.step, N={BATCH_ENVS}, 2 threads, per env-step",
             m["vector"]),
            (f"  the same with an evader blue, per env-step", m["vector_evader"]),
            (f"Gymnasium CartPole-v1 vector env (numpy), N={BATCH_ENVS}, per env-step",
             m["cartpole_vector"]),
            ("Gymnasium vyx/Pursuit-v0 env.step (single, passive blue)", m["gym"]),
            ("  the same, unwrapped", m["gym_unwrapped"]),
            ("PettingZoo parallel step (both agents)", m["pettingzoo"]),
            ("Gymnasium CartPole-v1 env.step, for scale", m["cartpole"]),
            ("  the same, unwrapped", m["cartpole_unwrapped"]),
        ]
        ratios += [
            ("vyx/Pursuit-v0 unwrapped step / CartPole-v1 unwrapped step",
             m["gym_unwrapped"] / m["cartpole_unwrapped"]),
            ("PettingZoo parallel step / CartPole-v1 unwrapped step",
             m["pettingzoo"] / m["cartpole_unwrapped"]),
            (f"PursuitVectorEnv / VYXBatch.step, N={BATCH_ENVS}, 2 threads, per env-step",
             m["vector"] / m["batch2"]),
            (f"PursuitVectorEnv / CartPole-v1 numpy vector env, N={BATCH_ENVS}, per env-step",
             m["vector"] / m["cartpole_vector"]),
        ]
    same = "bit-identical to the engine" if plain_step.check() else "DIFFERS from the engine"
    rows.append((f"plain-Python step (bench/speed/plain_step.py, {same})", m["plain"]))

    width = max(len(what) for what, _ in rows)
    print(f"| {'benchmark (median of ' + str(r) + ')':<{width}} | per step   | rate       |")
    print(f"|{'-' * (width + 2)}|-----------:|-----------:|")
    for what, seconds in rows:
        print(f"| {what:<{width}} | {per_step(seconds):>10} | {rate(seconds):>10} |")
    if ratios:
        print()
        width = max(len(what) for what, _ in ratios)
        print(f"| {'ratio, same run (medians of interleaved rounds)':<{width}} |  ratio |")
        print(f"|{'-' * (width + 2)}|-------:|")
        for what, ratio in ratios:
            print(f"| {what:<{width}} | {ratio:6.2f} |")


if __name__ == "__main__":
    main()
