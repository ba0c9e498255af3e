"""Pictures of relative trajectories: red's position in blue's LVLH frame, with the capture
sphere around blue at the origin. trajectory_figure draws many finished episodes at once;
EpisodeFrame draws one episode as it stands at one moment (the frames of render_rgb and of
vyx.evaluation.video). Needs matplotlib (the "plot" extra); pyplot is not used, so nothing
here opens a window or depends on a display.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

_NEEDS = ("plotting needs matplotlib: pip install matplotlib "
          "(or, in a checkout of vyx, pip install \".[plot]\")")
# Out-of-plane excursions below this (km) are not worth a second panel.
_PLANAR = 1e-6


def _matplotlib() -> tuple[Any, Any]:
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as e:
        raise ImportError(_NEEDS) from e
    return Figure, FigureCanvasAgg


def _is_planar(tracks: Sequence[np.ndarray]) -> bool:
    return all(np.all(np.abs(t[:, 2]) < _PLANAR) for t in tracks)


def _views(planar: bool) -> list[tuple[int, int, str]]:
    """The panels: (horizontal column, vertical column, vertical label) of a track's rows."""
    views = [(1, 0, "radial (km)")]
    if not planar:
        views.append((1, 2, "orbit normal (km)"))
    return views


def _scene(ax: Any, capture_distance: float, v_label: str) -> None:
    """Blue at the origin of its LVLH frame, its capture sphere and the axes' labels."""
    from matplotlib.patches import Circle

    ax.add_patch(Circle((0.0, 0.0), capture_distance, facecolor="tab:blue", alpha=0.15,
                        edgecolor="tab:blue",
                        label=f"capture sphere ({capture_distance:g} km)"))
    ax.plot([0.0], [0.0], marker="*", color="tab:blue", markersize=10, linestyle="none",
            label="blue")
    ax.set_xlabel("along-track (km)")
    ax.set_ylabel(v_label)
    ax.set_aspect("equal", adjustable="datalim")
    ax.grid(True, linewidth=0.3)


def trajectory_figure(trajectories: Sequence[np.ndarray], capture_distance: float,
                      captured: Sequence[bool] | None = None, title: str | None = None,
                      size: tuple[float, float] = (6.4, 4.8), dpi: int = 100) -> Any:
    """A matplotlib Figure of the tracks, each an array (steps + 1, 3) in km (radial,
    along-track, normal): along-track against radial, and against normal as well when some
    track leaves the orbit plane. Tracks start at a ring; captures are red and end in a dot,
    the others grey and end in a cross. The legend, markers included, sits below the axes,
    where it hides no track.
    """
    Figure, FigureCanvasAgg = _matplotlib()
    from matplotlib.lines import Line2D

    tracks = [np.asarray(t, dtype=np.float64).reshape(-1, 3) for t in trajectories]
    flags = list(captured) if captured is not None else [False] * len(tracks)
    planar = _is_planar(tracks)
    fig = Figure(figsize=size if planar else (size[0] * 1.8, size[1]), dpi=dpi,
                 layout="constrained")
    FigureCanvasAgg(fig)
    views = _views(planar)
    axes = fig.subplots(1, len(views), squeeze=False)[0]
    for ax, (h, v, v_label) in zip(axes, views, strict=True):
        _scene(ax, capture_distance, v_label)
        labelled = set()
        for track, hit in zip(tracks, flags, strict=True):
            colour = "tab:red" if hit else "tab:gray"
            label = "red, captured blue" if hit else "red, no capture"
            ax.plot(track[:, h], track[:, v], color=colour, linewidth=1.0, alpha=0.7,
                    label=None if label in labelled else label)
            labelled.add(label)
            ax.plot(track[0, h], track[0, v], marker="o", color=colour, markersize=3,
                    markerfacecolor="white", alpha=0.7)
            ax.plot(track[-1, h], track[-1, v], marker="o" if hit else "x", color=colour,
                    markersize=3, alpha=0.7)
    handles, labels = axes[0].get_legend_handles_labels()
    markers = [("start", {"marker": "o", "markerfacecolor": "white"})]
    if any(flags):
        markers.append(("end, captured", {"marker": "o"}))
    if not all(flags):
        markers.append(("end, no capture", {"marker": "x"}))
    for label, style in markers:
        handles.append(Line2D([], [], color="black", linestyle="none", markersize=4, **style))
        labels.append(label)
    fig.legend(handles, labels, loc="outside lower center", ncols=3, fontsize="small",
               frameon=False)
    if title:
        fig.suptitle(title)
    return fig


