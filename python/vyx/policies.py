"""Scripted policies that act on one agent's observation alone, one row or many at once.

A policy maps the agent's observation (12,) to its impulse (3,), km/s in the agent's own
LVLH frame (radial, along-track, orbit normal), each component within the agent's per-step
cap (the environments' action box). Every policy here is written over rows: `act(obs)`
takes (N, 12) for N environments and returns (N, 3), and calling the policy with one row
(12,) is the same as act on a batch of one; the vector environment runs the same code as
the single ones, so both give the same actions bit for bit. Policies that need history keep
it per row and forget it on reset; a policy that draws random numbers restarts its
generator from the seed when one is given.
The policies read elements 6-8 of the row (docs/environments.md), the other satellite's
position in the agent's LVLH frame; successive values give the relative velocity.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Protocol

import numpy as np

from _vyx_py import CATALOGUE, MU_EARTH
from vyx.game import BLUE, RED, Game

Seed = int | Sequence[int] | None

_DEFAULTS = {row["key"]: row["default"] for row in CATALOGUE}


class Policy(Protocol):
    def reset(self, seed: Seed = None) -> None: ...
    def __call__(self, obs: np.ndarray) -> np.ndarray: ...


@dataclass(frozen=True)
class Limits:
    """What a policy may know besides its observation: the rules of the game. The defaults
    are the settings catalogue's, for red."""

    timestep: float = _DEFAULTS["timestep"]  # s
    dv_max: float = _DEFAULTS["dv_max_per_step_red"]  # km/s, the agent's per-step cap
    capture_distance: float = _DEFAULTS["capture_distance"]  # km
    terminal_time: float = _DEFAULTS["terminal_time"]  # s, the episode's time limit
    dv_budget: float = _DEFAULTS["dv_init_red"]  # km/s, the agent's delta-v at the start

    @classmethod
    def of(cls, game: Game, agent: int) -> Limits:
        return cls(game.timestep, game.dv_max[agent], game.capture_distance,
                   game.terminal_time, game.dv_init[agent])


def _norm(v: np.ndarray) -> np.ndarray:
    """Row lengths of (N, 3), summed in a fixed order so that a row's result does not
    depend on how many rows there are."""
    return np.sqrt(v[:, 0] * v[:, 0] + v[:, 1] * v[:, 1] + v[:, 2] * v[:, 2])


