"""How `vyx train` runs Ray: its own log lines hidden unless asked for, and one thread for
torch, OpenMP and MKL in every Ray worker, as in the driver.

Where Ray's lines come from, and what hides each:

- Python logging in the driver: the "ray" logger (ray.init's logging_level) and RLlib's
  "ray.rllib", which keeps a handler of its own and which an Algorithm sets to the config's
  log_level when it is built ("You are running PPO on the new API stack!", "No samples
  returned from remote workers"): the config's log_level.
- The C++ core worker of the driver, which writes error-level lines to stderr: "Actor ...
  has constructor arguments in the object store and max_restarts > 0" when RLlib creates
  env runners that Ray may restart. On the private Ray of one machine vyx turns those
  restarts off: an env runner there dies of a bug or of a lack of memory, which a restart
  only repeats (each iteration then samples nothing, "No samples returned"), and vyx's env
  runners hold nothing a restart would recover. On a cluster (--address) a node may leave,
  so RLlib's restarts stay, and so may that line. (RAY_BACKEND_LOG_LEVEL would hide it too,
  but Ray then prints a line saying it read that variable, and hides the C++ errors of
  every Ray process of the run from its log files.)
- The workers' own output, forwarded to the driver: log_to_driver.
"""

from __future__ import annotations

import logging
import os
import socket
import sys
import tempfile
import threading
import warnings
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, NoReturn

# How long joining a cluster (--address) may take once its port answered, in seconds.
JOIN_TIMEOUT_S = 60.0
# Each env runner holds one CPU: more threads would only contend with the other runners.
WORKER_THREADS = {"OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


def quiet_ray() -> None:
    """Hides the Python log lines of Ray and RLlib in this process."""
    os.environ.setdefault("RAY_DEDUP_LOGS", "0")
    for name in ("ray", "ray.rllib"):
        logging.getLogger(name).setLevel(logging.ERROR)
    warnings.filterwarnings("ignore", category=DeprecationWarning)


def init_options(verbose: bool) -> dict[str, Any]:
    """ray.init's options: the log level, the workers' output forwarded only when verbose,
    and the workers' thread counts, set in their environment before torch starts."""
    return {"logging_level": logging.WARNING if verbose else logging.ERROR,
            "log_to_driver": verbose, "runtime_env": {"env_vars": dict(WORKER_THREADS)}}


def configured(config: Any, verbose: bool, cluster: bool) -> Any:
    """The PPO config with RLlib's log level, a CPU for each env runner, and env runners
    restarted when they fail only on a cluster."""
    return (config.debugging(log_level="WARN" if verbose else "ERROR")
            .env_runners(num_cpus_per_env_runner=1)
            .fault_tolerance(restart_failed_env_runners=cluster))


# How long `--address` may take to answer before training gives up on it, in seconds.
CONNECT_TIMEOUT_S = 10.0
# The port of a ray:// address (Ray Client) that names none.
RAY_CLIENT_PORT = 10001


def probe_address(address: str, timeout: float = CONNECT_TIMEOUT_S) -> str | None:
    """Why the Ray cluster at `address` cannot be reached (one line), or None when its
    port answers. "auto" is resolved as Ray resolves it (RAY_ADDRESS, then the cluster
    `ray start` made last); an address this cannot parse is left to Ray."""
    target = address
    if address == "auto":
        try:
            from ray._private.services import canonicalize_bootstrap_address_or_die
        except ImportError:  # Ray moved it: ray.init will say
            return None
        try:
            target = canonicalize_bootstrap_address_or_die("auto")
        except (ConnectionError, ValueError) as e:
            return f"--address auto finds no Ray cluster: {str(e).splitlines()[0]}"
    scheme, sep, rest = target.partition("://")
    host_port = rest if sep else target
    host, colon, port_text = host_port.rpartition(":")
    if not colon:
        host, port_text = host_port, str(RAY_CLIENT_PORT) if scheme == "ray" else ""
    try:
        port = int(port_text)
    except ValueError:
        return None
    try:
        socket.create_connection((host.strip("[]"), port), timeout=timeout).close()
    except OSError as e:
        reason = "no answer" if isinstance(e, TimeoutError) else (e.strerror or str(e))
        return f"--address {address}: no Ray cluster answers at {host}:{port} ({reason})"
    return None


class JoinTimeout(RuntimeError):
    """A cluster that answered at its port did not let this driver in within the time."""


def join_cluster(address: str, timeout: float = JOIN_TIMEOUT_S, verbose: bool = False,
                 **options: Any) -> None:
    """ray.init(address=address, **options), given up after `timeout` seconds.

    Ray retries a connection it cannot complete for ever, inside its C++ core where the
    main thread takes no signal: a cluster that answers at its port but whose nodes this
    machine cannot reach (ones listening on loopback, whose address Ray swaps for the
    machine's own) would hang the command, deaf to Ctrl-C and SIGTERM. So the join runs in
    a thread of its own while the main thread waits, free to take a signal (raised here as
    KeyboardInterrupt, as catch_sigterm makes SIGTERM do) or to give up: JoinTimeout, or
    the exception ray.init raised. A join given up leaves its thread stuck in Ray: the
    caller ends the process with `abandon`, not through Ray's exit handlers. Ray's core
    writes a warning every few seconds while it retries: they are held back (and shown
    after the join when `verbose`)."""
    import ray

    outcome: dict[str, BaseException] = {}
    done = threading.Event()

    def join() -> None:
        try:
            ray.init(address=address, **options)
        except BaseException as e:  # handed to the waiting thread
            outcome["error"] = e
        finally:
            done.set()

    with _stderr_held(show=verbose):
        threading.Thread(target=join, name="vyx-ray-join", daemon=True).start()
        joined = done.wait(timeout)
    if not joined:
        raise JoinTimeout(f"cannot join the Ray cluster at {address}: it answers at its port "
                          f"but did not let this driver in within {timeout:g} s; check that "
                          "this machine reaches every node at the address `ray status` "
                          "lists for it (nodes started on loopback only are joined with "
                          "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER=0 set)")
    if "error" in outcome:
        raise outcome["error"]


@contextmanager
def _stderr_held(show: bool) -> Iterator[None]:
    """Standard error, file descriptor 2, written to a temporary file meanwhile (where
    Ray's C++ core writes too), then restored; what was written is copied out when `show`."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as held:
        os.dup2(held.fileno(), 2)
        try:
            yield
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
            if show:
                held.seek(0)
                sys.stderr.write(held.read().decode("utf-8", "replace"))
                sys.stderr.flush()


def abandon(message: str, status: int) -> NoReturn:
    """Prints `message` on standard error and ends the process at once with `status`: a
    join left stuck in Ray would hang the interpreter's exit (Ray's own exit handler waits
    for the connection)."""
    print(message, file=sys.stderr, flush=True)
    sys.stdout.flush()
    os._exit(status)


__all__ = ["CONNECT_TIMEOUT_S", "JOIN_TIMEOUT_S", "JoinTimeout", "WORKER_THREADS", "abandon",
           "configured", "init_options", "join_cluster", "probe_address", "quiet_ray"]
