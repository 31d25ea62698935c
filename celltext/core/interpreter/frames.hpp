// Frames of the extension's own code objects: made, put on the thread's frame stack while
// the native code they stand for runs, and taken off again.
#pragma once

#include <frameobject.h>

#include <utility>

#include "celltext/core/interpreter/exceptions.hpp"
#include "celltext/core/interpreter/threads.hpp"
#include "celltext/core/owned_ref.hpp"

#if !CELLTEXT_FRAME_OBJECT_STACK
// From 3.11 a frame object's fields and its interpreter frame record are internal
// (runtime_internals.c).
extern "C" {
void celltext_link_frame(PyThreadState* ts, PyFrameObject* f);
PyFrameObject* celltext_unlink_frame(PyThreadState* ts, PyFrameObject* f, PyFrameObject* back);
void celltext_set_frame_instruction(PyFrameObject* f, int index);
int celltext_frame_last_instruction_bytes(PyFrameObject* f);
void celltext_bind_frame_local(PyFrameObject* f, int k, PyObject* value);
PyObject* celltext_frame_globals(PyFrameObject* f);
PyObject* celltext_frame_builtins(PyFrameObject* f);
void celltext_replace_frame_builtins(PyFrameObject* f, PyObject* builtins);
}
#endif

namespace celltext::interpreter {

using frame_object = PyFrameObject;

inline frame_object* as_frame(borrowed_ref frame) noexcept {
    return reinterpret_cast<frame_object*>(frame.get());
}

// A new frame for `code`. To 3.10 it is linked to the thread's current frame as its caller
// at once; from 3.11 the chain gives it its caller while it is pushed. `locals` may be null
// for a function frame. Empty with the exception set on failure.
inline owned_ref new_frame(thread_state* ts, borrowed_ref code, borrowed_ref globals,
                           borrowed_ref locals) noexcept {
    return owned_ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        ts, reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), locals.get())));
}

// Makes the frame the thread's current one, marked as executing: code called now sees it
// as its caller (sys._getframe(1), warnings, tracebacks). On 3.8 and 3.9 a running frame
// has no value stack top, as the eval loop leaves a Python frame while it runs: a
// debugger's jump (setting f_lineno from a trace function) is then refused, as for a
// Python frame in the middle of a call, instead of being worked out from bytecode that
// these frames do not have. From 3.11 the frame's record goes on the thread's chain, owned
// by the thread as a running frame's is; the interpreter then refuses a jump unless it is
// asked from inside a 'line' trace event (of a callee), and one made then only moves the
// reported line until the next step sets it.
inline void push_frame(thread_state* ts, frame_object* f) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
#if CELLTEXT_FRAME_EXECUTING_FLAG
    f->f_stacktop = nullptr;
    f->f_executing = 1;
#else
    f->f_state = FRAME_EXECUTING;
#endif
    ts->frame = f;
#else
    celltext_link_frame(ts, f);
#endif
}
inline void pop_frame(thread_state* ts, frame_object* f) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
#if CELLTEXT_FRAME_EXECUTING_FLAG
    f->f_executing = 0;
#else
    f->f_state = FRAME_RETURNED;
#endif
    ts->frame = f->f_back;
#else
    // A frame that outlives the call (a traceback's, one saved from sys._getframe()) keeps
    // its caller as f_back, as the interpreter's own frames do when they return: found
    // through the chain now, since nothing leads back to it once the frame is off it.
    // The caller's frame object may have to be made, which must not cost the pending
    // exception; should that fail, f_back stays empty.
    owned_ref back;
    if (Py_REFCNT(f) > 1) {
        keeping_pending(ts, [&back, f] {
            back = owned_ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
            return back ? 0 : -1;
        });
    }
    owned_ref held = owned_ref::steal(reinterpret_cast<PyObject*>(
        celltext_unlink_frame(ts, f, reinterpret_cast<PyFrameObject*>(back.release()))));
#endif
}

// The instruction at position `index` of a line table (see line_table.hpp), as a frame's
// f_lasti counts it.
inline int instruction_offset(int index) noexcept {
#if CELLTEXT_LINE_TABLE_LNOTAB
    return 2 * index;  // bytes; one two-byte instruction for each line
#else
    return index;  // code units
#endif
}

// Makes the frame report `line`, which stands at position `index` of its code's line
// table. The frame reports the line that the table gives for its last instruction,
// unless its own line field counts (a trace function set on it, as debuggers set on every
// frame of the stack, on 3.8 and 3.9; any non-zero value from 3.10).
inline void set_frame_line(frame_object* f, int index, int line) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
    f->f_lasti = instruction_offset(index);
#if CELLTEXT_LINE_TABLE_LNOTAB
    f->f_lineno = line;
#else
    (void)line;
    f->f_lineno = 0;  // the table's line, which is `line`
#endif
#else
    (void)line;
    celltext_set_frame_instruction(f, index);  // the table's line, which is `line`
#endif
}
// The line that a traceback entry made now reports for the frame, given the line that
// its code's table gives for its last instruction. On 3.8 and 3.9, as PyFrame_GetLineNumber
// decides: a frame with a trace function set reports its own f_lineno, which a debugger
// keeps. From 3.10 the frame's own field counts only after a debugger's jump, which these
// frames cannot make: the step's line is reported.
inline int frame_reported_line(frame_object* f, int table_line) noexcept {
#if CELLTEXT_LINE_TABLE_LNOTAB
    return f->f_trace != nullptr ? f->f_lineno : table_line;
#else
    (void)f;
    return table_line;
#endif
}
// The byte offset of the frame's last instruction, as a traceback entry records it.
inline int frame_last_instruction_bytes(frame_object* f) noexcept {
#if CELLTEXT_LINE_TABLE_LNOTAB
    return f->f_lasti;
#elif CELLTEXT_FRAME_OBJECT_STACK
    return f->f_lasti * static_cast<int>(sizeof(_Py_CODEUNIT));
#else
    return celltext_frame_last_instruction_bytes(f);
#endif
}

inline borrowed_ref frame_globals(frame_object* f) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
    return f->f_globals;
#else
    return celltext_frame_globals(f);
#endif
}
inline borrowed_ref frame_builtins(frame_object* f) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
    return f->f_builtins;
#else
    return celltext_frame_builtins(f);
#endif
}
inline void replace_frame_builtins(frame_object* f, borrowed_ref builtins) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
    replace_slot(f->f_builtins, builtins);
#else
    celltext_replace_frame_builtins(f, builtins.get());
#endif
}

// Binds the variable at position `k` of the frame's code's variable names (a function
// frame's) in its fast-local slot, as the interpreter binds a Python function's: f_locals
// is made from the slots on request and shows exactly the bound names, and frame.clear()
// empties them. The value it held before is released now. 0, or -1 with the exception
// set.
inline int bind_local(frame_object* f, int k, borrowed_ref value) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
    replace_slot(f->f_localsplus[k], value);
#else
    celltext_bind_frame_local(f, k, value.get());
#endif
    return 0;
}

}  // namespace celltext::interpreter
