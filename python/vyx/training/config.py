"""The PPO configuration vyx trains with, and the callback that logs its episode metrics."""

from __future__ import annotations

import socket
from collections.abc import Mapping
from typing import Any

import ray
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.callbacks.callbacks import RLlibCallback
from ray.rllib.core.rl_module.default_model_config import DefaultModelConfig
from ray.rllib.core.rl_module.multi_rl_module import MultiRLModuleSpec
from ray.rllib.core.rl_module.rl_module import RLModuleSpec

from vyx.env_options import check_options
from vyx.scenarios import get_scenario
from vyx.training.batch_runner import BatchEnvRunner
from vyx.training.envs import register_envs
from vyx.training.league_runner import LeagueEnvRunner
from vyx.training.names import (BLUE_ENV, BLUE_NAME, CAPTURES, CURRICULUM, ENV, EPISODES, LENGTHS,
                                MULTIAGENT_ENV, NODE_STEPS, RED_NAME, RETURNS, REWARD_SCALE)
from vyx.training.options import PPO_DEFAULTS, RUNNER_DEFAULTS


class PursuitMetrics(RLlibCallback):
    """Per iteration, over the episodes that ended in it: how many, how many captures, the
    sum of red's returns; and the env steps each Ray node sampled (keyed by node id), which
    shows where the env runners ran."""

    def on_episode_end(self, *, episode: Any, metrics_logger: Any = None, **kwargs: Any) -> None:
        if metrics_logger is None:
            return
        # Multi-agent episodes report red's side; single-agent ones the learner's.
        side = (episode.agent_episodes[RED_NAME] if hasattr(episode, "agent_episodes")
                else episode)
        info = side.get_infos(-1)
        metrics_logger.log_value(EPISODES, 1, reduce="sum")
        metrics_logger.log_value(CAPTURES, int(bool(info.get("captured", False))), reduce="sum")
        metrics_logger.log_value(RETURNS, float(side.get_return()), reduce="sum")
        metrics_logger.log_value(LENGTHS, float(len(side)), reduce="sum")

    def on_sample_end(self, *, samples: Any = None, metrics_logger: Any = None,
                      **kwargs: Any) -> None:
        if metrics_logger is None or not samples:
            return
        steps = sum(episode.env_steps() for episode in samples)
        metrics_logger.log_value((NODE_STEPS, _node()), steps, reduce="sum")


def _node() -> str:
    """This process's Ray node id, or the host name outside Ray."""
    try:
        return ray.get_runtime_context().get_node_id()
    except Exception:  # not connected to Ray (a local env runner in tests)
        return socket.gethostname()


