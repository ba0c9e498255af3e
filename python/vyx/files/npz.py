"""The arrays of an .npz file, their shapes and dtypes read from each member's .npy header
inside the zip before any data is loaded, so that a small file declaring a huge array is
refused before memory is taken for it.

`read_npz_headers` gives each member's shape and dtype; `load_npz` checks them with a
caller's check and only then loads the arrays (with allow_pickle=False: no code runs).
"""

from __future__ import annotations

import struct
import zipfile
import zlib
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from vyx.files.json_limits import FileFormatError

# What a policy file may hold: what any network vyx trains or plays fits far within these.
MAX_FILE_BYTES = 256 * 2**20  # the whole .npz file
MAX_HIDDEN_LAYERS = 16
MAX_UNITS = 4096  # per layer
MAX_PARAMETERS = 2**24  # weights and biases together: 128 MiB in float64
MAX_TEXT_BYTES = 16 * 2**20  # a 0-d string member (the metadata)
# Members whose headers are read at all: room for a few layers too many, to name them.
MAX_MEMBERS = 4 * (MAX_HIDDEN_LAYERS + 1) + 4
# What reading a damaged zip or .npy member raises, from zipfile, zlib, struct and numpy.
_READ_ERRORS = (OSError, ValueError, EOFError, RuntimeError, NotImplementedError,
                OverflowError, zipfile.BadZipFile, zlib.error, struct.error)


class Header(NamedTuple):
    shape: tuple[int, ...]
    dtype: np.dtype

    @property
    def size(self) -> int:
        return int(np.prod(self.shape, dtype=object))

    @property
    def nbytes(self) -> int:
        return self.size * self.dtype.itemsize


def _header(member: Any) -> Header:
    version = np.lib.format.read_magic(member)
    if version == (1, 0):
        shape, fortran, dtype = np.lib.format.read_array_header_1_0(member)
    elif version == (2, 0):
        shape, fortran, dtype = np.lib.format.read_array_header_2_0(member)
    else:
        raise ValueError(f"npy format version {version[0]}.{version[1]}")
    return Header(tuple(int(n) for n in shape), np.dtype(dtype))


def read_npz_headers(path: Path, max_bytes: int = MAX_FILE_BYTES) -> dict[str, Header]:
    """Each array's name, shape and dtype, from the headers of the .npy members of the
    .npz at `path`. Raises FileNotFoundError, or FileFormatError (one line) for a file that
    is too large, not a zip of .npy members, or holds an array of objects."""
    return _read_npz(path, max_bytes, None)[0]


def load_npz(path: Path, check: Callable[[Mapping[str, Header]], None],
             max_bytes: int = MAX_FILE_BYTES) -> dict[str, np.ndarray]:
    """The arrays of the .npz at `path`, loaded only once `check(headers)` has passed
    (it raises FileFormatError for what it refuses), from the same opened file. Raises
    FileNotFoundError or FileFormatError."""
    return _read_npz(path, max_bytes, check)[1]


def _read_npz(path: Path, max_bytes: int, check: Callable[[Mapping[str, Header]], None] | None
              ) -> tuple[dict[str, Header], dict[str, np.ndarray]]:
    """The headers, and with `check` given and passed, the arrays."""
    path = Path(path)
    try:
        size = path.stat().st_size
    except FileNotFoundError:
        raise
    except OSError as e:
        raise FileFormatError(f"cannot read {path}: {e.strerror or e}") from None
    if size > max_bytes:
        raise FileFormatError(f"{path} is {size:,} bytes; a policy file holds at most "
                              f"{max_bytes:,}")
    headers: dict[str, Header] = {}
    arrays: dict[str, np.ndarray] = {}
    try:
        with zipfile.ZipFile(path) as archive:
            members = archive.infolist()
            if len(members) > MAX_MEMBERS:
                raise FileFormatError(f"{path} holds {len(members)} arrays; a policy file "
                                      f"holds at most {MAX_MEMBERS}")
            for info in members:
                if not info.filename.endswith(".npy"):
                    raise FileFormatError(f"{path} holds {info.filename!r}, not an .npy array")
                with archive.open(info) as member:
                    header = _header(member)
                name = info.filename[:-len(".npy")]
                if header.dtype.hasobject:
                    raise FileFormatError(f"{path}: {name} is an array of Python objects "
                                          "(pickles), which vyx does not load")
                headers[name] = header
            if check is None:
                return headers, arrays
            check(headers)
            for info in members:
                with archive.open(info) as member:
                    arrays[info.filename[:-len(".npy")]] = np.lib.format.read_array(
                        member, allow_pickle=False)
    except FileFormatError:
        raise
    except FileNotFoundError:
        raise
    except _READ_ERRORS as e:
        if _starts_with(path, b"\x93NUMPY"):
            raise FileFormatError(f"{path} holds one array (.npy), not an .npz file of "
                                  "arrays") from None
        if not zipfile.is_zipfile(path):
            raise FileFormatError(f"{path} is not an .npz file of arrays: "
                                  f"{_first_line(e)}") from None
        raise FileFormatError(f"{path} holds an array that cannot be read: "
                              f"{_first_line(e)}") from None
    return headers, arrays


