"""Gymnasium environment: red against a scripted blue. Needs gymnasium (the "rl" extra).

    import gymnasium, vyx
    env = gymnasium.make("vyx/Pursuit-v0", blue="evader")
"""

from __future__ import annotations

import copy
from collections.abc import Callable, Mapping
from typing import Any

import gymnasium
import numpy as np
from gymnasium import spaces

from _vyx_py import OBS_SIZE
from vyx.game import BLUE, RED, Game, Settings
from vyx.policies import Passive, Policy, make_policy

RENDER_MODES = ["rgb_array"]


def observation_space() -> spaces.Box:
    """One agent's observation: position (km) and velocity (km/s) in J2000, the opponent in
    the agent's LVLH frame (km), the Sun angle (rad, in [0, pi]) and two spare elements."""
    low = np.full(OBS_SIZE, -np.inf)
    high = np.full(OBS_SIZE, np.inf)
    low[9], high[9] = 0.0, np.pi
    return spaces.Box(low, high, dtype=np.float64)


def action_space(cap: float) -> spaces.Box:
    """An impulse (km/s) in the agent's LVLH frame, each component within the per-step cap;
    the engine scales a longer vector back to the cap, keeping its direction."""
    return spaces.Box(-cap, cap, shape=(3,), dtype=np.float64)


def check_render_mode(render_mode: str | None) -> None:
    if render_mode is not None and render_mode not in RENDER_MODES:
        raise ValueError(f"render_mode must be one of {RENDER_MODES} or None, "
                         f"not {render_mode!r}")


class PursuitEnv(gymnasium.Env):
    """Red chases a scripted blue; observations, rewards and ends are the engine's.

    blue: a policy name from vyx.policies.POLICIES ("passive" by default, "evader",
    "random", "pursuer") or a policy object (called with blue's observation row, optionally
    with reset(seed)). settings: catalogue keys and values; the action box is red's
    per-step cap under them. reset(seed) gives the same episode for the same seed and
    settings; options are those of vyx.Game.reset ("settings", "states").
    Infos: separation (km), fuel_left (red's delta-v, km/s), captured, time (s), failed
    (the step's propagation failed and ended the episode; then also error).
    render_mode "rgb_array" draws red's track in blue's LVLH frame; without a render mode
    nothing of the track is kept.
    Pickling and copies (copy.copy too) give an independent environment that continues bit
    for bit like this one, the scripted blue's random state included.
    """

    metadata = {"render_modes": RENDER_MODES, "render_fps": 10}

    def __init__(self, blue: str | Policy | Callable[[np.ndarray], np.ndarray] = "passive",
                 settings: Settings | None = None, render_mode: str | None = None) -> None:
        check_render_mode(render_mode)
        self.game = Game(settings, record=render_mode is not None)
        self.blue = make_policy(blue, self.game, BLUE) if isinstance(blue, str) else blue
        # A passive blue never burns: the engine is told so instead of asking it each step.
        self._blue_acts = not isinstance(self.blue, Passive)
        self.render_mode = render_mode
        self.observation_space = observation_space()
        self.action_space = action_space(self.game.dv_max[RED])

    def __copy__(self) -> PursuitEnv:
        # A shallow copy would step the same engine as this one: every copy is a whole one.
        return copy.deepcopy(self)

    def reset(self, *, seed: int | None = None,
              options: Mapping[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        if hasattr(self.blue, "reset"):
            self.blue.reset(seed=seed)
        obs = self.game.reset(seed=seed, options=options)
        return obs[RED], self.game.info(RED)

    def step(self, action: np.ndarray) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        game = self.game
        blue = self.blue(game.obs[BLUE]) if self._blue_acts else None
        obs, reward, terminated, truncated = game.act(blue, action)
        return obs[RED], reward, terminated, truncated, game.info(RED)

    def render(self, *args: Any) -> np.ndarray | None:
        """The relative track so far as an RGB image under render_mode "rgb_array"; a mode
        given as an argument (as some libraries pass one) is ignored."""
        return self.game.render() if self.render_mode == "rgb_array" else None
