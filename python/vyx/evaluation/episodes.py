"""Seeded episodes of one pair played side by side in a VYXBatch, episode for episode what
`play_episode` gives one at a time.

Episode k has seed first_seed + k: the batch seeds its environment i with seed + i as a
Game seeds its one environment, and each policy's row i is reset with
[seed % 2**64, agent] as play_episode resets a policy. Without autoreset an environment
whose episode ended goes on stepping: its row is masked out (no action, no reward, its
results kept from the step it ended), and the batch stops when every row has ended.

Policies and games are kept per process, by what they are built from, so that a worker
playing many cells loads each policy once.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from vyx.evaluation.matchup import Matchup
from vyx.game import BLUE, RED, Game, new_batch
from vyx.players.load import (CheckedPolicy, PolicyError, load_policy,
                              raised_as_policy_error)
from vyx.players.rowwise import RowWise, rowwise_policy
from vyx.policies import POLICIES

_FLAGS = {RED: "--red", BLUE: "--blue"}
_games: dict[Any, Game] = {}
_policies: dict[Any, Any] = {}


@dataclass
class Episodes:
    """Per-episode results in seed order: captured, steps, red's return, the clock at the
    end (s), fuel used by red and by blue (km/s)."""

    first_seed: int
    captured: np.ndarray
    steps: np.ndarray
    red_return: np.ndarray
    time: np.ndarray
    fuel_red: np.ndarray
    fuel_blue: np.ndarray

    @staticmethod
    def joined(parts: list[Episodes]) -> Episodes:
        parts = sorted(parts, key=lambda p: p.first_seed)
        return Episodes(parts[0].first_seed, *(np.concatenate([getattr(p, name) for p in parts])
                                               for name in ("captured", "steps", "red_return",
                                                            "time", "fuel_red", "fuel_blue")))


def _rules(matchup: Matchup) -> Any:
    return (tuple(sorted((k, str(v)) for k, v in matchup.settings.items())),
            tuple(sorted(matchup.options.items())))


def _game(matchup: Matchup) -> Game:
    key = _rules(matchup)
    if key not in _games:
        _games[key] = matchup.game()
    return _games[key]


def _policy(name: str, agent: int, matchup: Matchup, num_envs: int) -> Any:
    """The policy `name` for `agent` over num_envs rows, checked as `vyx run` checks it."""
    key = (name, agent, _rules(matchup), num_envs)
    if key not in _policies:
        if Path(name).is_dir():
            # A checkpoint keeps nothing between calls: one loaded module serves every row,
            # a row per call as `vyx run` calls it, so that its actions are run's bit for
            # bit (a forward pass over many rows may round differently).
            policy = RowWise([load_policy(name, _game(matchup), agent)] * num_envs)
        else:
            policy = rowwise_policy(name, _game(matchup), agent, num_envs)
        if name not in POLICIES and isinstance(policy, RowWise):
            # Each row's action checked, with the message `vyx run` gives.
            policy = RowWise([CheckedPolicy(p, f"{_FLAGS[agent]} {name}")
                              for p in policy.policies])
        _policies[key] = policy
    return _policies[key]


def _act(policy: Any, obs: np.ndarray, active: np.ndarray, first_seed: int,
         label: str | None = None) -> Any:
    """The policy's actions for the active rows; a row-by-row policy's failure is named with
    its episode's seed, a failure of a policy over rows (labelled `label`, unless it is one
    of ours) with the seeds of its rows."""
    if not isinstance(policy, RowWise):
        if label is None:
            return policy.act(obs, active)
        try:
            with raised_as_policy_error(label):
                return policy.act(obs, active)
        except PolicyError as e:
            raise PolicyError(f"{e}, in the episodes with seeds {first_seed} to "
                              f"{first_seed + len(obs) - 1}") from e.__cause__
    out = np.zeros((len(obs), 3))
    for i in np.flatnonzero(active):
        try:
            out[i] = policy.policies[i](obs[i])
        except PolicyError as e:
            raise PolicyError(f"{e}, in the episode with seed {first_seed + i}") \
                from e.__cause__
    return out


def _checked(actions: Any, active: np.ndarray, label: str, first_seed: int) -> np.ndarray:
    """actions as (N, 3) float64, zero in inactive rows; PolicyError naming the episode for
    an active row that is not 3 finite numbers."""
    try:
        out = np.asarray(actions, dtype=np.float64)
    except (TypeError, ValueError):
        out = None
    if out is None or out.shape != (len(active), 3):
        shape = "something" if out is None else f"an array of shape {out.shape}"
        raise PolicyError(f"{label} returned {shape} for {len(active)} rows, not impulses "
                          f"({len(active)}, 3) in km/s")
    bad = active & ~np.isfinite(out).all(axis=1)
    if bad.any():
        row = int(np.argmax(bad))
        try:
            CheckedPolicy(lambda _: out[row], label)(None)
        except PolicyError as e:
            raise PolicyError(f"{e}, in the episode with seed {first_seed + row}") from None
    return np.where(active[:, None], out, 0.0)


def play_episodes(matchup: Matchup, first_seed: int, episodes: int,
                  players: Mapping[int, Any] | None = None) -> Episodes:
    """Episodes first_seed .. first_seed + episodes - 1 of the pair, played at once.
    players: policies already built for some agents (BLUE, RED), acting on all rows at
    once (`act(obs, active)`, `reset_rows`); the pair's names then only label them.
    Raises PolicyError for a policy that fails or returns what is not an impulse."""
    game = _game(matchup)
    names = {RED: matchup.red, BLUE: matchup.blue}
    players = players or {}
    policies = {agent: players[agent] if agent in players
                else _policy(name, agent, matchup, episodes) for agent, name in names.items()}
    seeds = first_seed + np.arange(episodes)
    for agent, policy in policies.items():
        policy.reset_rows(None, [[int(s) % 2**64, agent] for s in seeds])
    batch = new_batch(episodes, game.store, matchup.format, autoreset=False)
    batch.seed(first_seed % 2**32)
    obs = batch.get_observations()

    active = np.ones(episodes, dtype=bool)
    red_return = np.zeros(episodes)
    steps = np.zeros(episodes, dtype=np.int64)
    captured = np.zeros(episodes, dtype=bool)
    time = np.zeros(episodes)
    fuel = np.zeros((episodes, 2))
    actions = np.zeros((episodes, 2, 3))
    while active.any():
        for agent in (BLUE, RED):  # blue first, as play_episode calls them
            seen = obs[:, agent]
            if matchup.hide_fuel_time[agent]:  # as it saw them in training: zeros
                seen = seen.copy()
                seen[:, 10:12] = 0.0
            # Ours give impulses, zero in inactive rows; anything else is checked, as in
            # `vyx run`.
            scripted = names[agent] in POLICIES and agent not in players
            chosen = _act(policies[agent], seen, active, first_seed,
                          None if scripted else f"{_FLAGS[agent]} {names[agent]}")
            actions[:, agent] = chosen if scripted else _checked(
                chosen, active, f"{_FLAGS[agent]} {names[agent]}", first_seed)
        obs, rewards, terminated, truncated = batch.step(actions)
        red_return[active] += rewards[active, RED]
        steps[active] += 1
        ended = active & (terminated | truncated)
        if ended.any():
            info = batch.info()
            captured[ended] = info["captured"][ended]
            time[ended] = info["time"][ended]
            fuel[ended] = info["fuel"][ended]
            active &= ~ended
    dv_init = game.dv_init
    return Episodes(first_seed, captured, steps, red_return, time,
                    dv_init[RED] - fuel[:, RED], dv_init[BLUE] - fuel[:, BLUE])


__all__ = ["Episodes", "play_episodes"]
