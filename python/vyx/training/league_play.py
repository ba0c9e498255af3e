"""League self-play in `vyx train --learner both`: the driver's side of vyx.training.league.

After each iteration it reads the games the env runners played (per learner side and
opponent), updates win rates and ratings, freezes a learner into a snapshot when it is due,
and sends the pool and its weights to every env runner. A snapshot is the learner's actor
as an exported policy (vyx.pretrained's format), so that env runners on any node play it
from the arrays they are sent, and the checkpoint folder holds it as a file
(league/NAME.npz) that `vyx run` and `vyx eval` play.

The checkpoint folder holds league.json (vyx.training.league's state) and the snapshots; `--resume`
reads them back.
"""

from __future__ import annotations

import json
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from vyx.game import BLUE, RED, Game
from vyx.players.load import load_policy
from vyx.players.rules import needs_fuel_time
from vyx.pretrained.network_file import Network, new_meta, read_file, write_file
from vyx.pretrained.network_policy import NetworkPolicy
from vyx.training.actor import actor_network
from vyx.training.held_out import learner_module
from vyx.training.league import FIXED, OTHER, SIDES, League
from vyx.training.league_runner import AGENT, LEAGUE

LEAGUE_FILE = "league.json"
SNAPSHOT_DIR = "league"


class LeagueDriver:
    """The league of one run: its state, the snapshots' networks, and what plays them."""

    def __init__(self, league: League, snapshots: Mapping[str, Network],
                 settings: Mapping[str, Any], options: Mapping[str, Any],
                 scale: np.ndarray | None) -> None:
        self.league = league
        self.snapshots = dict(snapshots)
        self.settings, self.options, self.scale = dict(settings), dict(options), scale
        params = Game(self.settings).params
        self._caps = {side: float(params[f"dv_max_per_step_{side}"]) for side in SIDES}
        self._players: dict[str, NetworkPolicy] = {}  # each snapshot's, built once

    @classmethod
    def new(cls, fixed: Mapping[str, Sequence[str]], settings: Mapping[str, Any],
            options: Mapping[str, Any], scale: np.ndarray | None,
            **league_options: Any) -> LeagueDriver:
        return cls(League.new(fixed, **league_options), {}, settings, options, scale)

    @classmethod
    def load(cls, folder: Path, settings: Mapping[str, Any], options: Mapping[str, Any],
             scale: np.ndarray | None) -> LeagueDriver:
        """The league saved in the checkpoint `folder`, checked whole before any training
        starts: league.json by its schema, every fixed member's policy loaded, every
        snapshot's file read. Raises ValueError naming the file and the field."""
        from vyx.files.json_limits import FileFormatError
        from vyx.files.schemas import read_league
        from vyx.game import BLUE, RED, Game
        from vyx.players.load import PolicyError, load_policy
        from vyx.pretrained.network_file import FormatError

        path = folder / LEAGUE_FILE
        try:
            league = League.from_json(read_league(path))
        except FileNotFoundError:
            raise ValueError(f"{folder} holds no league ({LEAGUE_FILE} is missing)") from None
        except FileFormatError as e:
            raise ValueError(str(e)) from None
        except ValueError as e:
            raise ValueError(f"{path}: {e}") from None
        snapshots = {}
        game = Game(dict(settings))
        for side in SIDES:
            for k, member in enumerate(league.pool(side)):
                field = f"{path}: members.{side}[{k}].policy"
                if member.kind == "fixed":
                    try:
                        load_policy(member.policy, game, RED if side == "red" else BLUE)
                    except PolicyError as e:
                        raise ValueError(f"{field} is {member.policy!r}: {e}") from None
                elif member.kind == "snapshot":
                    try:
                        network, _ = read_file(folder / SNAPSHOT_DIR / f"{member.name}.npz")
                    except FormatError as e:
                        raise ValueError(f"{field}: {e}") from None
                    snapshots[member.name] = network
        return cls(league, snapshots, settings, options, scale)

    def _meta(self, name: str, side: str, iteration: int | None) -> dict[str, Any]:
        return new_meta(name, side, f"the {side} learner of a league after iteration "
                        f"{iteration}", self.settings, self.options,
                        training={"iterations": iteration})

    def _player(self, name: str, side: str, iteration: int | None) -> NetworkPolicy:
        if name not in self._players:
            self._players[name] = NetworkPolicy(self.snapshots[name],
                                                self._meta(name, side, iteration),
                                                self._caps[side])
        return self._players[name]

    def pool_for_runners(self) -> tuple[dict[str, tuple[str, Any]], dict[str, dict[str, float]]]:
        """What LeagueEnvRunner.set_league takes: the members but the live learners, each
        with its policy (a name, or a NetworkPolicy of a snapshot), and the weights."""
        members: dict[str, tuple[str, Any]] = {}
        for side in SIDES:
            for m in self.league.pool(side):
                if m.kind == "fixed":
                    members[m.name] = (side, m.policy)
                elif m.kind == "snapshot":
                    members[m.name] = (side, self._player(m.name, side, m.iteration))
        return members, {side: self.league.weights(side) for side in SIDES}

    def push(self, algo: Any) -> None:
        """Sends the pool and its weights to every env runner."""
        members, weights = self.pool_for_runners()
        algo.env_runner_group.foreach_env_runner(
            lambda runner: runner.set_league(members, weights), local_env_runner=True)

    def after_iteration(self, algo: Any, result: Mapping[str, Any], iteration: int
                        ) -> dict[str, Any]:
        """Takes an iteration's games, freezes the learners that are due, sends the pool
        on; returns the record's league fields."""
        games = _games(result.get("env_runners", {}).get(LEAGUE, {}))
        self.league.record(games)
        added = []
        for side in SIDES:
            if self.league.snapshot_due(side, iteration):
                added.append(self._freeze(algo, side, iteration))
        kept = {m.name for side in SIDES for m in self.league.pool(side)}
        self.snapshots = {k: v for k, v in self.snapshots.items() if k in kept}
        self._players = {k: v for k, v in self._players.items() if k in kept}
        self.push(algo)
        return {"league": {m["name"]: [round(m["weight"], 4), round(m["rating"], 1),
                                       round(m["win_rate"], 3)]
                           for m in self.league.table()},
                "league_games": [list(g) for g in games], "snapshots": added}

    def _freeze(self, algo: Any, side: str, iteration: int) -> str:
        network = actor_network(learner_module(algo, AGENT[side]), self.scale)
        member = self.league.add_snapshot(side, iteration, "")
        member.policy = f"{SNAPSHOT_DIR}/{member.name}.npz"
        self.snapshots[member.name] = network
        return member.name

    def write(self, folder: Path) -> None:
        """league.json and the snapshots, into the checkpoint `folder` being written."""
        (folder / LEAGUE_FILE).write_text(json.dumps(self.league.to_json(), indent=1) + "\n")
        snapshots = folder / SNAPSHOT_DIR
        snapshots.mkdir(exist_ok=True)
        for side in SIDES:
            for m in self.league.pool(side):
                if m.kind == "snapshot":
                    write_file(snapshots / f"{m.name}.npz", self.snapshots[m.name],
                               self._meta(m.name, side, m.iteration))

    def line(self) -> str:
        """The league in a few words for the progress line: each learner's rating and the
        size of each pool."""
        parts = []
        for side in SIDES:
            live = self.league.member(side)
            frozen = sum(m.kind == "snapshot" for m in self.league.pool(side))
            parts.append(f"{side} {live.rating:.0f} ({frozen} snapshots)")
        return "elo " + ", ".join(parts)