def save_trajectories(path: str | Path, trajectories: Sequence[np.ndarray],
                      capture_distance: float, captured: Sequence[bool] | None = None,
                      title: str | None = None) -> None:
    """Write the picture of trajectory_figure to `path` (format from its suffix, e.g. .png)."""
    fig = trajectory_figure(trajectories, capture_distance, captured, title)
    fig.savefig(path)


# Frames of one episode: a fixed size, so that every frame of a video has the same shape.
FRAME_SIZE = (6.4, 4.8)  # inches


def frame_figure(dpi: int = 100) -> Any:
    """An empty figure for EpisodeFrame, drawn without a display."""
    Figure, FigureCanvasAgg = _matplotlib()
    fig = Figure(figsize=FRAME_SIZE, dpi=dpi)
    FigureCanvasAgg(fig)
    return fig


def _fit(ax: Any, x: tuple[float, float], y: tuple[float, float]) -> None:
    """Limits holding the ranges x and y (km) at one scale on both axes, the shorter range
    widened about its middle to fill the panel."""
    box = ax.get_position(original=True)
    width, height = ax.get_figure().get_size_inches()
    ratio = (box.height * height) / (box.width * width)  # panel height over width
    span_x, span_y = x[1] - x[0], y[1] - y[0]
    if span_y < span_x * ratio:
        middle, span_y = sum(y) / 2, span_x * ratio
        y = (middle - span_y / 2, middle + span_y / 2)
    else:
        middle, span_x = sum(x) / 2, span_y / ratio
        x = (middle - span_x / 2, middle + span_x / 2)
    ax.set_xlim(*x)
    ax.set_ylim(*y)


