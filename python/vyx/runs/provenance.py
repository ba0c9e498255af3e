"""Where a run came from: the command that made it, the versions it ran with, the machine.

Nothing here imports torch or Ray: versions come from the installed packages' metadata, and
the commit from git when vyx runs from a checkout (a short lookup that never fails the run).
"""

from __future__ import annotations

import datetime
import os
import platform
import shlex
import subprocess
from collections.abc import Sequence
from importlib import metadata
from pathlib import Path
from typing import Any

# The key of vyx.json under which a run keeps its run_record.
RECORD_KEY = "provenance"
# The packages whose versions decide what a run learns (None where not installed).
PACKAGES = ("numpy", "torch", "ray", "gymnasium", "pettingzoo")
GIT_TIMEOUT_S = 2.0
# The package's folder: python/vyx in a checkout.
_PACKAGE = Path(__file__).resolve().parents[1]


def command(argv: Sequence[str]) -> list[str]:
    """The command line of `python -m vyx` with the arguments `argv` (those after vyx)."""
    return ["python", "-m", "vyx", *map(str, argv)]


def package_version(name: str) -> str | None:
    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return None


def vyx_version() -> str | None:
    """The version of the extension that runs (the installed package's when it is not
    loadable)."""
    try:
        from _vyx_py import __version__
    except ImportError:
        return package_version("vyx")
    return str(__version__)


def _git(folder: Path, *args: str) -> str | None:
    try:
        done = subprocess.run(["git", "-C", str(folder), *args], capture_output=True,
                              text=True, timeout=GIT_TIMEOUT_S, check=False,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def source_commit(package: Path | None = None) -> dict[str, Any]:
    """{"commit": hash or None, "dirty": whether the checkout's tracked files differ from
    it (None when unknown)}. Only a checkout whose python/vyx is the package that runs
    counts: an installed copy inside some other repository (a virtual environment in a
    checkout) has no commit."""
    package = _PACKAGE if package is None else package.resolve()
    top = _git(package, "rev-parse", "--show-toplevel")
    if top is None or Path(top).resolve() / "python" / "vyx" != package:
        return {"commit": None, "dirty": None}
    commit = _git(package, "rev-parse", "HEAD")
    status = _git(package, "status", "--porcelain", "--untracked-files=no")
    return {"commit": commit, "dirty": None if status is None else bool(status)}


def run_record(argv: Sequence[str]) -> dict[str, Any]:
    """What vyx.json records of a run's origin (under RECORD_KEY): the command (a list, and
    a line for a shell), the working folder it ran in, when it started (UTC), vyx's version
    and commit, the versions of Python and PACKAGES, the CPU count and the platform."""
    line = command(argv)
    return {
        "command": line,
        "command_line": shlex.join(line),
        "cwd": os.getcwd(),
        "started": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "vyx": {"version": vyx_version(), **source_commit()},
        "versions": {"python": platform.python_version(),
                     **{name: package_version(name) for name in PACKAGES}},
        "cpu_count": os.cpu_count(),
        "platform": platform.platform(),
    }


__all__ = ["GIT_TIMEOUT_S", "PACKAGES", "RECORD_KEY", "command", "package_version", "run_record",
           "source_commit", "vyx_version"]
