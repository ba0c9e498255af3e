"""The file of an exported policy: one `.npz` of plain arrays, read without pickles.

Keys (docs/pretrained.md):

- "w0", "b0", ..., "w{L-1}", "b{L-1}": the actor network's layers, x @ w + b, each w of shape
  (inputs, outputs) and b of (outputs,), float32 or float64, all finite; the first takes
  the 12 numbers of an observation row, each next one what the previous gives, the last
  gives 3: the mean of the action's Gaussian.
- "activation": a 0-d string, what follows every layer but the last: tanh, relu, silu or
  linear (nothing).
- "obs_scale" (optional): (12,) positive finite numbers the raw observation row is divided
  by before the first layer; without it the network takes the raw row.
- "output": a 0-d string, how the network's 3 outputs become an impulse; the one form is
  "clip_unit_times_cap": each clipped to [-1, 1], times the agent's per-step cap (km/s).
- "meta": a 0-d string, a JSON object: format_version, name, side, description, scenario,
  settings, env_options, training, results (read_meta says what each holds).
"""

from __future__ import annotations

import io
import json
import math
import os
import re
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

FORMAT_VERSION = 1
OBS_SIZE, ACTION_SIZE = 12, 3
ACTIVATIONS = ("tanh", "relu", "silu", "linear")
OUTPUTS = ("clip_unit_times_cap",)
SIDES = ("red", "blue")
# A name plays as `pretrained:NAME` and names the shipped file NAME.npz.
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,63}")
_TRAINING_KEYS = ("command", "env_steps", "iterations", "wall_minutes", "machine")


class FormatError(ValueError):
    """A file that is not an exported vyx policy; the message is one line."""


@dataclass(frozen=True)
class Network:
    """The actor network and how its output becomes an impulse."""

    weights: tuple[np.ndarray, ...]
    biases: tuple[np.ndarray, ...]
    activation: str
    obs_scale: np.ndarray | None
    output: str = OUTPUTS[0]

    def means(self, rows: np.ndarray) -> np.ndarray:
        """The network's outputs (N, 3) for raw observation rows (N, 12), computed in the
        precision of the weights (float32 ones as the trained module computes them)."""
        x = np.asarray(rows, dtype=np.float64)
        if self.obs_scale is not None:
            x = x / self.obs_scale
        x = x.astype(self.weights[0].dtype)
        last = len(self.weights) - 1
        for i, (w, b) in enumerate(zip(self.weights, self.biases, strict=True)):
            x = _layer(x, w) + b
            if i < last:
                x = _activate(x, self.activation)
        return x.astype(np.float64)


# The most numbers a layer's products of several rows take at once (8 MiB in float64).
PRODUCT_BUDGET = 2**20


