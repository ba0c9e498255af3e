"""VYXBatch's threads: how many start by default, a system that refuses them, leaving the
interpreter while another thread steps a batch, and children of fork(). Each probe runs in
a child interpreter under a timeout, so a hang or an abort fails its test instead of taking
pytest down."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from _vyx_py import VYXBatch


def child(code, timeout=120):
    """Runs code in a new interpreter, in a session of its own: on timeout the session (the
    interpreter and whatever it forked) is killed and the test fails."""
    with subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          start_new_session=True) as process:
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
            pytest.fail(f"no end after {timeout} s\n{err}")
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


@pytest.mark.skipif(not hasattr(os, "sched_getaffinity"), reason="no CPU affinity here")
def test_default_threads_are_the_cpus_this_process_may_use():
    assert VYXBatch(1000).num_threads == min(len(os.sched_getaffinity(0)), 1000)
    done = child("""
        import os
        from _vyx_py import VYXBatch
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        print(VYXBatch(1000).num_threads)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS")
def test_threads_that_cannot_start_raise_instead_of_hanging():
    # Thread stacks are reserved address space: a cap a little above what the interpreter
    # uses leaves room for some threads, not for a thousand.
    done = child("""
        import resource
        from _vyx_py import VYXBatch
        with open("/proc/self/status") as f:
            kb = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
        cap = kb * 1024 + 256 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        try:
            VYXBatch(1000, None, 1000)
        except RuntimeError as e:
            print(e)
        else:
            print("no error")
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("DuelsphereBatch: could start only "), done.stdout
    assert " of 1000 threads" in done.stdout


EXIT_WHILE_STEPPING = """
    import threading
    import numpy as np
    from _vyx_py import VYXBatch

    batch = VYXBatch(20000, num_threads=2)
    actions = np.zeros((20000, 2, 3))
    stepping = threading.Event()

    def loop():
        while True:
            batch.step(actions)
            stepping.set()

    threading.Thread(target=loop, daemon=True).start()
    stepping.wait(60)
"""


def test_leaving_the_interpreter_while_a_daemon_thread_steps_ends_normally():
    # The daemon thread is inside step (GIL released) nearly all the time, so the main
    # thread's exit almost always meets it there; several runs make sure of it.
    for run in range(5):
        done = child(EXIT_WHILE_STEPPING, timeout=60)
        assert done.returncode == 0, f"run {run}: status {done.returncode}\n{done.stderr}"


# The fork tests: a setup defines `step(obj, k)` and an `obj` that steps on its threads,
# then children of fork() step it, step a copy of it, or drop it, each ending through the
# interpreter's exit (which drops what is left). What the children get must be what the
# parent gets after them.
FORK_PRELUDE = """
    import copy, gc, hashlib, os, pickle, signal, sys, time
    import numpy as np

    def actions(k, shape):
        return np.random.default_rng(k).uniform(-1.0, 1.0, size=shape)

    def wait_child(pid, what):
        # The forked child's status; one still running after 60 s is killed.
        deadline = time.monotonic() + 60
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return status
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                sys.exit(f"{what} had not ended after 60 s")
            time.sleep(0.01)
"""

FORK_CHILDREN = """
    def digest(obj):
        results = [step(obj, k) for k in range(3, 6)]
        return hashlib.sha256(pickle.dumps(results)).hexdigest()

    for k in range(3):
        step(obj, k)
    got = {}
    for use in ("step", "copy", "drop"):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            if use == "drop":
                del obj
                gc.collect()
                out = "dropped"
            else:
                out = digest(obj if use == "step" else copy.deepcopy(obj))
            os.write(w, out.encode())
            sys.exit(0)
        os.close(w)
        status = wait_child(pid, f"the child that was to {use}")
        with os.fdopen(r) as f:
            got[use] = f.read()
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"the child that was to {use} ended with status {status}")
    expected = digest(obj)
    assert got == {"step": expected, "copy": expected, "drop": "dropped"}, got
    print("ok")