def _dot(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Row dot products of (N, 3), summed in a fixed order (as _norm)."""
    return a[:, 0] * b[:, 0] + a[:, 1] * b[:, 1] + a[:, 2] * b[:, 2]


def _clip(dv: np.ndarray, cap: float) -> np.ndarray:
    """Rows longer than cap scaled back to it."""
    norm = _norm(dv)
    scale = np.where(norm > cap, cap / np.where(norm > cap, norm, 1.0), 1.0)
    return dv * scale[:, None]


def _mean_motion(r: np.ndarray, v: np.ndarray) -> np.ndarray:
    """Mean motion (rad/s) of the orbits through rows r (km), v (km/s); 0 for open orbits."""
    inv_a = 2.0 / _norm(r) - (v[:, 0] * v[:, 0] + v[:, 1] * v[:, 1] + v[:, 2] * v[:, 2]) \
        / MU_EARTH  # vis-viva
    closed = inv_a > 0.0
    return np.where(closed, np.sqrt(MU_EARTH * np.where(closed, inv_a, 0.0) ** 3), 0.0)


def _cw_solve(n: np.ndarray, t: np.ndarray, rho: np.ndarray) -> np.ndarray:
    """Rows of Phi_rv(n, t)^-1 Phi_rr(n, t) rho for the Clohessy-Wiltshire transition over
    t seconds at mean motion n (LVLH: x radial, y along-track, z normal): the relative
    velocity that moves a point at rho to the origin in t. Free motion where n is 0."""
    moving = n > 0.0
    n_ = np.where(moving, n, 1.0)
    nt = n_ * t
    c, s = np.cos(nt), np.sin(nt)
    # Phi_rr rho
    b0 = (4.0 - 3.0 * c) * rho[:, 0]
    b1 = 6.0 * (s - nt) * rho[:, 0] + rho[:, 1]
    b2 = c * rho[:, 2]
    # Phi_rv = [[s, 2(1-c), 0], [-2(1-c), 4s-3nt, 0], [0, 0, s]] / n: the in-plane block by
    # its inverse, the normal axis alone.
    a11, a12 = s / n_, 2.0 * (1.0 - c) / n_
    a21, a22 = -a12, (4.0 * s - 3.0 * nt) / n_
    det = a11 * a22 - a12 * a21
    out = np.empty_like(rho)
    out[:, 0] = np.where(moving, (a22 * b0 - a12 * b1) / det, rho[:, 0] / t)
    out[:, 1] = np.where(moving, (a11 * b1 - a21 * b0) / det, rho[:, 1] / t)
    out[:, 2] = np.where(moving, b2 / a11, rho[:, 2] / t)
    return out


def _idle(dv: np.ndarray, idle: np.ndarray, active: np.ndarray | None) -> np.ndarray:
    """dv with zero rows where idle, or where not active."""
    if active is not None:
        idle = idle | ~active
    return np.where(idle[:, None], 0.0, dv)


class _RelativeMotion:
    """The opponent's relative position (km) and velocity (km/s) in the agent's LVLH frame,
    per row.

    The velocity is the difference of the last two positions over one timestep: the mean
    over the last coast, which is current to within the frame's rotation over a step. On
    the first step of an episode nothing is known of it and it reads zero.
    """

    def __init__(self, timestep: float, num_envs: int) -> None:
        self.timestep = timestep
        self.previous = np.zeros((num_envs, 3))
        self.known = np.zeros(num_envs, dtype=bool)

    def reset(self, mask: np.ndarray | None = None) -> None:
        if mask is None:
            self.known[:] = False
        else:
            self.known[mask] = False

    def __call__(self, obs: np.ndarray, active: np.ndarray | None = None
                 ) -> tuple[np.ndarray, np.ndarray]:
        rho = np.array(obs[:, 6:9], dtype=np.float64)
        rho_dot = np.where(self.known[:, None], (rho - self.previous) / self.timestep, 0.0)
        if active is None:
            self.previous = rho
            self.known[:] = True
        else:
            self.previous[active] = rho[active]
            self.known[active] = True
        return rho, rho_dot


class ScriptedPolicy:
    """Base of the scripted policies: act on rows, or call with one row."""

    def __init__(self, limits: Limits = Limits(), num_envs: int = 1) -> None:
        self.limits = limits
        self.num_envs = num_envs

    def reset(self, seed: Seed = None) -> None:
        """Forget the episode of every row; a random policy restarts every row's generator
        from `seed` when one is given."""
        self.reset_rows(None, None if seed is None else [seed] * self.num_envs)

    def reset_rows(self, mask: np.ndarray | None, seeds: Sequence[Seed] | None = None) -> None:
        """Forget the episode of the rows where mask is True (all rows for None); seeds:
        None, or one seed (or None) per row for the generators of a random policy."""

    def act(self, obs: np.ndarray, active: np.ndarray | None = None) -> np.ndarray:
        """Impulses (N, 3) for observations (N, 12). Rows where `active` is False are
        neither acted on nor remembered (their episode is restarting); they get zeros."""
        raise NotImplementedError

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        return self.act(np.asarray(obs, dtype=np.float64).reshape(1, -1))[0]


class Passive(ScriptedPolicy):
    """Never burns."""

    def act(self, obs: np.ndarray, active: np.ndarray | None = None) -> np.ndarray:
        return np.zeros((len(obs), 3))


def _reserve(budget: float) -> float:
    """The delta-v (km/s) a red policy never spends: the engine ends the episode once red's
    budget is gone, and a red that keeps a trace of it may still coast onto blue."""
    return max(1e-4 * budget, 1e-6)


class _Fuel:
    """Each row's delta-v left to spend (km/s), counted from the impulses the policy itself
    commands (the observation does not carry it), short of a reserve that is never
    spent."""

    def __init__(self, budget: float, reserve: float, num_envs: int) -> None:
        self.usable = max(budget - reserve, 0.0)
        self.left = np.full(num_envs, self.usable)

    def reset(self, mask: np.ndarray | None = None) -> None:
        if mask is None:
            self.left[:] = self.usable
        else:
            self.left[mask] = self.usable

    def spend(self, dv: np.ndarray, active: np.ndarray | None) -> np.ndarray:
        """dv with every row shortened to what that row has left, charged to it."""
        dv = _clip_rows(dv, self.left)
        if active is not None:
            dv = np.where(active[:, None], dv, 0.0)
        self.left = np.maximum(self.left - _norm(dv), 0.0)
        return dv


def _clip_rows(dv: np.ndarray, caps: np.ndarray) -> np.ndarray:
    """Rows longer than their own cap scaled back to it."""
    norm = _norm(dv)
    over = norm > caps
    scale = np.where(over, caps / np.where(over, norm, 1.0), 1.0)
    return dv * scale[:, None]


def _intercept(n: np.ndarray, rho: np.ndarray, speed: np.ndarray,
               timestep: float) -> np.ndarray:
    """The agent's velocity relative to the opponent (rows, km/s; minus the opponent's
    relative velocity) that brings it onto the opponent at `speed`, under
    Clohessy-Wiltshire motion at mean motion n."""
    time_to_go = np.maximum(_norm(rho) / speed, timestep)
    # Beyond 3/8 of an orbit the transfer grows long and its matrix ill-conditioned.
    time_to_go = np.where(n > 0.0, np.minimum(time_to_go, 0.75 * np.pi / np.where(
        n > 0.0, n, 1.0)), time_to_go)
    # The agent relative to the opponent is -rho; the velocity that takes it to zero in
    # time_to_go is -Phi_rv^-1 Phi_rr (-rho).
    return _cw_solve(n, time_to_go, rho)


def _full_thrust(wanted: np.ndarray, rho_dot: np.ndarray, cap: float) -> np.ndarray:
    """A burn of the whole cap that turns the relative velocity toward `wanted`: the
    correction wanted + rho_dot (a burn dv on the agent changes the opponent's relative
    velocity by -dv), and whatever of the cap it leaves, along `wanted` (speeding up
    along the intercept)."""
    correction = wanted + rho_dot
    c2 = _dot(correction, correction)
    w_norm = _norm(wanted)
    u = wanted / np.where(w_norm > 0.0, w_norm, 1.0)[:, None]
    # The s >= 0 with |correction + s u| = cap, where the correction is shorter than cap.
    cu = _dot(correction, u)
    s = -cu + np.sqrt(np.maximum(cu * cu - c2 + cap * cap, 0.0))
    short = c2 < cap * cap
    dv = np.where(short[:, None], correction + np.where(short, s, 0.0)[:, None] * u, correction)
    return _clip(dv, cap)


class Sprint(ScriptedPolicy):
    """Red: full thrust toward the intercept every step until only a reserve is left, then
    coast.

    Each step red solves the Clohessy-Wiltshire equations (as the pursuer does) for the
    relative velocity that brings it onto blue at the relative speed it will have after
    this step's burn (its current relative speed plus the cap), and burns the whole cap:
    the correction from its current relative velocity, and what is left of the cap along
    the intercept. An evader that cancels approaches cannot keep up on a smaller budget
    than red's: red puts back whatever it cancels, and once it has run dry red's last
    burns carry red in. Red counts its own impulses and never spends the
    last part of its budget (1e-4 of it, at least 1e-6 km/s): the engine ends the episode
    when red's budget is gone, and a red with a trace of fuel left may still coast onto
    blue.
    """

    def __init__(self, limits: Limits = Limits(), num_envs: int = 1) -> None:
        super().__init__(limits, num_envs)
        self.motion = _RelativeMotion(limits.timestep, num_envs)
        self.fuel = _Fuel(limits.dv_budget, _reserve(limits.dv_budget), num_envs)

    def reset_rows(self, mask: np.ndarray | None, seeds: Sequence[Seed] | None = None) -> None:
        self.motion.reset(mask)
        self.fuel.reset(mask)

    def act(self, obs: np.ndarray, active: np.ndarray | None = None) -> np.ndarray:
        lim = self.limits
        rho, rho_dot = self.motion(obs, active)
        n = _mean_motion(obs[:, 0:3], obs[:, 3:6])
        wanted = _intercept(n, rho, _norm(rho_dot) + lim.dv_max, lim.timestep)
        dv = _idle(_full_thrust(wanted, rho_dot, lim.dv_max), _norm(rho) == 0.0, active)
        return self.fuel.spend(dv, active)


def _other_burn(rho: np.ndarray, rho_dot: np.ndarray, last_rate: np.ndarray,
                own_burn: np.ndarray, n: np.ndarray, timestep: float) -> np.ndarray:
    """The opponent's impulse of the last step, rows (km/s, the agent's LVLH frame): the
    change of the relative velocity over the step (from last_rate, the velocity of the
    coast before, to rho_dot), less what the agent's own impulse own_burn made of it (a
    burn dv on the agent changes it by -dv) and what the Clohessy-Wiltshire accelerations
    at mean motion n made of it in a step (gravity gradient and Coriolis)."""
    before = rho - rho_dot * timestep  # where the last coast started
    mid = 0.5 * (rho_dot + last_rate)
    drift = np.stack([3.0 * n * n * before[:, 0] + 2.0 * n * mid[:, 1], -2.0 * n * mid[:, 0],
                      -n * n * before[:, 2]], axis=1) * timestep
    return rho_dot - last_rate - drift + own_burn


class Pursuer(ScriptedPolicy):
    """Red: aim each step at blue's position one time-to-go ahead, under relative orbital
    motion, at a planned closing speed; sprint once blue runs.

    Every step red solves the Clohessy-Wiltshire equations (linear relative motion about a
    circular orbit; Vallado, Fundamentals of Astrodynamics, 4th ed., sec. 6.8) for the
    relative velocity that brings it onto blue after a time-to-go of separation / closing
    speed, and burns the difference from the current relative velocity. Re-solving every
    step corrects the model's errors (eccentric orbits, the estimate of the velocity).
    With no orbital motion this is straight pursuit at the closing speed. Capture needs no
    matching of velocities, so red never brakes: against a blue that does not run it
    spends about the closing speed once, plus the corrections. Unless given, the closing
    speed is chosen at the episode's first step: five steps of full thrust (0.05 km/s with
    the default cap), or more if that would not arrive within a quarter of the time
    limit, but never above 40% of the budget.

    Red sprints (Sprint's full thrust, for the rest of the episode in that row) once blue
    shows that it runs: when the range stops closing at the planned speed (a range rate
    below half the plan once the ramp up to it is over: the steps full thrust needs to
    reach it, and one more for the measurement to see it), or when blue has been seen to
    burn more than half a cap in all (blue's impulses are the change of the relative
    velocity over a step less red's own impulse and the Clohessy-Wiltshire accelerations;
    only steps where that exceeds a tenth of the cap count, so the model's errors do
    not). Against a blue that runs, fuel-efficient approaches are only cancelled or
    sidestepped at as much cost to blue as to red, and the race goes to the side that
    spends faster and longer: red's whole budget goes into it. Like Sprint, red never
    spends the reserve at the end of its budget.
    """

    def __init__(self, limits: Limits = Limits(), num_envs: int = 1,
                 closing_speed: float | None = None) -> None:
        super().__init__(limits, num_envs)
        self.fixed_speed = np.nan if closing_speed is None else closing_speed
        self.closing_speed = np.full(num_envs, self.fixed_speed)
        self.motion = _RelativeMotion(limits.timestep, num_envs)
        self.fuel = _Fuel(limits.dv_budget, _reserve(limits.dv_budget), num_envs)
        self.steps = np.zeros(num_envs, dtype=np.int64)
        self.sprinting = np.zeros(num_envs, dtype=bool)
        self.last_rate = np.zeros((num_envs, 3))  # the relative velocity seen last step
        self.last_burn = np.zeros((num_envs, 3))  # red's own impulse of last step
        self.blue_spent = np.zeros(num_envs)  # km/s, blue's impulses seen

    def reset_rows(self, mask: np.ndarray | None, seeds: Sequence[Seed] | None = None) -> None:
        self.motion.reset(mask)
        self.fuel.reset(mask)
        rows = slice(None) if mask is None else mask
        self.closing_speed[rows] = self.fixed_speed
        self.steps[rows] = 0
        self.sprinting[rows] = False
        self.last_rate[rows] = 0.0
        self.last_burn[rows] = 0.0
        self.blue_spent[rows] = 0.0

    def act(self, obs: np.ndarray, active: np.ndarray | None = None) -> np.ndarray:
        lim = self.limits
        rho, rho_dot = self.motion(obs, active)  # the opponent relative to the agent
        distance = _norm(rho)
        acting = np.ones(len(obs), dtype=bool) if active is None else active
        unset = np.isnan(self.closing_speed) & acting
        if unset.any():
            gap = np.maximum(distance - lim.capture_distance, 0.0)
            chosen = np.minimum(np.maximum(5.0 * lim.dv_max, gap / (0.25 * lim.terminal_time)),
                                0.4 * lim.dv_budget)
            self.closing_speed = np.where(unset, chosen, self.closing_speed)
        n = _mean_motion(obs[:, 0:3], obs[:, 3:6])
        watching = acting & ~self.sprinting
        if watching.any():
            # The range rate, and whether the plan should have been reached by now.
            los = rho / np.where(distance == 0.0, 1.0, distance)[:, None]
            closing = -_dot(rho_dot, los)
            ramp = np.ceil(self.closing_speed / lim.dv_max) + 1.0
            # Blue's impulses so far, as far as they show above the model's errors.
            blue_burn = _norm(_other_burn(rho, rho_dot, self.last_rate, self.last_burn, n,
                                          lim.timestep))
            seen = watching & (self.steps >= 2) & (blue_burn > 0.1 * lim.dv_max)
            self.blue_spent += np.where(seen, blue_burn, 0.0)
            runs = (self.steps > ramp) & (closing < 0.5 * self.closing_speed)
            self.sprinting |= watching & (runs | (self.blue_spent > 0.5 * lim.dv_max))
        self.steps = np.where(acting, self.steps + 1, self.steps)
        if self.sprinting.all():
            dv = _full_thrust(_intercept(n, rho, _norm(rho_dot) + lim.dv_max, lim.timestep),
                              rho_dot, lim.dv_max)
        elif not self.sprinting.any():
            dv = _clip(_intercept(n, rho, self.closing_speed, lim.timestep) + rho_dot,
                       lim.dv_max)
        else:
            speed = np.where(self.sprinting, _norm(rho_dot) + lim.dv_max, self.closing_speed)
            wanted = _intercept(n, rho, speed, lim.timestep)
            dv = np.where(self.sprinting[:, None], _full_thrust(wanted, rho_dot, lim.dv_max),
                          _clip(wanted + rho_dot, lim.dv_max))
        dv = self.fuel.spend(_idle(dv, distance == 0.0, active), active)
        self.last_rate = np.where(acting[:, None], rho_dot, self.last_rate)
        self.last_burn = np.where(acting[:, None], dv, self.last_burn)
        return dv


class Evader(ScriptedPolicy):
    """Blue: cancel red's approach whenever red closes in, and otherwise coast.

    When red's range rate toward blue is positive, blue burns directly away from red by that
    rate plus `escape_speed`; inside `alert_range` it also keeps running at `escape_speed`.
    Blue thus spends about what red spends on closing, and nothing on a red that stays away.
    """

    def __init__(self, limits: Limits = Limits(), num_envs: int = 1,
                 escape_speed: float | None = None, alert_range: float | None = None) -> None:
        super().__init__(limits, num_envs)
        self.escape_speed = 0.1 * limits.dv_max if escape_speed is None else escape_speed
        self.alert_range = 3.0 * limits.capture_distance if alert_range is None else alert_range
        self.motion = _RelativeMotion(limits.timestep, num_envs)

    def reset_rows(self, mask: np.ndarray | None, seeds: Sequence[Seed] | None = None) -> None:
        self.motion.reset(mask)

    def act(self, obs: np.ndarray, active: np.ndarray | None = None) -> np.ndarray:
        rho, rho_dot = self.motion(obs, active)  # the opponent relative to the agent
        distance = _norm(rho)
        los = rho / np.where(distance == 0.0, 1.0, distance)[:, None]
        closing = -(rho_dot[:, 0] * los[:, 0] + rho_dot[:, 1] * los[:, 1]
                    + rho_dot[:, 2] * los[:, 2])
        # A burn dv on the agent changes the opponent's velocity relative to it by -dv:
        # burning along -los raises the opening rate by |dv|.
        burn = np.maximum(closing, 0.0) + self.escape_speed
        dv = _clip(-burn[:, None] * los, self.limits.dv_max)
        idle = (distance == 0.0) | ((closing <= 0.0) & (distance > self.alert_range))
        return _idle(dv, idle, active)


def _cw_coast(n: np.ndarray, t: np.ndarray, rho: np.ndarray, rho_dot: np.ndarray) -> np.ndarray:
    """Rows of Phi_rr(n, t) rho + Phi_rv(n, t) rho_dot: where a point at rho moving at
    rho_dot is after coasting t seconds under Clohessy-Wiltshire motion at mean motion n
    (straight on where n is 0)."""
    moving = n > 0.0
    n_ = np.where(moving, n, 1.0)
    nt = n_ * t
    c, s = np.cos(nt), np.sin(nt)
    x, y, z = rho[:, 0], rho[:, 1], rho[:, 2]
    u, v, w = rho_dot[:, 0], rho_dot[:, 1], rho_dot[:, 2]
    out = np.empty_like(rho)
    out[:, 0] = np.where(moving, (4.0 - 3.0 * c) * x + (s * u + 2.0 * (1.0 - c) * v) / n_,
                         x + u * t)
    out[:, 1] = np.where(moving, 6.0 * (s - nt) * x + y
                         + (-2.0 * (1.0 - c) * u + (4.0 * s - 3.0 * nt) * v) / n_, y + v * t)
    out[:, 2] = np.where(moving, c * z + s * w / n_, z + w * t)
    return out


class Dodger(ScriptedPolicy):
    """Blue: step out of red's way with the least impulse, and only when red's coast would
    otherwise capture it within the episode.

    Each step blue predicts red's velocity relative to it after this step: the last
    coast's, plus red's last burn once more (the change of the relative velocity over the
    last step, less what blue's own burn made of it). Before it has seen any motion, on
    the first step, it assumes a red that starts within twice the capture distance burns
    its full cap (taken to be blue's own) straight at blue, since at that range a step's
    delay decides the race. Red's coast from there, under Clohessy-Wiltshire motion, is a
    threat when its closest approach comes before the episode's time limit and inside a
    safety sphere, the capture distance plus `margin` (a fifth of it by default). Then
    blue burns the least impulse that takes the relative velocity out of the collision
    cone (the directions from red that meet the safety sphere) onto the cone's nearest
    edge: sideways to the line of sight while red is far and the cone narrow, more and
    more straight away from red as it nears; inside the sphere, that is cancelling the
    approach, as the evader does. So a red that is not on course costs blue nothing, and
    a red on course costs blue the sine of the cone's angle of the approach speed where
    the evader pays all of it: red pays for its approach and its re-aiming, blue only for
    the re-aiming.
    """

    def __init__(self, limits: Limits = Limits(), num_envs: int = 1,
                 margin: float | None = None) -> None:
        super().__init__(limits, num_envs)
        self.margin = 0.2 * limits.capture_distance if margin is None else margin
        self.motion = _RelativeMotion(limits.timestep, num_envs)
        self.steps = np.zeros(num_envs, dtype=np.int64)
        self.last_rate = np.zeros((num_envs, 3))  # the relative velocity seen last step
        self.last_burn = np.zeros((num_envs, 3))  # blue's own impulse of last step

    def reset_rows(self, mask: np.ndarray | None, seeds: Sequence[Seed] | None = None) -> None:
        self.motion.reset(mask)
        rows = slice(None) if mask is None else mask
        self.steps[rows] = 0
        self.last_rate[rows] = 0.0
        self.last_burn[rows] = 0.0

    def act(self, obs: np.ndarray, active: np.ndarray | None = None) -> np.ndarray:
        lim = self.limits
        acting = np.ones(len(obs), dtype=bool) if active is None else active
        rho, rho_dot = self.motion(obs, active)  # red relative to blue
        distance = _norm(rho)
        toward = -rho / np.where(distance > 0.0, distance, 1.0)[:, None]  # red to blue
        # Red's last burn. On the second step the velocity before red's first burn is
        # taken as zero: the drift between nearby orbits is a small part of a burn.
        n = _mean_motion(obs[:, 0:3], obs[:, 3:6])
        red_burn = _other_burn(rho, rho_dot, self.last_rate, self.last_burn, n, lim.timestep)
        first = (self.steps == 0) & (distance < 2.0 * lim.capture_distance)
        red_burn = np.where((self.steps == 0)[:, None], 0.0, red_burn)
        red_burn = np.where(first[:, None], toward * lim.dv_max, red_burn)
        w = rho_dot + _clip(red_burn, lim.dv_max)
        # The closest approach of the coast, and its velocity as a straight coast to the
        # Clohessy-Wiltshire coast's point at that time, refined twice.
        remaining = np.maximum(lim.terminal_time - self.steps * lim.timestep, lim.timestep)
        mean_w = w
        t_ca = _approach_time(rho, w, lim.timestep, remaining)
        for _ in range(2):
            mean_w = (_cw_coast(n, t_ca, rho, w) - rho) / t_ca[:, None]
            t_ca = _approach_time(rho, mean_w, lim.timestep, remaining)
        # The cone about `toward` of half-angle asin(safe / distance); its nearest edge g
        # lies in the plane of `toward` and the velocity.
        along = _dot(mean_w, toward)
        side = mean_w - along[:, None] * toward
        side_norm = _norm(side)
        # Head on: sideways in the orbit plane.
        flat = np.stack([-toward[:, 1], toward[:, 0], np.zeros(len(obs))], axis=1)
        flat_norm = _norm(flat)
        flat = np.where((flat_norm > 1e-9)[:, None],
                        flat / np.where(flat_norm > 1e-9, flat_norm, 1.0)[:, None],
                        np.array([0.0, 0.0, 1.0]))
        e = np.where((side_norm > 0.0)[:, None],
                     side / np.where(side_norm > 0.0, side_norm, 1.0)[:, None], flat)
        safe = lim.capture_distance + self.margin
        sin_cone = np.minimum(safe / np.where(distance > 0.0, distance, 1.0), 1.0)
        cos_cone = np.sqrt(1.0 - sin_cone * sin_cone)
        edge = cos_cone[:, None] * toward + sin_cone[:, None] * e
        inside = (along > 0.0) & (side_norm * cos_cone < along * sin_cone)
        threat = inside & (t_ca < remaining)
        # Onto the edge: the velocity's projection on it. A burn dv on blue changes red's
        # relative velocity by -dv.
        target = np.maximum(_dot(mean_w, edge), 0.0)[:, None] * edge
        dv = np.where(threat[:, None], mean_w - target, 0.0)
        dv = _idle(_clip(dv, lim.dv_max), distance == 0.0, active)
        self.last_rate = np.where(acting[:, None], rho_dot, self.last_rate)
        self.last_burn = np.where(acting[:, None], dv, self.last_burn)
        self.steps = np.where(acting, self.steps + 1, self.steps)
        return dv


def _approach_time(rho: np.ndarray, w: np.ndarray, timestep: float,
                   remaining: np.ndarray) -> np.ndarray:
    """When a straight coast from rho at velocity w comes closest to the origin, between
    one timestep and `remaining` seconds."""
    w2 = _dot(w, w)
    return np.clip(-_dot(rho, w) / np.where(w2 > 0.0, w2, 1.0), timestep, remaining)


class RandomPolicy(ScriptedPolicy):
    """Uniform impulses in the action box, from one generator per row; a baseline and a
    fuzzer."""

    def __init__(self, limits: Limits = Limits(), num_envs: int = 1, seed: Seed = None) -> None:
        super().__init__(limits, num_envs)
        self.rngs = [np.random.default_rng(seed) for _ in range(num_envs)]

    def reset_rows(self, mask: np.ndarray | None, seeds: Sequence[Seed] | None = None) -> None:
        if seeds is None:
            return
        for i, seed in enumerate(seeds):
            if seed is not None and (mask is None or mask[i]):
                self.rngs[i] = np.random.default_rng(seed)

    def act(self, obs: np.ndarray, active: np.ndarray | None = None) -> np.ndarray:
        cap = self.limits.dv_max
        return np.array([rng.uniform(-cap, cap, 3) if active is None or active[i]
                         else np.zeros(3) for i, rng in enumerate(self.rngs)])


POLICIES: dict[str, Callable[..., ScriptedPolicy]] = {
    "passive": Passive,
    "pursuer": Pursuer,
    "sprint": Sprint,
    "evader": Evader,
    "dodger": Dodger,
    "random": RandomPolicy,
}


def make_policy(name: str, game: Game, agent: int, num_envs: int = 1) -> ScriptedPolicy:
    """The policy `name` for `agent` (BLUE or RED) under the rules of `game`, over
    num_envs rows."""
    if name not in POLICIES:
        raise ValueError(f"unknown policy {name!r}; choose from {', '.join(POLICIES)}")
    return POLICIES[name](Limits.of(game, agent), num_envs)


__all__ = ["BLUE", "RED", "Dodger", "Evader", "Limits", "POLICIES", "Passive", "Policy", "Pursuer",
           "RandomPolicy", "ScriptedPolicy", "Sprint", "make_policy"]
