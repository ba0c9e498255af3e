"""What a cell of `vyx eval` reports about the episodes of one pair: the capture rate with
its Wilson score interval, and the means `vyx run` prints, computed the same way.

The Wilson interval (Wilson 1927; Brown, Cai and DasGupta, Statistical Science 16, 2001)
stays inside [0, 1] and keeps close to its nominal coverage at rates near 0 or 1 and at a
few hundred episodes, where the normal approximation p +- z sqrt(p(1-p)/n) does not: at 0
captures it still gives an upper bound above 0.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

# The standard normal quantile of 0.975: a two-sided 95 % interval.
Z_95 = 1.959963984540054


def wilson_interval(successes: int, trials: int, z: float = Z_95) -> tuple[float, float]:
    """The Wilson score interval (low, high) of a rate of successes in trials; (0, 1) when
    there are no trials."""
    if trials <= 0:
        return 0.0, 1.0
    if not 0 <= successes <= trials:
        raise ValueError(f"successes must lie in 0..{trials}, not {successes}")
    p = successes / trials
    z2n = z * z / trials
    centre = (p + z2n / 2) / (1 + z2n)
    half = z / (1 + z2n) * math.sqrt(p * (1 - p) / trials + z2n / (4 * trials))
    # At 0 or all successes the bound is exactly 0 or 1; rounding may miss it by an ulp.
    low = 0.0 if successes == 0 else max(0.0, centre - half)
    high = 1.0 if successes == trials else min(1.0, centre + half)
    return low, high


def _mean(values: Sequence[float]) -> float | None:
    # As `vyx run` takes its means (numpy's pairwise sum), so that the two agree bit for bit.
    return float(np.mean(values)) if len(values) else None


def cell_summary(captured: Sequence[bool], red_return: Sequence[float], time: Sequence[float],
                 fuel_red: Sequence[float], fuel_blue: Sequence[float]) -> dict[str, Any]:
    """The statistics of one cell from its episodes, in seed order: episodes, captures,
    capture_rate and its 95 % Wilson interval (capture_rate_low, capture_rate_high),
    mean_time_to_capture_s (over the captured episodes), mean_fuel_used_km_s (red) and
    mean_fuel_used_blue_km_s, mean_return (red's) and mean_return_blue (minus red's, what a
    blue learner is rewarded with). Means of no episodes are None."""
    episodes = len(captured)
    captures = int(sum(bool(c) for c in captured))
    low, high = wilson_interval(captures, episodes)
    return {
        "episodes": episodes,
        "captures": captures,
        "capture_rate": captures / episodes if episodes else None,
        "capture_rate_low": low,
        "capture_rate_high": high,
        "mean_time_to_capture_s": _mean([t for t, c in zip(time, captured, strict=True) if c]),
        "mean_fuel_used_km_s": _mean(list(fuel_red)),
        "mean_fuel_used_blue_km_s": _mean(list(fuel_blue)),
        "mean_return": _mean(list(red_return)),
        "mean_return_blue": _mean([-r for r in red_return]),
    }


__all__ = ["Z_95", "cell_summary", "wilson_interval"]
