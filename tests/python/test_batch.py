"""VYXBatch from Python: each environment is the VYXInterface of its seed, the next-step
automatic reset, array shapes and dtypes, errors, and stepping from several threads."""

import threading

import numpy as np
import pytest

from _vyx_py import VYXBatch, VYXInterface, VYXSettings

SEED = 321


def short_settings(**floats):
    s = VYXSettings()
    s.set_int("random_seed", SEED)
    s.set_float("terminal_time", 200.0)  # 20 steps
    s.set_float("dv_init_red", 0.05)
    for key, value in floats.items():
        s.set_float(key, value)
    return s


def interfaces(n, settings):
    """The VYXInterface of each environment: same settings, random_seed + i."""
    envs = []
    for i in range(n):
        e = VYXInterface()
        for key in ("terminal_time", "dv_init_red"):
            e.setFloat(key, settings.get_float(key))
        e.setInt("random_seed", settings.get_int("random_seed") + i)
        e.init()
        envs.append(e)
    return envs


def random_actions(rng, n):
    return rng.uniform(-0.012, 0.012, size=(n, 2, 3))


@pytest.mark.parametrize("threads", [1, 2])
def test_batch_reproduces_independent_interfaces_bit_for_bit(threads):
    n = 5
    settings = short_settings()
    batch = VYXBatch(n, settings, num_threads=threads)
    envs = interfaces(n, settings)
    ended = [False] * n
    rng = np.random.default_rng(threads)
    resets = 0
    for _ in range(60):
        actions = random_actions(rng, n)
        obs, rewards, terminated, truncated = batch.step(actions)
        for i, e in enumerate(envs):
            if ended[i]:  # next-step autoreset: a new episode, nothing else happens
                e.reset()
                expected = (np.zeros(2), False, False)
                resets += 1
            else:
                e.act(actions[i])
                expected = (e.get_rewards(actions[i]), e.is_terminal(), e.is_truncated())
            ended[i] = expected[1] or expected[2]
            assert obs[i].tobytes() == e.get_observations().tobytes()
            assert rewards[i].tobytes() == expected[0].tobytes()
            assert (terminated[i], truncated[i]) == expected[1:]
    assert resets >= 2 * n


def test_autoreset_ignores_the_actions_of_a_finished_environment():
    batch = VYXBatch(3, short_settings(), num_threads=1)
    actions = np.zeros((3, 2, 3))
    for _ in range(20):  # every episode reaches the 200 s limit
        obs, rewards, terminated, truncated = batch.step(actions)
    assert truncated.all()
    reference = VYXBatch(3, short_settings(), num_threads=1)
    reference.reset()
    start = reference.get_observations()
    # Any action, even NaN, is ignored on the step that starts the next episode.
    obs, rewards, terminated, truncated = batch.step(np.full((3, 2, 3), np.nan))
    assert obs.tobytes() == start.tobytes()
    assert not rewards.any() and not terminated.any() and not truncated.any()
    assert [batch.get_current_time(i) for i in range(3)] == [0.0] * 3


def test_without_autoreset_a_finished_environment_keeps_stepping():
    batch = VYXBatch(2, short_settings(), num_threads=1, autoreset=False)
    assert not batch.autoreset
    for _ in range(25):
        *_, truncated = batch.step(np.zeros((2, 2, 3)))
    assert truncated.all()
    assert batch.get_current_time(0) == 250.0
    batch.autoreset = True
    batch.step(np.zeros((2, 2, 3)))
    assert batch.get_current_time(1) == 0.0


def test_arrays_are_fresh_and_typed_and_inputs_are_converted():
    n = 4
    batch = VYXBatch(n, num_threads=2)
    assert (batch.num_envs, batch.num_threads) == (n, 2)
    first = batch.get_observations()
    assert first.shape == (n, 2, 12) and first.dtype == np.float64
    first[:] = 0  # a copy: the batch does not see this
    assert batch.get_observations().any()
    obs, rewards, terminated, truncated = batch.step(np.zeros((n, 2, 3), dtype=np.int32))
    assert (obs.shape, rewards.shape, terminated.shape, truncated.shape) == (
        (n, 2, 12), (n, 2), (n,), (n,))
    assert rewards.dtype == np.float64 and terminated.dtype == truncated.dtype == np.bool_
    assert all(a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
               for a in (obs, rewards, terminated, truncated))
    # A strided view and a read-only array step like their C-ordered copies.
    a = np.random.default_rng(0).uniform(-0.01, 0.01, size=(n, 3, 2)).transpose(0, 2, 1)
    twin = VYXBatch(n, num_threads=1)
    twin.step(np.zeros((n, 2, 3)))
    a.flags.writeable = False
    for x, y in zip(batch.step(a), twin.step(np.ascontiguousarray(a))):
        assert x.tobytes() == y.tobytes()


@pytest.mark.parametrize(
    "actions",
    [np.zeros((3, 2, 3)), np.zeros((4, 6)), np.zeros((4, 2, 2)), np.zeros((4, 2, 3, 1)),
     np.zeros(24)],
    ids=["envs", "flat", "columns", "4d", "1d"],
)
def test_wrong_action_shapes_are_runtime_errors(actions):
    batch = VYXBatch(4, num_threads=1)
    with pytest.raises(RuntimeError, match=r"shape \(num_envs, 2, 3\) = \(4, 2, 3\)"):
        batch.step(actions)


