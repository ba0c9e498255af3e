"""Step cost of vyx.sb3.PursuitVecEnv against the Gymnasium vector env it wraps and against
SB3's DummyVecEnv of single pursuits (passive blue, one thread, random unit actions; best
of five rounds).

    python bench/speed/sb3_step.py [N ...]
"""

import sys
import time

import numpy as np
from gymnasium.vector import AutoresetMode
from stable_baselines3.common.vec_env import DummyVecEnv

from vyx.gymnasium_env import PursuitEnv
from vyx.sb3 import PursuitVecEnv
from vyx.vector_env import PursuitVectorEnv


def seconds_per_step(step, n: int, reps: int) -> float:
    actions = np.random.default_rng(0).uniform(-1, 1, (n, 3)).astype(np.float32)
    for _ in range(20):
        step(actions)
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(reps):
            step(actions)
        best = min(best, (time.perf_counter() - start) / reps)
    return best


def main(sizes: list[int]) -> None:
    print(f"{'N':>5} {'PursuitVectorEnv':>22} {'PursuitVecEnv (sb3)':>22} {'DummyVecEnv':>22}")
    for n in sizes:
        vector = PursuitVectorEnv(n, num_threads=1, autoreset_mode=AutoresetMode.SAME_STEP)
        vector.reset(seed=0)
        sb3 = PursuitVecEnv(n, num_threads=1)
        dummy = DummyVecEnv([lambda: PursuitEnv() for _ in range(n)])
        for env in (sb3, dummy):
            env.seed(0)
            env.reset()
        reps = max(20, 20_000 // n)
        cells = []
        for step, r in ((vector.step, reps), (sb3.step, reps), (dummy.step, max(5, reps // 20))):
            t = seconds_per_step(step, n, r)
            cells.append(f"{t * 1e6:8.1f} us {n / t / 1e3:7.0f} k/s")
        print(f"{n:>5} " + " ".join(f"{c:>22}" for c in cells))


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [16, 64, 256])
