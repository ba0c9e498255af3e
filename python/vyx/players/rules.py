"""Whether each side sees its fuel and the clock (observation elements 10-11): a player
trained with them cannot play without them, so a game it plays turns the observe_fuel_time
option on; a trained player that learned without them is shown zeros there, as in its
training. Decided here once, when a game's players are known and before it is built.
"""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path
from typing import Any

from vyx.env_options import GAME_OPTIONS
from vyx.game import BLUE, RED, Game
from vyx.players.load import load_policy, read_checkpoint_info
from vyx.policies import POLICIES


def is_pretrained(name: str) -> bool:
    return name.startswith("pretrained:") or name.endswith(".npz")


def trained_options(name: str, agent: int) -> dict[str, Any] | None:
    """The game options that the trained policy `name` records (a checkpoint folder's
    vyx.json, a pretrained file's metadata), or None for a scripted policy or
    module:callable, which record none. Raises PolicyError."""
    if name in POLICIES:
        return None
    if Path(name).is_dir():
        options = read_checkpoint_info(Path(name))["env_options"]
    elif is_pretrained(name):
        options = getattr(load_policy(name, Game(), agent), "env_options", None) or {}
    else:
        return None
    return {key: options[key] for key in GAME_OPTIONS if key in options}


def needs_fuel_time(player: Any, agent: int) -> bool:
    """Whether `player` (a name as `vyx run` takes it, or a policy object) learned with
    observation elements 10-11 filled."""
    if isinstance(player, str):
        recorded = trained_options(player, agent)
        return bool(recorded and recorded.get("observe_fuel_time", False))
    return bool((getattr(player, "env_options", None) or {}).get("observe_fuel_time", False))


def with_opponent(options: Mapping[str, Any], opponent: Any, agent: int) -> dict[str, Any]:
    """A learner's resolved environment options against `opponent` playing `agent`:
    observe_fuel_time on when the opponent needs it (the option only fills elements that no
    other player reads)."""
    settled = dict(options)
    if opponent is not None and needs_fuel_time(opponent, agent):
        settled["observe_fuel_time"] = True
    return settled


def hidden_sides(observe_fuel_time: bool, recorded: Mapping[int, Mapping[str, Any] | None]
                 ) -> tuple[bool, bool]:
    """Per agent (blue, red): whether to show elements 10-11 as zeros, as to a trained
    player (recorded options not None) that learned without them in a game that has them."""
    return tuple(bool(observe_fuel_time and recorded.get(agent) is not None
                      and not recorded[agent].get("observe_fuel_time", False))
                 for agent in (BLUE, RED))  # type: ignore[return-value]


__all__ = ["hidden_sides", "is_pretrained", "needs_fuel_time", "trained_options",
           "with_opponent"]
