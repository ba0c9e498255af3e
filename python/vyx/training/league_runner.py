"""The env runner of league self-play: games on one native batch (vyx.training.rollout.Games with
learner "both"), red learning in half of them and blue in the other half, each game's
opponent drawn from the league's pool when its episode starts.

The driver sends the pool with `set_league`: each member's name, side and what plays it (a
policy name, or the arrays of a frozen snapshot, so that runners on other nodes need no
file of the driver's), and each side's sampling weights. A game against the other side's
live learner is played by that side's module; only the game's learner's steps are kept.
Each iteration's games per (learner side, opponent) come back as metrics under LEAGUE.
"""

from __future__ import annotations

from collections.abc import Mapping
from types import SimpleNamespace
from typing import Any

import numpy as np
from ray.rllib.env.multi_agent_env_runner import MultiAgentEnvRunner
from ray.rllib.env.multi_agent_episode import MultiAgentEpisode
from ray.rllib.env.utils.infinite_lookback_buffer import InfiniteLookbackBuffer
from ray.rllib.utils.metrics import (NUM_ENV_STEPS_SAMPLED, NUM_ENV_STEPS_SAMPLED_LIFETIME,
                                     NUM_EPISODES, NUM_EPISODES_LIFETIME, NUM_MODULE_STEPS_SAMPLED,
                                     NUM_MODULE_STEPS_SAMPLED_LIFETIME)

from vyx.training.batch_runner import Actor, Rows, log_vyx_episodes, single_agent_chunk
from vyx.training.names import REWARD_SCALE
from vyx.training.rollout import Fragment, Games

LEAGUE = "vyx_league"
AGENT = {"red": "red_sat", "blue": "blue_sat"}


