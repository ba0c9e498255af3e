"""The options of `vyx train`, one row each: its flag, type, default and help, whether
`--resume` may change it, and where its value goes (a keyword of ppo_config and the RLlib
setting it becomes, or an environment option). The parser, the --resume checks, vyx.json
and ppo_config's defaults are all read from this table, so a new option is one row here plus
its use. Nothing here imports Ray, so `vyx train --help` stays quick.
"""

from __future__ import annotations

import argparse
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from types import MappingProxyType
from typing import Any

from vyx import arguments
from vyx.env_options import OPTIONS as ENV_OPTIONS
from vyx.training.curriculum import KEEP_SHARE, PROMOTE_AT

# How `--resume` treats an option: "free" may be given anew; "new" belongs to the run
# (refused when given); "recorded" is read back from the run (refused when given otherwise).
FREE, NEW, RECORDED = "free", "new", "recorded"

# Groups of --help, in the order they are shown ("" is the command's own).
GROUPS = ("", "curriculum (--curriculum)", "PPO", "held-out evaluation",
          "self-play (--learner both)")


@dataclass(frozen=True)
class TrainOption:
    flag: str
    dest: str
    resume: str
    help: str
    default: Any = None
    kwargs: Mapping[str, Any] = field(default_factory=dict)
    group: str = ""
    # A ppo_config keyword and the RLlib config attribute it sets (vyx.json records the
    # attribute), or an environment option of vyx.env_options.
    ppo: str | None = None
    rllib: str | None = None
    env: str | None = None
    ppo_default: Any = None


def _ppo(flag: str, dest: str, ppo: str, rllib: str | None, default: Any, help: str,
         **kwargs: Any) -> TrainOption:
    """A PPO hyperparameter: a run's own, None on the command line when not given (so that
    ppo_config's default, the table's, applies)."""
    return TrainOption(flag, dest, NEW, f"{help} (default {_shown(default)})", None, kwargs,
                       "PPO", ppo=ppo, rllib=rllib, ppo_default=default)


def _env(flag: str, env: str, help: str, **kwargs: Any) -> TrainOption:
    """An environment option; None when not given, so the scenario's or the default holds."""
    return TrainOption(flag, env, NEW, help, None, kwargs, env=env)


def _shown(value: Any) -> str:
    return " ".join(map(str, value)) if isinstance(value, tuple) else f"{value:g}"


CURRICULUM_GROUP = "curriculum (--curriculum)"
# How long `vyx train` runs when no budget is given (docs/results.md measures it).
DEFAULT_MINUTES = 3.0

