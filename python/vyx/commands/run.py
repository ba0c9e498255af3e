"""`python -m vyx run`: play seeded episodes with any two players and summarise them."""

from __future__ import annotations

import argparse
import json
import sys
import time
import traceback
from pathlib import Path
from typing import Any, NoReturn

import numpy as np

from vyx import arguments
from vyx.arguments import SEED_MAX
from vyx.commands.terminal import ProgressBar, check_plot_path, counted, make_parent
from vyx.evaluation.cell_stats import wilson_interval
from vyx.evaluation.matchup import HideFuelTime, fill_players, resolve_matchup
from vyx.evaluation.video import (VIDEO_EPISODES_MAX, check_video_path, probe_writable,
                                  save_video)
from vyx.game import BLUE, INT_KEYS, RED, EpisodeResult, Game, SettingsError, play_episode
from vyx.players.load import CheckedPolicy, PolicyError, load_policy
from vyx.players.settings import default_value, value_text
from vyx.plotting import save_trajectories
from vyx.policies import POLICIES
from vyx.scenarios import get_scenario
from vyx.training.stopping import stop_signal


def _video_episodes(text: str) -> int:
    number = arguments.positive(text)
    if number > VIDEO_EPISODES_MAX:
        raise argparse.ArgumentTypeError(f"a video holds at most {VIDEO_EPISODES_MAX} "
                                         f"episodes, got {text}")
    return number


def add_parser(commands: Any) -> None:
    run = commands.add_parser(
        "run", help="play seeded episodes with scripted or trained policies and summarise them",
        description="Play seeded episodes with scripted or trained policies and print a "
                    "summary: capture rate, mean return, mean time to capture, mean fuel "
                    "used, steps per second. "
                    "A checkpoint or exported policy plays the game it was trained on: the "
                    "settings its vyx.json or metadata records apply, --set over them. "
                    "--scenario NAME plays a scenario's game: "
                    "its settings (under --set, in place of recorded ones) and game "
                    "options, and its opponent on the "
                    "side --red/--blue leaves out. A trained player plays under the game "
                    "options it was trained with (fuel_out_ends, observe_fuel_time), "
                    "--scenario over them; two that disagree are refused unless --scenario "
                    "settles it, and observe_fuel_time is on when either was trained with "
                    "it. Ctrl-C or SIGTERM stops at once and "
                    "summarises the finished episodes, with exit status 130 or 143. Play only "
                    "checkpoints and modules you trust: loading them runs their code.")
    names = ", ".join(POLICIES)
    run.add_argument("--episodes", type=arguments.positive, default=100, metavar="N",
                     help="number of episodes (default 100)")
    run.add_argument("--seed", type=arguments.seed, default=None,
                     help="seed of the first episode, 0 to 2**32-1; episode k uses SEED + k "
                          "(default 0, or --set random_seed=N)")
    run.add_argument("--red", type=arguments.policy, default=None, metavar="POLICY",
                     help=f"red's policy: {names}, a checkpoint folder of `vyx train`, "
                          "pretrained:NAME (see `vyx pretrained`), an exported .npz file, "
                          "or module:callable, a function from the observation row to the "
                          "impulse in km/s or a factory of one (default pursuer, or a blue "
                          "scenario's opponent)")
    run.add_argument("--blue", type=arguments.policy, default=None, metavar="POLICY",
                     help="blue's policy, as for --red (default passive, or a red "
                          "scenario's opponent)")
    run.add_argument("--scenario", type=arguments.scenario, metavar="NAME",
                     help="play a scenario of `python -m vyx scenarios`: its settings, game "
                          "options and opponent")
    run.add_argument("--set", type=arguments.setting, action="append", default=[],
                     metavar="KEY=VALUE",
                     help="change a settings key, e.g. --set capture_distance=2 (repeatable)")
    run.add_argument("--json", action="store_true",
                     help="print the summary and every episode as JSON on standard output")
    run.add_argument("--plot", type=Path, metavar="FILE.png",
                     help="save the relative trajectories in blue's LVLH frame to FILE.png")
    run.add_argument("--video", type=Path, metavar="FILE",
                     help="animate the first episode (the first K with --video-episodes) "
                          "into FILE.gif, or FILE.mp4 where ffmpeg is installed: red in "
                          "blue's LVLH frame, the clock, both sides' fuel, how it ended")
    run.add_argument("--video-episodes", type=_video_episodes, default=1, metavar="K",
                     help=f"how many episodes --video animates, 1 to {VIDEO_EPISODES_MAX} "
                          "(default 1)")
    run.add_argument("--no-progress", action="store_true",
                     help="no progress bar (it is shown only on a terminal anyway)")
    run.add_argument("--verbose", action="store_true",
                     help="with the one-line error of a policy that raised, its traceback")
    run.set_defaults(func=cmd_run)


