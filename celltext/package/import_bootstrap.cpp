// The interpreter's import bootstrap module, used to make module specs.
#include "celltext/core/owned_ref.hpp"
#include "celltext/package/module_registry.hpp"

namespace celltext {

namespace {
PyObject* bootstrap = nullptr;  // kept for the life of the process once imported
}

PyObject* import_bootstrap() noexcept {
    if (bootstrap == nullptr) bootstrap = PyImport_ImportModule("importlib._bootstrap");
    return bootstrap;
}

PyObject* spec_from_module(PyObject* module) noexcept {
    PyObject* importlib = import_bootstrap();
    if (importlib == nullptr) return nullptr;
    owned_ref make = owned_ref::steal(PyObject_GetAttrString(importlib, "_spec_from_module"));
    if (!make) return nullptr;
    owned_ref spec = owned_ref::steal(PyObject_CallFunctionObjArgs(make.get(), module, nullptr));
    if (!spec) return nullptr;
    if (PyObject_SetAttrString(spec.get(), "_initializing", Py_True) < 0) return nullptr;
    return spec.release();
}

}  // namespace celltext
