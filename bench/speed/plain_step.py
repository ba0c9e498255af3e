"""One game step in plain Python, written straight from the formulas.

It prices what a pure-Python environment would cost per step, and it cross-checks the
engine: every operation is the engine's, in the engine's order, on IEEE doubles with the
same C library functions, so the two agree bit for bit (check() says whether they do).
"""

import math

MU = 398600.4418
SQRT_MU = 631.3481145928923
INV_SQRT_MU = 0.0015839122298556682
PI = 3.141592653589793


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def norm(a):
    return math.sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2])


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def mat_vec(m, v):
    # The order Eigen's 3x3 product sums in on x86-64: rows 0 and 1 as one SIMD pair,
    # column after column, and row 2 on its own as a reduction, last two terms first.
    top = [m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2] for i in (0, 1)]
    return top + [m[2][0] * v[0] + (m[2][1] * v[1] + m[2][2] * v[2])]


def transpose(m):
    return [[m[0][i], m[1][i], m[2][i]] for i in range(3)]


# --- Two-body propagation with universal variables (Curtis, Algorithms 3.3 and 3.4) ---

def stumpff(z):
    """S(z), C(z) in closed form."""
    if z > 0:
        s = math.sqrt(z)
        return (s - math.sin(s)) / (s * s * s), (1 - math.cos(s)) / z
    if z < 0:
        s = math.sqrt(-z)
        return (math.sinh(s) - s) / (s * s * s), -(math.cosh(s) - 1) / z
    return 1.0 / 6.0, 0.5


def kepler_u(dt, r0, vr0, alpha):
    k = r0 * vr0 / SQRT_MU
    q = 1 - alpha * r0
    chi = abs(alpha) * SQRT_MU * dt
    for n in range(1, 1002):
        chi2 = chi * chi
        z = alpha * chi2
        S, C = stumpff(z)
        F = k * chi2 * C + q * (chi * chi * chi) * S + r0 * chi - SQRT_MU * dt
        dF = k * chi * (1 - z * S) + q * chi2 * C + r0
        ratio = F / dF
        chi = chi - ratio
        if n == 1001:
            break
        if not abs(ratio) > 1e-8:
            return chi
    raise RuntimeError("Kepler solver failed to converge after 1001 iterations. "
                       f"Residual: {ratio:g}")


def rv_from_r0v0(R0, V0, t):
    r0 = norm(R0)
    v0 = norm(V0)
    vr0 = dot(R0, V0) / r0
    alpha = 2 / r0 - v0 * v0 / MU
    chi = kepler_u(t, r0, vr0, alpha)
    z = alpha * (chi * chi)
    S, C = stumpff(z)
    f = 1 - (chi * chi / r0) * C
    g = t - INV_SQRT_MU * (chi * chi * chi) * S
    R = [f * R0[i] + g * V0[i] for i in range(3)]
    r = norm(R)
    fdot = (SQRT_MU / r / r0) * (z * S - 1) * chi
    gdot = 1 - (chi * chi / r) * C
    return R, [fdot * R0[i] + gdot * V0[i] for i in range(3)]


# --- LVLH frame: x radial, z along r x v, y = z x x ---

def unit_or_zero(v):
    n = norm(v)
    return [c / n for c in v] if n > 0 else v


def dcm_j2000_to_lvlh(r, v):
    x = unit_or_zero(r)
    z = unit_or_zero(cross(r, v))
    return [x, cross(z, x), z]


def frame_rate(r, v):
    rn = norm(r)
    return [c / (rn * rn) for c in cross(r, v)]


def rv_lvlh2j2000_velocity(r, v, rho_dot):
    """v_d of RV_LVLH2J2000(r, v, 0, rho_dot): (Mt rho_dot + v) + omega x (Mt 0)."""
    Mt = transpose(dcm_j2000_to_lvlh(r, v))
    dr = mat_vec(Mt, [0.0, 0.0, 0.0])
    w = cross(frame_rate(r, v), dr)
    m = mat_vec(Mt, rho_dot)
    return [(m[i] + v[i]) + w[i] for i in range(3)]


# --- The Sun (Meeus, low accuracy) ---

def radians(degrees):
    return (PI * degrees) / 180.0


def reduce_degrees(d):
    r = math.fmod(d, 360.0)
    return r + 360.0 if r < 0 else r


