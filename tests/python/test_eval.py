"""python -m vyx eval (cells equal to `vyx run`, the Wilson interval, output forms, errors,
workers and Ray), `vyx run --scenario` with the rule for game options, and
`python -m vyx scenarios`."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

from vyx.evaluation.cell_stats import wilson_interval
from vyx.commands.main import main
from vyx.env_options import GAME_OPTIONS
from vyx.players.load import PolicyError
from vyx.scenarios import SCENARIOS

ROOT = pathlib.Path(__file__).resolve().parents[2]
# What a cell and `vyx run --json` both report, and must agree on exactly.
SHARED = ("episodes", "captures", "capture_rate", "mean_return", "mean_return_blue",
          "mean_time_to_capture_s", "mean_fuel_used_km_s", "mean_fuel_used_blue_km_s",
          "settings", "game_options")

POLICIES_MODULE = """
import numpy as np


class Drifter:
    \"\"\"Blue with memory: runs from red's last move, plus noise from its seed.\"\"\"

    def __init__(self, limits):
        self.cap = limits.dv_max
        self.previous = None
        self.rng = np.random.default_rng()

    def reset(self, seed=None):
        self.previous = None
        self.rng = np.random.default_rng(seed)

    def __call__(self, obs):
        rho = np.array(obs[6:9])
        step = np.zeros(3) if self.previous is None else rho - self.previous
        self.previous = rho
        burn = -0.5 * self.cap * step / max(np.linalg.norm(step), 1e-9)
        return burn + self.rng.uniform(-0.3, 0.3, 3) * self.cap


def nan_policy(obs):
    return np.array([0.0, np.nan, 0.0]) if obs[11] > 20.0 or obs[6] > -1e9 else np.zeros(3)


def none_policy(obs):
    return None


def zero_policy(obs):
    return 1 / 0


class Rows:
    \"\"\"A policy over rows that fails.\"\"\"

    def act(self, obs, active=None):
        raise KeyError("row")

    def reset_rows(self, mask, seeds=None):
        pass

    def __call__(self, obs):
        return self.act(obs[None])[0]
