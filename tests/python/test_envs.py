"""The Gymnasium and PettingZoo environments: the ecosystems' own checkers, seeding, rewards."""

import warnings

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from gymnasium.utils.env_checker import check_env  # noqa: E402
from pettingzoo.test import parallel_api_test, parallel_seed_test  # noqa: E402

import vyx  # noqa: E402
from vyx.game import observation_scale  # noqa: E402
from vyx.gymnasium_env import PursuitEnv  # noqa: E402
from vyx.pettingzoo_env import PursuitParallelEnv, parallel_env  # noqa: E402

AGENTS = ["blue_sat", "red_sat"]
# Gymnasium's advice for unbounded boxes; positions and velocities have no natural bound.
ADVISORY = ("infinity",)


def test_parallel_env_passes_pettingzoo_api_and_seed_tests():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the checker reports most faults as warnings
        parallel_api_test(parallel_env(), num_cycles=400)
        parallel_seed_test(parallel_env)


@pytest.mark.parametrize("blue", ["passive", "evader", "random"])
def test_gymnasium_env_passes_check_env(blue, monkeypatch):
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")  # where pygame offers "human": no screen
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        env = gymnasium.make("vyx/Pursuit-v0", blue=blue, render_mode="rgb_array")
        check_env(env.unwrapped)
    unexpected = [str(w.message) for w in caught
                  if not any(a in str(w.message) for a in ADVISORY)]
    assert unexpected == []


@pytest.mark.parametrize("units, normalize, high, sun_high", [
    ("unit", True, 1.0, 1.0),
    ("km/s", False, 0.002, np.pi),
])
def test_spaces_are_float32_in_the_chosen_units(units, normalize, high, sun_high):
    settings = {"dv_max_per_step_red": 0.002}
    env = PursuitEnv(settings=settings, action_units=units, normalize_observations=normalize)
    np.testing.assert_array_equal(env.action_space.high, np.float32(high))
    assert env.action_space.dtype == env.observation_space.dtype == np.float32
    assert env.observation_space.high[9] == np.float32(sun_high)
    par = PursuitParallelEnv(settings={"dv_max_per_step_blue": 0.003}, action_units="km/s")
    np.testing.assert_array_equal(par.action_space("blue_sat").high, np.float32(0.003))
    np.testing.assert_array_equal(par.action_space("red_sat").high, np.float32(0.01))


def test_unit_actions_and_normalised_observations_are_the_km_game_rescaled():
    """A unit action is the km/s action over the cap; a normalised observation is the raw
    one over vyx.game.observation_scale, in float32: same game, step for step."""
    settings = {"dv_max_per_step_red": 0.004, "sma_base": 7000.0}
    unit = PursuitEnv(blue="evader", settings=settings)
    km = PursuitEnv(blue="evader", settings=settings, action_units="km/s",
                    normalize_observations=False)
    scale = observation_scale(unit.game.store)
    a, _ = unit.reset(seed=3)
    b, _ = km.reset(seed=3)
    rng = np.random.default_rng(0)
    for _ in range(40):
        assert a.dtype == b.dtype == np.float32
        np.testing.assert_array_equal(a, (unit.game.obs[1] / scale).astype(np.float32))
        np.testing.assert_array_equal(b, km.game.obs[1].astype(np.float32))
        action = rng.uniform(-1, 1, 3)
        a, ra, *_ = unit.step(action)
        b, rb, *_ = km.step(action * km.game.dv_max[1])  # the cap as the engine reads it
        assert ra == rb
    assert np.all(np.abs(a[:9]) < 2.0)  # of order one


def test_terminal_penalties_are_added_at_the_end_only():
    # Red burns its whole budget at once: out of fuel at the first step.
    env = PursuitEnv(settings={"dv_init_red": 0.005}, terminal_penalties=True)
    plain = PursuitEnv(settings={"dv_init_red": 0.005})
    for e in (env, plain):
        e.reset(seed=1)
    _, with_penalty, terminated, _, info = env.step(np.ones(3))
    _, without, *_ = plain.step(np.ones(3))
    assert terminated and not info["captured"]
    assert with_penalty == without + env.game.store.get_float("reward_fuelout_weight")
    # The time limit.
    env = PursuitEnv(settings={"terminal_time": 20.0}, terminal_penalties=True)
    plain = PursuitEnv(settings={"terminal_time": 20.0})
    rewards = []
    for e in (env, plain):
        e.reset(seed=2)
        rewards.append([e.step(np.zeros(3))[1] for _ in range(2)])
    assert rewards[0][0] == rewards[1][0]
    assert rewards[0][1] == rewards[1][1] + env.game.store.get_float("reward_timeout_weight")


