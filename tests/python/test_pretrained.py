"""Exported policies: the .npz format and its refusals, NetworkPolicy, pretrained:NAME and
exported files in `vyx run` (without torch or Ray), `vyx pretrained`, and `vyx export` of a
real checkpoint acting as the checkpoint does."""

import json
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vyx.pretrained
from vyx.commands.main import main
from vyx.game import BLUE, RED, Game
from vyx.players.load import PolicyError, load_policy
from vyx.policies import Limits
from vyx.pretrained import FormatError, Network, NetworkPolicy, write_file

RNG = np.random.default_rng(7)
W0, B0 = RNG.normal(size=(12, 5)), RNG.normal(size=5)
W1, B1 = RNG.normal(size=(5, 3)), RNG.normal(size=3)
SCALE = np.array([7000.0] * 3 + [7.5] * 3 + [10.0] * 3 + [0.01] * 3)


def meta(**changes):
    return {"format_version": 1, "name": "chaser", "side": "red", "description": "a test",
            "scenario": None, "settings": {"capture_distance": 0.5},
            "env_options": {"action_units": "unit", "normalize_observations": True,
                            "terminal_penalties": False},
            "training": {"command": "python -m vyx train", "env_steps": 1000, "iterations": 2,
                         "wall_minutes": 0.5, "machine": None},
            "results": [], **changes}


def arrays(**changes):
    """The arrays of a valid file, with `changes` (None drops a key)."""
    base = {"w0": W0, "b0": B0, "w1": W1, "b1": B1, "activation": np.array("tanh"),
            "output": np.array("clip_unit_times_cap"), "obs_scale": SCALE,
            "meta": np.array(json.dumps(meta()))}
    base.update(changes)
    return {k: v for k, v in base.items() if v is not None}


def save(path, **changes):
    np.savez(path, **arrays(**changes))
    return path


@pytest.fixture
def shipped(tmp_path, monkeypatch):
    """A shipped folder holding a red and a blue policy."""
    folder = tmp_path / "shipped"
    folder.mkdir()
    save(folder / "chaser.npz")
    save(folder / "runner.npz", meta=np.array(json.dumps(meta(
        name="runner", side="blue", scenario="head-on",
        results=[{"opponent": "pursuer", "capture_rate": 0.25, "episodes": 100}]))))
    monkeypatch.setattr(vyx.pretrained, "SHIPPED_DIR", folder)
    return folder


def test_network_policy_acts_row_wise_in_km_s(tmp_path):
    policy = vyx.pretrained.read(save(tmp_path / "p.npz"), Limits(dv_max=0.02))
    rows = RNG.normal(size=(6, 12)) * SCALE
    expected = np.clip(np.tanh(rows / SCALE @ W0 + B0) @ W1 + B1, -1, 1) * 0.02
    assert np.allclose(policy.act(rows), expected, rtol=1e-12)
    assert np.allclose([policy(row) for row in rows], expected, rtol=1e-12)
    active = np.array([True, False] * 3)
    assert np.array_equal(policy.act(rows, active)[~active], np.zeros((3, 3)))
    policy.reset(seed=3)
    policy.reset_rows(active, [1] * 6)  # stateless: no effect
    assert np.array_equal(policy.act(rows), policy.act(rows))
    assert (policy.side, policy.settings, policy.env_options["action_units"]) == \
        ("red", {"capture_distance": 0.5}, "unit")
    # Without limits: the catalogue's cap of the side.
    assert vyx.pretrained.read(tmp_path / "p.npz").cap == pytest.approx(0.01)


@pytest.mark.parametrize("width", [300, 1100], ids=["rows-in-chunks", "input-by-input"])
def test_a_wide_network_plays_many_rows_in_memory_of_rows_times_width(width):
    import tracemalloc

    weights = (RNG.normal(size=(12, width)) / 4, RNG.normal(size=(width, width)) / width ** 0.5,
               RNG.normal(size=(width, 3)) / width ** 0.5)
    biases = (RNG.normal(size=width), RNG.normal(size=width), RNG.normal(size=3))
    policy = NetworkPolicy(Network(weights, biases, "tanh", None), meta(), 0.01)
    rows = RNG.normal(size=(100, 12))
    tracemalloc.start()
    try:
        many = policy.act(rows)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # All products at once would take rows x width x width numbers (1 GB at 1100 wide); a
    # few rows' products at a time take a fixed budget.
    from vyx.pretrained.network_file import PRODUCT_BUDGET

    assert peak < 16 * rows.nbytes / 12 * width + 2 * 8 * PRODUCT_BUDGET, peak
    assert np.array_equal(many[:3], policy.act(rows[:3]))
    assert np.array_equal(many[7], policy(rows[7]))


