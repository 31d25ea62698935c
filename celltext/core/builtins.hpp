// The interpreter's builtins module.
#pragma once

#include <Python.h>

namespace celltext {

// The dictionary of the `builtins` module (borrowed; the module is kept once found), or
// null with an exception set.
PyObject* builtins_dict() noexcept;

}  // namespace celltext