"""


@pytest.fixture(scope="module")
def policies_module(tmp_path_factory):
    """An importable module `evalpolicies` of user policies."""
    folder = tmp_path_factory.mktemp("policies")
    (folder / "evalpolicies.py").write_text(POLICIES_MODULE)
    sys.path.insert(0, str(folder))
    yield folder
    sys.path.remove(str(folder))


def vyx(capsys, *args):
    """`python -m vyx ARGS` in this process: (status, stdout, stderr)."""
    try:
        status = main(list(args))
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err


def eval_json(capsys, *args):
    status, out, err = vyx(capsys, "eval", *args, "--json")
    assert status == 0, err
    return json.loads(out)


@pytest.mark.parametrize("red, blue, extra", [
    (["pursuer", "random"], ["passive", "evalpolicies:Drifter"], []),
    (None, None, ["--scenario", "evader-95", "--set", "capture_distance=6"]),
    (None, ["evalpolicies:Drifter"], ["--scenario", "vs-pursuer"]),
    (["random"], None, ["--scenario", "random"]),
], ids=["pairs", "red-scenario", "blue-scenario-with-memory", "random-both-sides"])
def test_every_cell_is_what_vyx_run_gives_for_its_pair(capsys, policies_module, red, blue,
                                                        extra):
    seeds = ["--episodes", "12", "--seed", "4000000"]
    table = eval_json(capsys, *(["--red", *red] if red else []),
                      *(["--blue", *blue] if blue else []), *extra, *seeds, "--jobs", "1")
    expected = len(red or [1]) * len(blue or [1])
    assert len(table["cells"]) == expected
    for cell in table["cells"]:
        status, out, err = vyx(capsys, "run", "--red", cell["red"], "--blue", cell["blue"],
                               *extra, *seeds, "--json")
        assert status == 0, err
        summary = json.loads(out)
        assert {key: cell[key] for key in SHARED} == {key: summary[key] for key in SHARED}


@pytest.mark.parametrize("successes, trials, low, high", [
    (0, 10, 0.0, 0.27753),
    (10, 10, 0.72247, 1.0),
    (5, 10, 0.23659, 0.76341),
    (0, 0, 0.0, 1.0),
])
def test_wilson_interval_matches_known_values(successes, trials, low, high):
    assert wilson_interval(successes, trials) == pytest.approx((low, high), abs=5e-6)


def test_two_workers_give_the_cells_of_one(capsys):
    # Two cells of 100 episodes over two workers: each cell in two runs of 50.
    args = ["--red", "pursuer", "random", "--blue", "evader", "--episodes", "100"]
    one = eval_json(capsys, *args, "--jobs", "1")
    two = eval_json(capsys, *args, "--jobs", "2")
    assert one == two


def test_json_markdown_text_and_plot_show_every_cell(capsys, tmp_path):
    pytest.importorskip("matplotlib")
    args = ["--scenario", "passive", "evader-95", "--red", "pursuer", "random",
            "--episodes", "4", "--jobs", "1"]
    table = eval_json(capsys, *args)
    assert (table["seed"], table["last_seed"], table["episodes"]) == (1_000_000_000,
                                                                      1_000_000_003, 4)
    assert [(c["scenario"], c["red"], c["blue"]) for c in table["cells"]] == [
        ("passive", "pursuer", "passive"), ("passive", "random", "passive"),
        ("evader-95", "pursuer", "evader"), ("evader-95", "random", "evader")]
    for cell in table["cells"]:
        assert cell["capture_rate_low"] <= cell["capture_rate"] <= cell["capture_rate_high"]
        assert cell["game_options"] == {"fuel_out_ends": False, "observe_fuel_time": True}

    status, out, _ = vyx(capsys, "eval", *args, "--markdown")
    lines = out.splitlines()
    assert status == 0 and len(lines) == 2 + 4
    assert {line.count("|") for line in lines} == {11}
    assert lines[2].startswith("| passive | pursuer | passive | 100.0 % (")

    png = tmp_path / "heat.png"
    status, out, _ = vyx(capsys, "eval", *args, "--plot", str(png))
    assert status == 0
    titles = [line for line in out.splitlines() if line.startswith("scenario ")]
    assert [t.split(":")[0] for t in titles] == ["scenario passive", "scenario evader-95"]
    assert "dv_init_blue=0.19, fuel_out_ends=False, observe_fuel_time=True" in titles[1]
    assert out.endswith(f"heatmap saved to {png}\n")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


LONG_NAMES = {
    "red": ["pursuer", "runs/league_from_a_running_blue/checkpoint_000123",
            "my_policies.module:red_policy_with_a_long_name", "x" * 90],
    "blue": ["passive", "pretrained:blue-league-with-a-much-longer-name",
             "runs/blue/checkpoint_000456"],
}


@pytest.mark.parametrize("scenarios", [["passive", "evader-95"], ["passive", "random",
                                                                   "evader-50", "evader"]])
def test_plot_labels_stay_clear_of_the_other_panels(scenarios):
    """Long names are wrapped and the figure made room for them: no text of one panel
    (tick labels, axis labels, title) reaches into another panel, the colour bar or
    another panel's text."""
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from vyx.evaluation.heatmap import LABEL_LINES, LABEL_WIDTH, heatmap_figure

    cells = [{"scenario": s, "red": r, "blue": b, "capture_rate": 0.5}
             for s in scenarios for r in LONG_NAMES["red"] for b in LONG_NAMES["blue"]]
    fig = heatmap_figure(cells, "capture rate")
    try:
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        axes = fig.get_axes()  # the panels, then the colour bar
        assert len(axes) == len(scenarios) + 1
        texts = {ax: [t for t in [*ax.get_xticklabels(), *ax.get_yticklabels(),
                                  ax.xaxis.label, ax.yaxis.label, ax.title] if t.get_text()]
                 for ax in axes[:-1]}
        for ax, own in texts.items():
            for text in own:
                lines = text.get_text().split("\n")
                assert len(lines) <= LABEL_LINES
                assert max(map(len, lines)) <= LABEL_WIDTH + 1  # + an ellipsis
                box = text.get_window_extent(renderer)
                for other in axes:
                    if other is not ax:
                        assert not box.overlaps(other.get_window_extent(renderer)), \
                            (text.get_text(), other.get_title())
                for other_ax, others in texts.items():
                    if other_ax is not ax:
                        assert not any(box.overlaps(t.get_window_extent(renderer))
                                       for t in others), text.get_text()
    finally:
        plt.close(fig)


