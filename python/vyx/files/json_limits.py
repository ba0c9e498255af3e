"""JSON read with bounds: a file's size and its nesting depth are checked before it is
parsed, so that a small file cannot exhaust the stack or the memory of the reader.

Python's json module recurses once per level of nesting: a file of 100,000 opening
brackets ends in RecursionError. The depth is counted here first, on the text with its
strings taken out, by a scan in numpy rather than a loop in Python.
"""

from __future__ import annotations

import json
import re
from pathlib import Path
from typing import Any

import numpy as np

MAX_DEPTH = 64  # far beyond what any file of vyx nests (a league's members: 4 levels)
MAX_RECORD_BYTES = 16 * 2**20  # a checkpoint's vyx.json, progress.json, league.json, meta
# An escape and the character it escapes; then a string, which holds no escape any more.
# Taking escapes out first keeps both substitutions linear in the length of the text.
_ESCAPE = re.compile(rb"\\.", re.DOTALL)
_STRING = re.compile(rb'"[^"]*"')


class FileFormatError(ValueError):
    """A file vyx reads that is not what it claims; the message is one line naming the
    file and, where one is at fault, the field."""


def nesting_depth(text: str | bytes) -> int:
    """How deep the arrays and objects of JSON `text` nest (0 for a bare value). Brackets
    inside strings do not count; unbalanced text gives the deepest point it reaches."""
    data = text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text
    data = _STRING.sub(b"", _ESCAPE.sub(b"", data))
    codes = np.frombuffer(data, dtype=np.uint8)
    opening = (codes == ord("[")) | (codes == ord("{"))
    closing = (codes == ord("]")) | (codes == ord("}"))
    steps = opening[opening | closing].astype(np.int32) * 2 - 1
    return int(np.cumsum(steps).max(initial=0))


def loads(text: str, where: str, max_bytes: int = MAX_RECORD_BYTES,
          max_depth: int = MAX_DEPTH) -> Any:
    """JSON `text` parsed, after its size and depth are checked. Raises FileFormatError
    naming `where`. NaN and Infinity are read as Python reads them: the schemas refuse
    them where a finite number is needed."""
    if len(text) > max_bytes:
        raise FileFormatError(f"{where} is {len(text):,} characters long; vyx reads at most "
                              f"{max_bytes:,}")
    depth = nesting_depth(text)
    if depth > max_depth:
        raise FileFormatError(f"{where} nests {depth} levels deep; vyx reads at most "
                              f"{max_depth}")
    try:
        return json.loads(text)
    except (ValueError, RecursionError) as e:
        raise FileFormatError(f"{where} is not JSON: {str(e).splitlines()[0]}") from None


def read_json(path: Path, max_bytes: int = MAX_RECORD_BYTES) -> Any:
    """The JSON file at `path`, bounded as `loads`. Raises FileNotFoundError for a missing
    file, FileFormatError for one that cannot be read or is not bounded JSON."""
    path = Path(path)
    try:
        with open(path, "rb") as f:
            data = f.read(max_bytes + 1)
    except FileNotFoundError:
        raise
    except OSError as e:
        raise FileFormatError(f"cannot read {path}: {e.strerror or e}") from None
    if len(data) > max_bytes:
        raise FileFormatError(f"{path} is larger than {max_bytes:,} bytes, the most vyx reads")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise FileFormatError(f"{path} is not UTF-8 text: {e.reason} at byte {e.start}") \
            from None
    return loads(text, str(path), max_bytes)


__all__ = ["FileFormatError", "MAX_DEPTH", "MAX_RECORD_BYTES", "loads", "read_json"]
