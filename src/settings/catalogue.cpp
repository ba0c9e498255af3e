// The catalogue of keys every store knows from birth, in registration order.

#include <cstdint>
#include <string>

#include "text.hpp"
#include "vyx/settings.hpp"

namespace vyx {
namespace {

struct IntKey {
    const char* key;
    std::int32_t value;
};
struct FloatKey {
    const char* key;
    float value;
};

// Distances in km, velocities and delta-v in km/s, times in s, angles in rad.
constexpr IntKey int_keys[] = {
    {"random_seed", 42}, {"year", 2027}, {"month", 9}, {"day", 1}, {"hour", 16}, {"minute", 0},
};

constexpr FloatKey float_keys[] = {
    {"second", 0.0f},
    {"sma_base", 42164.0f},
    {"ecc_base", 0.0f},
    {"incl_base", 0.0f},
    {"RA_base", 0.0f},
    {"w_base", 0.0f},
    {"TA_base", 0.0f},
    {"dv_init_red", 0.2f},
    {"dv_init_blue", 0.2f},
    {"dv_max_per_step_red", 0.01f},
    {"dv_max_per_step_blue", 0.01f},
    {"capture_distance", 5.0f},
    {"timestep", 10.0f},
    {"terminal_time", 3600.0f},
    {"sma_perturb_max", 10.0f},
    {"dist_init_offset_min", 1.0f},
    {"dist_init_offset_max", 20.0f},
    {"reward_time_weight", -0.01f},
    {"reward_formation_weight", 0.04f},
    {"reward_fuel_weight", -0.05f},
    {"reward_capture_weight", 10.0f},
    {"reward_timeout_weight", -2.0f},
    {"reward_fuelout_weight", -1.0f},
    {"reward_phase_dist_weight", 1.0f},
    {"reward_far_sma_penalty_scale", 10.0f},
    {"reward_far_drift_scale", 5.0f},
    {"reward_far_drift_max", 2.0f},
    {"reward_far_angle_weight", 0.5f},
    {"reward_near_energy_scale", 10.0f},
    {"reward_near_energy_weight", 0.05f},
    {"reward_dist_capture_bonus", 0.1f},
    {"reward_dist_min", -1.0f},
    {"reward_alpha_scale", 1.0f},
};

}  // namespace

VYXSettings::VYXSettings() {
    for (const auto& k : int_keys) int_defaults[k.key] = k.value;
    for (const auto& k : float_keys) float_defaults[k.key] = k.value;
    // The integer keys come first in the internal list, then the real keys.
    for (const auto& k : int_keys) setInternal(k.key, formatInt(int_defaults[k.key]), -1, true);
    for (const auto& k : float_keys)
        setInternal(k.key, formatFloat(float_defaults[k.key]), -1, true);
}

VYXSettings::~VYXSettings() = default;

}  // namespace vyx
