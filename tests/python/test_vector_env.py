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


def same_infos(a, b):
    """Gymnasium vector infos equal key for key, arrays bit for bit, nested dicts and
    object arrays (final observations) included."""
    assert a.keys() == b.keys(), (sorted(a), sorted(b))
    for key in a:
        x, y = a[key], b[key]
        if isinstance(x, dict):
            same_infos(x, y)
        elif np.asarray(x).dtype == object:
            assert len(x) == len(y)
            for u, v in zip(x, y, strict=True):
                assert (u is None and v is None) or same(u, v), key
        else:
            assert same(x, y), key


MODES = [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP]


@pytest.mark.parametrize("mode", MODES, ids=lambda m: m.value)
@pytest.mark.parametrize("blue, threads, options", [
    ("passive", 1, {}), ("passive", 2, {}), ("evader", 2, {}), ("random", 1, {}),
    ("pursuer", 2, {}),
    ("evader", 2, {"action_units": "km/s", "normalize_observations": False,
                   "terminal_penalties": True}),
    ("pursuer", 2, {"fuel_out_ends": False, "observe_fuel_time": True}),
    (None, 2, {"scenario": "evader-95"}),  # the scenario's blue, budget and options
])
def test_steps_as_a_sync_vector_env_of_single_pursuits(mode, blue, threads, options):
    n = 4
    ours = PursuitVectorEnv(n, settings=SETTINGS, num_threads=threads, blue=blue,
                            autoreset_mode=mode, **options)
    theirs = SyncVectorEnv([lambda: PursuitEnv(blue=blue, settings=SETTINGS, **options)
                            for _ in range(n)], autoreset_mode=mode)
    assert ours.metadata["autoreset_mode"] == mode
    assert ours.single_observation_space == theirs.single_observation_space
    assert ours.single_action_space == theirs.single_action_space
    assert ours.observation_space == theirs.observation_space
    assert ours.action_space == theirs.action_space

    mine, reference = ours.reset(seed=11), theirs.reset(seed=11)
    assert same(mine[0], reference[0])
    same_infos(mine[1], reference[1])
    ours.action_space.seed(threads)
    ended = 0
    for _ in range(70):
        actions = ours.action_space.sample()
        mine, reference = ours.step(actions), theirs.step(actions)
        for k in range(4):  # observations, rewards, terminations, truncations
            assert same(mine[k], reference[k]), k
        same_infos(mine[4], reference[4])
        ended += int(np.count_nonzero(mine[2] | mine[3]))
    assert ended >= 2 * n  # the autoreset was exercised
    # Without a seed, every sub-environment goes on to its next episode.
    mine, reference = ours.reset(), theirs.reset()
    assert same(mine[0], reference[0])
    same_infos(mine[1], reference[1])


def test_partial_reset_without_autoreset():
    n = 3
    ours = PursuitVectorEnv(n, settings=SETTINGS, blue="evader",
                            autoreset_mode=AutoresetMode.DISABLED)
    theirs = SyncVectorEnv([lambda: PursuitEnv(blue="evader", settings=SETTINGS)
                            for _ in range(n)], autoreset_mode=AutoresetMode.DISABLED)
    assert same(ours.reset(seed=2)[0], theirs.reset(seed=2)[0])
    actions = np.full((n, 3), 0.004)
    for _ in range(30):
        mine, reference = ours.step(actions), theirs.step(actions)
        ended = mine[2] | mine[3]
        for k in range(4):
            assert same(mine[k], reference[k]), k
        if ended.any():
            mine = ours.reset(options={"reset_mask": ended})
            reference = theirs.reset(options={"reset_mask": ended.copy()})
            assert same(mine[0], reference[0])
            same_infos(mine[1], reference[1])


def test_gymnasium_vector_contract():
    env = gymnasium.make_vec("vyx/Pursuit-v0", num_envs=3, settings=SETTINGS)
    assert isinstance(env.unwrapped, PursuitVectorEnv)
    assert env.metadata["autoreset_mode"] == AutoresetMode.NEXT_STEP
    obs, info = env.reset(seed=5)
    assert env.observation_space.contains(obs)
    assert same(env.reset(seed=5)[0], obs)  # same seed, same episodes
    assert not np.array_equal(env.reset(seed=6)[0], obs)
    env.action_space.seed(0)
    previous = None
    captures = 0
    for _ in range(25):
        obs, rewards, terminated, truncated, info = env.step(env.action_space.sample())
        assert env.observation_space.contains(obs)
        assert rewards.shape == (3,) and rewards.dtype == np.float64
        assert terminated.shape == truncated.shape == (3,)
        assert terminated.dtype == truncated.dtype == np.bool_
        assert info["separation"].shape == info["fuel_left"].shape == (3,)
        captures += int(info["captured"].sum())  # how RL loops count captures
        if previous is not None:  # returned arrays are never reused by the next step
            assert not np.shares_memory(obs, previous)
        previous = obs
    env.close()


def test_refusals():
    env = PursuitVectorEnv(2)
    with pytest.raises(ValueError, match=r"shape \(num_envs, 3\) = \(2, 3\)"):
        env.step(np.zeros((2, 2, 3)))
    for bad in (np.nan, np.inf):
        actions = np.zeros((2, 3))
        actions[1, 2] = bad
        with pytest.raises(ValueError, match="red_sat in environment 1 is not finite"):
            env.step(actions)
    with pytest.raises(ValueError, match="unknown policy 'sniper'"):
        PursuitVectorEnv(2, blue="sniper")
    with pytest.raises(SettingsError, match="timestep must be > 0"):
        PursuitVectorEnv(2, settings={"timestep": -1.0})
    for seed in ([1, 2], -1, 1.5, True):
        with pytest.raises(ValueError, match="give one non-negative int"):
            env.reset(seed=seed)
    with pytest.raises(ValueError, match="only the option reset_mask"):
        env.reset(options={"settings": {}})
    with pytest.raises(ValueError, match="needs autoreset_mode SAME_STEP or DISABLED"):
        env.reset(options={"reset_mask": np.ones(2, bool)})
    assert vyx.GYMNASIUM_ID == "vyx/Pursuit-v0"
