"""Scripted policies that act on one agent's observation row alone.

A policy is called with the agent's observation (12,) and returns its impulse (3,), km/s
in the agent's own LVLH frame (radial, along-track, orbit normal), each component within
the agent's per-step cap (the environments' action box). Policies that need history keep
it themselves and forget it on reset(seed); a policy that draws random numbers restarts
its generator from the seed when one is given.
Observation elements 6-8 hold the other satellite's position relative to the agent in
the agent's LVLH frame (km); successive values give the relative velocity in that frame.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Protocol

import numpy as np

from vyx.game import BLUE, RED, Game


Seed = int | Sequence[int] | None


class Policy(Protocol):
    def reset(self, seed: Seed = None) -> None: ...
    def __call__(self, obs: np.ndarray) -> np.ndarray: ...


@dataclass(frozen=True)
class Limits:
    """What a policy may know besides its observation: the rules of the game."""

    timestep: float = 10.0  # s
    dv_max: float = 0.01  # km/s, the agent's per-step cap
    capture_distance: float = 5.0  # km
    terminal_time: float = 3600.0  # s, the episode's time limit
    dv_budget: float = 0.2  # km/s, the agent's delta-v at the episode's start

    @classmethod
    def of(cls, game: Game, agent: int) -> Limits:
        return cls(game.timestep, game.dv_max[agent], game.capture_distance,
                   game.terminal_time, game.dv_init[agent])


def _clip(dv: np.ndarray, cap: float) -> np.ndarray:
    norm = float(np.linalg.norm(dv))
    return dv * (cap / norm) if norm > cap else dv


MU_EARTH = 398600.4418  # km^3/s^2, as in the engine


def _mean_motion(r: np.ndarray, v: np.ndarray) -> float:
    """Mean motion (rad/s) of the orbit through r (km), v (km/s); 0 for an open orbit."""
    inv_a = 2.0 / float(np.linalg.norm(r)) - float(v @ v) / MU_EARTH  # vis-viva
    return float(np.sqrt(MU_EARTH * inv_a**3)) if inv_a > 0.0 else 0.0


def _cw_transition(n: float, t: float) -> tuple[np.ndarray, np.ndarray]:
    """Position blocks Phi_rr, Phi_rv of the Clohessy-Wiltshire transition over t seconds
    at mean motion n (LVLH: x radial, y along-track, z normal); free motion for n = 0."""
    if n == 0.0:
        return np.eye(3), t * np.eye(3)
    nt = n * t
    c, s = np.cos(nt), np.sin(nt)
    phi_rr = np.array([[4.0 - 3.0 * c, 0.0, 0.0],
                       [6.0 * (s - nt), 1.0, 0.0],
                       [0.0, 0.0, c]])
    phi_rv = np.array([[s, 2.0 * (1.0 - c), 0.0],
                       [-2.0 * (1.0 - c), 4.0 * s - 3.0 * nt, 0.0],
                       [0.0, 0.0, s]]) / n
    return phi_rr, phi_rv


class _RelativeMotion:
    """The opponent's relative position (km) and velocity (km/s) in the agent's LVLH frame.

    The velocity is the difference of the last two positions over one timestep: the mean
    over the last coast, which is current to within the frame's rotation over a step. On
    the first step of an episode nothing is known of it and it reads zero.
    """

    def __init__(self, timestep: float) -> None:
        self.timestep = timestep
        self.previous: np.ndarray | None = None

    def reset(self) -> None:
        self.previous = None

    def __call__(self, obs: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        rho = np.array(obs[6:9], dtype=np.float64)
        rho_dot = np.zeros(3) if self.previous is None else (rho - self.previous) / self.timestep
        self.previous = rho
        return rho, rho_dot


class Passive:
    """Never burns."""

    def __init__(self, limits: Limits = Limits()) -> None:
        del limits

    def reset(self, seed: Seed = None) -> None:
        pass

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        return np.zeros(3)


class Pursuer:
    """Red: aim each step at blue's position one time-to-go ahead, under relative orbital motion.

    Every step red solves the Clohessy-Wiltshire equations (linear relative motion about a
    circular orbit; Vallado, Fundamentals of Astrodynamics, 4th ed., sec. 6.8) for the
    relative velocity that brings it onto blue after a time-to-go of separation / closing
    speed, and burns the difference from the current relative velocity. Re-solving every
    step corrects the model's errors (eccentric orbits, the estimate of the velocity).
    With no orbital motion this is straight pursuit at the closing speed. Capture needs no
    matching of velocities, so red never brakes: it spends about the closing speed once,
    plus the corrections. Unless given, the closing speed is chosen at the episode's first
    step: five steps of full thrust (0.05 km/s with the default cap), or more if that would
    not arrive within a quarter of the time limit, but never above 40% of the budget.
    """

    def __init__(self, limits: Limits = Limits(), closing_speed: float | None = None) -> None:
        self.limits = limits
        self.fixed_speed = closing_speed
        self.closing_speed = closing_speed
        self.motion = _RelativeMotion(limits.timestep)

    def reset(self, seed: Seed = None) -> None:
        self.motion.reset()
        self.closing_speed = self.fixed_speed

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        rho, rho_dot = self.motion(obs)  # blue relative to red
        distance = float(np.linalg.norm(rho))
        if distance == 0.0:
            return np.zeros(3)
        lim = self.limits
        if self.closing_speed is None:
            gap = max(distance - lim.capture_distance, 0.0)
            self.closing_speed = min(max(5.0 * lim.dv_max, gap / (0.25 * lim.terminal_time)),
                                     0.4 * lim.dv_budget)
        n = _mean_motion(obs[0:3], obs[3:6])
        time_to_go = max(distance / self.closing_speed, lim.timestep)
        if n > 0.0:
            # Beyond 3/8 of an orbit the transfer grows long and its matrix ill-conditioned.
            time_to_go = min(time_to_go, 0.75 * np.pi / n)
        # Red relative to blue is -rho; the velocity that takes it to zero in time_to_go is
        # -Phi_rv^-1 Phi_rr (-rho). A burn dv on red changes blue's relative velocity by -dv.
        phi_rr, phi_rv = _cw_transition(n, time_to_go)
        wanted = np.linalg.solve(phi_rv, phi_rr @ rho)  # red's velocity relative to blue
        return _clip(wanted + rho_dot, lim.dv_max)


class Evader:
    """Blue: cancel red's approach whenever red closes in, and otherwise coast.

    When red's range rate toward blue is positive, blue burns directly away from red by that
    rate plus `escape_speed`; inside `alert_range` it also keeps running at `escape_speed`.
    Blue thus spends about what red spends on closing, and nothing on a red that stays away.
    """

    def __init__(self, limits: Limits = Limits(), escape_speed: float | None = None,
                 alert_range: float | None = None) -> None:
        self.limits = limits
        self.escape_speed = 0.1 * limits.dv_max if escape_speed is None else escape_speed
        self.alert_range = 3.0 * limits.capture_distance if alert_range is None else alert_range
        self.motion = _RelativeMotion(limits.timestep)

    def reset(self, seed: Seed = None) -> None:
        self.motion.reset()

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        rho, rho_dot = self.motion(obs)  # red relative to blue
        distance = float(np.linalg.norm(rho))
        if distance == 0.0:
            return np.zeros(3)
        los = rho / distance
        closing = -float(rho_dot @ los)
        if closing <= 0.0 and distance > self.alert_range:
            return np.zeros(3)
        # A burn dv on blue changes red's velocity relative to blue by -dv: burning along
        # -los raises the opening rate by |dv|.
        burn = max(closing, 0.0) + self.escape_speed
        return _clip(-burn * los, self.limits.dv_max)


class RandomPolicy:
    """Uniform impulses in the action box; a baseline and a fuzzer."""

    def __init__(self, limits: Limits = Limits(), seed: Seed = None) -> None:
        self.limits = limits
        self.rng = np.random.default_rng(seed)

    def reset(self, seed: Seed = None) -> None:
        if seed is not None:
            self.rng = np.random.default_rng(seed)

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        return self.rng.uniform(-self.limits.dv_max, self.limits.dv_max, 3)


POLICIES: dict[str, Callable[[Limits], Policy]] = {
    "passive": Passive,
    "pursuer": Pursuer,
    "evader": Evader,
    "random": RandomPolicy,
}


def make_policy(name: str, game: Game, agent: int) -> Policy:
    """The policy `name` for `agent` (BLUE or RED) under the rules of `game`."""
    if name not in POLICIES:
        raise ValueError(f"unknown policy {name!r}; choose from {', '.join(POLICIES)}")
    return POLICIES[name](Limits.of(game, agent))


__all__ = ["BLUE", "RED", "Evader", "Limits", "POLICIES", "Passive", "Policy", "Pursuer",
           "RandomPolicy", "make_policy"]
