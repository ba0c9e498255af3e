// VYXSettings: the typed key/value store, with snake_case accessors.

#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "strict_read.hpp"
#include "vyx/settings.hpp"
#include "vyx/snapshot.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vyx::python {

// Each SettingEntry is flattened to a tuple of three strings, which pickle can store without
// SettingEntry being bound to Python. Both lists keep their order, and the default travels with
// the value.
SettingsState settingsState(const VYXSettings& settings) {
    const auto plain = [](const std::vector<SettingEntry>& list) {
        std::vector<std::tuple<std::string, std::string, std::string>> out;
        out.reserve(list.size());
        for (const SettingEntry& e : list) out.emplace_back(e.key, e.value, e.default_value);
        return out;
    };
    return {plain(settings.internalEntries()), plain(settings.externalEntries())};
}

// This is the inverse of settingsState: tuple element 0 goes back as the internal list and element
// 1 as the external one. Swapping them would still compile, since both have the same type.
VYXSettings settingsOf(const SettingsState& state) {
    const auto entries = [](const auto& list) {
        std::vector<SettingEntry> out;
        out.reserve(list.size());
        for (const auto& [key, value, default_value] : list) {
            // The braces fill SettingEntry by position, and all three members are given strings,
            // so a changed member order would mix up value and default without a compile error.
            out.push_back({key, value, default_value});
        }
        return out;
    };
    return settingsFromEntries(entries(std::get<0>(state)), entries(std::get<1>(state)));
}

void bind_settings(nb::module_& m) {
    nb::class_<VYXSettings>(m, "VYXSettings")
        .def(nb::init<>())
        .def("validate", &VYXSettings::validate)
        .def("set_int", &VYXSettings::setInt, "key"_a, "value"_a)
        .def("set_float", &VYXSettings::setFloat, "key"_a, "value"_a)
        .def("set_bool", &VYXSettings::setBool, "key"_a, "value"_a)
        .def("set_string", &VYXSettings::setString, "key"_a, "value"_a)
        .def(
            "get_int",
            [](const VYXSettings& s, const std::string& key, bool strict) {
                // The check comes before the read and gets the same key and strict flag. When it
                // throws, get_int is left without reading a value.
                requireSetting(s, key, strict);
                return s.getInt(key, strict);
            },
            "key"_a, "strict"_a = false)
        .def(
            "get_float",
            [](const VYXSettings& s, const std::string& key, bool strict) {
                requireSetting(s, key, strict);
                return s.getFloat(key, strict);
            },
            "key"_a, "strict"_a = false)
        .def(
            "get_bool",
            [](const VYXSettings& s, const std::string& key, bool strict) {
                requireSetting(s, key, strict);
                return s.getBool(key, strict);
            },
            "key"_a, "strict"_a = false)
        .def(
            "get_string",
            [](const VYXSettings& s, const std::string& key, bool strict) {
                requireSetting(s, key, strict);
                // The result is copied into a std::string, so what nanobind converts is
                // independent of the store.
                return std::string(s.getString(key, strict));
            },
            "key"_a, "strict"_a = false)
        // Pickling and copies: every entry of both lists, defaults included. A copy of an
        // interface's store is a store of its own.
        .def("__getstate__", &settingsState)
        .def("__setstate__", [](VYXSettings& self, const SettingsState& state) {
            // The storage given to __setstate__ holds no object yet. If settingsOf throws on
            // entries that no store could hold, nothing has been constructed, so no destructor
            // call is needed here, unlike in restoreInterface.
            new (&self) VYXSettings(settingsOf(state));
        });
}

}  // namespace vyx::python
