"""vyx.sb3.PursuitVecEnv: Stable-Baselines3's VecEnv on the native batch, step for step what
a DummyVecEnv of single pursuits gives, and usable by SB3's own tools."""

import numpy as np
import pytest

pytest.importorskip("stable_baselines3")

from stable_baselines3.common.env_checker import check_env  # noqa: E402
from stable_baselines3.common.vec_env import DummyVecEnv, VecMonitor, VecNormalize  # noqa: E402

from vyx.gymnasium_env import PursuitEnv  # noqa: E402
from vyx.sb3 import PursuitVecEnv  # noqa: E402

# 20-step episodes with a capture radius and a fuel load that make every ending common under
# random burns: captures, fuel-outs (terminated) and time limits (truncated).
SETTINGS = {"terminal_time": 200.0, "dv_init_red": 0.15, "capture_distance": 10.0,
            "dist_init_offset_min": 0.1, "dist_init_offset_max": 1.0}
N = 8


def random_actions(rng, space, n):
    # Half the environments burn at half strength, so that some of them reach the time
    # limit before their fuel runs out.
    scale = np.repeat([1.0, 0.5], n // 2)[:, None]
    return (rng.uniform(space.low, space.high, (n, 3)) * scale).astype(space.dtype)


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def same_info(mine, theirs):
    assert mine.keys() == theirs.keys(), (sorted(mine), sorted(theirs))
    for key, value in theirs.items():
        if isinstance(value, np.ndarray):
            assert same(mine[key], value), key
        else:
            assert type(mine[key]) is type(value) and mine[key] == value, key


def endings(info):
    if info["captured"]:
        return "captured"
    return "cut" if info["TimeLimit.truncated"] else "terminated"


RAW = {"action_units": "km/s", "normalize_observations": False}
PENALTIES = {"terminal_penalties": True}


def side_by_side(blue, settings, n, seed, steps, **options):
    """Steps the adapter and a DummyVecEnv of single pursuits with the same random actions,
    an unseeded reset two thirds of the way, and checks that they agree on everything;
    returns the infos of the episodes that ended."""
    ours = PursuitVecEnv(n, settings, num_threads=2, blue=blue, **options)
    theirs = DummyVecEnv([lambda: PursuitEnv(blue=blue, settings=settings, **options)
                          for _ in range(n)])
    assert ours.observation_space == theirs.observation_space
    assert ours.action_space == theirs.action_space
    assert ours.seed(seed) == theirs.seed(seed)
    rng = np.random.default_rng(1)
    ended = []

    def compare_resets():
        assert same(ours.reset(), theirs.reset())
        for mine, reference in zip(ours.reset_infos, theirs.reset_infos, strict=True):
            same_info(mine, reference)

    compare_resets()
    for step in range(steps):
        if step == 2 * steps // 3:  # an unseeded reset continues every generator
            compare_resets()
        actions = random_actions(rng, ours.action_space, n)
        mine, reference = ours.step(actions), theirs.step(actions)
        for a, b in zip(mine[:3], reference[:3]):
            assert same(a, b), step
        for i, (a, b) in enumerate(zip(mine[3], reference[3], strict=True)):
            same_info(a, b)
            if reference[2][i]:
                ended.append(b)
                same_info(ours.reset_infos[i], theirs.reset_infos[i])
    return ended


RAW = {"action_units": "km/s", "normalize_observations": False}
PENALTIES = {"terminal_penalties": True}


@pytest.mark.parametrize("blue, options", [
    ("passive", {}), ("evader", {}), ("random", {}), ("pursuer", {}),
    ("passive", RAW), ("random", {**RAW, **PENALTIES}), ("passive", PENALTIES),
], ids=["passive", "evader", "random", "pursuer", "passive-raw", "random-raw-penalties",
        "passive-penalties"])
def test_steps_as_a_dummy_vec_env_of_single_pursuits(blue, options):
    ended = side_by_side(blue, SETTINGS, N, 7, 90, **options)
    # The comparison covered the endings that a blue of this kind lets happen.
    expected = {"pursuer": {"captured"}, "evader": {"cut", "terminated"}}
    assert expected.get(blue, {"captured", "cut", "terminated"}) <= {endings(i) for i in ended}


# Some environments' Kepler solves fail under these settings: their episodes end truncated
# with the reason in the info.
FAILING = {"random_seed": 16, "sma_base": 7000.0, "ecc_base": 0.3, "incl_base": 0.5,
           "timestep": 1e9, "terminal_time": 1e10}


def test_failed_steps_are_reported_as_a_dummy_vec_env_reports_them():
    ended = side_by_side("passive", FAILING, 12, 16, 3)
    failed = [info for info in ended if info["failed"]]
    assert failed and all("Kepler" in info["error"] and info["TimeLimit.truncated"]
                          for info in failed)


def test_what_sb3_keeps_is_not_changed_by_later_steps():
    # PPO keeps the last observations and infos while it steps again.
    env = PursuitVecEnv(N, SETTINGS)
    env.seed(0)
    first = env.reset()
    kept, rng = first.copy(), np.random.default_rng(0)
    for _ in range(30):
        obs, _, dones, infos = env.step(random_actions(rng, env.action_space, N))
        assert same(first, kept)
        first, kept = obs, obs.copy()
        if dones.any():
            i = int(np.flatnonzero(dones)[0])
            terminal = infos[i]["terminal_observation"].copy()
            env.step(random_actions(rng, env.action_space, N))
            assert same(infos[i]["terminal_observation"], terminal)


@pytest.mark.parametrize("setup, message", [
    (lambda env: env.set_options({"states": {}}), "options"),
    (lambda env: setattr(env, "_seeds", [3] + [None] * (N - 1)), "seed every"),
    (lambda env: setattr(env, "_seeds", [3, 5] + [6] * (N - 2)), "consecutive"),
], ids=["options", "partial seeds", "scattered seeds"])
def test_resets_the_batch_cannot_give_are_refused(setup, message):
    env = PursuitVecEnv(N, SETTINGS)
    setup(env)
    with pytest.raises(ValueError, match=message):
        env.reset()


def test_attributes_are_those_of_one_environment_for_every_index():
    env = PursuitVecEnv(N, SETTINGS)
    single = PursuitEnv(settings=SETTINGS)
    assert env.get_attr("observation_space") == [single.observation_space] * N
    assert env.get_attr("action_space", [0, 2]) == [single.action_space] * 2
    assert env.get_attr("render_mode") == [None] * N
    assert env.env_is_wrapped(VecMonitor, indices=3) == [False]
    with pytest.raises(ValueError, match="all of them"):
        env.set_attr("render_mode", None, indices=[1])


def test_single_pursuit_passes_sb3s_check_env():
    check_env(PursuitEnv(settings=SETTINGS), warn=True)


def test_ppo_learns_for_a_few_updates_and_is_evaluated():
    # The pipeline of the recipe in docs/training.md, too short to learn anything.
    from stable_baselines3 import PPO
    from stable_baselines3.common.evaluation import evaluate_policy

    env = VecNormalize(VecMonitor(PursuitVecEnv(4, SETTINGS)), norm_obs=False)
    model = PPO("MlpPolicy", env, n_steps=16, batch_size=32, n_epochs=1, seed=0, device="cpu")
    model.learn(128)
    assert model.num_timesteps == 128
    episodes = env.get_attr("num_envs")[0]
    rewards, lengths = evaluate_policy(model, env, n_eval_episodes=episodes,
                                       return_episode_rewards=True)
    assert len(rewards) == episodes and all(0 < n <= 20 for n in lengths)
