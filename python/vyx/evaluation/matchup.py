"""The game two players meet in: who plays, under which settings and which game options.

`vyx run` and `vyx eval` both resolve a pair here, so that a cell of the eval table plays
the very game `vyx run` plays for the same pair. The layers, lowest first:

- settings: the engine's defaults; what the trained players among the two record (their
  vyx.json "settings"), only without a scenario, which is a whole game; the scenario's
  settings; --set.
- game options (vyx.env_options.GAME_OPTIONS): the engine's rules; what the trained
  players record (their "env_options"); the scenario's. Two players recording different
  values of a key are refused unless a higher layer settles it. observe_fuel_time is on
  whenever either player was trained with it: it only fills observation elements 10-11,
  which scripted policies ignore, and a trained player that learned without it is shown
  those two elements as zeros, as in its training.
- players: a scenario fills the side its learner is not with its opponent, unless given.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from vyx.env_options import GAME_OPTIONS, OPTIONS
from vyx.game import BLUE, RED, Format, Game
from vyx.players.load import PolicyError
from vyx.players.rules import hidden_sides, trained_options
from vyx.players.settings import recorded_game_settings
from vyx.scenarios import DEFAULT_PLAYERS, Scenario


def fill_players(scenario: Scenario | None, red: str | None, blue: str | None
                 ) -> tuple[str, str]:
    """(red, blue): the ones given; for a missing side the scenario's opponent when the
    scenario's learner is the other side, else the default player."""
    chosen = {"red": red, "blue": blue}
    for side in chosen:
        if chosen[side] is None:
            chosen[side] = (scenario.opponent if scenario is not None
                            and scenario.learner != side else DEFAULT_PLAYERS[side])
    return chosen["red"], chosen["blue"]


@dataclass(frozen=True)
class Matchup:
    """A resolved pair. settings: the keys in force that some layer gives (the rest are the
    defaults), each with its source in `sources`; options: every game option's value, with
    the source of those not at their default in `option_sources`; hide_fuel_time (blue,
    red): the sides to show observation elements 10-11 as zeros."""

    red: str
    blue: str
    scenario: str | None
    settings: dict[str, Any]
    sources: dict[str, str]
    options: dict[str, bool]
    option_sources: dict[str, str] = field(default_factory=dict)
    hide_fuel_time: tuple[bool, bool] = (False, False)

    @property
    def format(self) -> Format:
        return Format(**self.options)

    def game(self) -> Game:
        """The game of this pair (raises SettingsError)."""
        return Game(self.settings, format=self.format)


def _game_options(names: Mapping[int, str], scenario: Scenario | None
                  ) -> tuple[dict[str, bool], dict[str, str], tuple[bool, bool]]:
    recorded = {agent: trained_options(name, agent) for agent, name in names.items()}
    given = dict(scenario.env_options) if scenario is not None else {}
    options: dict[str, bool] = {}
    sources: dict[str, str] = {}
    for key in GAME_OPTIONS:
        values = {agent: r[key] for agent, r in recorded.items() if r and key in r}
        if key == "observe_fuel_time":  # on for all when on for one: a union, not a choice
            values = {agent: value for agent, value in values.items() if value}
        if key in given and not (key == "observe_fuel_time" and values):
            options[key], source = given[key], f"scenario {scenario.name}"
        elif len(set(values.values())) > 1:
            raise PolicyError(
                f"--red {names[RED]} was trained with {key}={values[RED]} and --blue "
                f"{names[BLUE]} with {key}={values[BLUE]}: choose the game with --scenario")
        elif values:
            agent = min(values, key=lambda a: a != RED)  # red's name first when both
            options[key], source = values[agent], f"recorded in {names[agent]}"
        else:
            options[key], source = OPTIONS[key].default, ""
        if options[key] != OPTIONS[key].default:
            sources[key] = source
    return options, sources, hidden_sides(options["observe_fuel_time"], recorded)


def resolve_matchup(red: str, blue: str, scenario: Scenario | None,
                    given: Mapping[str, Any]) -> Matchup:
    """The game of red against blue under `scenario` and the --set values `given`. Raises
    PolicyError for players that cannot play or disagree on the game."""
    scenario_settings = dict(scenario.settings) if scenario is not None else {}
    settled = {**scenario_settings, **given}
    # A scenario is a whole game: the settings trained players record (their opponent's
    # budget, say) give way to its defaults, or it would not be the same game for every pair.
    recorded = ({} if scenario is not None
                else recorded_game_settings(red, blue, settled))
    settings = {**{key: value for key, (value, _) in recorded.items()}, **settled}
    sources = {**{key: f"recorded in {name}" for key, (_, name) in recorded.items()},
               **{key: f"scenario {scenario.name}" for key in scenario_settings},
               **{key: "--set" for key in given}}
    options, option_sources, hide = _game_options({RED: red, BLUE: blue}, scenario)
    return Matchup(red, blue, None if scenario is None else scenario.name, settings, sources,
                   options, option_sources, hide)


class HideFuelTime:
    """A policy shown observation elements 10-11 (delta-v left, clock) as zeros, as it saw
    them in a training without observe_fuel_time; row-wise when the policy is."""

    def __init__(self, policy: Any) -> None:
        self.policy = policy
        for name in ("reset", "reset_rows"):
            if hasattr(policy, name):
                setattr(self, name, getattr(policy, name))
        if hasattr(policy, "act"):
            self.act = self._act

    @staticmethod
    def _hidden(obs: np.ndarray) -> np.ndarray:
        obs = np.array(obs, dtype=np.float64)
        obs[..., 10:12] = 0.0
        return obs

    def _act(self, obs: np.ndarray, active: np.ndarray | None = None) -> np.ndarray:
        return self.policy.act(self._hidden(obs), active)

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        return self.policy(self._hidden(obs))


__all__ = ["DEFAULT_PLAYERS", "HideFuelTime", "Matchup", "fill_players", "resolve_matchup",
           "trained_options"]
