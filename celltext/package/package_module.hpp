// The package module `celltext`: its body, shared by the entry point and the package's
// exec function.
#pragma once

#include "celltext/core/owned_ref.hpp"
#include "celltext/package/module_registry.hpp"

namespace celltext::package_module {

// True once the package body has started, for the rest of the process.
bool body_has_run() noexcept;
// Runs the package body into `module`; `entry` may be null when the entry point runs it.
// Returns the module, or empty with an exception set.
owned_ref run_body(borrowed_ref module, module_registry_entry* entry) noexcept;

}  // namespace celltext::package_module
