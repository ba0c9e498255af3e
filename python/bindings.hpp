#pragma once
// One binder per area; the module calls them in registration order.

#include <string>
#include <tuple>
#include <vector>

#include <nanobind/nanobind.h>

#include "vyx/settings.hpp"

namespace vyx::python {

void bind_sat_state(nanobind::module_& m);
void bind_settings(nanobind::module_& m);
void bind_interface(nanobind::module_& m);
void bind_batch(nanobind::module_& m);
void bind_constants(nanobind::module_& m);

// A store's entries as plain values, for pickling: (internal, external), each a list of
// (key, value, default_value).
using SettingsState = std::tuple<std::vector<std::tuple<std::string, std::string, std::string>>,
                                 std::vector<std::tuple<std::string, std::string, std::string>>>;
SettingsState settingsState(const VYXSettings& settings);
// The store holding exactly those entries; throws std::invalid_argument if no store could.
VYXSettings settingsOf(const SettingsState& state);

}  // namespace vyx::python
