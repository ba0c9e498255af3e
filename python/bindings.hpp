#pragma once
// One binder per area; the module calls them in registration order.

#include <nanobind/nanobind.h>

namespace vyx::python {

void bind_sat_state(nanobind::module_& m);
void bind_settings(nanobind::module_& m);
void bind_interface(nanobind::module_& m);
void bind_batch(nanobind::module_& m);
void bind_constants(nanobind::module_& m);

}  // namespace vyx::python
