"""python -m vyx run: the summary, --json and --plot, and one-line errors."""

import json
import os
import subprocess
import sys

import pytest


def vyx(*args, blocked=()):
    code = "; ".join(["import sys", *(f"sys.modules[{m!r}] = None" for m in blocked),
                      "from vyx.commands.main import main", "sys.exit(main())"])
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True,
                          text=True, timeout=300)


def test_run_writes_json_summary_and_png(tmp_path):
    png = tmp_path / "plots" / "trajectories.png"
    done = subprocess.run(
        [sys.executable, "-m", "vyx", "run", "--episodes", "6", "--seed", "10",
         "--set", "capture_distance=4", "--json", "--plot", str(png)],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    # No progress bar when standard error is not a terminal; the folder made for the plot
    # is named.
    assert done.stderr == f"vyx run: created {png.parent}/ for --plot {png}\n"
    summary = json.loads(done.stdout)
    assert summary["red"] == "pursuer" and summary["blue"] == "passive"
    assert summary["settings"] == {"capture_distance": 4.0}
    assert summary["capture_rate"] == 1.0
    # All 6 captured: the Wilson interval's upper end is 1 and its lower one well below.
    assert (summary["capture_rate_low"], summary["capture_rate_high"]) == \
        pytest.approx((0.6097, 1.0), abs=1e-4)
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
    # No capture in 2 episodes: 0 % with the Wilson interval 0-65.8 %.
    assert "capture rate           0.0 % (0 of 2; 95 % CI 0.0-65.8)\n" in done.stdout
    for row in ("capture rate", "mean return", "mean time to capture", "mean fuel used",
                "steps per second"):
        assert row in done.stdout
    assert "mean return (blue)" not in done.stdout  # a scripted blue has no return


def test_the_table_counts_in_words_and_shows_a_learned_blues_return(tmp_path):
    (tmp_path / "still.py").write_text("import numpy as np\n\n"
                                       "def blue(obs):\n    return np.zeros(3)\n")
    env = {**os.environ,
           "PYTHONPATH": os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, "-m", "vyx", "run", "--episodes", "1", "--seed", "3",
                           "--blue", "still:blue"],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "red pursuer vs blue still:blue: 1 episode, seed 3"
    red = float(next(line for line in lines if "mean return (red)" in line).split()[-1])
    blue = float(next(line for line in lines if "mean return (blue)" in line).split()[-1])
    assert blue == -red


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
    from vyx.commands.run import PLOTTED_EPISODES, _sample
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


BAD_POLICIES = '''
import numpy as np

def forgets_to_return(obs):
    np.zeros(3)

def two_numbers(obs):
    return np.zeros(2)

def a_word(obs):
    return "burn"

def not_a_number(obs):
    return np.array([np.nan, 0.0, 0.0])

def divides(obs):
    return 1 / 0

class Resets:
    def reset(self, seed=None):
        raise RuntimeError("no reset here")

    def __call__(self, obs):
        return np.zeros(3)
'''


@pytest.mark.parametrize("side, target, says", [
    ("--red", "forgets_to_return", "returned None"),
    ("--blue", "two_numbers", "returned an action of shape (2,)"),
    ("--red", "a_word", "returned str 'burn'"),
    ("--red", "not_a_number", "returned an action that is not finite"),
    ("--blue", "divides", "raised ZeroDivisionError: division by zero"),
    ("--red", "Resets", "raised RuntimeError: no reset here"),
], ids=["none", "wrong-shape", "not-numbers", "nan", "raises", "reset-raises"])
def test_a_policy_that_returns_no_impulse_stops_the_run_in_one_line(tmp_path, side, target,
                                                                     says):
    done = run_bad_policy(tmp_path, side, target)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr == (f"vyx run: error: {side} badpolicies:{target} {says}"
                           + done.stderr.split(says, 1)[1])
    assert done.stderr.count("\n") == 1 and done.stderr.endswith(", in the episode with seed 5\n")


def run_bad_policy(tmp_path, side, target, *args):
    (tmp_path / "badpolicies.py").write_text(BAD_POLICIES)
    env = {**os.environ,
           "PYTHONPATH": os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])}
    return subprocess.run([sys.executable, "-m", "vyx", "run", side, f"badpolicies:{target}",
                           "--episodes", "3", "--seed", "5", *args],
                          capture_output=True, text=True, timeout=300, env=env)


