"""`python -m vyx eval`: a cross-play table. Every red of --red meets every blue of --blue,
in each --scenario, over the same seeded episodes; a cell reports what `vyx run` would for
that pair (vyx.evaluation.cell_stats), with the capture rate's 95 % Wilson interval.

Cells are split into runs of episodes (units) played in a batch each (vyx.evaluation.episodes),
in --jobs worker processes or as Ray tasks on the cluster at --address. Each unit plays
the episodes of its seeds as `vyx run` plays them, so the table does not depend on how it
was split.
"""

from __future__ import annotations

import argparse
import json
import math
import multiprocessing
import os
import signal
import sys
import time
import traceback
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NoReturn

from vyx import arguments
from vyx.arguments import EVAL_SEED, SEED_MAX
from vyx.commands.terminal import ProgressBar, check_plot_path
from vyx.evaluation.cell_stats import cell_summary
from vyx.evaluation.episodes import Episodes, play_episodes
from vyx.evaluation.heatmap import save_heatmaps
from vyx.evaluation.matchup import DEFAULT_PLAYERS, Matchup, resolve_matchup
from vyx.evaluation.table import render_markdown, render_text
from vyx.game import INT_KEYS, SettingsError
from vyx.players.load import PolicyError
from vyx.policies import POLICIES
from vyx.scenarios import get_scenario
from vyx.training.ray import JoinTimeout, abandon, join_cluster, probe_address, quiet_ray
from vyx.training.stopping import stop_signal

PROG = "vyx eval"
# Episodes below this are not split further across workers: a batch needs rows to pay off.
MIN_UNIT_EPISODES = 50
# Nor is a unit longer than this: a unit's batch holds its episodes' games and results at
# once, so its memory grows with it (about 10 kB an episode).
MAX_UNIT_EPISODES = 10_000
# The most episodes a cell plays: its results are kept until the table is made.
MAX_CELL_EPISODES = 1_000_000



def _cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def add_parser(commands: Any) -> None:
    """Adds the `eval` subcommand to the subparsers of `python -m vyx`."""
    parser = commands.add_parser(
        "eval", help="a cross-play table: every red against every blue, per scenario",
        description="Play every red of --red against every blue of --blue over the same "
                    "seeded episodes, in each --scenario, and print a table of cells: capture "
                    "rate with its 95 % Wilson interval, mean time to capture, mean fuel used "
                    "by each side, mean returns. A cell holds what `vyx run` gives for its "
                    "pair, scenario, settings and seeds: the same rules apply (a scenario's "
                    "settings under --set, its game options over those a trained player "
                    "records, its opponent for the side not given). Play only checkpoints "
                    "and modules you trust: loading them runs their code.")
    parser.add_argument("--red", type=arguments.policy, nargs="+", metavar="POLICY",
                        help=f"red's policies: {', '.join(POLICIES)}, pretrained:NAME, a "
                             "checkpoint folder or module:callable (default pursuer, or a blue "
                             "scenario's opponent)")
    parser.add_argument("--blue", type=arguments.policy, nargs="+", metavar="POLICY",
                        help="blue's policies, as for --red (default passive, or a red "
                             "scenario's opponent)")
    parser.add_argument("--scenario", type=arguments.scenario, nargs="+", metavar="NAME",
                        help="scenarios of `python -m vyx scenarios`, a block of cells each")
    parser.add_argument("--set", type=arguments.setting, action="append", default=[],
                        metavar="KEY=VALUE", help="change a settings key (repeatable)")
    parser.add_argument("--episodes", type=arguments.positive, default=200, metavar="N",
                        help=f"episodes per cell, at most {MAX_CELL_EPISODES:,} (default 200)")
    parser.add_argument("--seed", type=arguments.seed, default=EVAL_SEED, metavar="S",
                        help="seed of the first episode; episode k uses S + k (default "
                             f"{EVAL_SEED:_}, above the seeds training uses)")
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true",
                      help="print one JSON object with every cell and the seeds")
    form.add_argument("--markdown", action="store_true", help="print a Markdown table")
    parser.add_argument("--plot", type=Path, metavar="FILE.png",
                        help="save a heatmap of capture rates, reds by blues, per scenario")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--jobs", type=arguments.positive, default=None, metavar="N",
                       help="worker processes on this machine (default the CPUs this "
                            "process may use)")
    where.add_argument("--address", metavar="ADDR",
                       help="play the cells as Ray tasks on the cluster at ADDR (auto, "
                            "HOST:6379 or ray://HOST:10001), whose nodes have vyx installed")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bar (it is shown only on a terminal anyway)")
    parser.add_argument("--verbose", action="store_true",
                        help="with the one-line error of a policy that raised, its traceback")
    parser.set_defaults(func=cmd_eval)


