"""Argument types shared by the `python -m vyx` commands: each turns one command-line word
into a value or raises argparse.ArgumentTypeError with the one-line reason."""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable

from vyx.players.load import is_policy_name
from vyx.policies import POLICIES
from vyx.scenarios import get_scenario

SEED_MAX = 2**32 - 1  # the engine's generator takes a 32-bit seed
# Three blocks of seeds that never meet. Training seeds its environments from 0 upward.
# The test block, from EVAL_SEED: `vyx eval` and `vyx run`'s examples and the docs' tables,
# episodes no learner met and no choice of checkpoint looked at. The validation block,
# from VALIDATION_SEED: training's held-out evaluation, which picks best.npz.
EVAL_SEED = 1_000_000_000
VALIDATION_SEED = 2_000_000_000
# The most episodes one held-out evaluation plays, so that it stays in its block.
VALIDATION_EPISODES_MAX = 1_000_000


def setting(text: str) -> tuple[str, str]:
    """KEY=VALUE, both stripped and non-empty."""
    key, sep, value = text.partition("=")
    if not sep or not key.strip() or not value.strip():
        raise argparse.ArgumentTypeError(f"expected key=value, got {text!r}")
    return key.strip(), value.strip()


def _integer(text: str) -> int | None:
    try:
        return int(text)
    except ValueError:
        return None


def positive(text: str) -> int:
    number = _integer(text)
    if number is None or number < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return number


def count(text: str) -> int:
    number = _integer(text)
    if number is None or number < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}")
    return number


def seed(text: str) -> int:
    number = _integer(text)
    if number is None:
        raise argparse.ArgumentTypeError(f"expected an integer seed, got {text!r}")
    if not 0 <= number <= SEED_MAX:
        raise argparse.ArgumentTypeError(f"seeds run from 0 to {SEED_MAX}, got {text}")
    return number


def validation_episodes(text: str) -> int:
    number = positive(text)
    if number > VALIDATION_EPISODES_MAX:
        raise argparse.ArgumentTypeError(f"at most {VALIDATION_EPISODES_MAX:,} episodes, "
                                         f"got {text}")
    return number


def _real(text: str, within: Callable[[float], bool], expected: str) -> float:
    """`text` as a number for which `within` holds (NaN never does)."""
    try:
        number = float(text)
    except ValueError:
        number = math.nan
    if not within(number):
        raise argparse.ArgumentTypeError(f"expected {expected}, got {text!r}")
    return number


def positive_number(text: str) -> float:
    return _real(text, lambda x: 0 < x < math.inf, "a positive number")


def non_negative_number(text: str) -> float:
    return _real(text, lambda x: 0 <= x < math.inf, "a non-negative number")


def fraction(text: str) -> float:
    """A rate in (0, 1]."""
    return _real(text, lambda x: 0 < x <= 1, "a rate in (0, 1]")


def share(text: str) -> float:
    """A share in [0, 1)."""
    return _real(text, lambda x: 0 <= x < 1, "a share in [0, 1)")


def minutes(text: str) -> float:
    return _real(text, lambda x: 0 < x < math.inf, "a positive number of minutes")


def scenario(text: str) -> str:
    """The name of a scenario of vyx.scenarios."""
    try:
        get_scenario(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return text


def policy(text: str) -> str:
    """A policy by name, as `vyx run`, `eval` and `train` take one: a scripted name,
    pretrained:NAME, an exported .npz file, a checkpoint folder or module:callable."""
    if not is_policy_name(text):
        raise argparse.ArgumentTypeError(
            f"invalid choice: {text!r} (choose from {', '.join(POLICIES)}, a checkpoint "
            "folder of `vyx train`, pretrained:NAME, an exported .npz file, or "
            "module:callable)")
    return text

