"""One training run from start to end: the game it trains in, settled before Ray starts;
Ray and the algorithm; the loop of iterations; the checkpoint.

`vyx train` parses and checks the command line, then calls these in turn; each step raises
ValueError (one line) for what the user can mend.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ray.train.constants import DEFAULT_STORAGE_PATH

from vyx.game import BLUE, RED, Game, learner_format
from vyx.players.load import load_policy
from vyx.players.rules import with_opponent
from vyx.runs import folder as run_folder
from vyx.runs.events import EventWriter, event_files
from vyx.runs.provenance import RECORD_KEY, run_record
from vyx.scenarios import env_setup, get_scenario
from vyx.training import finetune
from vyx.training import options as train_options
from vyx.training.best import BestPolicy
from vyx.training.config import ppo_config as make_config
from vyx.training.curriculum import Curriculum, ladder
from vyx.training.held_out import TrainEval
from vyx.training.init_weights import init_sources, init_weights
from vyx.training.league_play import LeagueDriver, fixed_members
from vyx.training.names import BLUE_NAME, RED_NAME
from vyx.training.progress import Progress, Stopwatch
from vyx.training.ray import JoinTimeout, abandon, configured, init_options, join_cluster
from vyx.training.resume import Resumed
from vyx.training.stopping import catch_sigterm, stop_signal

PROG = "vyx train"


@dataclass
class Setup:
    """Everything a run is made of, settled before Ray starts."""

    args: argparse.Namespace
    resumed: Resumed | None
    opponent: str | None
    settings: dict[str, Any]
    options: dict[str, Any]
    out: Path
    overwrite: bool
    driver: LeagueDriver | None = None
    starts: dict[str, str] = field(default_factory=dict)
    curriculum: Curriculum | None = None

    @property
    def modules(self) -> dict[str, str]:
        learner = self.args.learner
        return ({"red": "default_policy"} if learner == "red"
                else {"blue": "default_policy"} if learner == "blue"
                else {"red": RED_NAME, "blue": BLUE_NAME})

    def observation_scale(self) -> Any:
        """What the learner's observation rows are divided by (None: raw observations)."""
        if not self.options["normalize_observations"]:
            return None
        return Game(self.settings).engine.natural_observation_scale()


def game_setup(args: argparse.Namespace, scenario: str | None = None
               ) -> tuple[str | None, dict[str, Any], dict[str, Any]]:
    """The opponent, settings and every environment option the run trains with, from the
    scenario (`scenario`, else --scenario), --opponent, --set and the option flags; each
    checked here, so that a mistake is named before Ray starts rather than inside an env
    runner."""
    learner = args.learner
    scenario = scenario or args.scenario
    if learner == "both":
        side = get_scenario(scenario).learner if scenario else "red"
        _, settings, options = env_setup(scenario, side, "", dict(args.set),
                                         train_options.env_options(args))
        Game(settings)
        return None, settings, options
    given = train_options.env_options(args)
    if learner == "red" and scenario is None:
        given = {**train_options.RED_LEARNER_GAME, **given}
    opponent, settings, options = env_setup(scenario, learner, args.opponent,
                                            dict(args.set), given)
    options = with_opponent(options, opponent, RED if learner == "blue" else BLUE)
    game = Game(settings, format=learner_format(options, (True, True)))
    load_policy(opponent, game, RED if learner == "blue" else BLUE)  # named now, not in Ray
    return opponent, settings, options