def test_spaces_and_scripted_blue_follow_settings_given_at_reset():
    env = PursuitEnv(blue="evader", action_units="km/s")
    assert env.blue.limits.dv_max == pytest.approx(0.01)
    env.reset(seed=0, options={"settings": {"dv_max_per_step_red": 0.002,
                                            "dv_max_per_step_blue": 0.003}})
    np.testing.assert_array_equal(env.action_space.high, np.float32(0.002))
    assert env.blue.limits.dv_max == pytest.approx(0.003)
    env.reset(seed=0)  # back to the constructor's settings
    np.testing.assert_array_equal(env.action_space.high, np.float32(0.01))


def test_render_takes_and_ignores_a_mode_argument():
    env = PursuitParallelEnv(render_mode="rgb_array")
    env.reset(seed=0)
    assert env.render("rgb_array").ndim == 3
    assert PursuitEnv().render("rgb_array") is None


def rollout_gym(env, seed, steps=30):
    obs, _ = env.reset(seed=seed)
    env.action_space.seed(seed)
    out = [obs]
    for _ in range(steps):
        obs, reward, terminated, truncated, _ = env.step(env.action_space.sample())
        out.append(np.append(obs, reward))
        if terminated or truncated:
            break
    return out


def rollout_parallel(env, seed, steps=30):
    obs, _ = env.reset(seed=seed)
    for agent in AGENTS:
        env.action_space(agent).seed(seed)
    out = [obs["blue_sat"], obs["red_sat"]]
    for _ in range(steps):
        obs, rew, _, _, _ = env.step({a: env.action_space(a).sample() for a in env.agents})
        out += [np.append(obs[a], rew[a]) for a in obs]
        if not env.agents:
            break
    return out


@pytest.mark.parametrize("make, rollout", [
    (lambda: PursuitEnv(blue="random"), rollout_gym),
    (lambda: PursuitParallelEnv(), rollout_parallel),
], ids=["gymnasium", "pettingzoo"])
def test_same_seed_same_episode_step_for_step(make, rollout):
    a, b = make(), make()
    first = rollout(a, 11)
    rollout(a, 12)  # an episode in between must not leak into the next seeded one
    np.testing.assert_array_equal(np.concatenate(rollout(a, 11)), np.concatenate(first))
    np.testing.assert_array_equal(np.concatenate(rollout(b, 11)), np.concatenate(first))
    assert not np.array_equal(rollout(b, 12)[0], first[0])


def test_unseeded_resets_continue_the_seeded_sequence():
    a, b = PursuitEnv(), PursuitEnv()
    first, _ = a.reset(seed=3)
    second, _ = a.reset()
    assert not np.array_equal(first, second)
    b.reset(seed=3)
    np.testing.assert_array_equal(b.reset()[0], second)


def test_zero_sum_gives_blue_the_negative_of_red():
    plain, zero_sum = PursuitParallelEnv(), PursuitParallelEnv(zero_sum=True)
    plain.reset(seed=2)
    zero_sum.reset(seed=2)
    actions = {"blue_sat": np.zeros(3), "red_sat": np.array([0.0, 0.004, 0.0])}
    for _ in range(5):
        _, r_plain, *_ = plain.step(actions)
        _, r_zero, *_ = zero_sum.step(actions)
        assert r_plain["blue_sat"] == 0.0
        assert r_zero["red_sat"] == r_plain["red_sat"] != 0.0
        assert r_zero["blue_sat"] == -r_zero["red_sat"]


def test_episode_end_removes_both_agents_and_infos_report_the_capture():
    env = PursuitParallelEnv(settings={"dist_init_offset_max": 1.5, "sma_perturb_max": 0.001,
                                       "capture_distance": 1.0},
                             action_units="km/s", normalize_observations=False)
    obs, infos = env.reset(seed=0)
    assert infos["red_sat"]["fuel_left"] == pytest.approx(0.2)
    assert infos["red_sat"]["captured"] is False
    # Red burns once, 10 m/s straight at blue about 2 km away, then coasts into capture.
    rho = obs["red_sat"][6:9]
    actions = {"red_sat": 0.01 * rho / np.linalg.norm(rho)}
    for _ in range(100):
        obs, _, terminated, truncated, infos = env.step(actions)
        actions = {}
        if not env.agents:
            break
    assert terminated == {"blue_sat": True, "red_sat": True}
    assert truncated == {"blue_sat": False, "red_sat": False}
    info = infos["red_sat"]
    assert info["captured"] and info["separation"] < 1.0
    assert info["fuel_left"] == pytest.approx(0.19, abs=1e-6)
    assert infos["blue_sat"]["fuel_left"] == pytest.approx(0.2)  # blue, left out, never burned
    with pytest.raises(RuntimeError, match="reset"):
        env.step({})


