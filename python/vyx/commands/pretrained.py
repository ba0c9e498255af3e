"""`python -m vyx pretrained`: the trained policies that ship with this build, one a line
(name, side, scenario, training budget, held-out results), or their metadata as JSON."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from vyx.pretrained import FormatError, available, budget_text

NONE_SHIP = "no pretrained policies ship in this build"


def _value(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.4g}"
    return value if isinstance(value, str) else json.dumps(value)


def results_text(results: list[dict[str, Any]]) -> str:
    """Each held-out result, separated by "; ": "SCENARIO RATE %" for a result that names
    its scenario and capture rate (as bench/shipping/ship.py writes them), else its key=value
    pairs."""
    def one(r: dict[str, Any]) -> str:
        if isinstance(r.get("scenario"), str) and isinstance(r.get("capture_rate"), float | int):
            return f"{r['scenario']} {100 * r['capture_rate']:.1f} %"
        return ", ".join(f"{k}={_value(v)}" for k, v in r.items())
    return "; ".join(one(r) for r in results) or "no held-out results"


def render_lines(metas: list[dict[str, Any]]) -> str:
    """A table, one policy a line, or NONE_SHIP."""
    if not metas:
        return NONE_SHIP + "\n"
    header = ("name", "side", "scenario", "training", "held-out results")
    rows = [header, *((f"pretrained:{m['name']}", m["side"], m["scenario"] or "default",
                       budget_text(m["training"]), results_text(m["results"]))
                      for m in metas)]
    widths = [max(len(row[i]) for row in rows) for i in range(len(header) - 1)]
    lines = ["  ".join([*(f"{c:<{w}}" for c, w in zip(row, widths, strict=False)), row[-1]])
             for row in rows]
    return "\n".join(lines) + "\n"


def add_parser(commands: Any) -> None:
    """Adds the `pretrained` subcommand to the subparsers of `python -m vyx`."""
    parser = commands.add_parser(
        "pretrained", help="list the trained policies that ship with vyx (pretrained:NAME)",
        description="List the trained policies shipped with this build, each playable as "
                    "--red/--blue pretrained:NAME: its side, scenario, training budget and "
                    "held-out results.")
    parser.add_argument("--json", action="store_true",
                        help="print every policy's metadata as a JSON list")
    parser.set_defaults(func=cmd_pretrained)


def cmd_pretrained(args: argparse.Namespace) -> int:
    try:
        metas = available()
    except FormatError as e:
        print(f"vyx pretrained: error: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(json.dumps(metas, indent=2) + "\n" if args.json else render_lines(metas))
    return 0
