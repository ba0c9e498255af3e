"""A training run's folder: vyx.json (what made the run), progress.json (one record per
iteration), RLlib's checkpoint and what the run adds beside it. The folder is written beside
its place and moved in whole, so a failed save leaves the previous one as it was."""

from __future__ import annotations

import json
import shutil
import uuid
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any

CHECKPOINT_INFO = "vyx.json"
PROGRESS = "progress.json"
BEST_FILE = "best.npz"


def check_out(out: Path, overwrite: bool) -> None:
    """Finds before training what would stop the checkpoint being saved to `out`: a file
    in the way, a folder holding other files or (without `overwrite`) a checkpoint, a place
    that cannot be written. Raises ValueError; leaves nothing behind. (save checks again,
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


def replaceable(out: Path, overwrite: bool, ours: Sequence[Path] = ()) -> bool:
    """Whether what `out` holds may give way to the new checkpoint: nothing, only files of
    this run (`ours`), or with `overwrite` a checkpoint."""
    if not out.exists():
        return True
    if not out.is_dir():
        return False
    mine = {p.resolve() for p in ours}
    return (all(p.resolve() in mine for p in out.iterdir())
            or (overwrite and (out / CHECKPOINT_INFO).exists()))


# Folders of a checkpoint whose files vyx writes one by one: merged on a save, not replaced.
MERGED_DIRS = ("league",)


def keep_unwritten(old: Path, new: Path) -> None:
    """Moves into the checkpoint `new` what the one it replaces, `old`, holds that this
    run did not write: a save replaces the run's own files and never deletes others (league
    snapshots no longer in the pool, files a user put there). RLlib's own folders are
    replaced whole, as each describes one state of the algorithm."""
    for entry in old.iterdir():
        target = new / entry.name
        if not target.exists() and not target.is_symlink():
            entry.rename(target)
        elif entry.is_dir() and not entry.is_symlink() and entry.name in MERGED_DIRS:
            for inner in entry.iterdir():
                if not (target / inner.name).exists():
                    inner.rename(target / inner.name)


def save(algo: Any, out: Path, overwrite: bool, files: Mapping[str, str],
         writers: Sequence[Callable[[Path], None]] = (), carry: Sequence[Path] = ()) -> Path:
    """RLlib's checkpoint, `files` (name to text), what each `writer(folder)` writes and the
    files `carry` names (the run's curves: moved out of `out`, copied from elsewhere), in a
    new folder beside `out`, then moved to `out` in place of what was there. Returns where
    it went: `out`, or a folder beside it when, during the training, something took `out`
    that may not be replaced."""
    out.parent.mkdir(parents=True, exist_ok=True)
    tag = uuid.uuid4().hex[:8]
    staging = out.parent / f".{out.name}.saving-{tag}"
    staging.mkdir()
    moved: list[Path] = []
    try:
        algo.save_to_path(str(staging))
        for name, text in files.items():
            (staging / name).write_text(text)
        for write in writers:
            write(staging)
        given = out
        for path in carry:
            if path.is_file():
                if path.parent.resolve() == given.resolve():
                    path.rename(staging / path.name)
                    moved.append(path)
                else:
                    shutil.copy2(path, staging / path.name)
        if not replaceable(out, overwrite, carry):
            out = out.with_name(f"{out.name}-{tag}")
        if out.exists():  # an empty folder, or the checkpoint --overwrite replaces
            old = out.parent / f".{out.name}.replaced-{tag}"
            out.rename(old)
            keep_unwritten(old, staging)
            staging.rename(out)
            shutil.rmtree(old, ignore_errors=True)
        else:
            staging.rename(out)
    except BaseException:
        for path in moved:  # back where they were: a failed save loses nothing
            try:
                (staging / path.name).rename(path)
            except OSError:
                pass
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return out


def run_files(info: Mapping[str, Any], records: Sequence[Mapping[str, Any]]) -> dict[str, str]:
    """vyx.json and progress.json as `save` writes them."""
    return {CHECKPOINT_INFO: json.dumps(info, indent=2) + "\n",
            PROGRESS: json.dumps(list(records), indent=1) + "\n"}


def read_progress(folder: Path) -> list[dict[str, Any]]:
    """The records of progress.json, every one checked by its schema
    (vyx.files.schemas.ProgressRecord); ValueError (one line) when it cannot be read."""
    from vyx.files.json_limits import FileFormatError
    from vyx.files.schemas import read_progress as read_records

    path = folder / PROGRESS
    try:
        return read_records(path)
    except FileNotFoundError:
        raise ValueError(f"{folder} has no {PROGRESS}; it holds no run to continue") from None
    except FileFormatError as e:
        raise ValueError(str(e)) from None


__all__ = ["BEST_FILE", "CHECKPOINT_INFO", "MERGED_DIRS", "PROGRESS", "check_out",
           "keep_unwritten", "read_progress", "run_files", "save"]
