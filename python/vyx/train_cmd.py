"""python -m vyx train: PPO with Ray RLlib, one progress line per iteration, a checkpoint.

Needs ray[rllib] and torch (the "rllib" extra). The checkpoint folder holds RLlib's
algorithm checkpoint and vyx.json, what `python -m vyx run --red FOLDER` needs to play it
(which side learned, the settings and the environment options it saw), and progress.json,
one record per iteration. An RLlib checkpoint is pickles: load only trusted ones.

What could stop the checkpoint being saved (the --out folder, the Ray address) is checked
before training starts; Ctrl-C and SIGTERM end the training with the last checkpoint saved.
The checkpoint is written beside --out and moved in place whole, so that a failed save
leaves a previous checkpoint there as it was.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import shutil
import socket
import sys
import time
import traceback
import uuid
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, NoReturn

from vyx import arguments
from vyx.game import BLUE, RED
from vyx.policies import POLICIES
from vyx.ppo_defaults import PPO_DEFAULTS, RUNNER_DEFAULTS

CHECKPOINT_INFO = "vyx.json"
PROGRESS = "progress.json"
# How long `vyx train` runs when no budget is given: on a 2-core machine, time for red to
# learn to capture a passive blue with the default hyperparameters (docs/results.md).
DEFAULT_MINUTES = 3.0
# How long `--address` may take to answer before training gives up on it, in seconds; and
# then to let the driver in (vyx.train_ray.JOIN_TIMEOUT_S, kept here for --help).
CONNECT_TIMEOUT_S = 10.0
JOIN_TIMEOUT_S = 60.0
# The port of a ray:// address (Ray Client) that names none.
RAY_CLIENT_PORT = 10001
# The held-out evaluation: every this many iterations (and after the last), this many episodes.
DEFAULT_EVAL_EVERY = 5
DEFAULT_EVAL_EPISODES = 100
DEFAULT_SNAPSHOT_EVERY = 20
# The fixed policies of each side's league pool unless --league-red / --league-blue name
# others (vyx.train_league uses them; kept here so that --help imports nothing of Ray).
FIXED = {"red": ("pursuer", "sprint", "random"),
         "blue": ("passive", "evader", "dodger", "random", "pretrained:blue-pursuer")}


def add_parser(commands: Any) -> argparse.ArgumentParser:
    names = ", ".join(POLICIES)
    train = commands.add_parser(
        "train", help="train PPO with Ray RLlib and save a checkpoint",
        description="Train PPO with Ray RLlib (needs ray[rllib] and torch) and save a "
                    "checkpoint that `vyx run --red FOLDER` (or --blue) plays. One line per "
                    "iteration: env steps, steps per second, mean return and capture rate of "
                    "the episodes that ended in it. Ctrl-C or SIGTERM stops after saving the "
                    "last checkpoint, with exit status 130 or 143. Without a budget it trains "
                    f"for {DEFAULT_MINUTES:g} minutes.")
    train.add_argument("--learner", choices=["red", "blue", "both"],
                       help="the side that learns; both: self-play, one policy per side "
                            "(default red)")
    train.add_argument("--scenario", metavar="NAME",
                       help="a scenario of the learner's side (python -m vyx scenarios): its "
                            "opponent, settings and environment options, which --opponent, "
                            "--set and the option flags override; with --learner both, its "
                            "settings and options")
    train.add_argument("--opponent", type=arguments.policy, metavar="POLICY",
                       help=f"the other side: {names}, pretrained:NAME, a checkpoint folder "
                            "or module:callable (default: the scenario's, else passive for a "
                            "red learner and pursuer for a blue one; none with --learner both)")
    train.add_argument("--init-from", metavar="SOURCE", nargs="+",
                       help="start from trained weights: a checkpoint folder of `vyx train` "
                            "(policy and value networks of each side it trained) or "
                            "pretrained:NAME / an exported .npz (the policy network of its "
                            "side); with --learner both, one source per side may be given; "
                            "the hidden layers are taken from them")
    # Self-play always rewards blue with minus red's reward; the flag is still taken so
    # that command lines written with it run.
    train.add_argument("--zero-sum", action="store_true", help=argparse.SUPPRESS)
    runners = RUNNER_DEFAULTS
    train.add_argument("--env-runners", type=arguments.count, default=runners["env_runners"],
                       metavar="N",
                       help="Ray actors that step environments, one CPU each (default "
                            f"{runners['env_runners']}: this process steps them; on a cluster, "
                            "one per CPU to spare)")
    train.add_argument("--envs-per-runner", type=arguments.positive,
                       default=runners["envs_per_runner"], metavar="N",
                       help="environments each env runner (or this process) steps at once "
                            f"(default {runners['envs_per_runner']})")
    train.add_argument("--iterations", type=arguments.positive, metavar="N",
                       help="stop after N iterations")
    train.add_argument("--env-steps", type=arguments.positive, metavar="N",
                       help="stop once N env steps were sampled")
    train.add_argument("--minutes", type=arguments.minutes, metavar="M",
                       help="stop after the iteration that passes M minutes")
    train.add_argument("--seed", type=arguments.seed, default=0,
                       help="seed of the run: env runner k starts its environments from "
                            "seeds SEED + k onwards (default 0)")
    train.add_argument("--out", type=Path, metavar="DIR",
                       help="checkpoint folder (default runs/<learner>-<opponent>-<time>); "
                            "checked before training starts")
    train.add_argument("--overwrite", action="store_true",
                       help="replace the checkpoint that --out holds (without it, a folder "
                            "holding one is refused)")
    train.add_argument("--address", metavar="ADDR",
                       help="join a running Ray cluster (auto, HOST:6379 or ray://HOST:10001), "
                            f"refused if it does not answer within {CONNECT_TIMEOUT_S:g} s "
                            f"or does not let this driver in within {JOIN_TIMEOUT_S:g} s; "
                            "default: a local Ray of its own for this run, even where a "
                            "cluster runs or RAY_ADDRESS is set")
    train.add_argument("--set", type=arguments.setting, action="append", default=[],
                       metavar="KEY=VALUE", help="change a settings key (repeatable)")
    train.add_argument("--action-units", choices=["unit", "km/s"],
                       help="actions in units of the per-step cap (the environments' "
                            "default) or in km/s")
    train.add_argument("--raw-observations", action="store_true",
                       help="observations in km, km/s and rad instead of normalised")
    train.add_argument("--terminal-penalties", action="store_true", default=None,
                       help="add the fuel-out and time-out weights to red's last reward")
    train.add_argument("--fuel-out-continues", dest="fuel_out_ends", action="store_false",
                       default=None,
                       help="red's fuel-out does not end the episode: red coasts on until a "
                            "capture or the time limit")
    train.add_argument("--observe-fuel-time", action="store_true", default=None,
                       help="observation elements 10 and 11 hold the agent's delta-v left "
                            "and the clock")
    hyper = train.add_argument_group("PPO")
    d = PPO_DEFAULTS
    hyper.add_argument("--lr", type=float, default=None,
                       help=f"learning rate (default {d['lr']:g})")
    hyper.add_argument("--train-batch", type=arguments.positive, default=None, metavar="N",
                       help=f"env steps per iteration (default {d['train_batch_size']})")
    hyper.add_argument("--minibatch", type=arguments.positive, default=None, metavar="N",
                       help=f"env steps per gradient step (default {d['minibatch_size']})")
    hyper.add_argument("--epochs", type=arguments.positive, default=None, metavar="N",
                       help=f"passes over each iteration's batch (default {d['num_epochs']})")
    hyper.add_argument("--entropy", type=float, default=None, metavar="COEFF",
                       help=f"weight of the entropy bonus (default {d['entropy_coeff']:g})")
    hyper.add_argument("--hidden", type=arguments.positive, nargs="+", default=None,
                       metavar="UNITS",
                       help="hidden layer sizes of the policy and value networks (default "
                            f"{' '.join(map(str, d['hidden']))})")
    train.add_argument("--eval-every", type=arguments.count, default=DEFAULT_EVAL_EVERY,
                       metavar="N",
                       help="every N iterations and after the last, play the learner "
                            "deterministically on held-out seeds, as `vyx eval` plays the "
                            f"checkpoint (default {DEFAULT_EVAL_EVERY}; 0: never)")
    train.add_argument("--eval-episodes", type=arguments.positive,
                       default=DEFAULT_EVAL_EPISODES, metavar="M",
                       help="episodes of each held-out evaluation, seeds "
                            f"{arguments.EVAL_SEED:_} onwards (default {DEFAULT_EVAL_EPISODES})")
    train.add_argument("--resume", type=Path, metavar="DIR",
                       help="continue the run whose checkpoint DIR holds: its learner, "
                            "opponent, game, hyperparameters and league as they were, the "
                            "budget counted from now; the checkpoint goes back to DIR "
                            "unless --out names another folder")
    league = train.add_argument_group("self-play (--learner both)")
    league.add_argument("--self-play", choices=["league", "latest"], default="league",
                        help="league: each learner plays a pool of the other side's frozen "
                             "snapshots, fixed policies and live learner, the hardest most "
                             "often; latest: only the other live learner (default league)")
    for side in ("red", "blue"):
        fixed = " ".join(FIXED[side])
        league.add_argument(f"--league-{side}", type=arguments.policy, nargs="+",
                            metavar="POLICY",
                            help=f"the fixed {side} policies of the league (default: {fixed}; "
                                 "those needing --observe-fuel-time left out without it)")
    league.add_argument("--snapshot-every", type=arguments.positive,
                        default=DEFAULT_SNAPSHOT_EVERY, metavar="N",
                        help="freeze each learner into the league every N iterations, or "
                             "sooner once it beats its pool (default "
                             f"{DEFAULT_SNAPSHOT_EVERY})")
    train.add_argument("--verbose", action="store_true", help="show Ray's own log messages")
    train.set_defaults(func=cmd_train)
    return train


def _fmt(value: float | None, fmt: str, unit: str = "") -> str:
    return "-" if value is None or not math.isfinite(value) else f"{value:{fmt}}{unit}"


class _Stopwatch:
    """Times an algorithm's learner updates. RLlib's own timers are exponential averages
    over iterations, which do not say where one iteration's time went."""

    def __init__(self, algo: Any) -> None:
        self.seconds = 0.0
        update = algo.learner_group.update

        def timed(*args: Any, **kwargs: Any) -> Any:
            started = time.perf_counter()
            try:
                return update(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - started

        algo.learner_group.update = timed

    def lap(self) -> float:
        seconds, self.seconds = self.seconds, 0.0
        return seconds


def _summed(runners: dict[str, Any], key: str) -> float:
    """An iteration's sum of a metric; 0 when nothing was logged in it (RLlib then reports
    NaN for a metric that was logged before, as when no episode ended)."""
    value = runners.get(key)
    try:
        value = float(value)
    except (TypeError, ValueError):
        return 0.0
    return value if math.isfinite(value) else 0.0


class Progress:
    """The per-iteration record and its one-line form."""

    def __init__(self, records: Sequence[dict[str, Any]] = ()) -> None:
        """records: those of the run this one continues; its wall time goes on from theirs."""
        self.records: list[dict[str, Any]] = list(records)
        self.started = time.perf_counter() - (self.records[-1]["wall_s"] if self.records else 0.0)

    @property
    def iterations(self) -> int:
        return self.records[-1]["iteration"] if self.records else 0

    @property
    def env_steps(self) -> int:
        return self.records[-1]["env_steps"] if self.records else 0

    def add(self, result: dict[str, Any], learning: float) -> dict[str, Any]:
        """learning: seconds the learner's update took in this iteration. The held-out
        fields are null until `evaluated` fills them."""
        from vyx.rllib import CAPTURES, EPISODES, NODE_STEPS, RETURNS
        from vyx.train_eval import NOT_EVALUATED

        runners = result.get("env_runners", {})
        by_node = runners.get(NODE_STEPS, {})
        episodes = int(_summed(runners, EPISODES))
        previous = self.env_steps
        steps = previous + int(_summed(runners, "num_env_steps_sampled"))
        seconds = float(result.get("time_this_iter_s", 0.0))
        # The rest of a PPO iteration is sampling (and a weight broadcast, which is small).
        sampling = max(seconds - learning, 0.0)
        record = {
            "iteration": self.iterations + 1,
            "env_steps": steps,
            "wall_s": time.perf_counter() - self.started,
            "iteration_s": seconds,
            "sampling_s": sampling,
            "learning_s": learning,
            "steps_per_s": (steps - previous) / seconds if seconds > 0 else None,
            "sampling_steps_per_s": (steps - previous) / sampling if sampling > 0 else None,
            "episodes": episodes,
            "captures": int(_summed(runners, CAPTURES)),
            "mean_return": _summed(runners, RETURNS) / episodes if episodes else None,
            "capture_rate": int(_summed(runners, CAPTURES)) / episodes if episodes else None,
            "steps_by_node": {node: int(_summed(by_node, node)) for node in by_node
                              if _summed(by_node, node) > 0},
            **NOT_EVALUATED,
        }
        self.records.append(record)
        return record

    def evaluated(self, record: dict[str, Any], evaluation: dict[str, Any]) -> None:
        """The held-out evaluation after the iteration of `record`, its time in eval_s (and
        in wall_s, not in iteration_s)."""
        record.update(evaluation)
        record["wall_s"] = time.perf_counter() - self.started

    @staticmethod
    def line(r: dict[str, Any]) -> str:
        rate, held_out = r["capture_rate"], r["eval_capture_rate"]
        return (f"iter {r['iteration']:>4}  env steps {r['env_steps']:>10,}  "
                f"{_fmt(r['steps_per_s'], ',.0f'):>7} steps/s "
                f"(sampling {_fmt(r['sampling_steps_per_s'], ',.0f')})  "
                f"return {_fmt(r['mean_return'], '.2f'):>8}  "
                f"capture {_fmt(None if rate is None else 100 * rate, '5.1f', ' %')} "
                f"of {r['episodes']} episodes  "
                + ("" if held_out is None else f"held-out {100 * held_out:5.1f} %"
                   + ("* " if r.get("eval_best") else "  ") + " ")
                + f"[{r['wall_s']:.0f} s]")


def _hyperparameters(args: argparse.Namespace) -> dict[str, Any]:
    chosen = {"lr": args.lr, "train_batch_size": args.train_batch,
              "minibatch_size": args.minibatch, "num_epochs": args.epochs,
              "entropy_coeff": args.entropy,
              "hidden": None if args.hidden is None else tuple(args.hidden)}
    return {key: value for key, value in chosen.items() if value is not None}


def _env_options(args: argparse.Namespace) -> dict[str, Any]:
    """The options given on the command line; the rest are the scenario's or the
    environments' defaults."""
    given = {"action_units": args.action_units,
             "normalize_observations": False if args.raw_observations else None,
             "terminal_penalties": args.terminal_penalties,
             "fuel_out_ends": args.fuel_out_ends,
             "observe_fuel_time": args.observe_fuel_time}
    return {key: value for key, value in given.items() if value is not None}



def check_out(out: Path, overwrite: bool) -> None:
    """Finds before training what would stop the checkpoint being saved to `out`: a file
    in the way, a folder holding other files or (without `overwrite`) a checkpoint, a place
    that cannot be written. Raises ValueError; leaves nothing behind. (_save checks again,
    as something may take `out` while the training runs.)"""
    ancestor = next(p for p in (out, *out.parents) if p.exists())
    if ancestor == out and not out.is_dir():
        raise ValueError(f"--out {out} is a file; name a folder")
    if not ancestor.is_dir():
        raise ValueError(f"--out {out} cannot be created: {ancestor} is a file")
    if out.is_dir():
        if (out / CHECKPOINT_INFO).exists():
            if not overwrite:
                raise ValueError(f"--out {out} holds a checkpoint; pass --overwrite to replace "
                                 "it, or choose another folder")
        elif any(out.iterdir()):
            raise ValueError(f"--out {out} holds files that are not a vyx checkpoint; choose "
                             "another folder")
    # The checkpoint is written in a folder beside `out` first: try making one there.
    created = [p for p in (out.parent, *out.parent.parents) if not p.exists()]
    try:
        probe = out.parent / f".{out.name}.probe-{uuid.uuid4().hex[:8]}"
        probe.mkdir(parents=True)
        probe.rmdir()
    except OSError as e:
        raise ValueError(f"--out {out} cannot be written: {e.strerror or e}") from None
    finally:
        for folder in created:  # deepest first
            try:
                folder.rmdir()
            except OSError:
                pass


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


# Folders of a checkpoint whose files are vyx's, each written on its own: merged on a save.
_MERGED_DIRS = ("league",)


def _replaceable(out: Path, overwrite: bool) -> bool:
    """Whether what `out` holds may give way to the new checkpoint."""
    return not out.exists() or (out.is_dir() and (
        not any(out.iterdir()) or (overwrite and (out / CHECKPOINT_INFO).exists())))


def _keep_unwritten(old: Path, new: Path) -> None:
    """Moves into the checkpoint `new` what the one it replaces, `old`, holds that this
    run did not write: a save replaces the run's own files, never deletes others (league
    snapshots no longer in the pool, files a user put there). RLlib's own folders are
    replaced whole, as they describe one state of the algorithm."""
    for entry in old.iterdir():
        target = new / entry.name
        if not target.exists() and not target.is_symlink():
            entry.rename(target)
        elif entry.is_dir() and not entry.is_symlink() and entry.name in _MERGED_DIRS:
            _keep_unwritten(entry, target)


def _save(algo: Any, out: Path, overwrite: bool, files: dict[str, str],
          writers: Sequence[Callable[[Path], None]] = ()) -> Path:
    """RLlib's checkpoint, `files` (name to text) and what each `writer(folder)` writes, in
    a new folder beside `out`, then moved to `out` in place of what was there. Returns where
    it went: `out`, or a folder beside it when, during the training, something took `out`
    that may not be replaced."""
    out.parent.mkdir(parents=True, exist_ok=True)
    tag = uuid.uuid4().hex[:8]
    staging = out.parent / f".{out.name}.saving-{tag}"
    staging.mkdir()
    try:
        algo.save_to_path(str(staging))
        for name, text in files.items():
            (staging / name).write_text(text)
        for write in writers:
            write(staging)
        if not _replaceable(out, overwrite):
            out = out.with_name(f"{out.name}-{tag}")
        if out.exists():  # an empty folder, or the checkpoint --overwrite replaces
            old = out.parent / f".{out.name}.replaced-{tag}"
            out.rename(old)
            _keep_unwritten(old, staging)
            staging.rename(out)
            shutil.rmtree(old, ignore_errors=True)
        else:
            staging.rename(out)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return out


def cmd_train(args: argparse.Namespace) -> int:
    prog = "vyx train"

    def fail(message: str, status: int = 2) -> NoReturn:
        print(f"{prog}: error: {message}", file=sys.stderr)
        sys.exit(status)

    from vyx.stopping import catch_sigterm, stop_signal
    from vyx.game import Game, SettingsError

    resumed = None
    if args.resume is not None:
        from vyx.train_resume import resume_run

        try:
            resumed = resume_run(args)
        except ValueError as e:
            fail(str(e))
    args.learner = args.learner or "red"
    if args.learner == "both" and args.opponent is not None:
        fail("--learner both is self-play: it takes no --opponent")
    if args.learner != "both" and args.zero_sum:
        fail("--zero-sum is for self-play (--learner both)")
    if resumed is not None:
        opponent, settings, options = resumed.opponent, resumed.settings, resumed.options
    else:
        try:
            opponent, settings, options = _game_setup(args)
        except (ValueError, SettingsError) as e:  # PolicyError is a ValueError
            fail(str(e))
    driver = None
    if args.learner == "both":
        try:
            driver = _league(args, resumed, settings, options)
        except (ValueError, SettingsError) as e:
            fail(str(e))
    starts: dict[str, str] = {}
    if args.init_from:
        from vyx.init_weights import init_sources

        sides = ["red", "blue"] if args.learner == "both" else [args.learner]
        try:
            hidden, starts = init_sources(args.init_from, sides)
        except (ValueError, OSError) as e:
            fail(str(e))
        if args.hidden is not None and tuple(args.hidden) != hidden:
            fail(f"--hidden {' '.join(map(str, args.hidden))} differs from the "
                 f"{' '.join(map(str, hidden))} of --init-from {' '.join(args.init_from)}")
        args.hidden = list(hidden)
    if args.iterations is None and args.env_steps is None and args.minutes is None:
        args.minutes = DEFAULT_MINUTES
    against = args.scenario or (Path(opponent.partition(":")[2] or opponent).name
                                if opponent else "selfplay")
    out = args.out or (resumed.folder if resumed else Path("runs") / (
        f"{args.learner}-{against}-{time.strftime('%Y%m%d-%H%M%S')}"))
    out = out.resolve()
    # A resumed run writes its checkpoint back in place of the one it continues.
    overwrite = args.overwrite or (resumed is not None and out == resumed.folder.resolve())
    try:
        check_out(out, overwrite)
    except ValueError as e:
        fail(str(e))
    if args.address:
        problem = probe_address(args.address)
        if problem is not None:
            fail(problem)
    try:
        import ray
        import torch

        import vyx.rllib
    except ImportError as e:
        fail(f"training needs ray[rllib] and torch: pip install \"ray[rllib]\" torch ({e})")

    from vyx.train_ray import (JoinTimeout, abandon, configured, init_options, join_cluster,
                               quiet_ray)

    # The learner updates in this process: torch's own threads would take every core from
    # the env runners and cost several times the CPU for the same small update.
    torch.set_num_threads(1)
    if not args.verbose:
        quiet_ray()
    try:
        config = configured(vyx.rllib.ppo_config(
            learner=args.learner, opponent=opponent, scenario=args.scenario,
            settings=settings, zero_sum=args.zero_sum, num_env_runners=args.env_runners,
            num_envs_per_env_runner=args.envs_per_runner, seed=args.seed,
            env_options=options, **_hyperparameters(args)),
            args.verbose, cluster=bool(args.address))
    except ValueError as e:
        fail(str(e))

    try:
        if args.address:
            join_cluster(args.address, verbose=args.verbose, **init_options(args.verbose))
        else:
            # A private Ray on loopback, with a CPU for each env runner and one for the
            # learner. "local" starts a new one even where `ray start` made a cluster (which
            # ray.init() would join) or RAY_ADDRESS names one.
            ray.init(address="local", _node_ip_address="127.0.0.1", include_dashboard=False,
                     num_cpus=max(os.cpu_count() or 1, args.env_runners + 1),
                     **init_options(args.verbose))
    except JoinTimeout as e:
        abandon(f"{prog}: error: {e}", 2)
    except KeyboardInterrupt:
        if not args.address:
            raise
        stopped_by, status = stop_signal()
        abandon(f"{prog}: {'interrupted' if stopped_by == 'Ctrl-C' else 'stopped by SIGTERM'}"
                f" while joining the Ray cluster at {args.address}", status)
    except Exception as e:  # a cluster that answers but refuses: Ray raises all kinds
        if not args.address:
            raise
        first = (str(e).strip().splitlines() or [type(e).__name__])[0]
        fail(f"cannot join the Ray cluster at {args.address}: {first}")
    # ray.init makes SIGTERM exit the driver on the spot, losing the run: take it back.
    catch_sigterm()
    print(f"{prog}: PPO, {args.learner} learning"
          + (f" against {opponent}" if opponent else
             " in a league" if driver is not None else " in self-play against the latest")
          + (f", resuming {resumed.folder} after iteration {len(resumed.records)}"
             if resumed else "")
          + f", {args.env_runners} env runners x {args.envs_per_runner} envs, "
          f"{config.train_batch_size_per_learner:,} env steps per iteration; "
          f"checkpoint folder {out}", flush=True)

    info = {
        "learner": args.learner,
        "opponent": opponent,
        "scenario": args.scenario,
        "init_from": (None if not args.init_from else args.init_from[0]
                      if len(args.init_from) == 1 else args.init_from),
        "zero_sum": args.zero_sum or args.learner != "red",
        "self_play": args.self_play if args.learner == "both" else None,
        "settings": settings,
        "env_options": options,
        "seed": args.seed,
        "modules": ({"red": "default_policy"} if args.learner == "red"
                    else {"blue": "default_policy"} if args.learner == "blue"
                    else {"red": vyx.rllib.RED_NAME, "blue": vyx.rllib.BLUE_NAME}),
        "hyperparameters": {key: getattr(config, key) for key in
                            ("lr", "train_batch_size_per_learner", "minibatch_size",
                             "num_epochs", "entropy_coeff", "gamma")},
        "hidden": list(args.hidden or PPO_DEFAULTS["hidden"]),
    }
    progress = Progress(resumed.records if resumed else ())
    held_out = best = None
    if args.eval_every:
        from vyx.train_eval import TrainEval

        held_out = TrainEval(info["modules"], opponent, args.scenario, settings, options,
                             args.eval_episodes)
        if args.learner != "both":
            from vyx.train_best import BestPolicy

            best = BestPolicy(args.learner, info["modules"][args.learner],
                              _observation_scale(settings, options), info)
    algo = None
    # Whether the algorithm holds the run's weights: until a resumed run is restored, saving
    # would put a fresh start in place of the checkpoint it continues.
    restored = resumed is None
    interrupted, stopped_status = False, 0
    try:
        algo = config.build_algo()
        if resumed is not None:
            # RLlib takes an absolute path; a relative one reads as a URI.
            algo.restore_from_path(str(resumed.folder.resolve()))
            restored = True
        elif args.init_from:
            from vyx.init_weights import init_weights

            init_weights(algo, starts, info["modules"])
        if driver is not None:
            driver.push(algo)
        watch = _Stopwatch(algo)
        # The budget counts from here, in a resumed run too.
        first_iteration, first_steps = progress.iterations, progress.env_steps
        started = time.perf_counter()
        while True:
            result = algo.train()
            record = progress.add(result, watch.lap())
            if driver is not None:
                record.update(driver.after_iteration(algo, result, record["iteration"]))
            ran = record["iteration"] - first_iteration
            last = ((args.iterations is not None and ran >= args.iterations)
                    or (args.env_steps is not None
                        and record["env_steps"] - first_steps >= args.env_steps)
                    or (args.minutes is not None
                        and time.perf_counter() - started >= 60 * args.minutes))
            if held_out is not None and (last or record["iteration"] % args.eval_every == 0):
                progress.evaluated(record, held_out.run(algo))
                record["eval_best"] = best is not None and best.offer(algo, record)
            print(Progress.line(record)
                  + ("" if driver is None else f"  {driver.line()}"), flush=True)
            if last:
                break
    except KeyboardInterrupt:
        interrupted = True
        stopped_by, stopped_status = stop_signal()
        how = "interrupted" if stopped_by == "Ctrl-C" else f"stopped by {stopped_by}"
        print(f"\n{prog}: {how}; saving the last checkpoint", file=sys.stderr, flush=True)
    except Exception:
        if algo is None:
            raise
        # A failure inside an iteration leaves the weights of the last finished one: keep
        # them, and the progress and league so far, rather than lose the run.
        interrupted, stopped_status = True, 1
        traceback.print_exc()
        print(f"\n{prog}: the training failed"
              + ("; saving the checkpoint of the last finished iteration" if restored else ""),
              file=sys.stderr, flush=True)
    try:
        if algo is None:
            return stopped_status if interrupted else 1
        if not restored:
            print(f"{prog}: {resumed.folder} was not restored; it stays as it was",
                  file=sys.stderr)
            return stopped_status
        last = progress.records[-1] if progress.records else None
        info["iterations"] = len(progress.records)
        info["env_steps"] = last["env_steps"] if last else 0
        try:
            saved = _save(algo, out, overwrite,
                          {CHECKPOINT_INFO: json.dumps(info, indent=2) + "\n",
                           PROGRESS: json.dumps(progress.records, indent=1) + "\n"},
                          [w.write for w in (driver, best) if w is not None])
        except OSError as e:
            fail(f"cannot save the checkpoint to {out}: {e.strerror or e}", 1)
        if saved != out:
            print(f"{prog}: {out} was taken during the training; the checkpoint went to "
                  f"{saved}", file=sys.stderr)
            out = saved
    finally:
        if algo is not None:
            algo.stop()
        ray.shutdown()
    print(_summary(progress.records, out, interrupted, best))
    return stopped_status if interrupted else 0


def _observation_scale(settings: dict[str, Any], options: dict[str, Any]) -> Any:
    """What the learner's observation rows are divided by (None: raw observations)."""
    from vyx.game import Game

    if not options["normalize_observations"]:
        return None
    return Game(settings).engine.natural_observation_scale()


def _league(args: argparse.Namespace, resumed: Any, settings: dict[str, Any],
            options: dict[str, Any]) -> Any:
    """The league of a self-play run (None for --self-play latest): the one the resumed
    checkpoint holds, or a new one of the fixed policies."""
    from vyx.train_league import LeagueDriver, fixed_members

    if args.self_play != "league":
        return None
    scale = _observation_scale(settings, options)
    if resumed is not None:  # resume_run refused a league run without its league.json
        return LeagueDriver.load(resumed.folder, settings, options, scale)
    fixed = fixed_members(args.league_red, args.league_blue, options["observe_fuel_time"])
    return LeagueDriver.new(fixed, settings, options, scale,
                            snapshot_every=args.snapshot_every)


def _game_setup(args: argparse.Namespace) -> tuple[str | None, dict[str, Any], dict[str, Any]]:
    """The opponent, settings and every environment option the run trains with, from the
    scenario, --opponent, --set and the option flags; each checked here, so that a mistake
    is named before Ray starts rather than inside an env runner."""
    from vyx.game import Game
    from vyx.gymnasium_env import learner_format
    from vyx.rowwise import needs_fuel_time
    from vyx.players import load_policy
    from vyx.scenarios import env_setup, get_scenario

    learner = args.learner
    if learner == "both":
        side = get_scenario(args.scenario).learner if args.scenario else "red"
        _, settings, options = env_setup(args.scenario, side, "", dict(args.set),
                                         _env_options(args))
        Game(settings)
        return None, settings, options
    opponent, settings, options = env_setup(args.scenario, learner, args.opponent,
                                            dict(args.set), _env_options(args))
    game = Game(settings, format=learner_format(options, (True, True)))
    other = RED if learner == "blue" else BLUE
    if needs_fuel_time(load_policy(opponent, game, other)):
        options["observe_fuel_time"] = True  # the opponent plays with them: the env turns it on
    return opponent, settings, options


def _summary(records: list[dict[str, Any]], out: Path, interrupted: bool,
             best: Any = None) -> str:
    if not records:
        return f"no iteration finished; checkpoint of the untrained policy saved to {out}"
    last = records[-1]
    wall = last["wall_s"]
    iteration = sum(r["iteration_s"] for r in records)
    sampling = sum(r["sampling_s"] for r in records)
    learning = sum(r["learning_s"] for r in records)
    recent = records[-5:]
    episodes = sum(r["episodes"] for r in recent)
    captures = sum(r["captures"] for r in recent)
    evaluated = [r for r in records if r["eval_capture_rate"] is not None]
    held_out = evaluated[-1] if evaluated else None
    evaluating = sum(r["eval_s"] for r in records)
    rows = [
        ("iterations", f"{len(records)}" + (" (interrupted)" if interrupted else "")),
        ("env steps", f"{last['env_steps']:,}"),
        ("wall time", f"{wall:.0f} s"),
        ("env steps per second", f"{last['env_steps'] / iteration:,.0f} whole iterations, "
                                 f"{last['env_steps'] / sampling:,.0f} sampling"
         if iteration > 0 and sampling > 0 else "-"),
        ("time in sampling", f"{100 * sampling / iteration:.0f} % (env runners stepping "
                             "environments and inferring actions)" if iteration > 0 else "-"),
        ("time in learning", f"{100 * learning / iteration:.0f} % (PPO updates)"
         if iteration > 0 else "-"),
        ("capture rate, last 5 iter.", f"{100 * captures / episodes:.1f} % of {episodes} "
                                       "episodes" if episodes else "-"),
        ("held-out capture rate", "-" if held_out is None else
         f"{100 * held_out['eval_capture_rate']:.1f} % of {held_out['eval_episodes']} episodes "
         f"after iteration {held_out['iteration']} (deterministic, as `vyx eval` plays it; "
         f"mean return {held_out['eval_mean_return']:.2f})"),
        ("time in held-out eval", f"{evaluating:.0f} s" if evaluated else "-"),
        ("best held-out", "-" if best is None or best.record is None else
         f"{100 * best.record['eval_capture_rate']:.1f} % after iteration "
         f"{best.record['iteration']}: {out / 'best.npz'}"),
        ("checkpoint", str(out)),
    ]
    width = max(len(name) for name, _ in rows)
    return "\n".join(f"{name:<{width}}  {value}" for name, value in rows)
