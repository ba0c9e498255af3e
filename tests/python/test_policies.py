"""Scripted policies: the pursuer captures, the evader escapes, both within the cap."""

import numpy as np
import pytest

from vyx.game import BLUE, RED, Game, play_episode
from vyx.policies import POLICIES, Limits, Pursuer, make_policy

SEEDS = range(8)


def capture_rate(red, blue, settings=None, seeds=SEEDS):
    game = Game(settings)
    red, blue = make_policy(red, game, RED), make_policy(blue, game, BLUE)
    return np.mean([play_episode(game, red, blue, seed=s).captured for s in seeds])


@pytest.mark.parametrize("settings", [
    None,
    {"sma_base": 7000.0},  # low orbit: relative motion curves within minutes
    {"sma_base": 7000.0, "dist_init_offset_max": 100.0},
    {"capture_distance": 1.0},
    {"dv_max_per_step_red": 0.001},  # a tenth of the thrust: must pace itself
    {"ecc_base": 0.3},
], ids=["default", "leo", "leo-far", "small-sphere", "weak", "eccentric"])
def test_pursuer_captures_passive_blue(settings):
    assert capture_rate("pursuer", "passive", settings) == 1.0


def test_evader_escapes_the_pursuer_that_catches_passive_blue():
    assert capture_rate("pursuer", "evader") <= 0.25
    assert capture_rate("passive", "passive") == 0.0


@pytest.mark.parametrize("red, blue", [("pursuer", "evader"), ("random", "random"),
                                       ("evader", "pursuer")])
def test_actions_stay_within_each_agents_box(red, blue):
    game = Game({"dv_max_per_step_blue": 0.004})
    policies = {RED: make_policy(red, game, RED), BLUE: make_policy(blue, game, BLUE)}
    obs = game.reset(seed=5)
    for _ in range(50):
        actions = np.array([policies[BLUE](obs[BLUE]), policies[RED](obs[RED])])
        assert actions.shape == (2, 3) and np.all(np.isfinite(actions))
        for agent in (BLUE, RED):  # inside the environments' action boxes
            assert np.all(np.abs(actions[agent]) <= game.dv_max[agent])
        obs, *_ = game.step(actions)


def test_pursuer_forgets_its_episode_on_reset():
    game = Game()
    pursuer = Pursuer(Limits.of(game, RED))
    first = [pursuer(game.reset(seed=1)[RED]) for _ in range(2)]
    pursuer.reset()
    np.testing.assert_array_equal(pursuer(game.reset(seed=1)[RED]), first[0])


def test_random_policy_repeats_from_its_seed():
    policy = make_policy("random", Game(), RED)
    obs = np.zeros(12)
    policy.reset(seed=[3, 1])
    first = [policy(obs) for _ in range(3)]
    policy.reset(seed=[3, 1])
    np.testing.assert_array_equal([policy(obs) for _ in range(3)], first)


def test_unknown_policy_names_the_choices():
    with pytest.raises(ValueError, match=", ".join(POLICIES)):
        make_policy("sniper", Game(), RED)
