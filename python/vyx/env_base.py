"""What the three environments share: the keyword options they take (vyx.env_options) and
the one way those are settled with the scenario, the opponent and the settings before the
game is built."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from vyx.game import BLUE, RED
from vyx.players.rules import with_opponent
from vyx.scenarios import env_setup

_OPPONENT_AGENT = {"red": BLUE, "blue": RED}


class EnvOptions:
    """The settled options of an environment, as attributes: scenario, env_options (every
    option's value) and the three a learner's format reads."""

    scenario: str | None
    env_options: dict[str, Any]

    def _settle(self, scenario: str | None, learner: str, opponent: Any,
                settings: Mapping[str, Any] | None, given: Mapping[str, Any]
                ) -> tuple[Any, dict[str, Any]]:
        """The opponent and settings the environment plays, from what its caller gave over
        the scenario's over the defaults; the options land on self. With an opponent (None
        or "" for none), observe_fuel_time is on when it learned with fuel and clock."""
        opponent, settings, options = env_setup(scenario, learner, opponent, settings, given)
        if opponent:
            options = with_opponent(options, opponent, _OPPONENT_AGENT[learner])
        self.scenario = scenario
        self.env_options = options
        self.action_units = options["action_units"]
        self.normalize_observations = options["normalize_observations"]
        self.terminal_penalties = options["terminal_penalties"]
        return opponent, settings


__all__ = ["EnvOptions"]
