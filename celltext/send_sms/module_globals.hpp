// Module-level name lookups and imports, done the way Python module code does them.
#pragma once

#include <Python.h>

#include "celltext/core/interned.hpp"
#include "celltext/core/running_frame.hpp"

namespace celltext {

// The value of global `name`: the module's dictionary first, then the builtins.
// A new reference, or null with NameError "name '...' is not defined".
PyObject* load_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept;
// The same, for the globals and builtins of the frame that reads it.
inline PyObject* load_global(const running_frame& frame, const interned& name) noexcept {
    return load_global(frame.globals(), frame.builtins(), name.get());
}

// builtins["__import__"](name, globals, None, fromlist, 0), looked up at each call.
// `fromlist` may be null for a plain import. A new reference, or null with an exception.
PyObject* import_module(PyObject* builtins, PyObject* name, PyObject* globals,
                        PyObject* fromlist) noexcept;

// `from module import name`: the attribute, or ImportError
// "cannot import name 'name' from 'module' (file)". A new reference, or null.
PyObject* import_from(PyObject* module, PyObject* name) noexcept;

}  // namespace celltext
