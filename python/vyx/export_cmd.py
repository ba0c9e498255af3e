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
import json
import shlex
import sys
from pathlib import Path
from typing import Any, NoReturn

import numpy as np

from vyx.pretrained.network_file import NAME, Network, new_meta, write_file

# How far the exported network's outputs may stray from the module's, in the module's
# float32: the same products summed in another order.
TOLERANCE = 1e-5
# Random inputs the two are compared on, at scales from small to far beyond training's.
CHECK_ROWS = 256


class ExportError(ValueError):
    """What stops an export, in one line."""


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
    from vyx.game import BLUE, RED, Game
    from vyx.players import checkpoint_settings, read_checkpoint_info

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
        import torch  # noqa: F401
        import ray.rllib  # noqa: F401
    except ImportError as e:
        raise ExportError(f"reading a checkpoint needs torch and ray[rllib]: pip install "
                          f"\"ray[rllib]\" torch ({e})") from None
    from vyx.players import CheckpointPolicy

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


def _layers(module: Any) -> list[Any]:
    """The linear layers and activations of the actor, in the order they run: its encoder
    (its own, or the one it shares with the critic), then the policy head."""
    encoder = module.encoder
    actor = getattr(encoder, "actor_encoder", None)
    if actor is None:
        actor = getattr(encoder, "encoder", None)
    if actor is None:
        raise ExportError(f"the module's encoder {type(encoder).__name__} has no actor "
                          "network that this export knows")
    return [m for part in (actor, module.pi) for m in part.modules()
            if not list(m.children())]


def actor_network(module: Any, scale: np.ndarray | None) -> Network:
    """The actor of an RLModule of `vyx train` (an MLP encoder, then the policy head) as a
    Network with float32 layers, its output cut to the Gaussian's mean."""
    import torch

    names = {torch.nn.Tanh: "tanh", torch.nn.ReLU: "relu", torch.nn.SiLU: "silu"}
    weights: list[np.ndarray] = []
    biases: list[np.ndarray] = []
    used: set[str] = set()
    between: list[str] = []  # the activations since the last linear layer
    for layer in _layers(module):
        if isinstance(layer, torch.nn.Linear):
            if weights and len(between) != 1:
                raise ExportError("the actor network has linear layers without exactly one "
                                  "activation between them; only plain MLPs export")
            w = layer.weight.detach().cpu().numpy().astype(np.float32).T
            b = (np.zeros(w.shape[1], dtype=np.float32) if layer.bias is None
                 else layer.bias.detach().cpu().numpy().astype(np.float32))
            weights.append(w)
            biases.append(b)
            used.update(between)
            between = []
        elif type(layer) in names:
            between.append(names[type(layer)])
        elif not isinstance(layer, (torch.nn.Identity, torch.nn.Dropout)):
            raise ExportError(f"the actor network holds a {type(layer).__name__}; only "
                              "linear layers and tanh, relu or silu export")
    if not weights or between:
        raise ExportError("the actor network does not end in a linear layer")
    if len(used) > 1:
        raise ExportError(f"the actor network mixes activations {sorted(used)}; one exports")
    # The head gives the Gaussian's mean, then (unless its log std is free) the log std.
    weights[-1], biases[-1] = weights[-1][:, :3], biases[-1][:3]
    return Network(tuple(np.ascontiguousarray(w) for w in weights),
                   tuple(np.ascontiguousarray(b) for b in biases),
                   used.pop() if used else "linear",
                   None if scale is None else np.asarray(scale, dtype=np.float64))


def check_reproduces(network: Network, module: Any, seed: int = 0) -> None:
    """Raises ExportError unless `network` gives the means the module gives, as
    CheckpointPolicy feeds it (raw rows divided by the scale, float32), on random rows
    whose normalised values run from 0.01 to 100."""
    import torch

    rng = np.random.default_rng(seed)
    normalised = rng.standard_normal((CHECK_ROWS, 12)) * np.repeat(
        [0.01, 1.0, 10.0, 100.0], CHECK_ROWS // 4)[:, None]
    scale = 1.0 if network.obs_scale is None else network.obs_scale
    raw = normalised * scale
    fed = raw / scale if network.obs_scale is not None else raw
    with torch.no_grad():
        out = module.forward_inference({"obs": torch.from_numpy(fed.astype(np.float32))})
    expected = out["action_dist_inputs"][:, :3].numpy().astype(np.float64)
    got = network.means(raw)
    error = np.abs(got - expected) / (1.0 + np.abs(expected))
    if not error.max() <= TOLERANCE:
        raise ExportError(f"the exported network does not reproduce the checkpoint's actor "
                          f"(largest relative difference {error.max():.3g}); nothing written")


def _command(info: dict[str, Any]) -> str:
    """The `vyx train` command of what vyx.json records (the run's own command line when it
    records one); env runners and envs per runner, which change no result, are left out."""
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
    from vyx.train_cmd import PROGRESS

    minutes = None
    try:
        records = json.loads((folder / PROGRESS).read_text())
        minutes = round(float(records[-1]["wall_s"]) / 60.0, 2)
    except (OSError, ValueError, LookupError, TypeError):
        pass
    return {
        "command": _command(info),
        "env_steps": info.get("env_steps") if isinstance(info.get("env_steps"), int) else None,
        "iterations": (info.get("iterations") if isinstance(info.get("iterations"), int)
                       else None),
        "wall_minutes": minutes,
        "machine": info.get("machine") if isinstance(info.get("machine"), str) else None,
    }
