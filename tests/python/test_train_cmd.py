"""python -m vyx train refuses, before Ray starts, what would lose the run at its end: an
--out folder it cannot save to, a checkpoint it would replace unasked, a Ray address that
does not answer. Nothing here trains, so these run without Ray too; tests/python/test_rllib.py
trains."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest


def train(*args):
    """A thousand iterations would outlast the timeout: the error must come first. On a
    timeout the whole session goes, Ray's processes with it."""
    proc = subprocess.Popen([sys.executable, "-m", "vyx", "train", "--iterations", "1000",
                             *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)


def a_file(tmp):
    (tmp / "file").write_text("x")
    return tmp / "file"


def existing_checkpoint(tmp):
    (tmp / "ckpt").mkdir()
    (tmp / "ckpt" / "vyx.json").write_text(json.dumps({"learner": "red"}))
    return tmp / "ckpt"


def other_files(tmp):
    (tmp / "notes").mkdir()
    (tmp / "notes" / "todo.txt").write_text("keep me")
    return tmp / "notes"


@pytest.mark.parametrize("make, says", [
    (a_file, "is a file; name a folder"),
    (lambda tmp: a_file(tmp) / "run", "cannot be created: {tmp}/file is a file"),
    (existing_checkpoint, "holds a checkpoint; pass --overwrite to replace it"),
    (other_files, "holds files that are not a vyx checkpoint"),
], ids=["a-file", "under-a-file", "a-checkpoint", "other-files"])
def test_out_is_refused_before_ray_starts(tmp_path, make, says):
    out = make(tmp_path)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    done = train("--out", str(out))
    assert done.returncode == 2
    assert done.stdout == ""  # not even the line that follows Ray's start
    assert done.stderr == f"vyx train: error: --out {out} " + done.stderr.split(f"{out} ", 1)[1]
    assert done.stderr.count("\n") == 1
    assert says.format(tmp=tmp_path) in done.stderr
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_a_new_out_folder_is_not_left_behind_by_a_refusal(tmp_path):
    out = tmp_path / "a" / "b" / "run"
    done = train("--out", str(out), "--address", "127.0.0.1:1")
    assert done.returncode == 2 and "--address" in done.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("address", ["127.0.0.1:1", "ray://127.0.0.1:1"],
                         ids=["gcs", "ray-client"])
def test_an_address_that_does_not_answer_is_refused_in_one_line(tmp_path, address):
    done = train("--address", address, "--out", str(tmp_path / "run"))
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr == (f"vyx train: error: --address {address}: no Ray cluster answers "
                           "at 127.0.0.1:1 (Connection refused)\n")


class FakeAlgo:
    def save_to_path(self, path):
        (Path(path) / "algorithm_state.pkl").write_bytes(b"new")


@pytest.mark.parametrize("before, overwrite, lands_in_out", [
    (None, False, True),
    ({}, False, True),
    ({"vyx.json": "{}", "old_module.pkl": "old"}, True, True),
    ({"vyx.json": "{}", "old_module.pkl": "old"}, False, False),
    ({"notes.txt": "keep me"}, True, False),
], ids=["new", "empty", "checkpoint-overwritten", "checkpoint-kept", "other-files-kept"])
def test_the_save_replaces_only_what_it_may(tmp_path, before, overwrite, lands_in_out):
    """What --out holds is judged again when the checkpoint is saved, since something may
    have taken it while the training ran: what may not be replaced stays as it was, and
    the checkpoint goes beside it. A checkpoint replaced keeps the files this run did not
    write."""
    from vyx.runs.folder import save as _save

    out = tmp_path / "run"
    if before is not None:
        out.mkdir()
        for name, text in before.items():
            (out / name).write_text(text)
    saved = _save(FakeAlgo(), out, overwrite, {"vyx.json": '{"new": true}'})
    assert (saved == out) == lands_in_out
    kept = set(before or {}) if lands_in_out else set()
    assert sorted(p.name for p in saved.iterdir()) == sorted(
        {"algorithm_state.pkl", "vyx.json"} | kept)
    assert (saved / "vyx.json").read_text() == '{"new": true}'
    if not lands_in_out:
        assert saved.parent == tmp_path and saved.name.startswith("run-")
        assert {p.name: p.read_text() for p in out.iterdir()} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({"run", saved.name})


@pytest.mark.parametrize("runners", [
    {},  # nothing logged yet
    {"vyx_episodes": float("nan"), "vyx_captures": float("nan"),
     "vyx_return_sum": float("nan")},  # logged in earlier iterations, not in this one
], ids=["absent", "nan"])
def test_an_iteration_where_no_episode_ended_counts_none(runners):
    pytest.importorskip("ray")
    from vyx.training.progress import Progress

    record = Progress().add({"env_runners": runners, "num_env_steps_sampled_lifetime": 8192,
                             "time_this_iter_s": 2.0, "training_iteration": 3}, 1.0)
    assert (record["episodes"], record["captures"]) == (0, 0)
    assert record["mean_return"] is None and record["capture_rate"] is None
    assert "capture - of last 0 episodes" in Progress.line(record)
    # Not evaluated on held-out seeds in this iteration: null, and nothing printed for it.
    assert record["eval_capture_rate"] is None and record["eval_episodes"] is None
    assert "held-out" not in Progress.line(record)


def test_init_from_a_file_without_hidden_layers_is_refused_before_ray(tmp_path):
    import numpy as np

    meta = {"format_version": 1, "name": "flat", "side": "red", "description": "",
            "scenario": None, "settings": {}, "env_options": {},
            "training": dict.fromkeys(("command", "env_steps", "iterations", "wall_minutes",
                                       "machine")), "results": []}
    flat = tmp_path / "flat.npz"
    np.savez(flat, w0=np.zeros((12, 3)), b0=np.zeros(3), activation=np.array("tanh"),
             output=np.array("clip_unit_times_cap"), meta=np.array(json.dumps(meta)))
    done = train("--init-from", str(flat), "--out", str(tmp_path / "run"))
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == (f"vyx train: error: --init-from {flat} has no hidden layer, and "
                           "vyx train's networks have at least one: train it afresh, or "
                           "export one that has\n")
    assert not (tmp_path / "run").exists()


# A driver whose join never ends, as one that a cluster answers but never lets in: ray.init
# stands in, blocking in C as Ray's retries do, where Python takes no signal.
STUCK_JOIN = """
import ctypes, sys, threading
import ray
from vyx.training import ray as vray
from vyx.commands.main import main

def stuck(*args, **kwargs):
    print("joining", flush=True)
    ctypes.CDLL(None).pause()  # blocks in C until a signal; this thread takes none

import vyx.commands.eval, vyx.commands.train

ray.init = stuck
for module in (vray, vyx.commands.eval, vyx.commands.train):
    module.probe_address = lambda address, timeout=None: None  # as if the port answered
vray.join_cluster.__defaults__ = (float(sys.argv[1]), False)  # the timeout, verbose
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("command", [["eval", "--episodes", "1"], ["train", "--iterations", "1"]])
@pytest.mark.parametrize("stop, status, says", [
    (None, 2, "error: cannot join the Ray cluster at 127.0.0.1:6379: it answers at its port "
              "but did not let this driver in within 3 s; check that"),
    (signal.SIGTERM, 143, "stopped by SIGTERM while joining the Ray cluster at 127.0.0.1:6379"),
    (signal.SIGINT, 130, "interrupted while joining the Ray cluster at 127.0.0.1:6379"),
], ids=["times-out", "sigterm", "ctrl-c"])
def test_a_join_that_never_ends_gives_up_or_stops_at_once(tmp_path, command, stop, status, says):
    pytest.importorskip("ray")
    timeout = 3 if stop is None else 600
    args = [*command, "--address", "127.0.0.1:6379"]
    if command[0] == "train":
        args += ["--out", str(tmp_path / "run")]
    proc = subprocess.Popen([sys.executable, "-c", STUCK_JOIN, str(timeout), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        assert proc.stdout.readline() == "joining\n"
        if stop is not None:
            proc.send_signal(stop)
        _, stderr = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    assert proc.returncode == status
    assert stderr.count("\n") == 1 and says in stderr, stderr


@pytest.mark.parametrize("hidden, code, says", [
    ("ray", "from vyx.commands.main import main; sys.exit(main(['train']))",
     'vyx train: error: training with Ray RLlib needs ray: run ./dev train in a clone of '
     'vyx, or pip install "vyx[rllib]" (pip install ".[rllib]" from the clone)\n'),
    ("gymnasium", "import vyx.gymnasium_env", 'pip install "vyx[rl]"'),
    ("stable_baselines3", "import vyx.sb3", 'pip install "vyx[sb3]"'),
])
def test_a_missing_stack_is_named_in_one_line_with_its_extra(hidden, code, says):
    done = subprocess.run([sys.executable, "-c", f"import sys; sys.modules[{hidden!r}] = None; "
                           + code], capture_output=True, text=True, timeout=120)
    assert done.returncode != 0 and says in done.stderr
    if hidden == "ray":
        assert done.returncode == 2 and done.stderr == says
