#pragma once
// Duelsphere: the two-satellite pursuit game. Red (index 1) chases blue (index 0); each step
// both apply a capped impulse in their own LVLH frame and coast on two-body orbits.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "vyx/sat_state.hpp"

namespace vyx {

class VYXSettings;

namespace detail {
// Derived from one satellite state and kept beside it: the next burn and every observation
// of that state read it instead of rebuilding it. Internal to the environment.
struct LvlhFrame {
    Matrix3d to_lvlh = Matrix3d::Zero();  // rows x, y, z of the LVLH frame, J2000 components
    Vector3d h = Vector3d::Zero();        // r x v, km^2/s
    double r_norm = 0.0;                  // |r|, km
};
class SunTable;
}  // namespace detail

// Uniform real draw on [a, b) from two consecutive 32-bit outputs (53-bit canonical value).
// Written out so that episodes do not depend on a standard library's distribution code.
struct UniformRealDraw {
    double a = 0.0;
    double b = 1.0;
    double operator()(std::mt19937& rng) const;
};

// Uniform integer draw on {0, 1}: the most significant bit of one 32-bit output.
struct UniformBitDraw {
    int operator()(std::mt19937& rng) const;
};

class Duelsphere {
public:
    // Reads the parameters from settings (kept by reference; it must outlive this object),
    // validates them, seeds the generator and starts the first episode.
    explicit Duelsphere(const VYXSettings& settings);

    // --- Episode lifecycle ---
    void reset();  // random initial orbits; re-reads the six base-orbit keys
    void resetWithStates(const std::unordered_map<std::string, SatState>& states);
    std::unordered_map<std::string, SatState> getSatStates() const;
    void checkAlive();  // capture and fuel-out rules
    bool isCaptured() const;
    bool isTerminal() const;
    bool isTruncated() const;
    double getCurrentTime() const { return current_time; }
    int getObsSize(int agent) const;

    // --- Step: one capped impulse per agent (km/s, own LVLH), then one timestep of coast ---
    // All-or-nothing: if anything throws, the environment is left exactly as before.
    void act(const std::vector<Vector3d>& agents_actions);
    void processDynamics(const std::vector<Vector3d>& actions);

    // --- Observations: 12 values per agent: own position and velocity (J2000), the opponent's
    // position in the agent's LVLH frame, the Sun angle (rad), then two reserved zeros.
    // Entries already of size 12 keep their storage. ---
    void getObservations(std::vector<VectorXd>& observations) const;

    // --- Rewards: {0, red's reward}; fewer than two actions throw std::invalid_argument and
    // leave rewards as they were. Components take an agent index 0 or 1, else throw
    // std::out_of_range. ---
    void getRewards(const std::vector<Vector3d>& actions, std::vector<double>& rewards) const;
    double getTimeReward() const;
    double getFuelReward(int agent, const Vector3d& action) const;
    double getCaptureReward(int agent) const;
    double getDistanceRewardNew(int agent) const;
    double getDistanceReward(int agent) const;
    double getFormationReward() const;

private:
    const SatState& agentState(int agent) const;  // throws std::out_of_range unless 0 or 1
    // Frames and separation of the current states; run by everything that sets a state.
    void updateDerived();

    const VYXSettings& settings;
    int random_seed;
    double dv_init_red;
    double dv_init_blue;
    double dv_max_per_step_red;
    double dv_max_per_step_blue;
    double capture_distance;
    double timestep;
    double terminal_time;
    double sma_perturb_max;
    double dist_init_offset_max;
    double dist_init_offset_min;
    double reward_time_weight;
    double reward_formation_weight;
    double reward_fuel_weight;
    double reward_capture_weight;
    double reward_timeout_weight;
    double reward_fuelout_weight;
    double reward_phase_dist_weight;
    double reward_far_sma_penalty_scale;
    double reward_far_drift_scale;
    double reward_far_drift_max;
    double reward_far_angle_weight;
    double reward_near_energy_scale;
    double reward_near_energy_weight;
    double reward_dist_capture_bonus;
    double reward_dist_min;
    double reward_alpha_scale;
    std::vector<std::string> agent_names;
    std::vector<SatState> sat_states;
    double current_time = 0.0;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds> start_time{};
    std::mt19937 rng;
    UniformRealDraw sma_perturb_dist;
    UniformRealDraw anomaly_dist;
    UniformRealDraw offset_dist;
    UniformBitDraw side_dist;

    // Kept with the states, so that a step computes each only once (see updateDerived).
    std::array<detail::LvlhFrame, num_agents> frames;
    double separation = 0.0;  // |r_blue - r_red|, km
    std::int64_t step_count = 0;  // steps since the episode started: the Sun table's index
    std::shared_ptr<const detail::SunTable> sun_table;  // shared by copies; never changes
};

}  // namespace vyx