@dataclass(frozen=True)
class Cell:
    scenario: str | None
    matchup: Matchup


@dataclass(frozen=True)
class Unit:
    """Episodes first_seed .. first_seed + episodes - 1 of cell `cell`."""

    cell: int
    matchup: Matchup
    first_seed: int
    episodes: int


def play_unit(unit: Unit) -> tuple[int, Episodes]:
    return unit.cell, play_episodes(unit.matchup, unit.first_seed, unit.episodes)


def _unique(names: list[str]) -> list[str]:
    return list(dict.fromkeys(names))


def build_cells(args: argparse.Namespace, given: dict[str, str]) -> list[Cell]:
    """Every pair of every block, resolved (raises PolicyError, SettingsError)."""
    cells = []
    for name in args.scenario or [None]:
        scenario = None if name is None else get_scenario(name)
        sides = {}
        for side, chosen in (("red", args.red), ("blue", args.blue)):
            if chosen:
                sides[side] = _unique(chosen)
            elif scenario is not None and scenario.learner != side:
                sides[side] = [scenario.opponent]
            else:
                sides[side] = [DEFAULT_PLAYERS[side]]
        for red in sides["red"]:
            for blue in sides["blue"]:
                matchup = resolve_matchup(red, blue, scenario, given)
                matchup.game()  # settings the engine refuses, found before any work starts
                cells.append(Cell(name, matchup))
    return cells


