"""The cells of `vyx eval` (vyx.evaluation.cell_stats) as a terminal table or a Markdown table."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from vyx.env_options import OPTIONS

_HEADER = ("red", "blue", "capture rate (95 % CI)", "time to capture", "fuel red",
           "fuel blue", "return red", "return blue")


def _number(value: float | None, fmt: str, unit: str = "") -> str:
    return "-" if value is None else f"{value:{fmt}}{unit}"


def rate_text(cell: dict[str, Any]) -> str:
    """"83.5 % (77.7-88.0)": the capture rate and its Wilson interval, in per cent."""
    if cell["capture_rate"] is None:
        return "-"
    return (f"{100 * cell['capture_rate']:.1f} % ({100 * cell['capture_rate_low']:.1f}"
            f"-{100 * cell['capture_rate_high']:.1f})")


def _values(cell: dict[str, Any]) -> tuple[str, ...]:
    return (rate_text(cell), _number(cell["mean_time_to_capture_s"], ".1f", " s"),
            _number(cell["mean_fuel_used_km_s"], ".4f"),
            _number(cell["mean_fuel_used_blue_km_s"], ".4f"),
            _number(cell["mean_return"], ".3f"), _number(cell["mean_return_blue"], ".3f"))


def _blocks(cells: list[dict[str, Any]]) -> dict[str | None, list[dict[str, Any]]]:
    blocks: dict[str | None, list[dict[str, Any]]] = {}
    for cell in cells:
        blocks.setdefault(cell["scenario"], []).append(cell)
    return blocks


def _game_text(cell: dict[str, Any]) -> str:
    changed = [f"{k}={v:g}" for k, v in cell["settings"].items()]
    changed += [f"{k}={v}" for k, v in cell["game_options"].items() if v != OPTIONS[k].default]
    return ", ".join(changed)


def render_text(cells: list[dict[str, Any]], first_seed: int, episodes: int) -> str:
    """A block per scenario, a cell a line; fuel in km/s."""
    out = []
    for scenario, block in _blocks(cells).items():
        rows = [_HEADER] + [(c["red"], c["blue"], *_values(c)) for c in block]
        widths = [max(len(row[i]) for row in rows) for i in range(len(_HEADER))]
        right = [False, False] + [True] * (len(_HEADER) - 2)

        def line(row: tuple[str, ...], widths: list[int] = widths) -> str:
            return "  ".join(f"{c:>{w}}" if r else f"{c:<{w}}"
                             for c, w, r in zip(row, widths, right, strict=True)).rstrip()

        title = "no scenario" if scenario is None else f"scenario {scenario}"
        games = {_game_text(c) for c in block}
        game = games.pop() if len(games) == 1 else "per pair, see --json"
        out += [f"{title}: {episodes:,} episodes a cell, seeds {first_seed} to "
                f"{first_seed + episodes - 1}" + (f"; {game}" if game else ""),
                line(_HEADER), "-" * len(line(_HEADER)), *(line(r) for r in rows[1:]), ""]
    return "\n".join(out)


def render_markdown(cells: list[dict[str, Any]]) -> str:
    """One Markdown table of every cell, with its scenario and episodes."""
    escape: Callable[[str], str] = lambda text: text.replace("|", "\\|")  # noqa: E731
    header = ("scenario", *_HEADER, "episodes")
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join(["---"] * 3 + ["---:"] * (len(header) - 3)) + "|"]
    for c in cells:
        row = (c["scenario"] or "-", c["red"], c["blue"], *_values(c), str(c["episodes"]))
        lines.append("| " + " | ".join(escape(v) for v in row) + " |")
    return "\n".join(lines) + "\n"


__all__ = ["rate_text", "render_markdown", "render_text"]
