"""The environments' keyword options: how a learner sees the game and is rewarded, and the
two rules a learner's game may change. Every environment, adapter and command reads this one
table.

The defaults are the engine's game as it is: a scenario (vyx.scenarios) or the caller
changes them. docs/environments.md#arguments says what each does.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NamedTuple, TypedDict


class Option(NamedTuple):
    default: Any
    values: tuple[Any, ...]
    help: str


OPTIONS: dict[str, Option] = {
    "action_units": Option("unit", ("unit", "km/s"),
                           "actions in units of the per-step cap, or in km/s"),
    "normalize_observations": Option(True, (True, False),
                                     "observations divided by their natural scale"),
    "terminal_penalties": Option(False, (True, False),
                                 "the fuel-out and time-out weights added to red's last reward"),
    "fuel_out_ends": Option(True, (True, False),
                            "red's fuel-out ends the episode (the engine's rule); off, red "
                            "coasts on until a capture or the time limit"),
    "observe_fuel_time": Option(False, (True, False),
                                "observation elements 10 and 11 hold the agent's delta-v left "
                                "and the episode clock"),
    "shaping": Option(False, (True, False),
                      "potential-based terms from the separation and blue's budget added to "
                      "red's reward; an episode's sum is fixed by its start"),
}


class EnvOptionValues(TypedDict, total=False):
    """The options as the environments' keyword arguments (None: not given)."""

    action_units: str | None
    normalize_observations: bool | None
    terminal_penalties: bool | None
    fuel_out_ends: bool | None
    observe_fuel_time: bool | None
    shaping: bool | None


# The options that change the game both sides play, not only how one learner sees it.
# Rewards are the learner's view: terminal_penalties and shaping change no move, observation
# or episode end, so a policy learned with them plays the same game as any other.
GAME_OPTIONS = ("fuel_out_ends", "observe_fuel_time")


def check_options(options: Mapping[str, Any]) -> dict[str, Any]:
    """options as a dict, each a known option with one of its values; ValueError otherwise."""
    for key, value in options.items():
        option = OPTIONS.get(key)
        if option is None:
            raise ValueError(f"unknown environment option {key!r}; the options are "
                             f"{', '.join(OPTIONS)}")
        if not any(type(value) is type(v) and value == v for v in option.values):
            raise ValueError(f"environment option {key} takes "
                             f"{' or '.join(repr(v) for v in option.values)}, not {value!r}")
    return dict(options)


def resolve_options(*layers: Mapping[str, Any] | None) -> dict[str, Any]:
    """Every option's value: the defaults, overridden by each layer in turn (None values
    and None layers leave what is below)."""
    resolved = {key: option.default for key, option in OPTIONS.items()}
    for layer in layers:
        given = {key: value for key, value in (layer or {}).items() if value is not None}
        resolved.update(check_options(given))
    return resolved


__all__ = ["EnvOptionValues", "GAME_OPTIONS", "OPTIONS", "Option", "check_options",
           "resolve_options"]
