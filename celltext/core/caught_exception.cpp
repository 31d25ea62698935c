#include "celltext/core/caught_exception.hpp"

#include <utility>

#include "celltext/core/interpreter.hpp"

namespace celltext {

void caught_exception::catch_pending() noexcept {
    PyObject *type, *value, *traceback;
    interpreter::take_pending(thread_, &type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) PyException_SetTraceback(value, traceback ? traceback : Py_None);
    type_ = owned_ref::steal(type);
    value_ = owned_ref::steal(value);
    traceback_ = owned_ref::steal(traceback);
    type_seen_ = type;
}

void caught_exception::begin_handling() noexcept {
    if (handling_) return;
    handling_ = true;
    saved_type_ = std::move(type_);
    saved_value_ = std::move(value_);
    saved_traceback_ = std::move(traceback_);
    interpreter::exchange_handled_exception(thread_, saved_type_, saved_value_, saved_traceback_);
}

void caught_exception::end_handling() noexcept {
    if (!handling_) return;
    handling_ = false;
    interpreter::exchange_handled_exception(thread_, saved_type_, saved_value_, saved_traceback_);
    type_ = std::move(saved_type_);
    value_ = std::move(saved_value_);
    traceback_ = std::move(saved_traceback_);
}

void caught_exception::reraise() noexcept {
    end_handling();
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

void caught_exception::drop() noexcept {
    end_handling();
    type_.reset();
    value_.reset();
    traceback_.reset();
}

}  // namespace celltext
