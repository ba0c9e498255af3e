"""`python -m vyx export CHECKPOINT OUT.npz`: one side's policy of a `vyx train` checkpoint
as an exported file of plain arrays (docs/pretrained.md), which vyx.pretrained plays with
numpy alone.

Reading the checkpoint needs torch and ray[rllib]. The actor network is read off the RLModule
layer by layer, and the exported network is run against the module on random inputs before
anything is written: a file that would not act as the checkpoint does is refused, never
written. The file is written beside OUT and moved in place whole.
"""

from __future__ import annotations

import argparse
import shlex
import sys
from pathlib import Path
from typing import Any, NoReturn

from vyx.game import BLUE, RED, Game
from vyx.players.load import CheckpointPolicy, checkpoint_settings, read_checkpoint_info
from vyx.pretrained.network_file import NAME, new_meta, write_file
from vyx.runs.folder import read_progress
from vyx.training.actor import ExportError, actor_network, check_reproduces
from vyx.training.options import train_command


def add_parser(commands: Any) -> None:
    """Adds the `export` subcommand to the subparsers of `python -m vyx`."""
    parser = commands.add_parser(
        "export", help="write one side's policy of a checkpoint as an .npz of plain arrays",
        description="Write the policy of one side of a `vyx train` checkpoint as an .npz "
                    "file of plain arrays (the actor network's layers, its observation "
                    "scale, metadata), which `vyx run --red FILE.npz` and vyx.pretrained "
                    "play without torch or Ray. Needs torch and ray[rllib] to read the "
                    "checkpoint. The exported network is checked against the checkpoint's "
                    "before the file is written.")
    parser.add_argument("checkpoint", type=Path, metavar="CHECKPOINT",
                        help="a checkpoint folder of `vyx train`")
    parser.add_argument("out", type=Path, metavar="OUT.npz", help="the file to write")
    parser.add_argument("--side", choices=["red", "blue"],
                        help="the side to export (default: the checkpoint's only learner; "
                             "needed for self-play checkpoints)")
    parser.add_argument("--name", help="its name, as in pretrained:NAME (default: OUT's "
                                       "name without .npz)")
    parser.add_argument("--description", default="", metavar="TEXT",
                        help="a sentence on what it does")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace OUT if it exists (without it, an existing file is "
                             "refused)")
    parser.set_defaults(func=cmd_export)


def cmd_export(args: argparse.Namespace) -> int:
    def fail(message: str) -> NoReturn:
        print(f"vyx export: error: {message}", file=sys.stderr)
        sys.exit(2)

    try:
        meta = export_checkpoint(args.checkpoint, args.out, side=args.side, name=args.name,
                                 description=args.description, overwrite=args.overwrite)
    except ValueError as e:  # ExportError, PolicyError, FormatError, SettingsError
        fail(str(e))
    print(f"exported {meta['side']}'s policy of {args.checkpoint} to {args.out} "
          f"(pretrained name {meta['name']!r})")
    return 0


def _check_out(out: Path, overwrite: bool) -> None:
    if out.suffix != ".npz":
        raise ExportError(f"{out} does not end in .npz; name the file NAME.npz")
    if out.is_dir():
        raise ExportError(f"{out} is a folder; name a file")
    if out.exists() and not overwrite:
        raise ExportError(f"{out} exists; pass --overwrite to replace it")
    if not out.parent.is_dir():
        raise ExportError(f"{out} cannot be written: {out.parent} is not a folder")


