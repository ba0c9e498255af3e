"""Several Python threads build, step, reset and drop batches and interfaces at once, or
call into one batch together; every result must be the bytes a single-threaded replay
gives. Bounded in steps: each thread runs a fixed script."""

import threading

import numpy as np
import pytest

from _vyx_py import VYXBatch, VYXInterface, VYXSettings

THREADS = 4
ROUNDS = 3
STEPS = 40


def script(worker, start=None):
    """One thread's work: per round a batch and an interface of its own seeds, stepped with
    random actions, reset midway or when the episode ends, then dropped. Returns the bytes
    of every result in order."""
    if start is not None:
        start.wait()
    rng = np.random.default_rng(worker)
    out = []
    for r in range(ROUNDS):
        seed = 1000 * worker + r
        settings = VYXSettings()
        settings.set_int("random_seed", seed)
        settings.set_float("terminal_time", 200.0)  # 20 steps: autoreset happens
        # Rounds alternate between a batch that steps on its pool (>= 128 environments on
        # two threads) and one small enough to step on the calling thread.
        batch = VYXBatch(128 + worker if r % 2 == 0 else 8 + worker, settings, num_threads=2)
        env = VYXInterface()
        env.setInt("random_seed", seed)
        env.setFloat("terminal_time", 200.0)
        env.init()
        for step in range(STEPS):
            actions = rng.uniform(-0.01, 0.01, size=(batch.num_envs, 2, 3))
            out += [x.tobytes() for x in batch.step(actions)]
            env.act(actions[0])
            out += [env.get_rewards(actions[0]).tobytes(), env.get_observations().tobytes()]
            if env.is_terminal() or env.is_truncated():
                env.reset()
            if step == STEPS // 2:
                out.append(batch.reset().tobytes())
        out.append(batch.get_sat_states(batch.num_envs - 1)["red_sat"].r_j2000.tobytes())
        del batch, env, settings
    return out


def test_threads_stepping_resetting_and_dropping_match_a_single_threaded_replay():
    results = [None] * THREADS
    start = threading.Barrier(THREADS)

    def work(worker):
        results[worker] = script(worker, start)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for worker in range(THREADS):
        assert results[worker] == script(worker), f"thread {worker}"


# Two threads calling into one batch: with autoreset off every environment's clock counts
# the steps taken, so each step's place in the serial order shows in its results.
N = 512
CALLS = 30  # per thread and kind of call
FORMATS = {
    "engine's format": {},
    "scaled, float64": {"scale": True},
    "scaled, float32, unit actions": {"scale": True, "float32": True, "unit": True},
}


def shared_batch(fmt):
    batch = VYXBatch(N, num_threads=2, autoreset=False)
    if fmt.get("scale"):
        batch.observation_scale = np.linspace(1.0, 1e4, 12)
    if fmt.get("float32"):
        batch.observation_dtype = "float32"
    if fmt.get("unit"):
        batch.action_scale = (1.0, 0.005)
    return batch


def as_bytes(result):
    arrays = list(result[:4])
    if len(result) == 5:
        arrays += [result[4][key] for key in sorted(result[4])]
    return [(a.dtype.str, a.tobytes()) for a in arrays]


@pytest.mark.parametrize("fmt", FORMATS.values(), ids=FORMATS.keys())
def test_two_threads_calling_one_batch_get_the_results_of_a_serial_order(fmt):
    # Both threads step with step_red, one thread red along-track, the other red at rest;
    # the first also reads info(), the second also steps every agent with step and reads
    # get_observations(). The results must be those of the calls made one at a time in
    # some order.
    batch = shared_batch(fmt)
    timestep = VYXSettings().get_float("timestep")
    red = {"along": np.zeros((N, 3)), "rest": np.zeros((N, 3))}
    red["along"][:, 1] = 1.0
    start = threading.Barrier(2)
    calls = [[], []]  # per thread: (method, argument, result) in program order

    def pushing():
        start.wait()
        for _ in range(CALLS):
            calls[0].append(("step_red", "along", batch.step_red(red["along"])))
            calls[0].append(("info", None, batch.info()))

    def resting():
        start.wait()
        for _ in range(CALLS):
            calls[1].append(("step_red", "rest", batch.step_red(red["rest"])))
            calls[1].append(("step", None, batch.step(np.zeros((N, 2, 3)))))
            calls[1].append(("get_observations", None, batch.get_observations()))

    threads = [threading.Thread(target=pushing), threading.Thread(target=resting)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    # A step_red's clock gives its place among the 3 * CALLS steps; the steps through step
    # (one thread's) fill the remaining places in their own order.
    everything = calls[0] + calls[1]
    placed = {round(r[4]["time"][0] / timestep): (m, a, r)
              for m, a, r in everything if m == "step_red"}
    assert len(placed) == 2 * CALLS
    others = iter(call for call in calls[1] if call[0] == "step")
    order = [placed[k] if k in placed else next(others) for k in range(1, 3 * CALLS + 1)]

    replay = shared_batch(fmt)
    infos = {0: replay.info()}
    observations = {replay.get_observations().tobytes()}
    for k, (method, argument, result) in enumerate(order, start=1):
        if method == "step_red":
            expected = replay.step_red(red[argument])
        else:
            expected = replay.step(np.zeros((N, 2, 3)))
        assert as_bytes(result) == as_bytes(expected), f"step {k} ({method}, {argument})"
        infos[k] = replay.info()
        observations.add(replay.get_observations().tobytes())
    for method, _, result in everything:
        if method == "info":
            k = round(result["time"][0] / timestep)
            assert {key: a.tobytes() for key, a in result.items()} == \
                {key: a.tobytes() for key, a in infos[k].items()}, f"info after step {k}"
        elif method == "get_observations":
            assert result.tobytes() in observations


def test_format_changed_during_a_step_applies_to_the_whole_call_or_not_at_all():
    # One thread steps; the other switches the observation scale and dtype. Each call's
    # observations must be one format's rendering of the engine's, every element of them.
    scales = [np.linspace(1.0, 1e4, 12), np.linspace(1e4, 1.0, 12)]
    batch = VYXBatch(N, num_threads=2, autoreset=False)
    batch.observation_scale = scales[0]
    stop = threading.Event()
    results = []

    def stepping():
        red = np.full((N, 3), 0.001)
        for _ in range(CALLS):
            results.append(batch.step_red(red))
        stop.set()

    def switching():
        i = 0
        while not stop.is_set():
            i += 1
            batch.observation_scale = scales[i % 2]
            batch.observation_dtype = ("float64", "float32")[i // 2 % 2]

    threads = [threading.Thread(target=stepping), threading.Thread(target=switching)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    replay = VYXBatch(N, num_threads=2, autoreset=False)
    red = np.full((N, 3), 0.001)
    formats = []
    for scale in scales:
        for dtype in ("float64", "float32"):
            formatter = VYXBatch(1)
            formatter.observation_scale, formatter.observation_dtype = scale, dtype
            formats.append(formatter)
    for k, result in enumerate(results):
        expected = replay.step_red(red)
        assert as_bytes(result)[1:] == as_bytes(expected)[1:], f"step {k}"
        raw = expected[0]
        renderings = [f.format_observations(raw) for f in formats]
        assert any(result[0].dtype == r.dtype and result[0].tobytes() == r.tobytes()
                   for r in renderings), f"step {k}: observations in no single format"
