// Frames of the extension's own code objects: made, put on the thread's frame stack while
// the native code they stand for runs, and taken off again.
#pragma once

#include <frameobject.h>

#include <utility>

#include "celltext/core/interpreter/code_objects.hpp"
#include "celltext/core/interpreter/exceptions.hpp"
#include "celltext/core/interpreter/threads.hpp"
#include "celltext/core/owned_ref.hpp"

#if !CELLTEXT_FRAME_OBJECT_STACK
// From 3.11 a frame object's fields and its interpreter frame record are internal
// (runtime_internals.c).
extern "C" {
int celltext_link_frame(PyThreadState* ts, PyFrameObject* f);
PyFrameObject* celltext_unlink_frame(PyThreadState* ts, PyFrameObject* f, PyFrameObject* back);
void celltext_set_frame_instruction(PyFrameObject* f, int index);
int celltext_frame_last_instruction_bytes(PyFrameObject* f);
void celltext_bind_frame_local(PyFrameObject* f, int k, PyObject* value);
void celltext_frame_use_builtins(PyFrameObject* f, PyObject* builtins);
}
#endif
#if CELLTEXT_MONITORING_LOCAL_EVENTS
extern "C" {
// The sys.monitoring tools that have the event (a PY_MONITORING_EVENT_ number) switched
// on for the frame's code alone, as a bit mask.
unsigned celltext_frame_local_event_tools(PyFrameObject* f, int event);
}
#endif
#if CELLTEXT_MONITORING_EVENTS_FROM_EVAL_LOOP_ONLY
extern "C" {
// The sys.monitoring tools, other than the legacy trace and profile ones, that have the
// event (0 start, 1 return, 2 unwind) switched on for all code or for the frame's code,
// as a bit mask.
unsigned celltext_frame_event_tools(PyThreadState* ts, PyFrameObject* f, int which);
// The tool's registered callback for the event (borrowed; null for none).
PyObject* celltext_frame_event_callback(PyThreadState* ts, int which, int tool);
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

// Makes the frame the thread's current one, marked as executing, so that code called now
// sees it as its caller. It has no value stack to speak of: on 3.8 and 3.9 none at all, so
// that a debugger's jump is refused as for a Python frame in the middle of a call; from
// 3.11 its record is on the thread's chain, owned by the thread like a running frame's,
// and lives outside the frame object until it is taken off. 0, or -1 with the exception
// set.
inline int push_frame(thread_state* ts, frame_object* f) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
#if CELLTEXT_FRAME_EXECUTING_FLAG
    f->f_stacktop = nullptr;
    f->f_executing = 1;
#else
    f->f_state = FRAME_EXECUTING;
#endif
    ts->frame = f;
    return 0;
#else
    return celltext_link_frame(ts, f);
#endif
}
// Takes the frame off again; it must be the thread's current frame.
inline void pop_frame(thread_state* ts, frame_object* f) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
    CELLTEXT_ASSERT(ts->frame == f);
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