def export_checkpoint(folder: Path, out: Path, side: str | None = None,
                      name: str | None = None, description: str = "",
                      overwrite: bool = False) -> dict[str, Any]:
    """Writes the policy of `side` in the checkpoint `folder` to `out` and returns its
    metadata. Raises a ValueError (ExportError, PolicyError, SettingsError) in one line
    when the checkpoint, the side, the name or `out` will not do, or when the exported
    network would not reproduce the checkpoint's; then nothing is written."""
    folder, out = Path(folder), Path(out)
    _check_out(out, overwrite)
    name = out.stem if name is None else name
    if not NAME.fullmatch(name):
        raise ExportError(f"name {name!r}: a name is letters, digits, '_', '.' and '-', "
                          "starting with a letter or digit")
    info = read_checkpoint_info(folder)
    trained = list(info["modules"])
    if side is None:
        if len(trained) != 1:
            raise ExportError(f"{folder} trained {' and '.join(trained)}: choose one with "
                              "--side")
        side = trained[0]
    elif side not in trained:
        raise ExportError(f"{folder} trained {' and '.join(trained)}, not {side}")
    try:
        import ray.rllib  # noqa: F401
        import torch  # noqa: F401
    except ImportError as e:
        raise ExportError(f"reading a checkpoint needs torch and ray[rllib]: pip install "
                          f"\"ray[rllib]\" torch ({e})") from None

    settings = checkpoint_settings(folder)
    player = CheckpointPolicy(folder, Game(settings), RED if side == "red" else BLUE)
    network = actor_network(player.module, player.scale)
    check_reproduces(network, player.module)
    meta = new_meta(name, side, description, info["settings"], info["env_options"],
                    scenario=info.get("scenario") if isinstance(info.get("scenario"), str)
                    else None, training=training_facts(folder, info))
    try:
        write_file(out, network, meta, overwrite=overwrite)
    except FileExistsError:
        raise ExportError(f"{out} exists; pass --overwrite to replace it") from None
    except OSError as e:
        raise ExportError(f"cannot write {out}: {e.strerror or e}") from None
    return meta


def _command(info: dict[str, Any]) -> str:
    """The `vyx train` command that trains the game vyx.json records, with the same options,
    for as many iterations; env runners and envs per runner, which change no result, are
    left out. Checkpoints written before vyx.json recorded the options give what their other
    fields say."""
    if isinstance(info.get("options"), dict):
        iterations = info.get("iterations") if isinstance(info.get("iterations"), int) else None
        return shlex.join(train_command(info["options"], iterations))
    if isinstance(info.get("command"), str):
        return info["command"]
    words = ["python", "-m", "vyx", "train", "--learner", str(info.get("learner", "red"))]
    if info.get("opponent"):
        words += ["--opponent", str(info["opponent"])]
    if info.get("learner") == "both" and info.get("self_play") == "latest":
        words += ["--self-play", "latest"]
    if "seed" in info:
        words += ["--seed", str(info["seed"])]
    if isinstance(info.get("iterations"), int):
        words += ["--iterations", str(info["iterations"])]
    for key, value in info["settings"].items():
        words += ["--set", f"{key}={value}"]
    options = info["env_options"]
    if options.get("action_units") == "km/s":
        words += ["--action-units", "km/s"]
    if options.get("normalize_observations") is False:
        words.append("--raw-observations")
    if options.get("terminal_penalties") is True:
        words.append("--terminal-penalties")
    flags = {"lr": "--lr", "train_batch_size_per_learner": "--train-batch",
             "minibatch_size": "--minibatch", "num_epochs": "--epochs",
             "entropy_coeff": "--entropy"}
    for key, value in (info.get("hyperparameters") or {}).items():
        if key in flags:
            words += [flags[key], f"{value:g}" if isinstance(value, float) else str(value)]
    if isinstance(info.get("hidden"), list):
        words += ["--hidden", *map(str, info["hidden"])]
    return shlex.join(words)


def training_facts(folder: Path, info: dict[str, Any]) -> dict[str, Any]:
    """command, env_steps, iterations, wall_minutes (from progress.json) and machine (when
    vyx.json records one) of the training that made the checkpoint."""

    minutes = None
    try:  # checked by its schema; one that cannot be read leaves the time unknown
        records = read_progress(folder)
        minutes = round(float(records[-1]["wall_s"]) / 60.0, 2) if records else None
    except ValueError:
        pass
    return {
        "command": _command(info),
        "env_steps": info.get("env_steps") if isinstance(info.get("env_steps"), int) else None,
        "iterations": (info.get("iterations") if isinstance(info.get("iterations"), int)
                       else None),
        "wall_minutes": minutes,
        "machine": info.get("machine") if isinstance(info.get("machine"), str) else None,
    }
