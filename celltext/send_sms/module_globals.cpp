/*
 * Carries out the lookups that the native module code needs: a global name read from the module
 * dictionary and then the builtins, a call to builtins' __import__, and an attribute read that
 * behaves like `from module import name`. Each returns a new reference, or null with an exception
 * set.
 */
#include "celltext/send_sms/module_globals.hpp"

#include "celltext/core/interned.hpp"
#include "celltext/core/owned_ref.hpp"
#include "celltext/core/interpreter.hpp"

namespace celltext {

namespace {
interned s_import("__import__"), s_name("__name__");
}

PyObject* load_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept {
    PyObject* value = PyDict_GetItemWithError(globals, name);  // borrowed
    // Builtins are searched only when the name is missing from globals without an error, so an
    // exception raised by the globals lookup is not hidden.
    if (value == nullptr && !PyErr_Occurred()) value = PyDict_GetItemWithError(builtins, name);
    // Borrowing and then releasing turns the borrowed dictionary value into a new reference for
    // the caller.
    if (value != nullptr) return owned_ref::borrow(value).release();
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

PyObject* import_module(PyObject* builtins, PyObject* name, PyObject* globals,
                        PyObject* fromlist) noexcept {
    PyObject* found = PyDict_GetItemWithError(builtins, s_import.get());  // borrowed
    if (found == nullptr) {
        // The host program removed it: an ImportError, as the interpreter's own import
        // statement raises, rather than ending the process.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return nullptr;
    }
    owned_ref import = owned_ref::borrow(found);
    // Level 0 requests an absolute import, so globals are not used to resolve a relative name.
    owned_ref level = owned_ref::steal(PyLong_FromLong(0));
    if (!level) return nullptr;
    PyObject* args[] = {name, globals, Py_None, fromlist ? fromlist : Py_None, level.get()};
    return interpreter::vectorcall(import.get(), args, 5, nullptr);
}

PyObject* import_from(PyObject* module, PyObject* name) noexcept {
    PyObject* value = PyObject_GetAttr(module, name);
    // Only an AttributeError becomes an ImportError; any other exception passes to the caller
    // unchanged.
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    owned_ref module_name = owned_ref::steal(PyObject_GetAttr(module, s_name.get()));
    if (!module_name) {
        PyErr_Clear();
        module_name = owned_ref::steal(PyUnicode_FromString("<unknown module name>"));
        if (!module_name) return nullptr;
    }
    // This fails for a module without __file__; that error is cleared and "unknown location" takes
    // its place in the message.
    owned_ref location = owned_ref::steal(PyModule_GetFilenameObject(module));
    if (!location) {
        PyErr_Clear();
        location = owned_ref::steal(PyUnicode_FromString("unknown location"));
        if (!location) return nullptr;
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %R from %R (%S)", name, module_name.get(),
                 location.get());
    return nullptr;
}

}  // namespace celltext
