// The attributes that both module bodies of this file write in the same way.
#include "celltext/core/builtins.hpp"
#include "celltext/core/interned.hpp"
#include "celltext/package/module_attributes.hpp"
#include "celltext/package/module_registry.hpp"

namespace celltext {

// The dictionary is held by a reference of our own for the whole function, since the calls below
// can run Python code.
int write_module_attributes(borrowed_ref module, borrowed_ref file) noexcept {
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed
    if (dict == nullptr) return -1;
    owned_ref keep_dict = owned_ref::borrow(dict);
    // A __builtins__ the module already has is kept as it is; PyDict_Contains gives -1 only when
    // the lookup itself fails.
    const int has_builtins = PyDict_Contains(dict, s_builtins.get());
    if (has_builtins < 0) return -1;
    if (!has_builtins) {
        borrowed_ref builtins = builtins_dict();
        if (!builtins || dict_set(dict, s_builtins, builtins) < 0) return -1;
    }
    if (dict_set(dict, s_loader, reinterpret_cast<PyObject*>(&embedded_module_loader)) < 0)
        return -1;
    // The spec is made after __loader__ is written and before __file__, so the bootstrap builds it
    // without a location; package_module's complete_spec adds the origin later.
    owned_ref spec = spec_from_module(module);
    if (!spec || dict_set(dict, s_spec, spec) < 0) return -1;
    if (dict_set(dict, s_doc, Py_None) < 0) return -1;
    return dict_set(dict, s_file, file);
}

}  // namespace celltext