def settle(args: argparse.Namespace, resumed: Resumed | None) -> Setup:
    """The run's game, league, starting weights and folder, all checked."""
    args.learner = args.learner or "red"
    if args.learner == "both" and args.opponent is not None:
        raise ValueError("--learner both is self-play: it takes no --opponent")
    if args.learner != "both" and args.zero_sum:
        raise ValueError("--zero-sum is for self-play (--learner both)")
    curriculum = _curriculum(args, resumed)
    if resumed is not None:
        opponent, settings, options = resumed.opponent, resumed.settings, resumed.options
    else:
        # A curriculum's checkpoint records its top rung's game: what it climbs to.
        opponent, settings, options = game_setup(args, curriculum and curriculum.top)
    against = args.scenario or (Path(opponent.partition(":")[2] or opponent).name
                                if opponent else "selfplay")
    out = args.out or (resumed.folder if resumed else Path("runs") / (
        f"{args.learner}-{against}-{time.strftime('%Y%m%d-%H%M%S')}"))
    out = out.resolve()
    # A resumed run writes its checkpoint back in place of the one it continues.
    overwrite = args.overwrite or (resumed is not None and out == resumed.folder.resolve())
    setup = Setup(args, resumed, opponent, settings, options, out, overwrite,
                  curriculum=curriculum)
    if args.learner == "both" and args.self_play == "league":
        scale = setup.observation_scale()
        if resumed is not None:  # resume_run refused a league run without its league.json
            setup.driver = LeagueDriver.load(resumed.folder, settings, options, scale)
        else:
            fixed = fixed_members(args.league_red, args.league_blue, options["observe_fuel_time"])
            setup.driver = LeagueDriver.new(fixed, settings, options, scale,
                                            snapshot_every=args.snapshot_every)
    finetune.resolve(args, resumed.info.get("options") if resumed is not None else None)
    # A resumed run has its weights: it reads its sources again only for its fine-tuning.
    if args.init_from and (resumed is None or finetune.continues(args, len(resumed.records))):
        sides = ["red", "blue"] if args.learner == "both" else [args.learner]
        try:
            hidden, setup.starts = init_sources(args.init_from, sides)
        except OSError as e:
            raise ValueError(str(e)) from None
        if args.hidden is not None and tuple(args.hidden) != hidden:
            raise ValueError(f"--hidden {' '.join(map(str, args.hidden))} differs from the "
                             f"{' '.join(map(str, hidden))} of --init-from "
                             f"{' '.join(args.init_from)}")
        args.hidden = list(hidden)
    if args.iterations is None and args.env_steps is None and args.minutes is None:
        args.minutes = train_options.DEFAULT_MINUTES
    run_folder.check_out(out, overwrite)
    return setup


def _curriculum(args: argparse.Namespace, resumed: Resumed | None) -> Curriculum | None:
    """The curriculum the run climbs: where the resumed run stood, or a new one."""
    if resumed is not None:
        state = resumed.info.get("curriculum")
        return None if state is None else Curriculum.of_state(state)
    if not args.curriculum:
        if args.rungs or args.top_rung:
            raise ValueError("--rungs and --top-rung choose the rungs of --curriculum")
        return None
    if args.learner == "both":
        raise ValueError("--curriculum climbs one side's ladder: --learner red or blue")
    if args.scenario is not None or args.opponent is not None:
        raise ValueError("--curriculum plays the opponent and settings of each rung; it "
                         "takes no --scenario or --opponent")
    return Curriculum(ladder(args.learner, args.rungs, args.top_rung), 0, args.promote_at,
                      args.keep_share)


def curriculum_state(setup: Setup) -> dict[str, Any] | None:
    """What the env runners play: the curriculum, and the scale of its top rung."""
    if setup.curriculum is None:
        return None
    scale = setup.observation_scale()
    return {**setup.curriculum.state(),
            "observation_scale": None if scale is None else [float(s) for s in scale]}


def held_out(setup: Setup, info: dict[str, Any]) -> TrainEval:
    """The held-out evaluation of the learner where it stands: on its curriculum's rung, at
    the scale it sees, or in the run's own game."""
    args, curriculum = setup.args, setup.curriculum
    if curriculum is None:
        return TrainEval(info["modules"], setup.opponent, args.scenario, setup.settings,
                         setup.options, args.eval_episodes)
    rung = get_scenario(curriculum.scenario)
    return TrainEval(info["modules"], rung.opponent, rung.name,
                     {**rung.settings, **dict(args.set)}, setup.options, args.eval_episodes,
                     observation_scale=setup.observation_scale())


def ppo_config(setup: Setup) -> Any:
    """The run's PPOConfig, configured for this machine or the cluster."""
    args = setup.args
    climbs = setup.curriculum is not None
    return configured(make_config(
        learner=args.learner, opponent=None if climbs else setup.opponent,
        scenario=None if climbs else args.scenario,
        settings=dict(args.set) if climbs else setup.settings, zero_sum=args.zero_sum,
        num_env_runners=args.env_runners, num_envs_per_env_runner=args.envs_per_runner,
        seed=args.seed, env_options=setup.options, curriculum=curriculum_state(setup),
        **train_options.hyperparameters(args),
        **finetune.ppo_keywords(args, [setup.modules[side] for side in setup.starts])),
        args.verbose, cluster=bool(args.address))


