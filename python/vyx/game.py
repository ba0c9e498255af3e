"""One game and its episodes: settings by name, seeding, starts, steps and their records.

The environments and the run command share this layer so that they agree on what a seed,
a settings override and an initial state mean. A Game steps a one-environment VYXBatch:
one native call per step returns everything a step reports.
"""

from __future__ import annotations

import copy
import math
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from _vyx_py import AGENTS, CATALOGUE, DEFAULT_SEED, SatState, VYXBatch, VYXSettings

from vyx.plotting import render_rgb

BLUE, RED = 0, 1

# The catalogue's integer keys; every other key holds a real value (single precision).
INT_KEYS = frozenset(row["key"] for row in CATALOGUE if row["type"] == "int")
_FLOAT32_MAX = float(np.finfo(np.float32).max)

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


def apply_settings(store: Any, settings: Settings) -> None:
    """Write settings by key into `store` (a VYXSettings, or a VYXInterface's store), each
    with its catalogue type.

    Values may be numbers or their text. Raises SettingsError for an unknown key or a value
    that is not a number of the key's type; the ranges are checked later, when an
    environment is built.
    """
    if hasattr(store, "get_settings"):
        store = store.get_settings()
    for key, value in settings.items():
        if not isinstance(key, str):
            raise SettingsError(f"settings keys are strings, not {key!r}")
        try:
            if key in INT_KEYS:
                store.set_int(key, _to_int(key, value))
            else:
                store.set_float(key, _to_float(key, value))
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


def observation_scale(store: VYXSettings) -> np.ndarray:
    """The 12 divisors that make the elements of an observation row of order one, for the
    game these settings make (VYXBatch.natural_observation_scale); docs/environments.md
    lists them beside the elements."""
    return VYXBatch(1, store, num_threads=1).natural_observation_scale()


@dataclass(frozen=True)
class Format:
    """How an environment presents the game to a learner.

    normalize: observations divided by observation_scale(settings), else in km, km/s, rad.
    float32: observations as float32 (what deep-learning stacks take), else float64.
    unit_actions: per agent (blue, red), whether its actions are in units of its per-step
    cap (a box of [-1, 1] per component) rather than km/s.
    fuel_out_ends, observe_fuel_time, shaping: the batch's options of the same names (the
    engine's game and rewards by default; vyx.env_options).
    """

    normalize: bool = False
    float32: bool = False
    unit_actions: tuple[bool, bool] = (False, False)
    fuel_out_ends: bool = True
    observe_fuel_time: bool = False
    shaping: bool = False


def learner_format(options: Mapping[str, Any], unit_actions: tuple[bool, bool]) -> Format:
    """The Game format of resolved environment options (vyx.env_options): float32
    observations, and unit actions for the agents where unit_actions says a learner acts."""
    unit = options["action_units"] == "unit"
    return Format(normalize=options["normalize_observations"], float32=True,
                  unit_actions=(unit and unit_actions[0], unit and unit_actions[1]),
                  fuel_out_ends=options["fuel_out_ends"],
                  observe_fuel_time=options["observe_fuel_time"],
                  shaping=options["shaping"])


def new_batch(num_envs: int, store: VYXSettings, fmt: Format, num_threads: int = 1,
              autoreset: bool = True) -> VYXBatch:
    """A VYXBatch of the settings in `store`, presenting the game as `fmt` says: every
    environment, rollout and batch of episodes builds its engine here. Raises
    SettingsError when a validation rule fails."""
    try:
        batch = VYXBatch(num_envs, store, num_threads=num_threads, autoreset=autoreset)
    except ValueError as e:
        raise SettingsError(str(e)) from None
    params = batch.params
    caps = (params["dv_max_per_step_blue"], params["dv_max_per_step_red"])
    batch.observation_scale = batch.natural_observation_scale() if fmt.normalize else None
    batch.observation_dtype = "float32" if fmt.float32 else "float64"
    batch.action_scale = tuple(cap if unit else 1.0
                               for cap, unit in zip(caps, fmt.unit_actions, strict=True))
    batch.fuel_out_ends = fmt.fuel_out_ends
    batch.observe_fuel_time = fmt.observe_fuel_time
    batch.shaping = fmt.shaping
    return batch


