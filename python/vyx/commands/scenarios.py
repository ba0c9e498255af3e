"""`python -m vyx scenarios`: the scenarios of vyx.scenarios, red's ladder then blue's, as a
table or JSON."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from vyx.scenarios import SCENARIOS, Scenario

SIDES = ("red", "blue")


def changes_text(scenario: Scenario) -> str:
    """What the scenario changes from the default game: settings, then game options."""
    changed = [f"{key}={value:g}" for key, value in scenario.settings.items()]
    changed += [f"{key}={value}" for key, value in scenario.env_options.items()]
    return ", ".join(changed) or "-"


def render_table() -> str:
    """One block per side, a scenario a line in ladder order, easiest first."""
    header = ("rung", "scenario", "opponent", "changes", "description")
    out = []
    for side in SIDES:
        ladder = sorted((s for s in SCENARIOS.values() if s.learner == side),
                        key=lambda s: s.rung)
        other = SIDES[1 - SIDES.index(side)]
        rows = [header] + [(str(s.rung), s.name, f"{other} {s.opponent}", changes_text(s),
                            s.description) for s in ladder]
        widths = [max(len(row[i]) for row in rows) for i in range(len(header) - 1)]

        def line(row: tuple[str, ...], widths: list[int] = widths) -> str:
            return "  ".join([*(f"{c:<{w}}" for c, w in zip(row, widths, strict=False)),
                              row[-1]]).rstrip()

        if out:
            out.append("")
        out += [f"{side} learns ({len(ladder)} scenarios, easiest first)", line(header),
                "-" * len(line(header)), *(line(r) for r in rows[1:])]
    return "\n".join(out) + "\n"


def render_json() -> str:
    """{"red": [...], "blue": [...]}: each side's scenarios in ladder order, as
    Scenario.as_dict gives them."""
    by_side: dict[str, list[dict[str, Any]]] = {side: [] for side in SIDES}
    for scenario in sorted(SCENARIOS.values(), key=lambda s: s.rung):
        by_side[scenario.learner].append(scenario.as_dict())
    return json.dumps(by_side, indent=2) + "\n"


def add_parser(commands: Any) -> None:
    """Adds the `scenarios` subcommand to the subparsers of `python -m vyx`."""
    parser = commands.add_parser(
        "scenarios", help="list the scenarios: each side's ladder, opponent and game",
        description="List the scenarios of `--scenario`, red's ladder and blue's, easiest "
                    "first: each with its opponent, what it changes from the default game "
                    "(settings and game options) and a description.")
    parser.add_argument("--json", action="store_true", help="print JSON instead of a table")
    parser.set_defaults(func=cmd_scenarios)


def cmd_scenarios(args: argparse.Namespace) -> int:
    sys.stdout.write(render_json() if args.json else render_table())
    return 0
