"""RLlib's names for vyx: the registered environments, their env_config keys, and the metric
keys the env runners log and the training loop reads."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from _vyx_py import AGENTS

from vyx.env_options import OPTIONS

ENV = "vyx-pursuit"
BLUE_ENV = "vyx-pursuit-blue"
MULTIAGENT_ENV = "vyx-pursuit-multiagent"
# The environments' keyword options that change what a learner sees; passed on only when
# given, so that the environments' own defaults apply otherwise.
ENV_OPTIONS = tuple(OPTIONS)
BLUE_NAME, RED_NAME = AGENTS
# Metric keys the callbacks log on every env runner, summed over an iteration.
EPISODES, CAPTURES, RETURNS = "vyx_episodes", "vyx_captures", "vyx_return_sum"
LENGTHS = "vyx_length_sum"
# The factor vyx's env runners put on the learners' rewards (their logged returns stay
# the engine's).
REWARD_SCALE = "reward_scale"
# The curriculum an env runner plays (vyx.training.curriculum's state).
CURRICULUM = "curriculum"
NODE_STEPS = "vyx_env_steps_by_node"

ENV_KEYS = {"blue", "scenario", "settings", "num_threads", "num_envs", REWARD_SCALE,
            CURRICULUM, *ENV_OPTIONS}
MULTIAGENT_KEYS = {"scenario", "settings", "zero_sum", REWARD_SCALE, *ENV_OPTIONS}
BLUE_KEYS = {"red", "scenario", "settings", REWARD_SCALE, CURRICULUM, *ENV_OPTIONS}


def checked(config: Mapping[str, Any], allowed: set[str], name: str) -> dict[str, Any]:
    config = dict(config or {})
    unknown = set(config) - allowed
    if unknown:
        raise ValueError(f"{name}: unknown env_config keys {sorted(unknown)}; "
                         f"it takes {sorted(allowed - {'num_envs'})}")
    return config


def checked_env_config(env: str, config: Mapping[str, Any] | None) -> dict[str, Any]:
    """env_config of the environment `env` ("vyx-pursuit" or "vyx-pursuit-blue"), its keys
    checked."""
    return checked(config or {}, ENV_KEYS if env == ENV else BLUE_KEYS, env)


def env_options(config: Mapping[str, Any]) -> dict[str, Any]:
    """The scenario and environment options config gives, as keyword arguments."""
    return {key: config[key] for key in ("scenario", *ENV_OPTIONS) if key in config}



__all__ = ["BLUE_ENV", "BLUE_NAME", "CAPTURES", "ENV", "ENV_OPTIONS", "EPISODES", "MULTIAGENT_ENV",
           "MULTIAGENT_KEYS", "BLUE_KEYS", "ENV_KEYS", "LENGTHS", "NODE_STEPS", "RED_NAME",
           "RETURNS", "REWARD_SCALE", "CURRICULUM",
           "checked", "checked_env_config", "env_options"]
