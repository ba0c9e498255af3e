"""An RLlib env runner that steps vyx games as arrays (vyx.training.rollout.Games): one forward pass
and one native step per time step for all its games, and RLlib's episode objects built once
per fragment from the arrays, not step by step.

RLlib's own SingleAgentEnvRunner spends several hundred microseconds of Python per env step
on connectors, callbacks and per-step episode bookkeeping, far more than the simulation and
the network's forward pass together; this runner keeps the same contract (the same module,
weights, episodes and metrics the learner reads) without that per-step cost. It acts as
RLlib's default connectors would: actions drawn from the module's exploration distribution,
their log-probabilities and distribution inputs kept, the actions sent to the game mapped
from [-1, 1] to the action box and clipped to it.

It samples fragments of timesteps (RLlib's "truncate_episodes", what PPO uses); asking it
for whole episodes or random actions raises ValueError.
"""

from __future__ import annotations

import math
import uuid
from collections.abc import Callable
from typing import Any

import numpy as np
from gymnasium.vector.utils import batch_space
from ray.rllib.core.columns import Columns
from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner
from ray.rllib.env.single_agent_episode import SingleAgentEpisode
from ray.rllib.env.utils.infinite_lookback_buffer import InfiniteLookbackBuffer

from vyx.training.curriculum import Curriculum
from vyx.training.names import (CAPTURES, CURRICULUM, EPISODES, LENGTHS, RETURNS, REWARD_SCALE,
                                checked_env_config)
from vyx.training.rollout import Fragment, Games

# env_config keys that name the opponent, by the environment RLlib was given.
_OPPONENT_KEY = {"vyx-pursuit": ("red", "blue"), "vyx-pursuit-blue": ("blue", "red")}
# Apart by this much, the seeds of a curriculum's groups of games never meet.
_GROUP_SEEDS = 10_000_000


class _Env:
    """What RLlib asks of an env runner's env: spaces, num_envs, close(); over one group of
    games, or one per rung of a curriculum (the current rung's first)."""

    def __init__(self, groups: list[Games]) -> None:
        self.groups = groups
        self.num_envs = sum(games.num_envs for games in groups)
        self.single_observation_space = groups[0].observation_space
        self.single_action_space = groups[0].action_space
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        self.unwrapped = self

    def close(self) -> None:
        pass


def make_games(env: str, env_config: dict[str, Any], num_envs: int, seed: int,
               observation_scale: Any = None) -> Games:
    """The games of vyx.rllib's environment `env` under `env_config`."""
    if env not in _OPPONENT_KEY:
        raise ValueError(f"BatchEnvRunner steps {' or '.join(_OPPONENT_KEY)}, not {env!r}")
    learner, opponent_key = _OPPONENT_KEY[env]
    config = dict(env_config)
    opponent = config.pop(opponent_key, None)
    settings = config.pop("settings", None)
    threads = int(config.pop("num_threads", 1))
    config.pop(REWARD_SCALE, None)
    config.pop(CURRICULUM, None)
    config.pop("num_envs", None)
    return Games(num_envs, learner, opponent, settings, seed=seed, num_threads=threads,
                 observation_scale=observation_scale, **config)


def curriculum_games(env: str, env_config: dict[str, Any], num_envs: int, seed: int,
                     state: dict[str, Any]) -> list[Games]:
    """One group of games per rung in play (vyx.training.curriculum), the current rung's
    first, each on its scenario with its opponent, seen at the top rung's scale."""
    curriculum = Curriculum.of_state(state)
    scale = state.get("observation_scale")
    return [make_games(env, {**env_config, "scenario": name}, count,
                       seed + _GROUP_SEEDS * k, scale)
            for k, (name, count) in enumerate(curriculum.mix(num_envs))]


