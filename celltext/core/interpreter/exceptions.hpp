// The thread's exception records: the pending exception (raised, not yet caught) and the
// exception being handled (what sys.exc_info() reports).
#pragma once

#include <utility>

#include "celltext/core/interned.hpp"
#include "celltext/core/interpreter/threads.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext::interpreter {

#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
// An exception taken up from a record, its parts owned; all empty for none.
struct exception_parts {
    owned_ref type, value, traceback;
};
#else
// An exception taken up from a record, owned; empty for none. From 3.12 a pending
// exception is one object, normalised, its traceback its __traceback__.
struct exception_parts {
    owned_ref value;
};
#endif

// The class of an exception taken up (borrowed; null for none).
inline borrowed_ref exception_type(const exception_parts& parts) noexcept {
#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
    return parts.type;
#else
    return parts.value ? reinterpret_cast<PyObject*>(Py_TYPE(parts.value.get())) : nullptr;
#endif
}

#if !CELLTEXT_PENDING_EXCEPTION_TRIPLE
// The traceback of an exception taken up (borrowed; null for none).
inline borrowed_ref pending_traceback_of(const exception_parts& parts) noexcept {
    return parts.value ? reinterpret_cast<PyBaseExceptionObject*>(parts.value.get())->traceback
                       : nullptr;
}
#endif

// PyErr_Fetch for the given thread: its pending exception, taken up.
inline exception_parts take_pending(thread_state* ts) noexcept {
#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
    exception_parts parts{owned_ref::steal(ts->curexc_type), owned_ref::steal(ts->curexc_value),
                          owned_ref::steal(ts->curexc_traceback)};
    ts->curexc_type = ts->curexc_value = ts->curexc_traceback = nullptr;
    return parts;
#else
    exception_parts parts{owned_ref::steal(ts->current_exception)};
    ts->current_exception = nullptr;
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
#else
    owned_ref dropped = owned_ref::steal(ts->current_exception);
    ts->current_exception = parts.value.release();
#endif
}
// Runs `step` (0, or -1 with an exception set) with the thread's pending exception set
// aside, so that it stays the exception whatever the step does; the step's own failure
// is dropped.
template <class Step>
void keeping_pending(thread_state* ts, Step step) noexcept {
    exception_parts pending = take_pending(ts);
    if (step() < 0) PyErr_Clear();
    restore_pending(ts, std::move(pending));
}
// The exception of an exception taken up (borrowed; null for none).
inline borrowed_ref exception_value(const exception_parts& parts) noexcept {
    return parts.value;
}
// The exception that the thread is handling now, what sys.exc_info()[1] reports
// (borrowed; null or None for none).
inline borrowed_ref handled_exception(thread_state* ts) noexcept {
    return ts->exc_info->exc_value;
}

// The names that add_note() uses, interned once: a name made afresh for each call would be
// kept by the interpreter's attribute cache, which holds on to the names it was asked for.
#if CELLTEXT_EXCEPTION_ADD_NOTE
inline interned s_add_note("add_note");
#else
inline interned s_notes("__notes__");
#endif

// Adds the str `note` to the exception's notes: BaseException.add_note where the
// interpreter has it, else the same list, __notes__, kept as an attribute of the exception.
// 0, or -1 with the exception set.
inline int add_note(borrowed_ref exception, borrowed_ref note) noexcept {
#if CELLTEXT_EXCEPTION_ADD_NOTE
    return owned_ref::steal(PyObject_CallMethodOneArg(exception.get(), s_add_note.get(), note.get()))
               ? 0
               : -1;
#else
    owned_ref notes = owned_ref::steal(PyObject_GetAttr(exception.get(), s_notes.get()));
    if (!notes) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        notes = owned_ref::steal(PyList_New(0));
        if (!notes || PyObject_SetAttr(exception.get(), s_notes.get(), notes.get()) < 0) return -1;
    } else if (!PyList_Check(notes.get())) {
        PyErr_SetString(PyExc_TypeError, "Cannot add note: __notes__ is not a list");
        return -1;
    }
    return PyList_Append(notes.get(), note.get());
#endif
}

// The class and the traceback of the pending exception (borrowed; null for none).
inline borrowed_ref pending_type(thread_state* ts) noexcept {
#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
    return ts->curexc_type;
#else
    PyObject* pending = ts->current_exception;
    return pending ? reinterpret_cast<PyObject*>(Py_TYPE(pending)) : nullptr;
#endif
}
inline borrowed_ref pending_traceback(thread_state* ts) noexcept {
#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
    return ts->curexc_traceback;
#else
    PyObject* pending = ts->current_exception;
    return pending ? reinterpret_cast<PyBaseExceptionObject*>(pending)->traceback : nullptr;
#endif
}
// Makes `parts` what an `except` clause sees: the value an instance of its class, and
// its __traceback__ the traceback, as the interpreter does before running a handler. From
// 3.12 a pending exception is always so.
inline void normalize(exception_parts& parts) noexcept {
#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
    PyObject* type = parts.type.release();
    PyObject* value = parts.value.release();
    PyObject* traceback = parts.traceback.release();
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) PyException_SetTraceback(value, traceback ? traceback : Py_None);
    parts = {owned_ref::steal(type), owned_ref::steal(value), owned_ref::steal(traceback)};
#else
    (void)parts;
#endif
}

// Chains `failure`, a pending exception set aside, to the exception now pending as its
// context, and makes `failure` pending again (_PyErr_ChainExceptions).
inline void chain_to_pending(exception_parts&& failure) noexcept {
#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
    _PyErr_ChainExceptions(failure.type.release(), failure.value.release(),
                           failure.traceback.release());
#else
    _PyErr_ChainExceptions1(failure.value.release());
#endif
}

// The thread's record of the exception being handled: puts `parts` there and gives back
// what it held. From 3.11 the record is the exception alone (an `except` clause's
// exception is normalised, so its class and traceback are its own); on 3.11, where
// pending exceptions are still triples, they are read back from it.
inline void exchange_handled_exception(thread_state* ts, exception_parts& parts) noexcept {
    _PyErr_StackItem* record = ts->exc_info;
#if CELLTEXT_HANDLED_EXCEPTION_TRIPLE
    PyObject* held[] = {record->exc_type, record->exc_value, record->exc_traceback};
    record->exc_type = parts.type.release();
    record->exc_value = parts.value.release();
    record->exc_traceback = parts.traceback.release();
    parts = {owned_ref::steal(held[0]), owned_ref::steal(held[1]), owned_ref::steal(held[2])};
#elif CELLTEXT_PENDING_EXCEPTION_TRIPLE
    owned_ref held = owned_ref::steal(record->exc_value);
    record->exc_value = parts.value.release();
    parts = {};
    if (held && held.get() != Py_None) {
        parts.type = owned_ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(held.get())));
        parts.traceback = owned_ref::steal(PyException_GetTraceback(held.get()));
    }
    parts.value = std::move(held);
#else
    PyObject* held = record->exc_value;
    record->exc_value = parts.value.release();
    parts.value = owned_ref::steal(held);
#endif
}

}  // namespace celltext::interpreter
