"""Constants and the settings catalogue exported by _vyx_py, checked against the engine."""

import numpy as np
import pytest

import _vyx_py
from _vyx_py import VYXInterface, VYXSettings


def test_constants_come_after_the_classes():
    names = [n for n in vars(_vyx_py) if not n.startswith("_")]
    assert names == ["SatState", "VYXSettings", "VYXInterface", "VYXBatch", "SingleStepResult",
                     "OBS_SIZE", "NUM_AGENTS", "AGENTS", "MU_EARTH", "DEFAULT_SEED", "CATALOGUE"]


def test_sizes_and_names_match_what_the_engine_returns():
    env = VYXInterface()
    env.init()
    assert env.get_obs_size() == _vyx_py.OBS_SIZE
    assert env.get_observations().shape == (_vyx_py.NUM_AGENTS, _vyx_py.OBS_SIZE)
    assert env.get_rewards(np.zeros((2, 3))).shape == (_vyx_py.NUM_AGENTS,)
    assert _vyx_py.AGENTS == ("blue_sat", "red_sat")
    assert set(env.get_sat_states()) == set(_vyx_py.AGENTS)
    batch = _vyx_py.VYXBatch(2, num_threads=1)
    assert batch.reset().shape == (2, _vyx_py.NUM_AGENTS, _vyx_py.OBS_SIZE)


def test_mu_is_the_one_the_orbits_obey():
    # Episodes start on circular orbits (ecc_base 0): |v|^2 |r| = mu for both satellites.
    env = VYXInterface()
    env.init()
    for state in env.get_sat_states().values():
        r = np.linalg.norm(state.r_j2000)
        v = np.linalg.norm(state.v_j2000)
        assert v * v * r == pytest.approx(_vyx_py.MU_EARTH, rel=1e-12)


def test_default_seed_is_the_stores_default():
    assert _vyx_py.DEFAULT_SEED == VYXSettings().get_int("random_seed") == 42
    assert type(_vyx_py.DEFAULT_SEED) is int


def test_catalogue_is_the_stores_catalogue():
    store = VYXSettings()
    keys = [e["key"] for e in _vyx_py.CATALOGUE]
    assert len(keys) == len(set(keys)) == 39
    assert keys[0] == "random_seed" and keys[-1] == "reward_alpha_scale"
    for entry in _vyx_py.CATALOGUE:
        assert set(entry) == {"key", "type", "default", "unit", "meaning", "read_by"}
        read = store.get_int if entry["type"] == "int" else store.get_float
        assert type(entry["default"]) is (int if entry["type"] == "int" else float)
        assert entry["default"] == read(entry["key"]), entry["key"]
        assert entry["meaning"] and isinstance(entry["unit"], str)
        assert isinstance(entry["read_by"], tuple)
        assert set(entry["read_by"]) <= {"construction", "every reset", "rewards",
                                         "environment option"}
    # A real default is the single-precision value, as the store reads it back.
    by_key = {e["key"]: e for e in _vyx_py.CATALOGUE}
    assert by_key["dv_init_red"]["default"] == float(np.float32(0.2)) != 0.2


def _play(key, value):
    """Everything the engine reports over a short game with one key changed: three steps
    from the seeded start, then a start with red inside the capture distance."""
    env = VYXInterface()
    (env.setInt if isinstance(value, int) else env.setFloat)(key, value)
    env.init()
    # Both requests above the default cap of 0.01 km/s, so the caps matter.
    actions = np.array([[0.02, 0.0, 0.0], [0.0, 0.02, 0.0]])
    seen = [env.get_observations()]
    for _ in range(3):
        env.act(actions)
        seen += [env.get_rewards(actions), env.get_observations(),
                 [env.is_terminal(), env.is_truncated()]]
        seen += [[s.dv_remain] for s in env.get_sat_states().values()]
    states = env.get_sat_states()
    states["red_sat"].r_j2000 = states["blue_sat"].r_j2000 + np.array([1.0, 0.0, 0.0])
    env.reset_with_states(states)
    seen.append(env.get_rewards(actions))
    return np.concatenate([np.ravel(a).astype(float) for a in seen])


# Changed values that make a key's effect show within that short game.
_CHANGED = {"ecc_base": 0.01, "terminal_time": 10.0}


@pytest.mark.parametrize("entry", _vyx_py.CATALOGUE, ids=lambda e: e["key"])
def test_keys_have_an_effect_exactly_when_marked_read(entry):
    # The reference tells users which keys they may ignore; hold it to the engine's play.
    key = entry["key"]
    if key == "TA_base":
        pytest.skip("read at every reset, but every episode draws its own true anomaly")
    step = 1 if entry["type"] == "int" else 0.5
    # Away from zero, so that the sign rules of the penalties still hold.
    changed = _CHANGED.get(key, entry["default"] + (-step if entry["default"] < 0 else step))
    baseline = _play("random_seed", _vyx_py.DEFAULT_SEED)
    has_effect = not np.array_equal(_play(key, changed), baseline, equal_nan=True)
    assert has_effect == bool(set(entry["read_by"]) - {"environment option"})
