"""Named scenarios: an opponent, settings and environment options, in ladders from easy to
hard for each side.

A red scenario names the blue that red plays against; a blue scenario names the red. The
evader rungs differ only in blue's budget (dv_init_blue) as a fraction of red's: with equal
caps, a red that outspends blue wins once blue's budget runs out first, so the capture rate
of a good red climbs from near 0 at parity to near 1 a few per cent below it. The red
ladder lets red's fuel-out not end the episode and shows each agent its fuel left and the
clock (docs/scenarios.md says why); the blue ladder faces the pursuer and the sprint, and
then the sprint with more fuel than blue.

    import gymnasium, vyx
    env = gymnasium.make("vyx/Pursuit-v0", scenario="evader-95")
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any

from _vyx_py import CATALOGUE

from vyx.env_options import resolve_options

_DEFAULTS = {row["key"]: row["default"] for row in CATALOGUE}
_OTHER = {"red": "blue", "blue": "red"}
# Each side's policy where nothing names one: the opponent of a learner, a player of
# `vyx run` and `vyx eval`.
DEFAULT_PLAYERS = MappingProxyType({"red": "pursuer", "blue": "passive"})
# The red ladder's rules: red coasts on after its fuel-out, and sees fuel and clock.
_RED_GAME = MappingProxyType({"fuel_out_ends": False, "observe_fuel_time": True})


@dataclass(frozen=True)
class Scenario:
    """learner: the side that acts ("red" or "blue"); opponent: the other side's policy (a
    scripted name or pretrained:NAME); settings and env_options: what the game changes from
    the defaults; rung: the scenario's place on its side's ladder, 0 the easiest."""

    name: str
    learner: str
    opponent: str
    description: str
    settings: Mapping[str, float] = field(default_factory=dict)
    env_options: Mapping[str, Any] = field(default_factory=dict)
    rung: int = 0

    def as_dict(self) -> dict[str, Any]:
        return {"name": self.name, "learner": self.learner, "opponent": self.opponent,
                "description": self.description, "settings": dict(self.settings),
                "env_options": dict(self.env_options), "rung": self.rung}


def _fuel(fraction: float, of: str) -> float:
    """fraction of the default budget of `of`, as the single-precision setting holds it."""
    return round(fraction * _DEFAULTS[f"dv_init_{of}"], 7)


def _red_ladder() -> list[Scenario]:
    rungs = [Scenario("passive", "red", "passive", "blue never burns", {}, _RED_GAME),
             Scenario("random", "red", "random", "blue burns at random", {}, _RED_GAME)]
    for percent in (25, 50, 75, 90, 95, 96, 97, 97.5, 98, 99):
        name = f"evader-{percent:g}"
        rungs.append(Scenario(
            name, "red", "evader",
            f"the evader with {percent:g} % of red's budget",
            {"dv_init_blue": _fuel(percent / 100, "red")}, _RED_GAME))
    rungs.append(Scenario("evader", "red", "evader", "the evader at equal budgets", {},
                          _RED_GAME))
    for percent in (97.5, 100):
        name = "dodger" if percent == 100 else f"dodger-{percent:g}"
        rungs.append(Scenario(
            name, "red", "dodger",
            "the dodger (burns only when red's course would capture it, the least that "
            "clears it)"
            + (" at equal budgets" if percent == 100 else f" with {percent:g} % of red's budget"),
            {} if percent == 100 else {"dv_init_blue": _fuel(percent / 100, "red")},
            _RED_GAME))
    return rungs


def _blue_ladder() -> list[Scenario]:
    rungs = [Scenario("vs-random", "blue", "random", "red burns at random"),
             Scenario("vs-pursuer", "blue", "pursuer", "the scripted pursuer at equal budgets"),
             Scenario("vs-sprint", "blue", "sprint", "red at full thrust at equal budgets")]
    for percent in (105, 110, 125):
        rungs.append(Scenario(
            f"vs-sprint-{percent}", "blue", "sprint",
            f"red at full thrust with {percent} % of blue's budget",
            {"dv_init_red": _fuel(percent / 100, "blue")}))
    return rungs


def _numbered(ladder: list[Scenario]) -> list[Scenario]:
    return [Scenario(s.name, s.learner, s.opponent, s.description, MappingProxyType(
        dict(s.settings)), MappingProxyType(dict(s.env_options)), k)
        for k, s in enumerate(ladder)]


SCENARIOS: Mapping[str, Scenario] = MappingProxyType(
    {s.name: s for s in _numbered(_red_ladder()) + _numbered(_blue_ladder())})


def get_scenario(name: str, learner: str | None = None) -> Scenario:
    """The scenario `name`; with `learner`, it must be one for that side. ValueError naming
    the scenarios otherwise."""
    scenario = SCENARIOS.get(name)
    if scenario is None:
        raise ValueError(f"unknown scenario {name!r}; the scenarios are "
                         f"{', '.join(SCENARIOS)} (python -m vyx scenarios)")
    if learner is not None and scenario.learner != learner:
        raise ValueError(f"scenario {name!r} is one where {scenario.learner} learns, not "
                         f"{learner}; the {learner} scenarios are "
                         f"{', '.join(s.name for s in SCENARIOS.values() if s.learner == learner)}")
    return scenario




def env_setup(scenario: str | None, learner: str, opponent: Any, settings: Mapping[str, Any]
              | None, options: Mapping[str, Any]) -> tuple[Any, dict[str, Any], dict[str, Any]]:
    """What an environment plays: the opponent, settings and every environment option,
    from what its caller gave (None: not given) over the scenario's, over the defaults
    (passive blue for a red learner, the pursuer for a blue one)."""
    chosen = get_scenario(scenario, learner) if scenario is not None else None
    if opponent is None:
        opponent = chosen.opponent if chosen else DEFAULT_PLAYERS[_OTHER[learner]]
    merged = {**(chosen.settings if chosen else {}), **(settings or {})}
    return opponent, merged, resolve_options(chosen.env_options if chosen else None, options)


__all__ = ["DEFAULT_PLAYERS", "SCENARIOS", "Scenario", "env_setup", "get_scenario"]
