"""`python -m vyx plot RUN [RUN ...]`: training runs side by side in one PNG.

The top row draws each run's held-out capture rate with its 95 % interval as a band (and the
sampled rate, dotted) against env steps and against the run's wall time; below, one panel
per other curve any run has (learner statistics, speed, curriculum, league), against env
steps. Each run is labelled by its own record (vyx.json): what learned, against what, in
which scenario, from which seed, and the command that made it. Curves come from the run's
event files (vyx.runs.events), or from progress.json for a run that has none.
"""

from __future__ import annotations

import argparse
import math
import sys
import textwrap
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from vyx.evaluation.cell_stats import wilson_interval
from vyx.files.json_limits import FileFormatError, read_json
from vyx.runs import events as ev
from vyx.runs.folder import CHECKPOINT_INFO as RECORD
from vyx.runs.folder import PROGRESS
from vyx.runs.provenance import RECORD_KEY

PROG = "vyx plot"
DEFAULT_OUT = Path("curves.png")
_MAX_JSON_BYTES = 64 << 20
# Other curves drawn at most, beyond these; a league may write many.
MAX_EXTRA_PANELS = 12

# The panels under the rates, in this order when present: tag, title.
PANELS = [
    (ev.SAMPLED_RETURN, "sampled return"),
    (ev.SAMPLED_LENGTH, "episode length (steps)"),
    (ev.POLICY_LOSS, "policy loss"),
    (ev.VALUE_LOSS, "value loss"),
    (ev.ENTROPY, "entropy"),
    (ev.KL, "KL divergence"),
    (ev.ACTION_STD, "action spread (std)"),
    (ev.EXPLAINED_VARIANCE, "explained variance"),
    (ev.STEPS_PER_S, "env steps per second"),
    (ev.CURRICULUM_RUNG, "curriculum rung"),
]
# Tags the rate panels and the x axes use, drawn in no panel of their own.
_RATES = {ev.HELD_OUT_RATE, ev.HELD_OUT_LOW, ev.HELD_OUT_HIGH,
          ev.SAMPLED_RATE, ev.SAMPLED_LOW, ev.SAMPLED_HIGH}
_AXES = {ev.TIME_ENV_STEPS, ev.TIME_SECONDS, ev.ENV_STEPS}


class PlotError(Exception):
    """What stops the plot, in one line; status 2 for what the user gave, 1 otherwise."""

    def __init__(self, message: str, status: int = 2) -> None:
        super().__init__(message)
        self.status = status


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("runs", nargs="+", type=Path, metavar="RUN",
                        help="folders of `vyx train` runs")
    parser.add_argument("-o", "--out", type=Path, default=DEFAULT_OUT,
                        help=f"the picture to write (default {DEFAULT_OUT}); its suffix "
                             "gives the format")


def add_parser(commands: Any) -> None:
    plot = commands.add_parser(
        "plot", help="draw training runs side by side into a picture",
        description="Draw `vyx train` runs side by side: the held-out capture rate with its "
                    "95 % interval against env steps and wall time, and the learner's "
                    "statistics, each run labelled by its own record.")
    add_arguments(plot)
    plot.set_defaults(func=run)


def run(args: argparse.Namespace) -> int:
    try:
        _figure_module()
        _check_out(args.out)
        runs = [load_run(folder) for folder in args.runs]
        fig = draw(runs)
        try:
            args.out.parent.mkdir(parents=True, exist_ok=True)
            fig.savefig(args.out)
        except OSError as e:
            raise PlotError(f"cannot write {args.out}: {e.strerror or e}", 1) from None
    except PlotError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return e.status
    print(f"{PROG}: {len(runs)} run{'s' if len(runs) > 1 else ''} drawn in {args.out}")
    return 0


# -- reading a run -----------------------------------------------------------------

def _read_json(path: Path) -> Any:
    """A JSON file of the run, bounded in size and depth (vyx.files.json_limits); its
    fields are read leniently, as curves to draw."""
    try:
        return read_json(path, _MAX_JSON_BYTES)
    except FileNotFoundError:
        raise PlotError(f"cannot read {path}: no such file") from None
    except FileFormatError as e:
        raise PlotError(str(e)) from None


def _number(value: Any) -> float | None:
    if isinstance(value, bool) or not isinstance(value, int | float):
        return None
    return float(value)


