"""PettingZoo parallel environment of the two-agent game. Needs pettingzoo (the "rl" extra).

    from vyx.pettingzoo_env import parallel_env
    env = parallel_env(zero_sum=True)
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
from gymnasium import spaces
from pettingzoo import ParallelEnv

from vyx.game import AGENTS, BLUE, RED, Game, Settings
from vyx.gymnasium_env import RENDER_MODES, action_space, observation_space


class PursuitParallelEnv(ParallelEnv):
    """Blue ("blue_sat") and red ("red_sat") act at once, each with its impulse (3,), km/s
    in its LVLH frame; an agent left out of the actions does not burn.

    Rewards are the engine's: red's shaped pursuit reward, and 0 for blue unless
    zero_sum, which gives blue the negative of red's. Both agents end together: terminated
    when blue is captured or red has spent its budget, truncated at the time limit, and
    then `agents` is empty until the next reset. reset(seed) gives the same episode for the
    same seed and settings; options are those of vyx.Game.reset ("settings", "states").
    Infos per agent: separation (km), fuel_left (that agent's delta-v, km/s), captured,
    time (s). render_mode "rgb_array" draws red's track in blue's LVLH frame.
    """

    metadata = {"name": "vyx_pursuit_v0", "render_modes": RENDER_MODES, "render_fps": 10,
                "is_parallelizable": True}

    def __init__(self, settings: Settings | None = None, zero_sum: bool = False,
                 render_mode: str | None = None) -> None:
        if render_mode is not None and render_mode not in RENDER_MODES:
            raise ValueError(f"render_mode must be one of {RENDER_MODES} or None, "
                             f"not {render_mode!r}")
        self.game = Game(settings)
        self.zero_sum = zero_sum
        self.render_mode = render_mode
        self.possible_agents = list(AGENTS)
        self.agents: list[str] = []
        self.observation_spaces = {agent: observation_space() for agent in AGENTS}
        self.action_spaces = {agent: action_space(self.game.dv_max[i])
                              for i, agent in enumerate(AGENTS)}

    def observation_space(self, agent: str) -> spaces.Box:
        return self.observation_spaces[agent]

    def action_space(self, agent: str) -> spaces.Box:
        return self.action_spaces[agent]

    def reset(self, seed: int | None = None, options: Mapping[str, Any] | None = None
              ) -> tuple[dict[str, np.ndarray], dict[str, dict[str, Any]]]:
        obs = self.game.reset(seed=seed, options=options)
        self.agents = list(self.possible_agents)
        return ({agent: obs[i].copy() for i, agent in enumerate(AGENTS)},
                {agent: self.game.info(i) for i, agent in enumerate(AGENTS)})

    def step(self, actions: Mapping[str, np.ndarray]) -> tuple[
            dict[str, np.ndarray], dict[str, float], dict[str, bool], dict[str, bool],
            dict[str, dict[str, Any]]]:
        if not self.agents:
            raise RuntimeError("the episode is over: call reset() first")
        unknown = set(actions) - set(AGENTS)
        if unknown:
            raise ValueError(f"actions for unknown agents {sorted(unknown)}; "
                             f"the agents are {list(AGENTS)}")
        impulses = np.zeros((2, 3))
        for i, agent in enumerate(AGENTS):
            if agent in actions:
                impulses[i] = actions[agent]
        obs, rewards, terminal, truncated = self.game.step(impulses)
        red = float(rewards[RED])
        reward = {AGENTS[BLUE]: -red if self.zero_sum else float(rewards[BLUE]),
                  AGENTS[RED]: red}
        live = self.agents
        if terminal or truncated:
            self.agents = []
        return ({agent: obs[AGENTS.index(agent)].copy() for agent in live},
                {agent: reward[agent] for agent in live},
                dict.fromkeys(live, terminal),
                dict.fromkeys(live, truncated),
                {agent: self.game.info(AGENTS.index(agent)) for agent in live})

    def render(self) -> np.ndarray | None:
        return self.game.render() if self.render_mode == "rgb_array" else None

    def close(self) -> None:
        pass


def parallel_env(**kwargs: Any) -> PursuitParallelEnv:
    """PettingZoo's conventional constructor; the arguments are PursuitParallelEnv's."""
    return PursuitParallelEnv(**kwargs)
