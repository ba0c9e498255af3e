"""vyx train --curriculum: the rungs it climbs, when it moves up, how it spreads the games
over the rungs in play, and --resume carrying on from the rung the run stood on."""

import json
import subprocess
import sys

import pytest

from vyx.training.curriculum import Curriculum, ladder


@pytest.mark.parametrize("side, rungs, top, expected", [
    ("red", None, "evader-75", ["passive", "random", "evader-25", "evader-50", "evader-75"]),
    ("blue", None, "vs-sprint", ["vs-random", "vs-pursuer", "vs-sprint"]),
    ("red", ["passive", "evader-95"], None, ["passive", "evader-95"]),
    ("red", ["passive", "evader-90", "evader-95"], "evader-90", ["passive", "evader-90"]),
])
def test_the_rungs_are_the_ladder_or_those_given(side, rungs, top, expected):
    assert ladder(side, rungs, top) == expected


@pytest.mark.parametrize("side, rungs, top, says", [
    ("red", ["vs-pursuer"], None, "blue learns"),
    ("red", ["passive", "passive"], None, "twice"),
    ("red", ["passive", "random"], "evader-95", "not one of the rungs"),
    ("blue", None, "nowhere", "unknown scenario"),
])
def test_rungs_that_cannot_be_climbed_are_refused(side, rungs, top, says):
    with pytest.raises(ValueError, match=says):
        ladder(side, rungs, top)


@pytest.mark.parametrize("rung, share, mix", [
    (0, 0.2, [("a", 100)]),                            # nothing passed: every game on a
    (1, 0.2, [("b", 80), ("a", 20)]),
    (3, 0.2, [("d", 80), ("a", 7), ("b", 7), ("c", 6)]),
    (3, 0.0, [("d", 100)]),
    (3, 0.02, [("d", 98), ("a", 1), ("b", 1)]),        # too few games for every passed rung
])
def test_the_games_go_to_the_current_rung_and_a_share_to_those_passed(rung, share, mix):
    assert Curriculum(list("abcd"), rung, keep_share=share).mix(100) == mix


def test_it_moves_up_once_the_rate_reaches_the_threshold_and_stops_at_the_top():
    c = Curriculum(["a", "b"], promote_at=0.9)
    assert not c.offer(0.89) and c.scenario == "a"
    assert c.offer(0.9) and c.scenario == "b"
    assert not c.offer(1.0) and c.scenario == "b"
    assert Curriculum.of_state(json.loads(json.dumps(c.state()))) == c


def vyx(*words):
    done = subprocess.run([sys.executable, "-m", "vyx", *words], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done


def test_resume_carries_on_from_the_rung_the_run_stood_on(tmp_path):
    pytest.importorskip("ray")
    run = tmp_path / "run"
    tiny = ["--train-batch", "512", "--minibatch", "256", "--epochs", "1",
            "--envs-per-runner", "32", "--eval-every", "1", "--eval-episodes", "5"]
    vyx("train", "--curriculum", "--rungs", "passive", "evader-50", "--iterations", "1",
        *tiny, "--out", str(run))
    record = json.loads((run / "vyx.json").read_text())
    assert record["curriculum"]["rung"] == 0
    record["curriculum"]["rung"] = 1  # as if the first rung had been passed
    (run / "vyx.json").write_text(json.dumps(record))
    done = vyx("train", "--resume", str(run), "--iterations", "1", "--eval-every", "1",
               "--eval-episodes", "5")
    assert "rung 1 evader-50" in done.stdout
    progress = json.loads((run / "progress.json").read_text())
    assert [r["curriculum_scenario"] for r in progress] == ["passive", "evader-50"]
    assert json.loads((run / "vyx.json").read_text())["curriculum"]["rung"] == 1
