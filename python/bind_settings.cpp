// VYXSettings: the typed key/value store, with snake_case accessors.

#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "strict_read.hpp"
#include "vyx/settings.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vyx::python {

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
                return std::string(s.getString(key, strict));
            },
            "key"_a, "strict"_a = false);
}

}  // namespace vyx::python
