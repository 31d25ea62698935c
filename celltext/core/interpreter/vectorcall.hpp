// The interpreter's fast-call protocol and its method lookup.
#pragma once

#include "celltext/core/interpreter/compat.hpp"
#include "celltext/core/owned_ref.hpp"

#include <utility>

// Exported by the interpreter, though not declared in its public headers.
extern "C" int _PyObject_GetMethod(PyObject* object, PyObject* name, PyObject** method);

namespace celltext::interpreter {

#if CELLTEXT_PROVISIONAL_VECTORCALL
constexpr unsigned long TPFLAGS_HAVE_VECTORCALL = _Py_TPFLAGS_HAVE_VECTORCALL;
#else
constexpr unsigned long TPFLAGS_HAVE_VECTORCALL = Py_TPFLAGS_HAVE_VECTORCALL;
#endif
constexpr size_t VECTORCALL_ARGUMENTS_OFFSET = PY_VECTORCALL_ARGUMENTS_OFFSET;
inline Py_ssize_t vectorcall_nargs(size_t nargsf) noexcept { return PyVectorcall_NARGS(nargsf); }
// callable(*args[:nargs], **dict(zip(kwnames, args[nargs:]))): a new reference, or null
// with the exception set.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
#if CELLTEXT_PROVISIONAL_VECTORCALL
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#endif
}
// The attribute lookup behind the LOAD_METHOD instruction: for a plain method it gives
// the function itself and returns 1, so that the call needs no bound-method object;
// otherwise it gives the attribute's value (new references; null with the exception set).
inline int get_method(PyObject* object, PyObject* name, PyObject** method) noexcept {
    return ::_PyObject_GetMethod(object, name, method);
}

// The parameter name that the interpreter suggests for an unexpected keyword (3.13 adds
// ". Did you mean '...'?" to a Python function's error), or empty when it suggests none.
// Never fails: a failure to find one is no suggestion.
inline owned_ref keyword_suggestion(borrowed_ref parameter_names, borrowed_ref keyword) noexcept {
#if CELLTEXT_KEYWORD_SUGGESTIONS
    static process_ref suggest;  // _suggestions._generate_suggestions, kept once found
    if (!suggest) {
        owned_ref module = owned_ref::steal(PyImport_ImportModule("_suggestions"));
        owned_ref function = module ? owned_ref::steal(PyObject_GetAttrString(
                                          module.get(), "_generate_suggestions"))
                                    : owned_ref();
        if (!function) {
            PyErr_Clear();
            return {};
        }
        suggest.keep(std::move(function));
    }
    if (!PyUnicode_Check(keyword.get())) return {};
    owned_ref candidates = owned_ref::steal(PySequence_List(parameter_names.get()));
    owned_ref found = candidates ? owned_ref::steal(PyObject_CallFunctionObjArgs(
                                       suggest.get(), candidates.get(), keyword.get(), nullptr))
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