OPTIONS: tuple[TrainOption, ...] = (
    TrainOption("--learner", "learner", RECORDED,
                "the side that learns; both: self-play, one policy per side (default red)",
                kwargs={"choices": ["red", "blue", "both"]}),
    TrainOption("--scenario", "scenario", RECORDED,
                "a scenario of the learner's side (python -m vyx scenarios): its opponent, "
                "settings and environment options, which --opponent, --set and the option "
                "flags override; with --learner both, its settings and options",
                kwargs={"metavar": "NAME"}),
    TrainOption("--opponent", "opponent", RECORDED,
                "the other side: a scripted policy, pretrained:NAME, a checkpoint folder or "
                "module:callable (default: the scenario's, else passive for a red learner "
                "and pursuer for a blue one; none with --learner both)",
                kwargs={"type": arguments.policy, "metavar": "POLICY"}),
    TrainOption("--init-from", "init_from", NEW,
                "start from trained weights: a checkpoint folder of `vyx train` (policy and "
                "value networks of each side it trained) or pretrained:NAME / an exported "
                ".npz (the policy network of its side); with --learner both, one source per "
                "side may be given; the hidden layers are taken from them",
                kwargs={"metavar": "SOURCE", "nargs": "+"}),
    # Self-play always rewards blue with minus red's reward; the flag is still taken so
    # that command lines written with it run.
    TrainOption("--zero-sum", "zero_sum", RECORDED, argparse.SUPPRESS, False,
                {"action": "store_true"}),
    # On one machine the environments step in the training process: sampling costs a few
    # tens of microseconds per env step there, less than handing fragments between
    # processes would, and PPO samples and learns in turn, so a second process would leave
    # one of them idle. On a cluster, env runners on other nodes add sampling.
    TrainOption("--env-runners", "env_runners", FREE,
                "Ray actors that step environments, one CPU each (default 0: this process "
                "steps them; on a cluster, one per CPU to spare)", 0,
                {"type": arguments.count, "metavar": "N"}),
    TrainOption("--envs-per-runner", "envs_per_runner", FREE,
                "environments each env runner (or this process) steps at once (default 256)",
                256, {"type": arguments.positive, "metavar": "N"}),
    TrainOption("--iterations", "iterations", FREE, "stop after N iterations",
                kwargs={"type": arguments.positive, "metavar": "N"}),
    TrainOption("--env-steps", "env_steps", FREE, "stop once N env steps were sampled",
                kwargs={"type": arguments.positive, "metavar": "N"}),
    TrainOption("--minutes", "minutes", FREE,
                "stop after the iteration that passes M minutes (without any budget, "
                f"{DEFAULT_MINUTES:g})", kwargs={"type": arguments.minutes, "metavar": "M"}),
    TrainOption("--seed", "seed", NEW,
                "seed of the run: env runner k starts its environments from seeds SEED + k "
                "onwards (default 0)", 0, {"type": arguments.seed}),
    TrainOption("--out", "out", FREE,
                "checkpoint folder (default runs/<learner>-<opponent>-<time>); checked before "
                "training starts", kwargs={"type": Path, "metavar": "DIR"}),
    TrainOption("--overwrite", "overwrite", FREE,
                "replace the checkpoint that --out holds (without it, a folder holding one is "
                "refused)", False, {"action": "store_true"}),
    TrainOption("--address", "address", FREE,
                "join a running Ray cluster (auto, HOST:6379 or ray://HOST:10001), refused if "
                "it does not answer within 10 s or does not let this driver in within 60 s; "
                "default: a local Ray of its own for this run, even where "
                "a cluster runs or RAY_ADDRESS is set", kwargs={"metavar": "ADDR"}),
    TrainOption("--set", "set", NEW, "change a settings key (repeatable)", [],
                {"type": arguments.setting, "action": "append", "metavar": "KEY=VALUE"}),
    _env("--action-units", "action_units",
         "actions in units of the per-step cap (the environments' default) or in km/s",
         choices=list(ENV_OPTIONS["action_units"].values)),
    _env("--raw-observations", "normalize_observations",
         "observations in km, km/s and rad instead of normalised", action="store_false"),
    _env("--terminal-penalties", "terminal_penalties",
         "add the fuel-out and time-out weights to red's last reward", action="store_true"),
    _env("--fuel-out-continues", "fuel_out_ends",
         "red's fuel-out does not end the episode: red coasts on until a capture or the time "
         "limit (what a red learner plays by default)", action="store_const", const=False),
    _env("--fuel-out-ends", "fuel_out_ends",
         "red's fuel-out ends the episode (the engine's rule; a red learner's default is "
         "--fuel-out-continues)", action="store_const", const=True),
    _env("--observe-fuel-time", "observe_fuel_time",
         "observation elements 10 and 11 hold the agent's delta-v left and the clock (what a "
         "red learner sees by default)", action="store_const", const=True),
    _env("--hide-fuel-time", "observe_fuel_time",
         "observation elements 10 and 11 hold zeros (the engine's default; a red learner's "
         "default is --observe-fuel-time)", action="store_const", const=False),
    _env("--shaping", "shaping",
         "add potential-based terms from the separation and blue's fuel to red's reward "
         "(blue's is its negative); an episode's terms sum to a constant of its start",
         action="store_true"),
    _ppo("--lr", "lr", "lr", "lr", 3e-4, "learning rate", type=float),
    _ppo("--train-batch", "train_batch", "train_batch_size", "train_batch_size_per_learner",
         16384, "env steps per iteration", type=arguments.positive, metavar="N"),
    _ppo("--minibatch", "minibatch", "minibatch_size", "minibatch_size", 4096,
         "env steps per gradient step", type=arguments.positive, metavar="N"),
    _ppo("--epochs", "epochs", "num_epochs", "num_epochs", 8,
         "passes over each iteration's batch", type=arguments.positive, metavar="N"),
    _ppo("--entropy", "entropy", "entropy_coeff", "entropy_coeff", 0.0,
         "weight of the entropy bonus", type=float, metavar="COEFF"),
    _ppo("--hidden", "hidden", "hidden", None, (64, 64),
         "hidden layer sizes of the policy and value networks", type=arguments.positive,
         nargs="+", metavar="UNITS"),
    # Returns of thousands (a chase that burns for 360 steps) make the value network's
    # targets large; scaled, its first updates no longer swamp the policy's.
    _ppo("--reward-scale", "reward_scale", "reward_scale", None, 0.01,
         "factor on the rewards the learner learns from; the returns shown stay the "
         "engine's", type=arguments.positive_number, metavar="F"),
    TrainOption("--curriculum", "curriculum", NEW,
                "climb the learner's ladder of scenarios (python -m vyx scenarios) from its "
                "first rung, moving up as the held-out rate passes --promote-at", False,
                {"action": "store_true"}, CURRICULUM_GROUP),
    TrainOption("--rungs", "rungs", NEW,
                "the scenarios to climb, in order (default: the learner's whole ladder)",
                kwargs={"nargs": "+", "metavar": "NAME"}, group=CURRICULUM_GROUP),
    TrainOption("--top-rung", "top_rung", NEW, "the last rung to climb to",
                kwargs={"metavar": "NAME"}, group=CURRICULUM_GROUP),
    TrainOption("--promote-at", "promote_at", NEW,
                "the held-out rate on a rung that moves the learner to the next: red's "
                f"capture rate, or the rate at which blue escapes (default {PROMOTE_AT:g})",
                PROMOTE_AT, {"type": arguments.fraction, "metavar": "RATE"}, CURRICULUM_GROUP),
    TrainOption("--keep-share", "keep_share", NEW,
                "the share of games kept on the rungs already passed, so that nothing learned "
                f"there is forgotten (default {KEEP_SHARE:g})", KEEP_SHARE,
                {"type": arguments.share, "metavar": "SHARE"}, CURRICULUM_GROUP),
    TrainOption("--eval-every", "eval_every", FREE,
                "every N iterations and after the last, play the learner deterministically on "
                "held-out seeds, as `vyx eval` plays the checkpoint (default 5; 0: never)", 5,
                {"type": arguments.count, "metavar": "N"}, "held-out evaluation"),
    TrainOption("--eval-episodes", "eval_episodes", FREE,
                "episodes of each held-out evaluation, on the validation seeds from "
                f"{arguments.VALIDATION_SEED:_} (`vyx eval` plays the test seeds from "
                f"{arguments.EVAL_SEED:_}; default 100)", 100,
                {"type": arguments.validation_episodes, "metavar": "M"}, "held-out evaluation"),
    TrainOption("--resume", "resume", FREE,
                "continue the run whose checkpoint DIR holds: its learner, opponent, game, "
                "hyperparameters and league as they were, the budget counted from now; the "
                "checkpoint goes back to DIR unless --out names another folder",
                kwargs={"type": Path, "metavar": "DIR"}),
    TrainOption("--self-play", "self_play", RECORDED,
                "league: each learner plays a pool of the other side's frozen snapshots, fixed "
                "policies and live learner, the hardest most often; latest: only the other "
                "live learner (default league)", "league",
                {"choices": ["league", "latest"]}, "self-play (--learner both)"),
    TrainOption("--league-red", "league_red", NEW,
                "the fixed red policies of the league (default: pursuer sprint random; those "
                "needing --observe-fuel-time left out without it)",
                kwargs={"type": arguments.policy, "nargs": "+", "metavar": "POLICY"},
                group="self-play (--learner both)"),
    TrainOption("--league-blue", "league_blue", NEW,
                "the fixed blue policies of the league (default: passive evader dodger random "
                "pretrained:blue-pursuer; those needing --observe-fuel-time left out without "
                "it)", kwargs={"type": arguments.policy, "nargs": "+", "metavar": "POLICY"},
                group="self-play (--learner both)"),
    TrainOption("--snapshot-every", "snapshot_every", NEW,
                "freeze each learner into the league every N iterations, or sooner once it "
                "beats its pool (default 20)", 20,
                {"type": arguments.positive, "metavar": "N"}, "self-play (--learner both)"),
    TrainOption("--verbose", "verbose", FREE, "show Ray's own log messages", False,
                {"action": "store_true"}),
)
# The first row of each destination (two flags may set one, as --fuel-out-ends and
# --fuel-out-continues do).
BY_DEST = MappingProxyType({o.dest: o for o in reversed(OPTIONS)})
# A red learner's game unless a scenario or a flag says otherwise: red never gains by ending
# its own episode (its fuel-out lets it coast on, so giving up pays less than any chase),
# and it sees its fuel and the clock. The environments keep the engine's rules.
RED_LEARNER_GAME = MappingProxyType({"fuel_out_ends": False, "observe_fuel_time": True})

