// The interpreter's fast-call protocol and its method lookup.
#pragma once

#include "celltext/core/interpreter/compat.hpp"
#include "celltext/core/owned_ref.hpp"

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

}  // namespace celltext::interpreter