def split(cells: list[Cell], first_seed: int, episodes: int, workers: int) -> list[Unit]:
    """Each cell's episodes in runs, enough of them to keep `workers` busy, none shorter
    than MIN_UNIT_EPISODES unless the cell is, none longer than MAX_UNIT_EPISODES."""
    wanted = 1 if workers <= 1 else math.ceil(2 * workers / len(cells))
    parts = max(1, min(wanted, episodes // MIN_UNIT_EPISODES))
    size = min(math.ceil(episodes / parts), MAX_UNIT_EPISODES)
    return [Unit(k, cell.matchup, first_seed + start, min(size, episodes - start))
            for k, cell in enumerate(cells) for start in range(0, episodes, size)]


def _cause(error: BaseException) -> BaseException:
    """The exception a Ray task raised, rather than Ray's wrapper of it."""
    return getattr(error, "cause", None) or error


def _worker_signals() -> None:
    # The parent answers Ctrl-C and SIGTERM and ends its workers with SIGTERM: a worker
    # just stops, without the parent's handlers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def _local(units: list[Unit], jobs: int) -> Iterator[tuple[int, Episodes]]:
    if jobs <= 1:
        yield from map(play_unit, units)
        return
    # Fresh worker processes rather than forks: a fork copies only the forking thread, and
    # locks that the parent's other threads (torch's, Ray's, a caller's) held stay held in
    # the child forever. Results come in the order of the units, so that of several cells
    # that fail, the first is the one reported, whatever the timing.
    context = multiprocessing.get_context("spawn")
    with context.Pool(min(jobs, len(units)), initializer=_worker_signals) as pool:
        yield from pool.imap(play_unit, units)


def _on_ray(units: list[Unit]) -> Iterator[tuple[int, Episodes]]:
    import ray

    remote = ray.remote(num_cpus=1)(play_unit)
    for result in [remote.remote(unit) for unit in units]:  # all submitted, taken in order
        yield ray.get(result)


def _join_ray(address: str) -> None:
    """Connects to the cluster at `address`; ValueError with the reason when it cannot."""
    problem = probe_address(address)
    if problem is not None:
        raise ValueError(problem)
    try:
        import ray  # noqa: F401  (joined through join_cluster)
    except ImportError as e:
        raise ValueError(f"--address needs ray: pip install ray ({e})") from None
    quiet_ray()
    import logging

    # This machine's side of the connection is on loopback; a ray:// client has none.
    local = {} if address.startswith("ray://") else {"_node_ip_address": "127.0.0.1"}
    try:
        join_cluster(address, logging_level=logging.ERROR, log_to_driver=False, **local)
    except JoinTimeout as e:
        abandon(f"{PROG}: error: {e}", 2)
    except KeyboardInterrupt:
        stopped_by, status = stop_signal()
        abandon(f"{PROG}: {'interrupted' if stopped_by == 'Ctrl-C' else 'stopped by SIGTERM'}"
                f" while joining the Ray cluster at {address}", status)
    except Exception as e:  # a cluster that answers but refuses: Ray raises all kinds
        first = (str(e).strip().splitlines() or [type(e).__name__])[0]
        raise ValueError(f"cannot join the Ray cluster at {address}: {first}") from None


def _settings_in_force(matchup: Matchup) -> dict[str, int | float]:
    store = matchup.game().store
    return {key: store.get_int(key) if key in INT_KEYS else store.get_float(key)
            for key in matchup.sources}


def cmd_eval(args: argparse.Namespace) -> int:
    def fail(message: str, status: int = 2) -> NoReturn:
        print(f"{PROG}: error: {message}", file=sys.stderr)
        sys.exit(status)

    given = dict(args.set)
    if "random_seed" in given:
        fail("give the first seed with --seed, not --set random_seed")
    if args.episodes > MAX_CELL_EPISODES:
        fail(f"--episodes {args.episodes:,} is more than the {MAX_CELL_EPISODES:,} a cell "
             "plays; run several evaluations with --seed")
    if args.seed + args.episodes - 1 > SEED_MAX:
        fail(f"{args.episodes} episodes from seed {args.seed} run past the last seed, "
             f"{SEED_MAX}")
    if args.plot is not None:

        try:
            import matplotlib  # noqa: F401
        except ImportError:
            fail("--plot needs matplotlib: pip install matplotlib")
        try:
            check_plot_path(args.plot, PROG)
        except ValueError as e:
            fail(str(e).replace("vyx run", PROG))
    try:
        cells = build_cells(args, given)
    except (PolicyError, SettingsError) as e:
        fail(str(e))

    jobs = 1 if args.address else (args.jobs or _cpus())
    units = split(cells, args.seed, args.episodes, 2 if args.address else jobs)
    if args.address:
        try:
            _join_ray(args.address)
        except ValueError as e:
            fail(str(e))

    total = len(cells) * args.episodes
    bar = ProgressBar(total, sys.stderr, sys.stderr.isatty() and not args.no_progress)
    parts: dict[int, list[Episodes]] = {k: [] for k in range(len(cells))}
    started = time.perf_counter()
    done = 0
    try:
        results = _on_ray(units) if args.address else _local(units, jobs)
        for k, episodes in results:
            parts[k].append(episodes)
            done += len(episodes.steps)
            bar.update(done)
    except Exception as e:
        bar.close()
        cause = _cause(e)
        if isinstance(cause, PolicyError):
            if args.verbose:  # a worker's traceback comes chained to its exception
                traceback.print_exception(e)
            fail(str(cause))
        if isinstance(cause, (RuntimeError, ValueError, IndexError, OverflowError)):
            fail(f"a cell failed: {str(cause).strip().splitlines()[0]}", 1)
        raise
    finally:
        if args.address:
            import ray

            ray.shutdown()
    seconds = time.perf_counter() - started
    bar.close()

    rows = []
    steps = 0
    for k, cell in enumerate(cells):
        played = Episodes.joined(parts[k])
        steps += int(played.steps.sum())
        m = cell.matchup
        rows.append({"scenario": cell.scenario, "red": m.red, "blue": m.blue,
                     "settings": _settings_in_force(m), "game_options": m.options,
                     **cell_summary(played.captured, played.red_return, played.time,
                                    played.fuel_red, played.fuel_blue)})
    last = args.seed + args.episodes - 1
    if args.plot is not None:
        try:
            save_heatmaps(args.plot, rows, f"capture rate, {args.episodes} episodes a cell, "
                                           f"seeds {args.seed} to {last}")
        except (OSError, ValueError) as e:
            fail(f"cannot write {args.plot}: {e}", 1)

    if args.json:
        _write_out(json.dumps({"seed": args.seed, "last_seed": last, "episodes": args.episodes,
                               "set": given, "cells": rows,
                               "plot": None if args.plot is None else str(args.plot)},
                              indent=2) + "\n", fail)
        return 0

    if args.markdown:
        _write_out(render_markdown(rows), fail)
        return 0
    _write_out(render_text(rows, args.seed, args.episodes)
               + f"{len(rows)} cells, {steps:,} steps in {seconds:.1f} s: "
               f"{steps / seconds if seconds > 0 else 0:,.0f} steps per second\n"
               + ("" if args.plot is None else f"heatmap saved to {args.plot}\n"), fail)
    return 0


def _write_out(text: str, fail: Any) -> None:
    """`text` on standard output, flushed; a full disk or a closed pipe is one line and exit
    status 1 (`fail`), with standard output then sent nowhere, so that the interpreter's
    own flush at exit does not fail again."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as e:
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        fail(f"cannot write the table to standard output: {e.strerror or e}", 1)
