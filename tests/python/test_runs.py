"""A run's folder: event files TensorBoard reads, written and read back; the record of where
a run came from; `vyx plot` drawing runs from their event files or progress.json."""

import argparse
import importlib.util
import json
import math
import platform
import shlex
import shutil
import subprocess
import sys

import numpy as np
import pytest
from vyx.commands import plot
from vyx.runs import events as ev
from vyx.runs.provenance import run_record, source_commit

# -- event files ----------------------------------------------------------------------


@pytest.mark.parametrize("data, crc", [
    (b"", 0x00000000),
    (b"123456789", 0xE3069283),
    (bytes(32), 0x8A9136AA),  # RFC 3720, B.4
    (b"\xff" * 32, 0x62A8AB43),
    (bytes(range(32)), 0x46DD794E),
    (bytes(range(31, -1, -1)), 0x113FDB5C),
], ids=["empty", "check", "zeros", "ones", "ascending", "descending"])
def test_crc32c_matches_the_published_vectors(data, crc):
    assert ev.crc32c(data) == crc


def test_masked_crc_and_framing_match_tensorboardx():
    record_writer = pytest.importorskip("tensorboardX.record_writer")
    for data in (b"", b"123456789", bytes(range(256))):
        assert ev.masked_crc32c(data) == record_writer.masked_crc32c(data)
    assert ev.masked_crc32c(b"") == 0xA282EAD8  # CRC 0 masked: the mask's constant


def write(folder, steps, wall_time=1000.0):
    """An event file in folder with {tag: value} at each step of `steps` (a dict)."""
    with ev.EventWriter(folder) as writer:
        for step, values in steps.items():
            writer.scalars(step, values, wall_time=wall_time + step)
    return writer.path


STEPS = {1: {ev.HELD_OUT_RATE: 0.25, ev.KL: math.nan, ev.TIME_ENV_STEPS: 16384},
         2: {ev.HELD_OUT_RATE: None, ev.KL: np.float32(0.5), ev.VALUE_LOSS: 1e40},
         3: {ev.HELD_OUT_RATE: 0.75, ev.POLICY_LOSS: -math.inf, "league/elo/red-1": 1200}}


def test_scalars_read_back_by_tag_with_step_and_wall_time(tmp_path):
    write(tmp_path, STEPS)
    curves = ev.read_scalars(tmp_path)
    assert curves[ev.HELD_OUT_RATE] == [(1, 1001.0, 0.25), (3, 1003.0, 0.75)]  # None: no point
    assert math.isnan(curves[ev.KL][0][2]) and curves[ev.KL][1] == (2, 1002.0, 0.5)
    assert curves[ev.VALUE_LOSS] == [(2, 1002.0, math.inf)]  # beyond float32: its infinity
    assert curves[ev.POLICY_LOSS] == [(3, 1003.0, -math.inf)]
    assert curves["league/elo/red-1"] == [(3, 1003.0, 1200.0)]
    assert curves[ev.TIME_ENV_STEPS] == [(1, 1001.0, 16384.0)]


def test_every_record_is_an_event_protobuf_tensorboardx_parses(tmp_path):
    event_pb2 = pytest.importorskip("tensorboardX.proto.event_pb2")
    events = []
    for data in ev.read_records(write(tmp_path, STEPS)):
        events.append(event_pb2.Event())
        events[-1].ParseFromString(data)
    assert events[0].file_version == ev.FILE_VERSION
    assert [e.step for e in events[1:]] == [1, 2, 3]
    assert [(v.tag, v.simple_value) for v in events[3].summary.value] == [
        (ev.HELD_OUT_RATE, 0.75), (ev.POLICY_LOSS, -math.inf), ("league/elo/red-1", 1200.0)]


def test_files_tensorboardx_writes_read_back(tmp_path):
    tensorboardx = pytest.importorskip("tensorboardX")
    writer = tensorboardx.SummaryWriter(str(tmp_path))
    for step, value in [(4, 0.25), (5, 0.5)]:
        writer.add_scalar("sampled/rate", value, step)
    writer.close()
    assert [(s, v) for s, _, v in ev.read_scalars(tmp_path)["sampled/rate"]] == [
        (4, 0.25), (5, 0.5)]


def test_tensorboard_reads_the_scalars(tmp_path):
    accumulator = pytest.importorskip(
        "tensorboard.backend.event_processing.event_accumulator")
    write(tmp_path, STEPS)
    reader = accumulator.EventAccumulator(str(tmp_path))
    reader.Reload()
    assert [(e.step, e.value) for e in reader.Scalars(ev.HELD_OUT_RATE)] == [(1, 0.25),
                                                                           (3, 0.75)]


def cut_last_bytes(data):
    return data[:-3]


def flip_in_second_event(data):
    at = len(ev.record(ev.encode_event(0.0, file_version=ev.FILE_VERSION))) + 20
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


