// Functions whose bodies are native code but which look and bind their arguments like
// Python functions: name, qualified name, docstring, code object, globals, annotations,
// attribute dictionary, and the interpreter's own argument errors.
#pragma once

#include <Python.h>

namespace celltext {

// The parameters are the code object's first co_argcount variable names, all required
// and positional-or-keyword.
constexpr Py_ssize_t MAX_NATIVE_PARAMETERS = 4;

// Runs the function with its bound arguments (co_argcount of them, borrowed). Returns a
// new reference, or null with an exception set.
using native_body = PyObject* (*)(PyObject* function, PyObject* const* arguments) noexcept;

// A new function for `code` in the module whose dictionary is `globals`. `annotations`
// is copied now when given; otherwise an empty dictionary is made at first access.
// Null with an exception set on failure.
PyObject* new_native_function(PyObject* code, PyObject* globals, PyObject* doc,
                              PyObject* annotations, native_body body) noexcept;

// The dictionary of globals and the code object that a native function was made with
// (borrowed).
PyObject* native_function_globals(PyObject* function) noexcept;
PyObject* native_function_code(PyObject* function) noexcept;

}  // namespace celltext
