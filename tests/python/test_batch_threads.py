"""VYXBatch's threads: how many start by default, a system that refuses them, and leaving
the interpreter while another thread steps a batch. Each probe runs in a child interpreter
under a timeout, so a hang or an abort fails its test instead of taking pytest down."""

import os
import subprocess
import sys
import textwrap

import pytest

from _vyx_py import VYXBatch


def child(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout)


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
