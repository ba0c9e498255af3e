#pragma once
// The catalogue of settings keys every VYXSettings registers at construction: key, type,
// default, unit, meaning and where the engine reads the value. One table serves the store's
// constructor, the Python module and the generated settings reference.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vyx {

enum class SettingType { Int, Float };

// Where the engine reads a key, as bit flags. A key with none of them is stored and
// validated but changes nothing in the game.
enum SettingReader : unsigned {
    read_by_none = 0,
    read_at_construction = 1u << 0,  // read when the environment is built (init)
    read_every_reset = 1u << 1,      // read again at every reset
    read_by_rewards = 1u << 2,       // enters red's reward
    read_by_options = 1u << 3,       // not by the engine: by an option of the vyx package's
                                     // environments (terminal_penalties)
};

struct SettingInfo {
    const char* key;
    SettingType type;
    std::int32_t int_default;  // Int keys; 0 for Float keys
    float float_default;       // Float keys; 0 for Int keys
    const char* unit;          // "" when dimensionless
    const char* meaning;       // one line
    unsigned read_by;          // SettingReader flags
};

constexpr std::size_t catalogue_size = 39;

// Every key in registration order (the order of a new store's internal list).
const std::array<SettingInfo, catalogue_size>& settingsCatalogue();

// The name of one SettingReader flag: "construction", "every reset", "rewards" or
// "environment option".
const char* settingReaderName(SettingReader reader);

}  // namespace vyx