"""

FORKED = {
    "VYXBatch": """
        from _vyx_py import VYXBatch
        obj = VYXBatch(512, num_threads=2)
        obj.observation_scale = np.linspace(1.0, 1e4, 12)
        obj.action_scale = (0.01, 0.01)

        def step(batch, k):
            return batch.step(0.01 * actions(k, (512, 2, 3))), batch.step_red(actions(k, (512, 3)))
    """,
    "PursuitVectorEnv": """
        from vyx.vector_env import PursuitVectorEnv
        obj = PursuitVectorEnv(256, num_threads=2, blue="random")
        obj.reset(seed=0)

        def step(env, k):
            return env.step(actions(k, (256, 3)))
    """,
    "Game": """
        from vyx import Game
        obj = Game()

        def step(game, k):
            return game.act(0.001 * actions(k, 3), 0.001 * actions(k + 100, 3))
    """,
    "PursuitEnv": """
        from vyx.gymnasium_env import PursuitEnv
        obj = PursuitEnv(blue="evader")
        obj.reset(seed=0)

        def step(env, k):
            return env.step(actions(k, 3))
    """,
    "PursuitParallelEnv": """
        from vyx.pettingzoo_env import PursuitParallelEnv
        obj = PursuitParallelEnv()
        obj.reset(seed=0)

        def step(env, k):
            return env.step({agent: actions(k + 100 * i, 3)
                             for i, agent in enumerate(env.possible_agents)})
    """,
}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
@pytest.mark.parametrize("setup", FORKED.values(), ids=FORKED.keys())
def test_child_of_fork_steps_copies_or_drops_what_the_parent_stepped(setup):
    done = child("".join(textwrap.dedent(part) for part in (FORK_PRELUDE, setup, FORK_CHILDREN)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ok"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_multiprocessing_fork_worker_steps_the_parents_vector_env():
    done = child("""
        import hashlib, multiprocessing, pickle, sys
        import numpy as np
        from vyx.vector_env import PursuitVectorEnv

        env = PursuitVectorEnv(256, num_threads=2, blue="random")
        env.reset(seed=0)

        def steps(first):
            results = [env.step(np.random.default_rng(k).uniform(-1.0, 1.0, size=(256, 3)))
                       for k in range(first, first + 5)]
            return hashlib.sha256(pickle.dumps(results)).hexdigest()

        def work(queue):
            queue.put(steps(5))

        steps(0)
        context = multiprocessing.get_context("fork")
        queue = context.Queue()
        worker = context.Process(target=work, args=(queue,), daemon=True)
        worker.start()
        got = queue.get(timeout=60)
        worker.join(60)
        assert worker.exitcode == 0, worker.exitcode
        assert got == steps(5)
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ok"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_fork_while_another_thread_steps_gives_the_child_a_whole_batch():
    # The other thread is inside step (GIL released, the batch's lock held) nearly all the
    # time. The child must find the batch between two steps: every environment's clock the
    # same (a batch forked mid-step has some environments stepped and others not), free to
    # step on.
    done = child(textwrap.dedent(FORK_PRELUDE) + textwrap.dedent("""
        import threading
        from _vyx_py import VYXBatch

        batch = VYXBatch(20000, num_threads=2, autoreset=False)
        actions = np.zeros((20000, 2, 3))
        stepping, stop = threading.Event(), threading.Event()

        def loop():
            while not stop.is_set():
                batch.step(actions)
                stepping.set()

        thread = threading.Thread(target=loop, daemon=True)
        thread.start()
        stepping.wait(60)
        for attempt in range(5):
            pid = os.fork()
            if pid == 0:
                before = batch.info()["time"]
                batch.step(actions)
                after = batch.info()["time"]
                whole = (before == before[0]).all() and (after == after[0]).all()
                sys.exit(0 if whole and after[0] > before[0] else 1)
            status = wait_child(pid, f"child {attempt}")
            assert os.waitstatus_to_exitcode(status) == 0, f"child {attempt}: status {status}"
        stop.set()
        thread.join()
        print("ok")
    """))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ok"]
