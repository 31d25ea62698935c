// What a Python function offers by release, beyond what every supported release has.
#pragma once

#include "celltext/core/interpreter/compat.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext::interpreter {

// Functions have __annotate__ (3.14 on).
constexpr bool FUNCTIONS_HAVE_ANNOTATE = CELLTEXT_FUNCTION_ANNOTATE;

// The TypeError for an __annotate__ that gave `result`, not a dict, in the release's words.
inline void refuse_annotate_result(borrowed_ref result) noexcept {
#if CELLTEXT_ANNOTATE_MUST_RETURN_WORDING
    PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %.100s",
                 Py_TYPE(result.get())->tp_name);
#else
    PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                 Py_TYPE(result.get())->tp_name);
#endif
}

}  // namespace celltext::interpreter
