"""Episodes to watch: `vyx run --video`, the rgb_array frames as an episode runs, recording
with Gymnasium's RecordVideo, and render_mode "human"."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("matplotlib")
gymnasium = pytest.importorskip("gymnasium")
from PIL import Image  # noqa: E402  (Pillow comes with matplotlib)

import vyx.plotting  # noqa: E402
from vyx.game import BLUE, RED, Game, play_episode  # noqa: E402
from vyx.gymnasium_env import PursuitEnv  # noqa: E402
from vyx.policies import make_policy  # noqa: E402
from vyx.evaluation.video import HOLD  # noqa: E402


def vyx_run(*args, env=None):
    return subprocess.run([sys.executable, "-m", "vyx", "run", *args], capture_output=True,
                          text=True, timeout=300, env=env)


def test_run_writes_a_gif_of_the_first_episodes(tmp_path):
    gif = tmp_path / "out" / "episodes.gif"
    done = vyx_run("--episodes", "3", "--video", str(gif), "--video-episodes", "2",
                   "--set", "terminal_time=300", "--json")
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    assert summary["video"] == str(gif)
    points = sum(e["steps"] + 1 for e in summary["per_episode"][:2])
    with Image.open(gif) as image:
        assert image.format == "GIF" and image.size == (512, 384)
        durations, frames = [], []
        for k in range(image.n_frames):
            image.seek(k)
            durations.append(image.info["duration"])
            frames.append(np.asarray(image.convert("RGB")))
    # Every point of two short episodes, then each one's end held; Pillow merges a frame
    # that repeats the one before it into that frame's duration.
    assert points <= len(frames) < points + 2 * HOLD
    assert sum(durations) == (points + 2 * HOLD) * durations[0]
    assert not np.array_equal(frames[0], frames[-1])
    assert gif.stat().st_size < 2_000_000


@pytest.mark.parametrize("args, says", [
    (["--video", "{tmp}/x.mp4"], "needs ffmpeg"),
    (["--video", "{tmp}/x.avi"], "use .gif or .mp4"),
    (["--video", "{tmp}"], "is a directory"),
    (["--video", "{tmp}/x.gif", "--video-episodes", "6"], "at most 5 episodes"),
    (["--video", "/proc/x.gif"], "--video /proc/x.gif cannot be written"),
], ids=["mp4-without-ffmpeg", "unknown-format", "directory", "too-many-episodes",
        "cannot-be-created"])
def test_video_refusals_are_one_line_before_any_episode(tmp_path, args, says):
    # No ffmpeg on an empty PATH; a hundred thousand episodes would outlast the timeout.
    args = [a.format(tmp=tmp_path) for a in args]
    done = vyx_run("--episodes", "100000", *args, env={**os.environ, "PATH": ""})
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("vyx run: error: ")
    assert says in done.stderr
    assert list(tmp_path.iterdir()) == []


def full_thrust(obs):
    """Burns along-track at the default cap until the budget is gone (the scripted reds keep
    a trace of fuel, so their own fuel-out never ends an episode)."""
    return np.array([0.0, 0.01, 0.0])


@pytest.mark.parametrize("settings, red, end", [
    ({}, "pursuer", "captured"),
    ({"terminal_time": 30.0}, "pursuer", "time limit"),
    ({"dv_init_red": 0.001}, full_thrust, "red out of fuel"),
], ids=["capture", "time-limit", "fuel-out"])
def test_played_episode_keeps_its_end_clock_and_fuel(settings, red, end):
    game = Game(settings)
    red = make_policy(red, game, RED) if isinstance(red, str) else red
    blue = make_policy("passive", game, BLUE)
    result = play_episode(game, red, blue, seed=3, keep_track=True)
    assert result.end == end
    assert result.timeline.shape == (result.steps + 1, 3)
    np.testing.assert_allclose(result.timeline[[0, -1], 0], [0.0, result.time])
    np.testing.assert_allclose(result.timeline[0, 1:], game.dv_init)
    np.testing.assert_allclose(result.timeline[-1, 1:],
                               np.subtract(game.dv_init, result.fuel_used))


@pytest.fixture
def frame_texts(monkeypatch):
    """The texts of every frame the environment renders, in order."""
    texts = []
    rgb = vyx.plotting.rgb

    def keep_texts(fig):
        from matplotlib.text import Text

        texts.append(" | ".join(t.get_text() for t in fig.findobj(Text) if t.get_text()))
        return rgb(fig)

    monkeypatch.setattr(vyx.plotting, "rgb", keep_texts)
    return texts


def test_rgb_array_frames_say_running_until_the_episode_ends(frame_texts):
    env = PursuitEnv(render_mode="rgb_array", settings={"terminal_time": 30.0})
    env.reset(seed=0)
    shapes = {env.render().shape}
    for _ in range(3):
        *_, truncated, _ = env.step(np.zeros(3, dtype=np.float32))
        shapes.add(env.render().shape)
    assert truncated and shapes == {(480, 640, 3)}  # a video needs one frame size
    for t, text in zip([0, 10, 20], frame_texts, strict=False):
        assert f"t = {t} s of 30 s: running" in text
        assert "time limit" not in text and "no capture" not in text
    assert "t = 30 s of 30 s: time limit" in frame_texts[-1]
    assert "0.200 km/s" in frame_texts[0]  # both sides' fuel, blue's and red's


def test_record_video_writes_an_episode(tmp_path):
    pytest.importorskip("moviepy")  # what RecordVideo writes with
    from gymnasium.wrappers import RecordVideo

    env = RecordVideo(gymnasium.make("vyx/Pursuit-v0", render_mode="rgb_array",
                                     settings={"terminal_time": 50.0}),
                      video_folder=str(tmp_path), episode_trigger=lambda episode: True)
    env.reset(seed=0)
    done = False
    while not done:
        *_, terminated, truncated, _ = env.step(np.zeros(3, dtype=np.float32))
        done = terminated or truncated
    env.close()
    assert [p.suffix for p in tmp_path.iterdir()] == [".mp4"]


@pytest.mark.parametrize("make", [
    lambda: PursuitEnv(render_mode="human"),
    lambda: gymnasium.make("vyx/Pursuit-v0", render_mode="human"),
], ids=["class", "gymnasium.make"])
def test_human_mode_without_pygame_says_what_to_install(monkeypatch, make):
    monkeypatch.setitem(sys.modules, "pygame", None)  # import pygame fails
    with pytest.raises(ImportError, match="pip install pygame"):
        make()


def test_human_mode_shows_a_frame_at_reset_and_each_step(monkeypatch):
    """A stand-in for pygame records what the window is given: no screen needed."""
    import importlib.machinery
    import types

    surfaces = []
    screen = types.SimpleNamespace(blit=lambda surface, at: None)
    closed = []
    pygame = types.ModuleType("pygame")
    pygame.__spec__ = importlib.machinery.ModuleSpec("pygame", None)  # found, as if installed
    vars(pygame).update(
        init=lambda: None,
        display=types.SimpleNamespace(set_caption=lambda title: None,
                                      set_mode=lambda size: screen, flip=lambda: None,
                                      quit=lambda: closed.append(True)),
        time=types.SimpleNamespace(Clock=lambda: types.SimpleNamespace(tick=lambda fps: 0)),
        surfarray=types.SimpleNamespace(make_surface=lambda a: surfaces.append(a.shape)),
        event=types.SimpleNamespace(pump=lambda: None))
    monkeypatch.setitem(sys.modules, "pygame", pygame)
    env = gymnasium.make("vyx/Pursuit-v0", render_mode="human")
    env.reset(seed=0)
    env.step(np.zeros(3, dtype=np.float32))
    assert env.render() is None
    env.close()
    assert surfaces == [(640, 480, 3)] * 2  # pygame's surfaces are indexed (x, y)
    assert closed == [True]