class EpisodeFrame:
    """One episode at one moment, drawn into `fig` (replacing what it held): red's track so
    far with red's position now, in blue's LVLH frame around blue's capture sphere; the
    clock; both sides' fuel left as bars (scaled to fuel_init, km/s, blue then red); and
    "running", or how the episode ended (vyx.game.episode_end). The scene is drawn once and
    update() moves it to a moment, so that a video's frames cost little each.

    whole: the points (km, (n, 3) rows radial, along-track, normal) that fix the axes'
    extent and panels: the whole episode in a video, so that the view holds still. An
    orbit-normal panel joins the radial one when they leave the orbit plane.
    """

    def __init__(self, fig: Any, *, capture_distance: float, fuel_init: Sequence[float],
                 terminal_time: float, whole: np.ndarray, title: str | None = None) -> None:
        whole = np.asarray(whole, dtype=np.float64).reshape(-1, 3)
        self.terminal_time = terminal_time
        fig.clear()
        views = _views(_is_planar([whole]))
        # Fixed margins rather than a layout engine: every frame of a video lays out alike,
        # and quickly.
        grid = fig.add_gridspec(2, 2, height_ratios=[5, 1], left=0.1, right=0.97,
                                bottom=0.03, top=0.88, hspace=0.5, wspace=0.3)
        panels = grid[0, :].subgridspec(1, len(views), wspace=0.3)
        reach = np.vstack([whole, np.full((1, 3), capture_distance),
                           np.full((1, 3), -capture_distance)])
        low, high = reach.min(axis=0), reach.max(axis=0)
        pad = 0.06 * (high - low).max()
        self.panels = []
        for k, (h, v, v_label) in enumerate(views):
            ax = fig.add_subplot(panels[0, k])
            _scene(ax, capture_distance, v_label)
            (trail,) = ax.plot([], [], color="tab:red", linewidth=1.2, alpha=0.6,
                               label="red's track")
            (start,) = ax.plot([], [], marker="o", color="tab:red", markersize=4,
                               markerfacecolor="white", linestyle="none", label="red's start")
            (now,) = ax.plot([], [], marker="o", color="tab:red", markersize=7,
                             linestyle="none", label="red")
            ax.set_aspect("equal", adjustable="box")  # _fit's limits fill the box as it is
            _fit(ax, (low[h] - pad, high[h] + pad), (low[v] - pad, high[v] + pad))
            self.panels.append((h, v, trail, start, now))
        first = fig.axes[0]
        self.status = first.set_title(" ", loc="left", fontsize="medium")

        bars = fig.add_subplot(grid[1, 0])
        scale = max(max(fuel_init), 1e-12)
        self.bars = bars.barh([1, 0], [0.0, 0.0], color=["tab:blue", "tab:red"], height=0.6)
        self.fuel = [bars.text(scale * 1.03, y, "", va="center", fontsize="small")
                     for y in (1, 0)]
        bars.set_xlim(0.0, scale * 1.6)  # room for the figures after the full bar
        bars.set_yticks([1, 0], ["blue", "red"], fontsize="small")
        bars.set_xticks([])
        bars.set_title("fuel left (delta-v)", loc="left", fontsize="small")
        for side in ("top", "right", "bottom"):
            bars.spines[side].set_visible(False)
        legend = fig.add_subplot(grid[1, 1])
        legend.axis("off")
        legend.legend(*first.get_legend_handles_labels(), loc="center", ncols=2,
                      fontsize="x-small", frameon=False)
        if title:
            fig.suptitle(title, fontsize="medium")

    def update(self, track: np.ndarray, *, time: float, fuel: Sequence[float],
               end: str | None) -> None:
        """Show the moment when red's track so far is `track` (km, (n, 3), the latest last),
        the clock reads `time` (s) and the fuel left is `fuel` (km/s, blue then red); `end`
        None while the episode runs."""
        track = np.asarray(track, dtype=np.float64).reshape(-1, 3)
        for h, v, trail, start, now in self.panels:
            trail.set_data(track[:, h], track[:, v])
            start.set_data(track[:1, h], track[:1, v])
            now.set_data(track[-1:, h], track[-1:, v])
        self.status.set_text(f"t = {time:.0f} s of {self.terminal_time:.0f} s: "
                             f"{'running' if end is None else end}")
        self.status.set_fontweight("normal" if end is None else "bold")
        self.status.set_color("black" if end is None else "tab:red")
        for bar, text, left in zip(self.bars, self.fuel, fuel, strict=True):
            bar.set_width(max(float(left), 0.0))
            text.set_text(f"{left:.3f} km/s")


def render_rgb(track: np.ndarray, *, time: float, fuel: Sequence[float], end: str | None,
               capture_distance: float, fuel_init: Sequence[float], terminal_time: float,
               title: str | None = None) -> np.ndarray:
    """The episode so far (as EpisodeFrame draws it, the view fitted to the track) as an RGB
    image, uint8 array (480, 640, 3)."""
    fig = frame_figure()
    EpisodeFrame(fig, capture_distance=capture_distance, fuel_init=fuel_init,
                 terminal_time=terminal_time, whole=track,
                 title=title).update(track, time=time, fuel=fuel, end=end)
    return rgb(fig)


def rgb(fig: Any) -> np.ndarray:
    """What `fig` shows, as an RGB uint8 array (height, width, 3)."""
    fig.canvas.draw()
    return np.asarray(fig.canvas.buffer_rgba())[..., :3].copy()
