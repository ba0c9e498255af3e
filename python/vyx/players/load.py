"""Policies for `python -m vyx run --red/--blue`: a scripted policy's name, a checkpoint
folder of `python -m vyx train`, `pretrained:NAME` (a shipped vyx.pretrained policy) or the
path of an exported .npz file, or `module:callable` (a user's own policy).

Every policy here is called like the scripted ones: the agent's observation row (12,) as
the engine gives it, not normalised (docs/environments.md), in; its impulse (3,) in km/s
in the agent's LVLH frame out. A checkpoint policy converts the row to what it was trained on
(normalised, float32) and its action back to km/s, so it plays exactly the game it learned.

A checkpoint folder holds pickles that RLlib unpickles, and module:callable imports and runs
the module: both run code, so play only checkpoints and modules of a trusted source. An
exported .npz file is arrays only, read without pickles.
"""

from __future__ import annotations

import importlib
import inspect
import logging
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import numpy as np

import vyx.pretrained
from vyx.env_options import resolve_options
from vyx.game import AGENTS, BLUE, RED, Game
from vyx.policies import POLICIES, Limits, make_policy
from vyx.runs.folder import CHECKPOINT_INFO

PRETRAINED = "pretrained:"
_SIDES = {RED: "red", BLUE: "blue"}


class PolicyError(ValueError):
    """A --red/--blue value that names no policy that can play, or a policy that returned
    something other than an impulse."""


def is_policy_name(text: str) -> bool:
    """Whether text can name a policy: a scripted name, an existing folder, pretrained:NAME,
    an existing .npz file, module:callable."""
    return (text in POLICIES or Path(text).is_dir() or _pretrained_name(text) is not None
            or _is_exported_file(text) or _is_callable_name(text))


def _pretrained_name(text: str) -> str | None:
    """NAME of pretrained:NAME, else None."""
    prefix, _, name = text.partition(PRETRAINED)
    return name if not prefix and name else None


def _is_exported_file(text: str) -> bool:
    return text.endswith(".npz") and Path(text).is_file()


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
    if _pretrained_name(name) is not None or _is_exported_file(name):
        return _exported_policy(name, game, agent)
    if _is_callable_name(name):
        return _user_policy(name, game, agent)
    raise PolicyError(f"{name!r} is neither a scripted policy ({', '.join(POLICIES)}), a "
                      "checkpoint folder, pretrained:NAME, an exported .npz file nor "
                      "module:callable")


def _exported_policy(name: str, game: Game, agent: int) -> Any:
    """pretrained:NAME or an exported .npz file, for the side that it was trained for."""
    shipped = _pretrained_name(name)
    try:
        policy = vyx.pretrained.load(name if shipped is None else shipped,
                                     Limits.of(game, agent))
    except vyx.pretrained.FormatError as e:
        raise PolicyError(str(e)) from None
    side = _SIDES[agent]
    if policy.side != side:
        raise PolicyError(f"{name} plays {policy.side}, not {side}")
    return policy


def recorded_settings(name: str) -> dict[str, Any] | None:
    """The settings the trained policy `name` was trained with (a checkpoint folder's
    vyx.json, an exported file's metadata), less random_seed (which seeded its training,
    not the game it learned); None for a policy that records none."""
    if name in POLICIES:
        return None
    if Path(name).is_dir():
        return checkpoint_settings(Path(name))
    if _pretrained_name(name) is not None or _is_exported_file(name):
        shipped = _pretrained_name(name)
        try:
            settings = vyx.pretrained.load(name if shipped is None else shipped).settings
        except vyx.pretrained.FormatError as e:
            raise PolicyError(str(e)) from None
        return {key: value for key, value in settings.items() if key != "random_seed"}
    return None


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
    """vyx.json of a checkpoint folder, checked by its schema (vyx.files.schemas): an
    object with "modules" (side to RLlib module id), "settings" (catalogue keys and finite
    values) and "env_options" (the environment options; one left out has the environments'
    default). Raises PolicyError naming the file and the field that is wrong."""
    from vyx.files.json_limits import FileFormatError
    from vyx.files.schemas import read_checkpoint_info as read_info

    try:
        return read_info(folder / CHECKPOINT_INFO)
    except FileNotFoundError:
        raise PolicyError(f"{folder} is not a checkpoint of `vyx train`: it has no "
                          f"{CHECKPOINT_INFO}") from None
    except FileFormatError as e:
        raise PolicyError(f"{e} (not a checkpoint description of `vyx train`)") from None


def checkpoint_settings(folder: Path) -> dict[str, Any]:
    """The settings a checkpoint was trained with, as vyx.json records them, less
    random_seed (which seeded its training, not the game it learned)."""
    info = read_checkpoint_info(folder)
    return {key: value for key, value in info["settings"].items() if key != "random_seed"}


