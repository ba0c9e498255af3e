"""A run's progress: one record per iteration, its one-line form, the summary at the end,
and where an iteration's time went."""

from __future__ import annotations

import math
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from vyx.runs.folder import BEST_FILE
from vyx.training.held_out import NOT_EVALUATED
from vyx.training.names import CAPTURES, EPISODES, NODE_STEPS, RETURNS


def _fmt(value: float | None, fmt: str, unit: str = "") -> str:
    return "-" if value is None or not math.isfinite(value) else f"{value:{fmt}}{unit}"


class Stopwatch:
    """Times an algorithm's learner updates. RLlib's own timers are exponential averages
    over iterations, which do not say where one iteration's time went."""

    def __init__(self, algo: Any) -> None:
        self.seconds = 0.0
        update = algo.learner_group.update

        def timed(*args: Any, **kwargs: Any) -> Any:
            started = time.perf_counter()
            try:
                return update(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - started

        algo.learner_group.update = timed

    def lap(self) -> float:
        seconds, self.seconds = self.seconds, 0.0
        return seconds


def _summed(runners: dict[str, Any], key: str) -> float:
    """An iteration's sum of a metric; 0 when nothing was logged in it (RLlib then reports
    NaN for a metric that was logged before, as when no episode ended)."""
    value = runners.get(key)
    try:
        value = float(value)
    except (TypeError, ValueError):
        return 0.0
    return value if math.isfinite(value) else 0.0


class Progress:
    """The per-iteration record and its one-line form."""

    def __init__(self, records: Sequence[dict[str, Any]] = ()) -> None:
        """records: those of the run this one continues; its wall time goes on from theirs."""
        self.records: list[dict[str, Any]] = list(records)
        self.started = time.perf_counter() - (self.records[-1]["wall_s"] if self.records else 0.0)

    @property
    def iterations(self) -> int:
        return self.records[-1]["iteration"] if self.records else 0

    @property
    def env_steps(self) -> int:
        return self.records[-1]["env_steps"] if self.records else 0

    def add(self, result: dict[str, Any], learning: float) -> dict[str, Any]:
        """learning: seconds the learner's update took in this iteration. The held-out
        fields are null until `evaluated` fills them."""
        runners = result.get("env_runners", {})
        by_node = runners.get(NODE_STEPS, {})
        episodes = int(_summed(runners, EPISODES))
        previous = self.env_steps
        steps = previous + int(_summed(runners, "num_env_steps_sampled"))
        seconds = float(result.get("time_this_iter_s", 0.0))
        # The rest of a PPO iteration is sampling (and a weight broadcast, which is small).
        sampling = max(seconds - learning, 0.0)
        record = {
            "iteration": self.iterations + 1,
            "env_steps": steps,
            "wall_s": time.perf_counter() - self.started,
            "iteration_s": seconds,
            "sampling_s": sampling,
            "learning_s": learning,
            "steps_per_s": (steps - previous) / seconds if seconds > 0 else None,
            "sampling_steps_per_s": (steps - previous) / sampling if sampling > 0 else None,
            "episodes": episodes,
            "captures": int(_summed(runners, CAPTURES)),
            "mean_return": _summed(runners, RETURNS) / episodes if episodes else None,
            "capture_rate": int(_summed(runners, CAPTURES)) / episodes if episodes else None,
            "steps_by_node": {node: int(_summed(by_node, node)) for node in by_node
                              if _summed(by_node, node) > 0},
            **NOT_EVALUATED,
        }
        self.records.append(record)
        return record

    def evaluated(self, record: dict[str, Any], evaluation: dict[str, Any]) -> None:
        """The held-out evaluation after the iteration of `record`, its time in eval_s (and
        in wall_s, not in iteration_s)."""
        record.update(evaluation)
        record["wall_s"] = time.perf_counter() - self.started

    @staticmethod
    def line(r: dict[str, Any]) -> str:
        rate, held_out = r["capture_rate"], r["eval_capture_rate"]
        return (f"iter {r['iteration']:>4}  env steps {r['env_steps']:>10,}  "
                f"{_fmt(r['steps_per_s'], ',.0f'):>7} steps/s "
                f"(sampling {_fmt(r['sampling_steps_per_s'], ',.0f')})  "
                f"return {_fmt(r['mean_return'], '.2f'):>8}  "
                f"capture {_fmt(None if rate is None else 100 * rate, '5.1f', ' %')} "
                f"of {r['episodes']} episodes  "
                + ("" if held_out is None else f"held-out {100 * held_out:5.1f} %"
                   + ("* " if r.get("eval_best") else "  ") + " ")
                + f"[{r['wall_s']:.0f} s]")


def summary(records: list[dict[str, Any]], out: Path, interrupted: bool,
             best: Any = None) -> str:
    if not records:
        return f"no iteration finished; checkpoint of the untrained policy saved to {out}"
    last = records[-1]
    wall = last["wall_s"]
    iteration = sum(r["iteration_s"] for r in records)
    sampling = sum(r["sampling_s"] for r in records)
    learning = sum(r["learning_s"] for r in records)
    recent = records[-5:]
    episodes = sum(r["episodes"] for r in recent)
    captures = sum(r["captures"] for r in recent)
    evaluated = [r for r in records if r["eval_capture_rate"] is not None]
    held_out = evaluated[-1] if evaluated else None
    evaluating = sum(r["eval_s"] for r in records)
    rows = [
        ("iterations", f"{len(records)}" + (" (interrupted)" if interrupted else "")),
        ("env steps", f"{last['env_steps']:,}"),
        ("wall time", f"{wall:.0f} s"),
        ("env steps per second", f"{last['env_steps'] / iteration:,.0f} whole iterations, "
                                 f"{last['env_steps'] / sampling:,.0f} sampling"
         if iteration > 0 and sampling > 0 else "-"),
        ("time in sampling", f"{100 * sampling / iteration:.0f} % (env runners stepping "
                             "environments and inferring actions)" if iteration > 0 else "-"),
        ("time in learning", f"{100 * learning / iteration:.0f} % (PPO updates)"
         if iteration > 0 else "-"),
        ("capture rate, last 5 iter.", f"{100 * captures / episodes:.1f} % of {episodes} "
                                       "episodes" if episodes else "-"),
        ("held-out capture rate", "-" if held_out is None else
         f"{100 * held_out['eval_capture_rate']:.1f} % of {held_out['eval_episodes']} episodes "
         f"after iteration {held_out['iteration']} (deterministic, as `vyx eval` plays it; "
         f"mean return {held_out['eval_mean_return']:.2f})"),
        ("time in held-out eval", f"{evaluating:.0f} s" if evaluated else "-"),
        ("best held-out", "-" if best is None or best.record is None else
         f"{100 * best.record['eval_capture_rate']:.1f} % after iteration "
         f"{best.record['iteration']}: {out / BEST_FILE}"),
        ("checkpoint", str(out)),
    ]
    width = max(len(name) for name, _ in rows)
    return "\n".join(f"{name:<{width}}  {value}" for name, value in rows)


__all__ = ["Progress", "Stopwatch", "summary"]
