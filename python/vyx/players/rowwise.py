"""Any policy played over N rows at once, as the scripted ones are: `act(obs (N, 12),
active) -> (N, 3)` km/s, `reset_rows(mask, seeds)`, and `__call__(row)`.

Scripted policies and pretrained networks are written over rows already. A checkpoint
plays its rows in one forward pass. A user's module:callable is called row by row: a
factory gives each row its own instance, so that one with memory keeps one per episode.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from vyx.game import Game
from vyx.players.load import load_policy
from vyx.policies import POLICIES, Limits, Seed


class RowWise:
    """Policies of one row each, played over len(policies) rows."""

    def __init__(self, policies: Sequence[Callable[[np.ndarray], np.ndarray]]) -> None:
        self.policies = list(policies)
        self.num_envs = len(self.policies)

    def reset(self, seed: Seed = None) -> None:
        self.reset_rows(None, None if seed is None else [seed] * self.num_envs)

    def reset_rows(self, mask: np.ndarray | None, seeds: Sequence[Seed] | None = None) -> None:
        for i, policy in enumerate(self.policies):
            if (mask is None or mask[i]) and hasattr(policy, "reset"):
                policy.reset(seed=None if seeds is None else seeds[i])

    def act(self, obs: np.ndarray, active: np.ndarray | None = None) -> np.ndarray:
        out = np.zeros((len(obs), 3))
        for i, policy in enumerate(self.policies):
            if active is None or active[i]:
                out[i] = np.asarray(policy(obs[i]), dtype=np.float64)
        return out

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        return self.act(np.asarray(obs, dtype=np.float64).reshape(1, -1))[0]


def rowwise_policy(name: str, game: Game, agent: int, num_envs: int) -> Any:
    """The policy `name` (anything `vyx run --red/--blue` takes) for `agent` under the rules
    of `game`, over num_envs rows."""
    if name in POLICIES:
        return POLICIES[name](Limits.of(game, agent), num_envs)
    first = load_policy(name, game, agent)
    if hasattr(first, "act") and hasattr(first, "reset_rows"):
        return first  # written over rows, and keeps nothing per row
    return RowWise([first] + [load_policy(name, game, agent) for _ in range(num_envs - 1)])


__all__ = ["RowWise", "rowwise_policy"]
