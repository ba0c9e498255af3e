"""Held-out evaluation during `vyx train`: the learner's current modules played
deterministically (the mean of each Gaussian, as vyx.players.load.CheckpointPolicy plays a
saved checkpoint) on the validation seeds from vyx.arguments.VALIDATION_SEED, in the game the
run trains in, all episodes in one batch with one forward pass per step.

The result is what `vyx eval --seed 2000000000` gives for the checkpoint saved at that
iteration, against the run's opponent (self-play: red's module against blue's) under the
run's scenario, settings and options: the same game and the same actions up to float
rounding (a forward pass over many rows may round differently from one over a row). The
test seeds that `vyx eval` plays by default stay untouched by training.
"""

from __future__ import annotations

import time
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from vyx.arguments import VALIDATION_SEED
from vyx.env_options import GAME_OPTIONS
from vyx.evaluation.episodes import play_episodes
from vyx.evaluation.matchup import Matchup
from vyx.game import BLUE, RED
from vyx.players.load import CheckpointPolicy
from vyx.players.rules import hidden_sides, trained_options

_AGENTS = {"red": RED, "blue": BLUE}
# What labels a learned side in the matchup (and in a message about its actions).
LEARNER_LABEL = "(the learner)"


@dataclass(frozen=True)
class TrainEval:
    """How a run is evaluated. modules: side ("red", "blue") to the module id of each
    learned side; opponent: the other side's policy name (None in self-play); settings and
    options: the run's game, as vyx.json records it."""

    modules: Mapping[str, str]
    opponent: str | None
    scenario: str | None
    settings: Mapping[str, Any]
    options: Mapping[str, Any]
    episodes: int
    first_seed: int = VALIDATION_SEED
    # What the learner's rows are divided by, where it is not this game's own scale (a
    # curriculum's learner sees every rung at its top rung's).
    observation_scale: Any = None

    def matchup(self) -> Matchup:
        """The game the evaluation plays: the run's settings and game options; a trained
        opponent that learned without observe_fuel_time sees elements 10-11 as zeros, as
        `vyx eval` shows them to it."""
        names = {side: LEARNER_LABEL if side in self.modules else self.opponent
                 for side in _AGENTS}
        options = {key: self.options[key] for key in GAME_OPTIONS}
        recorded = {_AGENTS[side]: None if side in self.modules
                    else trained_options(names[side], _AGENTS[side]) for side in _AGENTS}
        hide = hidden_sides(options["observe_fuel_time"], recorded)
        # random_seed seeded the training, not the game: `vyx eval` leaves it out too.
        settings = {key: value for key, value in self.settings.items() if key != "random_seed"}
        return Matchup(names["red"], names["blue"], self.scenario, settings, {}, options, {},
                       hide)

    def run(self, algo: Any) -> dict[str, Any]:
        """The record fields: eval_episodes, eval_capture_rate, eval_mean_return (the
        learner's: red's in self-play, minus red's for a blue learner), eval_s."""
        started = time.perf_counter()
        matchup = self.matchup()
        game = matchup.game()
        players = {_AGENTS[side]: CheckpointPolicy.of_module(
            learner_module(algo, module_id), game, _AGENTS[side], dict(self.options))
            for side, module_id in self.modules.items()}
        if self.observation_scale is not None:
            for player in players.values():
                if player.scale is not None:
                    player.scale = np.asarray(self.observation_scale)
        episodes = play_episodes(matchup, self.first_seed, self.episodes, players)
        returns = -episodes.red_return if set(self.modules) == {"blue"} else episodes.red_return
        return {"eval_episodes": self.episodes,
                "eval_capture_rate": float(np.mean(episodes.captured)),
                "eval_mean_return": float(np.mean(returns)),
                "eval_s": time.perf_counter() - started}


def learner_module(algo: Any, module_id: str) -> Any:
    """The learner's module `module_id` as it stands: the one a checkpoint saves."""
    results = algo.learner_group.foreach_learner(lambda learner: learner.module[module_id])
    return next(iter(results)).get()


NOT_EVALUATED = {"eval_episodes": None, "eval_capture_rate": None, "eval_mean_return": None,
                 "eval_s": 0.0}

__all__ = ["LEARNER_LABEL", "NOT_EVALUATED", "TrainEval", "learner_module"]
