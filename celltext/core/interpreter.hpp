// Interpreter details that differ between CPython releases, in one place (this build
// targets CPython 3.8). Everything else in the extension uses the plain C API.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include "celltext/core/owned_ref.hpp"

#if PY_VERSION_HEX < 0x03080000 || PY_VERSION_HEX >= 0x03090000
#error "celltext is built for CPython 3.8"
#endif

// Exported by the 3.8 interpreter, though not declared in its public headers.
extern "C" int _PyObject_GetMethod(PyObject* object, PyObject* name, PyObject** method);

namespace celltext::interpreter {

// The full name under which the import system is loading an extension file right now,
// or null outside such a load.
inline const char* package_context() noexcept { return _Py_PackageContext; }

inline PyThreadState* current_thread() noexcept { return PyThreadState_GET(); }

// Counts a call of a native function against the recursion limit, as the frame of a
// Python function counts: RecursionError when the limit is reached. Unlike
// Py_EnterRecursiveCall it grants no extra depth after a RecursionError (the allowance
// meant for the handlers of that error): code that catches one and calls back into the
// extension again meets another RecursionError, not the interpreter's fatal "Cannot
// recover from stack overflow". 0, or -1 with the exception set.
inline int enter_recursive_call(PyThreadState* ts) noexcept {
    if (ts->overflowed && ts->recursion_depth >= Py_GetRecursionLimit()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return -1;
    }
    return Py_EnterRecursiveCall("");
}
inline void leave_recursive_call() noexcept { Py_LeaveRecursiveCall(); }

// Frames: a frame is "current" when it heads the thread's frame stack. Code called
// while it is current sees it as its caller (sys._getframe(1), warnings, tracebacks).
inline PyFrameObject* new_frame(PyThreadState* ts, PyCodeObject* code, PyObject* globals,
                                PyObject* locals) noexcept {
    return PyFrame_New(ts, code, globals, locals);
}
// PyFrame_New has already linked the new frame to the thread's current one. A running
// frame has no value stack top, as the eval loop leaves it while it runs: a debugger's
// jump (setting f_lineno from a trace function) is then refused with "can only jump from
// a 'line' trace event", as for a Python frame in the middle of a call, instead of being
// worked out from bytecode that these frames do not have.
inline void push_frame(PyThreadState* ts, PyFrameObject* f) noexcept {
    f->f_stacktop = nullptr;
    ts->frame = f;
    f->f_executing = 1;
}
inline void pop_frame(PyThreadState* ts, PyFrameObject* f) noexcept {
    f->f_executing = 0;
    ts->frame = f->f_back;
}
// A frame reports the line that its code's line table gives for its last instruction,
// unless a trace function is set on it (debuggers set one on every frame of the stack),
// in which case it reports its own f_lineno; both are kept.
inline void set_frame_line(PyFrameObject* f, int offset, int line) noexcept {
    f->f_lasti = offset;
    f->f_lineno = line;
}
inline PyObject* frame_builtins(PyFrameObject* f) noexcept { return f->f_builtins; }
inline void replace_frame_builtins(PyFrameObject* f, PyObject* builtins) noexcept {
    replace_slot(f->f_builtins, builtins);
}
// An optimised frame gets its locals mapping on first use (reading f_locals makes one).
inline PyObject* frame_locals(PyFrameObject* f) noexcept { return f->f_locals; }
inline void set_frame_locals(PyFrameObject* f, PyObject* locals) noexcept {
    replace_slot(f->f_locals, locals);
}
// The thread's record of the exception being handled, which sys.exc_info() reports:
// puts type, value and traceback there and gives back what it held, references and all.
inline void exchange_handled_exception(PyThreadState* ts, owned_ref& type, owned_ref& value,
                                       owned_ref& traceback) noexcept {
    _PyErr_StackItem* record = ts->exc_info;
    PyObject* held[] = {record->exc_type, record->exc_value, record->exc_traceback};
    record->exc_type = type.release();
    record->exc_value = value.release();
    record->exc_traceback = traceback.release();
    type = owned_ref::steal(held[0]);
    value = owned_ref::steal(held[1]);
    traceback = owned_ref::steal(held[2]);
}

// The type and the traceback of the exception that is set on the thread and not yet
// caught (borrowed).
inline PyObject* pending_type(PyThreadState* ts) noexcept { return ts->curexc_type; }
inline PyObject* pending_traceback(PyThreadState* ts) noexcept { return ts->curexc_traceback; }
// PyErr_Fetch for the given thread: its pending exception, taken up (references and all).
inline void take_pending(PyThreadState* ts, PyObject** type, PyObject** value,
                         PyObject** traceback) noexcept {
    *type = ts->curexc_type;
    *value = ts->curexc_value;
    *traceback = ts->curexc_traceback;
    ts->curexc_type = ts->curexc_value = ts->curexc_traceback = nullptr;
}
// A traceback entry for `f`, as the interpreter makes one, at `table_line`: the line that
// the frame's code reports for its last instruction. A frame with a trace function set
// reports its own f_lineno instead, as PyFrame_GetLineNumber does. A new reference, or
// null with the exception set.
inline PyObject* new_traceback_entry(borrowed_ref next, PyFrameObject* f, int table_line) noexcept {
    if (next && !PyTraceBack_Check(next.get())) {
        PyErr_BadInternalCall();  // as the interpreter's own entries refuse such a chain
        return nullptr;
    }
    PyTracebackObject* entry = PyObject_GC_New(PyTracebackObject, &PyTraceBack_Type);
    if (entry == nullptr) return nullptr;
    entry->tb_next = reinterpret_cast<PyTracebackObject*>(owned_ref::borrow(next).release());
    entry->tb_frame = reinterpret_cast<PyFrameObject*>(
        owned_ref::borrow(reinterpret_cast<PyObject*>(f)).release());
    entry->tb_lasti = f->f_lasti;
    entry->tb_lineno = f->f_trace != nullptr ? f->f_lineno : table_line;
    PyObject_GC_Track(entry);
    return reinterpret_cast<PyObject*>(entry);
}
// PyTraceBack_Here(f) for the thread's pending exception, without taking the exception up
// and setting it again: a new entry for `f` goes to the head of the pending traceback.
// Should that fail, the failure is chained to the pending exception, as there.
inline void push_traceback_entry(PyThreadState* ts, PyFrameObject* f, int table_line) noexcept {
    PyObject *type, *value, *tb;
    take_pending(ts, &type, &value, &tb);
    PyObject* entry = new_traceback_entry(tb, f, table_line);
    if (entry == nullptr) {
        _PyErr_ChainExceptions(type, value, tb);
        return;
    }
    owned_ref next = owned_ref::steal(tb);  // the new entry holds its own reference
    ts->curexc_type = type;
    ts->curexc_value = value;
    ts->curexc_traceback = entry;
}
inline PyFrameObject* traceback_frame(PyObject* tb) noexcept {
    return reinterpret_cast<PyTracebackObject*>(tb)->tb_frame;
}

extern "C" void celltext_withdraw_async_exception_request(void);

// An exception that another thread posted for this one (PyThreadState_SetAsyncExc).
// Returns a new reference and clears the slot, or null when none is posted.
inline PyObject* take_async_exception(PyThreadState* ts) noexcept {
    PyObject* exc = ts->async_exc;
    if (exc == nullptr) return nullptr;
    ts->async_exc = nullptr;
    celltext_withdraw_async_exception_request();
    return exc;
}

// Calls through the 3.8 fast-call protocol (still provisional in this release).
constexpr unsigned long TPFLAGS_HAVE_VECTORCALL = _Py_TPFLAGS_HAVE_VECTORCALL;
constexpr size_t VECTORCALL_ARGUMENTS_OFFSET = PY_VECTORCALL_ARGUMENTS_OFFSET;
inline Py_ssize_t vectorcall_nargs(size_t nargsf) noexcept { return PyVectorcall_NARGS(nargsf); }
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

// The attribute lookup behind the LOAD_METHOD instruction: for a plain method it gives
// the function itself and returns 1, so that the call needs no bound-method object;
// otherwise it gives the attribute's value (new references; null with the exception set).
inline int get_method(PyObject* object, PyObject* name, PyObject** method) noexcept {
    return ::_PyObject_GetMethod(object, name, method);
}

// The module-definition API level that PyModule_Create2 is given.
constexpr int MODULE_API_VERSION = 1013;

}  // namespace celltext::interpreter
