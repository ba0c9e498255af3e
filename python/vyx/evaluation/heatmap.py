"""The heatmap of `vyx eval --plot`: capture rates, reds by blues, one panel per scenario.

Policy names can be long (checkpoint paths, module:callable): each is broken into lines of
at most LABEL_WIDTH characters, after a '/', ':', '_', '-' or '.' where it can, and a name
of more than LABEL_LINES lines keeps its first and last parts around an ellipsis. The
figure is sized from those labels, and matplotlib's constrained layout keeps every
panel's labels clear of the panels beside it.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

LABEL_WIDTH = 22
LABEL_LINES = 3
_BREAKS = "/:_-."
# Inches a character of the tick labels takes (10 pt text), and a line of it.
_CHAR_IN, _LINE_IN = 0.085, 0.19


def label(name: str, width: int = LABEL_WIDTH, lines: int = LABEL_LINES) -> str:
    """`name` in lines of at most `width` characters, broken after a separator where one
    falls in the line's second half, and at most `lines` lines (the middle elided)."""
    parts = []
    rest = name
    while len(rest) > width:
        cut = max((rest.rfind(c, width // 2, width) for c in _BREAKS), default=-1)
        cut = cut + 1 if cut >= 0 else width
        parts.append(rest[:cut])
        rest = rest[cut:]
    parts.append(rest)
    if len(parts) > lines:
        head, tail = parts[:lines // 2], parts[-(lines - lines // 2):]
        tail[0] = "…" + tail[0]
        parts = head + tail
    return "\n".join(parts)


def _extent(labels: list[str]) -> tuple[float, float]:
    """Width and height (inches) of the widest and tallest of `labels`."""
    rows = [text.split("\n") for text in labels] or [[""]]
    return (_CHAR_IN * max(len(line) for r in rows for line in r),
            _LINE_IN * max(len(r) for r in rows))


def heatmap_figure(cells: list[dict[str, Any]], title: str) -> Any:
    """The figure: one panel per scenario, rows the reds and columns the blues of its
    cells, each square coloured and labelled with its capture rate (in per cent)."""
    import matplotlib.pyplot as plt

    blocks: dict[str | None, list[dict[str, Any]]] = {}
    for cell in cells:
        blocks.setdefault(cell["scenario"], []).append(cell)
    panels = []
    for scenario, block in blocks.items():
        reds = list(dict.fromkeys(c["red"] for c in block))
        blues = list(dict.fromkeys(c["blue"] for c in block))
        rates = np.full((len(reds), len(blues)), np.nan)
        for c in block:
            rates[reds.index(c["red"]), blues.index(c["blue"])] = c["capture_rate"]
        panels.append((scenario, [label(r) for r in reds], [label(b) for b in blues], rates))

    # Rows' labels stand left of each panel; columns' labels are turned by 30 degrees, so
    # they reach down by half their length and left by most of it.
    widths = []
    for _, reds, blues, _ in panels:
        red_w, _ = _extent(reds)
        blue_w, _ = _extent(blues)
        widths.append(max(0.9 * len(blues), 2.0) + red_w + 0.6 + max(0.0, 0.87 * blue_w
                                                                      - 0.9 * len(blues)))
    reach_down = max(0.5 * _extent(p[2])[0] + _extent(p[2])[1] for p in panels)
    rows = max(len(p[1]) for p in panels)
    row_h = max(0.6, max(_extent(p[1])[1] for p in panels) + 0.15)
    fig, axes = plt.subplots(1, len(panels), squeeze=False, layout="constrained",
                             width_ratios=widths,
                             figsize=(max(4.0, sum(widths) + 1.2),
                                      1.2 + row_h * rows + reach_down + 0.6))
    image = None
    for ax, (scenario, reds, blues, rates) in zip(axes[0], panels, strict=True):
        image = ax.imshow(rates, vmin=0.0, vmax=1.0, cmap="viridis", aspect="auto")
        ax.set_xticks(range(len(blues)), blues, rotation=30, ha="right",
                      rotation_mode="anchor")
        ax.set_yticks(range(len(reds)), reds)
        ax.set_xlabel("blue")
        ax.set_ylabel("red")
        ax.set_title("no scenario" if scenario is None else f"scenario {scenario}")
        for i in range(len(reds)):
            for j in range(len(blues)):
                if not np.isnan(rates[i, j]):
                    ax.text(j, i, f"{100 * rates[i, j]:.0f} %", ha="center", va="center",
                            color="white" if rates[i, j] < 0.6 else "black")
    fig.colorbar(image, ax=axes[0].tolist(), label="capture rate")
    fig.suptitle(title)
    return fig


def save_heatmaps(path: Path, cells: list[dict[str, Any]], title: str) -> None:
    """Saves heatmap_figure(cells, title) as a PNG at `path`."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = heatmap_figure(cells, title)
    fig.savefig(path, dpi=100, bbox_inches="tight")
    plt.close(fig)
