"""Gymnasium environment: red against a scripted blue. Needs gymnasium (the "rl" extra).

    import gymnasium, vyx
    env = gymnasium.make("vyx/Pursuit-v0", blue="evader")
"""

from __future__ import annotations

import copy
import importlib.util
from collections.abc import Callable, Mapping
from typing import Any, Unpack

import numpy as np
from _vyx_py import OBS_SIZE

from vyx.extras import missing

try:
    import gymnasium
    from gymnasium import spaces
except ImportError as e:  # named in one line: what is missing, how to install it
    raise ImportError(missing("rl")) from e

from vyx.env_base import EnvOptions
from vyx.env_options import EnvOptionValues
from vyx.game import BLUE, RED, Game, Settings, learner_format
from vyx.players.load import load_policy
from vyx.policies import Passive, Policy

# Rendering draws with matplotlib: an environment offers it only where it can work.
RENDER_MODES = ["rgb_array"] if importlib.util.find_spec("matplotlib") else []
ACTION_UNITS = ("unit", "km/s")
NEEDS_PYGAME = ('render_mode="human" shows the episode in a pygame window: pip install pygame '
                '(or use render_mode="rgb_array" for the frames as arrays)')


def _importable(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except ValueError:  # a module set to None in sys.modules, which import refuses
        return False


def observation_space(normalize: bool = True) -> spaces.Box:
    """One agent's observation row (12,), float32, laid out as docs/environments.md says: in
    km, km/s and rad, or each element divided by its scale (vyx.game.observation_scale).
    Element 9, an angle, is bounded: [0, pi], or [0, 1] normalised."""
    low = np.full(OBS_SIZE, -np.inf, dtype=np.float32)
    high = np.full(OBS_SIZE, np.inf, dtype=np.float32)
    low[9], high[9] = 0.0, 1.0 if normalize else np.pi
    return spaces.Box(low, high, dtype=np.float32)


def action_space(cap: float, units: str = "unit") -> spaces.Box:
    """An impulse in the agent's LVLH frame, float32: in units of the per-step cap, each
    component in [-1, 1] ("unit"), or in km/s within the cap ("km/s"); the engine scales a
    vector longer than the cap back to it, keeping its direction."""
    bound = 1.0 if units == "unit" else cap
    return spaces.Box(-bound, bound, shape=(3,), dtype=np.float32)


def check_options(render_mode: str | None, action_units: str,
                  modes: list[str] = RENDER_MODES) -> None:
    if render_mode is not None and render_mode not in modes:
        hint = "" if modes else " (rendering needs matplotlib: pip install matplotlib)"
        raise ValueError(f"render_mode must be one of {modes} or None, "
                         f"not {render_mode!r}{hint}")
    if action_units not in ACTION_UNITS:
        raise ValueError(f"action_units must be one of {list(ACTION_UNITS)}, "
                         f"not {action_units!r}")


class TerminalPenalties:
    """reward_fuelout_weight when an episode ends with red out of fuel (terminated without
    a capture), reward_timeout_weight when it reaches the time limit; added to red's reward
    of that step."""

    def __init__(self, params: Mapping[str, float]) -> None:  # VYXBatch.params in force
        self.fuelout = params["reward_fuelout_weight"]
        self.timeout = params["reward_timeout_weight"]

    def __call__(self, terminated: Any, truncated: Any, captured: Any, failed: Any) -> Any:
        fuelout = np.logical_and(terminated, np.logical_not(captured))
        timeout = np.logical_and(np.logical_and(truncated, np.logical_not(terminated)),
                                 np.logical_not(failed))
        return np.where(fuelout, self.fuelout, 0.0) + np.where(timeout, self.timeout, 0.0)


class Window:
    """A pygame window that shows RGB frames at `fps` frames per second of wall time, opened
    with the first frame. ImportError saying what to install when pygame is missing."""

    def __init__(self, title: str, fps: int) -> None:
        try:
            import pygame  # noqa: F401
        except ImportError as e:
            raise ImportError(NEEDS_PYGAME) from e
        self.title, self.fps = title, fps
        self.screen: Any = None
        self.clock: Any = None

    def __getstate__(self) -> dict[str, Any]:
        # A copy opens its own window when it shows its first frame.
        return {**self.__dict__, "screen": None, "clock": None}

    def show(self, frame: np.ndarray) -> None:
        import pygame

        if self.screen is None:
            pygame.init()
            pygame.display.set_caption(self.title)
            self.screen = pygame.display.set_mode((frame.shape[1], frame.shape[0]))
            self.clock = pygame.time.Clock()
        # surfarray indexes (x, y): the frame's rows are y.
        self.screen.blit(pygame.surfarray.make_surface(frame.transpose(1, 0, 2)), (0, 0))
        pygame.event.pump()  # keeps the window responsive
        pygame.display.flip()
        self.clock.tick(self.fps)

    def close(self) -> None:
        if self.screen is not None:
            import pygame

            pygame.display.quit()
            self.screen = self.clock = None


class PursuitEnv(EnvOptions, gymnasium.Env):
    """Red chases a blue policy; rewards and ends are the engine's. docs/environments.md
    describes the observation row, the action, rewards, starts, ends and these arguments.

    blue: a policy by name, anything `vyx run --blue` takes ("passive", "evader", "dodger",
    "random", "pursuer", "sprint", pretrained:NAME, a checkpoint folder, module:callable),
    or a policy object (called with blue's observation row as the engine gives it,
    optionally with reset(seed)); by default the scenario's, else "passive". scenario: a
    vyx.scenarios name, whose opponent, settings and options apply under what the other
    arguments give. settings: catalogue keys and values.
    The keyword options (vyx.env_options; None: the scenario's, else the default):
    action_units: "unit" (default), red's impulse in units of its per-step cap, a
    Box(-1, 1, (3,)); or "km/s", the impulse itself within the cap.
    normalize_observations: True (default), every element divided by a scale from the
    settings so that values are of order one (vyx.game.observation_scale); False, km, km/s
    and rad. Observations and actions are float32.
    fuel_out_ends: True (default), red's fuel-out ends the episode; False, red coasts on.
    observe_fuel_time: elements 10 and 11 hold the agent's delta-v left and the clock
    (False by default; an opponent trained with it turns it on).
    terminal_penalties: add reward_fuelout_weight when red runs out of fuel and
    reward_timeout_weight at the time limit to red's reward of that step (off by default).
    shaping: add to red's reward of every step the change of a potential of the separation
    and blue's budget (VYXBatch.shaping; off by default), whose sum over an episode is fixed
    by the episode's start, so the best policy stays the best.
    reset(seed) gives the same episode for the same seed and settings; options are those of
    vyx.Game.reset ("settings", "states"); settings that change the game rebuild the spaces
    and the scripted blue.
    Infos: separation (km), fuel_left (red's delta-v, km/s), captured, time (s), failed
    (the step's propagation failed and ended the episode; then also error).
    render_mode "rgb_array" (where matplotlib is installed): render() draws the episode so
    far, red's track in blue's LVLH frame, the clock, both sides' fuel and, once it ended,
    how; "human" shows those frames in a pygame window as the episode runs (needs pygame).
    Without a render mode nothing of the track is kept. gymnasium.wrappers.RecordVideo
    records the "rgb_array" frames (it needs moviepy: pip install moviepy).
    Pickling and copies (copy.copy too) give an independent environment that continues bit
    for bit like this one, the scripted blue's random state included.
    """

    # gymnasium.make reads the class's modes: "human" is among them wherever frames can be
    # drawn, so that make hands it to the environment, which says what is missing. An
    # instance lists the modes that work here (what gymnasium's check_env tries).
    metadata = {"render_modes": (RENDER_MODES + ["human"]) if RENDER_MODES else [],
                "render_fps": 10}

    def __init__(self, blue: str | Policy | Callable[[np.ndarray], np.ndarray] | None = None,
                 settings: Settings | None = None, render_mode: str | None = None, *,
                 scenario: str | None = None, **options: Unpack[EnvOptionValues]) -> None:
        blue, settings = self._settle(scenario, "red", blue, settings, options)
        check_options(render_mode, self.env_options["action_units"], self.metadata["render_modes"])
        self._window = (Window("vyx/Pursuit-v0", self.metadata["render_fps"])
                        if render_mode == "human" else None)
        if not _importable("pygame"):
            self.metadata = {**self.metadata, "render_modes": RENDER_MODES}
        self.game = Game(settings, record=render_mode is not None,
                         format=learner_format(self.env_options, unit_actions=(False, True)))
        self._blue_choice = blue
        self.render_mode = render_mode
        self._generation = -1
        self._follow_settings()

    def _follow_settings(self) -> None:
        """Spaces, scripted blue and penalties for the game's settings, when they changed."""
        game = self.game
        if game.generation == self._generation:
            return
        blue = self._blue_choice
        self.blue = load_policy(blue, game, BLUE) if isinstance(blue, str) else blue
        self._generation = game.generation
        # A passive blue never burns: the engine is told so instead of asking it each step.
        self._blue_acts = not isinstance(self.blue, Passive)
        self.observation_space = observation_space(self.normalize_observations)
        self.action_space = action_space(game.dv_max[RED], self.action_units)
        self._penalties = TerminalPenalties(game.params) if self.terminal_penalties else None

    def __copy__(self) -> PursuitEnv:
        # A shallow copy would step the same engine as this one: every copy is a whole one.
        return copy.deepcopy(self)

    def reset(self, *, seed: int | None = None,
              options: Mapping[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        self.game.reset(seed=seed, options=options)
        self._follow_settings()
        if hasattr(self.blue, "reset"):
            self.blue.reset(seed=seed)
        if self._window is not None:
            self._window.show(self.game.render())
        return self.game.learner_obs[RED], self.game.info(RED)

    def step(self, action: np.ndarray) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        game = self.game
        blue = self.blue(game.obs[BLUE]) if self._blue_acts else None
        obs, reward, terminated, truncated = game.act(blue, action)
        if self._penalties is not None and (terminated or truncated):
            reward += float(self._penalties(terminated, truncated, game.captured, game.failed))
        if self._window is not None:
            self._window.show(game.render())
        return obs[RED], reward, terminated, truncated, game.info(RED)

    def render(self, *args: Any) -> np.ndarray | None:
        """The episode so far as an RGB image, uint8 (480, 640, 3), under render_mode
        "rgb_array"; None otherwise ("human" shows each frame as it steps). A mode given as
        an argument (as some libraries pass one) is ignored."""
        return self.game.render() if self.render_mode == "rgb_array" else None

    def close(self) -> None:
        if self._window is not None:
            self._window.close()
        super().close()
