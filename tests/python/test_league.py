"""The league of self-play (its pool, sampling weights, ratings and saved state) and the
games that env runners step as arrays (vyx.training.rollout.Games)."""

import numpy as np
import pytest

from vyx.game import BLUE, RED
from vyx.training.league import OTHER, League, Member
from vyx.training.rollout import Games
from vyx.vector_env import PursuitVectorEnv


def league(**options):
    return League.new({"red": ["pursuer", "sprint"], "blue": ["passive", "evader"]}, **options)


def test_a_new_league_holds_the_live_learners_and_the_fixed_policies_by_side():
    lg = league()
    assert [m.name for m in lg.pool("red")] == ["red", "red:pursuer", "red:sprint"]
    assert [m.name for m in lg.pool("blue")] == ["blue", "blue:passive", "blue:evader"]
    assert {m.kind for m in lg.pool("red")} == {"live", "fixed"}


def test_weights_give_the_live_share_and_favour_the_opponents_the_learner_sometimes_beats():
    lg = League.new({"blue": ["passive", "evader", "dodger"]}, live_share=0.25)
    for _ in range(10):  # beaten, even, never beaten
        lg.record([("red", "blue:passive", 100, 100), ("red", "blue:evader", 100, 50),
                   ("red", "blue:dodger", 100, 0)])
    weights = lg.weights("red")
    assert set(weights) == {"blue", "blue:passive", "blue:evader", "blue:dodger"}
    assert sum(weights.values()) == pytest.approx(1.0)
    assert weights["blue"] == pytest.approx(0.25)
    # Neither the beaten nor the unbeaten one drops out: each keeps the floor's share.
    assert weights["blue:passive"] == pytest.approx(weights["blue:dodger"])
    assert weights["blue:evader"] == pytest.approx(5 * weights["blue:passive"], rel=0.01)
    draws = lg.sample("red", 20_000, np.random.default_rng(0))
    for name, weight in weights.items():
        assert draws.count(name) / len(draws) == pytest.approx(weight, abs=0.015)
    # Snapshots share what the live learner and the fixed policies leave.
    lg.add_snapshot("blue", 5, "league/blue-5.npz")
    weights = lg.weights("red")
    assert (weights["blue:passive"] + weights["blue:evader"] + weights["blue:dodger"]
            == pytest.approx(lg.fixed_share))
    assert weights["blue-5"] == pytest.approx(1 - lg.live_share - lg.fixed_share)


def test_ratings_move_toward_the_winner_and_win_rates_toward_the_iterations():
    lg = league()
    lg.record([("red", "blue:evader", 50, 40), ("blue", "red:pursuer", 10, 0)])
    red, evader = lg.member("red"), lg.member("blue:evader")
    blue, pursuer = lg.member("blue"), lg.member("red:pursuer")
    assert red.rating > 1000 > evader.rating and red.rating + evader.rating == pytest.approx(2000)
    assert blue.rating < 1000 < pursuer.rating
    assert evader.win_rate == pytest.approx(0.5 + 0.3 * (0.8 - 0.5)) and evader.games == 50
    # Games against the other live learner count toward its win rate, not a rating.
    lg.record([("red", "blue", 20, 20)])
    assert lg.member("blue").win_rate > 0.5 and lg.member("red").rating == red.rating


@pytest.mark.parametrize("results, says", [
    ([("red", "red:pursuer", 5, 1)], "plays red"),
    ([("red", "blue:evader", 5, 6)], "6 wins in 5 games"),
])
def test_impossible_results_are_refused(results, says):
    with pytest.raises(ValueError, match=says):
        league().record(results)


def test_snapshots_come_on_schedule_or_once_the_pool_is_beaten_and_the_most_beaten_goes():
    lg = league(snapshot_every=10, max_snapshots=2)
    assert not lg.snapshot_due("red", 9) and lg.snapshot_due("red", 10)
    lg.add_snapshot("red", 10, "league/red-10.npz")
    assert not lg.snapshot_due("red", 11)
    # Blue beats every red it meets: its learner is due before the schedule says.
    for _ in range(5):
        lg.record([("blue", name, 40, 38) for name in ("red:pursuer", "red:sprint", "red-10")])
    assert lg.snapshot_due("blue", 3)
    lg.add_snapshot("red", 20, "league/red-20.npz")
    lg.add_snapshot("red", 30, "league/red-30.npz")
    snapshots = [m.name for m in lg.pool("red") if m.kind == "snapshot"]
    assert snapshots == ["red-20", "red-30"]  # red-10 was the one blue beat
    lg.record([("blue", "red-10", 5, 5)])  # its last games, begun before it left
    assert lg.member("red-30").rating == lg.member("red").rating
    with pytest.raises(ValueError, match="already"):
        lg.add_snapshot("red", 30, "again")


