"""Gymnasium vector environment: red against a scripted blue in num_envs games at once, on
the native batch (_vyx_py.VYXBatch, several threads, the GIL released while it steps).
Needs gymnasium (the "rl" extra).

    import gymnasium, vyx
    envs = gymnasium.make_vec("vyx/Pursuit-v0", num_envs=1024)   # this class
    envs = vyx.vector_env.PursuitVectorEnv(1024, blue="evader", num_threads=2)

Sub-environment i after reset(seed=s) is vyx/Pursuit-v0 after reset(seed=s + i), step for
step, with the same blue policy, infos included, under Gymnasium's next-step (default) or
same-step autoreset, or none.
"""

from __future__ import annotations

import copy
from collections.abc import Mapping
from typing import Any, Unpack

import numpy as np
from _vyx_py import DEFAULT_SEED, VYXSettings

from vyx.extras import missing

try:
    from gymnasium.vector import AutoresetMode, VectorEnv
    from gymnasium.vector.utils import batch_space
except ImportError as e:  # named in one line: what is missing, how to install it
    raise ImportError(missing("rl")) from e

from vyx.env_base import EnvOptions
from vyx.env_options import EnvOptionValues
from vyx.game import (BLUE, RED, Game, Settings, _to_int, apply_settings, engine_seed,
                      learner_format, new_batch)
from vyx.gymnasium_env import TerminalPenalties, action_space, check_options, observation_space
from vyx.players.load import is_policy_name
from vyx.players.rowwise import rowwise_policy
from vyx.policies import POLICIES, Passive

_MODES = {AutoresetMode.NEXT_STEP: "next_step", AutoresetMode.SAME_STEP: "same_step",
          AutoresetMode.DISABLED: "disabled"}


