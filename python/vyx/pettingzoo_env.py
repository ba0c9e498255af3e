"""PettingZoo parallel environment of the two-agent game. Needs pettingzoo (the "rl" extra).

    from vyx.pettingzoo_env import parallel_env
    env = parallel_env(zero_sum=True)
"""

from __future__ import annotations

import copy
from collections.abc import Mapping
from typing import Any, Unpack

import numpy as np
from _vyx_py import AGENTS

from vyx.extras import missing

try:
    from gymnasium import spaces
    from pettingzoo import ParallelEnv
except ImportError as e:  # named in one line: what is missing, how to install it
    raise ImportError(missing("rl")) from e

from vyx.env_base import EnvOptions
from vyx.env_options import EnvOptionValues
from vyx.game import BLUE, RED, Game, Settings, learner_format
from vyx.gymnasium_env import (RENDER_MODES, TerminalPenalties, action_space, check_options,
                               observation_space)
from vyx.scenarios import get_scenario

_BLUE_NAME, _RED_NAME = AGENTS


class PursuitParallelEnv(EnvOptions, ParallelEnv):
    """Blue ("blue_sat") and red ("red_sat") act at once, each with its impulse (3,) in its
    LVLH frame; an agent left out of the actions does not burn. The keyword options
    (terminal_penalties: red's reward; blue's under zero_sum) are those of
    vyx.gymnasium_env.PursuitEnv, for both agents; scenario gives a scenario's settings and
    options (both sides act, so not its opponent).

    Rewards are the engine's: red's shaped pursuit reward, and 0 for blue unless
    zero_sum, which gives blue the negative of red's. Both agents end together: terminated
    when blue is captured or red has spent its budget, truncated at the time limit, and
    then `agents` is empty until the next reset. reset(seed) gives the same episode for the
    same seed and settings; options are those of vyx.Game.reset ("settings", "states").
    Infos per agent: separation (km), fuel_left (that agent's delta-v, km/s), captured,
    time (s), failed. render_mode "rgb_array" draws red's track in blue's LVLH frame.
    Pickling and copies (copy.copy too) give an independent environment that continues bit
    for bit like this one.
    """

    metadata = {"name": "vyx_pursuit_v0", "render_modes": RENDER_MODES, "render_fps": 10,
                "is_parallelizable": True}

    def __init__(self, settings: Settings | None = None, zero_sum: bool = False,
                 render_mode: str | None = None, *, scenario: str | None = None,
                 **options: Unpack[EnvOptionValues]) -> None:
        # Both sides act here: a scenario gives its settings and options, not its opponent.
        learner = get_scenario(scenario).learner if scenario is not None else "red"
        _, settings = self._settle(scenario, learner, "", settings, options)
        check_options(render_mode, self.env_options["action_units"])
        self.game = Game(settings, record=render_mode is not None,
                         format=learner_format(self.env_options, unit_actions=(True, True)))
        self.zero_sum = zero_sum
        self.render_mode = render_mode
        self.possible_agents = list(AGENTS)
        self.agents: list[str] = []
        self._generation = -1
        self._follow_settings()

    def _follow_settings(self) -> None:
        """Spaces and penalties for the game's settings, when they changed."""
        game = self.game
        if game.generation == self._generation:
            return
        self._generation = game.generation
        self.observation_spaces = {agent: observation_space(self.normalize_observations)
                                   for agent in AGENTS}
        self.action_spaces = {agent: action_space(game.dv_max[i], self.action_units)
                              for i, agent in enumerate(AGENTS)}
        self._penalties = TerminalPenalties(game.params) if self.terminal_penalties else None

    def __copy__(self) -> PursuitParallelEnv:
        # A shallow copy would step the same engine as this one: every copy is a whole one.
        return copy.deepcopy(self)

    def observation_space(self, agent: str) -> spaces.Box:
        return self.observation_spaces[agent]

    def action_space(self, agent: str) -> spaces.Box:
        return self.action_spaces[agent]

    def reset(self, seed: int | None = None, options: Mapping[str, Any] | None = None
              ) -> tuple[dict[str, np.ndarray], dict[str, dict[str, Any]]]:
        self.game.reset(seed=seed, options=options)
        self._follow_settings()
        obs = self.game.learner_obs
        self.agents = list(self.possible_agents)
        return ({_BLUE_NAME: obs[BLUE], _RED_NAME: obs[RED]},
                {_BLUE_NAME: self.game.info(BLUE), _RED_NAME: self.game.info(RED)})

    def step(self, actions: Mapping[str, np.ndarray]) -> tuple[
            dict[str, np.ndarray], dict[str, float], dict[str, bool], dict[str, bool],
            dict[str, dict[str, Any]]]:
        if not self.agents:
            raise RuntimeError("the episode is over: call reset() first")
        blue = actions.get(_BLUE_NAME)
        red = actions.get(_RED_NAME)
        if len(actions) > (blue is not None) + (red is not None):
            unknown = set(actions) - set(AGENTS)
            raise ValueError(f"actions for unknown agents {sorted(unknown)}; "
                             f"the agents are {list(AGENTS)}")
        game = self.game
        obs, reward, terminated, truncated = game.act(blue, red)
        done = terminated or truncated
        if done:
            self.agents = []
            if self._penalties is not None:
                reward += float(self._penalties(terminated, truncated, game.captured,
                                                game.failed))
        return ({_BLUE_NAME: obs[BLUE], _RED_NAME: obs[RED]},
                {_BLUE_NAME: -reward if self.zero_sum else 0.0, _RED_NAME: reward},
                {_BLUE_NAME: terminated, _RED_NAME: terminated},
                {_BLUE_NAME: truncated, _RED_NAME: truncated},
                {_BLUE_NAME: game.info(BLUE), _RED_NAME: game.info(RED)})

    def render(self, *args: Any) -> np.ndarray | None:
        """The relative track so far as an RGB image under render_mode "rgb_array"; a mode
        given as an argument (RLlib passes one) is ignored."""
        return self.game.render() if self.render_mode == "rgb_array" else None


def parallel_env(**kwargs: Any) -> PursuitParallelEnv:
    """PettingZoo's conventional constructor; the arguments are PursuitParallelEnv's."""
    return PursuitParallelEnv(**kwargs)
