"""How a command is stopped: Ctrl-C, or SIGTERM treated the same way, and the exit status
each gives."""

from __future__ import annotations

import signal
import threading
from typing import Any

# The exit status of a command stopped by Ctrl-C or by SIGTERM: 128 + the signal's number,
# as a shell reports a job that the signal ended.
INTERRUPTED, TERMINATED = 128 + signal.SIGINT, 128 + signal.SIGTERM
_sigterm_received = False


def _on_sigterm(signum: int, frame: Any) -> None:
    global _sigterm_received
    _sigterm_received = True
    signal.signal(signal.SIGTERM, signal.SIG_DFL)  # a second SIGTERM ends the process at once
    raise KeyboardInterrupt


def catch_sigterm() -> None:
    """Makes SIGTERM raise KeyboardInterrupt in the main thread, so that it stops a command
    the way Ctrl-C does (the libraries underneath, Ray's included, know only that one);
    stop_signal() tells the two apart afterwards."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, _on_sigterm)


def stop_signal() -> tuple[str, int]:
    """What stopped the command: ("SIGTERM", TERMINATED) or ("Ctrl-C", INTERRUPTED)."""
    return ("SIGTERM", TERMINATED) if _sigterm_received else ("Ctrl-C", INTERRUPTED)
