"""python -m vyx run: the summary, --json and --plot, and one-line errors."""

import json
import subprocess
import sys

import pytest


def vyx(*args, blocked=()):
    code = "; ".join(["import sys", *(f"sys.modules[{m!r}] = None" for m in blocked),
                      "from vyx.cli import main", "sys.exit(main())"])
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True,
                          text=True, timeout=300)


def test_run_writes_json_summary_and_png(tmp_path):
    png = tmp_path / "plots" / "trajectories.png"
    done = subprocess.run(
        [sys.executable, "-m", "vyx", "run", "--episodes", "6", "--seed", "10",
         "--set", "capture_distance=4", "--json", "--plot", str(png)],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no progress bar when standard error is not a terminal
    summary = json.loads(done.stdout)
    assert summary["red"] == "pursuer" and summary["blue"] == "passive"
    assert summary["settings"] == {"capture_distance": 4.0}
    assert summary["capture_rate"] == 1.0
    assert [e["seed"] for e in summary["per_episode"]] == list(range(10, 16))
    assert all(e["captured"] for e in summary["per_episode"])
    assert 0 < summary["mean_time_to_capture_s"] < 3600
    assert 0 < summary["mean_fuel_used_km_s"] <= 0.2
    assert summary["steps"] == sum(e["steps"] for e in summary["per_episode"])
    assert summary["steps_per_second"] > 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_run_prints_the_summary_table():
    done = vyx("run", "--episodes", "2", "--blue", "evader")
    assert done.returncode == 0, done.stderr
    for row in ("capture rate", "mean return", "mean time to capture", "mean fuel used",
                "steps per second"):
        assert row in done.stdout


@pytest.mark.parametrize("args, blocked, says", [
    (["--set", "no_such_key=1"], (), "unknown settings key 'no_such_key'"),
    (["--set", "timestep=fast"], (), "timestep takes a number"),
    (["--set", "timestep=-10"], (), "VYXSettings: timestep must be > 0"),
    (["--set", "random_seed=0.5"], (), "random_seed takes an integer"),
    (["--set", "timestep"], (), "expected key=value"),
    (["--red", "sniper"], (), "invalid choice: 'sniper'"),
    (["--episodes", "-3"], (), "expected a positive integer"),
    (["--plot", "x.png"], ("matplotlib",), "--plot needs matplotlib"),
    (["--seed", "4294967296"], (), "seeds run from 0 to 4294967295, got 4294967296"),
    (["--seed", "-5"], (), "seeds run from 0 to 4294967295, got -5"),
    (["--set", "random_seed=-1"], (), "seeds run from 0 to 4294967295"),
    (["--seed", "4294967295", "--episodes", "2"], (), "run past the last seed"),
    (["--seed", "3", "--set", "random_seed=7"], (), "give the first seed once, with --seed"),
], ids=["unknown-key", "not-a-number", "out-of-range", "fractional-int", "no-value",
        "unknown-policy", "episodes", "no-matplotlib", "seed-above-32-bits", "negative-seed",
        "negative-random-seed", "seeds-run-past-32-bits", "two-first-seeds"])
def test_errors_are_one_line_with_nonzero_exit(args, blocked, says):
    done = vyx("run", "--episodes", "1", *args, blocked=blocked)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("vyx run: error: ")
    assert says in done.stderr


def test_random_seed_setting_is_the_first_seed_and_the_json_reports_the_seeds_played():
    by_setting = json.loads(vyx("run", "--episodes", "2", "--set", "random_seed=7",
                                "--json").stdout)
    by_option = json.loads(vyx("run", "--episodes", "2", "--seed", "7", "--json").stdout)
    assert by_setting["seed"] == 7
    assert [e["seed"] for e in by_setting["per_episode"]] == [7, 8]
    assert by_setting["per_episode"] == by_option["per_episode"]
    last = json.loads(vyx("run", "--episodes", "1", "--seed", "4294967295", "--json").stdout)
    assert [e["seed"] for e in last["per_episode"]] == [4294967295]


@pytest.mark.parametrize("make, says", [
    (lambda tmp: tmp, "is a directory"),
    (lambda tmp: tmp / "plot", "has no extension"),
    (lambda tmp: tmp / "plot.xyz", "has extension .xyz"),
    (lambda tmp: (tmp / "file").write_text("") or tmp / "file" / "sub" / "plot.png",
     "is not a directory"),
], ids=["directory", "no-extension", "unknown-extension", "parent-is-a-file"])
def test_plot_path_is_checked_before_any_episode(tmp_path, make, says):
    plot = make(tmp_path)
    # A hundred thousand episodes would outlast the timeout: the error must come first.
    done = vyx("run", "--episodes", "100000", "--plot", str(plot))
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("vyx run: error: --plot ")
    assert says in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) in ([], ["file"])


def test_run_keeps_tracks_only_for_the_plotted_episodes():
    from vyx.cli import PLOTTED_EPISODES, _sample
    from vyx.game import BLUE, RED, Game, play_episode
    from vyx.policies import make_policy

    picked = _sample(10 * PLOTTED_EPISODES + 3, PLOTTED_EPISODES)
    assert len(picked) == PLOTTED_EPISODES and {0, 10 * PLOTTED_EPISODES + 2} <= picked
    assert _sample(5, PLOTTED_EPISODES) == set(range(5))
    game = Game()
    red, blue = make_policy("pursuer", game, RED), make_policy("passive", game, BLUE)
    assert play_episode(game, red, blue, seed=1).trajectory is None
    kept = play_episode(game, red, blue, seed=1, keep_track=True)
    assert kept.trajectory.shape == (kept.steps + 1, 3)