class BatchEnvRunner(SingleAgentEnvRunner):
    """SingleAgentEnvRunner over vyx.training.rollout.Games (config.env "vyx-pursuit" or
    "vyx-pursuit-blue", num_envs_per_env_runner games)."""

    def make_env(self) -> None:
        config = checked_env_config(self.config.env, self.config.env_config)
        self._env_config = config
        self._build(config.get(CURRICULUM))
        self._chunk = single_agent_chunk(self.env, float(config.get(REWARD_SCALE, 1.0)))
        self._needs_initial_reset = False

    def _build(self, curriculum: dict[str, Any] | None) -> None:
        n, seed = self.config.num_envs_per_env_runner, self._seed or 0
        groups = ([make_games(self.config.env, self._env_config, n, seed)] if curriculum is None
                  else curriculum_games(self.config.env, self._env_config, n, seed, curriculum))
        self.env = _Env(groups)
        self.num_envs = self.env.num_envs
        self._rows = [Rows(games.num_envs) for games in groups]

    def set_curriculum(self, state: dict[str, Any]) -> None:
        """Plays the rungs of the curriculum `state` from the next fragment on; the episodes
        in progress end unfinished, as at a fragment's cut."""
        self._build(state)

    def _sample(self, *, num_timesteps: int | None = None, num_episodes: int | None = None,
                explore: bool, random_actions: bool = False,
                force_reset: bool = False) -> list[SingleAgentEpisode]:
        if num_timesteps is None or random_actions:
            raise ValueError("BatchEnvRunner samples fragments of timesteps with the module's "
                             "actions (batch_mode truncate_episodes), not whole episodes or "
                             "random actions")
        actor = Actor(self.module, self.env.single_action_space, explore)
        episodes: list[SingleAgentEpisode] = []
        taken = 0
        for k, (games, rows) in enumerate(zip(self.env.groups, self._rows, strict=True)):
            steps = math.ceil(num_timesteps * games.num_envs / self.num_envs)
            fragment = games.collect(steps, {games.learner: actor})
            chunks, ended = rows.episodes(fragment, self._chunk)
            episodes += chunks
            taken += fragment.env_steps
            if k == 0:  # the episodes logged: those of the rung the learner is on
                finished = ended
        # RLlib's episode statistics are means, minima and maxima over a window of the
        # latest episodes: those before the window's length would be dropped unread.
        window = max(1, math.ceil(self.config.metrics_num_episodes_for_smoothing
                                  / (self.config.num_env_runners or 1)))
        for length, ret, _ in finished[-window:]:
            self._log_episode_metrics(length, ret, 0.0)
        log_vyx_episodes(self.metrics, finished)
        if taken > 0:
            self._log_env_steps(metric=self._metrics_num_env_steps_sampled, num_steps=taken)
        self._increase_sampled_metrics(taken, len(finished))
        return episodes


def log_vyx_episodes(metrics: Any, finished: list[tuple[int, float, bool]]) -> None:
    """The count, captures, summed return and summed length of the episodes `finished`
    (length, return, captured), each logged once as a sum; nothing when none finished."""
    if finished:
        metrics.log_value(EPISODES, len(finished), reduce="sum")
        metrics.log_value(CAPTURES, sum(int(c) for _, _, c in finished), reduce="sum")
        metrics.log_value(RETURNS, float(sum(r for _, r, _ in finished)), reduce="sum")
        metrics.log_value(LENGTHS, float(sum(n for n, _, _ in finished)), reduce="sum")


class Actor:
    """The module's actions for a batch of observations, as RLlib's default connectors
    draw and keep them."""

    def __init__(self, module: Any, space: Any, explore: bool) -> None:
        import torch

        self.torch, self.module, self.explore = torch, module, explore
        self.dist = (module.get_exploration_action_dist_cls() if explore
                     else module.get_inference_action_dist_cls())
        self.low = space.low.astype(np.float64)
        self.half = (space.high.astype(np.float64) - self.low) / 2.0
        self.high = space.high.astype(np.float64)

    def __call__(self, obs: np.ndarray) -> tuple[np.ndarray, np.ndarray, dict[str, np.ndarray]]:
        torch = self.torch
        with torch.no_grad():
            batch = {Columns.OBS: torch.from_numpy(obs)}
            out = (self.module.forward_exploration(batch) if self.explore
                   else self.module.forward_inference(batch))
            inputs = out[Columns.ACTION_DIST_INPUTS]
            dist = self.dist.from_logits(inputs)
            if not self.explore:
                dist = dist.to_deterministic()
            drawn = dist.sample()
            extras = {Columns.ACTION_DIST_INPUTS: inputs.numpy()}
            if self.explore:
                extras[Columns.ACTION_LOGP] = dist.logp(drawn).numpy()
        actions = drawn.numpy()
        env_actions = np.clip(self.low + (actions + 1.0) * self.half, self.low, self.high)
        return actions, env_actions, extras