def _layer(x: np.ndarray, w: np.ndarray) -> np.ndarray:
    """x @ w summed term by term in the order of the inputs, rather than by a matrix
    product, whose blocking depends on the number of rows: a row's action must not depend
    on how many rows are played with it. The products of a few rows at a time (as many as
    PRODUCT_BUDGET holds), or for a layer wider than that an input at a time: memory grows
    with rows x width, not rows x inputs x outputs. Both orders give the same bits."""
    inputs, outputs = w.shape
    if inputs * outputs > PRODUCT_BUDGET:
        out = x[:, 0, None] * w[0]
        for k in range(1, inputs):
            out += x[:, k, None] * w[k]
        return out
    rows = max(1, PRODUCT_BUDGET // (inputs * outputs))
    if len(x) <= rows:
        return (x[:, :, None] * w[None, :, :]).sum(axis=1)
    out = np.empty((len(x), outputs), dtype=np.result_type(x, w))
    for start in range(0, len(x), rows):
        part = x[start:start + rows]
        out[start:start + rows] = (part[:, :, None] * w[None, :, :]).sum(axis=1)
    return out


def _activate(x: np.ndarray, name: str) -> np.ndarray:
    if name == "tanh":
        return np.tanh(x)
    if name == "relu":
        return np.maximum(x, 0)
    if name == "silu":
        return x / (1 + np.exp(-x))
    return x


def _text(arrays: Any, key: str, where: str) -> str:
    value = arrays[key]
    if value.shape != () or value.dtype.kind != "U":
        raise FormatError(f"{where}: {key!r} is an array of shape {value.shape} and dtype "
                          f"{value.dtype}, not a string (0-d unicode)")
    return str(value[()])


def read_network(arrays: Any, where: str) -> Network:
    """The network of an opened file (a mapping of key to array), checked."""
    keys = set(arrays.keys())
    count = sum(1 for k in keys if re.fullmatch(r"w\d+", k))
    layer_keys = {f"{p}{i}" for i in range(count) for p in "wb"}
    required = {"activation", "output", "meta", *layer_keys}
    missing = sorted(required - keys)
    extra = sorted(keys - required - {"obs_scale"})
    if count == 0 or missing or extra:
        raise FormatError(
            f"{where} is not an exported vyx policy: "
            + (f"it lacks {', '.join(missing or ['w0', 'b0'])}" if count == 0 or missing
               else f"it holds unknown keys {', '.join(extra)}")
            + "; it holds w0, b0, ..., activation, output, meta and optionally obs_scale")
    weights, biases = [], []
    inputs = OBS_SIZE
    for i in range(count):
        w, b = arrays[f"w{i}"], arrays[f"b{i}"]
        for key, value in ((f"w{i}", w), (f"b{i}", b)):
            if value.dtype not in (np.float32, np.float64):
                raise FormatError(f"{where}: {key} has dtype {value.dtype}; layers are "
                                  "float32 or float64")
            if not np.isfinite(value).all():
                raise FormatError(f"{where}: {key} holds numbers that are not finite")
        if w.ndim != 2 or w.shape[0] != inputs or b.shape != w.shape[1:]:
            raise FormatError(f"{where}: layer {i} has w{i} {w.shape} and b{i} {b.shape}; "
                              f"it takes {inputs} inputs, so w{i} is ({inputs}, k) and b{i} "
                              "is (k,)")
        weights.append(w)
        biases.append(b)
        inputs = w.shape[1]
    if inputs != ACTION_SIZE:
        raise FormatError(f"{where}: the last layer gives {inputs} outputs, not the "
                          f"{ACTION_SIZE} of an impulse")
    if len({w.dtype for w in weights} | {b.dtype for b in biases}) != 1:
        raise FormatError(f"{where}: the layers mix float32 and float64; use one")
    activation = _text(arrays, "activation", where)
    if activation not in ACTIVATIONS:
        raise FormatError(f"{where}: activation {activation!r} is none of "
                          f"{', '.join(ACTIVATIONS)}")
    output = _text(arrays, "output", where)
    if output not in OUTPUTS:
        raise FormatError(f"{where}: output {output!r} is none of {', '.join(OUTPUTS)}")
    scale = None
    if "obs_scale" in keys:
        scale = np.asarray(arrays["obs_scale"])
        if (scale.shape != (OBS_SIZE,) or scale.dtype.kind != "f"
                or not (np.isfinite(scale) & (scale > 0)).all()):
            raise FormatError(f"{where}: obs_scale is not {OBS_SIZE} positive finite numbers")
        scale = scale.astype(np.float64)
    return Network(tuple(weights), tuple(biases), activation, scale, output)


def read_meta(text: str, where: str) -> dict[str, Any]:
    """The metadata, checked by its schema (vyx.files.schemas.PolicyMeta): format_version
    (an integer this reader knows), name (plays as pretrained:NAME), side ("red" or
    "blue"), description (a string), scenario (a string or null), settings (catalogue key
    to a finite number or its text), env_options (option to value: the known ones hold one
    of their values, options added later are kept as written), training (an object with
    command, env_steps, iterations, wall_minutes, machine, each possibly null) and results
    (a list of objects). Keys beyond these are kept."""
    from vyx.files.json_limits import FileFormatError
    from vyx.files.schemas import read_policy_meta

    try:
        return read_policy_meta(text, where)
    except FileFormatError as e:
        raise FormatError(str(e)) from None


def read_file(path: Path) -> tuple[Network, dict[str, Any]]:
    """The network and metadata of an exported file. Raises FormatError (one line). The
    arrays' shapes are read from their headers and bounded (vyx.files.npz) before any
    array is loaded."""
    from vyx.files.json_limits import FileFormatError
    from vyx.files.npz import check_policy_headers, load_npz

    try:
        arrays = load_npz(path, lambda headers: check_policy_headers(headers, str(path)))
    except FileNotFoundError:
        raise FormatError(f"{path}: no such file") from None
    except FileFormatError as e:
        raise FormatError(str(e)) from None
    network = read_network(arrays, str(path))
    meta = read_meta(_text(arrays, "meta", str(path)), str(path))
    return network, meta


def new_meta(name: str, side: str, description: str, settings: dict[str, Any],
             env_options: dict[str, Any], *, scenario: str | None = None,
             training: dict[str, Any] | None = None,
             results: list[dict[str, Any]] | None = None) -> dict[str, Any]:
    """The metadata of a policy file this vyx writes; training facts not given are null."""
    return {"format_version": FORMAT_VERSION, "name": name, "side": side,
            "description": description, "scenario": scenario, "settings": settings,
            "env_options": env_options,
            "training": {**dict.fromkeys(_TRAINING_KEYS), **(training or {})},
            "results": list(results or [])}


def to_arrays(network: Network, meta: dict[str, Any]) -> dict[str, np.ndarray]:
    """The arrays of a file holding `network` and `meta`."""
    arrays: dict[str, np.ndarray] = {}
    for i, (w, b) in enumerate(zip(network.weights, network.biases, strict=True)):
        arrays[f"w{i}"], arrays[f"b{i}"] = w, b
    arrays["activation"] = np.array(network.activation)
    arrays["output"] = np.array(network.output)
    if network.obs_scale is not None:
        arrays["obs_scale"] = np.asarray(network.obs_scale, dtype=np.float64)
    arrays["meta"] = np.array(json.dumps(meta, allow_nan=False))
    return arrays


def write_file(path: Path, network: Network, meta: dict[str, Any],
               overwrite: bool = False) -> None:
    """Writes the file whole or not at all: to a temporary file beside `path`, checked by
    reading it back, then moved in place. Without `overwrite` an existing file is kept and
    FileExistsError raised. Raises FormatError if what it would write does not read back."""
    buffer = io.BytesIO()
    np.savez(buffer, **to_arrays(network, meta))
    data = buffer.getvalue()
    with np.load(io.BytesIO(data), allow_pickle=False) as arrays:
        read_network(arrays, str(path))
        read_meta(_text(arrays, "meta", str(path)), str(path))
    temp = path.with_name(f".{path.name}.{uuid.uuid4().hex[:8]}.tmp")
    try:
        with open(temp, "xb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        if overwrite:
            os.replace(temp, path)
        else:
            os.link(temp, path)  # fails if the file exists, even one made meanwhile
    finally:
        temp.unlink(missing_ok=True)


def budget_text(training: dict[str, Any]) -> str:
    """"256 env steps, 1 iteration, 0.4 min" from what is known of a training."""
    parts = []
    steps, iterations, minutes = (training.get(k) for k in ("env_steps", "iterations",
                                                              "wall_minutes"))
    if isinstance(steps, int):
        parts.append(f"{steps:,} env steps")
    if isinstance(iterations, int):
        parts.append(f"{iterations:,} iteration" + ("" if iterations == 1 else "s"))
    if isinstance(minutes, (int, float)) and math.isfinite(minutes):
        parts.append(f"{minutes:.1f} min")
    return ", ".join(parts) or "budget not recorded"
