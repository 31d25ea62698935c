// The calling thread: recursion counting, asynchronous exceptions, the interpreter lock.
#pragma once

#include "celltext/core/interpreter/compat.hpp"
#include "celltext/core/owned_ref.hpp"

#include <cstdint>

// runtime_internals.c: the thread's posted exception, taken with its request withdrawn.
extern "C" PyObject* celltext_take_async_exception(PyThreadState* ts);

namespace celltext::interpreter {

using thread_state = PyThreadState;

inline thread_state* current_thread() noexcept { return PyThreadState_GET(); }

// Where the calling thread's C stack ends, and how close to that end a call is refused:
// room for the interpreter's frames between two levels of recursion and for raising
// the error there (threads.cpp). {1, 0}, never refusing, when the bounds are unknown.
struct c_stack_bounds {
    uintptr_t low = 0;
    uintptr_t margin = 0;
};
c_stack_bounds find_c_stack_bounds() noexcept;

// True when the caller runs within the margin of its thread's C stack end. The frame
// address, not a local's: a sanitizer may keep locals on a heap-allocated fake stack. A
// caller outside the thread's stack (Python run on a stack of its own) is never refused.
inline bool c_stack_nearly_full() noexcept {
    static thread_local c_stack_bounds bounds;
    if (bounds.low == 0) bounds = find_c_stack_bounds();
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here - bounds.low < bounds.margin;
}

// Counts a call of a native function against the recursion limit as a Python frame counts
// (from 3.12 against the Python limit only), without Py_EnterRecursiveCall's lasting
// allowance after a RecursionError, which would let a handler that calls back in reach the
// interpreter's fatal error. The calls nest on the C stack, which a raised limit can
// outrun: the stack left is checked too. 0, or -1 with the exception set.
inline int enter_recursive_call(thread_state* ts) noexcept {
    if (c_stack_nearly_full()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return -1;
    }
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

// Waits until this thread holds `lock`, as _thread's own locks wait: a try first, then
// with the interpreter lock released, running signal handlers whenever a signal cuts the
// wait short. 0 once held, or -1 with the exception that a handler raised (the lock not
// held).
inline int acquire_lock_interruptibly(PyThread_type_lock lock) noexcept {
    if (PyThread_acquire_lock(lock, NOWAIT_LOCK)) return 0;
    for (;;) {
        PyLockStatus status;
        Py_BEGIN_ALLOW_THREADS
        status = PyThread_acquire_lock_timed(lock, -1, 1);
        Py_END_ALLOW_THREADS
        if (status == PY_LOCK_ACQUIRED) return 0;
        if (status == PY_LOCK_INTR && Py_MakePendingCalls() < 0) return -1;
    }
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
