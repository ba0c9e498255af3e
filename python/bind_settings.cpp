// VYXSettings: the typed key/value store, with snake_case accessors.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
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
        .def("get_int", &VYXSettings::getInt, "key"_a, "strict"_a = false)
        .def("get_float", &VYXSettings::getFloat, "key"_a, "strict"_a = false)
        .def("get_bool", &VYXSettings::getBool, "key"_a, "strict"_a = false)
        .def("get_string", &VYXSettings::getString, "key"_a, "strict"_a = false);
}

}  // namespace vyx::python
