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
import warnings
from typing import Any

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


__all__ = ["WORKER_THREADS", "configured", "init_options", "quiet_ray"]
