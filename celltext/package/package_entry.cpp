// The one symbol the interpreter looks for in the extension file.
#include <cstdlib>
#include <cstring>

#include "celltext/core/interned.hpp"
#include "celltext/core/interpreter/modules.hpp"
#include "celltext/core/owned_ref.hpp"
#include "celltext/package/package_module.hpp"

namespace celltext {

namespace {

// The full name to create the package under: "celltext", or the full name the import
// system gave the last time it loaded this file. The import system's own text is freed
// after the load, so a copy is kept for the life of the process.
const char* module_name = "celltext";

PyModuleDef package_definition = {
    PyModuleDef_HEAD_INIT, "celltext", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Remembers `full_name` as the name to create the package under, unless it is that
// already. 0, or -1 with the exception set.
int remember_module_name(const char* full_name) noexcept {
    if (full_name == nullptr || std::strcmp(full_name, module_name) == 0) return 0;
    const size_t size = std::strlen(full_name) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    std::memcpy(copy, full_name, size);
    module_name = copy;  // an earlier copy stays: a module definition may still point at it
    return 0;
}

owned_ref initialise() noexcept {
    if (interpreter::refuse_other_interpreters() < 0) return {};
    if (interned::intern_all() < 0) return {};
    if (remember_module_name(interpreter::package_context()) < 0) return {};
    package_definition.m_name = module_name;
    owned_ref module =
        owned_ref::steal(PyModule_Create2(&package_definition, interpreter::MODULE_API_VERSION));
    if (!module) return {};
    // Where the package context cannot be read beforehand, the module's name tells it: a
    // dotted name that the definition did not ask for came from the import system.
    const char* created = PyModule_GetName(module.get());
    if (created == nullptr) return {};
    if (std::strchr(created, '.') != nullptr && std::strcmp(created, module_name) != 0) {
        if (remember_module_name(created) < 0) return {};
        interpreter::note_created_module_name(module_name);
    }
    if (PyMapping_SetItemString(PyImport_GetModuleDict(), module_name, module.get()) < 0)
        return {};
    if (package_module::body_has_run()) return module;
    return package_module::run_body(module, nullptr);
}

}  // namespace

}  // namespace celltext

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_celltext(void) noexcept {
    return celltext::initialise().release();
}