def check_policy_headers(headers: Mapping[str, Header], where: str) -> None:
    """Refuses, from the headers alone, a policy file whose arrays are larger than a
    policy can use: more than MAX_HIDDEN_LAYERS hidden layers, a layer wider than
    MAX_UNITS, more than MAX_PARAMETERS weights and biases, a text member longer than
    MAX_TEXT_BYTES, or any other member of more than 12 numbers. The arrays' finer
    layout (how the layers chain, their dtypes and values) is checked once loaded."""
    layers = sorted((name for name in headers if name[:1] in "wb" and name[1:].isdigit()),
                    key=lambda name: (int(name[1:]), name[0] == "b"))  # w0, b0, w1, ...
    extra = sorted(set(headers) - set(layers) - {"activation", "output", "meta", "obs_scale"})
    if extra:
        raise FileFormatError(f"{where} is not an exported vyx policy: it holds unknown keys "
                              f"{', '.join(extra)}; it holds w0, b0, ..., activation, output, "
                              "meta and optionally obs_scale")
    weights = [name for name in layers if name[0] == "w"]
    if len(weights) > MAX_HIDDEN_LAYERS + 1:
        raise FileFormatError(f"{where} holds {len(weights)} layers; a policy has at most "
                              f"{MAX_HIDDEN_LAYERS} hidden layers")
    parameters = 0
    for name in layers:
        header = headers[name]
        if header.dtype.kind != "f":
            raise FileFormatError(f"{where}: {name} has dtype {header.dtype}; layers are "
                                  "float32 or float64")
        too_wide = [n for n in header.shape if n > MAX_UNITS]
        if header.shape and len(header.shape) <= 2 and too_wide:
            raise FileFormatError(f"{where}: {name} has shape {header.shape}; a layer has at "
                                  f"most {MAX_UNITS} units")
        if len(header.shape) > 2:
            raise FileFormatError(f"{where}: {name} has shape {header.shape}; a layer's "
                                  "weights are 2-d and its biases 1-d")
        parameters += header.size
    if parameters > MAX_PARAMETERS:
        raise FileFormatError(f"{where} holds {parameters:,} weights and biases; a policy "
                              f"holds at most {MAX_PARAMETERS:,}")
    for name, header in headers.items():
        if name in layers:
            continue
        if header.dtype.kind == "U":
            if header.nbytes > MAX_TEXT_BYTES:
                raise FileFormatError(f"{where}: {name} holds {header.nbytes:,} bytes of text; "
                                      f"vyx reads at most {MAX_TEXT_BYTES:,}")
        elif header.size > 12:
            raise FileFormatError(f"{where}: {name} has shape {header.shape}; only the "
                                  "layers hold more than 12 numbers")


def _starts_with(path: Path, magic: bytes) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(len(magic)) == magic
    except OSError:
        return False


def _first_line(e: BaseException) -> str:
    return str(e).splitlines()[0] if str(e).strip() else type(e).__name__


__all__ = ["Header", "MAX_FILE_BYTES", "MAX_HIDDEN_LAYERS", "MAX_PARAMETERS", "MAX_TEXT_BYTES",
           "MAX_UNITS", "check_policy_headers", "load_npz", "read_npz_headers"]
