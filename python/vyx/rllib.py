"""Ray RLlib: env creators registered by name, a PPO configuration and episode metrics.
Needs ray[rllib] and torch (the "rllib" extra).

    import vyx.rllib
    config = vyx.rllib.ppo_config(opponent="evader", num_env_runners=2)
    algo = config.build_algo()

Importing this module registers three environments with `ray.tune.registry.register_env`
(again with `register_envs()`, after a new Ray session in the same process):

- "vyx-pursuit" (ENV): red learns against a blue policy. An env runner asking for a
  vector of envs (gym_env_vectorize_mode "vector_entry_point", what ppo_config sets) gets
  the native vyx.vector_env.PursuitVectorEnv, one batch stepping all its sub-environments
  in one call; otherwise one vyx.gymnasium_env.PursuitEnv. env_config keys: blue (a
  policy by name, as `vyx run` takes it: the scenario's or "passive" by default), scenario
  (a vyx.scenarios name), settings (catalogue keys and values), num_threads (of the native
  batch, 1 by default: an env runner holds one CPU), and the environment options
  (vyx.env_options: action_units, normalize_observations, terminal_penalties,
  fuel_out_ends, observe_fuel_time).
- "vyx-pursuit-blue" (BLUE_ENV): blue learns against a red policy (env_config key red,
  the scenario's or "pursuer" by default), rewarded with the negative of red's reward;
  scenario, settings and the options as above.
- "vyx-pursuit-multiagent" (MULTIAGENT_ENV): both satellites learn, each with its own
  policy ("red_sat" and "blue_sat", module ids equal to the agent names), over
  vyx.pettingzoo_env.PursuitParallelEnv wrapped in RLlib's ParallelPettingZooEnv.
  env_config keys: scenario (its settings and options), settings, zero_sum (blue rewarded
  with the negative of red's reward), and the same options.

The creators are module-level functions, so Ray pickles them by reference: an env runner
on any node imports vyx.rllib to unpickle one, and nothing has to be imported there by hand.
A Gymnasium id would not do this: "vyx/Pursuit-v0" is registered by `import vyx`, which an
env runner never runs.
"""

from __future__ import annotations

import socket
from collections.abc import Mapping
from typing import Any

import gymnasium
import ray
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.callbacks.callbacks import RLlibCallback
from ray.rllib.core.rl_module.default_model_config import DefaultModelConfig
from ray.rllib.core.rl_module.multi_rl_module import MultiRLModuleSpec
from ray.rllib.core.rl_module.rl_module import RLModuleSpec
from ray.rllib.env.wrappers.pettingzoo_env import ParallelPettingZooEnv
from ray.tune.registry import register_env

from _vyx_py import AGENTS
from vyx.game import RED
from vyx.env_options import OPTIONS, check_options
from vyx.scenarios import get_scenario
from vyx.ppo_defaults import PPO_DEFAULTS, RUNNER_DEFAULTS

ENV = "vyx-pursuit"
BLUE_ENV = "vyx-pursuit-blue"
MULTIAGENT_ENV = "vyx-pursuit-multiagent"
# The environments' keyword options that change what a learner sees; passed on only when
# given, so that the environments' own defaults apply otherwise.
ENV_OPTIONS = tuple(OPTIONS)
BLUE_NAME, RED_NAME = AGENTS
# Metric keys the callbacks log on every env runner, summed over an iteration.
EPISODES, CAPTURES, RETURNS = "vyx_episodes", "vyx_captures", "vyx_return_sum"
NODE_STEPS = "vyx_env_steps_by_node"

_ENV_KEYS = {"blue", "scenario", "settings", "num_threads", "num_envs", *ENV_OPTIONS}
_MULTIAGENT_KEYS = {"scenario", "settings", "zero_sum", *ENV_OPTIONS}
_BLUE_KEYS = {"red", "scenario", "settings", *ENV_OPTIONS}


def _checked(config: Mapping[str, Any], allowed: set[str], name: str) -> dict[str, Any]:
    config = dict(config or {})
    unknown = set(config) - allowed
    if unknown:
        raise ValueError(f"{name}: unknown env_config keys {sorted(unknown)}; "
                         f"it takes {sorted(allowed - {'num_envs'})}")
    return config


def checked_env_config(env: str, config: Mapping[str, Any] | None) -> dict[str, Any]:
    """env_config of the environment `env` ("vyx-pursuit" or "vyx-pursuit-blue"), its keys
    checked."""
    return _checked(config or {}, _ENV_KEYS if env == ENV else _BLUE_KEYS, env)


def _options(config: Mapping[str, Any]) -> dict[str, Any]:
    """The scenario and environment options config gives, as keyword arguments."""
    return {key: config[key] for key in ("scenario", *ENV_OPTIONS) if key in config}


