"""`vyx train --curriculum`: the learner climbs its side's ladder of scenarios by itself.

It starts on the first rung and moves to the next once the deterministic held-out rate on
the rung it is on reaches PROMOTE_AT (red's capture rate; for blue, the rate at which it
escapes). A share of the games (KEEP_SHARE) stays on the rungs already passed, spread
evenly over them, so that nothing learned there is forgotten. Every rung's observations are
divided by the top rung's scale, so the learner sees one game however its budgets change.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import asdict, dataclass
from typing import Any

from vyx.scenarios import SCENARIOS, get_scenario

PROMOTE_AT = 0.9
KEEP_SHARE = 0.2


def ladder(side: str, rungs: Sequence[str] | None = None, top: str | None = None) -> list[str]:
    """The rungs a curriculum climbs: `rungs` as given (each a scenario of `side`), or the
    side's ladder from its first rung up to `top` (the whole ladder without one)."""
    if rungs:
        for name in rungs:
            get_scenario(name, side)
        if len(set(rungs)) != len(rungs):
            raise ValueError("--rungs names a scenario twice")
        chosen = list(rungs)
    else:
        chosen = [s.name for s in sorted(SCENARIOS.values(), key=lambda s: s.rung)
                  if s.learner == side]
    if top is not None:
        get_scenario(top, side)
        if top not in chosen:
            raise ValueError(f"--top-rung {top} is not one of the rungs {', '.join(chosen)}")
        chosen = chosen[:chosen.index(top) + 1]
    return chosen


@dataclass
class Curriculum:
    """Where the learner stands on `rungs`, and the rule that moves it up."""

    rungs: list[str]
    rung: int = 0
    promote_at: float = PROMOTE_AT
    keep_share: float = KEEP_SHARE

    @property
    def scenario(self) -> str:
        return self.rungs[self.rung]

    @property
    def top(self) -> str:
        return self.rungs[-1]

    def mix(self, num_envs: int) -> list[tuple[str, int]]:
        """How many of `num_envs` games each rung in play gets: the current rung first, then
        the passed ones (none with fewer games than passed rungs to spread them over)."""
        passed = self.rungs[:self.rung]
        kept = round(self.keep_share * num_envs) if passed else 0
        kept = min(kept, num_envs - 1)
        shares = [(self.scenario, num_envs - kept)]
        for k, name in enumerate(passed):
            count = kept // len(passed) + (1 if k < kept % len(passed) else 0)
            if count:
                shares.append((name, count))
        return shares

    def offer(self, rate: float) -> bool:
        """Moves to the next rung when `rate`, the held-out success on the current one,
        reaches promote_at; whether it moved."""
        if rate >= self.promote_at and self.rung < len(self.rungs) - 1:
            self.rung += 1
            return True
        return False

    def state(self) -> dict[str, Any]:
        return asdict(self)

    @classmethod
    def of_state(cls, state: Mapping[str, Any]) -> Curriculum:
        return cls(list(state["rungs"]), int(state["rung"]), float(state["promote_at"]),
                   float(state["keep_share"]))

    def record(self) -> dict[str, Any]:
        """The fields a progress record carries."""
        return {"curriculum_rung": self.rung, "curriculum_scenario": self.scenario}


__all__ = ["Curriculum", "KEEP_SHARE", "PROMOTE_AT", "ladder"]
