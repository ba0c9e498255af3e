"""Snapshots from Python: get_state/set_state, pickling and copies of VYXInterface, VYXBatch,
VYXSettings and SatState. A restored environment continues bit for bit like the original,
in this process and in another; bad bytes raise ValueError and change nothing."""

import copy
import pickle
import subprocess
import sys

import numpy as np
import pytest

from _vyx_py import SatState, VYXBatch, VYXInterface, VYXSettings

HEADER = 36  # bytes before the payload


def actions_at(k):
    return np.array([[0.001 * (k % 3), 0.0, -0.0005], [0.0, 0.004, 0.001 * (k % 5)]])


def play(env, steps):
    """Everything a caller sees over `steps` steps, a new episode whenever one ends."""
    seen = []
    for k in range(steps):
        a = actions_at(k)
        rewards = env.get_rewards(a)
        env.act(a)
        seen += [rewards.tobytes(), env.get_rewards(a).tobytes(),
                 env.get_observations().tobytes(), env.get_current_time(),
                 env.is_terminal(), env.is_truncated(), env.is_captured()]
        if env.is_terminal() or env.is_truncated():
            env.reset()
    return seen


def short_interface(seed=5):
    env = VYXInterface()
    env.setInt("random_seed", seed)
    env.setFloat("timestep", 10.0)
    env.setFloat("terminal_time", 60.0)  # 6 steps an episode
    env.init()
    return env


def run_out_red(env):
    red = env.get_sat_states()["red_sat"]
    red.dv_remain = 1e-13
    env.reset_with_states({"red_sat": red})
    env.act(np.zeros((2, 3)))
    assert env.is_terminal()


POINTS = {
    "fresh": lambda env: None,
    "mid-episode": lambda env: play(env, 3),
    "truncated": lambda env: [env.act(np.zeros((2, 3))) for _ in range(6)],
    "terminal": run_out_red,
    "after 80 episodes": lambda env: [env.reset() for _ in range(80)],
}


def via_set_state(env):
    other = VYXInterface()
    other.set_state(env.get_state())
    return other


COPIES = {
    "set_state before init": via_set_state,
    "pickle": lambda env: pickle.loads(pickle.dumps(env)),
    "deepcopy": copy.deepcopy,
    "copy": copy.copy,
}


@pytest.mark.parametrize("point", POINTS.values(), ids=POINTS.keys())
@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES.keys())
def test_interface_copy_continues_bit_for_bit(point, make_copy):
    env = short_interface()
    point(env)
    twin = make_copy(env)
    assert twin.get_state() == env.get_state()
    # 40 steps of 6-step episodes: new episodes drawn from the copied generator.
    assert play(twin, 40) == play(env, 40)


def test_copies_are_independent_and_keep_their_settings():
    env = short_interface()
    env.setFloat("capture_distance", 9.0)  # in the store only, until the next init
    twin = copy.deepcopy(env)
    assert twin.getFloat("capture_distance") == 9.0
    twin.setFloat("timestep", 1.0)
    twin.act(actions_at(0))
    assert env.get_current_time() == 0.0
    assert env.getFloat("timestep") == 10.0


def test_rollback_of_the_same_interface():
    env = short_interface()
    play(env, 2)
    saved = env.get_state()
    first = play(env, 20)
    env.set_state(saved)
    assert play(env, 20) == first


def test_set_state_writes_the_store_that_get_settings_returned():
    env = short_interface()
    store = env.get_settings()
    saved = env.get_state()
    env.setFloat("sma_base", 7000.0)
    env.set_state(saved)
    assert store.get_float("sma_base") == env.getFloat("sma_base") != 7000.0


def test_pickle_before_init_keeps_the_settings():
    env = VYXInterface()
    env.setFloat("timestep", 5.0)
    twin = pickle.loads(pickle.dumps(env))
    assert twin.getFloat("timestep") == 5.0
    with pytest.raises(RuntimeError, match="call init"):
        twin.get_state()
    twin.init()
    env.init()
    assert twin.get_state() == env.get_state()


def corrupt(state, offset, value):
    b = bytearray(state)
    b[offset] = value
    return bytes(b)


def bad_inputs(good, batch_of_other_size):
    return {
        "empty": (b"", "shorter than the header"),
        "cut": (good[:-1], "truncated"),
        "one byte too many": (good + b"\0", "trailing bytes"),
        "bad magic": (corrupt(good, 0, ord("X")), "bad magic"),
        "other version": (corrupt(good, 8, 9), "format version 9"),
        "flipped payload byte": (corrupt(good, HEADER + 50, good[HEADER + 50] ^ 1),
                                 "checksum mismatch"),
        "batch of another size": (batch_of_other_size, "environments"),
    }


