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
    return interpreter::vectorcall(callable, args + 1, n | interpreter::VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}

// object.name(), object.name(argument): new references, or null with the exception set.
// A plain method is called with the object as its first argument, without the bound
// method object that reading the attribute would make.
inline PyObject* call_method(PyObject* object, PyObject* name,
                             PyObject* argument = nullptr) noexcept {
    PyObject* found = nullptr;
    const int unbound = interpreter::get_method(object, name, &found);
    owned_ref method = owned_ref::steal(found);
    if (!method) return nullptr;
    PyObject* args[3] = {nullptr, object, argument};
    const size_t given = argument != nullptr ? 1 : 0;
    if (unbound) return interpreter::vectorcall(method.get(), args + 1, given + 1, nullptr);
    return interpreter::vectorcall(method.get(), args + 2,
                                   given | interpreter::VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace celltext
