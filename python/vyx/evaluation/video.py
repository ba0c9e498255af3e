"""Videos of played episodes, one after another: every frame is a vyx.plotting.EpisodeFrame
at a point of the episode's kept track. GIF through matplotlib's Pillow writer (Pillow comes
with matplotlib); MP4 through its ffmpeg writer, which needs the ffmpeg program.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from vyx.game import EpisodeResult
from vyx.plotting import EpisodeFrame, frame_figure

VIDEO_EPISODES_MAX = 5  # a video is for watching a few episodes, not a whole run
# Frames per second: the longest episode's motion lasts about SECONDS, within these bounds
# (an episode of the default game is a few dozen steps; at the limit, a few hundred).
FPS_MIN, FPS_MAX = 4, 10
SECONDS = 8
DPI = 80  # 512 x 384 pixels: small files, still readable
HOLD = 10  # frames that show how an episode ended before the next one starts
# Frames of an episode's motion when the video holds one episode; with more, each gets its
# share, though never fewer than MIN_FRAMES.
FRAMES = 130
MIN_FRAMES = 30


def _writer(path: Path, fps: int = FPS_MAX) -> Any:
    """matplotlib's writer for the suffix of `path`; ValueError saying what is missing."""
    from matplotlib import animation

    suffix = path.suffix.lower()
    if suffix == ".gif":
        return animation.PillowWriter(fps=fps)
    if suffix == ".mp4":
        if not animation.writers.is_available("ffmpeg"):
            raise ValueError(f"--video {path} needs ffmpeg for matplotlib's MP4 writer: "
                             "install it (e.g. apt-get install ffmpeg) or write a .gif")
        return animation.FFMpegWriter(fps=fps)
    got = f"extension {path.suffix}" if path.suffix else "no extension"
    raise ValueError(f"--video {path} has {got}; use .gif or .mp4 (with ffmpeg installed)")


def check_video_path(path: Path) -> None:
    """Finds before any episode is played what would stop the video being written."""
    if path.is_dir():
        raise ValueError(f"--video {path} is a directory; name a file in it, "
                         f"e.g. {path / 'episode.gif'}")
    ancestor = next(p for p in path.parents if p.exists())
    if not ancestor.is_dir():
        raise ValueError(f"--video {path} cannot be written: {ancestor} is not a directory")
    _writer(path)


def probe_writable(path: Path) -> None:
    """Opens `path` for appending, as writing the video will, and leaves it as it was (a
    file made for the probe is removed). Raises OSError where it cannot be written."""
    existed = path.exists()
    with open(path, "ab"):  # appends nothing
        pass
    if not existed:
        path.unlink()


def frame_indices(points: int, frames: int) -> np.ndarray:
    """At most `frames` indices of range(points), evenly spread, first and last included."""
    return np.unique(np.round(np.linspace(0, points - 1, min(points, frames))).astype(int))


def save_video(path: str | Path, episodes: Sequence[EpisodeResult], *,
               capture_distance: float, fuel_init: Sequence[float], terminal_time: float,
               title: str = "") -> int:
    """Animate `episodes` (each played with keep_track) into `path` (.gif or .mp4): red in
    blue's LVLH frame with its trail, the clock, both sides' fuel and, on the last HOLD
    frames of each, how it ended. Returns the number of frames written."""
    path = Path(path)
    moving = max(MIN_FRAMES, FRAMES // len(episodes)) if episodes else 0
    picks = []
    for episode in episodes:
        if episode.trajectory is None or episode.timeline is None:
            raise ValueError(f"episode with seed {episode.seed} kept no track")
        picks.append(frame_indices(len(episode.trajectory), moving))
    longest = max((len(p) for p in picks), default=0)
    writer = _writer(path, int(np.clip(round(longest / SECONDS), FPS_MIN, FPS_MAX)))
    path.parent.mkdir(parents=True, exist_ok=True)
    fig = frame_figure(dpi=DPI)
    written = 0
    with writer.saving(fig, str(path), DPI):
        for episode, moments in zip(episodes, picks, strict=True):
            track, timeline = episode.trajectory, episode.timeline
            last = len(track) - 1
            frame = EpisodeFrame(fig, capture_distance=capture_distance, fuel_init=fuel_init,
                                 terminal_time=terminal_time, whole=track,
                                 title=f"{title}, seed {episode.seed}" if title
                                 else f"seed {episode.seed}")
            for i in [*moments, *[last] * HOLD]:
                frame.update(track[:i + 1], time=timeline[i, 0], fuel=timeline[i, 1:],
                             end=episode.end if i == last else None)
                writer.grab_frame()
                written += 1
    return written
