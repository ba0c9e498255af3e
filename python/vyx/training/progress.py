"""A run's progress: one record per iteration, its one-line form, the summary at the end,
and where an iteration's time went."""

from __future__ import annotations

import math
import time
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from vyx.evaluation.cell_stats import wilson_interval
from vyx.runs import events as ev
from vyx.runs.folder import BEST_FILE
from vyx.training.held_out import NOT_EVALUATED
from vyx.training.names import CAPTURES, EPISODES, LENGTHS, NODE_STEPS, RETURNS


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


# The progress line's sampled rate and return: the episodes that ended in the latest
# iterations, whole iterations back until at least this many (a 360-step episode spans
# several iterations, so one iteration alone often has none).
WINDOW = 100
# RLlib's learner statistics, by the name progress.json gives each.
LEARNER_STATS = {"policy_loss": "policy_loss", "value_loss": "vf_loss", "entropy": "entropy",
                 "kl": "mean_kl_loss", "explained_variance": "vf_explained_var"}
# A diagonal Gaussian over 3 components has entropy 3 (ln sigma + ln(2 pi e) / 2) with sigma
# the geometric mean of its standard deviations: the action spread, read from the entropy.
_GAUSSIAN_ENTROPY_SHIFT = 0.5 * math.log(2 * math.pi * math.e)


def _finite(value: Any) -> float | None:
    try:
        value = float(value)
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) else None


def learner_stats(result: dict[str, Any], module_id: str) -> dict[str, float | None]:
    """One module's statistics of the iteration's update, and its action spread."""
    logged = result.get("learners", {}).get(module_id, {})
    stats = {name: _finite(logged.get(key)) for name, key in LEARNER_STATS.items()}
    entropy = stats["entropy"]
    stats["action_std"] = (None if entropy is None
                           else math.exp(entropy / 3 - _GAUSSIAN_ENTROPY_SHIFT))
    return stats


def interval(successes: int, trials: int) -> tuple[float | None, float | None]:
    return wilson_interval(successes, trials) if trials else (None, None)


class Progress:
    """The per-iteration record, its one-line form and its curves."""

    def __init__(self, records: Sequence[dict[str, Any]] = (),
                 modules: Mapping[str, str] | None = None) -> None:
        """records: those of the run this one continues; its wall time goes on from theirs.
        modules: each learning side's module id, whose statistics the records carry."""
        self.records: list[dict[str, Any]] = list(records)
        self.modules = dict(modules or {})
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
        captures = int(_summed(runners, CAPTURES))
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
            "captures": captures,
            "return_sum": _summed(runners, RETURNS),
            "length_sum": _summed(runners, LENGTHS),
            "mean_return": _summed(runners, RETURNS) / episodes if episodes else None,
            "capture_rate": captures / episodes if episodes else None,
            "steps_by_node": {node: int(_summed(by_node, node)) for node in by_node
                              if _summed(by_node, node) > 0},
            "learner": {side: learner_stats(result, module)
                        for side, module in self.modules.items()},
            **NOT_EVALUATED,
        }
        record["window"] = self._window(record)
        self.records.append(record)
        return record

    def _window(self, record: dict[str, Any]) -> dict[str, Any]:
        """The sampled episodes of the latest iterations, WINDOW of them at least."""
        episodes = captures = 0
        returns = lengths = 0.0
        iterations = 0
        for r in [record, *reversed(self.records)]:
            if episodes >= WINDOW:
                break
            episodes += r["episodes"]
            captures += r["captures"]
            returns += r.get("return_sum", (r["mean_return"] or 0.0) * r["episodes"])
            lengths += r.get("length_sum", 0.0)
            iterations += 1
        low, high = interval(captures, episodes)
        return {"iterations": iterations, "episodes": episodes, "captures": captures,
                "capture_rate": captures / episodes if episodes else None,
                "low": low, "high": high,
                "mean_return": returns / episodes if episodes else None,
                "mean_length": lengths / episodes if episodes else None}

    def evaluated(self, record: dict[str, Any], evaluation: dict[str, Any]) -> None:
        """The held-out evaluation after the iteration of `record`, its time in eval_s (and
        in wall_s, not in iteration_s)."""
        record.update(evaluation)
        record["eval_low"], record["eval_high"] = interval(
            round(evaluation["eval_capture_rate"] * evaluation["eval_episodes"]),
            evaluation["eval_episodes"])
        record["wall_s"] = time.perf_counter() - self.started

    @staticmethod
    def line(r: dict[str, Any]) -> str:
        w, held_out = r["window"], r["eval_capture_rate"]
        rate = w["capture_rate"]
        return (f"iter {r['iteration']:>4}  env steps {r['env_steps']:>10,}  "
                f"{_fmt(r['steps_per_s'], ',.0f'):>7} steps/s "
                f"(sampling {_fmt(r['sampling_steps_per_s'], ',.0f')})  "
                f"return {_fmt(w['mean_return'], '.2f'):>8}  "
                f"capture {_fmt(None if rate is None else 100 * rate, '5.1f', ' %')}"
                + _band(w["low"], w["high"]) + f" of last {w['episodes']} episodes  "
                + ("" if held_out is None else f"held-out {100 * held_out:5.1f} %"
                   + _band(r["eval_low"], r["eval_high"])
                   + ("* " if r.get("eval_best") else "  ") + " ")
                + (f"rung {r['curriculum_rung']} {r['curriculum_scenario']}  "
                   if "curriculum_scenario" in r else "")
                + f"[{r['wall_s']:.0f} s]")

    @staticmethod
    def scalars(r: dict[str, Any]) -> dict[str, float | None]:
        """The record's curves, by event tag (vyx.runs.events)."""
        w = r["window"]
        values: dict[str, float | None] = {
            ev.TIME_ENV_STEPS: r["env_steps"], ev.TIME_SECONDS: r["wall_s"],
            ev.SAMPLED_RATE: w["capture_rate"], ev.SAMPLED_LOW: w["low"],
            ev.SAMPLED_HIGH: w["high"], ev.SAMPLED_RETURN: w["mean_return"],
            ev.SAMPLED_LENGTH: w["mean_length"], ev.STEPS_PER_S: r["steps_per_s"]}
        if r["eval_capture_rate"] is not None:
            values.update({ev.HELD_OUT_RATE: r["eval_capture_rate"],
                           ev.HELD_OUT_LOW: r["eval_low"], ev.HELD_OUT_HIGH: r["eval_high"]})
        for n, (side, stats) in enumerate(sorted(r.get("learner", {}).items())):
            # The first side's under the learner tags, another's (self-play's blue) apart.
            prefix = "learner/" if n == 0 else f"learner_{side}/"
            values.update({prefix + name: value for name, value in stats.items()})
        for key, value in r.items():
            if key.startswith(("curriculum_", "league_")) and isinstance(value, (int, float)):
                values[key.replace("_", "/", 1)] = value
        return values