@pytest.mark.parametrize("args, says", [
    (["--scenario", "nosuch"], "unknown scenario 'nosuch'; the scenarios are passive, "),
    (["--red", "nosuch"], "invalid choice: 'nosuch'"),
    (["--red", "nosuch_module_q:f"], "cannot import 'nosuch_module_q' for 'nosuch_module_q:f'"),
    (["--blue", "evalpolicies:nan_policy"],
     "--blue evalpolicies:nan_policy returned an action that is not finite, [ 0. nan  0.], "
     "in the episode with seed 1000000000"),
    (["--blue", "evalpolicies:none_policy", "--jobs", "2", "--episodes", "40"],
     "--blue evalpolicies:none_policy returned None, not an impulse of 3 numbers in km/s, "
     "in the episode with seed 1000000000"),
    (["--blue", "evalpolicies:zero_policy", "--jobs", "2", "--episodes", "40"],
     "--blue evalpolicies:zero_policy raised ZeroDivisionError: division by zero, in the "
     "episode with seed 1000000000"),
    (["--red", "evalpolicies:Rows", "--episodes", "2"],
     "--red evalpolicies:Rows raised KeyError: 'row', in the episodes with seeds 1000000000 "
     "to 1000000001"),
    (["--episodes", "3000000000"], "--episodes 3,000,000,000 is more than the 1,000,000 a "
                                   "cell plays"),
    (["--set", "timestep_s=3"], "unknown settings key 'timestep_s'"),
    (["--set", "timestep=-1"], "timestep must be > 0"),
    (["--set", "random_seed=3"], "give the first seed with --seed"),
    (["--seed", str(2**32 - 5), "--episodes", "10"], "run past the last seed"),
    (["--jobs", "2", "--address", "127.0.0.1:1"], "not allowed with argument"),
    (["--address", "127.0.0.1:1"], "no Ray cluster answers at 127.0.0.1:1"),
], ids=["scenario", "policy", "import", "not-finite", "none-in-worker",
        "raises-in-worker", "rows-policy-raises", "episodes-beyond-limit", "setting-key",
        "setting-value", "random-seed", "seed-range", "jobs-and-address", "address"])
def test_bad_input_is_one_line_with_status_2(capsys, policies_module, args, says):
    status, out, err = vyx(capsys, "eval", *args)
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and says in err, err


def test_a_raising_policy_shows_its_traceback_with_verbose(capsys, policies_module):
    status, out, err = vyx(capsys, "eval", "--blue", "evalpolicies:zero_policy", "--jobs", "2",
                           "--episodes", "40", "--verbose")
    assert status == 2 and "return 1 / 0" in err and "Traceback" in err
    assert err.splitlines()[-1].startswith("vyx eval: error: --blue evalpolicies:zero_policy "
                                           "raised ZeroDivisionError")


def test_units_are_bounded_and_cover_every_episode_once():
    from vyx.commands.eval import MAX_UNIT_EPISODES, Cell, split

    cells = [Cell(None, "pair a"), Cell(None, "pair b")]
    units = split(cells, 7, 1_000_000, workers=4)
    assert max(u.episodes for u in units) <= MAX_UNIT_EPISODES
    for k in range(2):
        mine = sorted((u.first_seed, u.episodes) for u in units if u.cell == k)
        assert mine[0][0] == 7 and sum(n for _, n in mine) == 1_000_000
        assert all(a + n == b for (a, n), (b, _) in zip(mine, mine[1:]))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("form", [["--json"], []], ids=["json", "text"])
def test_a_full_disk_is_one_line_and_status_1(form):
    with open("/dev/full", "w") as full:
        done = subprocess.run([sys.executable, "-m", "vyx", "eval", "--episodes", "4",
                               "--jobs", "1", *form], stdout=full, stderr=subprocess.PIPE,
                              text=True, timeout=300)
    assert done.returncode == 1
    assert done.stderr == ("vyx eval: error: cannot write the table to standard output: "
                           "No space left on device\n")


RAY_SCRIPT = """
import json, sys
from ray.cluster_utils import Cluster
from vyx.commands.main import main

cluster = Cluster(initialize_head=True, connect=False,
                  head_node_args={"node_ip_address": "127.0.0.1", "num_cpus": 2,
                                  "include_dashboard": False})
try:
    status = main(["eval", *sys.argv[1:], "--address", cluster.address])
finally:
    cluster.shutdown()
sys.exit(status)
"""


