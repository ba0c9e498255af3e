"""NetworkPolicy: an exported actor network played with numpy alone."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from vyx.pretrained.network_file import Network


class NetworkPolicy:
    """A trained policy from its exported arrays, played deterministically (the mean of
    its Gaussian), row-wise like the scripted policies: `act(obs (N, 12))` gives impulses
    (N, 3) in km/s in the agent's LVLH frame, each component within [-cap, cap]; calling it
    with one row (12,) gives one impulse (3,). It keeps no state, so reset and reset_rows
    do nothing.

    side: "red" or "blue", the side it was trained for; meta: the file's metadata;
    settings and env_options: what it was trained under (meta's); cap: the per-step cap,
    km/s, its outputs in [-1, 1] are scaled by."""

    def __init__(self, network: Network, meta: dict[str, Any], cap: float) -> None:
        self.network = network
        self.meta = meta
        self.side: str = meta["side"]
        self.name: str = meta["name"]
        self.settings: dict[str, Any] = meta["settings"]
        self.env_options: dict[str, Any] = meta["env_options"]
        self.cap = float(cap)

    def act(self, obs: np.ndarray, active: np.ndarray | None = None) -> np.ndarray:
        """Impulses (N, 3) for raw observation rows (N, 12); rows where `active` is False
        get zeros."""
        rows = np.asarray(obs, dtype=np.float64).reshape(-1, 12)
        dv = np.clip(self.network.means(rows), -1.0, 1.0) * self.cap
        if active is not None:
            dv = np.where(np.asarray(active, dtype=bool)[:, None], dv, 0.0)
        return dv

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        return self.act(np.asarray(obs, dtype=np.float64).reshape(1, -1))[0]

    def reset(self, seed: Any = None) -> None:
        """Nothing to forget."""

    def reset_rows(self, mask: np.ndarray | None, seeds: Sequence[Any] | None = None) -> None:
        """Nothing to forget."""

    def __repr__(self) -> str:
        return f"NetworkPolicy({self.name!r}, side={self.side!r}, cap={self.cap:g})"