def _mean(values: list[float]) -> float | None:
    return float(np.mean(values)) if values else None


# The most episodes a --plot picture draws.
PLOTTED_EPISODES = 200


def _sample(total: int, most: int) -> set[int]:
    """At most `most` indices of range(total), evenly spread, first and last included."""
    if total <= most:
        return set(range(total))
    return {round(i * (total - 1) / (most - 1)) for i in range(most)}


def summarise(results: list[EpisodeResult], seconds: float) -> dict[str, Any]:
    captured = [r for r in results if r.captured]
    steps = sum(r.steps for r in results)
    low, high = wilson_interval(len(captured), len(results))
    return {
        "capture_rate": len(captured) / len(results) if results else None,
        "captures": len(captured),
        "capture_rate_low": low,
        "capture_rate_high": high,
        "mean_return": _mean([r.red_return for r in results]),
        # Blue's engine reward is 0; a learned blue is trained on minus red's.
        "mean_return_blue": _mean([-r.red_return for r in results]),
        "mean_time_to_capture_s": _mean([r.time for r in captured]),
        "mean_fuel_used_km_s": _mean([r.fuel_used[RED] for r in results]),
        "mean_fuel_used_blue_km_s": _mean([r.fuel_used[BLUE] for r in results]),
        "steps": steps,
        "steps_per_second": steps / seconds if seconds > 0 else None,
    }


def _table(summary: dict[str, Any], header: str, show_blue_return: bool = False) -> str:
    def number(value: float | None, fmt: str, unit: str = "") -> str:
        return "-" if value is None else f"{value:{fmt}}{unit}"

    rate = "-" if summary["capture_rate"] is None else (
        f"{100 * summary['capture_rate']:.1f} % ({summary['captures']:,} of "
        f"{summary['episodes']:,}; 95 % CI {100 * summary['capture_rate_low']:.1f}"
        f"-{100 * summary['capture_rate_high']:.1f})")
    rows = [
        ("capture rate", rate),
        ("mean return (red)", number(summary["mean_return"], ".3f")),
        *([("mean return (blue)", number(summary["mean_return_blue"], ".3f"))]
          if show_blue_return else []),
        ("mean time to capture", number(summary["mean_time_to_capture_s"], ".1f", " s")),
        ("mean fuel used (red)", number(summary["mean_fuel_used_km_s"], ".4f", " km/s")),
        ("mean fuel used (blue)", number(summary["mean_fuel_used_blue_km_s"], ".4f", " km/s")),
        ("steps per second", number(summary["steps_per_second"], ",.0f")),
    ]
    width = max(len(name) for name, _ in rows)
    rule = "-" * (width + 2 + max(len(value) for _, value in rows))
    lines = [header, rule] + [f"{name:<{width}}  {value}" for name, value in rows] + [rule]
    return "\n".join(lines)


