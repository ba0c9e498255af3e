"""Play a few seeded episodes: a simple red pursuer against a passive blue.

Red reads blue's position relative to itself in its own LVLH frame (observation row 1,
elements 6-8, km; docs/environments.md lists every element), estimates the relative velocity from two successive observations and
commands the impulse that turns it into a closing velocity proportional to the distance.
"""

import argparse

import numpy as np

import _vyx_py

CLOSING_RATE = 1.0 / 300.0  # 1/s: desired closing speed per km of separation
MAX_CLOSING_SPEED = 0.05  # km/s


def pursue(rho, rho_prev, timestep, cap):
    """Red's impulse (km/s, red LVLH) toward blue at relative position rho (km)."""
    rho_dot = (rho - rho_prev) / timestep
    desired = -CLOSING_RATE * rho
    speed = np.linalg.norm(desired)
    if speed > MAX_CLOSING_SPEED:
        desired *= MAX_CLOSING_SPEED / speed
    # An impulse dv on red changes blue's relative velocity by -dv.
    dv = rho_dot - desired
    norm = np.linalg.norm(dv)
    return dv if norm <= cap else dv * (cap / norm)


def play_episode(env):
    timestep = env.getFloat("timestep")
    cap = env.getFloat("dv_max_per_step_red")
    fuel_start = env.get_sat_states()["red_sat"].dv_remain
    actions = np.zeros((2, 3))
    rho_prev = env.get_observations()[1, 6:9]
    steps, total = 0, 0.0
    while True:
        rho = env.get_observations()[1, 6:9]
        actions[1] = pursue(rho, rho_prev, timestep, cap)
        rho_prev = rho
        env.act(actions)
        total += env.get_rewards(actions)[1]
        steps += 1
        if env.is_terminal() or env.is_truncated():
            break
    fuel_used = fuel_start - env.get_sat_states()["red_sat"].dv_remain
    return steps, env.is_captured(), total, fuel_used


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--episodes", type=int, default=5)
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()

    env = _vyx_py.VYXInterface()
    env.setInt("random_seed", args.seed)
    env.init()
    print(f"{'episode':>7} {'steps':>5} {'captured':>8} {'return':>8} {'fuel used (km/s)':>16}")
    for episode in range(args.episodes):
        if episode:
            env.reset()
        steps, captured, total, fuel = play_episode(env)
        print(f"{episode:>7} {steps:>5} {str(captured):>8} {total:>8.3f} {fuel:>16.4f}")


if __name__ == "__main__":
    main()