def test_cells_played_as_ray_tasks_equal_those_played_here(capsys):
    pytest.importorskip("ray")
    args = ["--red", "pursuer", "random", "--blue", "passive", "--episodes", "60", "--json"]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT / "python"),
                                                         os.environ.get("PYTHONPATH", "")]),
           # ray.init would otherwise swap a loopback address for the machine's own.
           "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0", "OMP_NUM_THREADS": "1"}
    # Its own session, so that a timeout ends the cluster's processes with it.
    process = subprocess.Popen([sys.executable, "-c", RAY_SCRIPT, *args], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    assert process.returncode == 0, err
    assert json.loads(out) == eval_json(capsys, *args[:-1], "--jobs", "1")


def test_run_plays_a_scenario_with_its_opponent_settings_and_game_options(capsys):
    status, out, err = vyx(capsys, "run", "--scenario", "evader-95", "--episodes", "2",
                           "--json")
    assert status == 0, err
    summary = json.loads(out)
    assert (summary["red"], summary["blue"], summary["scenario"]) == ("pursuer", "evader",
                                                                      "evader-95")
    assert summary["settings"] == {"dv_init_blue": pytest.approx(0.19)}
    assert summary["game_options"] == {"fuel_out_ends": False, "observe_fuel_time": True}
    status, out, err = vyx(capsys, "run", "--scenario", "vs-pursuer", "--blue", "evader",
                           "--set", "capture_distance=3", "--episodes", "1", "--seed", "2")
    assert status == 0, err
    assert out.splitlines()[:2] == [
        "red pursuer vs blue evader, scenario vs-pursuer: 1 episode, seed 2",
        "settings: capture_distance=3 (--set)"]


def recorded(red, blue):
    """trained_options for players named "trained-X:..." that record X (a JSON object)."""
    table = {"red": red, "blue": blue}

    def options(name, agent):
        return table["red" if agent == 1 else "blue"] if name.startswith("trained") else None
    return options


@pytest.mark.parametrize("red, blue, scenario, options, hidden", [
    # One trained player's record sets the game; a scripted opponent records nothing.
    ({"fuel_out_ends": False}, None, None,
     {"fuel_out_ends": False, "observe_fuel_time": False}, (False, False)),
    # The scenario's options stand over the records.
    ({"fuel_out_ends": True}, None, "passive",
     {"fuel_out_ends": False, "observe_fuel_time": True}, (False, True)),
    # One trained with the clock turns it on for both; the other sees zeros there.
    ({"observe_fuel_time": True}, {}, None,
     {"fuel_out_ends": True, "observe_fuel_time": True}, (True, False)),
    ({"fuel_out_ends": False}, {"fuel_out_ends": True}, "random",
     {"fuel_out_ends": False, "observe_fuel_time": True}, (True, True)),
], ids=["record", "scenario-over-record", "fuel-time-union", "scenario-settles"])
def test_game_options_follow_records_then_the_scenario(monkeypatch, red, blue, scenario,
                                                        options, hidden):
    import vyx.evaluation.matchup as matchup

    monkeypatch.setattr(matchup, "trained_options", recorded(red, blue))
    got = matchup.resolve_matchup("trained-red:p", "trained-blue:p" if blue is not None
                                  else "passive",
                                  SCENARIOS[scenario] if scenario else None, {})
    assert set(got.options) == set(GAME_OPTIONS)
    assert (got.options, got.hide_fuel_time) == (options, hidden)


def test_players_recording_different_rules_are_refused_unless_a_scenario_settles(
        monkeypatch, capsys):
    import vyx.evaluation.matchup as matchup

    monkeypatch.setattr(matchup, "trained_options",
                        recorded({"fuel_out_ends": False}, {"fuel_out_ends": True}))
    with pytest.raises(PolicyError, match="--red trained-red:p was trained with "
                                          "fuel_out_ends=False and --blue trained-blue:p with "
                                          "fuel_out_ends=True: choose the game with --scenario"):
        matchup.resolve_matchup("trained-red:p", "trained-blue:p", None, {})


def test_scenarios_lists_both_ladders(capsys):
    status, out, _ = vyx(capsys, "scenarios", "--json")
    ladders = json.loads(out)
    assert status == 0 and set(ladders) == {"red", "blue"}
    for side, ladder in ladders.items():
        assert [s["rung"] for s in ladder] == list(range(len(ladder)))
        assert {s["learner"] for s in ladder} == {side}
    assert sum(map(len, ladders.values())) == len(SCENARIOS)

    status, out, _ = vyx(capsys, "scenarios")
    assert status == 0
    assert out.startswith("red learns (")
    assert ("6     evader-95    blue evader   dv_init_blue=0.19, fuel_out_ends=False, "
            "observe_fuel_time=True" in out)
    for scenario in SCENARIOS.values():
        assert f" {scenario.name} " in out and scenario.description in out


@pytest.mark.parametrize("scenario, expected", [
    (None, 0.18),        # without a scenario, the game the player was trained in
    ("evader", 0.2),     # a scenario is a whole game: its defaults, not the record
    ("evader-95", 0.19),
])
def test_a_scenario_replaces_the_settings_trained_players_record(monkeypatch, scenario,
                                                                 expected):
    import vyx.evaluation.matchup as matchup

    monkeypatch.setattr(matchup, "trained_options", recorded({}, None))
    monkeypatch.setattr(matchup, "recorded_game_settings", lambda red, blue, settled: {
        key: value for key, value in {"dv_init_blue": (0.18, red)}.items()
        if key not in settled})
    got = matchup.resolve_matchup("trained-red:p", "evader",
                                  SCENARIOS[scenario] if scenario else None, {})
    assert got.game().params["dv_init_blue"] == pytest.approx(expected)
