// What the interpreter adds to a Python function's argument errors, by release.
#pragma once

#include <utility>

#include "celltext/core/builtins.hpp"
#include "celltext/core/interpreter/compat.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext::interpreter {

// The parameter name that the interpreter suggests for an unexpected keyword (3.13 adds
// ". Did you mean '...'?" to a Python function's error), or empty when it suggests none.
// Never fails: a failure to find one is no suggestion.
inline owned_ref keyword_suggestion(borrowed_ref parameter_names, borrowed_ref keyword) noexcept {
#if CELLTEXT_KEYWORD_SUGGESTIONS
    static process_ref suggestions_module, suggest;  // _suggestions._generate_suggestions
    borrowed_ref function = suggest.get_or_keep([] {
        borrowed_ref module = kept_module(suggestions_module, "_suggestions");
        return module ? owned_ref::steal(
                            PyObject_GetAttrString(module.get(), "_generate_suggestions"))
                      : owned_ref();
    });
    if (!function) {
        PyErr_Clear();
        return {};
    }
    if (!PyUnicode_Check(keyword.get())) return {};
    owned_ref candidates = owned_ref::steal(PySequence_List(parameter_names.get()));
    owned_ref found = candidates ? owned_ref::steal(PyObject_CallFunctionObjArgs(
                                       function.get(), candidates.get(), keyword.get(), nullptr))
                                 : owned_ref();
    if (!found) {
        PyErr_Clear();
        return {};
    }
    if (found.get() == Py_None) return {};
    return found;
#else
    (void)parameter_names;
    (void)keyword;
    return {};
#endif
}

}  // namespace celltext::interpreter