def curves_from_progress(records: Sequence[Any]) -> ev.Curves:
    """The curves of progress.json's records, for a run without event files: the step is
    the record's iteration; keys named like tags (group/name) are taken as they are."""
    curves: ev.Curves = {}

    def put(tag: str, step: int, value: Any) -> None:
        number = _number(value)
        if number is not None:
            curves.setdefault(tag, []).append((step, math.nan, number))

    def rate(prefix: str, step: int, value: Any, trials: Any) -> None:
        put(f"{prefix}/rate", step, value)
        rate_, n = _number(value), _number(trials)
        if rate_ is not None and n is not None and n >= 1 and math.isfinite(rate_ * n):
            low, high = wilson_interval(min(max(round(rate_ * n), 0), int(n)), int(n))
            put(f"{prefix}/low", step, low)
            put(f"{prefix}/high", step, high)

    for index, r in enumerate(records):
        if not isinstance(r, Mapping):
            continue
        step = r.get("iteration")
        step = step if isinstance(step, int) and not isinstance(step, bool) else index + 1
        put(ev.TIME_ENV_STEPS, step, r.get("env_steps"))
        put(ev.TIME_SECONDS, step, r.get("wall_s"))
        put(ev.SAMPLED_RETURN, step, r.get("mean_return"))
        put(ev.STEPS_PER_S, step, r.get("steps_per_s"))
        rate("sampled", step, r.get("capture_rate"), r.get("episodes"))
        rate("held_out", step, r.get("eval_capture_rate"), r.get("eval_episodes"))
        for key, value in r.items():
            if "/" in key:
                put(key, step, value)
    return curves


def _label(folder: Path, record: Any) -> str:
    """The run's name and what its record says it is: a line, then its command."""
    if not isinstance(record, Mapping):
        return str(folder)
    learner = record.get("learner")
    parts = [f"{learner} learns" if learner in ("red", "blue")
             else "both learn" if learner == "both" else None]
    for key, text in (("opponent", "against {}"), ("scenario", "scenario {}"),
                      ("seed", "seed {}"), ("init_from", "from {}")):
        value = record.get(key)
        if value not in (None, "", []):
            parts.append(text.format(" and ".join(map(str, value))
                                     if isinstance(value, list) else value))
    line = f"{folder}: " + ", ".join(p for p in parts if p) if any(parts) else str(folder)
    origin = record.get(RECORD_KEY)
    command = origin.get("command_line") if isinstance(origin, Mapping) else None
    if isinstance(command, str) and command:
        line += "\n" + "\n".join(textwrap.wrap(command, 110, subsequent_indent="    "))
    return line


def load_run(folder: Path) -> tuple[str, ev.Curves]:
    """The run's label and curves; PlotError for a folder that is missing or holds none."""
    if not folder.is_dir():
        raise PlotError(f"{folder} is not a run folder (no such folder)"
                        if not folder.exists() else f"{folder} is not a run folder")
    try:
        curves = ev.read_scalars(folder)
    except OSError as e:
        raise PlotError(f"cannot read the event files of {folder}: {e.strerror or e}") from None
    if not set(curves) - _AXES and (folder / PROGRESS).is_file():
        records = _read_json(folder / PROGRESS)
        if isinstance(records, list):
            curves = curves_from_progress(records)
    if not set(curves) - _AXES:
        raise PlotError(f"{folder} holds no curves (no event files with values, nor "
                        f"records in {PROGRESS})")
    try:  # the record only labels the curves: without it the folder's name does
        record = _read_json(folder / RECORD) if (folder / RECORD).is_file() else None
    except PlotError:
        record = None
    return _label(folder, record), curves


# -- drawing -------------------------------------------------------------------------

def _figure_module() -> tuple[Any, Any]:
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise PlotError("plotting needs matplotlib: pip install matplotlib") from None
    return Figure, FigureCanvasAgg


def _check_out(out: Path) -> None:
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    formats = FigureCanvasAgg.get_supported_filetypes()
    suffix = out.suffix[1:].lower()
    if out.is_dir():
        raise PlotError(f"-o {out} is a folder; name a file, e.g. {out / DEFAULT_OUT}")
    if suffix not in formats:
        raise PlotError(f"-o {out} has {'.' + suffix if suffix else 'no suffix'}; use one "
                        f"of {', '.join('.' + f for f in sorted(formats))}")


def _by_step(curves: ev.Curves, *tags: str) -> dict[int, float]:
    """step to value of the first of `tags` the run has."""
    for tag in tags:
        if tag in curves:
            return {step: value for step, _, value in curves[tag]}
    return {}


