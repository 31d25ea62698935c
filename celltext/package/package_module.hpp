// Process-wide state of the package module `celltext`, shared by the entry point and
// the package's exec function.
#pragma once

#include <Python.h>

#include "celltext/package/module_registry.hpp"

namespace celltext::package_module {

// Makes `module` the module that the package body works on.
void set_current(PyObject* module) noexcept;
// True once the package body has started, for the rest of the process.
bool body_has_run() noexcept;
// Runs the package body into the current package module; `entry` may be null when the
// entry point runs it. Returns a new reference to the module, or null with an exception.
PyObject* run_body(module_registry_entry* entry) noexcept;

}  // namespace celltext::package_module
