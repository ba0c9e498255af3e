"""The shaping option: its terms sum over an episode to minus the potential of the start,
however the episode ends; off, the rewards are the engine's bit for bit; the option reaches
every environment's batch and survives snapshots, pickling and copies."""

import copy
import pickle

import numpy as np
import pytest

from _vyx_py import VYXBatch, VYXSettings
from vyx.env_options import GAME_OPTIONS, resolve_options

pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from vyx.gymnasium_env import PursuitEnv  # noqa: E402
from vyx.pettingzoo_env import PursuitParallelEnv  # noqa: E402
from vyx.training.rollout import Games  # noqa: E402
from vyx.vector_env import PursuitVectorEnv  # noqa: E402

SHORT = {"terminal_time": 600.0}  # 60 steps
DRY = {**SHORT, "dv_init_red": 0.05}  # red's budget gone in 5 full-thrust steps


def chase(obs, rng):
    """Full thrust at blue (elements 6-8: blue relative to red): captures a passive blue."""
    return obs[6:9] / np.linalg.norm(obs[6:9])


def noise(obs, rng):
    return rng.uniform(-1.0, 1.0, 3)


@pytest.mark.parametrize("red, blue, settings, options, end", [
    (chase, "passive", SHORT, {}, "captured"),
    (noise, "passive", DRY, {}, "red out of fuel"),
    (noise, "evader", DRY, {"fuel_out_ends": False}, "time limit"),  # blue spends
])
def test_terms_sum_to_minus_the_start_potential(red, blue, settings, options, end):
    default = PursuitEnv(blue=blue, settings=settings, **options)
    plain = PursuitEnv(blue=blue, settings=settings, shaping=False, **options)
    shaped = PursuitEnv(blue=blue, settings=settings, shaping=True, **options)
    rng = np.random.default_rng(1)
    ends = set()
    for seed in range(4):
        obs = [env.reset(seed=seed)[0] for env in (default, plain, shaped)]
        start = shaped.game.engine.shaping_potential(0)
        assert start < 0.0
        total = 0.0
        while True:
            action = red(obs[2], rng)
            steps = [env.step(action) for env in (default, plain, shaped)]
            obs = [s[0] for s in steps]
            assert steps[0][1] == steps[1][1]  # off: the engine's reward, the default
            assert np.array_equal(obs[1], obs[2]) and steps[1][2:4] == steps[2][2:4]
            total += steps[2][1] - steps[1][1]
            if steps[2][2] or steps[2][3]:
                break
        ends.add(shaped.game.end)
        assert shaped.game.engine.shaping_potential(0) == 0.0
        assert total == pytest.approx(-start, rel=1e-10)
    assert end in ends


def test_option_reaches_every_batch_and_survives_snapshots_pickles_and_copies():
    assert resolve_options()["shaping"] is False and "shaping" not in GAME_OPTIONS
    with pytest.raises(ValueError, match="shaping takes True or False"):
        PursuitEnv(shaping="yes")
    engines = [PursuitEnv(shaping=True).game.engine,
               PursuitParallelEnv(shaping=True).game.engine,
               PursuitVectorEnv(2, num_threads=1, shaping=True)._batch,
               Games(2, "red", "passive", shaping=True).batch]
    assert all(engine.shaping is True for engine in engines)

    batch = VYXBatch(2, VYXSettings(), num_threads=1)
    assert batch.shaping is False
    batch.shaping = True
    restored = VYXBatch(2, VYXSettings(), num_threads=1)
    restored.set_state(batch.get_state())
    assert restored.shaping is True and pickle.loads(pickle.dumps(batch)).shaping is True

    env = PursuitEnv(blue="evader", shaping=True)
    env.reset(seed=3)
    twin = copy.copy(env)
    for _ in range(5):
        assert env.step([0.0, 1.0, 0.0])[1] == twin.step([0.0, 1.0, 0.0])[1]
