"""The command line `python -m vyx COMMAND`: one parser, each command's options added by
its own module, and one way to end on Ctrl-C or SIGTERM."""

from __future__ import annotations

import argparse
import sys
from typing import NoReturn

from vyx import __version__
from vyx.commands import eval as evaluate
from vyx.commands import export, plot, pretrained, run, scenarios, settings, train
from vyx.training.stopping import catch_sigterm, stop_signal

# In the order `vyx --help` lists them.
COMMANDS = (run, train, evaluate, plot, settings, export, pretrained, scenarios)


class _Parser(argparse.ArgumentParser):
    """Reports a usage error in one line, without the usage text."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="vyx", description="Two-satellite pursuit game in Earth orbit.")
    parser.add_argument("--version", action="version", version=f"vyx {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    for command in COMMANDS:
        command.add_parser(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    catch_sigterm()
    try:
        return args.func(args)
    except KeyboardInterrupt:  # outside the episodes (building, plotting): no traceback
        stopped_by, status = stop_signal()
        how = "interrupted" if stopped_by == "Ctrl-C" else f"stopped by {stopped_by}"
        print(f"\n{build_parser().prog}: {how}", file=sys.stderr)
        return status