# ppo_config's hyperparameters where it is given none: the table's, and the discount.
PPO_DEFAULTS = MappingProxyType({**{o.ppo: o.ppo_default for o in OPTIONS if o.ppo},
                                 "gamma": 0.99})
RUNNER_DEFAULTS = MappingProxyType({key: BY_DEST[key].default
                                    for key in ("env_runners", "envs_per_runner")})


def add_options(parser: argparse.ArgumentParser) -> None:
    """Every option of the table on `parser`, in its groups."""
    groups = {name: parser.add_argument_group(name) if name else parser for name in GROUPS}
    for option in OPTIONS:
        groups[option.group].add_argument(option.flag, dest=option.dest, default=option.default,
                                          help=option.help, **option.kwargs)


def hyperparameters(args: argparse.Namespace) -> dict[str, Any]:
    """The ppo_config keywords the command line gives."""
    chosen = {o.ppo: getattr(args, o.dest) for o in OPTIONS if o.ppo}
    return {key: tuple(value) if isinstance(value, list) else value
            for key, value in chosen.items() if value is not None}


def env_options(args: argparse.Namespace) -> dict[str, Any]:
    """The environment options the command line gives; the rest are the scenario's or the
    environments' defaults."""
    given = {o.env: getattr(args, o.dest) for o in OPTIONS if o.env}
    return {key: value for key, value in given.items() if value is not None}