@pytest.mark.parametrize("changes", [
    {"env_options": {"action_units": "unit", "a_later_option": [1, 2]}},
    {"obs_scale": None},
    {"extra_field": "kept"},
], ids=["unknown-env-option", "raw-rows", "extra-meta-key"])
def test_files_with_what_later_versions_may_add_still_load(tmp_path, changes):
    m = meta(**{k: v for k, v in changes.items() if k != "obs_scale"})
    path = save(tmp_path / "p.npz", meta=np.array(json.dumps(m)),
                **{k: v for k, v in changes.items() if k == "obs_scale"})
    policy = vyx.pretrained.read(path)
    assert policy.meta == m
    assert (policy.network.obs_scale is None) == ("obs_scale" in changes)


BAD_FILES = [
    ("no-meta", {"meta": None}, "lacks meta"),
    ("unknown-key", {"w_extra": W0}, "unknown keys w_extra"),
    ("gap-in-layers", {"w1": None, "b1": None, "w2": W1, "b2": B1}, "lacks b1, w1"),
    ("no-chain", {"w1": RNG.normal(size=(4, 3))}, "layer 1 has w1 (4, 3)"),
    ("not-3-outputs", {"w1": RNG.normal(size=(5, 4)), "b1": B1[:1].repeat(4)},
     "gives 4 outputs"),
    ("nan", {"w0": np.where(W0 > 1, np.nan, W0)}, "w0 holds numbers that are not finite"),
    ("inf-bias", {"b0": np.full(5, np.inf)}, "b0 holds numbers that are not finite"),
    ("integers", {"w0": np.ones((12, 5), dtype=np.int64)}, "w0 has dtype int64"),
    ("mixed-precision", {"w0": W0.astype(np.float32)}, "mix float32 and float64"),
    ("activation", {"activation": np.array("sigmoid")}, "activation 'sigmoid' is none of"),
    ("activation-not-text", {"activation": np.array([1.0])}, "'activation' is an array"),
    ("output", {"output": np.array("raw")}, "output 'raw' is none of"),
    ("scale-shape", {"obs_scale": SCALE[:11]}, "obs_scale is not 12 positive"),
    ("scale-zero", {"obs_scale": SCALE * 0}, "obs_scale is not 12 positive"),
    ("meta-not-json", {"meta": np.array("{oops")}, "meta is not JSON"),
    ("version", {"meta": np.array(json.dumps(meta(format_version=2)))},
     "has format_version 2; this vyx reads version 1"),
    ("side", {"meta": np.array(json.dumps(meta(side="green")))}, "meta: side is \"green\""),
    ("name", {"meta": np.array(json.dumps(meta(name="a b")))},
     "meta: name is \"a b\": a name is letters"),
    ("no-results", {"meta": np.array(json.dumps({**meta(), "results": None}))},
     "meta: results is null"),
    ("training", {"meta": np.array(json.dumps(meta(training={})))},
     "meta: training.command is missing"),
    ("pickle", {"meta": np.array([{"a": 1}], dtype=object)}, "array of Python objects"),
]


@pytest.mark.parametrize("changes, says", [c[1:] for c in BAD_FILES],
                         ids=[c[0] for c in BAD_FILES])
def test_malformed_files_are_refused_in_one_line(tmp_path, capsys, changes, says):
    path = save(tmp_path / "p.npz", **changes)
    with pytest.raises(FormatError) as caught:
        vyx.pretrained.read(path)
    assert says in str(caught.value) and "\n" not in str(caught.value)
    with pytest.raises(SystemExit) as status:
        main(["run", "--red", str(path), "--episodes", "1"])
    assert status.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and says in err and err.startswith("vyx run: error: ")


@pytest.mark.parametrize("content, says", [
    (b"not a zip", "is not an .npz file of arrays"),
    (None, "holds one array (.npy)"),
], ids=["text", "npy"])
def test_files_that_are_not_npz_archives_are_refused(tmp_path, content, says):
    path = tmp_path / "p.npz"
    if content is None:
        with open(path, "wb") as f:
            np.save(f, W0)
    else:
        path.write_bytes(content)
    with pytest.raises(FormatError, match=r"p\.npz") as caught:
        vyx.pretrained.read(path)
    assert says in str(caught.value)


