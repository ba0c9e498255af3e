"""Random input at the boundary: only success or a documented exception, never a crash; the
files vyx is given, damaged at random, are read or refused in one line.

Each property runs in a child interpreter so that a crash fails its test instead of taking
pytest down, and under a timeout so that an episode that never ends fails too.
"""

import json
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _vyx_py

DOCUMENTED = (TypeError, ValueError, RuntimeError, IndexError)
PROBE_SETTINGS = settings(max_examples=300, deadline=None,
                          suppress_health_check=list(HealthCheck))

values = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, 1e-12, 0.01, -0.01, 1e300, -1e300, 1e-320]),
)
dtypes = st.sampled_from(
    [np.float64, np.float32, np.float16, np.int64, np.int8, np.uint16, np.bool_, np.complex128]
)


@st.composite
def arrays(draw):
    a = draw(hnp.arrays(
        dtype=np.float64,
        shape=hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4),
        elements=values,
    ))
    with np.errstate(all="ignore"):
        a = a.astype(draw(dtypes))
    layout = draw(st.sampled_from(["plain", "transposed", "fortran", "strided", "readonly"]))
    if layout == "transposed":
        a = a.T
    elif layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "strided" and a.ndim:
        a = np.repeat(a, 2, axis=0)[::2]
    elif layout == "readonly":
        a = a.copy()
        a.flags.writeable = False
    return a


def new_env():
    env = _vyx_py.VYXInterface()
    env.init()
    return env


@PROBE_SETTINGS
@given(actions=st.lists(arrays(), min_size=1, max_size=40))
def probe_actions(actions):
    env = new_env()
    for a in actions:
        for call in (env.get_rewards, env.act):
            try:
                call(a)
            except DOCUMENTED:
                pass
        env.get_observations()
        env.is_terminal()
        env.is_truncated()


@PROBE_SETTINGS
@given(r=arrays(), v=arrays(), dv=values, alive=st.booleans())
def probe_sat_state(r, v, dv, alive):
    s = _vyx_py.SatState()
    for name, value in (("r_j2000", r), ("v_j2000", v)):
        try:
            setattr(s, name, value)
        except TypeError:
            pass
    s.dv_remain = dv
    s.is_alive = alive
    repr(s)
    env = new_env()
    try:
        env.reset_with_states({"blue_sat": s, "red_sat": s})
    except ValueError as e:  # a state no step can continue from, refused by name
        assert str(e).startswith("blue_sat: "), str(e)
        return
    play_until_done(env, np.full((2, 3), 0.01))


KEYS = [
    "sma_base", "ecc_base", "incl_base", "RA_base", "w_base", "TA_base", "dv_init_red",
    "dv_init_blue", "dv_max_per_step_red", "dv_max_per_step_blue", "capture_distance",
    "timestep", "terminal_time", "sma_perturb_max", "dist_init_offset_min",
    "dist_init_offset_max", "reward_dist_min", "reward_alpha_scale",
]


@PROBE_SETTINGS
@given(changes=st.dictionaries(st.sampled_from(KEYS), values, max_size=6),
       seed=st.integers(-2**31, 2**31 - 1))
def probe_settings(changes, seed):
    env = _vyx_py.VYXInterface()
    env.setInt("random_seed", seed)
    for key, value in changes.items():
        try:
            env.setFloat(key, value)
        except TypeError:  # beyond single precision
            pass
    try:
        env.init()
    except ValueError:
        return
    play_until_done(env, np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]]))


# The real keys in catalogue order (the order validate checks them in).
REAL_KEYS = [row["key"] for row in _vyx_py.CATALOGUE if row["type"] == "float"]
# Texts as a user may write them; those beyond single precision are stored as infinities.
NOT_FINITE = ["nan", "-nan", "inf", "-inf", "infinity", "1e308", "-1e39", "3.5e38"]
setting_texts = st.one_of(
    st.sampled_from(NOT_FINITE),
    st.floats(width=32, allow_nan=False, allow_infinity=False).map(repr),
)


