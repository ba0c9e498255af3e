"""League self-play in `vyx train`: the pool and ratings logged and saved, --resume
restoring them, and a league iteration on a two-node loopback cluster. Every training here
is a few tiny iterations; Ray runs on loopback only and every test stops what it starts."""

import json
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("ray.rllib")
pytest.importorskip("torch")

import vyx.rllib  # noqa: E402

TINY = ["--train-batch", "256", "--minibatch", "128", "--epochs", "1", "--hidden", "16",
        "--env-runners", "0", "--envs-per-runner", "8", "--eval-episodes", "4"]


def vyx_cmd(*args, timeout=600, cwd=None):
    return subprocess.run([sys.executable, "-m", "vyx", *args], capture_output=True,
                          text=True, timeout=timeout, cwd=cwd)


@pytest.fixture(scope="module")
def league_run(tmp_path_factory):
    """Two iterations of a league, a snapshot of each side after each, then one more
    iteration resumed from the checkpoint; with the league state after each part."""
    out = tmp_path_factory.mktemp("league") / "both"
    first = vyx_cmd("train", "--learner", "both", "--iterations", "2", "--snapshot-every", "1",
                    "--league-red", "pursuer", "--league-blue", "passive", "evader",
                    "--out", str(out), *TINY)
    assert first.returncode == 0, first.stderr
    before = json.loads((out / "league.json").read_text())
    resumed = vyx_cmd("train", "--resume", str(out), "--iterations", "1", *TINY[8:])
    assert resumed.returncode == 0, resumed.stderr
    after = json.loads((out / "league.json").read_text())
    return out, first, before, resumed, after


def names(state, side):
    return [m["name"] for m in state["members"][side]]


def test_the_pool_grows_by_snapshots_and_every_iteration_logs_weights_and_ratings(league_run):
    out, first, before, _, after = league_run
    assert names(before, "red") == ["red", "red:pursuer", "red-1", "red-2"]
    assert names(before, "blue") == ["blue", "blue:passive", "blue:evader", "blue-1", "blue-2"]
    assert sorted(p.name for p in (out / "league").iterdir()) == sorted(
        f"{m['name']}.npz" for side in ("red", "blue") for m in after["members"][side]
        if m["kind"] == "snapshot")
    records = json.loads((out / "progress.json").read_text())
    assert [r["snapshots"] for r in records[:2]] == [["red-1", "blue-1"], ["red-2", "blue-2"]]
    for record in records:
        league = record["league"]  # name: [weight, rating, win rate]
        for side in ("red", "blue"):
            weights = [league[n][0] for n in league if n == side or n.startswith(side)]
            assert sum(weights) == pytest.approx(1.0, abs=1e-3)
        assert record["league_games"] and all(games > 0 for _, _, games, _ in
                                              record["league_games"])
    # The games moved the ratings off where everyone started.
    assert any(m["rating"] != 1000.0 for side in ("red", "blue") for m in before["members"][side])
    assert "elo red" in first.stdout.splitlines()[1]


def test_resume_restores_the_pool_and_ratings_and_goes_on(league_run):
    out, _, before, resumed, after = league_run
    assert "resuming" in resumed.stdout and "after iteration 2" in resumed.stdout
    records = json.loads((out / "progress.json").read_text())
    assert [r["iteration"] for r in records] == [1, 2, 3]
    assert records[2]["env_steps"] > records[1]["env_steps"]
    assert names(after, "red") == names(before, "red") + ["red-3"]
    for side in ("red", "blue"):
        was = {m["name"]: m for m in before["members"][side]}
        for m in after["members"][side]:
            if m["name"] in was:
                assert m["games"] >= was[m["name"]]["games"]
    info = json.loads((out / "vyx.json").read_text())
    assert (info["learner"], info["self_play"], info["iterations"]) == ("both", "league", 3)


def test_a_snapshot_plays_in_eval(league_run):
    out = league_run[0]
    done = vyx_cmd("eval", "--red", str(out / "league" / "red-1.npz"), "--blue", "passive",
                   "--episodes", "2", "--json", "--jobs", "1")
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("args, says", [
    (["--lr", "0.1"], "--lr would change it"),
    (["--learner", "red"], "trained with --learner both, not red"),
    (["--self-play", "latest"], "trained with --self-play league, not latest"),
])
def test_resume_refuses_what_would_change_the_run(league_run, args, says):
    done = vyx_cmd("train", "--resume", str(league_run[0]), "--iterations", "1", *args)
    assert done.returncode == 2 and says in done.stderr and len(done.stderr.splitlines()) == 1


def test_resume_of_a_folder_without_a_run_is_refused(tmp_path):
    done = vyx_cmd("train", "--resume", str(tmp_path), "--iterations", "1")
    assert done.returncode == 2 and "not a checkpoint" in done.stderr


def test_a_league_iteration_runs_on_a_two_node_cluster(two_node_cluster):
    from vyx.training.league_runner import LEAGUE
    from vyx.training.league_play import LeagueDriver

    config = vyx.rllib.ppo_config(learner="both", num_env_runners=2, num_envs_per_env_runner=4,
                                  train_batch_size=256, minibatch_size=128, num_epochs=1,
                                  hidden=(16,))
    algo = config.build_algo()
    try:
        driver = LeagueDriver.new({"red": ["sprint"], "blue": ["passive"]}, {},
                                  {"normalize_observations": True}, None)
        driver.push(algo)
        result = algo.train()
        fields = driver.after_iteration(algo, result, 1)
    finally:
        algo.stop()
    assert set(result["env_runners"][vyx.rllib.NODE_STEPS]) == two_node_cluster
    played = {(side, opponent) for side, opponent, _, _ in fields["league_games"]}
    assert ("red", "blue:passive") in played or ("blue", "red:sprint") in played
    assert LEAGUE in result["env_runners"]


def test_resume_takes_a_relative_folder_and_refuses_damaged_modules(league_run, tmp_path):
    out = league_run[0]
    done = vyx_cmd("train", "--resume", out.name, "--iterations", "1", *TINY[8:], cwd=out.parent)
    assert done.returncode == 0, done.stderr
    assert json.loads((out / "progress.json").read_text())[-1]["iteration"] == 4
    # A checkpoint whose learner state is no whole pickle: refused before Ray starts, in one
    # line, and nothing is written.
    broken = tmp_path / "broken"
    shutil.copytree(out, broken)
    damaged = sorted((broken / "learner_group").rglob("*.pkl"))
    assert damaged
    for path in damaged:
        path.write_bytes(b"not a pickle")
    before = (broken / "progress.json").read_text()
    done = vyx_cmd("train", "--resume", str(broken), "--iterations", "1", *TINY[8:])
    assert done.returncode == 2 and "pickle" in done.stderr, done.stderr
    assert len(done.stderr.splitlines()) == 1
    assert (broken / "progress.json").read_text() == before
    assert all(path.read_bytes() == b"not a pickle" for path in damaged)
