// The thread's exception records: the pending exception (raised, not yet caught) and the
// exception being handled (what sys.exc_info() reports).
#pragma once

#include "celltext/core/interpreter/threads.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext::interpreter {

// An exception taken up from a record, its parts owned; all empty for none.
struct exception_parts {
    owned_ref type, value, traceback;
};

// PyErr_Fetch for the given thread: its pending exception, taken up.
inline exception_parts take_pending(thread_state* ts) noexcept {
#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
    exception_parts parts{owned_ref::steal(ts->curexc_type), owned_ref::steal(ts->curexc_value),
                          owned_ref::steal(ts->curexc_traceback)};
    ts->curexc_type = ts->curexc_value = ts->curexc_traceback = nullptr;
    return parts;
#endif
}
// PyErr_Restore for the given thread: `parts` become its pending exception; one that was
// pending is dropped.
inline void restore_pending(thread_state* ts, exception_parts&& parts) noexcept {
#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
    exception_parts dropped{owned_ref::steal(ts->curexc_type),
                            owned_ref::steal(ts->curexc_value),
                            owned_ref::steal(ts->curexc_traceback)};
    ts->curexc_type = parts.type.release();
    ts->curexc_value = parts.value.release();
    ts->curexc_traceback = parts.traceback.release();
#endif
}
// The class and the traceback of the pending exception (borrowed; null for none).
inline borrowed_ref pending_type(thread_state* ts) noexcept {
#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
    return ts->curexc_type;
#endif
}
inline borrowed_ref pending_traceback(thread_state* ts) noexcept {
#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
    return ts->curexc_traceback;
#endif
}
// Makes `parts` what an `except` clause sees: the value an instance of its class, and
// its __traceback__ the traceback, as the interpreter does before running a handler.
inline void normalize(exception_parts& parts) noexcept {
    PyObject* type = parts.type.release();
    PyObject* value = parts.value.release();
    PyObject* traceback = parts.traceback.release();
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) PyException_SetTraceback(value, traceback ? traceback : Py_None);
    parts = {owned_ref::steal(type), owned_ref::steal(value), owned_ref::steal(traceback)};
}

// Chains `failure`, a pending exception set aside, to the exception now pending as its
// context, and makes `failure` pending again (_PyErr_ChainExceptions).
inline void chain_to_pending(exception_parts&& failure) noexcept {
    _PyErr_ChainExceptions(failure.type.release(), failure.value.release(),
                           failure.traceback.release());
}

// The thread's record of the exception being handled: puts `parts` there and gives back
// what it held.
inline void exchange_handled_exception(thread_state* ts, exception_parts& parts) noexcept {
#if CELLTEXT_HANDLED_EXCEPTION_TRIPLE
    _PyErr_StackItem* record = ts->exc_info;
    PyObject* held[] = {record->exc_type, record->exc_value, record->exc_traceback};
    record->exc_type = parts.type.release();
    record->exc_value = parts.value.release();
    record->exc_traceback = parts.traceback.release();
    parts = {owned_ref::steal(held[0]), owned_ref::steal(held[1]), owned_ref::steal(held[2])};
#endif
}

}  // namespace celltext::interpreter