class PursuitVectorEnv(EnvOptions, VectorEnv):
    """num_envs pursuits, red acting: observations (num_envs, 12) are red's rows, actions
    (num_envs, 3) red's impulses (red's LVLH frame), rewards red's. scenario and the
    keyword options are those of vyx.gymnasium_env.PursuitEnv.

    blue: a policy by name (a scripted one, pretrained:NAME, a checkpoint folder or
    module:callable), run over all sub-environments at once; by default the scenario's, else
    "passive". settings: catalogue keys and values for every sub-environment. num_threads: threads of the batch, 0 for the CPUs this process may
    use; results do not depend on it. autoreset_mode: Gymnasium's NEXT_STEP (default),
    SAME_STEP (the ended episode's last observation and info in infos["final_obs"] and
    infos["final_info"]) or DISABLED (reset(options={"reset_mask": mask}) restarts the
    chosen sub-environments). reset(seed=s) restarts sub-environment i from seed s + i;
    reset() starts the next episode everywhere.
    Infos, arrays over sub-environments, each with its "_key" mask: captured, separation
    (km), time (s), fuel_left (red's delta-v, km/s), failed (the step's propagation failed:
    the episode ends truncated; then also error, the reason).
    Pickling and copies (copy.copy too) give an independent vector environment that
    continues bit for bit like this one, the scripted blue's random state included.
    """

    metadata = {"autoreset_mode": AutoresetMode.NEXT_STEP, "render_modes": []}

    def __init__(self, num_envs: int, settings: Settings | None = None, num_threads: int = 0,
                 blue: str | None = None, render_mode: str | None = None,
                 autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP, *,
                 scenario: str | None = None, **options: Unpack[EnvOptionValues]) -> None:
        blue, settings = self._settle(scenario, "red", blue, settings, options)
        if not isinstance(blue, str) or not is_policy_name(blue):
            raise ValueError(f"unknown policy {blue!r}; choose from {', '.join(POLICIES)}, "
                             "pretrained:NAME, a checkpoint folder or module:callable")
        if render_mode is not None:
            raise ValueError("PursuitVectorEnv does not render")
        check_options(None, self.env_options["action_units"])
        # The blue policy, over every sub-environment, under the rules of these settings.
        game = Game(settings, format=learner_format(self.env_options, unit_actions=(False, True)))
        policy = rowwise_policy(blue, game, BLUE, num_envs)
        self._unit_actions = self.env_options["action_units"] == "unit"
        self._normalize = self.env_options["normalize_observations"]
        mode = AutoresetMode(autoreset_mode)
        self.metadata = {**self.metadata, "autoreset_mode": mode}
        self.num_envs = num_envs
        self.render_mode = None
        self._settings = dict(settings)
        self._threads = num_threads
        self._mode = mode
        self._build(_to_int("random_seed", self._settings.get("random_seed", DEFAULT_SEED)))
        params = self._batch.params
        self.single_observation_space = observation_space(self._normalize)
        self.single_action_space = action_space(params["dv_max_per_step_red"],
                                                self.env_options["action_units"])
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self.action_space = batch_space(self.single_action_space, num_envs)
        # A passive blue never burns: the batch is told so instead of asking it each step.
        self._blue = None if isinstance(policy, Passive) else policy
        self._all = np.ones(num_envs, dtype=bool)
        self._all.flags.writeable = False
        self._pending = np.zeros(num_envs, dtype=bool)  # next-step: restarting at the next step
        self._blue_obs = self._batch.get_observations()[:, BLUE]
        self._penalties = None
        if self.env_options["terminal_penalties"]:
            self._penalties = TerminalPenalties(params)

    def __copy__(self) -> PursuitVectorEnv:
        # A shallow copy would step the same engine as this one: every copy is a whole one.
        return copy.deepcopy(self)

    def _build(self, seed: int) -> None:
        store = VYXSettings()
        apply_settings(store, self._settings)
        store.set_int("random_seed", engine_seed(seed))
        # Blue's actions come from a scripted policy, in km/s.
        self._batch = new_batch(self.num_envs, store,
                                learner_format(self.env_options, unit_actions=(False, True)),
                                self._threads)
        self._batch.autoreset_mode = _MODES[self._mode]
        self._fresh = True  # a new batch already holds the first episode of every seed

    def _infos(self, info: dict[str, Any], mask: np.ndarray) -> dict[str, Any]:
        """Gymnasium's vector infos: each key's array and its "_key" mask."""
        infos: dict[str, Any] = {}
        for key in ("separation", "fuel_left", "captured", "time", "failed"):
            infos[key] = info[key]
            infos["_" + key] = mask
        failed = info["failed"] & mask
        if failed.any():
            errors = np.full(self.num_envs, None, dtype=object)
            for i in np.flatnonzero(failed):
                errors[i] = self._batch.last_error(int(i))
            infos["error"], infos["_error"] = errors, failed
        return infos

    def reset(self, *, seed: int | None = None,
              options: Mapping[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        # vyx's own checks first, so that mistakes are named in vyx's terms.
        if seed is not None and (isinstance(seed, bool) or not isinstance(seed, (int, np.integer))
                                 or seed < 0):
            raise ValueError("PursuitVectorEnv seeds sub-environment i with seed + i: give one "
                             f"non-negative int, not {seed!r}")
        options = dict(options or {})
        mask = options.pop("reset_mask", None)
        if options:
            raise ValueError(f"PursuitVectorEnv.reset takes only the option reset_mask, not "
                             f"{sorted(options)}")
        if mask is not None:
            mask = np.asarray(mask)
            if mask.shape != (self.num_envs,) or mask.dtype != np.bool_ or not mask.any():
                raise ValueError("reset_mask must be a bool array of shape (num_envs,) = "
                                 f"({self.num_envs},) with at least one True")
            if seed is not None:
                raise ValueError("PursuitVectorEnv.reset: give seed or reset_mask, not both")
            if self._mode == AutoresetMode.NEXT_STEP:
                raise ValueError("reset_mask needs autoreset_mode SAME_STEP or DISABLED; "
                                 "under NEXT_STEP the ended episodes restart by themselves")
        super().reset(seed=None if seed is None else int(seed))
        if seed is not None:
            self._batch.seed(int(seed) % 2**32)
            self._fresh = True
        if mask is not None:
            both = self._batch.reset(mask)
        elif self._fresh:
            both = self._batch.get_observations()
        else:
            both = self._batch.reset()
        self._fresh = False
        rows = self._all if mask is None else mask
        self._pending[rows] = False
        if self._blue is not None:
            seeds = None if seed is None else [int(seed) + i for i in range(self.num_envs)]
            self._blue.reset_rows(mask, seeds)
        self._blue_obs = both[:, BLUE]
        info = self._batch.info()
        info["fuel_left"] = info.pop("fuel")[:, RED].copy()
        if mask is not None:  # rows not reset report nothing, as Gymnasium's own vector envs
            for key in ("separation", "fuel_left", "captured", "time", "failed"):
                info[key] = np.where(mask, info[key], np.zeros_like(info[key]))
        red = self._batch.format_observations(np.ascontiguousarray(both[:, RED]))
        return red, self._infos(info, rows)

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray,
                                                 np.ndarray, dict[str, Any]]:
        actions = np.asarray(actions, dtype=np.float64)
        if actions.shape != (self.num_envs, 3):
            raise ValueError(f"actions must have shape (num_envs, 3) = ({self.num_envs}, 3), "
                             f"not {actions.shape}")
        blue = None
        if self._blue is not None:
            active = ~self._pending if self._pending.any() else None
            blue = self._blue.act(self._blue_obs, active)
        obs, rewards, terminated, truncated, info = self._batch.step_red(
            actions, blue, self._blue is not None)
        self._fresh = False
        ended = terminated | truncated
        if self._blue is not None:
            self._blue_obs = info.pop("blue_obs")
            restarted = self._pending if self._mode == AutoresetMode.NEXT_STEP else ended
            if restarted.any():
                self._blue.reset_rows(restarted)
        if self._mode == AutoresetMode.NEXT_STEP:
            self._pending = ended
        final_obs = info.pop("final_obs", None)
        final_info = info.pop("final_info", None)
        if self._penalties is not None and ended.any():
            last = final_info if final_info is not None else info
            rewards = rewards + self._penalties(terminated, truncated, last["captured"],
                                                last["failed"])
        infos = self._infos(info, self._all)
        if final_obs is not None and ended.any():
            rows = np.flatnonzero(ended)
            boxed = np.full(self.num_envs, None, dtype=object)
            for i in rows:
                boxed[i] = final_obs[i]
            last = {key: np.where(ended, value, np.zeros_like(value))
                    for key, value in final_info.items()}
            infos["final_obs"], infos["_final_obs"] = boxed, ended
            infos["final_info"], infos["_final_info"] = self._infos(last, ended), ended
        return obs, rewards, terminated, truncated, infos