def solar_position(jd):
    T = (jd - 2451545.0) / 36525.0
    T2 = T * T
    L0 = reduce_degrees(280.46646 + 36000.76983 * T + 0.0003032 * T2)
    M = reduce_degrees(357.52911 + 35999.05029 * T - 0.0001537 * T2)
    e = 0.016708634 - 0.000042037 * T - 0.0000001267 * T2
    m = radians(M)
    C = ((1.914602 - 0.004817 * T - 0.000014 * T2) * math.sin(m)
         + (0.019993 - 0.000101 * T) * math.sin(m + m) + 0.000289 * math.sin(3 * m))
    nu = M + C
    R = 149598022.98163238 * (1 - e * e) / (1 + e * math.cos(radians(nu)))
    eps = 23.439291 - 0.0130042 * T - 0.000000164 * T2 + 0.000000504 * math.pow(T, 3)
    lam = radians(L0 + C)
    eps = radians(eps)
    return [R * math.cos(lam), R * (math.cos(eps) * math.sin(lam)),
            R * (math.sin(eps) * math.sin(lam))]


# --- The game ---

class PlainGame:
    """Two satellites [r, v, dv_remain, alive] and the clock; parameters from an engine."""

    def __init__(self, engine):
        get = engine.getFloat
        self.cap = (get("dv_max_per_step_blue"), get("dv_max_per_step_red"))
        self.capture = get("capture_distance")
        self.timestep = get("timestep")
        self.terminal_time = get("terminal_time")
        self.w_time = get("reward_time_weight")
        self.w_fuel = get("reward_fuel_weight")
        self.w_capture = get("reward_capture_weight")
        self.w_dist = get("reward_phase_dist_weight")
        states = engine.get_sat_states()
        self.sats = [[list(states[name].r_j2000), list(states[name].v_j2000),
                      states[name].dv_remain, states[name].is_alive]
                     for name in ("blue_sat", "red_sat")]
        self.t = engine.get_current_time()

    def act(self, actions):
        for i, sat in enumerate(self.sats):
            r, v, budget, _ = sat
            a = actions[i]
            dv = [0.0, 0.0, 0.0]
            if budget > 0:
                n = math.sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2])
                if not n < 1e-12:
                    limit = min(budget, self.cap[i])
                    dv = [c / n * limit for c in a] if n > limit else list(a)
            v = rv_lvlh2j2000_velocity(r, v, dv)
            sat[2] = budget - math.sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2])
            sat[0], sat[1] = rv_from_r0v0(r, v, self.timestep)
        self.t = self.t + self.timestep
        blue, red = self.sats
        d = norm([blue[0][i] - red[0][i] for i in range(3)])
        if self.capture > d:
            blue[3] = False
        if abs(red[2]) < 1e-12:
            red[3] = False

    def rewards(self, actions):
        blue, red = self.sats
        d = norm([red[0][i] - blue[0][i] for i in range(3)])
        a = actions[1]
        reward = 0.0
        reward += 0.0
        reward += (d - self.capture) * (-self.w_dist) / self.capture
        reward += self.w_capture if self.capture > d else 0.0
        fuel = min(red[2], math.sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]))
        reward += self.w_fuel * min(self.cap[1], fuel)
        reward += self.w_time
        return [0.0, reward]

    def observations(self):
        seconds = math.trunc(self.t)  # whole seconds after the 1970 epoch
        sun = solar_position(float(seconds) / 86400.0 + 2440587.5)
        rows = []
        for i in (0, 1):
            r, v = self.sats[i][0], self.sats[i][1]
            other = self.sats[1 - i][0]
            rho = mat_vec(dcm_j2000_to_lvlh(r, v), [other[k] - r[k] for k in range(3)])
            u = [sun[k] - r[k] for k in range(3)]
            c = max(-1.0, min(1.0, dot(r, u) / (norm(r) * norm(u))))
            rows.append(r + v + rho + [math.acos(c), 0.0, 0.0])
        return rows

    def terminal(self):
        return not self.sats[0][3] or not self.sats[1][3]

    def truncated(self):
        return self.t >= self.terminal_time

    def step(self, actions):
        """act, rewards, observations, terminal, truncated: one step as from Python."""
        self.act(actions)
        return self.rewards(actions), self.observations(), self.terminal(), self.truncated()


def check(steps=400):
    """True if this game and the engine agree bit for bit over the engine's first episode
    (seed 42, default settings, red pushing gently along-track until the time limit)."""
    import numpy as np

    import _vyx_py

    engine = _vyx_py.VYXInterface()
    engine.init()
    plain = PlainGame(engine)
    actions = np.array([[0.002, 0.0, -0.001], [0.0, 0.0005, 0.0001]])
    as_lists = actions.tolist()
    for _ in range(steps):
        engine.act(actions)
        rewards, obs, terminal, truncated = plain.step(as_lists)
        if (engine.get_rewards(actions).tolist() != rewards
                or engine.get_observations().tolist() != obs
                or (engine.is_terminal(), engine.is_truncated()) != (terminal, truncated)):
            return False
        if terminal or truncated:
            break
    return True


if __name__ == "__main__":
    print("plain Python step agrees with the engine bit for bit:", check())