BAD = ["empty", "cut", "one byte too many", "bad magic", "other version",
       "flipped payload byte", "batch of another size"]


@pytest.mark.parametrize("case", BAD)
def test_bad_bytes_leave_an_interface_as_it_was(case):
    good = short_interface(seed=1).get_state()
    data, message = bad_inputs(good, VYXBatch(2).get_state())[case]
    if case == "batch of another size":
        message = "holds a batch, expected an environment"
    env = short_interface(seed=2)
    env.setFloat("capture_distance", 8.0)
    play(env, 2)
    before = env.get_state()
    with pytest.raises(ValueError, match=message):
        env.set_state(data)
    assert env.get_state() == before
    assert env.getFloat("capture_distance") == 8.0
    fresh = VYXInterface()
    with pytest.raises(ValueError, match=message):
        fresh.set_state(data)
    with pytest.raises(RuntimeError, match="call init"):
        fresh.get_state()


@pytest.mark.parametrize("case", BAD)
def test_bad_bytes_leave_a_batch_as_it_was(case):
    good = VYXBatch(3, num_threads=1).get_state()
    data, message = bad_inputs(good, VYXBatch(2).get_state())[case]
    batch = VYXBatch(3, num_threads=1)
    batch.step(np.full((3, 2, 3), 0.001))
    before = batch.get_state()
    with pytest.raises(ValueError, match=message):
        batch.set_state(data)
    assert batch.get_state() == before


def test_set_state_takes_bytes_only():
    env = short_interface()
    with pytest.raises(TypeError):
        env.set_state(env.get_state().decode("latin-1"))


def batch_play(batch, steps, n):
    seen = []
    for k in range(steps):
        obs, rewards, terminated, truncated = batch.step(
            np.broadcast_to(actions_at(k), (n, 2, 3)).copy())
        seen += [obs.tobytes(), rewards.tobytes(), terminated.tobytes(), truncated.tobytes(),
                 [batch.get_current_time(i) for i in range(n)]]
    return seen


@pytest.mark.parametrize("mode", ["next_step", "same_step", "disabled"])
@pytest.mark.parametrize("how", ["set_state", "pickle", "deepcopy"])
def test_batch_continues_bit_for_bit_after_autoreset(mode, how):
    settings = VYXSettings()
    settings.set_float("timestep", 10.0)
    settings.set_float("terminal_time", 60.0)
    batch = VYXBatch(4, settings, num_threads=2)
    batch.autoreset_mode = mode
    batch_play(batch, 6, 4)  # every episode ended at this step
    if how == "set_state":
        twin = VYXBatch(4, num_threads=1)
        twin.set_state(batch.get_state())
        assert twin.num_threads == 1
    else:
        twin = pickle.loads(pickle.dumps(batch)) if how == "pickle" else copy.deepcopy(batch)
        assert twin.num_threads == batch.num_threads
    assert twin.autoreset_mode == mode
    assert batch_play(twin, 20, 4) == batch_play(batch, 20, 4)


def test_settings_pickle_with_every_entry_and_default():
    s = VYXSettings()
    s.set_float("capture_distance", 2.5)
    s.set_float("timestep", 4.0)
    twin = pickle.loads(pickle.dumps(s))
    assert twin.__getstate__() == s.__getstate__()
    assert twin.get_float("capture_distance") == 2.5
    internal, external = s.__getstate__()
    assert all(len(entry) == 3 for entry in internal + external)
    # An interface's store copies into a store of its own.
    env = VYXInterface()
    mine = copy.deepcopy(env.get_settings())
    mine.set_float("capture_distance", 4.0)
    assert env.getFloat("capture_distance") != 4.0


def test_settings_state_that_no_store_has_is_refused():
    internal, external = VYXSettings().__getstate__()
    with pytest.raises(ValueError, match="not those of a store"):
        VYXSettings.__new__(VYXSettings).__setstate__((list(reversed(internal)), external))


def test_sat_state_pickles_bit_for_bit():
    s = SatState()
    s.r_j2000 = np.array([7000.123456789, -0.0, 1e-300])
    s.v_j2000 = np.array([np.nextafter(7.5, 8.0), np.inf, -3.0])
    s.dv_remain = 5e-324
    s.is_alive = True
    for twin in (pickle.loads(pickle.dumps(s)), copy.deepcopy(s), copy.copy(s)):
        assert twin.r_j2000.tobytes() == s.r_j2000.tobytes()
        assert twin.v_j2000.tobytes() == s.v_j2000.tobytes()
        assert (twin.dv_remain, twin.is_alive) == (s.dv_remain, s.is_alive)
        twin.r_j2000[0] = 1.0
        assert s.r_j2000[0] == 7000.123456789