def start_ray(args: argparse.Namespace) -> None:
    """Joins --address, or starts a private Ray on loopback with a CPU for each env runner
    and one for the learner. "local" starts a new one even where `ray start` made a cluster
    (which ray.init() would join) or RAY_ADDRESS names one."""
    import ray

    try:
        if args.address:
            join_cluster(args.address, verbose=args.verbose, **init_options(args.verbose))
        else:
            ray.init(address="local", _node_ip_address="127.0.0.1", include_dashboard=False,
                     num_cpus=max(os.cpu_count() or 1, args.env_runners + 1),
                     **init_options(args.verbose))
    except JoinTimeout as e:
        abandon(f"{PROG}: error: {e}", 2)
    except KeyboardInterrupt:
        if not args.address:
            raise
        stopped_by, status = stop_signal()
        abandon(f"{PROG}: {'interrupted' if stopped_by == 'Ctrl-C' else 'stopped by SIGTERM'}"
                f" while joining the Ray cluster at {args.address}", status)
    except Exception as e:  # a cluster that answers but refuses: Ray raises all kinds
        if not args.address:
            raise
        first = (str(e).strip().splitlines() or [type(e).__name__])[0]
        raise ValueError(f"cannot join the Ray cluster at {args.address}: {first}") from None
    # ray.init makes SIGTERM exit the driver on the spot, losing the run: take it back.
    catch_sigterm()


def run_info(setup: Setup, config: Any) -> dict[str, Any]:
    """What vyx.json records of the run: what made it (its options as given, the game and
    network they settled on) and where it ran (the command line, versions, commit, CPUs)."""
    args, resumed = setup.args, setup.resumed
    options = (resumed.info.get("options") if resumed is not None
               else train_options.run_options(args))
    return {
        "learner": args.learner,
        "opponent": setup.opponent,
        "scenario": args.scenario,
        "init_from": (None if not args.init_from else args.init_from[0]
                      if len(args.init_from) == 1 else args.init_from),
        "zero_sum": args.zero_sum or args.learner != "red",
        "self_play": args.self_play if args.learner == "both" else None,
        "settings": setup.settings,
        "env_options": setup.options,
        "seed": args.seed,
        "modules": setup.modules,
        "hyperparameters": train_options.recorded_hyperparameters(config),
        "hidden": list(args.hidden or train_options.PPO_DEFAULTS["hidden"]),
        "options": _jsonable(options),
        **({"curriculum": setup.curriculum.state()} if setup.curriculum else {}),
        RECORD_KEY: run_record(sys.argv[1:]),
        **({"resumed": resumed.info.get(RECORD_KEY)} if resumed is not None else {}),
    }


