// The learner's presentation of observations and actions, and the one-environment step.

#include "vyx/learner.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "vyx/astro.hpp"

namespace vyx {

namespace {
constexpr int obs_size = DuelsphereBatch::obs_size;
}  // namespace

void LearnerFormat::setObservationScale(const double* scale) {
    if (!scale) {
        scaled_ = false;
        return;
    }
    for (int k = 0; k < obs_size; ++k) {
        if (!(std::isfinite(scale[k]) && scale[k] > 0.0)) {
            throw std::invalid_argument("observation_scale must be finite and > 0");
        }
    }
    for (int k = 0; k < obs_size; ++k) scale_[k] = scale[k];
    scaled_ = true;
}

void LearnerFormat::setActionScale(double blue, double red) {
    for (double v : {blue, red}) {
        if (!(std::isfinite(v) && v > 0.0)) {
            throw std::invalid_argument("action_scale must be finite and > 0");
        }
    }
    action_scale_[0] = blue;
    action_scale_[1] = red;
}

namespace {

template <class Out>
void formatRows(bool scaled, const std::array<double, obs_size>& scale, const double* raw,
                std::size_t rows, Out* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        for (int k = 0; k < obs_size; ++k) {
            const double x = raw[r * obs_size + k];
            out[r * obs_size + k] = static_cast<Out>(scaled ? x / scale[k] : x);
        }
    }
}

}  // namespace

void LearnerFormat::format(const double* raw, std::size_t rows, double* out) const {
    formatRows(scaled_, scale_, raw, rows, out);
}

void LearnerFormat::format(const double* raw, std::size_t rows, float* out) const {
    formatRows(scaled_, scale_, raw, rows, out);
}

void LearnerFormat::scaleActions(int agent, const double* in, std::size_t count,
                                 double* out) const {
    const double factor = action_scale_[agent];
    for (std::size_t k = 0; k < count; ++k) out[k] = in[k] * factor;
}

std::array<double, obs_size> naturalObservationScale(const DuelsphereBatch& batch) {
    double radius = 0.0, capture = 0.0, offset = 0.0, fuel = 0.0, horizon = 0.0;
    for (const auto& [key, value] : batch.parameters()) {
        if (key == "sma_base") radius = value;
        if (key == "capture_distance") capture = value;
        if (key == "dist_init_offset_max") offset = value;
        if (key == "dv_init_red" || key == "dv_init_blue") fuel = std::max(fuel, value);
        if (key == "terminal_time") horizon = value;
    }
    const double speed = std::sqrt(mu / radius);
    const double separation = capture + offset;
    // Elements 10 and 11 (fuel and clock, when the batch observes them) over the larger
    // budget and the time limit: both in [0, 1].
    return {radius, radius, radius,
            speed, speed, speed,
            separation, separation, separation,
            pi, fuel > 0.0 ? fuel : 1.0, horizon > 0.0 ? horizon : 1.0};
}

SingleStep stepSingle(DuelsphereBatch& batch, const LearnerFormat& format, const double* blue,
                      const double* red) {
    if (batch.numEnvs() != 1) {
        throw std::invalid_argument("a single step needs a batch of one environment, not " +
                                    std::to_string(batch.numEnvs()));
    }
    SingleStep s{};
    double actions[num_agents][3];
    BatchStep io;
    const double* given[num_agents] = {blue, red};
    for (int a = 0; a < num_agents; ++a) {
        if (given[a]) {
            format.scaleActions(a, given[a], 3, actions[a]);
            io.actions[a] = actions[a];
        }
        io.observations[a] = s.observations[a];
    }
    io.rewards[1] = &s.reward;
    io.terminated = &s.terminated;
    io.truncated = &s.truncated;
    io.info = BatchInfo{&s.captured, &s.separation, &s.time, {&s.fuel[0], &s.fuel[1]}, 1,
                        &s.failed};
    batch.step(io);
    return s;
}

}  // namespace vyx
