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
// as its caller (sys._getframe(1), warnings, tracebacks). A running frame has no value
// stack top, as the eval loop leaves a Python frame while it runs: a debugger's jump
// (setting f_lineno from a trace function) is then refused with "can only jump from a
// 'line' trace event", as for a Python frame in the middle of a call, instead of being
// worked out from bytecode that these frames do not have.
inline void push_frame(thread_state* ts, frame_object* f) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
    f->f_stacktop = nullptr;
    ts->frame = f;
    f->f_executing = 1;
#endif
}
inline void pop_frame(thread_state* ts, frame_object* f) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
    f->f_executing = 0;
    ts->frame = f->f_back;
#endif
}

// The instruction at which a frame stands when it reports the line at position `index`
// of its code's line table (see line_table.hpp).
inline int instruction_offset(int index) noexcept {
#if CELLTEXT_LINE_TABLE_LNOTAB
    return 2 * index;  // byte offsets, one two-byte instruction for each line
#endif
}

// A frame reports the line that its code's line table gives for its last instruction,
// unless a trace function is set on it (debuggers set one on every frame of the stack),
// in which case it reports its own f_lineno; both are kept.
inline void set_frame_line(frame_object* f, int index, int line) noexcept {
    f->f_lasti = instruction_offset(index);
    f->f_lineno = line;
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
