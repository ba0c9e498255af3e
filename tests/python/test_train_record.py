"""What a `vyx train` run leaves to look at and to repeat: its curves as TensorBoard event
files that `vyx plot` draws, the learner's statistics in progress.json, and a record whose
command trains the same run again. One short run serves the tests; each trains on Ray."""

import json
import math
import os
import subprocess
import sys

import pytest

pytest.importorskip("ray")
pytest.importorskip("torch")

from vyx.runs.events import read_scalars  # noqa: E402

SHORT = ["--iterations", "2", "--train-batch", "1024", "--minibatch", "512", "--epochs", "1",
         "--envs-per-runner", "64", "--eval-every", "1", "--eval-episodes", "10",
         "--seed", "5"]


def vyx(*words, timeout=300, env=None):
    done = subprocess.run([sys.executable, "-m", "vyx", *words], capture_output=True,
                          text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    return done


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    return tmp_path_factory.mktemp("home")


@pytest.fixture(scope="module")
def run(tmp_path_factory, home):
    out = tmp_path_factory.mktemp("train") / "run"
    vyx("train", *SHORT, "--out", str(out), env={**os.environ, "HOME": str(home)})
    return out


def test_the_run_leaves_nothing_in_the_users_home_but_rays_own(run, home):
    assert {p.name for p in home.iterdir()} <= {".ray", ".cache", ".config"}


def progress(folder):
    return json.loads((folder / "progress.json").read_text())


def test_every_record_carries_finite_learner_statistics_and_the_window(run):
    for record in progress(run):
        stats = record["learner"]["red"]
        assert set(stats) == {"policy_loss", "value_loss", "entropy", "kl",
                              "explained_variance", "action_std"}
        assert all(math.isfinite(value) for value in stats.values()), stats
        assert record["window"]["episodes"] >= min(100, record["episodes"])
        low, high = record["eval_low"], record["eval_high"]
        assert 0 <= low <= record["eval_capture_rate"] <= high <= 1


def test_the_curves_are_event_files_that_vyx_plot_draws(run, tmp_path):
    curves = read_scalars(run)
    assert [step for step, _, _ in curves["held_out/rate"]] == [1, 2]
    assert len(curves["learner/entropy"]) == 2
    picture = tmp_path / "curves.png"
    vyx("plot", str(run), str(run), "-o", str(picture))
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_recorded_command_trains_the_same_run_again(run, tmp_path):
    record = json.loads((run / "vyx.json").read_text())
    words = record["provenance"]["command"][3:]  # after `python -m vyx`
    again = tmp_path / "again"
    words[words.index("--out") + 1] = str(again)
    vyx(*words)
    keys = ("env_steps", "episodes", "captures", "mean_return", "eval_capture_rate",
            "learner")
    assert ([{k: r[k] for k in keys} for r in progress(again)]
            == [{k: r[k] for k in keys} for r in progress(run)])