def test_a_raising_policy_shows_its_traceback_with_verbose(tmp_path):
    done = run_bad_policy(tmp_path, "--blue", "divides", "--verbose")
    assert done.returncode == 2
    assert "Traceback" in done.stderr and "return 1 / 0" in done.stderr
    assert done.stderr.splitlines()[-1] == (
        "vyx run: error: --blue badpolicies:divides raised ZeroDivisionError: division by zero, "
        "in the episode with seed 5")


def write_checkpoint_info(folder, info):
    folder.mkdir()
    (folder / "vyx.json").write_text(info if isinstance(info, str) else json.dumps(info))
    return folder


GOOD_INFO = {"modules": {"red": "default_policy"}, "settings": {}, "env_options": {}}


@pytest.mark.parametrize("info, says", [
    ("[]", "vyx.json holds an array, not an object"),
    ("{not json", "vyx.json is not JSON"),
    ({"modules": {"red": "default_policy"}}, "vyx.json: settings is missing"),
    ({**GOOD_INFO, "modules": ["red"]}, 'modules is ["red"]: Input should be a valid dict'),
    ({**GOOD_INFO, "modules": {"green": "p"}}, 'modules.green (a key) is "green"'),
    ({**GOOD_INFO, "modules": {"red": "../../elsewhere"}},
     'modules.red is "../../elsewhere": String should match pattern'),
    ({**GOOD_INFO, "settings": []}, "settings is []: Input should be a valid dict"),
    ({**GOOD_INFO, "settings": {"capture_distance": None}},
     "settings.capture_distance is null: a setting is a number or its text"),
    ({**GOOD_INFO, "settings": {"no_such_key": 1}}, "unknown settings key 'no_such_key'"),
    ({**GOOD_INFO, "settings": {"timestep": -1}}, "timestep must be > 0"),
    ({**GOOD_INFO, "env_options": {"action_units": "m/s"}},
     'env_options.action_units is "m/s": it takes "unit" or "km/s"'),
    ({**GOOD_INFO, "env_options": {"normalize_observations": 1}},
     "env_options.normalize_observations is 1: it takes true or false"),
    ({**GOOD_INFO, "env_options": {"colour": "red"}},
     'env_options.colour is "red": an unknown option'),
], ids=["array", "not-json", "missing-keys", "modules-array", "modules-side",
        "modules-path", "settings-array", "settings-null", "settings-unknown-key",
        "settings-out-of-range", "option-value", "option-type", "option-unknown"])
def test_a_malformed_checkpoint_folder_is_named_in_one_line(tmp_path, info, says):
    folder = write_checkpoint_info(tmp_path / "ckpt", info)
    done = vyx("run", "--red", str(folder), "--episodes", "1")
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("vyx run: error: ")
    assert says in done.stderr and str(folder) in done.stderr


def test_checkpoints_trained_on_different_settings_are_refused_unless_set_chooses(tmp_path):
    """The settings are compared as the engine stores them: "4" and 4.0 agree, and a key
    one checkpoint leaves out has its default (timestep 10)."""
    red = write_checkpoint_info(tmp_path / "red", {
        **GOOD_INFO, "settings": {"capture_distance": "4", "timestep": 10}})
    blue = write_checkpoint_info(tmp_path / "blue", {
        **GOOD_INFO, "modules": {"blue": "default_policy"},
        "settings": {"capture_distance": 3.0}})
    done = vyx("run", "--red", str(red), "--blue", str(blue), "--episodes", "1")
    assert done.returncode == 2
    assert done.stderr == (f"vyx run: error: --red {red} was trained with capture_distance=4 "
                           f"and --blue {blue} with capture_distance=3: choose the game with "
                           "--set capture_distance=VALUE\n")