def episode_end(captured: bool, terminated: bool, truncated: bool,
                failed: bool) -> str | None:
    """How an episode ended, in words, or None while it runs: "captured", "red out of fuel"
    (the engine's only other terminal state), "propagation failed" or "time limit"."""
    if captured:
        return "captured"
    if terminated:
        return "red out of fuel"
    if truncated:
        return "propagation failed" if failed else "time limit"
    return None


class Track:
    """The points of a track (rows of any length; a relative position in km, say), at most
    `limit` of them: when full, every other point goes and the spacing doubles, so memory
    stays bounded however long the episode. The first and the latest point are always
    kept."""

    def __init__(self, first: np.ndarray, limit: int = 4096) -> None:
        self.limit = limit
        self.points = [first]
        self.stride = 1
        self.count = 1
        self.latest = first

    def append(self, point: np.ndarray) -> None:
        if self.count % self.stride == 0:
            self.points.append(point)
            if len(self.points) > self.limit:
                self.points = self.points[::2]
                self.stride *= 2
        self.count += 1
        self.latest = point

    def array(self) -> np.ndarray:
        """The kept points (n, row length), the latest last."""
        points = self.points if self.points[-1] is self.latest else self.points + [self.latest]
        return np.array(points)


class Game:
    """The two-satellite game in one environment, with episode starts the way RL code wants
    them.

    settings: catalogue keys and values applied to every environment this game builds.
    reset(seed) restarts the generator from that seed, so a seed always gives the same
    episode; reset() without a seed continues the generator's sequence of random episodes.
    record: keep the relative track of every step for render() (off, nothing is kept).
    format: how act() presents observations and takes actions (by default as the engine
    does: km, km/s and rad, float64); self.obs always holds them as the engine gives them.
    Pickling and copies (copy.copy too) give an independent game that continues bit for bit.
    """

    def __init__(self, settings: Settings | None = None, record: bool = False,
                 format: Format = Format()) -> None:
        self._base: dict[str, Any] = dict(settings or {})
        self.record = record
        self.format = format
        self.generation = 0  # counts the environments built, so callers see settings change
        self.track: Track | None = None
        self._build(_to_int("random_seed", self._base.get("random_seed", DEFAULT_SEED)), {})
        self._start()

    def __copy__(self) -> Game:
        # A shallow copy would step the same engine as this one: every copy is a whole one.
        return copy.deepcopy(self)

    def _build(self, seed: int, overrides: dict[str, Any]) -> None:
        """A new environment from the settings and `seed`; on failure the game stays as it
        was."""
        store = VYXSettings()
        apply_settings(store, {**self._base, **overrides})
        store.set_int("random_seed", engine_seed(seed))
        engine = new_batch(1, store, self.format, autoreset=False)
        self.engine = engine
        self.store = store
        self.seed = engine_seed(seed)
        self._overrides = overrides
        self._fresh = True  # the new environment already holds the first episode of its seed
        # The parameters as the engine runs them, never read again from the store.
        self.params = params = engine.params
        self.timestep = params["timestep"]
        self.terminal_time = params["terminal_time"]
        self.capture_distance = params["capture_distance"]
        self.dv_max = (params["dv_max_per_step_blue"], params["dv_max_per_step_red"])
        self.dv_init = (params["dv_init_blue"], params["dv_init_red"])
        self.generation += 1

    def _start(self) -> None:
        """Take the observations and info of a new episode."""
        self.obs = self.engine.get_observations()[0]
        self.learner_obs = self.engine.format_observations(self.obs)
        info = self.engine.info()
        self.captured = bool(info["captured"][0])
        self.separation = float(info["separation"][0])
        self.time = float(info["time"][0])
        self.fuel_left = (float(info["fuel"][0, BLUE]), float(info["fuel"][0, RED]))
        self.failed = False
        self.end: str | None = None  # how the episode ended (episode_end), None while it runs
        self.track = Track(self.obs[BLUE, 6:9].copy()) if self.record else None

    def reset(self, seed: int | None = None,
              options: Mapping[str, Any] | None = None) -> np.ndarray:
        """Start an episode; return the observations, shape (2, 12), rows blue and red.

        options["settings"]: keys and values for this and later episodes until the next
        reset that gives other ones (rebuilds the environment, with the current seed unless
        `seed` is given; a "random_seed" among them counts as `seed`).
        options["states"]: initial states by agent name, each a SatState or a mapping with
        r_j2000, v_j2000 and optionally dv_remain and is_alive; an agent left out starts at
        random. A state the engine refuses (a position or velocity that is not finite, a
        zero position, a budget that is not finite and >= 0) raises ValueError naming the
        agent and the field, and the game stays as it was. Other option keys are ignored.
        """
        options = options or {}
        states = options.get("states")
        if not states:
            self._reset(seed, options)
            return self.obs
        unknown = set(states) - set(AGENTS)
        if unknown:
            raise ValueError(f"initial states for unknown agents {sorted(unknown)}; "
                             f"the agents are {list(AGENTS)}")
        # The engine checks the states once the episode has started; a refusal puts the
        # game back as it was.
        kept = dict(self.__dict__)
        snapshot = self.engine.get_state()
        try:
            self._reset(seed, options)
            self.engine.reset_with_states(0, {
                agent: _sat_state(agent, value, self.dv_init[AGENTS.index(agent)])
                for agent, value in states.items()
            })
        except Exception:
            self.__dict__.clear()
            self.__dict__.update(kept)
            self.engine.set_state(snapshot)
            raise
        self._start()
        return self.obs

    def _reset(self, seed: int | None, options: Mapping[str, Any]) -> None:
        """The episode start of reset, before any initial states."""
        overrides = dict(options.get("settings") or {})
        if seed is None and "random_seed" in overrides:
            seed = _to_int("random_seed", overrides["random_seed"])
        if overrides != self._overrides:
            self._build(self.seed if seed is None else seed, overrides)
        elif seed is not None:
            # The generator restarted from the seed: what a new environment would hold.
            self.engine.seed(int(seed) % 2**32)
            self.seed = engine_seed(seed)
            self._fresh = True
        if not self._fresh:
            self.engine.reset()
        self._fresh = False
        self._start()

    def act(self, blue: Any, red: Any) -> tuple:
        """One step with blue's and red's actions (3,) each, in their LVLH frames, in km/s
        or in units of the cap as the format says (None: no burn), in one native call.
        Returns (observations (2, 12) as the format presents them, red's reward,
        terminated, truncated). A non-finite action raises ValueError naming the agent and
        changes nothing."""
        try:
            result = self.engine.step_one(blue, red)
        except ValueError as e:
            if "not finite" not in str(e):
                raise
            # Refused before anything moved; the batch's message counts environments, which
            # a single game does not have.
            agent = AGENTS[RED] if AGENTS[RED] in str(e) else AGENTS[BLUE]
            raise ValueError(f"the action of {agent} is not finite") from None
        terminated, truncated = result.terminated, result.truncated
        self.captured, self.separation, self.time = result.captured, result.separation, result.time
        self.failed = result.failed
        self.obs = result.observations
        self.learner_obs = result.learner_observations
        self.fuel_left = result.fuel
        self.end = episode_end(self.captured, terminated, truncated, self.failed)
        if self.track is not None:
            self.track.append(self.obs[BLUE, 6:9].copy())
        return self.learner_obs, result.reward, terminated, truncated

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, bool, bool]:
        """One step with impulses (2, 3), km/s in each agent's LVLH frame.

        Returns observations (2, 12), rewards (2,), terminated and truncated.
        """
        actions = np.asarray(actions, dtype=np.float64)
        if actions.shape != (2, 3):
            raise ValueError(f"actions must have shape (2, 3), not {actions.shape}")
        obs, reward, terminated, truncated = self.act(actions[BLUE], actions[RED])
        return obs, np.array([0.0, reward]), terminated, truncated

    def sat_states(self) -> dict[str, SatState]:
        """Both satellites' states by agent name."""
        return self.engine.get_sat_states(0)

    def render(self) -> np.ndarray:
        """The episode so far, red in blue's LVLH frame, with the clock, both sides' fuel and,
        once it ended, how, as an RGB image (needs matplotlib and a game that records)."""
        if self.track is None:
            raise RuntimeError("this game keeps no track: create it with record=True")
        return render_rgb(self.track.array(), time=self.time, fuel=self.fuel_left,
                          end=self.end, capture_distance=self.capture_distance,
                          fuel_init=self.dv_init, terminal_time=self.terminal_time)

    def info(self, agent: int) -> dict[str, Any]:
        """What an environment reports beside the observation for one agent: separation
        (km, as the engine computed it), that agent's delta-v left (km/s), captured, time
        (s), and failed (the step's propagation failed, which ends the episode truncated)."""
        info = {"separation": self.separation, "fuel_left": self.fuel_left[agent],
                "captured": self.captured, "time": self.time, "failed": self.failed}
        if self.failed:
            info["error"] = self.engine.last_error(0)
        return info


