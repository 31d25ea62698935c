#include "celltext/core/caught_exception.hpp"

namespace celltext {

void caught_exception::catch_pending() noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) PyException_SetTraceback(value, traceback ? traceback : Py_None);
    type_ = owned_ref::steal(type);
    value_ = owned_ref::steal(value);
    traceback_ = owned_ref::steal(traceback);
}

void caught_exception::begin_handling() noexcept {
    if (handling_) return;
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);
    saved_type_ = owned_ref::steal(type);
    saved_value_ = owned_ref::steal(value);
    saved_traceback_ = owned_ref::steal(traceback);
    owned_ref t = type_, v = value_, tb = traceback_;
    PyErr_SetExcInfo(t.release(), v.release(), tb.release());
    handling_ = true;
}

void caught_exception::end_handling() noexcept {
    if (!handling_) return;
    handling_ = false;
    PyErr_SetExcInfo(saved_type_.release(), saved_value_.release(), saved_traceback_.release());
}

void caught_exception::reraise() noexcept {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

void caught_exception::drop() noexcept {
    type_.reset();
    value_.reset();
    traceback_.reset();
}

}  // namespace celltext