def _games(tree: Mapping[str, Any]) -> list[tuple[str, str, int, float]]:
    """(learner side, opponent, games, wins) from the LEAGUE metrics of an iteration;
    pairs that played no game in it (reported as NaN) are left out."""
    out = []
    for side, opponents in (tree or {}).items():
        if side not in SIDES or not isinstance(opponents, Mapping):
            continue
        for opponent, counts in opponents.items():
            try:
                games, wins = float(counts.get("games")), float(counts.get("wins", 0))
            except (TypeError, ValueError, AttributeError):
                continue
            if np.isfinite(games) and games > 0 and np.isfinite(wins):
                out.append((side, opponent, int(games), float(wins)))
    return out


def fixed_members(red: Sequence[str] | None, blue: Sequence[str] | None,
                  observe_fuel_time: bool) -> dict[str, list[str]]:
    """The fixed policies of each pool: those given, or FIXED's that can play the run's
    game (a policy trained with fuel and clock observed needs observe_fuel_time)."""
    chosen = {"red": list(red) if red is not None else None,
              "blue": list(blue) if blue is not None else None}
    out = {}
    game = Game()
    for side in SIDES:
        names = chosen[side] if chosen[side] is not None else list(FIXED[side])
        playable = []
        for name in names:
            policy = load_policy(name, game, RED if side == "red" else BLUE)
            if needs_fuel_time(policy, RED if side == "red" else BLUE) and not observe_fuel_time:
                if chosen[side] is not None:
                    raise ValueError(f"--league-{side} {name} plays with fuel and clock "
                                     "observed: add --observe-fuel-time")
                continue
            playable.append(name)
        out[side] = playable
    return out


__all__ = ["FIXED", "LEAGUE_FILE", "LeagueDriver", "OTHER", "SNAPSHOT_DIR", "fixed_members"]
