#pragma once
// How the game is presented to a learner, and the one-environment step the package's single
// environments take. Both sit beside DuelsphereBatch so that every front end (the Python
// environments, native callers) presents the engine's values the same way.

#include <array>
#include <cstddef>

#include "vyx/batch.hpp"

namespace vyx {

// Observations divided element by element by a scale (or as the engine gives them), as
// float64 or float32, and each agent's actions multiplied by a factor before the engine takes
// them as km/s (the per-step cap, for actions in units of the cap). A default LearnerFormat
// changes nothing.
class LearnerFormat {
public:
    static constexpr int obs_size = DuelsphereBatch::obs_size;

    // 12 divisors, or nullptr for none. Throws std::invalid_argument unless each is finite
    // and > 0; nothing changes then.
    void setObservationScale(const double* scale);
    bool scaled() const { return scaled_; }
    const std::array<double, obs_size>& observationScale() const { return scale_; }

    void setFloat32(bool on) { float32_ = on; }
    bool float32() const { return float32_; }

    // Throws std::invalid_argument unless both are finite and > 0.
    void setActionScale(double blue, double red);
    double actionScale(int agent) const { return action_scale_[agent]; }

    // True when format() copies values unchanged and the output is float64.
    bool identity() const { return !scaled_ && !float32_; }

    // rows x 12 engine observations at raw into out, divided by the scale if one is set.
    void format(const double* raw, std::size_t rows, double* out) const;
    void format(const double* raw, std::size_t rows, float* out) const;

    // count values of agent's actions multiplied by its factor into out.
    void scaleActions(int agent, const double* in, std::size_t count, double* out) const;

private:
    bool scaled_ = false;
    std::array<double, obs_size> scale_{};
    bool float32_ = false;
    double action_scale_[num_agents] = {1.0, 1.0};
};

// A scale that brings every observation element of a game with the batch's parameters to
// order one: the base orbit's radius (km) for the own position, its circular speed (km/s)
// for the own velocity, the largest initial separation (capture_distance +
// dist_init_offset_max, km) for the other's relative position, pi for the Sun angle, and
// for elements 10 and 11 (GameOptions::observe_fuel_time) the larger of the two budgets
// (km/s) and terminal_time (s).
std::array<double, DuelsphereBatch::obs_size> naturalObservationScale(const DuelsphereBatch& batch);

// What one step of a one-environment batch gives.
struct SingleStep {
    // Rows blue, red, as the engine gives them.
    double observations[num_agents][DuelsphereBatch::obs_size];
    double reward;                              // red's
    bool terminated;
    bool truncated;
    bool captured;
    double separation;          // km
    double time;                // episode clock, s
    double fuel[num_agents];    // delta-v left, km/s
    bool failed;                // the propagation failed (see DuelsphereBatch::step)
};

// One step of a batch of one environment with each agent's impulse (3 values, km/s in its
// LVLH frame; nullptr: no burn), scaled by format's action factors. Throws
// std::invalid_argument unless the batch holds one environment, and what step throws.
SingleStep stepSingle(DuelsphereBatch& batch, const LearnerFormat& format, const double* blue,
                      const double* red);

}  // namespace vyx
