"""The actor of a trained RLModule as a plain network: the file a policy is exported to, and
the check that the file plays as the module does."""

from __future__ import annotations

from typing import Any

import numpy as np

from vyx.pretrained.network_file import Network

# How far the exported network's outputs may stray from the module's, in the module's
# float32: the same products summed in another order.
TOLERANCE = 1e-5
# Random inputs the two are compared on, at scales from small to far beyond training's.
CHECK_ROWS = 256


class ExportError(ValueError):
    """What stops an export, in one line."""


def _layers(module: Any) -> list[Any]:
    """The linear layers and activations of the actor, in the order they run: its encoder
    (its own, or the one it shares with the critic), then the policy head."""
    encoder = module.encoder
    actor = getattr(encoder, "actor_encoder", None)
    if actor is None:
        actor = getattr(encoder, "encoder", None)
    if actor is None:
        raise ExportError(f"the module's encoder {type(encoder).__name__} has no actor "
                          "network that this export knows")
    return [m for part in (actor, module.pi) for m in part.modules()
            if not list(m.children())]


def actor_network(module: Any, scale: np.ndarray | None) -> Network:
    """The actor of an RLModule of `vyx train` (an MLP encoder, then the policy head) as a
    Network with float32 layers, its output cut to the Gaussian's mean."""
    import torch

    names = {torch.nn.Tanh: "tanh", torch.nn.ReLU: "relu", torch.nn.SiLU: "silu"}
    weights: list[np.ndarray] = []
    biases: list[np.ndarray] = []
    used: set[str] = set()
    between: list[str] = []  # the activations since the last linear layer
    for layer in _layers(module):
        if isinstance(layer, torch.nn.Linear):
            if weights and len(between) != 1:
                raise ExportError("the actor network has linear layers without exactly one "
                                  "activation between them; only plain MLPs export")
            w = layer.weight.detach().cpu().numpy().astype(np.float32).T
            b = (np.zeros(w.shape[1], dtype=np.float32) if layer.bias is None
                 else layer.bias.detach().cpu().numpy().astype(np.float32))
            weights.append(w)
            biases.append(b)
            used.update(between)
            between = []
        elif type(layer) in names:
            between.append(names[type(layer)])
        elif not isinstance(layer, (torch.nn.Identity, torch.nn.Dropout)):
            raise ExportError(f"the actor network holds a {type(layer).__name__}; only "
                              "linear layers and tanh, relu or silu export")
    if not weights or between:
        raise ExportError("the actor network does not end in a linear layer")
    if len(used) > 1:
        raise ExportError(f"the actor network mixes activations {sorted(used)}; one exports")
    # The head gives the Gaussian's mean, then (unless its log std is free) the log std.
    weights[-1], biases[-1] = weights[-1][:, :3], biases[-1][:3]
    return Network(tuple(np.ascontiguousarray(w) for w in weights),
                   tuple(np.ascontiguousarray(b) for b in biases),
                   used.pop() if used else "linear",
                   None if scale is None else np.asarray(scale, dtype=np.float64))


def check_reproduces(network: Network, module: Any, seed: int = 0) -> None:
    """Raises ExportError unless `network` gives the means the module gives, as
    CheckpointPolicy feeds it (raw rows divided by the scale, float32), on random rows
    whose normalised values run from 0.01 to 100."""
    import torch

    rng = np.random.default_rng(seed)
    normalised = rng.standard_normal((CHECK_ROWS, 12)) * np.repeat(
        [0.01, 1.0, 10.0, 100.0], CHECK_ROWS // 4)[:, None]
    scale = 1.0 if network.obs_scale is None else network.obs_scale
    raw = normalised * scale
    fed = raw / scale if network.obs_scale is not None else raw
    with torch.no_grad():
        out = module.forward_inference({"obs": torch.from_numpy(fed.astype(np.float32))})
    expected = out["action_dist_inputs"][:, :3].numpy().astype(np.float64)
    got = network.means(raw)
    error = np.abs(got - expected) / (1.0 + np.abs(expected))
    if not error.max() <= TOLERANCE:
        raise ExportError(f"the exported network does not reproduce the checkpoint's actor "
                          f"(largest relative difference {error.max():.3g}); nothing written")


__all__ = ["ExportError", "actor_network", "check_reproduces"]
