"""Several Python threads build, step, reset and drop batches and interfaces at once; every
result must be the bytes a single-threaded replay of the same seeds gives. Bounded in steps:
each thread runs a fixed script."""

import threading

import numpy as np

from _vyx_py import VYXBatch, VYXInterface, VYXSettings

THREADS = 4
ROUNDS = 3
STEPS = 40


def script(worker, start=None):
    """One thread's work: per round a batch and an interface of its own seeds, stepped with
    random actions, reset midway or when the episode ends, then dropped. Returns the bytes
    of every result in order."""
    if start is not None:
        start.wait()
    rng = np.random.default_rng(worker)
    out = []
    for r in range(ROUNDS):
        seed = 1000 * worker + r
        settings = VYXSettings()
        settings.set_int("random_seed", seed)
        settings.set_float("terminal_time", 200.0)  # 20 steps: autoreset happens
        # Rounds alternate between a batch that steps on its pool (>= 128 environments on
        # two threads) and one small enough to step on the calling thread.
        batch = VYXBatch(128 + worker if r % 2 == 0 else 8 + worker, settings, num_threads=2)
        env = VYXInterface()
        env.setInt("random_seed", seed)
        env.setFloat("terminal_time", 200.0)
        env.init()
        for step in range(STEPS):
            actions = rng.uniform(-0.01, 0.01, size=(batch.num_envs, 2, 3))
            out += [x.tobytes() for x in batch.step(actions)]
            env.act(actions[0])
            out += [env.get_rewards(actions[0]).tobytes(), env.get_observations().tobytes()]
            if env.is_terminal() or env.is_truncated():
                env.reset()
            if step == STEPS // 2:
                out.append(batch.reset().tobytes())
        out.append(batch.get_sat_states(batch.num_envs - 1)["red_sat"].r_j2000.tobytes())
        del batch, env, settings
    return out


def test_threads_stepping_resetting_and_dropping_match_a_single_threaded_replay():
    results = [None] * THREADS
    start = threading.Barrier(THREADS)

    def work(worker):
        results[worker] = script(worker, start)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for worker in range(THREADS):
        assert results[worker] == script(worker), f"thread {worker}"
