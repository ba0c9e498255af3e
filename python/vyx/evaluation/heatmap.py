"""The heatmap of `vyx eval --plot`: capture rates, reds by blues, one panel per scenario."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np


def save_heatmaps(path: Path, cells: list[dict[str, Any]], title: str) -> None:
    """One panel per scenario, rows the reds and columns the blues of its cells, each square
    coloured and labelled with its capture rate (in per cent)."""
    import matplotlib

    matplotlib.use("Agg")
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
        panels.append((scenario, reds, blues, rates))

    fig, axes = plt.subplots(1, len(panels), squeeze=False,
                             figsize=(max(4.0, sum(1.4 * len(p[2]) + 2.0 for p in panels)),
                                      1.0 + 0.6 * max(len(p[1]) for p in panels) + 1.2))
    image = None
    for ax, (scenario, reds, blues, rates) in zip(axes[0], panels, strict=True):
        image = ax.imshow(rates, vmin=0.0, vmax=1.0, cmap="viridis", aspect="auto")
        ax.set_xticks(range(len(blues)), blues, rotation=30, ha="right")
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
    fig.savefig(path, dpi=100, bbox_inches="tight")
    plt.close(fig)
