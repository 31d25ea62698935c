// Calls with a few positional arguments, through the interpreter's fast-call protocol.
#pragma once

#include <initializer_list>

#include "celltext/core/interpreter.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext {

constexpr size_t MAX_CALL_ARGUMENTS = 4;

// callable(*arguments): a new reference, or null with the exception set.
inline PyObject* call(PyObject* callable, std::initializer_list<PyObject*> arguments) noexcept {
    // One free slot in front lets the callee prepend a bound `self` without copying.
    PyObject* args[1 + MAX_CALL_ARGUMENTS] = {};
    size_t n = 0;
    for (PyObject* a : arguments) {
        if (n == MAX_CALL_ARGUMENTS) break;
        args[1 + n++] = a;
    }
    return interpreter::vectorcall(callable, args + 1,
                                   n | interpreter::VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// object.name(), object.name(argument): new references, or null with the exception set.
// The interpreter looks a plain method up without making a bound method first.
inline PyObject* call_method(PyObject* object, PyObject* name) noexcept {
    return PyObject_CallMethodObjArgs(object, name, nullptr);
}
inline PyObject* call_method(PyObject* object, PyObject* name, PyObject* argument) noexcept {
    return PyObject_CallMethodObjArgs(object, name, argument, nullptr);
}

}  // namespace celltext
