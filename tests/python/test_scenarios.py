"""Scenarios: each builds, in every environment that takes one, the opponent, settings and
options it names; what the caller gives wins over the scenario; mistakes are named."""

import numpy as np
import pytest

from vyx.env_options import OPTIONS
from vyx.policies import POLICIES
from vyx.scenarios import SCENARIOS, get_scenario

gymnasium = pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from vyx.gymnasium_env import PursuitEnv  # noqa: E402
from vyx.pettingzoo_env import PursuitParallelEnv  # noqa: E402
from vyx.vector_env import PursuitVectorEnv  # noqa: E402


def build(name):
    """The scenario's learner environment, its opponent policy and its game."""
    if get_scenario(name).learner == "red":
        env = PursuitEnv(scenario=name)
        return env, env.blue, env.game
    pytest.importorskip("ray.rllib")
    from vyx.rllib import BlueEnv  # a blue learner's environment

    env = BlueEnv(scenario=name)
    return env, env.red, env.env.game


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_a_scenario_plays_the_opponent_settings_and_options_it_names(name):
    scenario = get_scenario(name)
    env, opponent, game = build(name)
    assert type(opponent) is POLICIES[scenario.opponent]
    for key, value in scenario.settings.items():
        assert game.params[key] == pytest.approx(value, rel=1e-7)
    for key, option in OPTIONS.items():
        assert env.env_options[key] == scenario.env_options.get(key, option.default)
    assert game.format.fuel_out_ends == env.env_options["fuel_out_ends"]
    assert game.format.observe_fuel_time == env.env_options["observe_fuel_time"]
    obs, _ = env.reset(seed=3)
    assert obs.shape == (12,)


def test_the_ladders_climb_in_budget():
    """Red's ladder of evaders: blue's budget grows with the rung up to parity; blue's
    ladder of sprinters: red's budget grows."""
    evaders = [s for s in SCENARIOS.values() if s.opponent == "evader"]
    budgets = [s.settings.get("dv_init_blue", 0.2) for s in evaders]
    assert budgets == sorted(budgets) and budgets[-1] == 0.2 and len(budgets) >= 8
    assert [s.rung for s in evaders] == sorted(s.rung for s in evaders)
    sprinters = [s for s in SCENARIOS.values() if s.opponent == "sprint"]
    assert [s.settings.get("dv_init_red", 0.2) for s in sprinters] == sorted(
        s.settings.get("dv_init_red", 0.2) for s in sprinters)


def test_what_the_caller_gives_wins_over_the_scenario():
    env = PursuitEnv(blue="passive", settings={"dv_init_blue": 0.1}, scenario="evader-95",
                     fuel_out_ends=True)
    assert type(env.blue) is POLICIES["passive"]
    assert env.game.params["dv_init_blue"] == pytest.approx(0.1)
    assert env.env_options["fuel_out_ends"] is True
    assert env.env_options["observe_fuel_time"] is True  # the scenario's, not given


@pytest.mark.parametrize("make, message", [
    (lambda: PursuitEnv(scenario="nowhere"), "unknown scenario 'nowhere'"),
    (lambda: PursuitEnv(scenario="vs-pursuer"), "one where blue learns, not red"),
    (lambda: PursuitVectorEnv(2, scenario="vs-sprint"), "one where blue learns, not red"),
    (lambda: PursuitEnv(scenario="passive", fuel_out_ends="no"),
     "fuel_out_ends takes True or False"),
])
def test_mistakes_are_named(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_the_red_ladder_coasts_after_red_fuel_out_and_observes_fuel_and_clock():
    """Red burns its whole budget: under the ladder's rules the episode runs on to the time
    limit, with red's fuel and the clock in elements 10 and 11, normalised to [0, 1]."""
    env = PursuitEnv(scenario="evader-95", settings={"terminal_time": 400.0})
    obs, _ = env.reset(seed=5)
    assert obs[10:].tolist() == [1.0, 0.0]
    steps, done = 0, False
    while not done:
        obs, _, terminated, truncated, info = env.step(np.array([0, 1, 0], np.float32))
        steps, done = steps + 1, terminated or truncated
    assert truncated and not terminated and steps == 40
    assert obs[10] == pytest.approx(0.0, abs=1e-6) and obs[11] == pytest.approx(1.0)
    assert info["fuel_left"] == pytest.approx(0.0, abs=1e-9)


def test_parallel_env_takes_a_scenarios_settings_and_options():
    env = PursuitParallelEnv(scenario="vs-sprint-125")
    assert env.game.params["dv_init_red"] == pytest.approx(0.25)
    obs, _ = env.reset(seed=0)
    assert set(obs) == {"blue_sat", "red_sat"}