def test_time_limit_truncates():
    env = PursuitEnv(settings={"terminal_time": 30.0})
    env.reset(seed=1)
    ends = [env.step(np.zeros(3))[2:4] for _ in range(3)]
    assert ends == [(False, False), (False, False), (False, True)]


def test_render_draws_an_rgb_frame():
    env = PursuitEnv(render_mode="rgb_array")
    env.reset(seed=0)
    env.step(np.zeros(3))
    frame = env.render()
    assert frame.dtype == np.uint8 and frame.ndim == 3 and frame.shape[2] == 3
    assert len(np.unique(frame.reshape(-1, 3), axis=0)) > 2  # more than a blank canvas
    assert PursuitEnv().render() is None
    with pytest.raises(ValueError, match="render_mode"):
        PursuitEnv(render_mode="ansi")


def test_registered_id_makes_the_environment():
    assert vyx.GYMNASIUM_ID == "vyx/Pursuit-v0"
    env = gymnasium.make("vyx/Pursuit-v0", blue="evader")
    assert isinstance(env.unwrapped, PursuitEnv)
    assert type(env.unwrapped.blue).__name__ == "Evader"


def test_long_episode_without_render_mode_keeps_flat_memory():
    import tracemalloc

    settings = {"terminal_time": 1e9}  # one episode far longer than the steps taken here
    envs = [PursuitEnv(settings=settings), PursuitParallelEnv(settings=settings)]
    actions = [np.zeros(3), {"red_sat": np.zeros(3)}]
    for env, action in zip(envs, actions, strict=True):
        env.reset(seed=0)
        for _ in range(1_000):  # warm up caches and free lists
            env.step(action)
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20_000):
            env.step(action)
        grown = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        assert grown < 20_000, f"{type(env).__name__} grew {grown} bytes in 20,000 steps"


def test_rendering_keeps_a_bounded_track_with_its_first_and_latest_points():
    env = PursuitEnv(settings={"terminal_time": 1e9}, render_mode="rgb_array")
    env.reset(seed=0)
    first = env.game.track.array()[0].copy()
    for _ in range(10_000):
        obs, *_ = env.step(np.zeros(3))
    track = env.game.track.array()
    assert len(track) <= env.game.track.limit + 1
    np.testing.assert_array_equal(track[0], first)
    np.testing.assert_array_equal(track[-1], env.game.obs[0, 6:9])


@pytest.mark.parametrize("state, message", [
    ({"r_j2000": [np.nan, 0.0, 0.0], "v_j2000": [0.0, 7.5, 0.0]},
     "red_sat: r_j2000 must be finite"),
    ({"r_j2000": [0.0, 0.0, 0.0], "v_j2000": [0.0, 7.5, 0.0]},
     "red_sat: r_j2000 must not be zero"),
    ({"r_j2000": [7000.0, 0.0, 0.0], "v_j2000": [0.0, np.inf, 0.0]},
     "red_sat: v_j2000 must be finite"),
    ({"r_j2000": [7000.0, 0.0, 0.0], "v_j2000": [0.0, 7.5, 0.0], "dv_remain": -1.0},
     "red_sat: dv_remain must be finite and >= 0"),
], ids=["nan position", "zero position", "infinite velocity", "budget of -1"])
def test_reset_refuses_initial_states_and_the_game_stays_as_it_was(state, message):
    env = PursuitEnv()
    env.reset(seed=3)
    env.step(env.action_space.sample())
    before = (env.game.engine.get_state(), env.game.obs.copy(), env.game.time)
    with pytest.raises(ValueError, match=message):
        env.reset(options={"states": {"red_sat": state},
                           "settings": {"capture_distance": 4.0}})
    assert (env.game.engine.get_state(), env.game.time) == (before[0], before[2])
    assert np.array_equal(env.game.obs, before[1])
    # The next step continues the episode as if the refused reset had not been asked for.
    env.step(np.zeros(3, np.float32))
    assert env.game.time == before[2] + env.game.timestep
