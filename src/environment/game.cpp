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
    // One read per key, in table order, so that a missing key fails on the same key always.
    const int random_seed = s.getInt("random_seed", true);
    double reals[num_real_params];
    double timestep = 0.0, terminal_time = 0.0;
    for (std::size_t i = 0; i < num_real_params; ++i) {
        reals[i] = readParam(s, real_params[i].key);
        if (real_params[i].field == &GameParams::timestep) timestep = reals[i];
        if (real_params[i].field == &GameParams::terminal_time) terminal_time = reals[i];
    }
    // The sun table is sized from the clock's two parameters, so they come first.
    auto p = std::make_shared<GameParams>(timestep, terminal_time);
    for (std::size_t i = 0; i < num_real_params; ++i) p.get()->*real_params[i].field = reals[i];
    p->random_seed = random_seed;
    s.validate();

    const double capture_distance = p->capture_distance;
    p->weights = RewardWeights{capture_distance,         p->reward_phase_dist_weight,
                               p->reward_capture_weight, p->reward_fuel_weight,
                               p->reward_time_weight,    p->dv_max_red};
    EpisodeDraws& d = p->draws;
    d.base = readBaseOrbit(s);
    d.sma_perturb = UniformRealDraw{-p->sma_perturb_max, p->sma_perturb_max};
    d.anomaly = UniformRealDraw{0.0, two_pi};
    d.offset = UniformRealDraw{capture_distance + p->dist_init_offset_min,
                               capture_distance + p->dist_init_offset_max};
    d.side = UniformBitDraw{};
    d.dv_init_blue = p->dv_init_blue;
    d.dv_init_red = p->dv_init_red;
    return p;
}

}  // namespace vyx::detail