def fingerprint(x):
    """x with every number as its exact bits, for comparing results bit for bit."""
    if isinstance(x, dict):
        return tuple(sorted((k, fingerprint(v)) for k, v in x.items()))
    if isinstance(x, (list, tuple)):
        return tuple(fingerprint(v) for v in x)
    if isinstance(x, np.ndarray):
        if x.dtype == object:
            return tuple(fingerprint(v) for v in x)
        return (x.dtype.str, x.shape, x.tobytes())
    if isinstance(x, (float, np.floating)):
        return float(x).hex()
    return repr(x)


def drive_gymnasium(env, steps):
    """Red's actions from a fixed generator; a new episode whenever one ends."""
    rng = np.random.default_rng(7)
    seen = []
    for _ in range(steps):
        result = env.step(rng.uniform(-0.01, 0.01, 3))
        seen.append(fingerprint(result))
        if result[2] or result[3]:
            seen.append(fingerprint(env.reset()))
    return seen


def drive_pettingzoo(env, steps):
    rng = np.random.default_rng(7)
    seen = []
    for _ in range(steps):
        if not env.agents:
            seen.append(fingerprint(env.reset()))
        actions = {agent: rng.uniform(-0.01, 0.01, 3) for agent in env.agents}
        seen.append(fingerprint(env.step(actions)))
    return seen


def drive_vector(env, steps):
    rng = np.random.default_rng(7)
    return [fingerprint(env.step(rng.uniform(-0.01, 0.01, (env.num_envs, 3))))
            for _ in range(steps)]


SHORT = {"terminal_time": 60.0, "timestep": 10.0}  # 6 steps an episode


def gymnasium_env(blue):
    from vyx.gymnasium_env import PursuitEnv

    return PursuitEnv(blue, settings=SHORT)


def wrapped_gymnasium_env():
    gymnasium = pytest.importorskip("gymnasium")
    import vyx  # noqa: F401  (registers vyx/Pursuit-v0)

    return gymnasium.make("vyx/Pursuit-v0", blue="random", settings=SHORT)


def pettingzoo_env():
    pytest.importorskip("pettingzoo")
    from vyx.pettingzoo_env import PursuitParallelEnv

    return PursuitParallelEnv(settings=SHORT, zero_sum=True)


def vector_env(blue, mode="NEXT_STEP"):
    gymnasium = pytest.importorskip("gymnasium")
    from vyx.vector_env import PursuitVectorEnv

    mode = gymnasium.vector.AutoresetMode[mode]
    return PursuitVectorEnv(3, settings=SHORT, blue=blue, num_threads=1, autoreset_mode=mode)


ENVS = {
    "gymnasium, passive blue": (lambda: gymnasium_env("passive"), drive_gymnasium),
    "gymnasium, random blue": (lambda: gymnasium_env("random"), drive_gymnasium),
    "gymnasium, evader blue": (lambda: gymnasium_env("evader"), drive_gymnasium),
    "gymnasium.make, random blue": (wrapped_gymnasium_env, drive_gymnasium),
    "pettingzoo": (pettingzoo_env, drive_pettingzoo),
    "vector, random blue": (lambda: vector_env("random"), drive_vector),
    "vector, pursuer blue, same-step autoreset": (lambda: vector_env("pursuer", "SAME_STEP"),
                                                  drive_vector),
}
ROUTES = {
    "pickle": lambda env: pickle.loads(pickle.dumps(env)),
    "deepcopy": copy.deepcopy,
    "copy": copy.copy,
}


@pytest.mark.parametrize("steps_before", [2, 6], ids=["mid-episode", "episode just ended"])
@pytest.mark.parametrize("route", ROUTES.values(), ids=ROUTES.keys())
@pytest.mark.parametrize("make, drive", ENVS.values(), ids=ENVS.keys())
def test_vyx_environment_copies_continue_bit_for_bit(make, drive, route, steps_before):
    pytest.importorskip("gymnasium")
    if make is wrapped_gymnasium_env and route is copy.copy:
        pytest.skip("gymnasium's wrappers copy shallowly: the copy shares the wrapped env")
    env = make()
    env.reset(seed=11)
    drive(env, steps_before)
    twin = route(env)
    # The copy first: had it shared anything with the original, the original would then
    # continue differently.
    assert drive(twin, 20) == drive(env, 20)


