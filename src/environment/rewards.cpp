// Rewards: only red (the pursuer) is rewarded; blue's entry is always 0.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "game.hpp"
#include "vyx/astro.hpp"
#include "vyx/environment.hpp"

namespace vyx {

namespace {

constexpr int blue = 0;
constexpr int red = 1;

}  // namespace

void Duelsphere::getRewards(const std::vector<Vector3d>& actions,
                            std::vector<double>& rewards) const {
    // Only red's action is read, but a short list is a caller error, not a read past the end.
    if (actions.size() < static_cast<std::size_t>(num_agents)) {
        throw std::invalid_argument("agents_actions.size() != num_agents");
    }
    // The sum of getFormationReward, getDistanceRewardNew(red), getCaptureReward(red),
    // getFuelReward(red, actions[red]) and getTimeReward, on the separation kept with the
    // states instead of measuring it twice.
    rewards.assign(num_agents, 0.0);
    rewards[red] = detail::redReward(*params, state, actions[red]);
}

double Duelsphere::getTimeReward() const { return params->reward_time_weight; }

double Duelsphere::getFormationReward() const { return 0.0; }

double Duelsphere::getFuelReward(int agent, const Vector3d& action) const {
    // Charged on what the step can actually apply; the cap is red's whatever the agent.
    const double applied = std::min(agentState(agent).dv_remain, detail::norm3(action));
    return params->reward_fuel_weight * std::min(params->dv_max_red, applied);
}

double Duelsphere::getCaptureReward(int agent) const {
    // The same strict comparison as the capture rule, so the bonus comes with the capture.
    const double d = (agentState(agent).r_j2000 - state.sat[blue].r_j2000).norm();
    return params->capture_distance > d ? params->reward_capture_weight : 0.0;
}

double Duelsphere::getDistanceRewardNew(int agent) const {
    // reward_phase_dist_weight at contact, 0 at the capture distance, linear beyond.
    const double d = (agentState(agent).r_j2000 - state.sat[blue].r_j2000).norm();
    return (d - params->capture_distance) * (-params->reward_phase_dist_weight) / params->capture_distance;
}

double Duelsphere::getDistanceReward(int agent) const {
    const SatState& s = agentState(agent);
    const SatState& b = state.sat[blue];
    const double d = (s.r_j2000 - b.r_j2000).norm();

    Vector6d ek;
    Vector6d e0;
    rv2coe(s.r_j2000, s.v_j2000, ek);
    rv2coe(b.r_j2000, b.v_j2000, e0);

    // Phase lead in true anomaly, and the relative semi-major-axis difference from blue.
    const double phase = std::fmod(ek[5] - e0[5] + pi, two_pi) - pi;
    const double delta = (ek[0] - e0[0]) / e0[0];

    // Far term: a lead with the matching drift direction is rewarded, the other penalised.
    double far;
    if (phase * delta < 0.0) {
        far = -1.0 - params->reward_far_sma_penalty_scale * std::abs(delta);
    } else {
        far = ((pi - std::abs(phase)) / pi) * params->reward_far_angle_weight +
              std::min(params->reward_far_drift_max, std::max(0.0, params->reward_far_drift_scale * std::abs(delta)));
    }

    // Near term: a bonus inside the capture distance, linear out to twice it, then floored.
    const double rho = d / params->capture_distance;
    double base;
    if (rho <= 1.0) {
        base = (1.0 - rho) * params->reward_dist_capture_bonus + 1.0;
    } else if (rho <= 2.0) {
        base = 2.0 - rho;
    } else if (params->reward_dist_min <= 2.0 - rho) {
        base = 2.0 - rho;
    } else {
        base = std::min(params->reward_dist_min, 0.0);
    }
    const double near = base - std::abs(delta) * params->reward_near_energy_scale * params->reward_near_energy_weight;

    // Blend: near orbits (small |delta|) use the near term, distant ones the far term.
    const double w = std::abs(delta) * params->reward_alpha_scale;
    double blend;
    if (w < 0.0) {
        blend = near + 0.0 * far;
    } else if (w > 1.0) {
        blend = 0.0 * near + far;
    } else {
        blend = (1.0 - w) * near + w * far;
    }
    return blend * params->reward_phase_dist_weight;
}

}  // namespace vyx
