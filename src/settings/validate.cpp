// Range checks run before an environment is built from a store.
//
// Each check is written as the condition that must hold, so that a value no comparison
// holds for fails.

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "vyx/settings.hpp"

namespace vyx {
namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;

void require(bool holds, const char* message) {
    if (!holds) throw std::invalid_argument(message);
}

// Angles are compared with pi and 2*pi in double precision.
bool inRange(float value, double upper) {
    return value >= 0.0f && static_cast<double>(value) <= upper;
}

}  // namespace

void validateBaseOrbit(float sma_base, float ecc_base, float incl_base, float RA_base,
                       float w_base, float TA_base) {
    const std::pair<const char*, float> values[] = {
        {"sma_base", sma_base}, {"ecc_base", ecc_base}, {"incl_base", incl_base},
        {"RA_base", RA_base},   {"w_base", w_base},     {"TA_base", TA_base}};
    for (const auto& [key, value] : values) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument(std::string("VYXSettings: ") + key + " must be finite");
        }
    }
    require(sma_base > 0.0f, "VYXSettings: sma_base must be > 0");
    require(ecc_base >= 0.0f && ecc_base < 1.0f, "VYXSettings: ecc_base must be in [0, 1)");
    require(inRange(incl_base, pi), "VYXSettings: incl_base must be in [0, pi] rad");
    require(inRange(RA_base, two_pi), "VYXSettings: RA_base must be in [0, 2*pi] rad");
    require(inRange(w_base, two_pi), "VYXSettings: w_base must be in [0, 2*pi] rad");
    require(inRange(TA_base, two_pi), "VYXSettings: TA_base must be in [0, 2*pi] rad");
}

void validatePerturbation(float sma_perturb_max, float sma_base) {
    require(sma_perturb_max < sma_base, "VYXSettings: sma_perturb_max must be < sma_base");
}

void VYXSettings::validate() const {
    // Every real key first, in catalogue order: an infinity (1e308 is stored as inf) passes
    // one-sided range rules and a NaN would be reported under a rule it has nothing to do with.
    for (const SettingEntry& entry : internal_entries) {
        if (float_defaults.count(entry.key) != 0 && !std::isfinite(getFloat(entry.key, false))) {
            throw std::invalid_argument("VYXSettings: " + entry.key + " must be finite");
        }
    }

    const auto get = [this](const char* key) { return getFloat(key, false); };

    const float sma_base = get("sma_base");
    validateBaseOrbit(sma_base, get("ecc_base"), get("incl_base"), get("RA_base"), get("w_base"),
                      get("TA_base"));
    require(get("dv_init_red") > 0.0f, "VYXSettings: dv_init_red must be > 0");
    require(get("dv_init_blue") > 0.0f, "VYXSettings: dv_init_blue must be > 0");
    require(get("dv_max_per_step_red") > 0.0f, "VYXSettings: dv_max_per_step_red must be > 0");
    require(get("dv_max_per_step_blue") > 0.0f, "VYXSettings: dv_max_per_step_blue must be > 0");
    require(get("capture_distance") > 0.0f, "VYXSettings: capture_distance must be > 0");
    const float timestep = get("timestep");
    require(timestep > 0.0f, "VYXSettings: timestep must be > 0");
    const float terminal_time = get("terminal_time");
    require(terminal_time > 0.0f, "VYXSettings: terminal_time must be > 0");
    require(terminal_time >= timestep, "VYXSettings: terminal_time must be >= timestep");
    const float sma_perturb_max = get("sma_perturb_max");
    require(sma_perturb_max > 0.0f, "VYXSettings: sma_perturb_max must be > 0");
    validatePerturbation(sma_perturb_max, sma_base);
    const float offset_min = get("dist_init_offset_min");
    const float offset_max = get("dist_init_offset_max");
    require(offset_min >= 0.0f, "VYXSettings: dist_init_offset_min must be >= 0");
    require(offset_min > 0.0f, "VYXSettings: dist_init_offset_min must be > 0");
    require(offset_max > offset_min,
            "VYXSettings: dist_init_offset_min must be < dist_init_offset_max");
    require(get("reward_time_weight") <= 0.0f,
            "VYXSettings: reward_time_weight (penalty) must be <= 0");
    require(get("reward_formation_weight") >= 0.0f,
            "VYXSettings: reward_formation_weight must be >= 0");
    require(get("reward_fuel_weight") <= 0.0f,
            "VYXSettings: reward_fuel_weight (penalty) must be <= 0");
    require(get("reward_capture_weight") >= 0.0f,
            "VYXSettings: reward_capture_weight must be >= 0");
    require(get("reward_timeout_weight") <= 0.0f,
            "VYXSettings: reward_timeout_weight (penalty) must be <= 0");
    require(get("reward_fuelout_weight") <= 0.0f,
            "VYXSettings: reward_fuelout_weight (penalty) must be <= 0");
    require(get("reward_phase_dist_weight") >= 0.0f,
            "VYXSettings: reward_phase_dist_weight must be >= 0");
}

}  // namespace vyx
