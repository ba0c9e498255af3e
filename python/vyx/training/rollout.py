"""Fragments of play for a learner, stepped as arrays: num_envs games on one native batch,
one side acting from a policy over all rows at once, the other from opponent policies.

This is what `vyx train`'s env runners step. It keeps no per-step Python object: a fragment
of T steps is a handful of (T, N, ...) arrays, and one forward pass per step acts for every
game. Games restart by themselves (the batch's next-step autoreset): the step after an
episode ends starts the next one, its action unused and its reward 0, and is marked in
`restarted`; a learner sees no such step.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
from _vyx_py import DEFAULT_SEED, VYXSettings

from vyx.game import (BLUE, RED, Game, _to_int, apply_settings, engine_seed, learner_format,
                      new_batch)
from vyx.gymnasium_env import TerminalPenalties, action_space, observation_space
from vyx.players.rowwise import rowwise_policy
from vyx.players.rules import needs_fuel_time, with_opponent
from vyx.policies import Passive
from vyx.scenarios import env_setup, get_scenario

SIDES = {"red": RED, "blue": BLUE}
_NAMES = {RED: "red", BLUE: "blue"}

# act(obs (M, 12) float32) -> (actions (M, 3) as drawn, actions for the env (M, 3) within
# the action box, extra outputs {name: (M, ...)} kept beside each step)
Act = Callable[[np.ndarray], tuple[np.ndarray, np.ndarray, dict[str, np.ndarray]]]
# draw(learner side, count) -> the names of `count` opponents for games starting now
Draw = Callable[[str, int], list[str]]


@dataclass
class Fragment:
    """T steps of N games, from each game's learner's side (`sides`, "red" or "blue" per
    game). obs[t] is what the learner saw before step t, obs[T] after the last. Where
    restarted[t, n], step t began a new episode in game n: no action counted and obs[t + 1]
    is the new episode's first observation. captured holds at the step that ended an
    episode (terminated or truncated); `finished` lists every episode that ended, in order:
    (game, learner side, opponent, captured)."""

    sides: list[str]
    obs: np.ndarray
    actions: np.ndarray
    extras: dict[str, np.ndarray]
    rewards: np.ndarray
    terminated: np.ndarray
    truncated: np.ndarray
    restarted: np.ndarray
    captured: np.ndarray
    finished: list[tuple[int, str, str, bool]]

    @property
    def env_steps(self) -> int:
        """Steps the learners acted in."""
        return int(self.restarted.size - np.count_nonzero(self.restarted))


class Games:
    """num_envs games on one batch. learner: the side that learns ("red" or "blue") against
    `opponent` (any policy name, as `vyx run` takes it; by default the scenario's) in every
    game; or "both": red learns in the even games and blue in the odd ones, each game's
    opponent drawn by `draw` when its episode starts, from the policies given to
    `add_opponent` or the other side's learner (named "red" or "blue": the act function of
    that side plays it, and only the game's learner's steps are kept).
    settings, scenario and options as the environments take them (vyx.scenarios.env_setup);
    a blue learner is rewarded with the negative of red's reward, penalties included.
    Game n starts from seed `seed + n`. observation_scale: what the learners' rows are
    divided by in place of this game's own scale (a curriculum's top rung's)."""

    def __init__(self, num_envs: int, learner: str, opponent: str | None = None,
                 settings: Mapping[str, Any] | None = None, scenario: str | None = None,
                 seed: int = 0, num_threads: int = 1, draw: Draw | None = None,
                 observation_scale: Any = None, **options: Any) -> None:
        if learner not in (*SIDES, "both"):
            raise ValueError(f"learner must be red, blue or both, not {learner!r}")
        if (learner == "both") != (draw is not None) or (learner == "both" and opponent):
            raise ValueError("learner both draws its opponents (draw), a single learner "
                             "plays one opponent")
        # In self-play the scenario gives the settings and options; its opponent plays not.
        side = (learner if learner != "both" else
                get_scenario(scenario).learner if scenario else "red")
        opponent, settings, options = env_setup(scenario, side, opponent, settings, options)
        if learner != "both":
            options = with_opponent(options, opponent, BLUE if learner == "red" else RED)
        self.learner, self.num_envs, self.seed = learner, num_envs, int(seed)
        self.sides = ([learner] * num_envs if learner != "both"
                      else [_NAMES[RED] if n % 2 == 0 else _NAMES[BLUE] for n in range(num_envs)])
        self._side = np.array([SIDES[s] for s in self.sides])
        self._game = Game(settings, format=learner_format(options, unit_actions=(True, True)))
        self.settings, self.env_options = settings, options
        self._policies: dict[str, tuple[int, Any]] = {}  # name: (agent, policy or None)
        self._drawable: set[str] = set()
        if learner != "both":
            other = BLUE if learner == "red" else RED
            policy = rowwise_policy(opponent, self._game, other, num_envs)
            self.add_opponent(opponent, _NAMES[other], policy)
            draw = lambda side, count: [opponent] * count  # noqa: E731
        self._draw = draw

        store = VYXSettings()
        apply_settings(store, settings)
        store.set_int("random_seed", engine_seed(
            _to_int("random_seed", settings.get("random_seed", DEFAULT_SEED))))
        # Actions reach the batch in km/s: the learner's are scaled before they are stepped.
        batch = new_batch(num_envs, store, learner_format(options, unit_actions=(False, False)),
                          num_threads)
        batch.autoreset_mode = "next_step"
        if observation_scale is not None and options["normalize_observations"]:
            batch.observation_scale = np.asarray(observation_scale, dtype=np.float64)
        batch.seed(self.seed % 2**32)
        self.batch = batch
        caps = {side: batch.params[f"dv_max_per_step_{_NAMES[side]}"] for side in (RED, BLUE)}
        unit = options["action_units"] == "unit"
        self._caps = {side: cap if unit else 1.0 for side, cap in caps.items()}
        self.observation_space = observation_space(options["normalize_observations"])
        self.action_spaces = {_NAMES[s]: action_space(c, options["action_units"])
                              for s, c in caps.items()}
        self.action_space = self.action_spaces[self.sides[0]]
        self._penalties = (TerminalPenalties(batch.params) if options["terminal_penalties"]
                           else None)
        self._observe(batch.get_observations())
        self._pending = np.zeros(num_envs, dtype=bool)
        self._actions = np.zeros((num_envs, 2, 3))
        self.opponents = np.empty(num_envs, dtype=object)
        self.finished: list[tuple[int, str, str, bool]] = []
        self._drawn = False  # the first opponents are drawn at the first step

    def add_opponent(self, name: str, side: str, policy: Any) -> None:
        """Makes `policy` (a policy name, or a row-wise policy object) drawable as `name`,
        playing `side`."""
        agent = SIDES[side]
        if isinstance(policy, str):
            policy = rowwise_policy(policy, self._game, agent, self.num_envs)
            if needs_fuel_time(policy, agent) and not self.env_options["observe_fuel_time"]:
                raise ValueError(f"{name} plays with fuel and clock observed (observation "
                                 "elements 10-11): turn on observe_fuel_time")
        # A passive opponent never burns: nothing to ask it.
        self._policies[name] = (agent, None if isinstance(policy, Passive) else policy)
        self._drawable.add(name)

    def remove_opponent(self, name: str) -> None:
        """Forgets `name`; games playing it keep it to the end of their episode."""
        self._drawable.discard(name)

    def _start(self, rows: np.ndarray, seeds: bool = False) -> None:
        """Draws the opponents of the games in `rows`, whose episodes start now."""
        for side in ("red", "blue"):
            chosen = np.flatnonzero(rows & (self._side == SIDES[side]))
            if len(chosen):
                self.opponents[chosen] = self._draw(side, len(chosen))
        playing = set(self.opponents)
        for name in set(self.opponents[rows]) - set(SIDES):
            if name not in self._drawable:
                raise ValueError(f"opponent {name!r} was drawn but is not in the pool")
            policy = self._policies[name][1]
            if policy is not None:
                policy.reset_rows(rows & (self.opponents == name),
                                  [self.seed + i for i in range(self.num_envs)] if seeds
                                  else None)
        for name in [n for n in self._policies if n not in self._drawable and n not in playing]:
            del self._policies[name]

    def _observe(self, raw: np.ndarray) -> None:
        """Both agents' observations (N, 2, 12): raw for the fixed opponents, and as the
        learners' environments present them, formatted once for every use in a step."""
        self._raw = raw
        self._formatted = self.batch.format_observations(raw)

    def observations(self) -> np.ndarray:
        """Each game's learner's observations (N, 12), as its environments present them."""
        return self._formatted[np.arange(self.num_envs), self._side]

    def step(self, acts: Mapping[str, Act]) -> tuple[np.ndarray, dict[str, np.ndarray],
                                                       np.ndarray, np.ndarray, np.ndarray,
                                                       np.ndarray, np.ndarray, np.ndarray]:
        """One step, each side's learner acting by acts[side] in its games (and in the
        games where it is the opponent): the learners' drawn actions (N, 3) and extras, new
        observations, rewards, terminated, truncated, captured, and which games restarted
        (their actions unused)."""
        if not self._drawn:
            self._start(np.ones(self.num_envs, dtype=bool), seeds=True)
            self._drawn = True
        restarted = self._pending
        n = self.num_envs
        drawn = np.zeros((n, 3), dtype=np.float32)
        extras: dict[str, np.ndarray] = {}
        for side, act in acts.items():
            agent = SIDES[side]
            learning = self._side == agent
            rows = np.flatnonzero(learning | (self.opponents == side))  # + live opponent
            if not len(rows):
                continue
            got, env_actions, extra = act(self._formatted[rows, agent])
            self._actions[rows, agent] = env_actions * self._caps[agent]
            kept = learning[rows]
            drawn[rows[kept]] = got[kept]
            for key, value in extra.items():
                if key not in extras:
                    extras[key] = np.zeros((n, *value.shape[1:]), dtype=value.dtype)
                extras[key][rows[kept]] = value[kept]
        active = ~restarted
        for name in set(self.opponents) - set(SIDES):
            agent, policy = self._policies[name]
            rows = self.opponents == name
            if policy is None:
                self._actions[rows, agent] = 0.0
            elif hasattr(policy, "network"):  # keeps nothing per game: only its games
                self._actions[rows, agent] = policy.act(self._raw[rows, agent],
                                                        active[rows])
            else:
                self._actions[rows, agent] = policy.act(self._raw[:, agent], rows & active)[rows]
        raw, rewards, terminated, truncated = self.batch.step(self._actions)
        self._observe(raw)
        reward = rewards[:, RED]
        ended = terminated | truncated
        info = self.batch.info() if ended.any() else None
        captured = info["captured"] & ended if info is not None else np.zeros_like(ended)
        if self._penalties is not None and info is not None:
            reward = reward + self._penalties(terminated, truncated, info["captured"],
                                              info["failed"])
        reward = np.where(self._side == BLUE, -reward, reward)
        for i in np.flatnonzero(ended):
            self.finished.append((int(i), self.sides[i], self.opponents[i], bool(captured[i])))
        if restarted.any():
            self._start(restarted)
        self._pending = ended
        return (drawn, extras, self.observations(), reward, terminated, truncated, captured,
                restarted)

    def collect(self, env_steps: int, acts: Mapping[str, Act]) -> Fragment:
        """Steps of every game, the learners acting by `acts` (side: act), until they acted
        in at least `env_steps` game-steps (restarts do not count)."""
        n = self.num_envs
        capacity = max(1, -(-env_steps // n)) + 4
        obs = np.empty((capacity + 1, n, self.observation_space.shape[0]), dtype=np.float32)
        actions = np.empty((capacity, n, 3), dtype=np.float32)
        rewards = np.empty((capacity, n))
        flags = np.empty((4, capacity, n), dtype=bool)  # terminated, truncated, captured, restarted
        extras: dict[str, np.ndarray] = {}
        obs[0] = self.observations()
        self.finished = []
        t = taken = 0
        while taken < env_steps or t == 0:
            if t == capacity:  # more restarts than foreseen
                capacity *= 2
                obs, actions, rewards = (_grown(obs, capacity + 1), _grown(actions, capacity),
                                         _grown(rewards, capacity))
                flags = np.concatenate([flags, np.empty_like(flags)], axis=1)
                extras = {k: _grown(v, capacity) for k, v in extras.items()}
            actions[t], extra, obs[t + 1], rewards[t], *rest = self.step(acts)
            for key, value in extra.items():
                if key not in extras:
                    extras[key] = np.empty((capacity, *value.shape), dtype=value.dtype)
                extras[key][t] = value
            flags[:, t] = rest
            taken += n - int(np.count_nonzero(rest[3]))
            t += 1
        return Fragment(list(self.sides), obs[:t + 1], actions[:t],
                        {k: v[:t] for k, v in extras.items()}, rewards[:t], flags[0, :t],
                        flags[1, :t], flags[3, :t], flags[2, :t], self.finished)


def _grown(array: np.ndarray, length: int) -> np.ndarray:
    """`array` with its first axis grown to `length`, the new part uninitialised."""
    grown = np.empty((length, *array.shape[1:]), dtype=array.dtype)
    grown[:len(array)] = array
    return grown


__all__ = ["Act", "Draw", "Fragment", "Games", "SIDES"]