@PROBE_SETTINGS
@given(changes=st.dictionaries(st.sampled_from(REAL_KEYS), setting_texts, max_size=6))
def probe_settings_not_finite(changes):
    """validate names the first real key that is not finite, in catalogue order, before any
    range rule; without one, no message speaks of finiteness."""
    first = next((key for key in REAL_KEYS if changes.get(key) in NOT_FINITE), None)
    s = _vyx_py.VYXSettings()
    for key, text in changes.items():
        s.set_string(key, text)
    try:
        s.validate()
    except ValueError as e:
        if first is None:
            assert "finite" not in str(e), (changes, str(e))
        else:
            assert str(e) == f"VYXSettings: {first} must be finite", (changes, str(e))
    else:
        assert first is None, changes


@PROBE_SETTINGS
@given(actions=st.lists(hnp.arrays(np.float64, 3, elements=values), min_size=1, max_size=30),
       which=st.sampled_from(["gymnasium", "pettingzoo", "vector"]))
def probe_package_actions(actions, which):
    """Any action, finite or not, in the package's environments: a finite one steps, a
    non-finite one is refused with ValueError naming the agent and changes nothing. In the
    vector env a row that restarts its episode this step ignores its action (next-step
    autoreset), so any action goes to the row that restarts."""
    from vyx.gymnasium_env import PursuitEnv
    from vyx.pettingzoo_env import PursuitParallelEnv
    from vyx.vector_env import PursuitVectorEnv

    env = {"gymnasium": PursuitEnv, "pettingzoo": PursuitParallelEnv,
           "vector": lambda: PursuitVectorEnv(2, num_threads=1)}[which]()
    env.reset(seed=0)
    restarting = False  # vector env: row 0, which takes `a`, ended at the previous step
    for a in actions:
        if which == "pettingzoo" and not env.agents:
            env.reset()
        step = {"gymnasium": lambda: env.step(a),
                "pettingzoo": lambda: env.step({"red_sat": a, "blue_sat": a[::-1]}),
                "vector": lambda: env.step(np.stack([a, np.zeros(3)]))}[which]
        before = env.game.time if which != "vector" else None
        if np.all(np.isfinite(a)) or restarting:
            result = step()
            rewards = result[1]
            if isinstance(rewards, dict):
                rewards = list(rewards.values())
            assert np.all(np.isfinite(rewards))
            if which == "vector":
                restarting = not restarting and bool(result[2][0] or result[3][0])
        else:
            with pytest.raises(ValueError, match="red_sat|blue_sat"):
                step()
            if before is not None:
                assert env.game.time == before


# Valid documents of the four files vyx reads, which the file probe damages.
TRAINING = dict.fromkeys(("command", "env_steps", "iterations", "wall_minutes", "machine"))
RECORD = {"iteration": 1, "env_steps": 256, "wall_s": 2.0, "iteration_s": 2.0,
          "sampling_s": 1.5, "learning_s": 0.5, "episodes": 3, "captures": 1,
          "mean_return": -1.0, "capture_rate": 0.3, "eval_episodes": None,
          "eval_capture_rate": None, "eval_mean_return": None, "eval_s": 0.0}
MEMBERS = {side: [{"name": side, "side": side, "kind": "live", "policy": None,
                   "rating": 1000.0, "win_rate": 0.5, "games": 0, "iteration": None},
                  {"name": f"{side}-1", "side": side, "kind": "snapshot",
                   "policy": f"league/{side}-1.npz", "rating": 990.0, "win_rate": 0.4,
                   "games": 20, "iteration": 1}] for side in ("red", "blue")}
DOCUMENTS = {
    "vyx.json": {"modules": {"red": "default_policy"}, "settings": {"timestep": 10},
                 "env_options": {"observe_fuel_time": False}, "learner": "red",
                 "hidden": [16, 16], "seed": 0},
    "progress.json": [RECORD, {**RECORD, "iteration": 2, "env_steps": 512}],
    "league.json": {"members": MEMBERS, "live_share": 0.6, "fixed_share": 0.3,
                    "snapshot_every": 20, "beat_threshold": 0.7, "max_snapshots": 10,
                    "last_snapshot": {"red": 1, "blue": 1}},
    "meta": {"format_version": 1, "name": "p", "side": "red", "description": "",
             "scenario": None, "settings": {"capture_distance": 0.5},
             "env_options": {"fuel_out_ends": True}, "training": TRAINING, "results": []},
}
json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=6)
    | st.sampled_from([10**400, -(10**400), "high", "", "1e400"]),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner,
                                                                max_size=3),
    max_leaves=12)