class Rows:
    """Each game's episode in progress across fragments: its id, the steps and return so
    far; and the cutting of a fragment into episode chunks, each made by `make(fragment,
    game, first step, last step, done, episode id, steps before it)`."""

    def __init__(self, num_envs: int) -> None:
        self.ids = [uuid.uuid4().hex for _ in range(num_envs)]
        self.lengths = np.zeros(num_envs, dtype=np.int64)
        self.returns = np.zeros(num_envs)

    def episodes(self, f: Fragment, make: Callable[..., Any]
                 ) -> tuple[list[Any], list[tuple[int, float, bool]]]:
        """The chunks of `f` (done episodes and the ongoing ones' pieces), and the length,
        return and capture of each episode that ended in it, in the order `f.finished`
        lists them."""
        steps, num_envs = f.rewards.shape
        ended = f.terminated | f.truncated
        chunks, finished = [], {}
        for n in range(num_envs):
            start = 1 if steps and f.restarted[0, n] else 0
            for end in [*np.flatnonzero(ended[:, n]), None]:
                last = steps - 1 if end is None else int(end)
                if last < start:
                    break
                t_started = int(self.lengths[n])
                self.lengths[n] += last + 1 - start
                self.returns[n] += float(f.rewards[start:last + 1, n].sum())
                chunks.append(make(f, n, start, last, end is not None, self.ids[n], t_started))
                if end is None:
                    break
                finished[n, last] = (int(self.lengths[n]), float(self.returns[n]),
                                     bool(f.captured[last, n]))
                self.ids[n] = uuid.uuid4().hex
                self.lengths[n], self.returns[n] = 0, 0.0
                start = last + 2  # the step after an end restarts the game
        order = sorted(finished)  # by game, then step: f.finished's order within a game
        return chunks, [finished[key] for key in order]


def single_agent_chunk(env: Any, reward_scale: float = 1.0
                       ) -> Callable[..., SingleAgentEpisode]:
    """`Rows.episodes`' maker of RLlib's single-agent episodes, in `env`'s spaces, the
    rewards multiplied by `reward_scale` (what the learner learns from; Rows keeps the
    engine's for the logged returns)."""

    def make(f: Fragment, n: int, start: int, last: int, done: bool, episode_id: str,
             t_started: int) -> SingleAgentEpisode:
        span = slice(start, last + 1)
        return SingleAgentEpisode(
            id_=episode_id,
            observations=_buffer(f.obs[start:last + 2, n]),
            infos=_buffer([{} for _ in range(last + 2 - start)]),
            actions=_buffer(f.actions[span, n]),
            rewards=_buffer(f.rewards[span, n] * reward_scale),
            extra_model_outputs={key: _buffer(value[span, n])
                                 for key, value in f.extras.items()},
            terminated=bool(done and f.terminated[last, n]),
            truncated=bool(done and f.truncated[last, n]),
            t_started=t_started,
            len_lookback_buffer=0,
            observation_space=env.single_observation_space,
            action_space=env.single_action_space)

    return make


def _buffer(data: Any) -> InfiniteLookbackBuffer:
    return InfiniteLookbackBuffer(data=data, lookback=0)


__all__ = ["Actor", "BatchEnvRunner", "Rows", "log_vyx_episodes", "make_games",
           "single_agent_chunk"]
