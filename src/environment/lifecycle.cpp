// Duelsphere construction, episode starts, state read-out and the end-of-episode rules.

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kernels.hpp"
#include "vyx/astro.hpp"
#include "vyx/environment.hpp"
#include "vyx/settings.hpp"

namespace vyx {

namespace {

// Every real parameter is stored as a single-precision setting and widened here.
double readParam(const VYXSettings& settings, const char* key) {
    return static_cast<double>(settings.getFloat(key, false));
}

constexpr int blue = 0;
constexpr int red = 1;
constexpr int obs_size = 12;

}  // namespace

// Members are initialised in declaration order, which is also the order the parameters are
// read in: the seed strictly, then the 26 reals.
Duelsphere::Duelsphere(const VYXSettings& settings_)
    : settings(settings_),
      random_seed(settings_.getInt("random_seed", true)),
      dv_init_red(readParam(settings_, "dv_init_red")),
      dv_init_blue(readParam(settings_, "dv_init_blue")),
      dv_max_per_step_red(readParam(settings_, "dv_max_per_step_red")),
      dv_max_per_step_blue(readParam(settings_, "dv_max_per_step_blue")),
      capture_distance(readParam(settings_, "capture_distance")),
      timestep(readParam(settings_, "timestep")),
      terminal_time(readParam(settings_, "terminal_time")),
      sma_perturb_max(readParam(settings_, "sma_perturb_max")),
      dist_init_offset_max(readParam(settings_, "dist_init_offset_max")),
      dist_init_offset_min(readParam(settings_, "dist_init_offset_min")),
      reward_time_weight(readParam(settings_, "reward_time_weight")),
      reward_formation_weight(readParam(settings_, "reward_formation_weight")),
      reward_fuel_weight(readParam(settings_, "reward_fuel_weight")),
      reward_capture_weight(readParam(settings_, "reward_capture_weight")),
      reward_timeout_weight(readParam(settings_, "reward_timeout_weight")),
      reward_fuelout_weight(readParam(settings_, "reward_fuelout_weight")),
      reward_phase_dist_weight(readParam(settings_, "reward_phase_dist_weight")),
      reward_far_sma_penalty_scale(readParam(settings_, "reward_far_sma_penalty_scale")),
      reward_far_drift_scale(readParam(settings_, "reward_far_drift_scale")),
      reward_far_drift_max(readParam(settings_, "reward_far_drift_max")),
      reward_far_angle_weight(readParam(settings_, "reward_far_angle_weight")),
      reward_near_energy_scale(readParam(settings_, "reward_near_energy_scale")),
      reward_near_energy_weight(readParam(settings_, "reward_near_energy_weight")),
      reward_dist_capture_bonus(readParam(settings_, "reward_dist_capture_bonus")),
      reward_dist_min(readParam(settings_, "reward_dist_min")),
      reward_alpha_scale(readParam(settings_, "reward_alpha_scale")) {
    settings.validate();

    // MT19937's standard initialisation; a negative seed counts as its bit pattern.
    rng.seed(static_cast<std::uint32_t>(random_seed));

    sma_perturb_dist = UniformRealDraw{-sma_perturb_max, sma_perturb_max};
    anomaly_dist = UniformRealDraw{0.0, two_pi};
    offset_dist = UniformRealDraw{capture_distance + dist_init_offset_min,
                                  capture_distance + dist_init_offset_max};
    side_dist = UniformBitDraw{};

    agent_names = {"blue_sat", "red_sat"};
    sat_states.assign(num_agents, SatState{});
    current_time = 0.0;
    sun_table = std::make_shared<const detail::SunTable>(start_time.time_since_epoch().count(),
                                                         timestep, terminal_time);
    reset();
}

void Duelsphere::reset() {
    current_time = 0.0;
    step_count = 0;

    // The base orbit is read again every episode, so a change in the store applies to the
    // next reset without building a new environment.
    detail::EpisodeDraws draws;
    draws.base = detail::readBaseOrbit(settings);
    draws.sma_perturb = sma_perturb_dist;
    draws.anomaly = anomaly_dist;
    draws.offset = offset_dist;
    draws.side = side_dist;
    draws.dv_init_blue = dv_init_blue;
    draws.dv_init_red = dv_init_red;
    detail::drawEpisode(rng, draws, sat_states[blue], sat_states[red]);
    updateDerived();
}

void Duelsphere::resetWithStates(const std::unordered_map<std::string, SatState>& states) {
    current_time = 0.0;
    for (int i = 0; i < num_agents; ++i) {
        const auto it = states.find(agent_names[i]);
        if (it != states.end()) sat_states[i] = it->second;
    }
    step_count = 0;
    updateDerived();
}

std::unordered_map<std::string, SatState> Duelsphere::getSatStates() const {
    std::unordered_map<std::string, SatState> out;
    for (int i = 0; i < num_agents; ++i) out.emplace(agent_names[i], sat_states[i]);
    return out;
}

void Duelsphere::checkAlive() {
    detail::checkAlive(sat_states[blue], sat_states[red], separation, capture_distance);
}

void Duelsphere::updateDerived() {
    detail::lvlhFrame(sat_states[blue].r_j2000, sat_states[blue].v_j2000, frames[blue]);
    detail::lvlhFrame(sat_states[red].r_j2000, sat_states[red].v_j2000, frames[red]);
    separation = (sat_states[blue].r_j2000 - sat_states[red].r_j2000).norm();
}

bool Duelsphere::isCaptured() const { return !sat_states[blue].is_alive; }

bool Duelsphere::isTerminal() const {
    return !sat_states[blue].is_alive || !sat_states[red].is_alive;
}

bool Duelsphere::isTruncated() const { return current_time >= terminal_time; }

int Duelsphere::getObsSize(int /*agent*/) const { return obs_size; }

const SatState& Duelsphere::agentState(int agent) const {
    if (agent != blue && agent != red) {
        throw std::out_of_range("Duelsphere: agent index " + std::to_string(agent) +
                                " out of range; expected 0 (blue) or 1 (red)");
    }
    return sat_states[agent];
}

}  // namespace vyx