@st.composite
def damaged(draw, document):
    """`document` with one value somewhere in it replaced, or one key or item dropped."""
    document = json.loads(json.dumps(document))
    if draw(st.booleans()):
        return draw(json_values)
    node = document
    while True:
        keys = list(node) if isinstance(node, dict) else list(range(len(node)))
        if not keys:
            return document
        key = draw(st.sampled_from(keys))
        if isinstance(node[key], (dict, list)) and draw(st.booleans()):
            node = node[key]
            continue
        if draw(st.booleans()):
            del node[key]
        else:
            node[key] = draw(json_values)
        return document


@PROBE_SETTINGS
@given(which=st.sampled_from(sorted(DOCUMENTS)), data=st.data())
def probe_file_readers(which, data):
    """Each reader of a file vyx is given, on a damaged copy of a valid one: it reads the
    file or raises FileFormatError (one line), never anything else."""
    import tempfile
    from pathlib import Path

    from vyx.files import schemas
    from vyx.files.json_limits import FileFormatError

    document = data.draw(damaged(DOCUMENTS[which]))
    text = json.dumps(document, allow_nan=True)
    if data.draw(st.booleans()):  # cut short, or with bytes that are no JSON
        text = text[:data.draw(st.integers(0, len(text)))] + data.draw(st.text(max_size=4))
    try:
        if which == "meta":
            schemas.read_policy_meta(text, "meta")
            return
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / which
            path.write_text(text, encoding="utf-8", errors="surrogatepass")
            {"vyx.json": schemas.read_checkpoint_info, "progress.json": schemas.read_progress,
             "league.json": schemas.read_league}[which](path)
    except FileFormatError as e:
        assert "\n" not in str(e), str(e)


@PROBE_SETTINGS
@given(cut=st.integers(0, 4000), flips=st.lists(st.tuples(st.integers(0, 4000),
                                                           st.integers(0, 255)), max_size=8))
def probe_policy_files(cut, flips):
    """A policy file cut short or with bytes changed: read, or refused with FormatError."""
    import io
    import tempfile
    from pathlib import Path

    import vyx.pretrained

    buffer = io.BytesIO()
    rng = np.random.default_rng(0)
    np.savez_compressed(buffer, w0=rng.normal(size=(12, 8)), b0=np.zeros(8),
                        w1=rng.normal(size=(8, 3)), b1=np.zeros(3), activation=np.array("tanh"),
                        output=np.array("clip_unit_times_cap"),
                        meta=np.array(json.dumps(DOCUMENTS["meta"])))
    data = bytearray(buffer.getvalue())
    for at, value in flips:
        data[at % len(data)] = value
    if cut:
        del data[len(data) - cut % len(data):]
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "p.npz"
        path.write_bytes(bytes(data))
        try:
            vyx.pretrained.read(path)
        except vyx.pretrained.FormatError as e:
            assert "\n" not in str(e), str(e)


def play_until_done(env, actions, limit=2000):
    """Plays until the episode ends; an error of the propagator ends it too."""
    for _ in range(limit):
        try:
            env.act(actions)
        except RuntimeError:
            return
        env.get_rewards(actions)
        env.get_observations()
        if env.is_terminal() or env.is_truncated():
            return


@pytest.mark.parametrize("probe", ["probe_actions", "probe_sat_state", "probe_settings",
                                   "probe_settings_not_finite", "probe_package_actions",
                                   "probe_file_readers", "probe_policy_files"])
def test_random_input_never_crashes(probe):
    done = subprocess.run([sys.executable, __file__, probe], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]


if __name__ == "__main__":
    globals()[sys.argv[1]]()
