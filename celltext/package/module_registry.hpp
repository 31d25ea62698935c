// The modules held in this extension file, and how they are loaded.
//
// Exec function contract. A registry entry's `exec_function` is called with a module
// object and the entry itself. It runs the module's body into that module at most once
// per process and returns a new reference to a module object (normally the one it was
// given), or null with a Python exception set. Once the body has run, whether it
// succeeded or not, every later call returns the given module unchanged. The returned
// object has a __spec__ attribute, as every module has.
#pragma once

#include <cstdint>

#include "celltext/core/owned_ref.hpp"

namespace celltext {

struct module_registry_entry;

using exec_function_t = owned_ref (*)(borrowed_ref module, module_registry_entry* entry) noexcept;

// The module is a package.
constexpr std::uint32_t REGISTRY_FLAG_PACKAGE = 2;

struct module_registry_entry {
    const char* full_name;  // dotted name; null ends the table; re-rooted at most once
    exec_function_t exec_function;
    std::uint32_t flags;
};

// The table of this file's modules, ended by an entry whose full_name is null.
extern module_registry_entry module_registry[];

// The exec functions of the table's rows.
owned_ref exec_package_module(borrowed_ref module, module_registry_entry* entry) noexcept;
owned_ref exec_send_sms_module(borrowed_ref module, module_registry_entry* entry) noexcept;

// Registers the registry and its finder on sys.meta_path; only the first successful
// call has an effect. When the package is being imported under an outer package, the
// registry's names are re-rooted under it first. 0, or -1 with an exception set.
int register_module_registry(module_registry_entry* registry) noexcept;

// Looks `full_name` (a str) up in the registry: 1 and *entry when found, 0 when not
// (also for a str that has no UTF-8 form), -1 with the exception set when the name is
// not a str or the conversion fails otherwise.
int find_registry_entry(borrowed_ref full_name, module_registry_entry** entry) noexcept;

// Enters `module` in sys.modules under `full_name`, runs the entry's exec function and
// returns what sys.modules then holds under that name: a new reference, a new
// reference to None when the registry does not hold the name, or null with an exception.
owned_ref registry_load(borrowed_ref module, borrowed_ref full_name) noexcept;

// The finder and loader type; it is ready once the registry is registered.
extern PyTypeObject embedded_module_loader;
// A new instance bound to `entry`, or null with an exception set.
owned_ref new_embedded_module_loader(module_registry_entry* entry) noexcept;

}  // namespace celltext
