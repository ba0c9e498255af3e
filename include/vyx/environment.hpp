#pragma once
// Duelsphere: the two-satellite pursuit game. Red (index 1) chases blue (index 0); each step
// both apply a capped impulse in their own LVLH frame and coast on two-body orbits.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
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
struct GameParams;

// One game between two episode starts: both satellites, what is derived from them, the clock.
struct GameState {
    std::array<SatState, num_agents> sat{};
    std::array<LvlhFrame, num_agents> frame{};  // of each state, for the next burn and observation
    double separation = 0.0;                    // |r_blue - r_red|, km
    double current_time = 0.0;                  // s since the episode started
    std::int64_t step_count = 0;                // steps since the episode started
};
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
    // Random initial orbits; re-reads the six base-orbit keys and checks them as validate()
    // does: std::invalid_argument, with the episode left as it was, for a value it refuses.
    void reset();
    // Replaces the states of the agents named in `states` ("blue_sat", "red_sat"; other keys
    // are ignored), flags as given, and restarts the clock. Each given state must have a
    // finite position and velocity, a non-zero position and a finite budget >= 0 (a burn's
    // rounding residue below 0 passes): otherwise std::invalid_argument names the agent and
    // the field ("red_sat: dv_remain must be finite and >= 0") and nothing changes.
    void resetWithStates(const std::unordered_map<std::string, SatState>& states);
    std::unordered_map<std::string, SatState> getSatStates() const;
    void checkAlive();  // capture and fuel-out rules
    bool isCaptured() const;
    bool isTerminal() const;
    bool isTruncated() const;
    double getCurrentTime() const { return state.current_time; }
    int getObsSize(int agent) const;

    // --- Step: one capped impulse per agent (km/s, own LVLH), then one timestep of coast ---
    // All-or-nothing: if anything throws, the environment is left exactly as before.
    // Degenerate input (a non-finite action, a state the solver cannot handle) yields
    // non-finite numbers, which the state then keeps; DuelsphereBatch refuses both.
    void act(const std::vector<Vector3d>& agents_actions);
    void processDynamics(const std::vector<Vector3d>& actions);

    // --- Observations: 12 values per agent, rows blue, red; docs/environments.md lists the
    // elements with their units and frames. Entries already of size 12 keep their storage. ---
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

    // --- Snapshot (format in vyx/snapshot.hpp): the parameters in force, the entries of the
    // settings store, both satellites, the clock, the step count and the generator. ---
    std::string saveState() const;
    // Puts this environment in the saved state. With store (which must be the store this
    // environment reads, as VYXInterface owns it) the saved entries are written there too;
    // without, later resets take the base orbit from the store as it is. All or nothing:
    // bad bytes throw std::invalid_argument and change nothing.
    void restoreState(std::string_view bytes, VYXSettings* store = nullptr);
    // A new environment in the saved state that reads `settings`, into which the saved
    // entries are written. Throws as restoreState, leaving settings as it was.
    static std::unique_ptr<Duelsphere> fromState(VYXSettings& settings, std::string_view bytes);

private:
    // An environment on params with a default state and generator, for fromState.
    Duelsphere(const VYXSettings& settings, std::shared_ptr<const detail::GameParams> params);
    const SatState& agentState(int agent) const;  // throws std::out_of_range unless 0 or 1

    const VYXSettings& settings;  // read again by every reset for the base orbit
    std::shared_ptr<const detail::GameParams> params;  // read and validated once; shared by copies
    detail::GameState state;
    std::mt19937 rng;
};

}  // namespace vyx
