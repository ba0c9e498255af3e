"""VYXInterface from Python: array checks, copies, state dictionaries, settings sharing."""

import gc
import re

import numpy as np
import pytest

from _vyx_py import SatState, VYXInterface, VYXSettings

SHAPE = "Expected actions array with shape (num_agents, 3)."
COUNT = "agents_actions.size() != num_agents"


@pytest.fixture
def env():
    e = VYXInterface()
    e.init()
    return e


def states_equal(a, b):
    return (
        np.array_equal(a.r_j2000, b.r_j2000)
        and np.array_equal(a.v_j2000, b.v_j2000)
        and a.dv_remain == b.dv_remain
        and a.is_alive == b.is_alive
    )


def test_settings_shared_with_get_settings():
    e = VYXInterface()
    st = e.get_settings()
    assert isinstance(st, VYXSettings)
    assert e.getInt("random_seed") == st.get_int("random_seed") == 42
    e.setInt("random_seed", 7)
    assert st.get_int("random_seed") == 7
    st.set_int("random_seed", 9)
    assert e.getInt(key="random_seed", strict=False) == 9
    with pytest.raises(TypeError):
        e.setInt(key="random_seed", value=7)  # positional only


def test_settings_store_outlives_its_interface():
    st = VYXInterface().get_settings()
    gc.collect()
    st.set_float("timestep", 2.0)
    assert st.get_float("timestep") == 2.0


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.reset(),
        lambda e: e.act(np.zeros((2, 3))),
        lambda e: e.get_rewards(np.zeros((2, 3))),
        lambda e: e.get_observations(),
        lambda e: e.is_terminal(),
        lambda e: e.is_truncated(),
        lambda e: e.is_captured(),
        lambda e: e.get_obs_size(),
        lambda e: e.get_current_time(),
        lambda e: e.get_sat_states(),
        lambda e: e.reset_with_states({}),
    ],
)
def test_episode_operations_before_init_raise(call):
    with pytest.raises(RuntimeError, match="init"):
        call(VYXInterface())


def test_failed_init_raises_value_error_and_keeps_environment(env):
    before = env.get_sat_states()
    env.setFloat("timestep", -1.0)
    with pytest.raises(ValueError, match=r"^VYXSettings: timestep must be > 0$"):
        env.init()
    after = env.get_sat_states()
    assert all(states_equal(before[k], after[k]) for k in before)


def test_observations_are_fresh_c_arrays(env):
    assert env.get_obs_size() == 12
    obs = env.get_observations()
    assert obs.shape == (2, 12) and obs.dtype == np.float64
    assert obs.flags.c_contiguous and obs.flags.writeable
    obs[:] = 0.0
    again = env.get_observations()
    assert not np.array_equal(again, obs)
    np.testing.assert_array_equal(again[:, 10:], 0.0)


def test_rewards_shape_and_checks(env):
    r = env.get_rewards(np.zeros((2, 3)))
    assert r.shape == (2,) and r.dtype == np.float64 and r[0] == 0.0
    assert r.flags.c_contiguous and r.flags.writeable
    with pytest.raises(RuntimeError, match=r"^Expected a numpy array with two dimensions\.$"):
        env.get_rewards(np.zeros(6))
    with pytest.raises(RuntimeError) as e:
        env.get_rewards(np.zeros((2, 2)))
    assert str(e.value) == SHAPE
    with pytest.raises(ValueError, match=re.escape(COUNT)):
        env.get_rewards(np.zeros((1, 3)))


@pytest.mark.parametrize(
    "actions, error, message",
    [
        (np.zeros(6), RuntimeError, SHAPE),
        (np.zeros((2, 2)), RuntimeError, SHAPE),
        (np.zeros((2, 3, 1)), RuntimeError, SHAPE),
        (np.zeros((3, 3)), ValueError, COUNT),
        (np.zeros((0, 3)), ValueError, COUNT),
        ([[0.0] * 3] * 2, TypeError, None),
        (None, TypeError, None),
        (np.zeros((2, 3), dtype=np.complex128), TypeError, None),
    ],
    ids=["1d", "2-cols", "3d", "3-rows", "0-rows", "list", "none", "complex"],
)
def test_act_refusals_change_nothing(env, actions, error, message):
    before = env.get_observations()
    with pytest.raises(error) as e:
        env.act(actions)
    if message is not None:
        assert str(e.value) == message
    np.testing.assert_array_equal(env.get_observations(), before)
    assert env.get_current_time() == 0.0


def layouts():
    base = np.array([[0.001, -0.002, 0.003], [0.004, 0.005, -0.006]])
    readonly = base.copy()
    readonly.flags.writeable = False
    padded = np.zeros((4, 6))
    padded[1:3, 1:4] = base
    return {
        "c": base,
        "fortran": np.asfortranarray(base),
        "transposed": np.ascontiguousarray(base.T).T,
        "strided": padded[1:3, 1:4],
        "readonly": readonly,
        "float32": base.astype(np.float32),
        "int": np.array([[0, 0, 0], [0, 0, 1]]),
    }