def recorded_hyperparameters(config: Any) -> dict[str, Any]:
    """What vyx.json records of a PPOConfig: each hyperparameter under RLlib's name."""
    return {key: getattr(config, key) for key in (*(o.rllib for o in OPTIONS if o.rllib), "gamma")}


def _given(o: TrainOption, value: Any) -> bool:
    """Whether `value` of o's destination is what o's flag gives."""
    if o.kwargs.get("action") == "store_const":
        return value == o.kwargs["const"]
    return value != o.default


def refused_on_resume(args: argparse.Namespace) -> list[str]:
    """The flags given that only a new run may give."""
    return sorted(o.flag for o in OPTIONS
                  if o.resume == NEW and _given(o, getattr(args, o.dest)))


def restore_options(args: argparse.Namespace, info: Mapping[str, Any]) -> None:
    """Sets the options that belong to the run to what its vyx.json records."""
    recorded = info.get("options")
    if not isinstance(recorded, Mapping):  # a checkpoint from before the record
        restore_hyperparameters(args, info)
        return
    for o in OPTIONS:
        if o.resume == NEW and o.dest in recorded:
            setattr(args, o.dest, recorded[o.dest])


def restore_hyperparameters(args: argparse.Namespace, info: Mapping[str, Any]) -> None:
    """Sets the PPO flags of `args` to what a run's vyx.json records."""
    recorded = info.get("hyperparameters", {})
    for o in OPTIONS:
        if o.rllib and o.rllib in recorded:
            setattr(args, o.dest, recorded[o.rllib])
    args.hidden = info.get("hidden") or None


def run_options(args: argparse.Namespace) -> dict[str, Any]:
    """What vyx.json records of the command line: every option that makes the run (all but
    the free ones), as given."""
    return {o.dest: getattr(args, o.dest) for o in OPTIONS if o.resume != FREE}


def train_command(options: Mapping[str, Any], iterations: int | None = None) -> list[str]:
    """The `vyx train` command line that makes the run whose options vyx.json records: the
    same game, players, network, hyperparameters and seed (and its iterations when given)."""
    words = ["python", "-m", "vyx", "train"]
    for o in OPTIONS:
        value = options.get(o.dest, o.default)
        if (o.resume == FREE or value is None or not _given(o, value)
                or o.help == argparse.SUPPRESS):
            continue
        action = o.kwargs.get("action")
        if action in ("store_true", "store_false", "store_const"):
            words.append(o.flag)
        elif action == "append":
            for item in value:
                words += [o.flag, "=".join(map(str, item)) if isinstance(item, (list, tuple))
                          else str(item)]
        elif isinstance(value, (list, tuple)):
            words += [o.flag, *map(str, value)]
        else:
            words += [o.flag, f"{value:g}" if isinstance(value, float) else str(value)]
    if iterations:
        words += ["--iterations", str(iterations)]
    return words


__all__ = ["BY_DEST", "CURRICULUM_GROUP", "DEFAULT_MINUTES", "FREE", "NEW", "OPTIONS",
           "PPO_DEFAULTS", "RECORDED", "RED_LEARNER_GAME", "RUNNER_DEFAULTS", "TrainOption",
           "add_options", "env_options", "hyperparameters", "recorded_hyperparameters",
           "refused_on_resume", "restore_hyperparameters", "restore_options", "run_options",
           "train_command"]
