"""python -m vyx run on Ctrl-C or SIGTERM: the finished episodes are summarised (and
plotted), status 130 or 143, no traceback. The child sends itself the signal during its
fourth episode, so exactly three episodes have finished whatever the machine's speed."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

INTERRUPT_IN_FOURTH_EPISODE = textwrap.dedent("""
    import os, signal, sys
    import vyx.commands.main as cli
    import vyx.commands.run as run

    real = run.play_episode
    calls = 0

    def play(*args, **kwargs):
        global calls
        calls += 1
        if calls == 4:
            os.kill(os.getpid(), getattr(signal, os.environ["STOP_SIGNAL"]))
        return real(*args, **kwargs)

    run.play_episode = play
    sys.exit(cli.main())
""")


def run_interrupted(*args, signal="SIGINT"):
    return subprocess.run([sys.executable, "-c", INTERRUPT_IN_FOURTH_EPISODE, "run",
                           "--episodes", "1000", "--seed", "20", *args],
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "STOP_SIGNAL": signal})


@pytest.mark.parametrize("signal, status, says", [
    ("SIGINT", 130, "interrupted"),
    ("SIGTERM", 143, "stopped by SIGTERM"),
], ids=["ctrl-c", "sigterm"])
def test_a_stop_keeps_the_finished_episodes_in_the_json_and_the_plot(tmp_path, signal, status,
                                                                     says):
    pytest.importorskip("matplotlib")
    png = tmp_path / "t.png"
    done = run_interrupted("--json", "--plot", str(png), signal=signal)
    assert done.returncode == status
    assert "Traceback" not in done.stderr
    assert done.stderr == f"vyx run: {says} after 3 of 1,000 episodes\n"
    summary = json.loads(done.stdout)
    assert summary["episodes"] == 3 and summary["interrupted"] is True
    assert [e["seed"] for e in summary["per_episode"]] == [20, 21, 22]
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_ctrl_c_prints_the_table_of_the_finished_episodes():
    done = run_interrupted()
    assert done.returncode == 130
    assert "Traceback" not in done.stderr
    assert done.stdout.startswith("red pursuer vs blue passive: 3 episodes, seeds 20 to 22\n")
    assert "(3 of 3;" in done.stdout
