"""One engine and its episodes: settings by name, seeding, starts, steps and their records.

The environments and the run command share this layer so that they agree on what a seed,
a settings override and an initial state mean.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from _vyx_py import SatState, VYXInterface

AGENTS = ("blue_sat", "red_sat")
BLUE, RED = 0, 1
OBS_SIZE = 12

# The catalogue's integer keys; every other key holds a real value (single precision).
INT_KEYS = frozenset({"random_seed", "year", "month", "day", "hour", "minute"})
_FLOAT32_MAX = 3.4028234663852886e38

Settings = Mapping[str, int | float | str]


class SettingsError(ValueError):
    """A settings key the engine does not know, a value it cannot take, or a failed check."""


def _to_int(key: str, value: Any) -> int:
    try:
        number = int(value, 10) if isinstance(value, str) else value
        if isinstance(number, bool) or number != int(number):
            raise ValueError
        number = int(number)
    except (TypeError, ValueError, OverflowError):
        raise SettingsError(f"{key} takes an integer, not {value!r}") from None
    if not -(2**31) <= number < 2**31:
        raise SettingsError(f"{key} must fit in 32 bits, not {value!r}")
    return number


def _to_float(key: str, value: Any) -> float:
    try:
        if isinstance(value, bool):
            raise ValueError
        number = float(value)
    except (TypeError, ValueError):
        raise SettingsError(f"{key} takes a number, not {value!r}") from None
    if not math.isfinite(number) or abs(number) > _FLOAT32_MAX:
        raise SettingsError(f"{key} must be a finite single-precision number, not {value!r}")
    return number


def apply_settings(engine: VYXInterface, settings: Settings) -> None:
    """Write settings by key into `engine`, each with its catalogue type.

    Values may be numbers or their text. Raises SettingsError for an unknown key or a value
    that is not a number of the key's type; the ranges are checked later, by init().
    """
    for key, value in settings.items():
        if not isinstance(key, str):
            raise SettingsError(f"settings keys are strings, not {key!r}")
        try:
            if key in INT_KEYS:
                engine.setInt(key, _to_int(key, value))
            else:
                engine.setFloat(key, _to_float(key, value))
        except RuntimeError:
            # The store refuses keys outside its catalogue with a RuntimeError.
            raise SettingsError(f"unknown settings key {key!r}") from None


def engine_seed(seed: int) -> int:
    """The 32-bit seed that starts the engine's generator as `seed` modulo 2**32 does."""
    seed = int(seed) % 2**32
    return seed - 2**32 if seed >= 2**31 else seed


def _sat_state(agent: str, value: Any, dv_default: float) -> SatState:
    if isinstance(value, SatState):
        return value
    if not isinstance(value, Mapping) or not {"r_j2000", "v_j2000"} <= value.keys():
        raise ValueError(
            f"initial state of {agent} must be a SatState or a mapping with r_j2000 (km) "
            "and v_j2000 (km/s)"
        )
    state = SatState()
    state.r_j2000 = np.asarray(value["r_j2000"], dtype=np.float64)
    state.v_j2000 = np.asarray(value["v_j2000"], dtype=np.float64)
    state.dv_remain = float(value.get("dv_remain", dv_default))
    state.is_alive = bool(value.get("is_alive", True))
    return state


