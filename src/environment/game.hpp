#pragma once
// The engine core: a game's parameters, read and validated once, and the episode start,
// step, reward and observation of one game's state. Duelsphere and DuelsphereBatch both run
// exactly these, so a batch element is a Duelsphere bit for bit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels.hpp"
#include "vyx/environment.hpp"

namespace vyx::detail {

struct GameParams {
    GameParams(double timestep_, double terminal_time_);

    std::int32_t random_seed = 0;
    double dv_init_red = 0.0;
    double dv_init_blue = 0.0;
    double dv_max_red = 0.0;   // km/s per step
    double dv_max_blue = 0.0;  // km/s per step
    double capture_distance = 0.0;
    double timestep;
    double terminal_time;
    double sma_perturb_max = 0.0;
    double dist_init_offset_max = 0.0;
    double dist_init_offset_min = 0.0;
    double reward_time_weight = 0.0;
    double reward_formation_weight = 0.0;
    double reward_fuel_weight = 0.0;
    double reward_capture_weight = 0.0;
    double reward_timeout_weight = 0.0;
    double reward_fuelout_weight = 0.0;
    double reward_phase_dist_weight = 0.0;
    double reward_far_sma_penalty_scale = 0.0;
    double reward_far_drift_scale = 0.0;
    double reward_far_drift_max = 0.0;
    double reward_far_angle_weight = 0.0;
    double reward_near_energy_scale = 0.0;
    double reward_near_energy_weight = 0.0;
    double reward_dist_capture_bonus = 0.0;
    double reward_dist_min = 0.0;
    double reward_alpha_scale = 0.0;

    RewardWeights weights{};  // the terms of red's reward
    EpisodeDraws draws{};     // episode starts, with the base orbit as read at construction
    SunTable sun;             // episode epoch 1970-01-01 00:00:00 UTC