@dataclass
class EpisodeResult:
    """One played episode: the red return, how it ended (episode_end; None if max_steps
    stopped it first) and, when kept, the track of red in blue's LVLH frame (km, (n, 3))
    with, for the same points, the clock and both sides' fuel left (time s, blue km/s,
    red km/s; (n, 3))."""

    seed: int
    steps: int
    captured: bool
    red_return: float
    time: float  # s
    fuel_used: tuple[float, float]  # km/s, blue and red
    trajectory: np.ndarray | None = field(default=None, repr=False)
    end: str | None = None
    timeline: np.ndarray | None = field(default=None, repr=False)


def play_episode(game: Game, red: Callable[[np.ndarray], np.ndarray],
                 blue: Callable[[np.ndarray], np.ndarray], seed: int | None = None,
                 max_steps: int | None = None, keep_track: bool = False) -> EpisodeResult:
    """Play one episode to its end (or max_steps). Each policy sees its own observation row
    and returns its impulse (3,), km/s in its LVLH frame. Policies with a reset(seed) method
    are reset first, each with its own seed derived from `seed`. keep_track: return the
    relative track of the episode and its timeline (at most Track.limit points plus the
    last)."""
    for agent, policy in ((BLUE, blue), (RED, red)):
        if hasattr(policy, "reset"):
            policy.reset(seed=None if seed is None else [seed % 2**64, agent])
    obs = game.reset(seed=seed)

    def point() -> np.ndarray:  # red in blue's LVLH frame, then time and fuel left
        return np.concatenate([game.obs[BLUE, 6:9], [game.time, *game.fuel_left]])

    track = Track(point()) if keep_track else None
    total, steps = 0.0, 0
    done = False
    while not done and (max_steps is None or steps < max_steps):
        _, reward, terminated, truncated = game.act(blue(obs[BLUE]), red(obs[RED]))
        obs = game.obs  # as the engine gives them: what scripted policies read
        if track is not None:
            track.append(point())
        total += reward
        steps += 1
        done = terminated or truncated
    return EpisodeResult(
        seed=game.seed,
        steps=steps,
        captured=game.captured,
        red_return=total,
        time=game.time,
        fuel_used=(game.dv_init[BLUE] - game.fuel_left[BLUE],
                   game.dv_init[RED] - game.fuel_left[RED]),
        trajectory=None if track is None else track.array()[:, :3],
        end=game.end,
        timeline=None if track is None else track.array()[:, 3:],
    )