def test_writing_keeps_an_existing_file_and_leaves_nothing_beside(tmp_path):
    policy = vyx.pretrained.read(save(tmp_path / "p.npz"))
    out = tmp_path / "out.npz"
    write_file(out, policy.network, policy.meta)
    with pytest.raises(FileExistsError):
        write_file(out, Network((W0, W1), (B0, B1), "relu", None), policy.meta)
    assert vyx.pretrained.read(out).network.activation == "tanh"
    write_file(out, Network((W0, W1), (B0, B1), "relu", None), policy.meta, overwrite=True)
    assert vyx.pretrained.read(out).network.activation == "relu"
    with pytest.raises(FormatError, match="format_version 9"):
        write_file(out, policy.network, meta(format_version=9), overwrite=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.npz", "p.npz"]


def test_pretrained_names_pick_their_side_and_unknown_ones_list_the_shipped(shipped):
    assert isinstance(load_policy("pretrained:chaser", Game(), RED), NetworkPolicy)
    assert load_policy("pretrained:runner", Game(), BLUE).side == "blue"
    for name, agent, says in [
        ("pretrained:chaser", BLUE, "pretrained:chaser plays red, not blue"),
        ("pretrained:runner", RED, "pretrained:runner plays blue, not red"),
        (str(shipped / "chaser.npz"), BLUE, f"{shipped / 'chaser.npz'} plays red, not blue"),
        ("pretrained:nope", RED,
         "no pretrained policy 'nope'; the pretrained policies: chaser, runner"),
    ]:
        with pytest.raises(PolicyError) as caught:
            load_policy(name, Game(), agent)
        assert str(caught.value) == says


def test_the_policy_caps_its_side_in_the_game_it_plays(shipped):
    game = Game({"dv_max_per_step_blue": 0.004})
    assert load_policy("pretrained:runner", game, BLUE).cap == pytest.approx(0.004)


def test_listing_with_none_shipped(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(vyx.pretrained, "SHIPPED_DIR", tmp_path)
    assert vyx.pretrained.available() == []
    assert main(["pretrained"]) == 0
    assert capsys.readouterr().out == "no pretrained policies ship in this build\n"
    assert main(["pretrained", "--json"]) == 0
    assert json.loads(capsys.readouterr().out) == []


def test_listing_names_side_scenario_budget_and_results(shipped, capsys):
    assert main(["pretrained"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split() == ["name", "side", "scenario", "training"]
    assert lines[1].split() == ["pretrained:chaser", "red", "default", "1,000", "env",
                                "steps,", "2", "iterations,", "0.5", "min"]
    assert lines[2] == "  no results recorded"
    assert lines[3].split()[:3] == ["pretrained:runner", "blue", "head-on"]
    assert lines[4] == "  other results: opponent=pursuer, capture_rate=0.25, episodes=100"
    assert main(["pretrained", "--json"]) == 0
    listed = json.loads(capsys.readouterr().out)
    assert [m["name"] for m in listed] == ["chaser", "runner"]
    assert listed[1]["results"][0]["capture_rate"] == 0.25


def cell(scenario, opponent, captures, episodes=200, seeds_from=1_000_000_000):
    return {"scenario": scenario, "opponent": opponent, "episodes": episodes,
            "captures": captures, "capture_rate": captures / episodes,
            "seeds_from": seeds_from}


@pytest.mark.parametrize("results, groups", [
    ([cell(None, "passive", 188), cell("passive", "passive", 193)],
     {"in the game it was trained in": ["passive 94.0 % (89.8-96.5)"],
      "under the scenarios' rules": ["passive 96.5 % (93.0-98.3)"]}),
    # A rate of 0 or of all episodes keeps its one-sided interval.
    ([cell(None, "evader", 0), cell("evader-90", "evader", 200)],
     {"in the game it was trained in": ["evader 0.0 % (0.0-1.9)"],
      "under the scenarios' rules": ["evader-90 100.0 % (98.1-100.0)"]}),
    # Results that are not cells are listed as they are.
    ([{"scenario": "evader-95", "capture_rate": 0.975}, {"opponent": "pursuer"},
      {**cell(None, "passive", 3), "captures": 300}],
     {"other results": ["evader-95 97.5 %", "opponent=pursuer",
                        "scenario=null, opponent=passive, episodes=200, captures=300, "
                        "capture_rate=0.015, seeds_from=1000000000"]}),
], ids=["own-game-and-scenario", "bounds", "not-cells"])
def test_results_are_grouped_by_the_rules_they_were_measured_under(results, groups):
    from vyx.commands.pretrained import grouped

    assert {k: v for k, v in grouped(results, common=True).items() if v} == groups


@pytest.mark.parametrize("changes, text", [
    ({"scenario": "evader-90", "settings": {"dv_init_blue": 0.18}}, "scenario evader-90"),
    ({"env_options": {"fuel_out_ends": True, "observe_fuel_time": False}},
     "no scenario, the engine's rules"),
    ({"settings": {"capture_distance": 2.5},
      "env_options": {"fuel_out_ends": False, "normalize_observations": False}},
     "no scenario, capture_distance=2.5, fuel_out_ends=false"),
], ids=["scenario", "engine-rules", "changed-game"])
def test_the_game_a_policy_was_trained_in(changes, text):
    from vyx.commands.pretrained import trained_in

    assert trained_in(meta(**{"settings": {}, "env_options": {}, **changes})) == text


def test_results_on_other_seeds_say_which():
    from vyx.commands.pretrained import render_lines

    metas = [meta(results=[cell(None, "passive", 10, episodes=20, seeds_from=5),
                           cell("passive", "passive", 200)])]
    text = render_lines(metas)
    assert "passive 50.0 % (29.9-70.1) [20 episodes from seed 5]" in text
    assert "passive 100.0 % (98.1-100.0) [200 episodes from seed 1,000,000,000]" in text


DOC = Path(__file__).resolve().parents[2] / "docs" / "pretrained.md"


def test_the_docs_table_is_the_shipped_metadata():
    from vyx.commands.pretrained import MARKDOWN_BEGIN, MARKDOWN_END, render_markdown

    text = DOC.read_text()
    shown = text[text.index(MARKDOWN_BEGIN):text.index(MARKDOWN_END) + len(MARKDOWN_END)]
    assert shown + "\n" == render_markdown(vyx.pretrained.available()), (
        "docs/pretrained.md is out of date; paste the output of "
        "python -m vyx pretrained --markdown between its markers")


def eval_json(*args):
    done = subprocess.run([sys.executable, "-m", "vyx", "eval", *args, "--json",
                           "--no-progress", "--jobs", "1"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)["cells"]


@pytest.mark.parametrize("name", vyx.pretrained.names())
def test_recorded_rates_are_what_eval_gives(name):
    """Each shipped policy's recorded cells, played again by `vyx eval` with its name."""
    from vyx.commands.pretrained import measured

    policy = vyx.pretrained.load(name)
    mine, other = policy.side, "blue" if policy.side == "red" else "red"
    recorded = [r for r in policy.meta["results"] if measured(r)]
    assert recorded and len({(r["episodes"], r["seeds_from"]) for r in recorded}) == 1
    run = ["--episodes", str(recorded[0]["episodes"]), "--seed",
           str(recorded[0]["seeds_from"]), f"--{mine}", f"pretrained:{name}"]
    own = [r["opponent"] for r in recorded if r["scenario"] is None]
    scenarios = [r["scenario"] for r in recorded if r["scenario"] is not None]
    cells = (eval_json(*run, f"--{other}", *own) if own else []) + \
        (eval_json(*run, "--scenario", *scenarios) if scenarios else [])
    keys = ("scenario", "settings", "game_options", "episodes", "captures")
    assert [{"opponent": c[other], **{k: c[k] for k in keys}} for c in cells] == \
        [{"opponent": r["opponent"], **{k: r[k] for k in keys}} for r in recorded]


NO_TORCH = """
import sys
sys.modules["torch"] = None
sys.modules["ray"] = None
from pathlib import Path
import vyx.pretrained
vyx.pretrained.SHIPPED_DIR = Path(sys.argv.pop(1))
from vyx.commands.main import main
code = main()
assert not any(sys.modules.get(m) for m in ("torch", "ray"))
sys.exit(code)
"""


def vyx_without_torch(shipped, *args):
    return subprocess.run([sys.executable, "-c", NO_TORCH, str(shipped), *args],
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("red, blue", [
    ("pretrained:chaser", "pretrained:runner"),
    ("{shipped}/chaser.npz", "evader"),
], ids=["by-name", "by-path"])
def test_pretrained_policies_play_run_without_torch_or_ray(shipped, red, blue):
    red = red.format(shipped=shipped)
    done = vyx_without_torch(shipped, "run", "--red", red, "--blue", blue,
                             "--episodes", "2", "--json")
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    assert summary["red"] == red and summary["episodes"] == 2
    # The game it was trained on: the settings its metadata records.
    assert summary["settings"] == {"capture_distance": 0.5}
    assert 0 < summary["mean_fuel_used_km_s"]


def test_wrong_side_in_run_is_one_line(shipped):
    done = vyx_without_torch(shipped, "run", "--blue", "pretrained:chaser", "--episodes", "1")
    assert (done.returncode, done.stderr) == (
        2, "vyx run: error: pretrained:chaser plays red, not blue\n")


def test_export_without_torch_says_what_it_needs(tmp_path):
    (tmp_path / "vyx.json").write_text(json.dumps(
        {"modules": {"red": "default_policy"}, "settings": {}, "env_options": {}}))
    code = ("import sys; sys.modules['torch'] = None; from vyx.commands.main import main; "
            "sys.exit(main())")
    done = subprocess.run([sys.executable, "-c", code, "export", str(tmp_path),
                           str(tmp_path / "x.npz")], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 2 and done.stderr.count("\n") == 1
    assert done.stderr.startswith("vyx export: error: reading a checkpoint needs torch and "
                                  "ray[rllib]")
    assert not (tmp_path / "x.npz").exists()


# -- vyx export of a real checkpoint ------------------------------------------------------

TINY = ["--train-batch", "256", "--minibatch", "128", "--epochs", "1", "--hidden", "16", "8"]


def vyx_cmd(*args, timeout=600):
    return subprocess.run([sys.executable, "-m", "vyx", *args], capture_output=True,
                          text=True, timeout=timeout)


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    """A one-iteration `vyx train` of red against a passive blue, in the game with a
    capture distance of 2 km."""
    pytest.importorskip("ray.rllib")
    pytest.importorskip("torch")
    out = tmp_path_factory.mktemp("train") / "red"
    done = vyx_cmd("train", "--iterations", "1", "--env-runners", "0", "--envs-per-runner",
                   "2", "--seed", "3", "--set", "capture_distance=2", "--out", str(out), *TINY)
    assert done.returncode == 0, done.stderr
    return out


@pytest.fixture(scope="module")
def exported(checkpoint, tmp_path_factory):
    out = tmp_path_factory.mktemp("export") / "tiny-red.npz"
    done = vyx_cmd("export", str(checkpoint), str(out), "--description", "one iteration")
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"exported red's policy of {checkpoint} to {out} "
                           "(pretrained name 'tiny-red')\n")
    assert sorted(p.name for p in out.parent.iterdir()) == ["tiny-red.npz"]
    return out


def observations():
    """Rows the checkpoint meets in play, and rows far from any it trained on."""
    game = Game({"capture_distance": 2})
    game.reset(seed=11)
    rows = []
    for _ in range(8):
        rows.append(game.obs[RED].copy())
        game.act(None, np.array([0.003, -0.004, 0.001]))
    rng = np.random.default_rng(1)
    far = rows[0] + rng.normal(size=(8, 12)) * np.abs(rows[0]) * 0.5
    return np.vstack([rows, far, np.zeros((1, 12))])


def test_the_export_acts_as_the_checkpoint(checkpoint, exported):
    from vyx.players.load import CheckpointPolicy

    game = Game({"capture_distance": 2})
    player = CheckpointPolicy(checkpoint, game, RED)
    policy = load_policy(str(exported), game, RED)
    rows = observations()
    expected = np.array([player(row) for row in rows])
    assert np.allclose(policy.act(rows), expected, rtol=1e-5, atol=1e-9)
    assert np.allclose([policy(row) for row in rows], expected, rtol=1e-5, atol=1e-9)
    info = json.loads((checkpoint / "vyx.json").read_text())
    m = policy.meta
    assert (m["name"], m["side"], m["description"], m["scenario"]) == \
        ("tiny-red", "red", "one iteration", None)
    assert m["settings"] == info["settings"] == {"capture_distance": "2"}
    assert m["env_options"] == info["env_options"]
    assert (m["training"]["env_steps"], m["training"]["iterations"]) == (256, 1)
    assert m["training"]["wall_minutes"] > 0
    # A command that trains the same game again: every option that made the run.
    words = shlex.split(m["training"]["command"])
    assert words[:6] == ["python", "-m", "vyx", "train", "--learner", "red"]
    for flag, value in [("--seed", "3"), ("--set", "capture_distance=2"), ("--iterations", "1"),
                        ("--train-batch", "256"), ("--minibatch", "128"), ("--epochs", "1")]:
        assert words[words.index(flag) + 1] == value
    assert words[words.index("--hidden") + 1:][:2] == ["16", "8"]
    assert [w.shape for w in policy.network.weights] == [(12, 16), (16, 8), (8, 3)]


def self_play_copy(checkpoint, tmp_path):
    """The checkpoint as though both sides learned, the one module playing both."""
    both = tmp_path / "both"
    shutil.copytree(checkpoint, both)
    info = json.loads((both / "vyx.json").read_text())
    info["modules"] = {"red": "default_policy", "blue": "default_policy"}
    (both / "vyx.json").write_text(json.dumps(info))
    return both


@pytest.mark.parametrize("args, says", [
    (["{ckpt}", "{tmp}/x.npz", "--side", "blue"], "trained red, not blue"),
    (["{both}", "{tmp}/x.npz"], "trained red and blue: choose one with --side"),
    (["{tmp}", "{tmp}/x.npz"], "is not a checkpoint of `vyx train`: it has no vyx.json"),
    (["{ckpt}", "{tmp}/x.zip"], "does not end in .npz"),
    (["{ckpt}", "{tmp}/taken.npz"], "taken.npz exists; pass --overwrite to replace it"),
    (["{ckpt}", "{tmp}/nowhere/x.npz"], "nowhere is not a folder"),
    (["{ckpt}", "{tmp}/x.npz", "--name", "a/b"], "name 'a/b': a name is letters"),
], ids=["other-side", "self-play-needs-side", "not-a-checkpoint", "not-npz", "exists",
        "no-folder", "bad-name"])
def test_export_refusals_are_one_line_and_write_nothing(checkpoint, tmp_path, capsys, args,
                                                        says):
    both = self_play_copy(checkpoint, tmp_path)
    (tmp_path / "taken.npz").write_bytes(b"keep")
    before = sorted(p.name for p in tmp_path.iterdir())
    argv = [a.format(ckpt=checkpoint, both=both, tmp=tmp_path) for a in args]
    with pytest.raises(SystemExit) as status:
        main(["export", *argv])
    err = capsys.readouterr().err
    assert status.value.code == 2 and err.count("\n") == 1 and says in err, err
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "taken.npz").read_bytes() == b"keep"


def test_a_self_play_checkpoint_exports_the_side_asked_for(checkpoint, tmp_path):
    from vyx.commands.export import export_checkpoint

    both = self_play_copy(checkpoint, tmp_path)
    (tmp_path / "blue.npz").write_bytes(b"old")
    meta = export_checkpoint(both, tmp_path / "blue.npz", side="blue", overwrite=True)
    assert meta["side"] == "blue" and meta["name"] == "blue"
    assert load_policy(str(tmp_path / "blue.npz"), Game(), BLUE).side == "blue"


def test_an_export_that_would_not_act_as_the_checkpoint_is_not_written(checkpoint, tmp_path,
                                                                       monkeypatch):
    import vyx.commands.export as export

    real = export.actor_network

    def off_by_a_little(module, scale):
        network = real(module, scale)
        biases = (*network.biases[:-1], network.biases[-1] + np.float32(1e-3))
        return Network(network.weights, biases, network.activation, network.obs_scale)

    monkeypatch.setattr(export, "actor_network", off_by_a_little)
    with pytest.raises(export.ExportError, match="does not reproduce the checkpoint's actor"):
        export.export_checkpoint(checkpoint, tmp_path / "x.npz")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", vyx.pretrained.names())
def test_every_shipped_policy_plays_its_scenario_without_torch_or_ray(name):
    """What ships in the package: each plays the game its metadata names, on numpy alone."""
    policy = vyx.pretrained.load(name)
    side = "--red" if policy.side == "red" else "--blue"
    scenario = ["--scenario", policy.meta["scenario"]] if policy.meta["scenario"] else []
    done = vyx_without_torch(vyx.pretrained.SHIPPED_DIR, "run", side, f"pretrained:{name}",
                             *scenario, "--episodes", "2", "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["episodes"] == 2
    assert policy.meta["training"]["command"] and policy.meta["results"]
