"""Gymnasium vector environment: red against a passive blue in num_envs games at once, on the
native batch (_vyx_py.VYXBatch, several threads, the GIL released while it steps).
Needs gymnasium (the "rl" extra).

    import gymnasium, vyx
    envs = gymnasium.make_vec("vyx/Pursuit-v0", num_envs=1024)   # this class
    envs = vyx.vector_env.PursuitVectorEnv(1024, settings={"timestep": 5.0}, num_threads=2)

Sub-environment i after reset(seed=s) is vyx/Pursuit-v0 after reset(seed=s + i), step for
step; episodes end and restart as in Gymnasium's next-step autoreset mode. Infos are empty.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from _vyx_py import VYXBatch, VYXInterface
from vyx.game import RED, Settings, SettingsError, apply_settings, engine_seed
from vyx.gymnasium_env import action_space, observation_space


class PursuitVectorEnv(VectorEnv):
    """num_envs pursuits, red acting: observations (num_envs, 12) are red's rows, actions
    (num_envs, 3) red's impulses (km/s, red's LVLH frame; blue never burns), rewards red's.

    settings: catalogue keys and values for every sub-environment. num_threads: threads of
    the batch, 0 for one per core; results do not depend on it. reset(seed=s) rebuilds the
    batch with random_seed s (sub-environment i plays seed s + i); reset() starts the next
    episode everywhere.
    """

    metadata = {"autoreset_mode": AutoresetMode.NEXT_STEP, "render_modes": []}

    def __init__(self, num_envs: int, settings: Settings | None = None, num_threads: int = 0,
                 blue: str = "passive", render_mode: str | None = None) -> None:
        if blue != "passive":
            raise ValueError(f"PursuitVectorEnv plays a passive blue, not {blue!r}; for other "
                             "blue policies use gymnasium.make_vec(..., vectorization_mode="
                             "'sync')")
        if render_mode is not None:
            raise ValueError("PursuitVectorEnv does not render")
        self.num_envs = num_envs
        self.render_mode = None
        self._settings = dict(settings or {})
        self._threads = num_threads
        self._build(self._settings.get("random_seed", 42))
        cap = self._engine.getFloat("dv_max_per_step_red")
        self.single_observation_space = observation_space()
        self.single_action_space = action_space(cap)
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self.action_space = batch_space(self.single_action_space, num_envs)
        # Both agents' actions for the batch; blue's rows stay zero.
        self._actions = np.zeros((num_envs, 2, 3))

    def _build(self, seed: int) -> None:
        engine = VYXInterface()
        apply_settings(engine, self._settings)
        engine.setInt("random_seed", engine_seed(seed))
        try:
            self._batch = VYXBatch(self.num_envs, engine.get_settings(), self._threads)
        except ValueError as e:  # a validation rule failed
            raise SettingsError(str(e)) from None
        self._engine = engine
        self._fresh = True  # a new batch already holds the first episode of every seed

    def reset(self, *, seed: int | None = None,
              options: Mapping[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        if options:
            raise ValueError("PursuitVectorEnv.reset takes no options")
        super().reset(seed=seed)
        if seed is not None:
            if isinstance(seed, (list, tuple)):
                raise ValueError("PursuitVectorEnv seeds sub-environment i with seed + i: "
                                 "give one int")
            self._build(seed)
        if self._fresh:
            obs = self._batch.get_observations()
        else:
            obs = self._batch.reset()
        self._fresh = False
        return np.ascontiguousarray(obs[:, RED]), {}

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray,
                                                 np.ndarray, dict[str, Any]]:
        actions = np.asarray(actions, dtype=np.float64)
        if actions.shape != (self.num_envs, 3):
            raise ValueError(f"actions must have shape (num_envs, 3) = ({self.num_envs}, 3), "
                             f"not {actions.shape}")
        self._actions[:, RED] = actions
        obs, rewards, terminated, truncated = self._batch.step(self._actions)
        self._fresh = False
        return (np.ascontiguousarray(obs[:, RED]), np.ascontiguousarray(rewards[:, RED]),
                terminated, truncated, {})