def _first_seed(args: argparse.Namespace, settings: dict[str, str]) -> int:
    """--seed, or --set random_seed=N in its place; the two may not disagree."""
    seed = args.seed
    if "random_seed" in settings:
        text = settings.pop("random_seed")
        try:
            seed_set = int(text)
        except ValueError:
            raise ValueError(f"random_seed takes an integer, not {text!r}") from None
        if not 0 <= seed_set <= SEED_MAX:
            raise ValueError(f"seeds run from 0 to {SEED_MAX}, got random_seed={text}")
        if seed is not None and seed != seed_set:
            raise ValueError(f"--seed {seed} and --set random_seed={text} disagree: "
                             "give the first seed once, with --seed")
        seed = seed_set
    seed = 0 if seed is None else seed
    if seed + args.episodes - 1 > SEED_MAX:
        raise ValueError(f"{args.episodes} episodes from seed {seed} run past the last seed, "
                         f"{SEED_MAX}")
    return seed


def _settings_line(game: Game, sources: dict[str, str],
                   option_sources: dict[str, str] | None = None) -> str | None:
    """The settings in force that differ from the defaults, each with where it came from,
    then the game options that do."""
    changed = []
    for key, source in sources.items():
        value = game.store.get_int(key) if key in INT_KEYS else game.store.get_float(key)
        if value != default_value(key):
            changed.append(f"{key}={value_text(value)} ({source})")
    for key, source in (option_sources or {}).items():
        changed.append(f"{key}={getattr(game.format, key)} ({source})")
    return "settings: " + ", ".join(changed) if changed else None


