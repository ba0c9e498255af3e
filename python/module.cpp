// The _vyx_py extension module: its version, the classes in registration order, then the
// constants.

#include <nanobind/nanobind.h>

#include "bindings.hpp"

NB_MODULE(_vyx_py, m) {
    m.attr("__version__") = VYX_VERSION;  // the project version, from CMakeLists.txt
    vyx::python::bind_sat_state(m);
    vyx::python::bind_settings(m);
    vyx::python::bind_interface(m);
    vyx::python::bind_batch(m);
    vyx::python::bind_constants(m);
}
