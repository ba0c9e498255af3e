"""PursuitVectorEnv: Gymnasium's vector API on the native batch, step for step what a
SyncVectorEnv of single pursuits gives."""

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")

from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402

import vyx  # noqa: E402  (registers vyx/Pursuit-v0)
from vyx.game import SettingsError  # noqa: E402
from vyx.gymnasium_env import PursuitEnv  # noqa: E402
from vyx.vector_env import PursuitVectorEnv  # noqa: E402

SETTINGS = {"terminal_time": 200.0, "dv_init_red": 0.05}  # 20-step episodes, some fuel-outs


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("threads", [1, 2])
def test_steps_as_a_sync_vector_env_of_single_pursuits(threads):
    n = 4
    ours = PursuitVectorEnv(n, settings=SETTINGS, num_threads=threads)
    theirs = SyncVectorEnv([lambda: PursuitEnv(settings=SETTINGS) for _ in range(n)],
                           autoreset_mode=AutoresetMode.NEXT_STEP)
    assert ours.single_observation_space == theirs.single_observation_space
    assert ours.single_action_space == theirs.single_action_space
    assert ours.observation_space == theirs.observation_space
    assert ours.action_space == theirs.action_space

    assert same(ours.reset(seed=11)[0], theirs.reset(seed=11)[0])
    ours.action_space.seed(threads)
    ended = 0
    for _ in range(70):
        actions = ours.action_space.sample()
        mine, reference = ours.step(actions), theirs.step(actions)
        for k in range(4):  # observations, rewards, terminations, truncations
            assert same(mine[k], reference[k]), k
        ended += int(np.count_nonzero(mine[2] | mine[3]))
    assert ended >= 2 * n  # the next-step autoreset was exercised
    # Without a seed, every sub-environment goes on to its next episode.
    assert same(ours.reset()[0], theirs.reset()[0])


def test_gymnasium_vector_contract():
    env = gymnasium.make_vec("vyx/Pursuit-v0", num_envs=3, settings=SETTINGS)
    assert isinstance(env.unwrapped, PursuitVectorEnv)
    assert env.metadata["autoreset_mode"] == AutoresetMode.NEXT_STEP
    obs, info = env.reset(seed=5)
    assert env.observation_space.contains(obs) and info == {}
    assert same(env.reset(seed=5)[0], obs)  # same seed, same episodes
    assert not np.array_equal(env.reset(seed=6)[0], obs)
    env.action_space.seed(0)
    previous = None
    for _ in range(25):
        obs, rewards, terminated, truncated, info = env.step(env.action_space.sample())
        assert env.observation_space.contains(obs)
        assert rewards.shape == (3,) and rewards.dtype == np.float64
        assert terminated.shape == truncated.shape == (3,)
        assert terminated.dtype == truncated.dtype == np.bool_
        assert info == {}
        if previous is not None:  # returned arrays are never reused by the next step
            assert not np.shares_memory(obs, previous)
        previous = obs
    env.close()


def test_refusals():
    env = PursuitVectorEnv(2)
    with pytest.raises(ValueError, match=r"shape \(num_envs, 3\) = \(2, 3\)"):
        env.step(np.zeros((2, 2, 3)))
    with pytest.raises(ValueError, match="passive blue"):
        PursuitVectorEnv(2, blue="evader")
    with pytest.raises(SettingsError, match="timestep must be > 0"):
        PursuitVectorEnv(2, settings={"timestep": -1.0})
    with pytest.raises(ValueError, match="no options"):
        env.reset(options={"reset_mask": np.ones(2, bool)})
    assert vyx.GYMNASIUM_ID == "vyx/Pursuit-v0"
