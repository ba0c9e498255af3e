"""Trained policies shipped as plain arrays, played with numpy alone (no torch, no Ray).

    import vyx.pretrained
    vyx.pretrained.available()            # the shipped policies' metadata
    policy = vyx.pretrained.load("NAME")  # or the path of any exported .npz file
    dv = policy(obs_row)                  # (12,) raw observation -> (3,) impulse, km/s

A shipped policy is the file NAME.npz in this folder; `python -m vyx export` writes one
from a checkpoint of `vyx train`. The format is in docs/pretrained.md and network_file.py.
The files are arrays read with allow_pickle=False: loading one runs no code.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

from vyx.pretrained.network_file import (FORMAT_VERSION, FormatError, Network, budget_text,
                                         read_file, write_file)
from vyx.pretrained.network_policy import NetworkPolicy

# Where the shipped files are: this package's folder.
SHIPPED_DIR = Path(__file__).resolve().parent
SUFFIX = ".npz"


def names() -> list[str]:
    """The names of the shipped policies, sorted."""
    return sorted(p.stem for p in SHIPPED_DIR.glob(f"*{SUFFIX}") if p.is_file())


def available() -> list[dict[str, Any]]:
    """The metadata of every shipped policy, by name; [] when none ship."""
    return [read(SHIPPED_DIR / f"{name}{SUFFIX}").meta for name in names()]


def read(path: str | Path, limits: Any = None) -> NetworkPolicy:
    """The policy in the exported file at `path`. Raises FormatError (one line) for a file
    that is not one."""
    network, meta = read_file(Path(path))
    return NetworkPolicy(network, meta, _cap(meta["side"], limits))


def load(name_or_path: str | Path, limits: Any = None) -> NetworkPolicy:
    """A shipped policy by name, or an exported file by path (one ending in .npz).
    limits: a vyx.policies.Limits whose dv_max is the per-step cap; by default the
    settings catalogue's cap of the policy's side. Raises FormatError for an unknown name
    (naming the shipped ones) or a file that is not an exported policy."""
    text = str(name_or_path)
    if isinstance(name_or_path, Path) or text.endswith(SUFFIX):
        return read(text, limits)
    if text not in names():
        shipped = ", ".join(names()) or "none ship in this build"
        raise FormatError(f"no pretrained policy {text!r}; the pretrained policies: {shipped}")
    return read(SHIPPED_DIR / f"{text}{SUFFIX}", limits)


def _cap(side: str, limits: Any) -> float:
    if limits is not None:
        return float(limits.dv_max)
    from _vyx_py import CATALOGUE

    key = f"dv_max_per_step_{side}"
    return float(next(row["default"] for row in CATALOGUE if row["key"] == key))


__all__ = ["FORMAT_VERSION", "FormatError", "Network", "NetworkPolicy", "SHIPPED_DIR",
           "available", "budget_text", "load", "names", "read", "write_file"]