def _jsonable(value: Any) -> Any:
    """Paths and tuples of the parsed command line as JSON takes them."""
    if isinstance(value, dict):
        return {key: _jsonable(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(item) for item in value]
    return str(value) if isinstance(value, Path) else value


def headline(setup: Setup, config: Any) -> str:
    args, resumed = setup.args, setup.resumed
    return (f"{PROG}: PPO, {args.learner} learning"
            + (f" against {setup.opponent}" if setup.opponent else
               " in a league" if setup.driver is not None
               else " in self-play against the latest")
            + (f", resuming {resumed.folder} after iteration {len(resumed.records)}"
               if resumed else "")
            + f", {args.env_runners} env runners x {args.envs_per_runner} envs, "
            f"{config.train_batch_size_per_learner:,} env steps per iteration; "
            f"checkpoint folder {setup.out}")


@dataclass
class Outcome:
    progress: Progress
    best: BestPolicy | None
    interrupted: bool
    status: int
    out: Path


def train(setup: Setup, config: Any, info: dict[str, Any]) -> Outcome:
    """Builds the algorithm, iterates until the budget is spent or a signal stops it, then
    saves the checkpoint; Ray is left for the caller to shut down."""
    args, resumed, driver = setup.args, setup.resumed, setup.driver
    progress = Progress(resumed.records if resumed else (), setup.modules)
    made = not setup.out.exists()
    curves = EventWriter(setup.out)
    evaluation = best = None
    if args.eval_every:
        evaluation = held_out(setup, info)
        if args.learner != "both":
            best = BestPolicy(args.learner, info["modules"][args.learner],
                              setup.observation_scale(), info)
    algo = None
    # Whether the algorithm holds the run's weights: until a resumed run is restored, saving
    # would put a fresh start in place of the checkpoint it continues.
    restored = resumed is None
    interrupted, status = False, 0
    results_existed = Path(DEFAULT_STORAGE_PATH).exists()
    try:
        algo = config.build_algo()
        if resumed is not None:
            # RLlib takes an absolute path; a relative one reads as a URI.
            algo.restore_from_path(str(resumed.folder.resolve()))
            restored = True
        elif args.init_from:
            init_weights(algo, setup.starts, info["modules"], args.init_spread)
        if setup.starts:
            finetune.start(algo, setup.starts, info["modules"], args)
        if driver is not None:
            driver.push(algo)
        _iterate(setup, algo, progress, evaluation, best, curves, info)
    except KeyboardInterrupt:
        interrupted = True
        stopped_by, status = stop_signal()
        how = "interrupted" if stopped_by == "Ctrl-C" else f"stopped by {stopped_by}"
        print(f"\n{PROG}: {how}; saving the last checkpoint", file=sys.stderr, flush=True)
    except Exception:
        if algo is None:
            raise
        # A failure inside an iteration leaves the weights of the last finished one: keep
        # them, and the progress and league so far, rather than lose the run.
        interrupted, status = True, 1
        traceback.print_exc()
        print(f"\n{PROG}: the training failed"
              + ("; saving the checkpoint of the last finished iteration" if restored else ""),
              file=sys.stderr, flush=True)
    outcome = Outcome(progress, best, interrupted, status if interrupted else 0, setup.out)
    curves.close()
    try:
        if algo is None or not restored:
            _discard(curves.path, made)
        if algo is None:
            outcome.status = status if interrupted else 1
        elif not restored:
            print(f"{PROG}: {resumed.folder} was not restored; it stays as it was",
                  file=sys.stderr)
        else:
            outcome.out = _save(setup, algo, info, progress, best, curves.path)
    finally:
        if algo is not None:
            algo.stop()
            _remove_empty(Path(algo.logdir), keep=results_existed)
    return outcome


def _remove_empty(logdir: Path, keep: bool) -> None:
    """Removes the folder RLlib makes for an algorithm's logs under the user's home, which
    vyx's runs leave empty (their curves are in the run's own folder), and the folder
    holding it unless it was there before."""
    for folder in (logdir, *(() if keep else (logdir.parent,))):
        try:
            folder.rmdir()
        except OSError:  # not empty, or gone
            return


def _discard(curves: Path, made: bool) -> None:
    """Removes the curves of a run that saves nothing, and their folder if they made it."""
    curves.unlink(missing_ok=True)
    if made:
        try:
            curves.parent.rmdir()
        except OSError:
            pass


def _iterate(setup: Setup, algo: Any, progress: Progress, evaluation: TrainEval | None,
             best: BestPolicy | None, curves: EventWriter, info: dict[str, Any]) -> None:
    args, driver = setup.args, setup.driver
    watch = Stopwatch(algo)
    # The budget counts from here, in a resumed run too.
    first_iteration, first_steps = progress.iterations, progress.env_steps
    started = time.perf_counter()
    while True:
        finetune.before_iteration(algo, progress.iterations)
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
        if setup.curriculum is not None:
            record.update(setup.curriculum.record())
        if evaluation is not None and (last or record["iteration"] % args.eval_every == 0):
            progress.evaluated(record, evaluation.run(algo))
            record["eval_best"] = best is not None and best.offer(algo, record)
            if _promoted(setup, algo, record):
                evaluation = held_out(setup, info)
                info["curriculum"] = setup.curriculum.state()
        print(Progress.line(record) + ("" if driver is None else f"  {driver.line()}"),
              flush=True)
        curves.scalars(record["iteration"], Progress.scalars(record))
        if last:
            return


def _promoted(setup: Setup, algo: Any, record: dict[str, Any]) -> bool:
    """Moves a curriculum up when the record's held-out rate passes it; the env runners
    then play the new rungs."""
    curriculum = setup.curriculum
    if curriculum is None:
        return False
    rate = record["eval_capture_rate"]
    if not curriculum.offer(rate if setup.args.learner == "red" else 1.0 - rate):
        return False
    state = curriculum_state(setup)
    algo.env_runner_group.foreach_env_runner(lambda runner: runner.set_curriculum(state))
    print(f"{PROG}: rung {curriculum.rung} of {len(curriculum.rungs) - 1}, "
          f"{curriculum.scenario}, from the next iteration", flush=True)
    return True


def _save(setup: Setup, algo: Any, info: dict[str, Any], progress: Progress,
          best: BestPolicy | None, curves: Path) -> Path:
    last = progress.records[-1] if progress.records else None
    info["iterations"] = len(progress.records)
    info["env_steps"] = last["env_steps"] if last else 0
    out = setup.out
    try:
        # The curves go with the checkpoint: this run's, and those of the run it continues.
        earlier = ([] if setup.resumed is None
                   else sorted(event_files(setup.resumed.folder)))
        saved = run_folder.save(algo, out, setup.overwrite,
                                run_folder.run_files(info, progress.records),
                                [w.write for w in (setup.driver, best) if w is not None],
                                carry=[*earlier, curves])
    except OSError as e:
        print(f"{PROG}: error: cannot save the checkpoint to {out}: {e.strerror or e}",
              file=sys.stderr)
        raise SystemExit(1) from None
    if saved != out:
        print(f"{PROG}: {out} was taken during the training; the checkpoint went to {saved}",
              file=sys.stderr)
    return saved


__all__ = ["Outcome", "Setup", "game_setup", "headline", "ppo_config", "run_info", "settle",
           "start_ray", "train"]