@pytest.mark.parametrize("name", list(layouts()))
def test_act_reads_rows_of_any_layout(name):
    actions = layouts()[name]
    expected = np.ascontiguousarray(actions, dtype=np.float64)
    a, b = VYXInterface(), VYXInterface()
    a.init()
    b.init()
    a.act(actions)
    b.act(expected)
    np.testing.assert_array_equal(a.get_observations(), b.get_observations())
    np.testing.assert_array_equal(a.get_rewards(actions), b.get_rewards(expected))


def test_sat_state_dicts_are_copies(env):
    states = env.get_sat_states()
    assert set(states) == {"blue_sat", "red_sat"}
    blue, red = states["blue_sat"], states["red_sat"]
    blue.r_j2000[0] += 100.0
    assert not states_equal(env.get_sat_states()["blue_sat"], blue)

    env.act(np.full((2, 3), 0.001))
    moved_red = env.get_sat_states()["red_sat"]
    env.reset_with_states({"blue_sat": blue, "someone": SatState()})
    now = env.get_sat_states()
    assert states_equal(now["blue_sat"], blue)
    assert states_equal(now["red_sat"], moved_red)
    assert not states_equal(now["red_sat"], red)
    assert env.get_current_time() == 0.0


@pytest.mark.parametrize(
    "states",
    # Built inside the test: records made at import would outlive the interpreter's types.
    [lambda: {"blue_sat": None}, lambda: [("blue_sat", SatState())],
     lambda: {1: SatState()}, lambda: None],
    ids=["none-value", "pairs", "int-key", "none"],
)
def test_reset_with_states_refusals_reset_nothing(env, states):
    env.act(np.zeros((2, 3)))
    with pytest.raises(TypeError):
        env.reset_with_states(states())
    assert env.get_current_time() > 0.0


def play(env):
    """One whole episode: red thrusts along-track until it is over."""
    actions = np.array([[0.0, 0.0, 0.0], [0.0, 0.004, 0.0]])
    trace = []
    while not trace or not (trace[-1][2] or trace[-1][3]):
        env.act(actions)
        trace.append(
            (env.get_rewards(actions), env.get_observations(), env.is_terminal(), env.is_truncated())
        )
    return trace


def test_seeded_episode_reproduces_bit_for_bit():
    runs = []
    for _ in range(2):
        e = VYXInterface()
        e.setInt("random_seed", 1234)
        e.init()
        runs.append(play(e))
    assert len(runs[0]) == len(runs[1])
    for (r1, o1, t1, u1), (r2, o2, t2, u2) in zip(*runs):
        assert r1.tobytes() == r2.tobytes() and o1.tobytes() == o2.tobytes()
        assert (t1, u1) == (t2, u2)


def test_reset_refuses_a_base_orbit_init_refuses_and_keeps_the_episode():
    env = VYXInterface()
    env.init()
    before = env.get_observations()
    env.setFloat("sma_base", -7000.0)
    with pytest.raises(ValueError, match="sma_base must be > 0"):
        env.reset()
    np.testing.assert_array_equal(env.get_observations(), before)


def bad_state(field, value):
    """A valid red state with one field replaced."""
    s = SatState()
    s.r_j2000 = np.array([7000.0, 0.0, 0.0])
    s.v_j2000 = np.array([0.0, 7.5, 0.0])
    s.dv_remain = 0.2
    s.is_alive = True
    if field == "dv_remain":
        s.dv_remain = value
    else:
        setattr(s, field, np.asarray(value, dtype=float))
    return s


BAD_STATES = {
    "nan position": ("r_j2000", [np.nan, 0.0, 0.0], "red_sat: r_j2000 must be finite"),
    "zero position": ("r_j2000", [0.0, 0.0, 0.0], "red_sat: r_j2000 must not be zero"),
    "infinite velocity": ("v_j2000", [0.0, np.inf, 0.0], "red_sat: v_j2000 must be finite"),
    "budget of -1": ("dv_remain", -1.0, re.escape("red_sat: dv_remain must be finite and >= 0")),
    "nan budget": ("dv_remain", np.nan, re.escape("red_sat: dv_remain must be finite and >= 0")),
}


@pytest.mark.parametrize("field, value, message", BAD_STATES.values(), ids=BAD_STATES.keys())
@pytest.mark.parametrize("front", ["interface", "batch"])
def test_reset_with_states_refuses_states_no_step_continues_and_changes_nothing(
        front, field, value, message):
    from _vyx_py import VYXBatch

    if front == "interface":
        target = VYXInterface()
        target.init()
        target.act(np.zeros((2, 3)))
        get = target.get_sat_states
        reset = target.reset_with_states
    else:
        target = VYXBatch(2, num_threads=1)
        target.step(np.zeros((2, 2, 3)))
        get = lambda: target.get_sat_states(1)  # noqa: E731
        reset = lambda states: target.reset_with_states(1, states)  # noqa: E731
    before = get()
    with pytest.raises(ValueError, match=message):
        reset({"blue_sat": before["blue_sat"], "red_sat": bad_state(field, value)})
    after = get()
    assert all(states_equal(after[k], before[k]) for k in before)
