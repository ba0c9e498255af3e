// The store's list operations, typed writes and typed reads.

#include <climits>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "text.hpp"
#include "vyx/logger.hpp"
#include "vyx/settings.hpp"

namespace vyx {

std::string formatInt(int value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

std::string formatFloat(float value) {
    std::ostringstream os;
    os << static_cast<double>(value);
    return os.str();
}

std::string formatBool(bool value) { return value ? "1" : "0"; }

void logMissingSetting(const std::string& key) {
    Logger::error << "No value found for key: " << key << ". "
                  << "Make sure all the settings files are loaded." << std::endl;
}

namespace {

int findPos(const std::vector<SettingEntry>& list, const std::string& key) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].key == key) return static_cast<int>(i);
    return -1;
}

int writeEntry(std::vector<SettingEntry>& list, const std::string& key, const std::string& value,
               int pos, bool is_default) {
    int target = -1;
    if (pos >= 0 && static_cast<std::size_t>(pos) < list.size() && list[pos].key == key)
        target = pos;
    else
        target = findPos(list, key);
    if (target < 0) {
        list.push_back({key, value, is_default ? value : std::string()});
        return static_cast<int>(list.size()) - 1;
    }
    list[target].value = value;
    if (is_default) list[target].default_value = value;
    return target;
}

}  // namespace

int VYXSettings::getInternalPos(const std::string& key) const {
    return findPos(internal_entries, key);
}

int VYXSettings::getExternalPos(const std::string& key) const {
    return findPos(external_entries, key);
}

int VYXSettings::setInternal(const std::string& key, const std::string& value, int pos,
                             bool is_default) {
    return writeEntry(internal_entries, key, value, pos, is_default);
}

int VYXSettings::setExternal(const std::string& key, const std::string& value, int pos,
                             bool is_default) {
    return writeEntry(external_entries, key, value, pos, is_default);
}

// Any typed setter may write an internal key; a key outside the internal list must be
// declared with the setter's own type.
template <class Registry>
void VYXSettings::setTyped(const Registry& registry, const std::string& key,
                           const std::string& text) {
    const int pos = getInternalPos(key);
    if (pos >= 0) {
        setInternal(key, text, pos, false);
    } else if (registry.count(key) != 0) {
        setExternal(key, text, -1, false);
    } else {
        throw std::runtime_error("The key " + key +
                                 " you are trying to set does not exist or has incorrect value "
                                 "type.\n");
    }
}

void VYXSettings::setInt(const std::string& key, int value) {
    setTyped(int_defaults, key, formatInt(value));
}

void VYXSettings::setFloat(const std::string& key, float value) {
    setTyped(float_defaults, key, formatFloat(value));
}

void VYXSettings::setBool(const std::string& key, bool value) {
    setTyped(bool_defaults, key, formatBool(value));
}

void VYXSettings::setString(const std::string& key, const std::string& value) {
    setTyped(string_defaults, key, value);
}

const SettingEntry* VYXSettings::find(const std::string& key, bool strict) const {
    int pos = getInternalPos(key);
    if (pos >= 0) return &internal_entries[pos];
    pos = getExternalPos(key);
    if (pos >= 0) return &external_entries[pos];
    if (strict) {
        logMissingSetting(key);
        std::exit(-1);
    }
    throw std::out_of_range("VYXSettings: unknown key '" + key + "'");
}

int VYXSettings::getInt(const std::string& key, bool strict) const {
    const long value = std::strtol(find(key, strict)->value.c_str(), nullptr, 10);
    // Text beyond the 32-bit range saturates instead of wrapping.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

float VYXSettings::getFloat(const std::string& key, bool strict) const {
    return std::strtof(find(key, strict)->value.c_str(), nullptr);
}

bool VYXSettings::getBool(const std::string& key, bool strict) const {
    const std::string& text = find(key, strict)->value;
    if (text == "1" || text == "true") return true;
    // "True" is accepted for internal keys only.
    return text == "True" && getInternalPos(key) >= 0;
}

const std::string& VYXSettings::getString(const std::string& key, bool strict) const {
    return find(key, strict)->value;
}

void VYXSettings::copyTo(VYXSettings& other) const {
    for (const SettingEntry& e : internal_entries) other.setInternal(e.key, e.value, -1, false);
    for (const SettingEntry& e : external_entries) other.setExternal(e.key, e.value, -1, false);
}

}  // namespace vyx
