#pragma once
// Typed key/value store of every tunable parameter. Values are kept as text: typed setters
// format on write, typed getters parse on every read. The constructor registers the whole
// catalogue of keys with their defaults; keys are never removed.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vyx {

struct SettingEntry {
    std::string key;
    std::string value;
    std::string default_value;  // text of the last write made with is_default
};

class VYXSettings {
public:
    VYXSettings();
    virtual ~VYXSettings();

    // Position of key in the internal / external list, or -1.
    int getInternalPos(const std::string& key) const;
    int getExternalPos(const std::string& key) const;

    // Write value for key into a list, appending the key if missing; pos is only a hint.
    // Returns the entry's position.
    int setInternal(const std::string& key, const std::string& value, int pos = -1,
                    bool is_default = false);
    int setExternal(const std::string& key, const std::string& value, int pos = -1,
                    bool is_default = false);

    // Typed writes. An internal key takes any type; otherwise the key must be declared with
    // the setter's type, or std::runtime_error is thrown and nothing is stored.
    void setInt(const std::string& key, int value);
    void setFloat(const std::string& key, float value);
    void setBool(const std::string& key, bool value);
    void setString(const std::string& key, const std::string& value);

    // Typed reads. A missing key throws std::out_of_range, or with strict logs and ends the
    // process with status 255.
    int getInt(const std::string& key, bool strict = false) const;
    float getFloat(const std::string& key, bool strict = false) const;
    bool getBool(const std::string& key, bool strict = false) const;
    const std::string& getString(const std::string& key, bool strict = false) const;

    // Copies every value of this store into other (internal list, then external list).
    void copyTo(VYXSettings& other) const;

    // Range checks run before an environment is built; throws std::invalid_argument naming
    // the first rule that fails.
    void validate() const;

    const std::vector<SettingEntry>& internalEntries() const { return internal_entries; }
    const std::vector<SettingEntry>& externalEntries() const { return external_entries; }

private:
    // Entry holding key's value for a read: internal first, then external; null if missing.
    const SettingEntry* find(const std::string& key, bool strict) const;
    template <class Registry>
    void setTyped(const Registry& registry, const std::string& key, const std::string& text);

    std::map<std::string, std::int32_t> int_defaults;
    std::map<std::string, bool> bool_defaults;
    std::map<std::string, float> float_defaults;
    std::map<std::string, std::string> string_defaults;
    std::vector<SettingEntry> internal_entries;
    std::vector<SettingEntry> external_entries;
};

// Writes the message of a strict read of a missing key through the Logger, at level error.
void logMissingSetting(const std::string& key);

// The rules of validate() on the base orbit (finite, then ranges, in validate's order and
// with its messages), and the one that relates it to sma_perturb_max; each throws
// std::invalid_argument. The environment runs them on the base orbit it reads at a reset.
void validateBaseOrbit(float sma_base, float ecc_base, float incl_base, float RA_base,
                       float w_base, float TA_base);
void validatePerturbation(float sma_perturb_max, float sma_base);

}  // namespace vyx
