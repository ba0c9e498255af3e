// The catalogue of keys every store knows from birth, in registration order, and the
// constructor that registers it.

#include "vyx/catalogue.hpp"

#include <array>

#include "text.hpp"
#include "vyx/settings.hpp"

namespace vyx {
namespace {

constexpr unsigned init = read_at_construction;
constexpr unsigned reset = read_every_reset;
constexpr unsigned rewards = read_at_construction | read_by_rewards;
constexpr unsigned none = read_by_none;
constexpr unsigned options = read_by_options;

constexpr SettingInfo intKey(const char* key, std::int32_t value, const char* unit,
                             const char* meaning, unsigned read_by) {
    return {key, SettingType::Int, value, 0.0f, unit, meaning, read_by};
}
constexpr SettingInfo floatKey(const char* key, float value, const char* unit,
                               const char* meaning, unsigned read_by) {
    return {key, SettingType::Float, 0, value, unit, meaning, read_by};
}

// Distances in km, velocities and delta-v in km/s, times in s, angles in rad. Episodes start
// at a fixed epoch, so the six date keys are kept only for callers that record them.
constexpr std::array<SettingInfo, catalogue_size> catalogue = {{
    intKey("random_seed", 42, "", "seed of the environment's random generator", init),
    intKey("year", 2027, "", "calendar year (episodes start at a fixed epoch, whatever the "
           "date keys say)", none),
    intKey("month", 9, "", "calendar month", none),
    intKey("day", 1, "", "day of the month", none),
    intKey("hour", 16, "h", "hour of the day", none),
    intKey("minute", 0, "min", "minute", none),
    floatKey("second", 0.0f, "s", "second", none),
    floatKey("sma_base", 42164.0f, "km", "semi-major axis of the base orbit both satellites "
             "start near", reset),
    floatKey("ecc_base", 0.0f, "", "eccentricity of the base orbit, in [0, 1)", reset),
    floatKey("incl_base", 0.0f, "rad", "inclination of the base orbit, in [0, pi]", reset),
    floatKey("RA_base", 0.0f, "rad", "right ascension of the ascending node of the base "
             "orbit, in [0, 2*pi]", reset),
    floatKey("w_base", 0.0f, "rad", "argument of periapsis of the base orbit, in [0, 2*pi]",
             reset),
    floatKey("TA_base", 0.0f, "rad", "true anomaly of the base orbit, in [0, 2*pi]; read, but "
             "every episode draws its own", reset),
    floatKey("dv_init_red", 0.2f, "km/s", "red's delta-v budget at the start of an episode",
             init),
    floatKey("dv_init_blue", 0.2f, "km/s", "blue's delta-v budget at the start of an episode",
             init),
    floatKey("dv_max_per_step_red", 0.01f, "km/s", "largest impulse red applies in one step; "
             "also caps the fuel term of red's reward", rewards),
    floatKey("dv_max_per_step_blue", 0.01f, "km/s", "largest impulse blue applies in one step",
             init),
    floatKey("capture_distance", 5.0f, "km", "red captures blue closer than this; the scale "
             "of the distance term of red's reward", rewards),
    floatKey("timestep", 10.0f, "s", "duration of one step", init),
    floatKey("terminal_time", 3600.0f, "s", "episode time limit (the episode is truncated)",
             init),
    floatKey("sma_perturb_max", 10.0f, "km", "largest random change of each satellite's "
             "semi-major axis from sma_base", init),
    floatKey("dist_init_offset_min", 1.0f, "km", "smallest start separation beyond "
             "capture_distance (an arc along the orbit)", init),
    floatKey("dist_init_offset_max", 20.0f, "km", "largest start separation beyond "
             "capture_distance (an arc along the orbit)", init),
    floatKey("reward_time_weight", -0.01f, "", "added to red's reward every step (a penalty, "
             "<= 0)", rewards),
    floatKey("reward_formation_weight", 0.04f, "", "formation weight; enters no reward", none),
    floatKey("reward_fuel_weight", -0.05f, "1/(km/s)", "red's reward per km/s of impulse "
             "applied (a penalty, <= 0)", rewards),
    floatKey("reward_capture_weight", 10.0f, "", "paid to red at every step it ends within "
             "capture_distance of blue", rewards),
    floatKey("reward_timeout_weight", -2.0f, "", "added to red's reward when an episode reaches "
             "the time limit, by the environments' terminal_penalties option; the engine's "
             "rewards never include it", options),
    floatKey("reward_fuelout_weight", -1.0f, "", "added to red's reward when red runs out of "
             "fuel, by the environments' terminal_penalties option; the engine's rewards never "
             "include it", options),
    floatKey("reward_phase_dist_weight", 1.0f, "", "factor of the distance term -(d - D)/D "
             "of red's reward, and of the shaping option's potential", rewards),
    floatKey("reward_far_sma_penalty_scale", 10.0f, "", "element-based distance reward "
             "(not in red's reward): far-term semi-major-axis penalty scale", none),
    floatKey("reward_far_drift_scale", 5.0f, "", "element-based distance reward (not in "
             "red's reward): far-term drift scale", none),
    floatKey("reward_far_drift_max", 2.0f, "", "element-based distance reward (not in red's "
             "reward): far-term drift limit", none),
    floatKey("reward_far_angle_weight", 0.5f, "", "element-based distance reward (not in "
             "red's reward): far-term phase-angle weight", none),
    floatKey("reward_near_energy_scale", 10.0f, "", "element-based distance reward (not in "
             "red's reward): near-term energy scale", none),
    floatKey("reward_near_energy_weight", 0.05f, "", "element-based distance reward (not in "
             "red's reward): near-term energy weight", none),
    floatKey("reward_dist_capture_bonus", 0.1f, "", "element-based distance reward (not in "
             "red's reward): bonus slope inside capture_distance", none),
    floatKey("reward_dist_min", -1.0f, "", "element-based distance reward (not in red's "
             "reward): floor of the near term", none),
    floatKey("reward_alpha_scale", 1.0f, "", "element-based distance reward (not in red's "
             "reward): scale of the near/far blend", none),
}};

}  // namespace

const std::array<SettingInfo, catalogue_size>& settingsCatalogue() { return catalogue; }

const char* settingReaderName(SettingReader reader) {
    switch (reader) {
        case read_at_construction: return "construction";
        case read_every_reset: return "every reset";
        case read_by_rewards: return "rewards";
        case read_by_options: return "environment option";
        case read_by_none: break;
    }
    return "";
}

VYXSettings::VYXSettings() {
    for (const SettingInfo& k : catalogue) {
        if (k.type == SettingType::Int) {
            int_defaults[k.key] = k.int_default;
        } else {
            float_defaults[k.key] = k.float_default;
        }
    }
    for (const SettingInfo& k : catalogue) {
        const std::string text = k.type == SettingType::Int ? formatInt(int_defaults[k.key])
                                                            : formatFloat(float_defaults[k.key]);
        setInternal(k.key, text, -1, true);
    }
}

VYXSettings::~VYXSettings() = default;

}  // namespace vyx
