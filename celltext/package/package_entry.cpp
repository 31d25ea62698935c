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

int remember_package_context() noexcept {
    const char* context = interpreter::package_context();
    if (context == nullptr || std::strcmp(context, module_name) == 0) return 0;
    const size_t size = std::strlen(context) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    std::memcpy(copy, context, size);
    module_name = copy;  // an earlier copy stays: a module definition may still point at it
    return 0;
}

owned_ref initialise() noexcept {
    if (interned::intern_all() < 0) return {};
    if (remember_package_context() < 0) return {};
    package_definition.m_name = module_name;
    owned_ref module =
        owned_ref::steal(PyModule_Create2(&package_definition, interpreter::MODULE_API_VERSION));
    if (!module) return {};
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