class Game:
    """The two-satellite game over one engine, with episode starts the way RL code wants them.

    settings: catalogue keys and values applied to every engine this game builds.
    reset(seed) rebuilds the engine with that seed, so a seed always gives the same episode;
    reset() without a seed continues the engine's own sequence of random episodes.
    """

    def __init__(self, settings: Settings | None = None) -> None:
        self._base: dict[str, Any] = dict(settings or {})
        self._build(_to_int("random_seed", self._base.get("random_seed", 42)), {})
        self.trajectory: list[np.ndarray] = []
        self.obs = np.zeros((2, OBS_SIZE))
        self.fuel_left = self.dv_init

    def _build(self, seed: int, overrides: dict[str, Any]) -> None:
        """A new engine from the settings and `seed`; on failure the game stays as it was."""
        engine = VYXInterface()
        apply_settings(engine, {**self._base, **overrides})
        engine.setInt("random_seed", engine_seed(seed))
        try:
            engine.init()
        except ValueError as e:  # a validation rule failed
            raise SettingsError(str(e)) from None
        self.engine = engine
        self.seed = engine_seed(seed)
        self._overrides = overrides
        self._fresh = True  # the new engine already holds the first episode of its seed
        get = engine.getFloat
        self.timestep = get("timestep")
        self.terminal_time = get("terminal_time")
        self.capture_distance = get("capture_distance")
        self.dv_max = (get("dv_max_per_step_blue"), get("dv_max_per_step_red"))
        self.dv_init = (get("dv_init_blue"), get("dv_init_red"))

    def reset(self, seed: int | None = None,
              options: Mapping[str, Any] | None = None) -> np.ndarray:
        """Start an episode; return the observations, shape (2, 12), rows blue and red.

        options["settings"]: keys and values for this and later episodes until the next
        reset that gives other ones (rebuilds the engine, with the current seed unless
        `seed` is given; a "random_seed" among them counts as `seed`).
        options["states"]: initial states by agent name, each a SatState or a mapping with
        r_j2000, v_j2000 and optionally dv_remain and is_alive; an agent left out starts at
        random. Other option keys are ignored.
        """
        options = options or {}
        overrides = dict(options.get("settings") or {})
        if seed is None and "random_seed" in overrides:
            seed = _to_int("random_seed", overrides["random_seed"])
        if seed is not None or overrides != self._overrides:
            self._build(self.seed if seed is None else seed, overrides)
        if not self._fresh:
            self.engine.reset()
        self._fresh = False
        states = options.get("states")
        if states:
            unknown = set(states) - set(AGENTS)
            if unknown:
                raise ValueError(f"initial states for unknown agents {sorted(unknown)}; "
                                 f"the agents are {list(AGENTS)}")
            self.engine.reset_with_states({
                agent: _sat_state(agent, value, self.dv_init[AGENTS.index(agent)])
                for agent, value in states.items()
            })
        self.obs = self.engine.get_observations()
        self.trajectory = [self.obs[BLUE, 6:9].copy()]
        self._refresh_states()
        return self.obs

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, bool, bool]:
        """One step with impulses (2, 3), km/s in each agent's LVLH frame.

        Returns observations (2, 12), rewards (2,), terminal and truncated.
        """
        actions = np.asarray(actions, dtype=np.float64)
        self.engine.act(actions)
        rewards = self.engine.get_rewards(actions)
        self.obs = self.engine.get_observations()
        self.trajectory.append(self.obs[BLUE, 6:9].copy())
        self._refresh_states()
        return self.obs, rewards, self.engine.is_terminal(), self.engine.is_truncated()

    def _refresh_states(self) -> None:
        states = self.engine.get_sat_states()
        self.fuel_left = (states[AGENTS[BLUE]].dv_remain, states[AGENTS[RED]].dv_remain)

    @property
    def separation(self) -> float:
        """Distance between the satellites, km."""
        return float(np.linalg.norm(self.obs[BLUE, 6:9]))

    @property
    def captured(self) -> bool:
        return self.engine.is_captured()

    def render(self) -> np.ndarray:
        """The episode so far, red in blue's LVLH frame, as an RGB image (needs matplotlib)."""
        from vyx.plotting import render_rgb

        return render_rgb(np.array(self.trajectory), self.capture_distance, self.captured,
                          title=f"t = {self.engine.get_current_time():g} s")

    def info(self, agent: int) -> dict[str, Any]:
        """What an environment reports beside the observation for one agent."""
        return {
            "separation": self.separation,
            "fuel_left": self.fuel_left[agent],
            "captured": self.captured,
            "time": self.engine.get_current_time(),
        }


@dataclass
class EpisodeResult:
    """One played episode: the red return, and the track of red in blue's LVLH frame (km)."""

    seed: int
    steps: int
    captured: bool
    red_return: float
    time: float  # s
    fuel_used: tuple[float, float]  # km/s, blue and red
    trajectory: np.ndarray = field(repr=False)


def play_episode(game: Game, red: Callable[[np.ndarray], np.ndarray],
                 blue: Callable[[np.ndarray], np.ndarray], seed: int | None = None,
                 max_steps: int | None = None) -> EpisodeResult:
    """Play one episode to its end (or max_steps). Each policy sees its own observation row
    and returns its impulse (3,), km/s in its LVLH frame. Policies with a reset(seed) method
    are reset first, each with its own seed derived from `seed`."""
    for agent, policy in ((BLUE, blue), (RED, red)):
        if hasattr(policy, "reset"):
            policy.reset(seed=None if seed is None else [seed % 2**64, agent])
    obs = game.reset(seed=seed)
    actions = np.zeros((2, 3))
    total, steps = 0.0, 0
    done = False
    while not done and (max_steps is None or steps < max_steps):
        actions[BLUE] = blue(obs[BLUE])
        actions[RED] = red(obs[RED])
        obs, rewards, terminal, truncated = game.step(actions)
        total += float(rewards[RED])
        steps += 1
        done = terminal or truncated
    return EpisodeResult(
        seed=game.seed,
        steps=steps,
        captured=game.captured,
        red_return=total,
        time=game.engine.get_current_time(),
        fuel_used=(game.dv_init[BLUE] - game.fuel_left[BLUE],
                   game.dv_init[RED] - game.fuel_left[RED]),
        trajectory=np.array(game.trajectory),
    )
