#pragma once
// Potential-based shaping of red's reward (GameOptions::shaping). Each step adds
// F = Phi(s') - Phi(s) (undiscounted), so an episode's terms sum to Phi(s_T) - Phi(s_0), and
// with Phi = 0 once the episode has ended, to -Phi(s_0): the same for every way of playing
// from a given start, so no policy's return changes relative to another's.
//
//   Phi(s) = -w_dist * n_left * ((d - D) / D + b / B)
//
// w_dist reward_phase_dist_weight, n_left = max(0, terminal_time - t) / timestep the steps
// left, d the separation, D capture_distance, b blue's delta-v left, B dv_init_blue. The
// distance part is the engine's own distance term summed over the steps left as if the
// separation held, so that closing in pays at once what it would save over the rest of the
// episode; blue's budget counts as one capture distance more of separation, so that red
// gains as blue spends. Phi vanishes at the time limit, and is taken as 0 after a capture, a
// fuel-out that ends the episode or a failed step.

#include <algorithm>

#include "game.hpp"

namespace vyx::detail {

inline double shapingPotential(const GameParams& p, const GameState& g) {
    const double steps_left = std::max(0.0, p.terminal_time - g.current_time) / p.timestep;
    const double distance = (g.separation - p.capture_distance) / p.capture_distance;
    const double blue_fuel = g.sat[0].dv_remain / p.dv_init_blue;
    return -p.reward_phase_dist_weight * steps_left * (distance + blue_fuel);
}

}  // namespace vyx::detail
