"""The learner's policy at its best held-out evaluation during `vyx train`.

PPO's held-out capture rate need not rise to the end: against a passive blue it peaks and
then may fall back a few points as red trades sure captures for faster ones. So after each
held-out evaluation that beats every earlier one, the learner's actor is kept as an
exported policy, and the checkpoint folder gets it as best.npz (vyx.pretrained's format),
which `vyx run` and `vyx eval` play like any exported policy. Best means the highest
capture rate for a red learner and the lowest for a blue one, the learner's mean return
breaking ties.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from vyx.pretrained.network_file import new_meta, write_file
from vyx.runs.folder import BEST_FILE
from vyx.training.actor import actor_network
from vyx.training.held_out import learner_module


class BestPolicy:
    """side: the learning side; module_id: its RLlib module; scale: the observation scale
    the module sees its rows divided by (None for raw observations)."""

    def __init__(self, side: str, module_id: str, scale: np.ndarray | None,
                 info: dict[str, Any]) -> None:
        self.side, self.module_id, self.scale, self.info = side, module_id, scale, info
        self.network: Any = None
        self.record: dict[str, Any] | None = None
        self._score: tuple[float, ...] | None = None

    def offer(self, algo: Any, record: dict[str, Any]) -> bool:
        """Keeps the learner's actor if the record's held-out evaluation is the best yet."""
        rate = record["eval_capture_rate"]
        if rate is None:
            return False
        # A curriculum's learner is better on a higher rung, whatever its rate there.
        score = (record.get("curriculum_rung", 0), rate if self.side == "red" else -rate,
                 record["eval_mean_return"])
        if self._score is not None and score <= self._score:
            return False
        self._score, self.record = score, dict(record)
        self.network = actor_network(learner_module(algo, self.module_id), self.scale)
        return True

    def write(self, folder: Path) -> None:
        """best.npz into the checkpoint `folder` being written (nothing before a held-out
        evaluation)."""
        if self.network is None or self.record is None:
            return
        r = self.record
        player = {side: "(this policy)" if side == self.side else self.info.get("opponent")
                  for side in ("red", "blue")}
        meta = new_meta(
            "best", self.side, f"the {self.side} learner at its best held-out evaluation, "
            f"after iteration {r['iteration']}", self.info["settings"],
            self.info["env_options"], scenario=self.info.get("scenario"),
            training={"env_steps": r["env_steps"], "iterations": r["iteration"],
                      "wall_minutes": round(r["wall_s"] / 60.0, 2)},
            results=[{**player, "episodes": r["eval_episodes"],
                      "capture_rate": r["eval_capture_rate"],
                      "mean_return": r["eval_mean_return"]}])
        write_file(folder / BEST_FILE, self.network, meta)


__all__ = ["BEST_FILE", "BestPolicy"]
