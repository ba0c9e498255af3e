"""The league of self-play: for each side, a pool of opponents the other side's learner
plays, how often each is drawn, and everyone's rating.

A side's pool holds its live learner ("red" or "blue": the policy training now), frozen
snapshots of it ("red-40": the red learner after iteration 40), and fixed policies
(scripted ones and pretrained:NAME, named with their side: "blue:evader"). The learner of
one side draws its opponent for each episode from the other side's pool:

- the live learner with probability `live_share` (plain self-play keeps both sides
  moving, and is what teaches each side most);
- a fixed policy with probability `fixed_share`, a snapshot otherwise (the fixed ones keep
  a steady place however many snapshots the pool holds; with no snapshot yet they take
  that share too);
- within each group, in proportion to p (1 - p) where p is the learner's recent win rate
  against it, and never below `PRIORITY_FLOOR` (prioritised fictitious self-play with
  variance weighting: the opponents the learner wins some games against and loses others
  come most often). The opponents it always beats or never beats come least, but keep a
  steady share: the beaten ones so that it does not forget them, the unbeaten ones so
  that it sees when it starts to win. Weighting by (1 - p)^2 instead spends most games on
  opponents no learner beats (the evader and the dodger at equal budgets), where an
  episode carries no signal, and drops the beaten ones until they are forgotten.

Red wins an episode by a capture, blue by avoiding one. After each iteration `record`
takes the games played: each pair's win rate moves toward the iteration's (an exponential
average), and Elo ratings move by K times the difference between the score and the
expected score, the iteration's games against one opponent counting as one match.

A side's learner is frozen into a snapshot every `snapshot_every` iterations, or sooner
once it beats its opponents (its win rate over the opponents drawn reaches
`beat_threshold`, weighted as they are drawn), though not within a quarter of the schedule
of the last one. A pool keeps at most `max_snapshots` snapshots: the one the other learner
beats most often goes first.

The whole state is plain JSON (`to_json` / `from_json`); `vyx train` keeps it in the
checkpoint folder beside the snapshots' policy files.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import asdict, dataclass, field
from typing import Any

import numpy as np

SIDES = ("red", "blue")
OTHER = {"red": "blue", "blue": "red"}
START_RATING = 1000.0
ELO_K = 32.0
# How far one iteration's win rate moves the running one.
WIN_RATE_STEP = 0.3
# Games against an opponent below which its win rate is not trusted to call it beaten.
MIN_GAMES = 20
# The least priority an opponent gets within its group, against 0.25 for an even match.
PRIORITY_FLOOR = 0.05
# The fixed opponents each side's pool holds unless --fixed names others.
FIXED = {"red": ("pursuer", "sprint", "random"),
         "blue": ("passive", "evader", "dodger", "random", "pretrained:blue-pursuer")}


@dataclass
class Member:
    """One policy of a side's pool. policy: what plays it (a policy name as `vyx run`
    takes it; a snapshot's file name in the league folder); None for the live learner.
    win_rate: the other learner's recent win rate against it; games: episodes played
    against that learner."""

    name: str
    side: str
    kind: str                      # "live", "snapshot" or "fixed"
    policy: str | None = None
    rating: float = START_RATING
    win_rate: float = 0.5
    games: int = 0
    iteration: int | None = None   # a snapshot's iteration


@dataclass
class League:
    members: dict[str, list[Member]]
    live_share: float = 0.6
    fixed_share: float = 0.3
    snapshot_every: int = 20
    beat_threshold: float = 0.7
    max_snapshots: int = 10
    last_snapshot: dict[str, int] = field(default_factory=lambda: {s: 0 for s in SIDES})

    @classmethod
    def new(cls, fixed: Mapping[str, Sequence[str]], **options: Any) -> League:
        """A league of the two live learners and the fixed policies of each side
        (`fixed["red"]`: red policies the blue learner meets)."""
        for key in fixed:
            if key not in SIDES:
                raise ValueError(f"league sides are red and blue, not {key!r}")
        members = {side: [Member(side, side, "live")]
                   + [Member(f"{side}:{name}", side, "fixed", name)
                      for name in dict.fromkeys(fixed.get(side, ()))]
                   for side in SIDES}
        league = cls(members, **options)
        league._check()
        return league

    def _check(self) -> None:
        if not (0.0 <= self.live_share and 0.0 <= self.fixed_share
                and self.live_share + self.fixed_share <= 1.0):
            raise ValueError(f"live_share {self.live_share} and fixed_share "
                             f"{self.fixed_share} must be shares of 1")
        if not 0.0 < self.beat_threshold <= 1.0:
            raise ValueError(f"beat_threshold must be in (0, 1], not {self.beat_threshold}")
        if self.snapshot_every < 1 or self.max_snapshots < 1:
            raise ValueError("snapshot_every and max_snapshots must be at least 1")
        names = [m.name for side in SIDES for m in self.members[side]]
        if len(set(names)) != len(names):
            raise ValueError("the league names a member twice")
        for side in SIDES:
            if sum(m.kind == "live" for m in self.members[side]) != 1:
                raise ValueError(f"the {side} pool needs exactly one live learner")

    def pool(self, side: str) -> list[Member]:
        """The members of `side` (what the other side's learner plays against)."""
        return self.members[side]

    def member(self, name: str) -> Member:
        for side in SIDES:
            for m in self.members[side]:
                if m.name == name:
                    return m
        raise KeyError(name)

    def weights(self, learner: str) -> dict[str, float]:
        """How often `learner`'s opponents are drawn: name to probability."""
        pool = self.pool(OTHER[learner])
        live = next(m for m in pool if m.kind == "live")
        groups = [[m for m in pool if m.kind == kind] for kind in ("fixed", "snapshot")]
        shares = [self.fixed_share, 1.0 - self.live_share - self.fixed_share]
        if not groups[0] or not groups[1]:  # one group takes what the empty one leaves
            shares = [s if g else 0.0 for s, g in zip([sum(shares)] * 2, groups)]
        out = {live.name: 1.0 - sum(shares)}
        for members, share in zip(groups, shares):
            if not members:
                continue
            priority = np.maximum([m.win_rate * (1.0 - m.win_rate) for m in members],
                                  PRIORITY_FLOOR)
            out.update({m.name: float(w) for m, w in
                        zip(members, share * priority / priority.sum())})
        return out

    def sample(self, learner: str, count: int, rng: np.random.Generator) -> list[str]:
        """`count` opponents for `learner`, drawn by `weights`."""
        weights = self.weights(learner)
        names = list(weights)
        p = np.array([weights[n] for n in names])
        return [names[i] for i in rng.choice(len(names), size=count, p=p / p.sum())]

    def record(self, results: Iterable[tuple[str, str, int, float]]) -> None:
        """An iteration's games: (learner side, opponent name, games, learner's wins).
        Games against a snapshot that has left the pool (episodes it began before it was
        dropped) count for nothing."""
        for learner, opponent, games, wins in results:
            if games <= 0:
                continue
            if not 0 <= wins <= games:
                raise ValueError(f"{wins} wins in {games} games")
            try:
                member = self.member(opponent)
            except KeyError:
                continue
            if member.side != OTHER[learner]:
                raise ValueError(f"{opponent} plays {member.side}, not against {learner}")
            live = self.member(learner)
            score = wins / games
            member.win_rate += WIN_RATE_STEP * (score - member.win_rate)
            member.games += games
            if member is live:
                continue
            expected = 1.0 / (1.0 + 10.0 ** ((member.rating - live.rating) / 400.0))
            live.rating += ELO_K * (score - expected)
            member.rating -= ELO_K * (score - expected)

    def beats_pool(self, learner: str) -> bool:
        """Whether `learner` wins at least beat_threshold of its games against the frozen
        opponents, weighted as they are drawn, each met at least MIN_GAMES times."""
        weights = self.weights(learner)
        frozen = [m for m in self.pool(OTHER[learner]) if m.kind != "live"]
        if not frozen or any(m.games < MIN_GAMES for m in frozen):
            return False
        total = sum(weights[m.name] for m in frozen)
        rate = sum(weights[m.name] * m.win_rate for m in frozen) / total
        return rate >= self.beat_threshold

    def snapshot_due(self, side: str, iteration: int) -> bool:
        """Whether `side`'s learner is to be frozen after `iteration`: on schedule, or once
        it beats the pool but not sooner than a quarter of the schedule after the last
        snapshot (a learner that keeps winning would fill the pool with copies of itself)."""
        since = iteration - self.last_snapshot[side]
        return (since >= self.snapshot_every
                or (since >= max(1, self.snapshot_every // 4) and self.beats_pool(side)))

    def add_snapshot(self, side: str, iteration: int, policy: str) -> Member:
        """Freezes `side`'s learner after `iteration` as the policy file `policy`; returns
        the new member and drops the weakest snapshot when the pool holds too many."""
        live = self.member(side)
        name = f"{side}-{iteration}"
        if any(m.name == name for m in self.pool(side)):
            raise ValueError(f"{name} is in the pool already")
        # The other side has not met it yet: it starts as the live learner stands.
        snapshot = Member(name, side, "snapshot", policy, live.rating, 0.5, 0, iteration)
        self.members[side].append(snapshot)
        self.last_snapshot[side] = iteration
        snapshots = [m for m in self.pool(side) if m.kind == "snapshot"]
        if len(snapshots) > self.max_snapshots:
            weakest = max(snapshots[:-1], key=lambda m: m.win_rate)
            self.members[side].remove(weakest)
        return snapshot

    def table(self) -> list[dict[str, Any]]:
        """Every member with its sampling weight (as the other side draws it)."""
        rows = []
        for side in SIDES:
            weights = self.weights(OTHER[side])
            rows += [{**asdict(m), "weight": weights.get(m.name, 0.0)} for m in self.pool(side)]
        return rows

    def to_json(self) -> dict[str, Any]:
        return {"members": {side: [asdict(m) for m in self.members[side]] for side in SIDES},
                "live_share": self.live_share, "fixed_share": self.fixed_share,
                "snapshot_every": self.snapshot_every,
                "beat_threshold": self.beat_threshold, "max_snapshots": self.max_snapshots,
                "last_snapshot": dict(self.last_snapshot)}

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> League:
        try:
            members = {side: [Member(**m) for m in data["members"][side]] for side in SIDES}
            league = cls(members, float(data["live_share"]), float(data["fixed_share"]),
                         int(data["snapshot_every"]), float(data["beat_threshold"]),
                         int(data["max_snapshots"]),
                         {side: int(data["last_snapshot"][side]) for side in SIDES})
        except (KeyError, TypeError, ValueError) as e:
            raise ValueError(f"not a league state: {e}") from None
        league._check()
        for side in SIDES:
            for m in league.members[side]:
                if m.side != side or not math.isfinite(m.rating):
                    raise ValueError(f"not a league state: member {m.name!r}")
        return league


__all__ = ["FIXED", "League", "Member", "OTHER", "SIDES"]
