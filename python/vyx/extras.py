"""The optional parts of vyx and the extra that installs each, so that a missing one is
named in one line rather than by a traceback deep inside an import."""

from __future__ import annotations

import importlib.util

# What each part needs, and how to install it: from a clone, `./dev train` installs both.
EXTRAS = {
    "rl": ("the environments", ("gymnasium", "pettingzoo")),
    "sb3": ("the Stable-Baselines3 adapter", ("stable_baselines3", "torch", "gymnasium")),
    "rllib": ("training with Ray RLlib", ("ray", "torch", "gymnasium", "pettingzoo")),
}


def missing(extra: str) -> str | None:
    """One line saying what to install when a module `extra` needs is missing, else None."""
    what, modules = EXTRAS[extra]
    absent = [name for name in modules if importlib.util.find_spec(name) is None]
    if not absent:
        return None
    return (f"{what} need{'s' if not what.endswith('s') else ''} {', '.join(absent)}: "
            f"run ./dev train in a clone of vyx, or pip install \"vyx[{extra}]\" "
            f"(pip install \".[{extra}]\" from the clone)")


def require(extra: str) -> None:
    """Raises ImportError with that line when `extra` is not installed."""
    message = missing(extra)
    if message is not None:
        raise ImportError(message)


__all__ = ["EXTRAS", "missing", "require"]
