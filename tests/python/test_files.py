"""Files vyx is given, damaged: each refused in one line naming the file and the field,
exit status 2, before anything starts (no episode played, Ray not started), with nothing
lost. Tables by the file they damage: a policy file (.npz), a checkpoint folder's
vyx.json, progress.json and league.json, and RLlib's module pickles."""

import io
import json
import pickle
import shutil
import zipfile
from pathlib import Path

import numpy as np
import pytest

import vyx.pretrained
from vyx.commands.main import main
from vyx.files.json_limits import FileFormatError, loads, nesting_depth
from vyx.pretrained import FormatError
from vyx.runs import folder as run_folder

RNG = np.random.default_rng(3)
MODULES = Path("learner_group") / "learner" / "rl_module"


def meta(**changes):
    return {"format_version": 1, "name": "p", "side": "red", "description": "a test",
            "scenario": None, "settings": {}, "env_options": {},
            "training": dict.fromkeys(("command", "env_steps", "iterations", "wall_minutes",
                                       "machine")),
            "results": [], **changes}


def policy(path, hidden=(5,), meta_text=None, side="red", **extra):
    """A valid policy file of the given hidden layers, with its meta's text or `extra`
    arrays in place of its own."""
    sizes = (12, *hidden, 3)
    arrays = {}
    for i, (a, b) in enumerate(zip(sizes, sizes[1:])):
        arrays[f"w{i}"], arrays[f"b{i}"] = RNG.normal(size=(a, b)), RNG.normal(size=b)
    arrays.update(activation=np.array("tanh"), output=np.array("clip_unit_times_cap"),
                  meta=np.array(meta_text or json.dumps(meta(side=side))))
    arrays.update(extra)
    np.savez(path, **arrays)
    return path


