"""Policies for `python -m vyx run --red/--blue`: a scripted policy's name, a checkpoint
folder of `python -m vyx train`, or `module:callable` (a user's own policy).

Every policy here is called like the scripted ones: the agent's observation row (12,) as
the engine gives it, not normalised (docs/environments.md), in; its impulse (3,) in km/s
in the agent's LVLH frame out. A checkpoint policy converts the row to what it was trained on
(normalised, float32) and its action back to km/s, so it plays exactly the game it learned.
"""

from __future__ import annotations

import importlib
import inspect
import json
import logging
from pathlib import Path
from typing import Any

import numpy as np

from vyx.game import AGENTS, BLUE, RED, Game
from vyx.policies import POLICIES, Limits, make_policy

CHECKPOINT_INFO = "vyx.json"
_SIDES = {RED: "red", BLUE: "blue"}


class PolicyError(ValueError):
    """A --red/--blue value that names no policy that can play."""


def is_policy_name(text: str) -> bool:
    """Whether text can name a policy: a scripted name, an existing folder, module:callable."""
    return text in POLICIES or Path(text).is_dir() or _is_callable_name(text)


def _is_callable_name(text: str) -> bool:
    module, sep, name = text.partition(":")
    return bool(sep and module and name and all(part.isidentifier()
                                                for part in module.split(".") + name.split(".")))


def load_policy(name: str, game: Game, agent: int) -> Any:
    """The policy that `name` names, for `agent` (BLUE or RED) under the rules of `game`."""
    if name in POLICIES:
        return make_policy(name, game, agent)
    if Path(name).is_dir():
        return CheckpointPolicy(Path(name), game, agent)
    if _is_callable_name(name):
        return _user_policy(name, game, agent)
    raise PolicyError(f"{name!r} is neither a scripted policy ({', '.join(POLICIES)}), a "
                      "checkpoint folder nor module:callable")


def _user_policy(name: str, game: Game, agent: int) -> Any:
    """module:callable. A class, or a function of no argument or of one named `limits`, is
    a factory: called (with vyx.policies.Limits for the agent when it takes one) it gives the
    policy. Any other callable is the policy itself."""
    module_name, _, attr = name.partition(":")
    try:
        target: Any = importlib.import_module(module_name)
    except ImportError as e:
        raise PolicyError(f"cannot import {module_name!r} for {name!r}: {e}") from None
    for part in attr.split("."):
        try:
            target = getattr(target, part)
        except AttributeError:
            raise PolicyError(f"{module_name!r} has no {attr!r}") from None
    if not callable(target):
        raise PolicyError(f"{name} is not callable")
    limits = Limits.of(game, agent)
    try:
        params = list(inspect.signature(target).parameters.values())
    except (TypeError, ValueError):  # a builtin without a signature: call it as the policy
        return target
    if inspect.isclass(target):
        return target(limits) if params else target()
    if not params:
        return target()
    if [p.name for p in params] == ["limits"]:
        return target(limits)
    return target


def read_checkpoint_info(folder: Path) -> dict[str, Any]:
    path = folder / CHECKPOINT_INFO
    try:
        return json.loads(path.read_text())
    except FileNotFoundError:
        raise PolicyError(f"{folder} is not a checkpoint of `vyx train`: it has no "
                          f"{CHECKPOINT_INFO}") from None
    except (OSError, ValueError) as e:
        raise PolicyError(f"cannot read {path}: {e}") from None


class CheckpointPolicy:
    """The RLlib module of one side in a `vyx train` checkpoint, played deterministically
    (the mean of its Gaussian) on the CPU."""

    def __init__(self, folder: Path, game: Game, agent: int) -> None:
        info = read_checkpoint_info(folder)
        side = _SIDES[agent]
        module_id = info.get("modules", {}).get(side)
        if module_id is None:
            trained = " and ".join(info.get("modules", {})) or "no side"
            raise PolicyError(f"{folder} trained {trained}, not {side}")
        try:
            import torch
            from ray.rllib.core.rl_module.rl_module import RLModule
        except ImportError as e:
            raise PolicyError(f"playing a checkpoint needs ray[rllib] and torch ({e})") from None
        # RLlib reads checkpoints through pyarrow, which takes only absolute paths as local.
        path = folder.resolve() / "learner_group" / "learner" / "rl_module" / module_id
        if not path.is_dir():
            raise PolicyError(f"{folder} holds no module {module_id!r} (looked in {path})")
        torch.set_num_threads(1)  # one row at a time: threads only cost
        self.torch = torch
        # RLlib warns here about its own module constructor; nothing the user can act on.
        logging.disable(logging.WARNING)
        try:
            self.module = RLModule.from_checkpoint(str(path))
        finally:
            logging.disable(logging.NOTSET)
        self.module.eval()
        options = info.get("env_options", {})
        self.cap = game.dv_max[agent]
        if options.get("normalize_observations", False):
            from vyx.game import observation_scale

            self.scale = observation_scale(game.store)
        else:
            self.scale = None
        self.agent_name = AGENTS[agent]

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        row = np.asarray(obs, dtype=np.float64)
        if self.scale is not None:
            row = row / self.scale
        batch = {"obs": self.torch.from_numpy(row.astype(np.float32)[None])}
        with self.torch.no_grad():
            out = self.module.forward_inference(batch)
        # The Gaussian's mean, as RLlib plays it: in [-1, 1] per component, then scaled to
        # the action box (the cap either way: [-1, 1] of units or of km/s).
        mean = out["action_dist_inputs"][0, :3].numpy().astype(np.float64)
        return np.clip(mean, -1.0, 1.0) * self.cap


__all__ = ["CheckpointPolicy", "PolicyError", "is_policy_name", "load_policy",
           "read_checkpoint_info"]
