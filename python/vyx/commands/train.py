"""python -m vyx train: PPO with Ray RLlib, one progress line per iteration, a checkpoint.

Needs ray[rllib] and torch (the "rllib" extra). The checkpoint folder holds RLlib's
algorithm checkpoint and vyx.json, what `python -m vyx run --red FOLDER` needs to play it
(which side learned, the settings and the environment options it saw), and progress.json,
one record per iteration. An RLlib checkpoint is pickles: load only trusted ones.

What could stop the checkpoint being saved (the --out folder, the Ray address) is checked
before training starts; Ctrl-C and SIGTERM end the training with the last checkpoint saved.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any, NoReturn

from vyx.extras import missing
from vyx.game import SettingsError
from vyx.training.options import DEFAULT_MINUTES, add_options
from vyx.training.ray import probe_address

PROG = "vyx train"


def add_parser(commands: Any) -> argparse.ArgumentParser:
    train = commands.add_parser(
        "train", help="train PPO with Ray RLlib and save a checkpoint",
        description="Train PPO with Ray RLlib (needs ray[rllib] and torch) and save a "
                    "checkpoint that `vyx run --red FOLDER` (or --blue) plays. One line per "
                    "iteration: env steps, steps per second, mean return and capture rate "
                    "(with its 95 % interval) of the latest 100 or more sampled episodes, and "
                    "the held-out rate when it is evaluated. Ctrl-C or SIGTERM stops after "
                    "saving the "
                    "last checkpoint, with exit status 130 or 143. Without a budget it trains "
                    f"for {DEFAULT_MINUTES:g} minutes.")
    add_options(train)
    train.set_defaults(func=cmd_train)
    return train


def fail(message: str, status: int = 2) -> NoReturn:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    sys.exit(status)


def cmd_train(args: argparse.Namespace) -> int:
    problem = missing("rllib")
    if problem is not None:
        fail(problem)
    try:
        import ray
        import torch

        # Ray and torch load here, not at `vyx --help`.
        from vyx.training import session
        from vyx.training.progress import summary
        from vyx.training.ray import quiet_ray
        from vyx.training.resume import resume_run
    except ImportError as e:  # installed but broken
        fail(f"{missing('rllib') or 'training with Ray RLlib'}: cannot import it ({e})")

    try:
        resumed = resume_run(args) if args.resume is not None else None
        setup = session.settle(args, resumed)
        problem = probe_address(args.address) if args.address else None
        if problem is not None:
            raise ValueError(problem)
        # The learner updates in this process: torch's own threads would take every core
        # from the env runners and cost several times the CPU for the same small update.
        torch.set_num_threads(1)
        if not args.verbose:
            quiet_ray()
        config = session.ppo_config(setup)
    except (ValueError, SettingsError) as e:  # PolicyError is a ValueError
        fail(str(e))
    try:
        session.start_ray(args)
    except ValueError as e:
        fail(str(e))
    try:
        print(session.headline(setup, config), flush=True)
        outcome = session.train(setup, config, session.run_info(setup, config))
    finally:
        ray.shutdown()
    if outcome.progress.records or not outcome.interrupted:
        print(summary(outcome.progress.records, outcome.out, outcome.interrupted, outcome.best))
    return outcome.status
