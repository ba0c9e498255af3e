"""The three environments RLlib builds by name, registered with Ray's registry on import.

The creators are module-level functions, so Ray pickles them by reference: an env runner on
any node imports this module to unpickle one, and nothing has to be imported there by hand.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import gymnasium
from ray.rllib.env.wrappers.pettingzoo_env import ParallelPettingZooEnv
from ray.tune.registry import register_env

from vyx.game import RED
from vyx.gymnasium_env import PursuitEnv
from vyx.pettingzoo_env import PursuitParallelEnv
from vyx.players.load import load_policy
from vyx.players.rules import with_opponent
from vyx.scenarios import env_setup
from vyx.training.names import (BLUE_ENV, BLUE_KEYS, BLUE_NAME, ENV, ENV_KEYS, MULTIAGENT_ENV,
                                MULTIAGENT_KEYS, RED_NAME, checked, env_options)
from vyx.vector_env import PursuitVectorEnv


def pursuit_env(config: Mapping[str, Any] | None = None) -> Any:
    """The "vyx-pursuit" creator: PursuitVectorEnv when config holds num_envs (what RLlib
    adds for a "vector_entry_point" runner), else one PursuitEnv."""
    config = checked(config or {}, ENV_KEYS, ENV)
    blue = config.get("blue")
    settings = config.get("settings")
    if "num_envs" in config:
        return PursuitVectorEnv(int(config["num_envs"]), settings=settings,
                                num_threads=int(config.get("num_threads", 1)), blue=blue,
                                **env_options(config))
    return PursuitEnv(blue=blue, settings=settings, **env_options(config))


def pursuit_multiagent_env(config: Mapping[str, Any] | None = None) -> ParallelPettingZooEnv:
    """The "vyx-pursuit-multiagent" creator: both agents, PettingZoo's parallel API."""
    config = checked(config or {}, MULTIAGENT_KEYS, MULTIAGENT_ENV)
    return ParallelPettingZooEnv(PursuitParallelEnv(
        settings=config.get("settings"), zero_sum=bool(config.get("zero_sum", False)),
        **env_options(config)))


class BlueEnv(gymnasium.Env):
    """Blue learns against a red policy: the two-agent environment seen from blue, with
    red's action from `red` (any policy by name, as `vyx run --red` takes; by default the
    scenario's, else the pursuer) and blue rewarded with the negative of red's reward
    (blue's own engine reward is always 0, which teaches nothing). Infos are blue's;
    "captured" is red's success."""

    metadata = {"render_modes": []}

    def __init__(self, red: str | None = None, settings: Mapping[str, Any] | None = None,
                 scenario: str | None = None, **options: Any) -> None:
        red, settings, resolved = env_setup(scenario, "blue", red, settings, options)
        resolved = with_opponent(resolved, red, RED)
        self.env = PursuitParallelEnv(settings=settings, zero_sum=True, **resolved)
        self.scenario = scenario
        self.env_options = self.env.env_options
        game = self.env.game
        self.red = load_policy(red, game, RED)
        # Policies act in km/s; a unit-action environment wants fractions of the cap.
        self._red_scale = (1.0 / game.dv_max[RED]
                           if getattr(self.env, "action_units", "km/s") == "unit" else 1.0)
        self.observation_space = self.env.observation_space(BLUE_NAME)
        self.action_space = self.env.action_space(BLUE_NAME)

    def reset(self, *, seed: int | None = None, options: Mapping[str, Any] | None = None
              ) -> tuple[Any, dict[str, Any]]:
        super().reset(seed=seed)
        if hasattr(self.red, "reset"):
            self.red.reset(seed=None if seed is None else [seed % 2**64, RED])
        obs, infos = self.env.reset(seed=seed, options=options)
        return obs[BLUE_NAME], infos[BLUE_NAME]

    def step(self, action: Any) -> tuple[Any, float, bool, bool, dict[str, Any]]:
        red = self.red(self.env.game.obs[RED]) * self._red_scale  # the engine's own rows
        obs, rewards, terminated, truncated, infos = self.env.step(
            {BLUE_NAME: action, RED_NAME: red})
        return (obs[BLUE_NAME], rewards[BLUE_NAME], terminated[BLUE_NAME],
                truncated[BLUE_NAME], infos[BLUE_NAME])


def pursuit_blue_env(config: Mapping[str, Any] | None = None) -> BlueEnv:
    """The "vyx-pursuit-blue" creator."""
    config = checked(config or {}, BLUE_KEYS, BLUE_ENV)
    return BlueEnv(red=config.get("red"), settings=config.get("settings"), **env_options(config))


def register_envs() -> None:
    """Register the three environments with Ray's registry, as importing this module does.
    Ray hands them to the session that is running (or the next to start) and no later
    one, so a process that starts another session (ray.shutdown, then ray.init) and builds
    its own config calls this again; ppo_config does it itself."""
    register_env(ENV, pursuit_env)
    register_env(BLUE_ENV, pursuit_blue_env)
    register_env(MULTIAGENT_ENV, pursuit_multiagent_env)


register_envs()



__all__ = ["BlueEnv", "pursuit_blue_env", "pursuit_env", "pursuit_multiagent_env",
           "register_envs"]
