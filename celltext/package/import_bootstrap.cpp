// The interpreter's import bootstrap module, used to make module specs.
#include "celltext/package/module_attributes.hpp"

namespace celltext {

namespace {
process_ref bootstrap;
}

borrowed_ref import_bootstrap() noexcept {
    if (!bootstrap) {
        owned_ref module = owned_ref::steal(PyImport_ImportModule("importlib._bootstrap"));
        if (!module) return {};
        bootstrap.keep(std::move(module));
    }
    return bootstrap;
}

owned_ref spec_from_module(borrowed_ref module) noexcept {
    borrowed_ref importlib = import_bootstrap();
    if (!importlib) return {};
    owned_ref make =
        owned_ref::steal(PyObject_GetAttrString(importlib.get(), "_spec_from_module"));
    if (!make) return {};
    owned_ref spec =
        owned_ref::steal(PyObject_CallFunctionObjArgs(make.get(), module.get(), nullptr));
    if (!spec) return {};
    if (PyObject_SetAttrString(spec.get(), "_initializing", Py_True) < 0) return {};
    return spec;
}

}  // namespace celltext
