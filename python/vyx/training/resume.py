"""`vyx train --resume DIR`: the run a checkpoint folder holds, continued as it was.

What made the run (its learner, opponent, scenario, settings, environment options,
hyperparameters, network, seed and kind of self-play) comes from DIR's vyx.json; the
progress so far from its progress.json. A flag that would change any of these is refused,
since the weights, the optimiser and the league are those of that run. The budget flags,
the env runners, --address, the held-out evaluation and --out may be given anew.
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from vyx.env_options import resolve_options
from vyx.players.load import PolicyError, read_checkpoint_info
from vyx.runs.folder import read_progress
from vyx.training.options import BY_DEST, refused_on_resume, restore_options

# RLlib's checkpoint: the algorithm's state, and each module's weights under _MODULES.
_ALGORITHM_STATE = "algorithm_state.pkl"
_MODULES = Path("learner_group") / "learner" / "rl_module"


@dataclass
class Resumed:
    folder: Path
    info: dict[str, Any]
    records: list[dict[str, Any]]
    opponent: str | None
    settings: dict[str, Any]
    options: dict[str, Any]


def resume_run(args: argparse.Namespace) -> Resumed:
    """Reads the run in args.resume and sets `args` to continue it. Raises ValueError (one
    line) for a folder that holds no run, or a flag that would change the run."""
    folder = Path(args.resume)
    try:
        info = read_checkpoint_info(folder)
    except PolicyError as e:
        raise ValueError(f"--resume: {e}") from None
    try:
        records = read_progress(folder)
    except ValueError as e:
        raise ValueError(f"--resume: {e}") from None
    problem = missing_parts(folder, info)
    if problem is not None:
        raise ValueError(f"--resume: {problem}; {folder} is left as it is")
    refused = refused_on_resume(args)
    if refused:
        flags = ", ".join(refused)
        raise ValueError(f"--resume continues {folder} as it was trained; {flags} would "
                         "change it (start a new run with --init-from instead)")
    recorded = {"learner": info.get("learner", "red"), "opponent": info.get("opponent"),
                "scenario": info.get("scenario"), "zero_sum": bool(info.get("zero_sum")),
                "self_play": info.get("self_play") or "latest"}
    for key, value in recorded.items():
        mine = getattr(args, key)
        if mine != BY_DEST[key].default and mine != value:
            raise ValueError(f"--resume continues {folder}, which trained with "
                             f"--{key.replace('_', '-')} {value}, not {mine}")
        setattr(args, key, value)
    # vyx.json records a blue learner as zero-sum too; the flag is self-play's.
    args.zero_sum = args.learner == "both" and recorded["zero_sum"]
    restore_options(args, info)
    args.seed = int(info.get("seed", 0) or 0)
    return Resumed(folder, info, records, info.get("opponent"), dict(info["settings"]),
                   resolve_options(None, info["env_options"]))


def missing_parts(folder: Path, info: dict[str, Any]) -> str | None:
    """What of the run a checkpoint folder lacks or holds damaged, found without Ray: the
    algorithm's state and each trained module (RLlib's pickles, each of which must be
    whole), and for a league its league.json (whose own reading checks the rest). None
    when all is there."""
    from vyx.files.pickles import pickle_problem
    from vyx.training.league_play import LEAGUE_FILE

    needed = [Path(_ALGORITHM_STATE)] + [
        _MODULES / module_id / "module_state.pkl" for module_id in info["modules"].values()]
    present = sorted(p.relative_to(folder) for p in folder.rglob("*.pkl"))
    for relative in dict.fromkeys(needed + present):
        problem = pickle_problem(folder / relative)
        if problem is not None:
            return f"{folder / relative}: {problem}"
    if info.get("self_play") == "league" and not (folder / LEAGUE_FILE).is_file():
        return f"{folder} trained a league but holds no {LEAGUE_FILE}"
    return None


__all__ = ["Resumed", "missing_parts", "resume_run"]
