// Traceback entries for the extension's frames, made as the interpreter makes its own.
#pragma once

#include <utility>

#include "celltext/core/interpreter/exceptions.hpp"
#include "celltext/core/interpreter/frames.hpp"

namespace celltext::interpreter {

// The frame of a traceback entry (borrowed).
inline frame_object* traceback_frame(borrowed_ref entry) noexcept {
    return reinterpret_cast<PyTracebackObject*>(entry.get())->tb_frame;
}

// A traceback entry for `f` in front of `next`, at `table_line`: the line that the frame's
// code reports for its last instruction, unless the frame's own line field counts (as
// PyFrame_GetLineNumber decides). Empty with the exception set.
inline owned_ref new_traceback_entry(borrowed_ref next, frame_object* f, int table_line) noexcept {
    if (next && !PyTraceBack_Check(next.get())) {
        PyErr_BadInternalCall();  // as the interpreter's own entries refuse such a chain
        return {};
    }
    PyTracebackObject* entry = PyObject_GC_New(PyTracebackObject, &PyTraceBack_Type);
    if (entry == nullptr) return {};
    entry->tb_next = reinterpret_cast<PyTracebackObject*>(owned_ref::borrow(next).release());
    entry->tb_frame = reinterpret_cast<frame_object*>(
        owned_ref::borrow(reinterpret_cast<PyObject*>(f)).release());
    entry->tb_lasti = frame_last_instruction_bytes(f);
    entry->tb_lineno = frame_reported_line(f, table_line);
    PyObject_GC_Track(entry);
    return owned_ref::steal(reinterpret_cast<PyObject*>(entry));
}

// PyTraceBack_Here(f) without taking the pending exception up and setting it again: a new
// entry for `f` goes to the head of the pending traceback. Should that fail, the failure
// is chained to the pending exception, as there.
inline void push_traceback_entry(thread_state* ts, frame_object* f, int table_line) noexcept {
    // Taken up first, so that a failure to make the entry cannot replace it.
    exception_parts pending = take_pending(ts);
#if CELLTEXT_PENDING_EXCEPTION_TRIPLE
    owned_ref entry = new_traceback_entry(pending.traceback, f, table_line);
    if (!entry) {
        chain_to_pending(std::move(pending));
        return;
    }
    pending.traceback = std::move(entry);  // the entry holds its own reference to the rest
#else
    // From 3.12 the traceback is the exception's own.
    if (!pending.value) return;
    owned_ref entry = new_traceback_entry(pending_traceback_of(pending), f, table_line);
    if (!entry) {
        chain_to_pending(std::move(pending));
        return;
    }
    PyException_SetTraceback(pending.value.get(), entry.get());  // cannot fail: a traceback
#endif
    restore_pending(ts, std::move(pending));
}

}  // namespace celltext::interpreter
