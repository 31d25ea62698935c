// Frames of the extension's own code objects: made, put on the thread's frame stack while
// the native code they stand for runs, and taken off again.
#pragma once

#include <frameobject.h>

#include "celltext/core/interpreter/threads.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext::interpreter {

using frame_object = PyFrameObject;

inline frame_object* as_frame(borrowed_ref frame) noexcept {
    return reinterpret_cast<frame_object*>(frame.get());
}

// A new frame for `code`, linked to the thread's current frame as its caller. `locals`
// may be null for a function frame. Empty with the exception set on failure.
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
// these frames do not have.
inline void push_frame(thread_state* ts, frame_object* f) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
#if CELLTEXT_FRAME_EXECUTING_FLAG
    f->f_stacktop = nullptr;
    f->f_executing = 1;
#else
    f->f_state = FRAME_EXECUTING;
#endif
    ts->frame = f;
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
    f->f_lasti = instruction_offset(index);
#if CELLTEXT_LINE_TABLE_LNOTAB
    f->f_lineno = line;
#else
    (void)line;
    f->f_lineno = 0;  // the table's line, which is `line`
#endif
}
// The line that a traceback entry made now reports for the frame, given the line that
// its code's table gives for its last instruction. On 3.8 and 3.9, as PyFrame_GetLineNumber
// decides: a frame with a trace function set reports its own f_lineno, which a debugger
// keeps. On 3.10 the frame's own field counts only after a debugger's jump, which these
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
#else
    return f->f_lasti * static_cast<int>(sizeof(_Py_CODEUNIT));
#endif
}

inline borrowed_ref frame_globals(frame_object* f) noexcept { return f->f_globals; }
inline borrowed_ref frame_builtins(frame_object* f) noexcept { return f->f_builtins; }
inline void replace_frame_builtins(frame_object* f, borrowed_ref builtins) noexcept {
    replace_slot(f->f_builtins, builtins);
}
// A function frame gets its locals mapping on first use (reading f_locals makes one).
inline borrowed_ref frame_locals(frame_object* f) noexcept { return f->f_locals; }
inline void set_frame_locals(frame_object* f, borrowed_ref locals) noexcept {
    replace_slot(f->f_locals, locals);
}

}  // namespace celltext::interpreter
