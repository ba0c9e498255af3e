"""Starting a training from trained weights (`vyx train --init-from`): a checkpoint of
`vyx train` gives each side's policy and value networks, a pretrained policy (an exported
file) its policy network, the value network starting afresh."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from vyx.players.load import PolicyError, read_checkpoint_info
from vyx.pretrained import load

# The standard deviation (in the action's units) of the exploration noise of a policy
# started from an exported network.
INIT_SPREAD = 0.25
# Where RLlib keeps a module in a checkpoint of `vyx train`.
_MODULES = Path("learner_group") / "learner" / "rl_module"


def _is_checkpoint(source: str) -> bool:
    return Path(source).is_dir()


def source_hidden(source: str, sides: list[str]) -> tuple[int, ...]:
    """The hidden layer sizes of `source`'s networks, which the new training must share;
    PolicyError when it cannot start the `sides` that learn."""
    if _is_checkpoint(source):
        info = read_checkpoint_info(Path(source))
        missing = [side for side in sides if side not in info["modules"]]
        if missing:
            raise PolicyError(f"--init-from {source} trained {' and '.join(info['modules'])}, "
                              f"not {' and '.join(missing)}")
        hidden = info.get("hidden")
        if not (isinstance(hidden, list) and hidden
                and all(isinstance(h, int) and h > 0 for h in hidden)):
            raise PolicyError(f"--init-from {source}: its vyx.json records no hidden layers")
        return tuple(hidden)
    policy = _network_policy(source)
    if sides != [policy.side]:
        raise PolicyError(f"--init-from {source} plays {policy.side}; it can start a "
                          f"{policy.side} learner only, not {' and '.join(sides)}")
    if policy.network.activation != "tanh":
        raise PolicyError(f"--init-from {source}: its network uses "
                          f"{policy.network.activation}, and vyx train's networks tanh")
    hidden = tuple(w.shape[1] for w in policy.network.weights[:-1])
    if not hidden:
        raise PolicyError(f"--init-from {source} has no hidden layer, and vyx train's "
                          "networks have at least one: train it afresh, or export one that "
                          "has")
    return hidden


def init_sources(sources: Sequence[str], sides: list[str]
                 ) -> tuple[tuple[int, ...], dict[str, str]]:
    """The hidden layer sizes the new training takes from `sources`, and the source that
    starts each learning side: a checkpoint starts every learning side it trained, an
    exported policy its own side; a side no source names starts afresh. PolicyError when a
    source starts no learning side, two start the same side, or their layers differ."""
    hidden: tuple[int, ...] | None = None
    starts: dict[str, str] = {}
    for source in sources:
        if _is_checkpoint(source):
            trained = read_checkpoint_info(Path(source))["modules"]
            covers = [side for side in sides if side in trained]
            if not covers:
                raise PolicyError(f"--init-from {source} trained {' and '.join(trained)}, "
                                  f"not {' and '.join(sides)}")
        else:
            side = _network_policy(source).side
            if side not in sides:
                raise PolicyError(f"--init-from {source} plays {side}; it can start a "
                                  f"{side} learner only, not {' and '.join(sides)}")
            covers = [side]
        layers = source_hidden(source, covers)
        if hidden is not None and layers != hidden:
            raise PolicyError(f"--init-from: {source} has hidden layers "
                              f"{' '.join(map(str, layers))}, the others "
                              f"{' '.join(map(str, hidden))}")
        hidden = layers
        for side in covers:
            if side in starts:
                raise PolicyError(f"--init-from: {starts[side]} and {source} both start {side}")
            starts[side] = source
    if hidden is None:
        raise PolicyError("--init-from names no source")
    return hidden, starts


def _network_policy(source: str) -> Any:
    return load(source.removeprefix("pretrained:"))


def _actor_state(network: Any, current: dict[str, Any]) -> dict[str, Any]:
    """`current` (an RLModule state of vyx train's default PPO module) with the actor's
    layers and the mean rows of its output layer from `network`, the log-std rows set to
    INIT_SPREAD; the value network stays as it is."""
    def like(key: str, value: np.ndarray) -> Any:
        old = current[key]
        if isinstance(old, np.ndarray):
            return value.astype(old.dtype)
        import torch

        return torch.from_numpy(np.ascontiguousarray(value)).to(old.dtype)

    def numpy(key: str) -> np.ndarray:
        old = current[key]
        return np.array(old if isinstance(old, np.ndarray) else old.detach().cpu().numpy())

    state = dict(current)
    *hidden, (w_out, b_out) = list(zip(network.weights, network.biases, strict=True))
    for k, (w, b) in enumerate(hidden):
        prefix = f"encoder.actor_encoder.net.mlp.{2 * k}"
        state[f"{prefix}.weight"] = like(f"{prefix}.weight", w.T)
        state[f"{prefix}.bias"] = like(f"{prefix}.bias", b)
    weight, bias = numpy("pi.net.mlp.0.weight"), numpy("pi.net.mlp.0.bias")
    weight[:3], bias[:3] = w_out.T, b_out
    # A file holds no log-std head: exploration starts at a spread of INIT_SPREAD per
    # component, narrow enough that the first samples stay near what the network plays.
    weight[3:], bias[3:] = 0.0, np.log(INIT_SPREAD)
    state["pi.net.mlp.0.weight"] = like("pi.net.mlp.0.weight", weight)
    state["pi.net.mlp.0.bias"] = like("pi.net.mlp.0.bias", bias)
    return state


def init_weights(algo: Any, starts: dict[str, str], modules: dict[str, str]) -> None:
    """Load into the learning modules of `algo` (side to module id) the weights of the
    source that starts each side (`init_sources`), and hand them to the env runners."""
    states: dict[str, dict[str, Any]] = {}
    for side, source in starts.items():
        module_id = modules[side]
        if _is_checkpoint(source):
            from ray.rllib.core.rl_module.rl_module import RLModule

            info = read_checkpoint_info(Path(source))
            path = Path(source).resolve() / _MODULES / info["modules"][side]
            states[module_id] = RLModule.from_checkpoint(str(path)).get_state()
        else:
            network = _network_policy(source).network
            states[module_id] = _actor_state(network, algo.get_module(module_id).get_state())

    def apply(learner: Any) -> None:
        for module_id, state in states.items():
            learner.module[module_id].set_state(state)

    algo.learner_group.foreach_learner(apply)
    algo.env_runner_group.sync_weights(from_worker_or_learner_group=algo.learner_group,
                                       inference_only=True)


__all__ = ["init_sources", "init_weights", "source_hidden"]
