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

// A method read off an object as the interpreter's LOAD_METHOD reads it, to be called
// once the call's arguments have been evaluated. A plain method is called with the object
// as its first argument, without the bound method object that reading the attribute would
// make.
class loaded_method {
  public:
    // 0, or -1 with the exception set.
    int load(PyObject* object, PyObject* name) noexcept {
        PyObject* found = nullptr;
        unbound_ = interpreter::get_method(object, name, &found) != 0;
        function_ = owned_ref::steal(found);
        self_ = object;
        return function_ ? 0 : -1;
    }

    // The method with `arguments`, the last of which are passed by the names in the tuple
    // `keywords` (or none): a new reference, or null with the exception set.
    PyObject* call(std::initializer_list<PyObject*> arguments,
                   PyObject* keywords = nullptr) noexcept {
        PyObject* args[2 + MAX_CALL_ARGUMENTS] = {nullptr, self_};
        size_t n = 0;
        for (PyObject* a : arguments) {
            if (n == MAX_CALL_ARGUMENTS) break;
            args[2 + n++] = a;
        }
        const size_t named = keywords != nullptr ? PyTuple_GET_SIZE(keywords) : 0;
        if (unbound_)
            return interpreter::vectorcall(function_.get(), args + 1, n + 1 - named, keywords);
        return interpreter::vectorcall(function_.get(), args + 2,
                                       (n - named) | interpreter::VECTORCALL_ARGUMENTS_OFFSET,
                                       keywords);
    }

  private:
    owned_ref function_;
    PyObject* self_ = nullptr;
    bool unbound_ = false;
};

// object.name(), object.name(argument): new references, or null with the exception set.
inline PyObject* call_method(PyObject* object, PyObject* name,
                             PyObject* argument = nullptr) noexcept {
    loaded_method method;
    if (method.load(object, name) < 0) return nullptr;
    if (argument == nullptr) return method.call({});
    return method.call({argument});
}

}  // namespace celltext