class CheckpointPolicy:
    """The RLlib module of one side in a `vyx train` checkpoint, played deterministically
    (the mean of its Gaussian) on the CPU."""

    def __init__(self, folder: Path, game: Game, agent: int) -> None:
        info = read_checkpoint_info(folder)
        side = _SIDES[agent]
        module_id = info["modules"].get(side)
        if module_id is None:
            raise PolicyError(f"{folder} trained {' and '.join(info['modules'])}, not {side}")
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
        except Exception as e:  # RLlib and the unpickling raise all kinds
            first = (str(e).strip().splitlines() or [type(e).__name__])[0]
            raise PolicyError(f"cannot load module {module_id!r} of {folder}: {first}") from None
        finally:
            logging.disable(logging.NOTSET)
        self.module.eval()
        self._play(game, agent, info["env_options"])

    @classmethod
    def of_module(cls, module: Any, game: Game, agent: int,
                  env_options: dict[str, Any]) -> CheckpointPolicy:
        """A module held in memory (the learner's, during training) played as a checkpoint
        of it plays: `env_options` are the ones it learns under."""
        import torch

        policy = cls.__new__(cls)
        policy.torch, policy.module = torch, module
        policy._play(game, agent, env_options)
        return policy

    def _play(self, game: Game, agent: int, env_options: dict[str, Any]) -> None:
        self.cap = game.dv_max[agent]
        # The options it learned under; observe_fuel_time is one the game must play by.
        self.env_options = resolve_options(env_options)
        if self.env_options["normalize_observations"]:
            self.scale = game.engine.natural_observation_scale()
        else:
            self.scale = None
        self.agent_name = AGENTS[agent]

    def reset_rows(self, mask: np.ndarray | None, seeds: Any = None) -> None:
        """Nothing to forget: the module acts on each row alone."""

    def act(self, obs: np.ndarray, active: np.ndarray | None = None) -> np.ndarray:
        """Impulses (N, 3) for raw observation rows (N, 12), in one forward pass."""
        rows = np.asarray(obs, dtype=np.float64)
        if self.scale is not None:
            rows = rows / self.scale
        batch = {"obs": self.torch.from_numpy(rows.astype(np.float32))}
        with self.torch.no_grad():
            out = self.module.forward_inference(batch)
        # The Gaussian's mean, as RLlib plays it: in [-1, 1] per component, then scaled to
        # the action box (the cap either way: [-1, 1] of units or of km/s).
        mean = out["action_dist_inputs"][:, :3].numpy().astype(np.float64)
        action = np.clip(mean, -1.0, 1.0) * self.cap
        return action if active is None else np.where(active[:, None], action, 0.0)

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        return self.act(np.asarray(obs, dtype=np.float64).reshape(1, -1))[0]


@contextmanager
def raised_as_policy_error(label: str) -> Iterator[None]:
    """Any exception of a policy's own code raised as a PolicyError naming `label` and the
    exception's type and message (one line), chained to it for a traceback on demand."""
    try:
        yield
    except PolicyError:
        raise
    except Exception as e:
        text = " ".join(str(e).split())
        raise PolicyError(f"{label} raised {type(e).__name__}"
                          + (f": {text:.200}" if text else "")) from e


class CheckedPolicy:
    """A policy whose every action is checked to be an impulse: 3 finite numbers. Anything
    else raises PolicyError naming `label` (e.g. "--red mymodule:policy") and what it
    returned, before the game sees it; None is refused, not taken for no burn."""

    def __init__(self, policy: Any, label: str) -> None:
        self.policy, self.label = policy, label
        if hasattr(policy, "reset"):
            self.reset = self._reset

    def _reset(self, seed: Any = None) -> None:
        with raised_as_policy_error(self.label):
            self.policy.reset(seed=seed)

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        with raised_as_policy_error(self.label):
            action = self.policy(obs)
        if action is None:
            raise PolicyError(f"{self.label} returned None, not an impulse of 3 numbers in km/s")
        try:
            impulse = np.asarray(action, dtype=np.float64)
        except (TypeError, ValueError):
            raise PolicyError(f"{self.label} returned {type(action).__name__} {action!r:.60}, "
                              "not an impulse of 3 numbers in km/s") from None
        if impulse.shape != (3,):
            raise PolicyError(f"{self.label} returned an action of shape {impulse.shape}, "
                              "not an impulse of 3 numbers in km/s")
        if not np.isfinite(impulse).all():
            raise PolicyError(f"{self.label} returned an action that is not finite, "
                              f"{np.array2string(impulse, precision=4)}")
        return impulse


__all__ = ["CheckedPolicy", "CheckpointPolicy", "PRETRAINED", "PolicyError",
           "checkpoint_settings", "is_policy_name", "load_policy", "raised_as_policy_error",
           "read_checkpoint_info", "recorded_settings"]