def _band(low: float | None, high: float | None) -> str:
    return "" if low is None else f" [{100 * low:.0f}-{100 * high:.0f}]"


def summary(records: list[dict[str, Any]], out: Path, interrupted: bool,
             best: Any = None) -> str:
    if not records:
        return f"no iteration finished; checkpoint of the untrained policy saved to {out}"
    last = records[-1]
    wall = last["wall_s"]
    iteration = sum(r["iteration_s"] for r in records)
    sampling = sum(r["sampling_s"] for r in records)
    learning = sum(r["learning_s"] for r in records)
    window = last.get("window", {})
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
        ("sampled capture rate", f"{100 * window['capture_rate']:.1f} %"
         f"{_band(window['low'], window['high'])} of the last {window['episodes']} episodes"
         if window.get("episodes") else "-"),
        ("held-out capture rate", "-" if held_out is None else
         f"{100 * held_out['eval_capture_rate']:.1f} %"
         f"{_band(held_out.get('eval_low'), held_out.get('eval_high'))} of "
         f"{held_out['eval_episodes']} episodes "
         f"after iteration {held_out['iteration']} (deterministic, as `vyx eval` plays it; "
         f"mean return {held_out['eval_mean_return']:.2f})"),
        ("time in held-out eval", f"{evaluating:.0f} s" if evaluated else "-"),
        *([("curriculum", f"rung {last['curriculum_rung']}, {last['curriculum_scenario']}")]
          if "curriculum_scenario" in last else []),
        ("best held-out", "-" if best is None or best.record is None else
         f"{100 * best.record['eval_capture_rate']:.1f} % after iteration "
         f"{best.record['iteration']}"
         + (f" on {best.record['curriculum_scenario']}"
            if "curriculum_scenario" in best.record else "") + f": {out / BEST_FILE}"),
        ("checkpoint", str(out)),
    ]
    width = max(len(name) for name, _ in rows)
    return "\n".join(f"{name:<{width}}  {value}" for name, value in rows)


__all__ = ["LEARNER_STATS", "Progress", "Stopwatch", "WINDOW", "learner_stats", "summary"]
