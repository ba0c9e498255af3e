"""Stable-Baselines3 vector environment on the native batch: red against a scripted blue in
num_envs games stepped by one native call, instead of a DummyVecEnv of single environments.
Needs stable-baselines3 (the "sb3" extra).

    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import VecMonitor
    from vyx.sb3 import PursuitVecEnv

    env = VecMonitor(PursuitVecEnv(16, blue="passive"))
    model = PPO("MlpPolicy", env, seed=0).learn(500_000)

After seed(s) and reset(), sub-environment i plays what vyx/Pursuit-v0 plays after
reset(seed=s + i) and later unseeded resets, which is what DummyVecEnv of single
environments gives: observations, rewards, dones and infos agree step for step.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from vyx.extras import missing

try:
    from gymnasium.vector import AutoresetMode
    from stable_baselines3.common.vec_env.base_vec_env import (VecEnv, VecEnvIndices,
                                                               VecEnvObs, VecEnvStepReturn)
except ImportError as e:  # named in one line: what is missing, how to install it
    raise ImportError(missing("sb3")) from e

from vyx.game import Settings
from vyx.vector_env import PursuitVectorEnv

# What every step reports per environment, beside SB3's own keys.
INFO_KEYS = ("separation", "fuel_left", "captured", "time", "failed")


class PursuitVecEnv(VecEnv):
    """num_envs pursuits for Stable-Baselines3, red acting, on vyx.vector_env.PursuitVectorEnv
    with same-step autoreset: an episode that ends restarts in the same step, as SB3
    expects, its last observation in infos[i]["terminal_observation"].

    settings, num_threads, blue and the keyword arguments (scenario and the environment
    options) are those of PursuitVectorEnv. Infos, one dict per environment: separation (km), fuel_left (red's
    delta-v, km/s), captured, time (s), failed (and error when failed), and SB3's
    "TimeLimit.truncated" (the episode was cut, not ended by its rules). At an episode's
    end they describe the step that ended it; reset_infos[i] then holds the new episode's.

    The batch is one object, so attributes and methods reached through get_attr, set_attr
    and env_method are the vector environment's, shared by every index.
    """

    def __init__(self, num_envs: int, settings: Settings | None = None, num_threads: int = 0,
                 blue: str | None = None, **env_options: Any) -> None:
        self.vector_env = PursuitVectorEnv(num_envs, settings, num_threads, blue,
                                           autoreset_mode=AutoresetMode.SAME_STEP,
                                           **env_options)
        super().__init__(num_envs, self.vector_env.single_observation_space,
                         self.vector_env.single_action_space)
        self._obs_dtype = self.observation_space.dtype
        self._actions: np.ndarray | None = None

    # -- episodes --------------------------------------------------------------------------

    def reset(self) -> VecEnvObs:
        seeds, options = self._seeds, self._options
        self._reset_seeds()
        self._reset_options()
        if any(options):
            raise ValueError("PursuitVecEnv takes no per-episode options: give settings and "
                             "environment options when building it")
        seed = None
        if any(s is not None for s in seeds):
            if any(s is None for s in seeds):
                raise ValueError(f"seed every environment or none; got {seeds}")
            # The batch seeds environment i with seed + i, the way VecEnv.seed numbers them.
            if list(seeds) != [seeds[0] + i for i in range(self.num_envs)]:
                raise ValueError(f"PursuitVecEnv needs consecutive seeds s, s+1, ...; got "
                                 f"{seeds}")
            seed = int(seeds[0])
        obs, info = self.vector_env.reset(seed=seed)
        self.reset_infos = self._info_dicts(info)
        return obs.astype(self._obs_dtype, copy=False)

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = actions

    def step_wait(self) -> VecEnvStepReturn:
        if self._actions is None:
            raise RuntimeError("step_wait() without step_async(actions)")
        actions, self._actions = self._actions, None
        obs, rewards, terminated, truncated, info = self.vector_env.step(actions)
        dones = terminated | truncated
        infos = self._info_dicts(info, truncated & ~terminated)
        if "final_obs" in info:
            # Same-step autoreset: the row's infos are the new episode's start; SB3 wants the
            # ended episode's last step there, and the start in reset_infos.
            final_obs, final = info["final_obs"], info["final_info"]
            for i in np.flatnonzero(dones).tolist():
                start = infos[i]
                del start["TimeLimit.truncated"]
                self.reset_infos[i] = start
                last = {key: final[key][i].item() for key in INFO_KEYS}
                if last["failed"]:
                    last["error"] = final["error"][i]
                last["TimeLimit.truncated"] = bool(truncated[i] and not terminated[i])
                last["terminal_observation"] = final_obs[i]
                infos[i] = last
        return (obs.astype(self._obs_dtype, copy=False), rewards.astype(np.float32), dones,
                infos)

    def _info_dicts(self, info: dict[str, Any],
                    cut: np.ndarray | None = None) -> list[dict[str, Any]]:
        """Per-environment dicts of Python scalars from the vector env's arrays: one tolist()
        per key and a comprehension, the cheapest way to build many small dicts."""
        columns = [info[key].tolist() for key in INFO_KEYS]
        if cut is None:
            infos = [dict(zip(INFO_KEYS, row)) for row in zip(*columns)]
        else:
            infos = [{"separation": s, "fuel_left": f, "captured": c, "time": t, "failed": x,
                      "TimeLimit.truncated": k}
                     for s, f, c, t, x, k in zip(*columns, cut.tolist())]
        if "error" in info:
            for i in np.flatnonzero(info["_error"]).tolist():
                infos[i]["error"] = info["error"][i]
        return infos

    def close(self) -> None:
        self.vector_env.close()

    # -- the VecEnv interface over one shared object ------------------------------------------

    def _all(self, indices: VecEnvIndices) -> list[int]:
        return list(self._get_indices(indices))

    def get_attr(self, attr_name: str, indices: VecEnvIndices = None) -> list[Any]:
        # SB3 asks for per-environment values: the single environment's spaces, not the batch's.
        single = {"observation_space": self.vector_env.single_observation_space,
                  "action_space": self.vector_env.single_action_space}
        value = single[attr_name] if attr_name in single else getattr(self.vector_env,
                                                                      attr_name)
        return [value for _ in self._all(indices)]

    def set_attr(self, attr_name: str, value: Any, indices: VecEnvIndices = None) -> None:
        if sorted(self._all(indices)) != list(range(self.num_envs)):
            raise ValueError("PursuitVecEnv's environments share one batch: set attributes "
                             "on all of them (indices=None)")
        setattr(self.vector_env, attr_name, value)

    def env_method(self, method_name: str, *method_args: Any, indices: VecEnvIndices = None,
                   **method_kwargs: Any) -> list[Any]:
        """Calls the method once on the vector environment and gives its result for each
        index."""
        targets = self._all(indices)
        result = getattr(self.vector_env, method_name)(*method_args, **method_kwargs)
        return [result for _ in targets]

    def env_is_wrapped(self, wrapper_class: type, indices: VecEnvIndices = None) -> list[bool]:
        # No Gymnasium wrapper sits inside the batch (use VecMonitor for episode statistics).
        return [False for _ in self._all(indices)]

    def get_images(self) -> Sequence[np.ndarray | None]:
        # The batch keeps no tracks; render a single PursuitEnv to see an episode.
        return [None for _ in range(self.num_envs)]
