// VYXInterface: the environment class a training script drives.

#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/unordered_map.h>

#include "bindings.hpp"
#include "python_interface.hpp"
#include "strict_read.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vyx::python {
namespace {

// The settings, and the environment's snapshot once init() has run.
using InterfaceState = std::tuple<SettingsState, std::optional<nb::bytes>>;

// The snapshot is optional because get_state() is called only when initialised() is true. Before
// that, env stays empty and the pickled state carries the settings alone, which restoreInterface
// accepts as an interface still to be initialised.
InterfaceState interfaceState(VYXPythonInterface& self) {
    std::optional<nb::bytes> env;
    if (self.initialised()) env = self.get_state();
    return {settingsState(self.get_settings()), env};
}

// nanobind hands __setstate__ storage that is allocated but not yet constructed, so the object is
// built in place before its members are touched. The parts of the state are read by position: 0 is
// the settings, 1 the optional snapshot.
void restoreInterface(VYXPythonInterface& self, const InterfaceState& state) {
    new (&self) VYXPythonInterface();
    try {
        // get_settings() gives a reference, so this assignment replaces the contents of the
        // interface's own store. It comes before set_state(), so the snapshot is applied to an
        // interface that already has its saved settings.
        self.get_settings() = settingsOf(std::get<0>(state));
        if (const auto& env = std::get<1>(state)) self.set_state(*env);
    } catch (...) {
        // An exception leaves nanobind treating the instance as never constructed, so it will not
        // run the destructor itself. Destroying the object here releases what the constructor and
        // a partial restore acquired, and the rethrow lets Python see the error.
        self.~VYXPythonInterface();
        throw;
    }
}

}  // namespace

// get_settings is bound with reference_internal: Python receives the interface's own store, not a
// copy, so writes through it reach this interface, and the returned object keeps the interface
// alive.
void bind_interface(nb::module_& m) {
    using I = VYXPythonInterface;
    nb::class_<I>(m, "VYXInterface")
        .def(nb::init<>())
        .def("init", &I::init)
        .def("get_rewards", &I::get_rewards,
             nb::sig("def get_rewards(self, actions: ndarray[dtype=float64, device='cpu', "
                     "writable=False], /) -> numpy.ndarray[dtype=float64]"))
        .def("get_observations", &I::get_observations)
        .def("is_terminal", &I::is_terminal)
        .def("is_truncated", &I::is_truncated)
        .def("get_obs_size", &I::get_obs_size)
        .def("get_current_time", &I::getCurrentTime)
        .def("get_settings", &I::get_settings, nb::rv_policy::reference_internal)
        .def("act", &I::act,
             nb::sig("def act(self, actions: ndarray[dtype=float64, device='cpu', "
                     "writable=False], /) -> None"))
        .def("reset", &I::reset)
        .def("get_sat_states", &I::getSatStates)
        .def("is_captured", &I::isCaptured)
        .def("reset_with_states", &I::resetWithStates, "states"_a)
        .def("setInt", &I::setInt,
             nb::sig("def setInt(self, key: str, value: int, /) -> None"))
        .def("setFloat", &I::setFloat,
             nb::sig("def setFloat(self, key: str, value: float, /) -> None"))
        .def("setBool", &I::setBool,
             nb::sig("def setBool(self, key: str, value: bool, /) -> None"))
        .def("setString", &I::setString,
             nb::sig("def setString(self, key: str, value: str, /) -> None"))
        .def(
            "getInt",
            [](I& self, const std::string& key, bool strict) {
                // The check uses the same store and the same strict flag as the read after it. If
                // it throws, the read is not made.
                requireSetting(self.get_settings(), key, strict);
                return self.getInt(key, strict);
            },
            "key"_a, "strict"_a = false)
        .def(
            "getFloat",
            [](I& self, const std::string& key, bool strict) {
                requireSetting(self.get_settings(), key, strict);
                return self.getFloat(key, strict);
            },
            "key"_a, "strict"_a = false)
        .def(
            "getBool",
            [](I& self, const std::string& key, bool strict) {
                requireSetting(self.get_settings(), key, strict);
                return self.getBool(key, strict);
            },
            "key"_a, "strict"_a = false)
        .def(
            "getString",
            [](I& self, const std::string& key, bool strict) {
                requireSetting(self.get_settings(), key, strict);
                // The value is returned as an owned std::string, so the conversion to a Python str
                // does not depend on storage inside the settings.
                return std::string(self.getString(key, strict));
            },
            "key"_a, "strict"_a = false)
        .def("get_state", &I::get_state)
        .def("set_state", &I::set_state, "state"_a)
        .def("__getstate__", &interfaceState)
        .def("__setstate__", &restoreInterface);
}

}  // namespace vyx::python
