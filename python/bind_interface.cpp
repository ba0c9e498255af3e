// VYXInterface: the environment class a training script drives.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/unordered_map.h>

#include "bindings.hpp"
#include "python_interface.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vyx::python {
namespace {

// The settings, and the environment's snapshot once init() has run.
using InterfaceState = std::tuple<SettingsState, std::optional<nb::bytes>>;

InterfaceState interfaceState(VYXPythonInterface& self) {
    std::optional<nb::bytes> env;
    if (self.initialised()) env = self.get_state();
    return {settingsState(self.get_settings()), env};
}

void restoreInterface(VYXPythonInterface& self, const InterfaceState& state) {
    new (&self) VYXPythonInterface();
    try {
        self.get_settings() = settingsOf(std::get<0>(state));
        if (const auto& env = std::get<1>(state)) self.set_state(*env);
    } catch (...) {
        self.~VYXPythonInterface();
        throw;
    }
}

}  // namespace

void bind_interface(nb::module_& m) {
    using I = VYXPythonInterface;
    nb::class_<I>(m, "VYXInterface")
        .def(nb::init<>())
        .def("init", &I::init)
        .def("get_rewards", &I::get_rewards)
        .def("get_observations", &I::get_observations)
        .def("is_terminal", &I::is_terminal)
        .def("is_truncated", &I::is_truncated)
        .def("get_obs_size", &I::get_obs_size)
        .def("get_current_time", &I::getCurrentTime)
        .def("get_settings", &I::get_settings, nb::rv_policy::reference_internal)
        .def("act", &I::act)
        .def("reset", &I::reset)
        .def("get_sat_states", &I::getSatStates)
        .def("is_captured", &I::isCaptured)
        .def("reset_with_states", &I::resetWithStates, "states"_a)
        .def("setInt", &I::setInt)
        .def("setFloat", &I::setFloat)
        .def("setBool", &I::setBool)
        .def("setString", &I::setString)
        .def("getInt", &I::getInt, "key"_a, "strict"_a = false)
        .def("getFloat", &I::getFloat, "key"_a, "strict"_a = false)
        .def("getBool", &I::getBool, "key"_a, "strict"_a = false)
        .def("getString", &I::getString, "key"_a, "strict"_a = false)
        .def("get_state", &I::get_state,
             "The environment's whole state as bytes: settings, both satellites, clock, step "
             "count and random generator.")
        .def("set_state", &I::set_state, "state"_a,
             "Restore get_state's bytes: the settings and the environment (built if init() has "
             "not run). Bad bytes raise ValueError and change nothing.")
        .def("__getstate__", &interfaceState)
        .def("__setstate__", &restoreInterface);
}

}  // namespace vyx::python