class _Run:
    """A run's curves against its env steps and its seconds."""

    def __init__(self, label: str, curves: ev.Curves) -> None:
        self.label, self.curves = label, curves
        self.steps = _by_step(curves, ev.TIME_ENV_STEPS, ev.ENV_STEPS)
        self.seconds = _by_step(curves, ev.TIME_SECONDS)
        if not self.seconds:  # the events' own clock, from the run's first event
            first: dict[int, float] = {}
            for points in curves.values():
                for step, wall_time, _ in points:
                    if math.isfinite(wall_time):
                        first[step] = min(first.get(step, math.inf), wall_time)
            start = min(first.values(), default=0.0)
            self.seconds = {step: t - start for step, t in first.items()}

    def xy(self, tag: str, x: Mapping[int, float] | None) -> tuple[list[float], list[float]]:
        """The tag's points against x (step to x), or against the iteration when x is None;
        points without an x are left out, infinities drawn as gaps."""
        points = sorted((step if x is None else x[step], value)
                        for step, _, value in self.curves.get(tag, [])
                        if x is None or step in x)
        return ([p[0] for p in points],
                [v if math.isfinite(v) else math.nan for _, v in points])


def draw(runs: Sequence[tuple[str, ev.Curves]]) -> Any:
    """The matplotlib Figure of the runs (label, curves)."""
    Figure, FigureCanvasAgg = _figure_module()
    drawn = [_Run(label, curves) for label, curves in runs]
    present = set().union(*(r.curves for r in drawn))
    panels = [(tag, title) for tag, title in PANELS if tag in present]
    named = {tag for tag, _ in PANELS} | _RATES | _AXES
    extra = sorted(present - named)
    if len(extra) > MAX_EXTRA_PANELS:
        print(f"{PROG}: {len(extra) - MAX_EXTRA_PANELS} more curves not drawn: "
              + ", ".join(extra[MAX_EXTRA_PANELS:]), file=sys.stderr)
    panels += [(tag, tag) for tag in extra[:MAX_EXTRA_PANELS]]
    rates = bool(present & _RATES)

    columns = 3
    rows = int(rates) + math.ceil(len(panels) / columns)
    fig = Figure(figsize=(15, 3.4 * rows + 1.2 + 0.45 * len(drawn)), layout="constrained")
    FigureCanvasAgg(fig)
    grid = fig.add_gridspec(rows, 2 * columns)
    colours = [f"C{k % 10}" for k in range(len(drawn))]
    by_steps = all(r.steps for r in drawn)
    steps_label = "env steps" if by_steps else "iteration"

    if rates:
        for col, (axis, label) in enumerate([("steps", steps_label),
                                             ("seconds", "wall time (s)")]):
            ax = fig.add_subplot(grid[0, 3 * col:3 * col + 3])
            for run_, colour in zip(drawn, colours, strict=True):
                x = (run_.steps if by_steps else None) if axis == "steps" else run_.seconds
                _rate(ax, run_, x, colour)
            ax.set_xlabel(label)
            ax.set_ylabel("capture rate")
            ax.set_ylim(-0.02, 1.02)
            ax.set_title(f"held-out rate (95 % band), sampled dotted, against {label}",
                         fontsize="medium")
            ax.grid(True, linewidth=0.3)
    for k, (tag, title) in enumerate(panels):
        row, col = int(rates) + k // columns, k % columns
        ax = fig.add_subplot(grid[row, 2 * col:2 * col + 2])
        for run_, colour in zip(drawn, colours, strict=True):
            xs, ys = run_.xy(tag, run_.steps if by_steps else None)
            if xs:
                ax.plot(xs, ys, color=colour, linewidth=1.2)
        ax.set_title(title, fontsize="medium")
        ax.set_xlabel(steps_label)
        ax.grid(True, linewidth=0.3)

    from matplotlib.lines import Line2D

    handles = [Line2D([], [], color=c, linewidth=2) for c in colours]
    fig.legend(handles, [r.label for r in drawn], loc="outside lower center", ncols=1,
               fontsize="small", frameon=False)
    return fig


def _rate(ax: Any, run_: _Run, x: Mapping[int, float] | None, colour: str) -> None:
    xs, ys = run_.xy(ev.HELD_OUT_RATE, x)
    if xs:
        ax.plot(xs, ys, color=colour, linewidth=1.5, marker="." if len(xs) < 30 else None)
        low, high = run_.xy(ev.HELD_OUT_LOW, x), run_.xy(ev.HELD_OUT_HIGH, x)
        if low[0] and low[0] == high[0]:
            ax.fill_between(low[0], low[1], high[1], color=colour, alpha=0.2, linewidth=0)
    xs, ys = run_.xy(ev.SAMPLED_RATE, x)
    if xs:
        ax.plot(xs, ys, color=colour, linewidth=0.8, linestyle=":", alpha=0.8)


__all__ = ["DEFAULT_OUT", "MAX_EXTRA_PANELS", "PANELS", "PlotError", "add_arguments",
           "curves_from_progress", "draw", "load_run", "run"]
