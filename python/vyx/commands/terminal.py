"""What the commands share on the terminal: a progress bar, counts in words, and output
files checked before any work is done."""

from __future__ import annotations

import math
import sys
import time
from pathlib import Path
from typing import TextIO


class ProgressBar:
    """A one-line progress bar on a terminal stream; silent when disabled."""

    WIDTH = 30

    def __init__(self, total: int, stream: TextIO, enabled: bool) -> None:
        self.total, self.stream, self.enabled = total, stream, enabled
        self.start = time.perf_counter()
        self.shown = -math.inf

    def update(self, done: int) -> None:
        now = time.perf_counter()
        if not self.enabled or (now - self.shown < 0.1 and done < self.total):
            return
        self.shown = now
        elapsed = now - self.start
        filled = self.WIDTH * done // self.total
        eta = elapsed / done * (self.total - done) if done else 0.0
        self.stream.write(f"\r{done:>{len(str(self.total))}}/{self.total} "
                          f"[{'#' * filled}{'.' * (self.WIDTH - filled)}] "
                          f"{elapsed:5.1f} s, {eta:5.1f} s left ")
        self.stream.flush()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\r\033[K")
            self.stream.flush()


def counted(number: int, noun: str) -> str:
    """"1 episode", "1,897 episodes"."""
    return f"{number:,} {noun}" + ("" if number == 1 else "s")


def make_parent(path: Path, option: str, prog: str = "vyx run") -> None:
    """Creates the missing folders of `path`, and says so on standard error."""
    if not path.parent.exists():
        path.parent.mkdir(parents=True)
        print(f"{prog}: created {path.parent}/ for {option} {path}", file=sys.stderr)


def _plot_formats() -> set[str]:
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        return {"png", "pdf", "svg"}
    return set(FigureCanvasBase.get_supported_filetypes())


def check_plot_path(path: Path, prog: str = "vyx run") -> None:
    """Finds before any episode is played what would stop the plot being written."""
    formats = _plot_formats()
    if path.is_dir():
        raise ValueError(f"--plot {path} is a directory; name a file in it, "
                         f"e.g. {path / 'trajectories.png'}")
    extension = path.suffix[1:].lower()
    if extension not in formats:
        got = f"extension .{extension}" if extension else "no extension"
        raise ValueError(f"--plot {path} has {got}; use one of "
                         f"{', '.join('.' + f for f in sorted(formats))}")
    ancestor = next(p for p in path.parents if p.exists())
    if not ancestor.is_dir():
        raise ValueError(f"--plot {path} cannot be written: {ancestor} is not a directory")
    existed = path.exists()
    try:
        make_parent(path, "--plot", prog)
        with open(path, "ab"):  # appends nothing: an existing file is left as it is
            pass
    except OSError as e:
        raise ValueError(f"--plot {path} cannot be written: {e.strerror or e}") from None
    if not existed:
        path.unlink()


__all__ = ["ProgressBar", "check_plot_path", "counted", "make_parent"]