@pytest.mark.parametrize(
    "make",
    [
        lambda: VYXBatch(4).step([[0.0, 0.0, 0.0]] * 2),
        lambda: VYXBatch(4).step(None),
        lambda: VYXBatch(4).step(np.zeros((4, 2, 3), dtype=np.complex128)),
        lambda: VYXBatch(4, settings={"timestep": 1.0}),
    ],
    ids=["list", "none", "complex", "dict-settings"],
)
def test_unconvertible_arguments_are_type_errors(make):
    with pytest.raises(TypeError):
        make()


def test_bad_sizes_settings_and_indices():
    with pytest.raises(ValueError, match="num_envs must be >= 1"):
        VYXBatch(0)
    with pytest.raises(ValueError, match="num_threads must be >= 0"):
        VYXBatch(2, num_threads=-1)
    with pytest.raises(ValueError, match="VYXSettings: timestep must be > 0"):
        VYXBatch(2, short_settings(timestep=-1.0))
    batch = VYXBatch(2, num_threads=1)
    with pytest.raises(IndexError):
        batch.get_sat_states(2)
    assert set(batch.get_sat_states(1)) == {"blue_sat", "red_sat"}


def test_batches_step_in_parallel_threads_as_they_do_alone():
    # The GIL is released while a batch steps: two threads, each with its own batch, and a
    # third stepping one of them too, must all give what a lone run gives.
    actions = random_actions(np.random.default_rng(5), 64)

    def run(batch, steps, out):
        for _ in range(steps):
            out.append(batch.step(actions)[0].tobytes())

    alone = []
    run(VYXBatch(64, short_settings(), num_threads=2), 30, alone)
    shared = VYXBatch(64, short_settings(), num_threads=2)
    results = [[], [], []]
    threads = [threading.Thread(target=run, args=(VYXBatch(64, short_settings()), 30, results[0])),
               threading.Thread(target=run, args=(shared, 15, results[1])),
               threading.Thread(target=run, args=(shared, 15, results[2]))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] == alone
    # The shared batch took 30 steps, one at a time, in some interleaving of the two threads.
    assert sorted(results[1] + results[2]) == sorted(alone)


FAILING = {"random_seed": 16, "sma_base": 7000.0, "ecc_base": 0.3, "incl_base": 0.5,
           "timestep": 1e9, "terminal_time": 1e10}  # some environments' Kepler solves fail


def test_a_failing_environment_ends_truncated_and_the_others_step():
    from vyx.game import apply_settings

    store = VYXSettings()
    apply_settings(store, FAILING)
    batch = VYXBatch(12, store, num_threads=2)
    obs, rewards, terminated, truncated = batch.step(np.zeros((12, 2, 3)))
    failed = np.array([batch.last_error(i) != "" for i in range(12)])
    assert 0 < failed.sum() < 12, "the settings must fail some environments, not all"
    assert all("Kepler" in batch.last_error(i) for i in np.flatnonzero(failed))
    assert truncated[failed].all() and not terminated[failed].any()
    assert (rewards[failed] == 0.0).all()
    times = [batch.get_current_time(i) for i in range(12)]
    assert all(t == (0.0 if f else 1e9) for t, f in zip(times, failed, strict=True))
    # The next step restarts them like any ended episode.
    batch.step(np.zeros((12, 2, 3)))
    assert all(batch.last_error(i) == "" for i in np.flatnonzero(failed))


def test_the_vector_env_reports_failures_in_its_infos():
    pytest.importorskip("gymnasium")
    from vyx.vector_env import PursuitVectorEnv

    env = PursuitVectorEnv(12, settings=FAILING, num_threads=2)
    env.reset(seed=16)
    _, _, _, truncated, infos = env.step(np.zeros((12, 3), dtype=np.float32))
    failed = infos["failed"]
    assert 0 < failed.sum() < 12 and truncated[failed].all()
    assert infos["_error"].tolist() == failed.tolist()
    assert all("Kepler" in infos["error"][i] for i in np.flatnonzero(failed))


BIG_CAP = {"dv_max_per_step_red": 1000.0, "dv_init_red": 1e6}  # one full burn: a NaN orbit


def test_a_non_finite_propagation_fails_only_that_environment():
    """The solver takes a NaN update as converged; the batch refuses the state it gives."""
    from vyx.game import apply_settings

    store = VYXSettings()
    apply_settings(store, BIG_CAP)
    batch = VYXBatch(2, store, num_threads=1)
    before = batch.get_sat_states(1)["red_sat"]
    actions = np.zeros((2, 2, 3))
    actions[1, 1] = [0.0, 1000.0, 0.0]
    obs, rewards, terminated, truncated = batch.step(actions)
    assert batch.last_error(1) == "propagation gave a non-finite state of red_sat"
    assert truncated[1] and not terminated[1] and rewards[1, 1] == 0.0
    assert np.isfinite(obs).all() and np.isfinite(rewards).all()
    assert np.array_equal(batch.get_sat_states(1)["red_sat"].r_j2000, before.r_j2000)
    assert batch.last_error(0) == "" and batch.get_current_time(0) == 10.0


def test_the_environments_report_a_non_finite_propagation_as_a_failed_step():
    pytest.importorskip("gymnasium")
    from vyx.gymnasium_env import PursuitEnv

    env = PursuitEnv(settings=BIG_CAP)
    env.reset(seed=0)
    # Actions in units of the cap: a full burn of 1000 km/s along-track.
    obs, reward, terminated, truncated, info = env.step(np.array([0.0, 1.0, 0.0], np.float32))
    assert info["failed"] and truncated and not terminated
    assert info["error"] == "propagation gave a non-finite state of red_sat"
    assert np.isfinite(obs).all() and np.isfinite(reward)
