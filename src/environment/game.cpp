// Reading a game's parameters from a settings store.

#include "game.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "vyx/settings.hpp"

namespace vyx::detail {
namespace {

// Every real parameter is stored as a single-precision setting and widened here.
double readParam(const VYXSettings& settings, const char* key) {
    return static_cast<double>(settings.getFloat(key, false));
}

}  // namespace

double budgetResidue(double cap) {
    // A saturating burn charges the length of request / |request| * limit, which rounds to
    // within a few ulp of limit <= cap; 16 ulp leaves room.
    return std::max(fuel_out_threshold, 16.0 * DBL_EPSILON * cap);
}

void checkSatState(int agent, const SatState& s, double cap) {
    const std::string who = std::string(agent_keys[agent]) + ": ";
    if (!allFinite(s.r_j2000)) throw std::invalid_argument(who + "r_j2000 must be finite");
    if (s.r_j2000[0] == 0.0 && s.r_j2000[1] == 0.0 && s.r_j2000[2] == 0.0) {
        throw std::invalid_argument(who + "r_j2000 must not be zero (the Earth's centre)");
    }
    if (!allFinite(s.v_j2000)) throw std::invalid_argument(who + "v_j2000 must be finite");
    if (!(std::isfinite(s.dv_remain) && s.dv_remain >= -budgetResidue(cap))) {
        throw std::invalid_argument(who + "dv_remain must be finite and >= 0");
    }
}

void checkSatStates(const GameParams& p,
                    const std::unordered_map<std::string, SatState>& states) {
    const double caps[num_agents] = {p.dv_max_blue, p.dv_max_red};
    for (int a = 0; a < num_agents; ++a) {
        const auto it = states.find(agent_keys[a]);
        if (it != states.end()) checkSatState(a, it->second, caps[a]);
    }
}

GameParams::GameParams(double timestep_, double terminal_time_)
    : timestep(timestep_), terminal_time(terminal_time_), sun(0, timestep_, terminal_time_) {
    double t = 0.0;
    for (int k = 0; k < SunTable::max_steps; ++k) {
        clocks.push_back(t);
        if (!(t < terminal_time)) break;
        t = t + timestep;
    }
}

double GameParams::clockAfter(std::int64_t steps) const {
    if (steps < static_cast<std::int64_t>(clocks.size())) return clocks[steps];
    double t = clocks.back();
    for (std::int64_t k = static_cast<std::int64_t>(clocks.size()) - 1; k < steps; ++k) {
        t = t + timestep;
    }
    return t;
}

std::shared_ptr<const GameParams> readGameParams(const VYXSettings& s) {
    // One read per key, in this order, so that a missing key fails on the same key always.
    const int random_seed = s.getInt("random_seed", true);
    const double dv_init_red = readParam(s, "dv_init_red");
    const double dv_init_blue = readParam(s, "dv_init_blue");
    const double dv_max_red = readParam(s, "dv_max_per_step_red");
    const double dv_max_blue = readParam(s, "dv_max_per_step_blue");
    const double capture_distance = readParam(s, "capture_distance");
    const double timestep = readParam(s, "timestep");
    const double terminal_time = readParam(s, "terminal_time");
    auto p = std::make_shared<GameParams>(timestep, terminal_time);
    p->random_seed = random_seed;
    p->dv_init_red = dv_init_red;
    p->dv_init_blue = dv_init_blue;
    p->dv_max_red = dv_max_red;
    p->dv_max_blue = dv_max_blue;
    p->capture_distance = capture_distance;
    p->sma_perturb_max = readParam(s, "sma_perturb_max");
    p->dist_init_offset_max = readParam(s, "dist_init_offset_max");
    p->dist_init_offset_min = readParam(s, "dist_init_offset_min");
    p->reward_time_weight = readParam(s, "reward_time_weight");
    p->reward_formation_weight = readParam(s, "reward_formation_weight");
    p->reward_fuel_weight = readParam(s, "reward_fuel_weight");
    p->reward_capture_weight = readParam(s, "reward_capture_weight");
    p->reward_timeout_weight = readParam(s, "reward_timeout_weight");
    p->reward_fuelout_weight = readParam(s, "reward_fuelout_weight");
    p->reward_phase_dist_weight = readParam(s, "reward_phase_dist_weight");
    p->reward_far_sma_penalty_scale = readParam(s, "reward_far_sma_penalty_scale");
    p->reward_far_drift_scale = readParam(s, "reward_far_drift_scale");
    p->reward_far_drift_max = readParam(s, "reward_far_drift_max");
    p->reward_far_angle_weight = readParam(s, "reward_far_angle_weight");
    p->reward_near_energy_scale = readParam(s, "reward_near_energy_scale");
    p->reward_near_energy_weight = readParam(s, "reward_near_energy_weight");
    p->reward_dist_capture_bonus = readParam(s, "reward_dist_capture_bonus");
    p->reward_dist_min = readParam(s, "reward_dist_min");
    p->reward_alpha_scale = readParam(s, "reward_alpha_scale");
    s.validate();

    p->weights = RewardWeights{capture_distance,         p->reward_phase_dist_weight,
                               p->reward_capture_weight, p->reward_fuel_weight,
                               p->reward_time_weight,    dv_max_red};
    EpisodeDraws& d = p->draws;
    d.base = readBaseOrbit(s);
    d.sma_perturb = UniformRealDraw{-p->sma_perturb_max, p->sma_perturb_max};
    d.anomaly = UniformRealDraw{0.0, two_pi};
    d.offset = UniformRealDraw{capture_distance + p->dist_init_offset_min,
                               capture_distance + p->dist_init_offset_max};
    d.side = UniformBitDraw{};
    d.dv_init_blue = dv_init_blue;
    d.dv_init_red = dv_init_red;
    return p;
}

}  // namespace vyx::detail