def cmd_run(args: argparse.Namespace) -> int:
    prog = "vyx run"

    def fail(message: str, status: int) -> NoReturn:
        print(f"{prog}: error: {message}", file=sys.stderr)
        sys.exit(status)

    given = dict(args.set)
    try:
        first_seed = _first_seed(args, given)
    except ValueError as e:
        fail(str(e), 2)
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            fail("--plot needs matplotlib: pip install matplotlib", 2)
        try:
            check_plot_path(args.plot)
        except ValueError as e:
            fail(str(e), 2)
    if args.video is not None:
        try:
            check_video_path(args.video)
            make_parent(args.video, "--video")
            probe_writable(args.video)
        except ImportError:
            fail("--video needs matplotlib: pip install matplotlib", 2)
        except ValueError as e:
            fail(str(e), 2)
        except OSError as e:
            fail(f"--video {args.video} cannot be written: {e.strerror or e}", 2)
    # A checkpoint plays the game it was trained on: the settings and game options it
    # records, the scenario's over them, --set over both (vyx.evaluation.matchup).
    scenario = None if args.scenario is None else get_scenario(args.scenario)
    args.red, args.blue = fill_players(scenario, args.red, args.blue)
    try:
        matchup = resolve_matchup(args.red, args.blue, scenario, given)
    except PolicyError as e:
        fail(str(e), 2)
    sources = matchup.sources
    try:
        game = matchup.game()
    except SettingsError as e:
        fail(str(e), 2)
    try:
        red = load_policy(args.red, game, RED)
        blue = load_policy(args.blue, game, BLUE)
    except PolicyError as e:
        fail(str(e), 2)
    # A policy that is not one of ours has its every action checked, so that a wrong one
    # is named with its policy instead of surfacing inside the engine.
    if args.red not in POLICIES:
        red = CheckedPolicy(red, f"--red {args.red}")
    if args.blue not in POLICIES:
        blue = CheckedPolicy(blue, f"--blue {args.blue}")
    red = HideFuelTime(red) if matchup.hide_fuel_time[RED] else red
    blue = HideFuelTime(blue) if matchup.hide_fuel_time[BLUE] else blue

    # Ctrl-C or SIGTERM stops at once, dropping the episode in progress; the finished ones
    # are summarised (and plotted) as usual and the status is 130 or 143, as for a shell job.
    bar = ProgressBar(args.episodes, sys.stderr, sys.stderr.isatty() and not args.no_progress)
    results: list[EpisodeResult] = []
    interrupted = False
    # Tracks only of the episodes the plot draws, sampled evenly, and of those the video
    # animates, the first ones, so that memory does not grow with the number of episodes.
    plotted = set() if args.plot is None else _sample(args.episodes, PLOTTED_EPISODES)
    animated = set() if args.video is None else set(range(args.video_episodes))
    started = time.perf_counter()
    try:
        for k in range(args.episodes):
            results.append(play_episode(game, red, blue, seed=first_seed + k,
                                        keep_track=k in plotted or k in animated))
            bar.update(k + 1)
    except KeyboardInterrupt:
        interrupted = True
    except PolicyError as e:
        bar.close()
        if args.verbose and e.__cause__ is not None:
            traceback.print_exception(e.__cause__)
        fail(f"{e}, in the episode with seed {first_seed + len(results)}", 2)
    except (RuntimeError, ValueError, IndexError, OverflowError) as e:
        bar.close()
        fail(f"episode with seed {first_seed + len(results)} failed: {e}".rstrip(), 1)
    seconds = time.perf_counter() - started
    bar.close()
    stopped_by, stopped_status = stop_signal()
    if interrupted:
        how = "interrupted" if stopped_by == "Ctrl-C" else f"stopped by {stopped_by}"
        print(f"{prog}: {how} after {len(results):,} of {counted(args.episodes, 'episode')}",
              file=sys.stderr)

    played = len(results)
    summary = {
        "episodes": played,
        "seed": first_seed,
        "red": args.red,
        "blue": args.blue,
        "scenario": args.scenario,
        "settings": {key: (game.store.get_int(key) if key in INT_KEYS
                           else game.store.get_float(key)) for key in matchup.sources},
        "game_options": matchup.options,
        **summarise(results, seconds),
        "plot": None if args.plot is None or not results else str(args.plot),
        "video": None if args.video is None or not results else str(args.video),
    }
    if interrupted:
        summary["interrupted"] = True
    if args.plot is not None and results:
        try:
            drawn = [r for k, r in enumerate(results) if k in plotted]
            shown = (counted(played, "episode") if len(drawn) == played
                     else f"{len(drawn):,} of {counted(played, 'episode')}")
            save_trajectories(args.plot, [r.trajectory for r in drawn], game.capture_distance,
                              [r.captured for r in drawn],
                              title=f"red {args.red} vs blue {args.blue}, "
                                    f"{shown}: red in blue's LVLH frame")
        except (OSError, ValueError) as e:
            fail(f"cannot write {args.plot}: {e}", 1)

    if args.video is not None and results:
        try:
            save_video(args.video, [results[k] for k in sorted(animated) if k < played],
                       capture_distance=game.capture_distance, fuel_init=game.dv_init,
                       terminal_time=game.terminal_time,
                       title=f"red {args.red} vs blue {args.blue}")
        except (OSError, ValueError) as e:
            fail(f"cannot write {args.video}: {e}", 1)

    if args.json:
        summary["per_episode"] = [
            {"seed": first_seed + k, "captured": r.captured, "steps": r.steps,
             "return": r.red_return, "time_s": r.time, "fuel_used_km_s": r.fuel_used[RED],
             "fuel_used_blue_km_s": r.fuel_used[BLUE]}
            for k, r in enumerate(results)]
        json.dump(summary, sys.stdout, indent=2)
        print()
    else:
        last = first_seed + played - 1
        seeds = (f"seed {first_seed}" if played == 1
                 else "no seeds" if played == 0 else f"seeds {first_seed} to {last}")
        header = (f"red {args.red} vs blue {args.blue}"
                  + ("" if args.scenario is None else f", scenario {args.scenario}")
                  + f": {counted(played, 'episode')}, {seeds}")
        in_force = _settings_line(game, sources, matchup.option_sources)
        print(_table(summary, header if in_force is None else f"{header}\n{in_force}",
                     show_blue_return=args.blue not in POLICIES))
        if summary["plot"] is not None:
            print(f"trajectories saved to {args.plot}")
        if summary["video"] is not None:
            print(f"video saved to {args.video}")
    return stopped_status if interrupted else 0


__all__ = ["add_parser", "cmd_run", "summarise"]