@pytest.mark.parametrize("damage, steps", [
    (cut_last_bytes, [1, 2]),  # a crash while writing the last event
    (flip_in_second_event, []),  # a damaged record ends the file
], ids=["cut short", "corrupted"])
def test_reading_stops_at_a_damaged_record_keeping_what_came_before(tmp_path, damage, steps):
    path = write(tmp_path, {step: {"x": float(step)} for step in (1, 2, 3)})
    path.write_bytes(damage(path.read_bytes()))
    assert [s for s, _, _ in ev.read_scalars(tmp_path).get("x", [])] == steps


def test_a_resumed_run_replaces_the_steps_it_goes_back_over(tmp_path):
    write(tmp_path, {step: {"x": 1.0} for step in (1, 2, 3, 4)}, wall_time=1000.0)
    write(tmp_path, {step: {"x": 2.0} for step in (3, 4, 5)}, wall_time=2000.0)
    assert [(s, v) for s, _, v in ev.read_scalars(tmp_path)["x"]] == [
        (1, 1.0), (2, 1.0), (3, 2.0), (4, 2.0), (5, 2.0)]


def test_a_value_that_is_no_number_is_refused_by_its_tag(tmp_path):
    with ev.EventWriter(tmp_path) as writer, pytest.raises(TypeError, match="learner/kl"):
        writer.scalars(1, {"learner/kl": "high"})


# -- provenance ------------------------------------------------------------------------


def test_run_record_holds_the_command_versions_and_machine():
    import _vyx_py

    record = run_record(["train", "--out", "my runs/a", "--set", "timestep=5"])
    assert record["command"] == ["python", "-m", "vyx", "train", "--out", "my runs/a",
                                 "--set", "timestep=5"]
    assert shlex.split(record["command_line"]) == record["command"]
    assert record["vyx"]["version"] == _vyx_py.__version__
    assert set(record["vyx"]) == {"version", "commit", "dirty"}
    assert record["versions"]["python"] == platform.python_version()
    assert record["versions"]["numpy"] == np.__version__
    assert {"torch", "ray", "gymnasium"} <= set(record["versions"])
    assert record["cpu_count"] >= 1 and record["platform"]
    json.dumps(record)  # it goes into vyx.json as it is


def test_run_record_imports_neither_torch_nor_ray():
    code = ("import sys; from vyx.runs.provenance import run_record; run_record([]); "
            "print(sorted({'torch', 'ray'} & set(sys.modules)))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True, timeout=60)
    assert done.stdout.strip() == "[]"


@pytest.fixture
def checkout(tmp_path):
    """A git repository holding python/vyx/a.py, committed."""
    if shutil.which("git") is None:
        pytest.skip("needs git")
    package = tmp_path / "python" / "vyx"
    package.mkdir(parents=True)
    (package / "a.py").write_text("x = 1\n")

    def git(*args):
        subprocess.run(["git", "-C", str(tmp_path), "-c", "user.name=t", "-c",
                        "user.email=t@t", *args], check=True, capture_output=True)

    git("init", "-q")
    git("add", ".")
    git("commit", "-q", "-m", "a")
    return tmp_path


@pytest.mark.parametrize("where, change, known, dirty", [
    ("python/vyx", None, True, False),
    ("python/vyx", "x = 2\n", True, True),
    ("python", None, False, None),  # not the package folder of a checkout: no commit
], ids=["clean checkout", "changed checkout", "elsewhere in a repository"])
def test_the_commit_of_a_checkout_and_whether_it_changed(checkout, where, change, known,
                                                         dirty):
    if change is not None:
        (checkout / "python" / "vyx" / "a.py").write_text(change)
    found = source_commit(checkout / where)
    assert (found["commit"] is not None and len(found["commit"]) == 40) == known
    assert found["dirty"] is dirty


def test_without_git_there_is_no_commit_and_no_failure(checkout, monkeypatch):
    monkeypatch.setenv("PATH", str(checkout))
    assert source_commit(checkout / "python" / "vyx") == {"commit": None, "dirty": None}


# -- vyx plot --------------------------------------------------------------------------

needs_matplotlib = pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None,
                                      reason="needs matplotlib")


def events_run(folder):
    """A run of five iterations with every statistic, as the training loop writes it."""
    folder.mkdir()
    (folder / "vyx.json").write_text(json.dumps({
        "learner": "red", "opponent": "passive", "scenario": "evader-95", "seed": 3,
        "provenance": {"command_line": "python -m vyx train --scenario evader-95 --seed 3"}}))
    with ev.EventWriter(folder) as writer:
        for i in range(1, 6):
            writer.scalars(i, {ev.TIME_ENV_STEPS: 16384 * i, ev.TIME_SECONDS: 30.0 * i,
                               ev.HELD_OUT_RATE: 0.15 * i, ev.HELD_OUT_LOW: 0.15 * i - 0.1,
                               ev.HELD_OUT_HIGH: 0.15 * i + 0.05, ev.SAMPLED_RATE: 0.1 * i,
                               ev.POLICY_LOSS: -0.01 * i, ev.VALUE_LOSS: 2.0 / i,
                               ev.ENTROPY: 4.0 - 0.1 * i, ev.KL: 0.01, ev.ACTION_STD: 1.0,
                               ev.EXPLAINED_VARIANCE: 0.1 * i, ev.STEPS_PER_S: 3000.0,
                               "league/elo/red": 1000.0 + i})
    return folder