class LeagueEnvRunner(MultiAgentEnvRunner):
    """MultiAgentEnvRunner over vyx.training.rollout.Games with learner "both" (config.env
    "vyx-pursuit-multiagent"; its env_config's scenario, settings and options)."""

    def make_env(self) -> None:
        super().make_env()  # RLlib's own envs give the spaces its connectors are built on
        config = dict(self.config.env_config)
        config.pop("zero_sum", None)  # blue's reward is minus red's in every league game
        settings = config.pop("settings", None)
        scale = float(config.pop(REWARD_SCALE, 1.0))
        self._rng = np.random.default_rng(self._seed)
        self._weights: dict[str, dict[str, float]] = {
            "red": {"blue": 1.0}, "blue": {"red": 1.0}}
        self._members: dict[str, Any] = {}
        self.games = Games(self.config.num_envs_per_env_runner, "both", settings=settings,
                           seed=self._seed or 0, draw=self._draw, **config)
        self._rows = Rows(self.games.num_envs)
        obs, act = self.env.single_observation_space, self.env.single_action_space
        self._agent_chunk = {agent: single_agent_chunk(SimpleNamespace(
            single_observation_space=obs[agent], single_action_space=act[agent]), scale)
            for agent in AGENT.values()}

    def _draw(self, side: str, count: int) -> list[str]:
        weights = self._weights[side]
        names = list(weights)
        p = np.array([weights[n] for n in names], dtype=np.float64)
        return [names[i] for i in self._rng.choice(len(names), size=count, p=p / p.sum())]

    def set_league(self, members: Mapping[str, tuple[str, Any]],
                   weights: Mapping[str, Mapping[str, float]]) -> None:
        """The pool: name to (side, policy name or vyx.pretrained NetworkPolicy) for every
        member but the live learners, and each learner side's sampling weights over its
        opponents (the live learners named "red" and "blue")."""
        if not hasattr(self, "games"):  # the driver's runner when others sample
            return
        for name, (side, policy) in members.items():
            if name not in self._members:
                self.games.add_opponent(name, side, policy)
                self._members[name] = side
        for name in [n for n in self._members if n not in members]:
            self.games.remove_opponent(name)
            del self._members[name]
        self._weights = {side: dict(w) for side, w in weights.items()}

    def _sample(self, *, num_timesteps: int | None = None, num_episodes: int | None = None,
                explore: bool, random_actions: bool = False,
                force_reset: bool = False) -> list[MultiAgentEpisode]:
        if num_timesteps is None or random_actions:
            raise ValueError("LeagueEnvRunner samples fragments of timesteps with the "
                             "modules' actions, not whole episodes or random actions")
        spaces = self.games.action_spaces
        acts = {side: Actor(self.module[AGENT[side]], spaces[side], explore)
                for side in ("red", "blue")}
        fragment = self.games.collect(num_timesteps, acts)
        episodes, finished = self._rows.episodes(fragment, self._chunk)
        log_vyx_episodes(self.metrics, finished)
        games: dict[tuple[str, str], list[int]] = {}
        for _, side, opponent, captured in fragment.finished:
            tally = games.setdefault((side, opponent), [0, 0])
            tally[0] += 1
            tally[1] += int(captured if side == "red" else not captured)
        for (side, opponent), (played, won) in games.items():
            self.metrics.log_value((LEAGUE, side, opponent, "games"), played, reduce="sum")
            self.metrics.log_value((LEAGUE, side, opponent, "wins"), won, reduce="sum")
        self._log_steps(fragment, len(finished))
        return episodes

    def _log_steps(self, f: Fragment, episodes: int) -> None:
        steps = f.env_steps
        metrics = self.metrics
        metrics.log_value(NUM_ENV_STEPS_SAMPLED, steps, reduce="sum")
        metrics.log_value(NUM_ENV_STEPS_SAMPLED_LIFETIME, steps, reduce="lifetime_sum",
                          with_throughput=True)
        metrics.log_value(NUM_EPISODES, episodes, reduce="sum")
        metrics.log_value(NUM_EPISODES_LIFETIME, episodes, reduce="lifetime_sum")
        acted = ~f.restarted
        for side, agent in AGENT.items():
            count = int(acted[:, np.array(f.sides) == side].sum())
            metrics.log_value((NUM_MODULE_STEPS_SAMPLED, agent), count, reduce="sum")
            metrics.log_value((NUM_MODULE_STEPS_SAMPLED_LIFETIME, agent), count,
                              reduce="lifetime_sum")
        if steps > 0:
            self._log_env_steps(metric=self._metrics_num_env_steps_sampled, num_steps=steps)

    def _chunk(self, f: Fragment, n: int, start: int, last: int, done: bool,
               episode_id: str, t_started: int) -> MultiAgentEpisode:
        # A game's learner is its episode's only agent. RLlib's constructor would build
        # that agent's episode from one dict per step, most of the league's sampling time;
        # the agent's episode is built from the arrays instead and the multi-agent episode
        # given what its constructor would have made of it.
        agent = AGENT[f.sides[n]]
        single = self._agent_chunk[agent](f, n, start, last, done, f"{episode_id}-{agent}",
                                          t_started)
        single.agent_id = single.module_id = agent
        single.multi_agent_episode_id = episode_id
        terminated, truncated = single.is_terminated, single.is_truncated
        episode = MultiAgentEpisode(
            id_=episode_id,
            terminateds={agent: terminated, "__all__": terminated},
            truncateds={agent: truncated, "__all__": truncated},
            env_t_started=t_started,
            agent_t_started={agent: t_started},
            len_lookback_buffer=0,
            agent_module_ids={agent: agent},
            observation_space=self.env.single_observation_space,
            action_space=self.env.single_action_space)
        episode.agent_episodes[agent] = single
        # Env step k of the piece is the agent's step t_started + k: it acts at every one.
        episode.env_t_to_agent_t[agent] = InfiniteLookbackBuffer(
            data=list(range(t_started, single.t + 1)), lookback=0)
        episode.env_t = single.t
        return episode


__all__ = ["AGENT", "LEAGUE", "LeagueEnvRunner"]
