"""Whether a pickle file is whole, told without unpickling it (no code runs): its opcodes
are walked to the STOP that ends a pickle, and nothing may follow."""

from __future__ import annotations

import pickletools
from pathlib import Path


def pickle_problem(path: Path) -> str | None:
    """What is wrong with the pickle at `path` (missing, truncated, not a pickle), or None
    when it is one whole pickle."""
    try:
        with open(path, "rb") as f:
            stopped = False
            for opcode, _, _ in pickletools.genops(f):
                stopped = opcode.name == "STOP"
            if not stopped:
                return "it holds no pickle"
            if f.read(1):
                return "it holds more than one pickle"
    except FileNotFoundError:
        return "it is missing"
    except OSError as e:
        return f"it cannot be read: {e.strerror or e}"
    except Exception as e:  # pickletools raises ValueError and others on damaged input
        text = str(e).splitlines()[0] if str(e).strip() else type(e).__name__
        return f"it is not a whole pickle ({text})"
    return None


__all__ = ["pickle_problem"]
