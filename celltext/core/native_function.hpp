// Functions whose bodies are native code but which look and bind their arguments like
// Python functions: name, qualified name, docstring, code object, globals, annotations,
// attribute dictionary, the interpreter's own argument errors, recursion counting, and
// pickling by reference.
#pragma once

#include "celltext/core/owned_ref.hpp"

namespace celltext {

// The parameters are the code object's first co_argcount variable names, all required
// and positional-or-keyword.
constexpr Py_ssize_t MAX_NATIVE_PARAMETERS = 4;

// Runs the function with its bound arguments (co_argcount of them, borrowed). Returns a
// new reference, or empty with an exception set.
using native_body = owned_ref (*)(borrowed_ref function, PyObject* const* arguments) noexcept;

// A new function for `code` in the module whose dictionary is `globals`. `annotations`
// is copied now when given; otherwise an empty dictionary is made at first access.
// Empty with an exception set on failure.
owned_ref new_native_function(borrowed_ref code, borrowed_ref globals, borrowed_ref doc,
                              borrowed_ref annotations, native_body body) noexcept;

// The dictionary of globals and the code object that a native function was made with.
borrowed_ref native_function_globals(borrowed_ref function) noexcept;
borrowed_ref native_function_code(borrowed_ref function) noexcept;

}  // namespace celltext
