"""Scripted policies: the pursuer captures, the evader and the dodger escape, all within
the cap, row by row whatever the batch."""

import numpy as np
import pytest

from _vyx_py import VYXBatch, VYXSettings
from vyx.game import BLUE, RED, Game, play_episode
from vyx.policies import POLICIES, Limits, Pursuer, make_policy

SEEDS = range(8)


def episodes(red, blue, settings=None, seeds=SEEDS):
    game = Game(settings)
    red, blue = make_policy(red, game, RED), make_policy(blue, game, BLUE)
    return [play_episode(game, red, blue, seed=s) for s in seeds]


def capture_rate(red, blue, settings=None, seeds=SEEDS):
    return np.mean([e.captured for e in episodes(red, blue, settings, seeds)])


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


@pytest.mark.parametrize("red", ["pursuer", "sprint"])
def test_reds_outspend_an_evader_with_less_fuel_and_not_a_dodger(red):
    # With blue's budget at 0.19 km/s the evader runs dry while red still has fuel, and
    # red coasts onto it; the dodger spends only on sidesteps and gets away.
    poorer = {"dv_init_blue": 0.19}
    seeds = range(4)
    assert capture_rate(red, "evader", poorer, seeds) == 1.0
    assert capture_rate(red, "dodger", poorer, seeds) == 0.0


@pytest.mark.parametrize("red, blue, settings", [
    ("sprint", "evader", {}),
    ("pursuer", "evader", {}),
    ("sprint", "passive", {"dv_init_red": 0.03}),  # too little to arrive before it is spent
    ("pursuer", "dodger", {"dv_init_red": 0.02, "dv_max_per_step_red": 0.004}),
], ids=["sprint-evader", "pursuer-evader", "sprint-short-budget", "pursuer-short-budget"])
def test_red_spends_all_but_its_reserve_and_never_runs_out(red, blue, settings):
    played = episodes(red, blue, settings, seeds=range(3))
    budget = Game(settings).dv_init[RED]
    for episode in played:
        left = budget - episode.fuel_used[RED]
        assert episode.end != "red out of fuel"
        assert 0.99e-4 * budget <= left <= 1.01e-4 * budget, episode
    if blue == "passive":  # the coast onto a blue that stays put still arrives
        assert all(e.captured for e in played)


def test_dodger_spends_nothing_on_a_red_that_is_not_coming():
    # Seeds where neither the start (red beyond twice the capture distance) nor the drift
    # of the orbits brings red within the safety sphere in the episode.
    played = episodes("passive", "dodger", seeds=range(4))
    assert [e.fuel_used[BLUE] for e in played] == [0.0] * 4


@pytest.mark.parametrize("red, blue", [("pursuer", "evader"), ("random", "random"),
                                       ("evader", "pursuer"), ("sprint", "dodger"),
                                       ("dodger", "sprint")])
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


@pytest.mark.parametrize("name", sorted(POLICIES))
@pytest.mark.parametrize("agent", [BLUE, RED], ids=["blue", "red"])
def test_each_row_acts_as_a_policy_of_one_row(name, agent):
    # Rows of one policy against the same rows one policy each, over the steps of real
    # episodes: a row skipped (not active) gets zeros and forgets nothing, a row reset
    # mid-episode starts afresh, and no row's impulse depends on the others.
    n, steps = 5, 40
    store = VYXSettings()
    store.set_int("random_seed", 77)
    batch = VYXBatch(n, store, num_threads=1, autoreset=False)
    side = ("blue", "red")[agent]
    p = batch.params
    limits = Limits(p["timestep"], p[f"dv_max_per_step_{side}"], p["capture_distance"],
                    p["terminal_time"], p[f"dv_init_{side}"])
    rows = POLICIES[name](limits, n)
    rows.reset_rows(None, [[i, agent] for i in range(n)])
    alone = [POLICIES[name](limits, 1) for _ in range(n)]
    for i, policy in enumerate(alone):
        policy.reset(seed=[i, agent])
    # The other side sprints, so that every policy meets an approach and burns.
    other = POLICIES["sprint"](limits, n)
    rng = np.random.default_rng(0)
    obs = batch.get_observations()
    for step in range(steps):
        active = rng.random(n) > 0.2
        if step == 25:  # row 1 restarts its episode in the policy's eyes
            mask = np.arange(n) == 1
            rows.reset_rows(mask, [None, [9, agent], None, None, None])
            alone[1].reset(seed=[9, agent])
        got = rows.act(obs[:, agent], active)
        assert got.shape == (n, 3) and np.all(np.isfinite(got))
        assert np.all(np.abs(got) <= limits.dv_max)  # the action box
        for i in range(n):
            expected = alone[i](obs[i, agent]) if active[i] else np.zeros(3)
            np.testing.assert_array_equal(got[i], expected, err_msg=f"row {i}, step {step}")
        actions = np.zeros((n, 2, 3))
        actions[:, agent] = got
        actions[:, 1 - agent] = other.act(obs[:, 1 - agent])
        obs, *_ = batch.step(actions)