def pursuit_env(config: Mapping[str, Any] | None = None) -> Any:
    """The "vyx-pursuit" creator: PursuitVectorEnv when config holds num_envs (what RLlib
    adds for a "vector_entry_point" runner), else one PursuitEnv."""
    config = _checked(config or {}, _ENV_KEYS, ENV)
    blue = config.get("blue")
    settings = config.get("settings")
    if "num_envs" in config:
        from vyx.vector_env import PursuitVectorEnv

        return PursuitVectorEnv(int(config["num_envs"]), settings=settings,
                                num_threads=int(config.get("num_threads", 1)), blue=blue,
                                **_options(config))
    from vyx.gymnasium_env import PursuitEnv

    return PursuitEnv(blue=blue, settings=settings, **_options(config))


def pursuit_multiagent_env(config: Mapping[str, Any] | None = None) -> ParallelPettingZooEnv:
    """The "vyx-pursuit-multiagent" creator: both agents, PettingZoo's parallel API."""
    from vyx.pettingzoo_env import PursuitParallelEnv

    config = _checked(config or {}, _MULTIAGENT_KEYS, MULTIAGENT_ENV)
    return ParallelPettingZooEnv(PursuitParallelEnv(
        settings=config.get("settings"), zero_sum=bool(config.get("zero_sum", False)),
        **_options(config)))


class BlueEnv(gymnasium.Env):
    """Blue learns against a red policy: the two-agent environment seen from blue, with
    red's action from `red` (any policy by name, as `vyx run --red` takes; by default the
    scenario's, else the pursuer) and blue rewarded with the negative of red's reward
    (blue's own engine reward is always 0, which teaches nothing). Infos are blue's;
    "captured" is red's success."""

    metadata = {"render_modes": []}

    def __init__(self, red: str | None = None, settings: Mapping[str, Any] | None = None,
                 scenario: str | None = None, **options: Any) -> None:
        from vyx.pettingzoo_env import PursuitParallelEnv
        from vyx.rowwise import opponent_policy
        from vyx.scenarios import env_setup

        red, settings, resolved = env_setup(scenario, "blue", red, settings, options)
        self.env = PursuitParallelEnv(settings=settings, zero_sum=True, **resolved)
        self.scenario = scenario
        self.env_options = self.env.env_options
        game = self.env.game
        self.red = opponent_policy(red, game, RED)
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
    config = _checked(config or {}, _BLUE_KEYS, BLUE_ENV)
    return BlueEnv(red=config.get("red"), settings=config.get("settings"), **_options(config))


def register_envs() -> None:
    """Register the three environments with Ray's registry, as importing this module does.
    Ray hands them to the session that is running (or the next to start) and no later
    one, so a process that starts another session (ray.shutdown, then ray.init) and builds
    its own config calls this again; ppo_config does it itself."""
    register_env(ENV, pursuit_env)
    register_env(BLUE_ENV, pursuit_blue_env)
    register_env(MULTIAGENT_ENV, pursuit_multiagent_env)


register_envs()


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
               rollout_fragment_length: int | str = "auto") -> PPOConfig:
    """A PPOConfig for vyx on RLlib's new API stack, torch, CPU.

    learner: "red" (red learns against the blue `opponent`), "blue" (blue learns against
    the red `opponent`, rewarded with minus red's reward) or "both" (self-play, one policy
    per agent, blue rewarded with minus red's reward; the env runners' `set_league` gives
    each learner its pool of opponents, by default the other's latest policy). The env
    runners are vyx.batch_runner.BatchEnvRunner or vyx.league_runner.LeagueEnvRunner,
    num_envs_per_env_runner games each. opponent: any policy by name, as `vyx run` takes
    it (by default the scenario's, else passive for a red learner and the pursuer for a
    blue one); scenario: a vyx.scenarios name for the learner's side, whose settings and
    options the given ones override; zero_sum goes to the multi-agent environment, which
    RLlib's own runners step. The defaults are those of `python -m vyx train`, which
    taught red to capture a passive blue in the learning results (docs/results.md).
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
    if learner in ("red", "blue"):
        from vyx.batch_runner import BatchEnvRunner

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
    from vyx.league_runner import LeagueEnvRunner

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


__all__ = ["BLUE_ENV", "BlueEnv", "CAPTURES", "ENV", "ENV_OPTIONS", "EPISODES",
           "MULTIAGENT_ENV", "NODE_STEPS", "PursuitMetrics", "RETURNS", "ppo_config",
           "pursuit_blue_env", "pursuit_env", "pursuit_multiagent_env", "register_envs"]
