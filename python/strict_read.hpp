#pragma once
// Strict settings reads from Python. The library ends the process on a strict read of a
// missing key; from Python that would skip finally blocks and atexit handlers and lose a
// notebook's kernel. So the binding checks first, writes the library's own message and
// raises SystemExit(255): uncaught, the interpreter still exits with status 255.

#include <string>

#include <nanobind/nanobind.h>

#include "vyx/settings.hpp"

namespace vyx::python {

inline void requireSetting(const VYXSettings& settings, const std::string& key, bool strict) {
    if (!strict || settings.getInternalPos(key) >= 0 || settings.getExternalPos(key) >= 0) {
        return;
    }
    logMissingSetting(key);
    PyErr_SetObject(PyExc_SystemExit, nanobind::int_(255).ptr());
    throw nanobind::python_error();
}

}  // namespace vyx::python
