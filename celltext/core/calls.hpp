// Calls through the interpreter's fast-call protocol, with the number of arguments fixed
// when compiling.
#pragma once

#include "celltext/core/interpreter/vectorcall.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext {

// callable(arguments...): a new reference, or empty with the exception set.
template <class... Arguments>
owned_ref call(borrowed_ref callable, const Arguments&... arguments) noexcept {
    // One free slot in front lets the callee prepend a bound `self` without copying.
    PyObject* args[] = {nullptr, borrowed_ref(arguments).get()...};
    return owned_ref::steal(interpreter::vectorcall(
        callable.get(), args + 1, sizeof...(Arguments) | interpreter::VECTORCALL_ARGUMENTS_OFFSET,
        nullptr));
}

// A method read off an object as the interpreter's LOAD_METHOD reads it, to be called
// once the call's arguments have been evaluated. A plain method is called with the object
// as its first argument, without the bound method object that reading the attribute would
// make.
class loaded_method {
  public:
    // 0, or -1 with the exception set.
    int load(borrowed_ref object, borrowed_ref name) noexcept {
        PyObject* found = nullptr;
        unbound_ = interpreter::get_method(object.get(), name.get(), &found) != 0;
        function_ = owned_ref::steal(found);
        self_ = object;
        return function_ ? 0 : -1;
    }

    // The method with positional `arguments`: a new reference, or empty with the
    // exception set.
    template <class... Arguments>
    owned_ref call(const Arguments&... arguments) noexcept {
        return call_with_keywords(borrowed_ref(), arguments...);
    }
    // The same, the last of the `arguments` passed by the names in the tuple `keywords`.
    template <class... Arguments>
    owned_ref call_with_keywords(borrowed_ref keywords, const Arguments&... arguments) noexcept {
        PyObject* args[] = {nullptr, self_.get(), borrowed_ref(arguments).get()...};
        constexpr size_t count = sizeof...(Arguments);
        const size_t named = keywords ? static_cast<size_t>(PyTuple_GET_SIZE(keywords.get())) : 0;
        if (unbound_)
            return owned_ref::steal(interpreter::vectorcall(function_.get(), args + 1,
                                                            count + 1 - named, keywords.get()));
        return owned_ref::steal(interpreter::vectorcall(
            function_.get(), args + 2,
            (count - named) | interpreter::VECTORCALL_ARGUMENTS_OFFSET, keywords.get()));
    }

  private:
    owned_ref function_;
    borrowed_ref self_;  // the caller keeps the object alive for the call
    bool unbound_ = false;
};

// object.name(arguments...): a new reference, or empty with the exception set.
template <class... Arguments>
owned_ref call_method(borrowed_ref object, borrowed_ref name, const Arguments&... arguments) noexcept {
    loaded_method method;
    if (method.load(object, name) < 0) return {};
    return method.call(arguments...);
}

// raise cls(argument), as a raise statement does with a class: the instance is made by
// calling the class, and what that raises is raised instead.
inline void raise_new(borrowed_ref cls, borrowed_ref argument) noexcept {
    owned_ref error = call(cls, argument);
    if (!error) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

}  // namespace celltext
