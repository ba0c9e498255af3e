"""The vyx package around _vyx_py: imports, type information, settings by name, episode starts."""

import ast
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _vyx_py
import vyx
from vyx.game import Game, SettingsError, apply_settings, engine_seed

OPTIONAL = ("gymnasium", "pettingzoo", "matplotlib")


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)


def test_reexports_the_extension_and_its_version():
    assert vyx.VYXInterface is _vyx_py.VYXInterface
    assert vyx.SatState is _vyx_py.SatState
    assert vyx.VYXSettings is _vyx_py.VYXSettings
    assert vyx.__version__ == _vyx_py.__version__ == "0.1.0"


def test_imports_and_plays_without_the_optional_packages():
    blocked = "; ".join(f"sys.modules[{m!r}] = None" for m in OPTIONAL)
    done = run_python(
        f"import sys; {blocked}\n"
        "import vyx, vyx.policies, vyx.game\n"
        "g = vyx.Game()\n"
        "r = vyx.game.play_episode(g, vyx.policies.make_policy('pursuer', g, vyx.RED),"
        " vyx.policies.make_policy('passive', g, vyx.BLUE), seed=1)\n"
        "print(r.captured)\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True"


def test_stub_and_marker_are_installed_for_type_checkers():
    stub = pathlib.Path(_vyx_py.__file__).with_name("_vyx_py.pyi")
    # The same stub as a stub package, where mypy looks for a single-file module's types.
    assert (stub.parent / "_vyx_py-stubs" / "__init__.pyi").read_text() == stub.read_text()
    tree = ast.parse(stub.read_text())
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    assert set(classes) == {"SatState", "VYXSettings", "VYXInterface", "VYXBatch",
                            "SingleStepResult"}
    methods = {n.name for n in classes["VYXInterface"].body if isinstance(n, ast.FunctionDef)}
    assert {"init", "act", "get_rewards", "get_observations", "reset_with_states",
            "setInt", "getFloat"} <= methods
    assert any(isinstance(n, ast.AnnAssign) and n.target.id == "__version__" for n in tree.body)
    assert pathlib.Path(vyx.__file__).with_name("py.typed").is_file()


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"no_such_key": 1}, "unknown settings key 'no_such_key'"),
        ({"timestep": "abc"}, "timestep takes a number"),
        ({"timestep": float("nan")}, "timestep must be a finite"),
        ({"timestep": True}, "timestep takes a number"),
        ({"random_seed": 1.5}, "random_seed takes an integer"),
        ({"random_seed": 2**31}, "random_seed must fit in 32 bits"),
        ({"timestep": -1.0}, "VYXSettings: timestep must be > 0"),
    ],
    ids=["unknown", "text", "nan", "bool", "fraction", "int-range", "validation"],
)
def test_bad_settings_are_refused_with_their_reason(settings, message):
    with pytest.raises(SettingsError, match=message):
        Game(settings)


def test_settings_are_written_with_their_catalogue_type():
    engine = vyx.VYXInterface()
    apply_settings(engine, {"random_seed": "123456789", "timestep": "2.5", "capture_distance": 1})
    # An integer key written as a float would keep only 6 significant digits.
    assert engine.getInt("random_seed") == 123456789
    assert engine.getFloat("timestep") == 2.5
    assert engine.getFloat("capture_distance") == 1.0


def test_seeds_are_taken_modulo_2_to_the_32():
    assert engine_seed(7) == 7
    assert engine_seed(2**32 - 1) == -1
    a, b = Game(), Game()
    np.testing.assert_array_equal(a.reset(seed=5), b.reset(seed=5 + 2**32))


def test_first_reset_gives_the_first_episode_of_the_settings_seed():
    engine = vyx.VYXInterface()
    engine.setInt("random_seed", 9)
    engine.init()
    np.testing.assert_array_equal(Game({"random_seed": 9}).reset(), engine.get_observations())
    engine.reset()
    game = Game({"random_seed": 9})
    game.reset()
    np.testing.assert_array_equal(game.reset(), engine.get_observations())


def test_settings_option_applies_until_a_reset_without_it():
    game = Game()
    base = game.reset(seed=3)
    close = {"capture_distance": 2.0, "sma_perturb_max": 0.001, "dist_init_offset_max": 2.0}
    game.reset(options={"settings": close})
    assert game.capture_distance == 2.0
    assert 3.0 - 0.01 < game.separation < 4.0 + 0.01  # capture distance + offset, km
    game.reset(options={"settings": close})
    assert game.capture_distance == 2.0
    np.testing.assert_array_equal(game.reset(), base)  # back to seed 3's first episode
    assert game.capture_distance == 5.0


def test_states_option_sets_given_agents_and_draws_the_others():
    game = Game()
    start = game.reset(seed=4)
    blue = game.sat_states()["blue_sat"]
    red_r = blue.r_j2000 + np.array([1.0, 0.0, 0.0])
    obs = game.reset(seed=4, options={"states": {
        "red_sat": {"r_j2000": red_r, "v_j2000": blue.v_j2000, "dv_remain": 0.1}}})
    np.testing.assert_array_equal(obs[0, :6], start[0, :6])
    np.testing.assert_array_equal(obs[1, :3], red_r)
    assert game.fuel_left[1] == 0.1
    assert game.separation == pytest.approx(1.0)
    with pytest.raises(ValueError, match="unknown agents"):
        game.reset(options={"states": {"green_sat": blue}})


def test_refused_settings_option_is_refused_every_time_and_keeps_the_game():
    game = Game()
    first = game.reset(seed=6)
    for _ in range(2):  # a second try must not find the bad settings already "applied"
        with pytest.raises(SettingsError, match="timestep must be > 0"):
            game.reset(seed=7, options={"settings": {"timestep": -1.0}})
    assert game.seed == 6 and game.timestep == 10.0
    np.testing.assert_array_equal(game.reset(seed=6), first)