def test_the_state_survives_json_and_broken_states_are_refused():
    lg = league()
    lg.record([("red", "blue:evader", 30, 12)])
    lg.add_snapshot("blue", 5, "league/blue-5.npz")
    again = League.from_json(lg.to_json())
    assert again.to_json() == lg.to_json()
    assert again.weights("red") == lg.weights("red")
    twice, no_live = lg.to_json(), lg.to_json()
    twice["members"]["red"].append(dict(twice["members"]["red"][0]))  # a second live red
    no_live["members"]["red"] = [m for m in no_live["members"]["red"] if m["kind"] != "live"]
    for state, says in [({}, "league"), ({"members": []}, "league"), (twice, "twice"),
                        (no_live, "one live learner")]:
        with pytest.raises(ValueError, match=says):
            League.from_json(state)


def zero_act(obs):
    n = len(obs)
    return np.zeros((n, 3), np.float32), np.zeros((n, 3)), {"logp": np.zeros(n)}


def test_a_single_learners_games_are_the_vector_envs_step_for_step():
    """Games with red learning against the evader gives what PursuitVectorEnv gives for the
    same actions: observations, rewards, ends and the restart after each end."""
    rng = np.random.default_rng(1)
    games = Games(6, "red", "evader", seed=7)
    env = PursuitVectorEnv(6, blue="evader", num_threads=1)
    obs, _ = env.reset(seed=7)
    assert np.array_equal(games.observations(), obs)
    for _ in range(300):
        act = rng.uniform(-1, 1, (6, 3))
        _, _, got, reward, terminated, truncated, captured, restarted = games.step(
            {"red": lambda o: (act.astype(np.float32), act, {})})
        obs, env_reward, env_terminated, env_truncated, info = env.step(act)
        assert np.array_equal(got, obs)
        assert np.allclose(reward, env_reward)
        assert np.array_equal(terminated, env_terminated)
        assert np.array_equal(captured, info["captured"] & (terminated | truncated))


def test_both_learners_games_alternate_sides_and_draw_opponents_per_episode():
    drawn = []

    def draw(side, count):
        names = ["blue:passive", "blue"] if side == "red" else ["red:sprint"]
        drawn.append((side, count))
        return [names[i % len(names)] for i in range(count)]

    games = Games(4, "both", draw=draw, seed=3)
    games.add_opponent("blue:passive", "blue", "passive")
    games.add_opponent("red:sprint", "red", "sprint")
    fragment = games.collect(2000, {"red": zero_act, "blue": zero_act})
    assert fragment.sides == ["red", "blue", "red", "blue"]
    assert fragment.env_steps >= 2000
    assert drawn[0] == ("red", 2) and drawn[1] == ("blue", 2)
    # The sprint captures a still blue: blue's games end and restart with a new draw.
    assert any(side == "blue" and captured and opponent == "red:sprint"
               for _, side, opponent, captured in fragment.finished)
    ends = fragment.terminated | fragment.truncated
    assert np.array_equal(fragment.restarted[1:], ends[:-1])
    # Blue is paid minus red's reward.
    blue_games = fragment.rewards[:, 1::2]
    assert (blue_games[~fragment.restarted[:, 1::2]] > 0).any()


def test_an_opponent_removed_from_the_pool_finishes_its_episodes_and_is_not_drawn():
    pool = {"red": "blue:evader"}
    games = Games(4, "both", draw=lambda side, n: [pool["red"] if side == "red"
                                                    else "red:sprint"] * n, seed=0)
    for name, side, policy in (("blue:evader", "blue", "evader"),
                               ("blue:passive", "blue", "passive"),
                               ("red:sprint", "red", "sprint")):
        games.add_opponent(name, side, policy)
    games.collect(10, {"red": zero_act, "blue": zero_act})
    games.remove_opponent("blue:evader")
    pool["red"] = "blue:passive"
    # Blue's games restart (the sprint captures) while red's still play the evader.
    fragment = games.collect(400, {"red": zero_act, "blue": zero_act})
    assert any(side == "blue" for _, side, _, _ in fragment.finished)
    assert "blue:evader" in set(games.opponents)
    pool["red"] = "blue:gone"
    with pytest.raises(ValueError, match="not in the pool"):
        games.collect(20000, {"red": zero_act, "blue": zero_act})


def test_other_is_the_other_side():
    assert OTHER == {"red": "blue", "blue": "red"}
    assert (RED, BLUE) != (BLUE, RED) and Member("x", "red", "fixed").rating == 1000.0
