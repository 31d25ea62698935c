// The calling thread: recursion counting, asynchronous exceptions, the interpreter lock.
#pragma once

#include "celltext/core/interpreter/compat.hpp"
#include "celltext/core/owned_ref.hpp"

// runtime_internals.c: the thread's posted exception, taken with its request withdrawn.
extern "C" PyObject* celltext_take_async_exception(PyThreadState* ts);

namespace celltext::interpreter {

using thread_state = PyThreadState;

inline thread_state* current_thread() noexcept { return PyThreadState_GET(); }

// Counts a call of a native function against the recursion limit, as the frame of a
// Python function counts: RecursionError when the limit is reached. Unlike
// Py_EnterRecursiveCall it grants no extra depth after a RecursionError (the allowance
// meant for the handlers of that error): code that catches one and calls back into the
// extension again meets another RecursionError, not the interpreter's fatal "Cannot
// recover from stack overflow" (from 3.10 the interpreter grants no such lasting
// allowance). From 3.12 the call counts against the Python limit only, as a Python
// frame does: the C limit counts where the interpreter itself is entered again (a call
// of Python code from C), so that recursion through these functions and Python code
// stops at the same depth as recursion through Python functions. 0, or -1 with the
// exception set.
inline int enter_recursive_call(thread_state* ts) noexcept {
#if CELLTEXT_RECURSION_OVERFLOWED_FLAG
    if (ts->overflowed && ts->recursion_depth >= Py_GetRecursionLimit()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return -1;
    }
#elif CELLTEXT_SEPARATE_PYTHON_RECURSION
    if (ts->py_recursion_remaining <= 0) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return -1;
    }
    --ts->py_recursion_remaining;
    return 0;
#else
    (void)ts;
#endif
    return Py_EnterRecursiveCall("");
}
inline void leave_recursive_call() noexcept {
#if CELLTEXT_SEPARATE_PYTHON_RECURSION
    ++PyThreadState_GET()->py_recursion_remaining;
#else
    Py_LeaveRecursiveCall();
#endif
}

// An exception that another thread posted for this one (PyThreadState_SetAsyncExc), taken
// as the eval loop takes it: the slot and the request are cleared. Empty when none is
// posted.
inline owned_ref take_async_exception(thread_state* ts) noexcept {
    return owned_ref::steal(celltext_take_async_exception(ts));
}

// Lets other threads take the interpreter lock, and takes it back.
inline void let_other_threads_run() noexcept {
#if CELLTEXT_LOCK_MADE_ON_DEMAND
    if (!PyEval_ThreadsInitialized()) return;  // no other thread has ever run Python code
#endif
    PyThreadState* saved = PyEval_SaveThread();
    PyEval_AcquireThread(saved);
}

}  // namespace celltext::interpreter