    // The clock after `steps` steps: the running sum of timestep that advance() keeps, from a
    // table of one episode's steps (up to the first at or past terminal_time, at most
    // SunTable::max_steps) and summed on beyond it. steps >= 0.
    double clockAfter(std::int64_t steps) const;
    // The table: the clock after 0, 1, ... steps; never empty.
    const std::vector<double>& episodeClocks() const { return clocks; }

private:
    std::vector<double> clocks;  // clocks[k]: the clock after k steps
};

// Each real parameter with the settings key it is read from, in reading order: the one map
// from keys to parameters, which the reader and the snapshot both walk.
struct RealParam {
    const char* key;
    double GameParams::*field;
};
inline constexpr RealParam real_params[] = {
    {"dv_init_red", &GameParams::dv_init_red},
    {"dv_init_blue", &GameParams::dv_init_blue},
    {"dv_max_per_step_red", &GameParams::dv_max_red},
    {"dv_max_per_step_blue", &GameParams::dv_max_blue},
    {"capture_distance", &GameParams::capture_distance},
    {"timestep", &GameParams::timestep},
    {"terminal_time", &GameParams::terminal_time},
    {"sma_perturb_max", &GameParams::sma_perturb_max},
    {"dist_init_offset_max", &GameParams::dist_init_offset_max},
    {"dist_init_offset_min", &GameParams::dist_init_offset_min},
    {"reward_time_weight", &GameParams::reward_time_weight},
    {"reward_formation_weight", &GameParams::reward_formation_weight},
    {"reward_fuel_weight", &GameParams::reward_fuel_weight},
    {"reward_capture_weight", &GameParams::reward_capture_weight},
    {"reward_timeout_weight", &GameParams::reward_timeout_weight},
    {"reward_fuelout_weight", &GameParams::reward_fuelout_weight},
    {"reward_phase_dist_weight", &GameParams::reward_phase_dist_weight},
    {"reward_far_sma_penalty_scale", &GameParams::reward_far_sma_penalty_scale},
    {"reward_far_drift_scale", &GameParams::reward_far_drift_scale},
    {"reward_far_drift_max", &GameParams::reward_far_drift_max},
    {"reward_far_angle_weight", &GameParams::reward_far_angle_weight},
    {"reward_near_energy_scale", &GameParams::reward_near_energy_scale},
    {"reward_near_energy_weight", &GameParams::reward_near_energy_weight},
    {"reward_dist_capture_bonus", &GameParams::reward_dist_capture_bonus},
    {"reward_dist_min", &GameParams::reward_dist_min},
    {"reward_alpha_scale", &GameParams::reward_alpha_scale},
};
inline constexpr std::size_t num_real_params = sizeof real_params / sizeof real_params[0];
// The base orbit's keys in EpisodeDraws::base order.
inline constexpr const char* base_keys[6] = {"sma_base", "ecc_base", "incl_base",
                                             "RA_base",  "w_base",   "TA_base"};

// A satellite state that may enter a game (an initial state or a snapshot's): finite
// position and velocity, a non-zero position, a finite budget >= 0. A budget is allowed
// below 0 by the rounding residue a saturating burn leaves (budgetResidue), so that every
// state a step produces passes. Throws std::invalid_argument "<agent key>: <field> must ...".
void checkSatState(int agent, const SatState& s, double cap);
// The most a burn capped at `cap` can take a budget below zero: the rounding of its length
// (a few ulp of cap), and at least the fuel-out threshold.
double budgetResidue(double cap);

// Checks every state of `states` named by an agent key, before anything changes.
void checkSatStates(const GameParams& p,
                    const std::unordered_map<std::string, SatState>& states);

// Reads the seed (strictly) and the real parameters in real_params order, validates the
// store, then reads the base orbit. Throws what the reads and validate throw.
std::shared_ptr<const GameParams> readGameParams(const VYXSettings& settings);

// Frames and separation of the current states; run by everything that sets a state.
inline void updateDerived(GameState& g) {
    lvlhFrame(g.sat[0].r_j2000, g.sat[0].v_j2000, g.frame[0]);
    lvlhFrame(g.sat[1].r_j2000, g.sat[1].v_j2000, g.frame[1]);
    g.separation = (g.sat[0].r_j2000 - g.sat[1].r_j2000).norm();
}

// A new random episode from `draws` (9 generator outputs).
inline void startEpisode(const EpisodeDraws& draws, std::mt19937& rng, GameState& g) {
    g.current_time = 0.0;
    g.step_count = 0;
    drawEpisode(rng, draws, g.sat[0], g.sat[1]);
    updateDerived(g);
}

// Burns and coast of both satellites and the clock, all or nothing (a propagator failure,
// and with refuse_non_finite a non-finite result, leaves g as it was); no end-of-episode rule.
inline void advance(const GameParams& p, GameState& g, const Vector3d& blue_action,
                    const Vector3d& red_action, bool refuse_non_finite = false) {
    stepPair(g.sat[0], g.sat[1], g.frame[0], g.frame[1], g.separation, blue_action, red_action,
             p.dv_max_blue, p.dv_max_red, p.timestep, refuse_non_finite);
    // A running sum, not k * timestep: the step on which the time limit is reached follows it.
    g.current_time = g.current_time + p.timestep;
    ++g.step_count;
}

// One step: advance, then the capture and fuel-out rules.
inline void act(const GameParams& p, GameState& g, const Vector3d& blue_action,
                const Vector3d& red_action, bool refuse_non_finite = false) {
    advance(p, g, blue_action, red_action, refuse_non_finite);
    checkAlive(g.sat[0], g.sat[1], g.separation, p.capture_distance);
}

inline double redReward(const GameParams& p, const GameState& g, const Vector3d& red_action) {
    return redReward(p.weights, g.separation, g.sat[1].dv_remain, red_action);
}

// Both observation rows (12 values each); a null row is not written. fuel_time: elements
// 10 and 11 hold the agent's delta-v left and the clock instead of 0.
inline void observe(const GameParams& p, const GameState& g, double* blue_row, double* red_row,
                    bool fuel_time = false) {
    Vector3d sun;
    p.sun.sun(g.step_count, g.current_time, sun);
    double* rows[num_agents] = {blue_row, red_row};
    for (int a = 0; a < num_agents; ++a) {
        if (!rows[a]) continue;
        observeRow(g.sat[a], g.frame[a], g.sat[1 - a].r_j2000, sun, rows[a]);
        if (fuel_time) {
            rows[a][10] = g.sat[a].dv_remain;
            rows[a][11] = g.current_time;
        }
    }
}

inline bool isCaptured(const GameState& g) { return !g.sat[0].is_alive; }
inline bool isTerminal(const GameState& g) { return !g.sat[0].is_alive || !g.sat[1].is_alive; }
// isTerminal, or only a capture when red's fuel-out does not end the episode.
inline bool isTerminal(const GameState& g, bool fuel_out_ends) {
    return fuel_out_ends ? isTerminal(g) : isCaptured(g);
}
inline bool isTruncated(const GameParams& p, const GameState& g) {
    return g.current_time >= p.terminal_time;
}

}  // namespace vyx::detail