def ppo_config(*, learner: str = "red", opponent: str | None = None,
               scenario: str | None = None, settings: Mapping[str, Any] | None = None,
               zero_sum: bool = False,
               num_env_runners: int = RUNNER_DEFAULTS["env_runners"],
               num_envs_per_env_runner: int = RUNNER_DEFAULTS["envs_per_runner"],
               seed: int | None = 0,
               env_options: Mapping[str, Any] | None = None,
               hidden: tuple[int, ...] = PPO_DEFAULTS["hidden"],
               lr: float = PPO_DEFAULTS["lr"],
               train_batch_size: int = PPO_DEFAULTS["train_batch_size"],
               minibatch_size: int = PPO_DEFAULTS["minibatch_size"],
               num_epochs: int = PPO_DEFAULTS["num_epochs"],
               entropy_coeff: float = PPO_DEFAULTS["entropy_coeff"],
               gamma: float = PPO_DEFAULTS["gamma"],
               reward_scale: float = PPO_DEFAULTS["reward_scale"],
               curriculum: Mapping[str, Any] | None = None,
               rollout_fragment_length: int | str = "auto") -> PPOConfig:
    """A PPOConfig for vyx on RLlib's new API stack, torch, CPU.

    learner: "red" (red learns against the blue `opponent`), "blue" (blue learns against the red
    `opponent`, rewarded with minus red's reward) or "both" (self-play, one policy per agent,
    blue rewarded with minus red's reward; the env runners' `set_league` gives each learner its
    pool of opponents, by default the other's latest policy). The env runners are
    vyx.training.batch_runner.BatchEnvRunner or vyx.training.league_runner.LeagueEnvRunner,
    num_envs_per_env_runner games each. opponent: any policy by name, as `vyx run` takes it (by
    default the scenario's, else passive for a red learner and the pursuer for a blue one);
    scenario: a vyx.scenarios name for the learner's side, whose settings and options the given
    ones override; zero_sum goes to the multi-agent environment, which RLlib's own runners step;
    reward_scale multiplies the rewards the learners learn from (vyx's env runners apply it; the
    returns they log stay the engine's); curriculum: the state of a
    vyx.training.curriculum.Curriculum (with its "observation_scale") whose rungs the learner's
    env runners play, in place of one scenario and opponent. The defaults are those of
    `python -m vyx train` (docs/results.md measures what they learn).
    """
    if learner not in ("red", "blue", "both"):
        raise ValueError(f"learner must be red, blue or both, not {learner!r}")
    register_envs()
    options = check_options(env_options or {})
    if scenario is not None:
        get_scenario(scenario, None if learner == "both" else learner)
        options["scenario"] = scenario
    model = DefaultModelConfig(fcnet_hiddens=list(hidden), fcnet_activation="tanh",
                               vf_share_layers=False)
    config = (
        PPOConfig()
        .framework("torch")
        .callbacks(PursuitMetrics)
        .training(lr=lr, train_batch_size_per_learner=train_batch_size,
                  minibatch_size=minibatch_size, num_epochs=num_epochs,
                  entropy_coeff=entropy_coeff, gamma=gamma, lambda_=0.95, clip_param=0.2,
                  vf_clip_param=float("inf"), grad_clip=0.5)
        .learners(num_learners=0, num_gpus_per_learner=0)
        .debugging(seed=seed)
        .reporting(metrics_num_episodes_for_smoothing=100)
    )
    settings = dict(settings or {})
    options[REWARD_SCALE] = reward_scale
    if curriculum is not None:
        if learner == "both":
            raise ValueError("a curriculum is for one learner, not self-play")
        options[CURRICULUM] = dict(curriculum)
    if learner in ("red", "blue"):
        env, env_config = (ENV, {"blue": opponent}) if learner == "red" else (
            BLUE_ENV, {"red": opponent})
        env_config = {key: value for key, value in env_config.items() if value is not None}
        return (config
                .environment(env=env, env_config={**env_config, "settings": settings,
                                                  **options})
                .env_runners(env_runner_cls=BatchEnvRunner, num_env_runners=num_env_runners,
                             num_envs_per_env_runner=num_envs_per_env_runner,
                             rollout_fragment_length=rollout_fragment_length)
                .rl_module(model_config=model))
    config = (config
              .environment(env=MULTIAGENT_ENV,
                           env_config={"settings": settings, "zero_sum": zero_sum, **options})
              .env_runners(env_runner_cls=LeagueEnvRunner, num_env_runners=num_env_runners,
                           num_envs_per_env_runner=num_envs_per_env_runner,
                           rollout_fragment_length=rollout_fragment_length)
              .multi_agent(policies={BLUE_NAME, RED_NAME},
                           policy_mapping_fn=_agent_is_module)
              .rl_module(rl_module_spec=MultiRLModuleSpec(rl_module_specs={
                  BLUE_NAME: RLModuleSpec(model_config=model),
                  RED_NAME: RLModuleSpec(model_config=model)})))
    return config


def _agent_is_module(agent_id: str, *args: Any, **kwargs: Any) -> str:
    return agent_id



__all__ = ["PursuitMetrics", "ppo_config"]