def progress_run(folder):
    """A run with progress.json alone, evaluated every other iteration."""
    folder.mkdir()
    records = [{"iteration": i, "env_steps": 8192 * i, "wall_s": 20.0 * i,
                "episodes": 40, "captures": 4 * i, "capture_rate": 0.1 * i,
                "mean_return": -10.0 + i, "steps_per_s": 2500.0,
                "eval_episodes": 100 if i % 2 == 0 else None,
                "eval_capture_rate": 0.1 * i if i % 2 == 0 else None}
               for i in range(1, 7)]
    (folder / "progress.json").write_text(json.dumps(records))
    return folder


def arguments(*argv):
    parser = argparse.ArgumentParser()
    plot.add_arguments(parser)
    return parser.parse_args([str(a) for a in argv])


@needs_matplotlib
def test_plot_draws_runs_from_events_and_from_progress(tmp_path, capsys):
    runs = [events_run(tmp_path / "a"), progress_run(tmp_path / "b")]
    out = tmp_path / "curves.png"
    assert plot.run(arguments(*runs, "-o", out)) == 0
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "2 runs drawn" in capsys.readouterr().out

    fig = plot.draw([plot.load_run(r) for r in runs])
    titles = {ax.get_title() for ax in fig.axes}
    assert {"policy loss", "value loss", "entropy", "KL divergence", "action spread (std)",
            "explained variance", "env steps per second", "sampled return",
            "league/elo/red"} <= titles
    (legend,) = fig.legends
    labels = [t.get_text() for t in legend.get_texts()]
    assert "red learns, against passive, scenario evader-95, seed 3" in labels[0]
    assert "python -m vyx train --scenario evader-95 --seed 3" in labels[0]
    assert labels[1] == str(runs[1])


@needs_matplotlib
def test_plot_makes_the_folder_of_its_picture_and_takes_a_run_without_its_record(tmp_path):
    run_ = events_run(tmp_path / "a")
    (run_ / "vyx.json").write_text("{")  # the folder's name labels it instead
    out = tmp_path / "plots" / "curves.svg"
    assert plot.run(arguments(run_, "-o", out)) == 0
    assert out.read_text().lstrip().startswith("<?xml")


def test_progress_records_give_held_out_rates_with_their_interval():
    curves = plot.curves_from_progress([
        {"iteration": 4, "env_steps": 100, "eval_capture_rate": 0.5, "eval_episodes": 100,
         "learner/kl": 0.02},
        {"iteration": 5, "env_steps": 200, "eval_capture_rate": None, "eval_episodes": None}])
    (point,) = curves[ev.HELD_OUT_RATE]
    assert point[0] == 4 and point[2] == 0.5
    low, high = curves[ev.HELD_OUT_LOW][0][2], curves[ev.HELD_OUT_HIGH][0][2]
    assert low == pytest.approx(0.4038, abs=1e-4) and high == pytest.approx(0.5962, abs=1e-4)
    assert [(s, v) for s, _, v in curves["learner/kl"]] == [(4, 0.02)]  # a tag, as it is
    assert [p[2] for p in curves[ev.TIME_ENV_STEPS]] == [100, 200]


def empty_folder(folder):
    folder.mkdir()
    return folder


def broken_progress(folder):
    (empty_folder(folder) / "progress.json").write_text("[1,")
    return folder


@pytest.mark.parametrize("make, out, status, message", [
    (lambda folder: folder, "c.png", 2, "no such folder"),
    (empty_folder, "c.png", 2, "holds no curves"),
    (broken_progress, "c.png", 2, "progress.json is not JSON"),
    (events_run, "c.txt", 2, "has .txt; use one of"),
    (events_run, "run/vyx.json/c.png", 1, "cannot write"),
], ids=["missing folder", "no curves", "broken progress", "unknown format", "unwritable"])
@needs_matplotlib
def test_plot_refuses_in_one_line(tmp_path, capsys, make, out, status, message):
    assert plot.run(arguments(make(tmp_path / "run"), "-o", tmp_path / out)) == status
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("vyx plot: error: ") and message in err
    assert not (tmp_path / out).exists()


def test_plot_without_matplotlib_says_what_to_install(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.backends.backend_agg", None)
    assert plot.run(arguments(events_run(tmp_path / "run"))) == 2
    assert capsys.readouterr().err == ("vyx plot: error: plotting needs matplotlib: "
                                       "pip install matplotlib\n")
