"""Pictures of relative trajectories: red's position in blue's LVLH frame, with the capture
sphere around blue at the origin. Needs matplotlib (the "plot" extra); pyplot is not used,
so nothing here opens a window or depends on a display.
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
    from matplotlib.patches import Circle

    tracks = [np.asarray(t, dtype=np.float64).reshape(-1, 3) for t in trajectories]
    flags = list(captured) if captured is not None else [False] * len(tracks)
    planar = all(np.all(np.abs(t[:, 2]) < _PLANAR) for t in tracks)
    fig = Figure(figsize=size if planar else (size[0] * 1.8, size[1]), dpi=dpi,
                 layout="constrained")
    FigureCanvasAgg(fig)
    views = [(1, 0, "radial (km)")]
    if not planar:
        views.append((1, 2, "orbit normal (km)"))
    axes = fig.subplots(1, len(views), squeeze=False)[0]
    for ax, (h, v, v_label) in zip(axes, views, strict=True):
        ax.add_patch(Circle((0.0, 0.0), capture_distance, facecolor="tab:blue", alpha=0.15,
                            edgecolor="tab:blue",
                            label=f"capture sphere ({capture_distance:g} km)"))
        ax.plot([0.0], [0.0], marker="*", color="tab:blue", markersize=10, linestyle="none",
                label="blue")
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
        ax.set_xlabel("along-track (km)")
        ax.set_ylabel(v_label)
        ax.set_aspect("equal", adjustable="datalim")
        ax.grid(True, linewidth=0.3)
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


def render_rgb(trajectory: np.ndarray, capture_distance: float, captured: bool = False,
               title: str | None = None) -> np.ndarray:
    """The picture of one track as an RGB image, uint8 array (height, width, 3)."""
    fig = trajectory_figure([trajectory], capture_distance, [captured], title,
                            size=(4.8, 4.8), dpi=100)
    fig.canvas.draw()
    return np.asarray(fig.canvas.buffer_rgba())[..., :3].copy()
