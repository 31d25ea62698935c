/*
 * Global lookups and imports for module code. The lookups use the module's dictionary and the
 * builtins passed in, never a frame or the interpreter's own state. A failed lookup sets the
 * interpreter's usual error: NameError for an unknown global, ImportError for a missing
 * `__import__` or for a name the module lacks.
 */
#include "celltext/core/module_code.hpp"

#include "celltext/core/interpreter/vectorcall.hpp"

namespace celltext {

namespace {
// Interned once, but read from the builtins at every import, so a replaced `__import__` takes
// effect.
interned s_import("__import__");
}

owned_ref load_global_after_miss(borrowed_ref builtins, borrowed_ref name) noexcept {
    PyObject* value = nullptr;
    // If the miss in the module's dictionary left an error set, the builtins are not searched and
    // that error is returned unchanged.
    if (!PyErr_Occurred()) value = PyDict_GetItemWithError(builtins.get(), name.get());
    if (value != nullptr) return owned_ref::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    return {};
}

owned_ref import_module(borrowed_ref builtins, borrowed_ref name, borrowed_ref globals,
                        borrowed_ref fromlist) noexcept {
    PyObject* found = PyDict_GetItemWithError(builtins.get(), s_import.get());
    if (found == nullptr) {
        // The host program removed it: an ImportError, as the interpreter's own import
        // statement raises, rather than ending the process.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return {};
    }
    owned_ref import = owned_ref::borrow(found);
    // Level 0 asks for an absolute import.
    owned_ref level = owned_ref::steal(PyLong_FromLong(0));
    if (!level) return {};
    // The third argument, locals, is always None; a null fromlist is passed as None.
    PyObject* args[] = {name.get(), globals.get(), Py_None, fromlist ? fromlist.get() : Py_None,
                        level.get()};
    return owned_ref::steal(interpreter::vectorcall(import.get(), args, 5, nullptr));
}

owned_ref import_from(borrowed_ref module, borrowed_ref name) noexcept {
    owned_ref value = owned_ref::steal(PyObject_GetAttr(module.get(), name.get()));
    // Only AttributeError becomes ImportError; any other failure of the lookup passes through.
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    // If the module's name or file cannot be read, that error is cleared and fixed text goes into
    // the message.
    owned_ref module_name = owned_ref::steal(PyObject_GetAttr(module.get(), s_name.get()));
    if (!module_name) {
        PyErr_Clear();
        module_name = owned_ref::steal(PyUnicode_FromString("<unknown module name>"));
        if (!module_name) return {};
    }
    owned_ref location = owned_ref::steal(PyModule_GetFilenameObject(module.get()));
    if (!location) {
        PyErr_Clear();
        location = owned_ref::steal(PyUnicode_FromString("unknown location"));
        if (!location) return {};
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %R from %R (%S)", name.get(),
                 module_name.get(), location.get());
    return {};
}

}  // namespace celltext