// The instruction of the line at position `index` of a line table (see line_table.hpp), as
// a frame's f_lasti counts it.
inline int instruction_offset(int index) noexcept {
#if CELLTEXT_LINE_TABLE_LNOTAB
    return 2 * line_instruction(index);  // bytes; every instruction takes two
#else
    return line_instruction(index);  // code units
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
    celltext_set_frame_instruction(f, line_instruction(index));  // the table's line, `line`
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

// What the eval loop makes of a Python frame whose 'call' or 'return' event a profiler or
// tool refuses by raising: the frame's own failure, at its first line or its return, which
// the profiler and tools then hear it unwind from (compat.hpp).
constexpr bool REFUSED_START_UNWINDS = CELLTEXT_REFUSED_START_UNWINDS;
constexpr bool REFUSED_RETURN_UNWINDS = CELLTEXT_REFUSED_RETURN_UNWINDS;

// Profile events for a frame of the extension's, as the eval loop gives them for a
// Python frame: 'call' once it is the thread's current frame, 'return' (the value
// returned, null when it fails) before it stops being so. Profilers then see the frame
// that their callees' f_back names, with its own code: `profile` checks that every
// frame it hears of was entered, and both profilers key their entries by the code.
#if CELLTEXT_MONITORING_EVENTS_API
// The tool id of sys.settrace's trace functions, which hear PY_START as a 'call' event:
// only the profiling tools hear these frames, as on the releases before.
constexpr int SYS_TRACE_TOOL = 7;  // checked against the interpreter in runtime_internals.c

enum class frame_event { start, returned, unwound };

// Fires the event to the tools (sys.monitoring's and sys.setprofile's) that listen for it
// now, for all code or for the frame's code alone (the scope's states know only the
// former). 0, or -1 with a tool's exception set.
inline int fire_frame_event(frame_object* f, frame_event event, borrowed_ref result) noexcept {
    static const uint8_t events[] = {PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RETURN,
                                     PY_MONITORING_EVENT_PY_UNWIND};
    PyMonitoringState states[3] = {};
    uint64_t version = 0;  // never the current one once any tool was set: states are filled
    if (PyMonitoring_EnterScope(states, &version, events, 3) < 0) return -1;
    PyMonitoringState& state = states[static_cast<int>(event)];
    state.active |=
        static_cast<uint8_t>(celltext_frame_local_event_tools(f, events[static_cast<int>(event)]));
    state.active &= static_cast<uint8_t>(~(1u << SYS_TRACE_TOOL));
    int fired = 0;
    if (state.active != 0) {
        PyObject* code = reinterpret_cast<PyObject*>(PyFrame_GetCode(f));
        owned_ref held = owned_ref::steal(code);
        const int32_t offset = frame_last_instruction_bytes(f);
        switch (event) {
            case frame_event::start:
                fired = PyMonitoring_FirePyStartEvent(&state, code, offset);
                break;
            case frame_event::returned:
                fired = PyMonitoring_FirePyReturnEvent(&state, code, offset, result.get());
                break;
            case frame_event::unwound:
                fired = PyMonitoring_FirePyUnwindEvent(&state, code, offset);
                break;
        }
    }
    if (PyMonitoring_ExitScope() < 0) return -1;
    return fired;
}

inline int profile_frame_start(thread_state*, frame_object* f) noexcept {
    return fire_frame_event(f, frame_event::start, nullptr);
}
inline int profile_frame_return(thread_state*, frame_object* f, borrowed_ref result) noexcept {
    return fire_frame_event(f, result ? frame_event::returned : frame_event::unwound, result);
}
#else
// Calls the thread's profile function as the eval loop does: not from inside a trace or
// profile function, and with tracing paused while it runs. 0, or -1 with its exception.
inline int call_profile_function(thread_state* ts, frame_object* f, int what,
                                 PyObject* arg) noexcept {
    if (ts->c_profilefunc == nullptr || ts->tracing) return 0;
    // sys.setprofile() from inside the function must not free the object it runs with.
    owned_ref profiler = owned_ref::borrow(ts->c_profileobj);
#if CELLTEXT_TRACING_PAUSE_API
    PyThreadState_EnterTracing(ts);
#else
    ++ts->tracing;
#if CELLTEXT_USE_TRACING_IN_CFRAME
    ts->cframe->use_tracing = 0;
#else
    ts->use_tracing = 0;
#endif
#endif
    const int result = ts->c_profilefunc(profiler.get(), f, what, arg);
#if CELLTEXT_TRACING_PAUSE_API
    PyThreadState_LeaveTracing(ts);
#else
    const int tracing = ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr;
#if CELLTEXT_USE_TRACING_IN_CFRAME
    ts->cframe->use_tracing = tracing;
#else
    ts->use_tracing = tracing;
#endif
    --ts->tracing;
#endif
    return result < 0 ? -1 : 0;
}

#if CELLTEXT_MONITORING_EVENTS_FROM_EVAL_LOOP_ONLY
enum frame_event_kind { frame_started = 0, frame_returned = 1, frame_unwound = 2 };

// Calls the callbacks of the sys.monitoring tools that listen for the frame event, with
// the arguments that the eval loop gives for a Python frame: the code, the instruction's
// byte offset and, after a start, `arg` (the value returned, or the exception). In the
// eval loop's order (the highest tool first, sys.setprofile's already heard), with
// tracing paused, stopping at the first that fails; sys.monitoring.DISABLE has nothing to
// switch off in a frame that no instruction runs in. 0, or -1 with the callback's
// exception set.
inline int call_monitoring_tools(thread_state* ts, frame_object* f, frame_event_kind event,
                                 PyObject* arg) noexcept {
    const unsigned tools = celltext_frame_event_tools(ts, f, event);
    if (tools == 0 || ts->tracing) return 0;
    owned_ref code = owned_ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
    owned_ref offset = owned_ref::steal(PyLong_FromLong(frame_last_instruction_bytes(f)));
    if (!offset) return -1;
    PyObject* args[] = {code.get(), offset.get(), arg};
    const size_t nargs = event == frame_started ? 2 : 3;
    for (int tool = 7; tool >= 0; --tool) {
        if ((tools & (1u << tool)) == 0) continue;
        // Registering another callback from inside this one must not free it meanwhile.
        owned_ref callback = owned_ref::borrow(celltext_frame_event_callback(ts, event, tool));
        if (!callback) continue;
        PyThreadState_EnterTracing(ts);
        owned_ref result =
            owned_ref::steal(PyObject_Vectorcall(callback.get(), args, nargs, nullptr));
        PyThreadState_LeaveTracing(ts);
        if (!result) return -1;
    }
    return 0;
}

inline int profile_frame_start(thread_state* ts, frame_object* f) noexcept {
    if (call_profile_function(ts, f, PyTrace_CALL, Py_None) < 0) return -1;
    return call_monitoring_tools(ts, f, frame_started, nullptr);
}
// A failing frame's pending exception is set aside meanwhile; a failing profile function's
// or callback's exception replaces it.
inline int profile_frame_return(thread_state* ts, frame_object* f, borrowed_ref result) noexcept {
    if (ts->tracing) return 0;
    if (result) {
        if (call_profile_function(ts, f, PyTrace_RETURN, result.get()) < 0) return -1;
        return call_monitoring_tools(ts, f, frame_returned, result.get());
    }
    if (ts->c_profilefunc == nullptr && celltext_frame_event_tools(ts, f, frame_unwound) == 0) {
        return 0;
    }
    exception_parts pending = take_pending(ts);
    if (call_profile_function(ts, f, PyTrace_RETURN, nullptr) < 0) return -1;
    if (call_monitoring_tools(ts, f, frame_unwound, pending.value.get()) < 0) return -1;
    restore_pending(ts, std::move(pending));
    return 0;
}
#else
inline int profile_frame_start(thread_state* ts, frame_object* f) noexcept {
    return call_profile_function(ts, f, PyTrace_CALL, Py_None);
}
// A failing frame's pending exception is set aside meanwhile; a failing profile function's
// exception replaces it.
inline int profile_frame_return(thread_state* ts, frame_object* f, borrowed_ref result) noexcept {
    if (ts->c_profilefunc == nullptr || ts->tracing) return 0;
    if (result) return call_profile_function(ts, f, PyTrace_RETURN, result.get());
    exception_parts pending = take_pending(ts);
    if (call_profile_function(ts, f, PyTrace_RETURN, nullptr) < 0) return -1;
    restore_pending(ts, std::move(pending));
    return 0;
}
#endif
#endif

// Makes the frame look names up in `builtins` rather than in those that it was made with.
inline void frame_uses_builtins(frame_object* f, borrowed_ref builtins) noexcept {
#if CELLTEXT_FRAME_OBJECT_STACK
    if (f->f_builtins != builtins.get()) replace_slot(f->f_builtins, builtins);
#else
    celltext_frame_use_builtins(f, builtins.get());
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