CHILD = """
import pickle, sys
sys.path.insert(0, {here!r})
import test_snapshot
runs = pickle.loads(sys.stdin.buffer.read())
out = [getattr(test_snapshot, name)(obj, steps) for name, obj, steps in runs]
sys.stdout.buffer.write(pickle.dumps(out))
"""


def test_pickle_continues_bit_for_bit_in_another_process():
    env = short_interface()
    play(env, 4)
    batch = VYXBatch(3, num_threads=1)
    batch.autoreset_mode = "same_step"
    batch_play(batch, 9, 3)
    runs = [("play", env, 30), ("batch_play_3", batch, 12)]
    if _has("gymnasium"):
        gym = gymnasium_env("random")
        gym.reset(seed=5)
        drive_gymnasium(gym, 3)
        runs.append(("drive_gymnasium", gym, 20))
    here = str(__import__("pathlib").Path(__file__).parent)
    child = subprocess.run(
        [sys.executable, "-c", CHILD.format(here=here)],
        input=pickle.dumps(runs), capture_output=True, timeout=120, check=True)
    here_too = [globals()[name](obj, steps) for name, obj, steps in runs]
    assert pickle.loads(child.stdout) == here_too


def batch_play_3(batch, steps):
    return batch_play(batch, steps, 3)


def _has(module):
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def resign(state):
    """The snapshot with its checksum recomputed as include/vyx/snapshot.hpp defines it: what
    anyone who changed a byte on purpose can do."""
    offset, prime, mask = 14695981039346656037, 1099511628211, 2**64 - 1
    payload = state[HEADER:]
    lanes = [offset] * 4
    whole = len(payload) // 32 * 32
    for i in range(0, whole, 8):
        word = int.from_bytes(payload[i:i + 8], "little")
        lanes[i // 8 % 4] = ((lanes[i // 8 % 4] ^ word) * prime) & mask
    h = offset
    for lane in lanes + list(payload[whole:]):
        h = ((h ^ lane) * prime) & mask
    return state[:28] + h.to_bytes(8, "little") + payload


GAME_BYTES = 2 * 57 + 16 + 4 * 624  # a game record; its clock is at 114
CLOCK = 2 * 57


@pytest.mark.parametrize("target", ["interface", "batch", "batch pickle"])
def test_a_resigned_snapshot_of_a_state_no_step_produces_is_refused(target):
    """The checksum is no seal: a NaN clock with a matching checksum is refused by what the
    restore checks in the values."""
    if target == "interface":
        source = short_interface()
        source.act(actions_at(0))
        game_at = len(source.get_state()) - GAME_BYTES
    else:
        source = VYXBatch(1, num_threads=1)
        source.step(np.zeros((1, 2, 3)))
        game_at = HEADER + 4 + 8 * 32 + 1  # after the parameters and the autoreset mode
    state = bytearray(source.get_state())
    state[game_at + CLOCK:game_at + CLOCK + 8] = np.float64(np.nan).tobytes()
    bad = resign(bytes(state))
    with pytest.raises(ValueError, match="clock must be finite and >= 0"):
        if target == "batch pickle":
            num_envs, threads, _, *rest = source.__getstate__()
            VYXBatch.__new__(VYXBatch).__setstate__((num_envs, threads, bad, *rest))
        else:
            source.set_state(bad)


@pytest.mark.parametrize("scale", [0.0, np.nan, -1.0])
def test_a_batch_pickle_takes_the_observation_scale_the_setter_takes(scale):
    batch = VYXBatch(1, num_threads=1)
    with pytest.raises(ValueError) as refused_by_setter:
        batch.observation_scale = np.full(12, scale)
    num_envs, threads, state, _, f32, action_scale = batch.__getstate__()
    with pytest.raises(ValueError) as refused_by_pickle:
        VYXBatch.__new__(VYXBatch).__setstate__(
            (num_envs, threads, state, [1.0] * 11 + [scale], f32, action_scale))
    assert str(refused_by_pickle.value) == str(refused_by_setter.value)


def test_a_batch_pickle_claiming_more_environments_than_its_bytes_hold_is_refused_at_once():
    """Checked against the snapshot before any environment is built: the claim of the tuple
    and the claim of the snapshot's header alike."""
    num_envs, threads, state, *rest = VYXBatch(1, num_threads=1).__getstate__()
    with pytest.raises(ValueError, match="num_envs 200000 but its snapshot holds 1"):
        VYXBatch.__new__(VYXBatch).__setstate__((200_000, threads, state, *rest))
    lie = state[:16] + (200_000).to_bytes(4, "little") + state[20:]
    with pytest.raises(ValueError, match="claims 200000 environments, more than"):
        VYXBatch.__new__(VYXBatch).__setstate__((200_000, threads, lie, *rest))
