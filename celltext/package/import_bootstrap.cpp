// The interpreter's import bootstrap module, used to make module specs.
#include "celltext/core/builtins.hpp"
#include "celltext/package/module_attributes.hpp"

namespace celltext {

borrowed_ref import_bootstrap() noexcept {
    // The interpreter holds the bootstrap from start-up under this name; `importlib`
    // names the same module once that package is loaded. Asking for it by the package's
    // name would import `importlib`, and a first import of that package in another
    // thread at the same moment could then meet it half made and load a second bootstrap
    // from source, leaving the process's import functions broken.
    static process_ref bootstrap;
    return kept_module(bootstrap, "_frozen_importlib");
}

owned_ref spec_from_module(borrowed_ref module) noexcept {
    borrowed_ref bootstrap = import_bootstrap();
    if (!bootstrap) return {};
    owned_ref make =
        owned_ref::steal(PyObject_GetAttrString(bootstrap.get(), "_spec_from_module"));
    if (!make) return {};
    owned_ref spec =
        owned_ref::steal(PyObject_CallFunctionObjArgs(make.get(), module.get(), nullptr));
    if (!spec) return {};
    if (PyObject_SetAttrString(spec.get(), "_initializing", Py_True) < 0) return {};
    return spec;
}

}  // namespace celltext