def headers_only(path, members):
    """An .npz whose members declare (shape, dtype) in their headers and hold no data: what
    a small file may claim."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, (shape, dtype) in members.items():
            header = io.BytesIO()
            np.lib.format.write_array_header_1_0(header, {
                "descr": np.lib.format.dtype_to_descr(np.dtype(dtype)),
                "fortran_order": False, "shape": shape})
            archive.writestr(f"{name}.npy", header.getvalue())
    return path


def texts():
    return {"activation": ((), "<U4"), "output": ((), "<U19"), "meta": ((), "<U300")}


def with_meta(text):
    return lambda p: policy(p, meta_text=text)


# A policy file's damage, and what the one line says.
POLICY_FILES = [
    ("layer-of-50-GiB", lambda p: headers_only(p, {
        "w0": ((12, 600_000_000), "<f8"), "b0": ((600_000_000,), "<f8"),
        "w1": ((600_000_000, 3), "<f8"), "b1": ((3,), "<f8"), **texts()}),
     "has shape (12, 600000000); a layer has at most 4096 units"),
    ("too-many-parameters", lambda p: headers_only(p, {
        "w0": ((12, 4096), "<f8"), "b0": ((4096,), "<f8"), "w1": ((4096, 4096), "<f8"),
        "b1": ((4096,), "<f8"), "w2": ((4096, 4096), "<f8"), "b2": ((4096,), "<f8"),
        "w3": ((4096, 3), "<f8"), "b3": ((3,), "<f8"), **texts()}),
     "a policy holds at most 16,777,216"),
    ("17-hidden-layers", lambda p: policy(p, hidden=(4,) * 17), "at most 16 hidden layers"),
    ("huge-meta-text", lambda p: headers_only(p, {
        "w0": ((12, 3), "<f8"), "b0": ((3,), "<f8"), **texts(),
        "meta": ((), "<U5000000")}), "meta holds 20,000,000 bytes of text"),
    ("pickled-meta", lambda p: policy(p, meta=np.array([{"a": 1}], dtype=object)),
     "meta is an array of Python objects"),
    ("meta-nested-100000-deep", with_meta("[" * 100_000 + "]" * 100_000),
     "nests 100000 levels deep; vyx reads at most 64"),
    ("setting-1e400", with_meta(json.dumps(meta(settings={"capture_distance": 7}))
                                .replace("7", "1e400")),
     "settings.capture_distance is Infinity: a setting must be a finite number"),
    ("setting-huge-integer", with_meta(json.dumps(meta(settings={"timestep": 10 ** 400}))),
     "settings.timestep is 1000"),
    *[(f"env-option-{name}", with_meta(json.dumps(meta(env_options={"fuel_out_ends": value}))),
       f"env_options.fuel_out_ends is {json.dumps(value)}: it takes true or false")
      for name, value in (("text", "no"), ("number", 1), ("list", [False]))],
]


@pytest.mark.parametrize("make, says", [c[1:] for c in POLICY_FILES],
                         ids=[c[0] for c in POLICY_FILES])
def test_damaged_policy_files_are_refused_in_one_line(tmp_path, capsys, make, says):
    path = make(tmp_path / "p.npz")
    with pytest.raises(FormatError) as caught:
        vyx.pretrained.read(path)
    assert says in str(caught.value) and "\n" not in str(caught.value)
    assert str(path) in str(caught.value)
    with pytest.raises(SystemExit) as status:
        main(["run", "--red", str(path), "--episodes", "1"])
    err = capsys.readouterr().err
    assert status.value.code == 2 and err.count("\n") == 1 and says in err


@pytest.mark.parametrize("command", [
    ["run", "--red", "FILE", "--episodes", "1"],
    ["eval", "--red", "FILE", "--episodes", "1", "--jobs", "1"],
    ["train", "--learner", "blue", "--opponent", "FILE", "--iterations", "1"],
    ["train", "--init-from", "FILE", "--iterations", "1"],
], ids=["run", "eval", "train-opponent", "train-init-from"])
def test_a_file_declaring_a_huge_layer_is_refused_by_every_entry_point(tmp_path, capsys,
                                                                       monkeypatch, command):
    path = POLICY_FILES[0][1](tmp_path / "big.npz")
    if command[0] == "train":
        pytest.importorskip("ray.rllib")
        from vyx.training import session

        monkeypatch.setattr(session, "start_ray", _no_ray)
    with pytest.raises(SystemExit) as status:
        main([str(path) if word == "FILE" else word for word in command])
    err = capsys.readouterr().err
    assert status.value.code == 2 and err.count("\n") == 1 and "4096 units" in err


def test_a_file_declaring_a_huge_layer_is_refused_by_the_environments(tmp_path):
    from vyx.gymnasium_env import PursuitEnv

    path = POLICY_FILES[0][1](tmp_path / "big.npz")
    with pytest.raises(ValueError, match="4096 units"):
        PursuitEnv(blue=str(path))


def _no_ray(args):
    raise AssertionError("Ray would start")


# -- a checkpoint folder -------------------------------------------------------------

def record(iteration):
    return {"iteration": iteration, "env_steps": 256 * iteration, "wall_s": 2.0 * iteration,
            "iteration_s": 2.0, "sampling_s": 1.5, "learning_s": 0.5, "episodes": 3,
            "captures": 1, "mean_return": -1.0, "capture_rate": 1 / 3, "eval_episodes": None,
            "eval_capture_rate": None, "eval_mean_return": None, "eval_s": 0.0}


def league_state():
    def member(name, side, kind, policy=None, iteration=None):
        return {"name": name, "side": side, "kind": kind, "policy": policy, "rating": 1000.0,
                "win_rate": 0.5, "games": 0, "iteration": iteration}

    return {"members": {
        "red": [member("red", "red", "live"), member("red:pursuer", "red", "fixed", "pursuer"),
                member("red-1", "red", "snapshot", "league/red-1.npz", 1)],
        "blue": [member("blue", "blue", "live"),
                 member("blue:passive", "blue", "fixed", "passive"),
                 member("blue-1", "blue", "snapshot", "league/blue-1.npz", 1)]},
        "live_share": 0.6, "fixed_share": 0.3, "snapshot_every": 20, "beat_threshold": 0.7,
        "max_snapshots": 10, "last_snapshot": {"red": 1, "blue": 1}}


@pytest.fixture
def league_folder(tmp_path):
    """What `vyx train --learner both` leaves after two iterations, as far as vyx reads it
    before Ray starts: vyx.json, progress.json, league.json with its snapshots, and RLlib's
    pickles (stand-ins, whole)."""
    folder = tmp_path / "run"
    modules = {"red": "red_policy", "blue": "blue_policy"}
    for module_id in modules.values():
        (folder / MODULES / module_id).mkdir(parents=True)
        (folder / MODULES / module_id / "module_state.pkl").write_bytes(
            pickle.dumps({"weights": list(range(100))}))
    (folder / "algorithm_state.pkl").write_bytes(pickle.dumps({"iteration": 2}))
    info = {"learner": "both", "opponent": None, "scenario": None, "zero_sum": True,
            "self_play": "league", "settings": {}, "env_options": {}, "seed": 0,
            "modules": modules, "hidden": [5]}
    (folder / "vyx.json").write_text(json.dumps(info))
    (folder / "progress.json").write_text(json.dumps([record(1), record(2)]))
    (folder / "league.json").write_text(json.dumps(league_state()))
    (folder / "league").mkdir()
    for side in ("red", "blue"):
        policy(folder / "league" / f"{side}-1.npz", side=side)
    return folder


def edit_json(name, change):
    def damage(folder):
        data = json.loads((folder / name).read_text())
        change(data)
        (folder / name).write_text(json.dumps(data))
    return damage


def _set(path, value):
    def change(data):
        *parents, last = path
        for key in parents:
            data = data[key]
        if value is KeyError:
            del data[last]
        else:
            data[last] = value
    return change


def _truncate(path):
    def damage(folder):
        data = (folder / path).read_bytes()
        (folder / path).write_bytes(data[:len(data) // 2])
    return damage


RED_MODULE = MODULES / "red_policy" / "module_state.pkl"
# Damage to a league run's folder, and what `--resume` says of it.
RESUME_DAMAGE = [
    ("league-json-deleted", lambda f: (f / "league.json").unlink(),
     "trained a league but holds no league.json"),
    ("league-rating-text", edit_json("league.json", _set(["members", "red", 1, "rating"],
                                                         "high")),
     'league.json: members.red[1].rating is "high": Input should be a valid number'),
    ("league-win-rate-nan", edit_json("league.json", _set(["members", "blue", 2, "win_rate"],
                                                          float("nan"))),
     "league.json: members.blue[2].win_rate is NaN: a finite number is needed"),
    ("league-kind-unknown", edit_json("league.json", _set(["members", "blue", 1, "kind"],
                                                          "ghost")),
     'members.blue[1].kind is "ghost"'),
    ("league-fixed-policy-unknown", edit_json("league.json", _set(
        ["members", "red", 1, "policy"], "nosuch")),
     "league.json: members.red[1].policy is 'nosuch'"),
    ("league-snapshot-missing", lambda f: (f / "league" / "red-1.npz").unlink(),
     "members.red[2].policy"),
    ("league-snapshot-name-leads-out", edit_json("league.json", _set(
        ["members", "red", 2, "name"], "../../x")),
     "a snapshot is named SIDE-ITERATION"),
    ("league-nested-deep", lambda f: (f / "league.json").write_text("[" * 100_000),
     "league.json nests 100000 levels deep"),
    ("progress-deleted", lambda f: (f / "progress.json").unlink(), "has no progress.json"),
    ("progress-earlier-record", edit_json("progress.json", _set([0, "wall_s"], KeyError)),
     "progress.json: [0].wall_s is missing"),
    ("progress-nan", edit_json("progress.json", _set([0, "iteration_s"], float("nan"))),
     "progress.json: [0].iteration_s is NaN"),
    ("progress-out-of-order", edit_json("progress.json", _set([1, "iteration"], 7)),
     "record 1 is of iteration 7, not 2"),
    ("module-truncated", _truncate(RED_MODULE), "module_state.pkl: it is not a whole pickle"),
    ("module-deleted", lambda f: shutil.rmtree(f / MODULES / "blue_policy"),
     "module_state.pkl: it is missing"),
    ("algorithm-state-truncated", _truncate("algorithm_state.pkl"), "algorithm_state.pkl"),
    ("vyx-json-setting-1e400", lambda f: (f / "vyx.json").write_text(
        (f / "vyx.json").read_text().replace('"settings": {}',
                                             '"settings": {"timestep": 1e400}')),
     "vyx.json: settings.timestep is Infinity"),
    ("vyx-json-option-text", edit_json("vyx.json", _set(["env_options", "observe_fuel_time"],
                                                        "no")),
     'vyx.json: env_options.observe_fuel_time is "no": it takes true or false'),
]


def contents(folder):
    return {p.relative_to(folder): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file()}


@pytest.mark.parametrize("damage, says", [c[1:] for c in RESUME_DAMAGE],
                         ids=[c[0] for c in RESUME_DAMAGE])
def test_resume_refuses_a_damaged_folder_before_ray_and_leaves_it_alone(
        league_folder, capsys, monkeypatch, damage, says):
    pytest.importorskip("ray.rllib")
    from vyx.training import session

    monkeypatch.setattr(session, "start_ray", _no_ray)
    damage(league_folder)
    before = contents(league_folder)
    with pytest.raises(SystemExit) as status:
        main(["train", "--resume", str(league_folder), "--iterations", "1"])
    err = capsys.readouterr().err
    assert status.value.code == 2, err
    assert err.count("\n") == 1 and says in err, err
    assert contents(league_folder) == before


@pytest.mark.parametrize("text, says", [
    ('{"modules": {"red": "default_policy"}, "settings": {"timestep": 1e400}, '
     '"env_options": {}}', "settings.timestep is Infinity"),
    ('{"modules": {"red": "default_policy"}, "settings": {}, '
     '"env_options": {"fuel_out_ends": [false]}}', "env_options.fuel_out_ends is [false]"),
    ('{"modules": {"green": "x"}, "settings": {}, "env_options": {}}', "modules.green"),
    ("{" * 100_000, "nests 100000 levels deep"),
    ('{"modules": {"red": "default_policy"}, "settings": {}, "env_options": {}, '
     '"curriculum": {"rungs": ["vs-passive"], "rung": 4, "promote_at": 0.9, '
     '"keep_share": 0.2}}', "rung 4 is beyond the 1 rungs"),
], ids=["setting-1e400", "option-list", "side", "nested-deep", "curriculum-rung"])
def test_a_damaged_vyx_json_is_refused_when_played(tmp_path, capsys, text, says):
    (tmp_path / "vyx.json").write_text(text)
    with pytest.raises(SystemExit) as status:
        main(["run", "--red", str(tmp_path), "--episodes", "1"])
    err = capsys.readouterr().err
    assert status.value.code == 2 and err.count("\n") == 1 and says in err, err


class _Algo:
    def save_to_path(self, path):
        (Path(path) / "algorithm_state.pkl").write_bytes(pickle.dumps("new"))


def test_a_save_replaces_the_runs_own_files_and_keeps_the_others(league_folder):
    (league_folder / "notes.txt").write_text("mine")
    written = {"vyx.json": "{}\n"}

    def league(staging):
        (staging / "league").mkdir()
        (staging / "league" / "red-5.npz").write_bytes(b"new snapshot")

    out = run_folder.save(_Algo(), league_folder, True, written, [league])
    assert out == league_folder
    assert (out / "vyx.json").read_text() == "{}\n"
    assert pickle.loads((out / "algorithm_state.pkl").read_bytes()) == "new"
    assert (out / "notes.txt").read_text() == "mine"
    assert sorted(p.name for p in (out / "league").iterdir()) == [
        "blue-1.npz", "red-1.npz", "red-5.npz"]
    assert not list(out.parent.glob(".run.*"))


# -- the bounded JSON reader ---------------------------------------------------------

@pytest.mark.parametrize("text, depth", [
    ("1", 0), ("[]", 1), ('{"a": [1, {"b": "[[[{{"}]}', 3), (r'["\"[", ["\\"]]', 2),
], ids=["bare", "empty", "strings-hold-brackets", "escaped-quotes"])
def test_nesting_depth_counts_brackets_outside_strings(text, depth):
    assert nesting_depth(text) == depth


def test_json_beyond_the_size_cap_is_refused_before_parsing():
    with pytest.raises(FileFormatError, match="at most 10"):
        loads("[" + "1," * 10 + "1]", "x.json", max_bytes=10)
