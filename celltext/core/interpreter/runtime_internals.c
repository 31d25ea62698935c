/* The few interpreter internals that the public C API does not reach. Kept in C because
   the interpreter's internal headers are C-only; declared for the rest of the seam in
   threads.hpp. The only file of the extension that is built as part of the core. */
#define Py_BUILD_CORE 1
#include "celltext/core/interpreter/compat.hpp"
#include "internal/pycore_pystate.h"
#if !CELLTEXT_ASYNC_EXCEPTION_REQUEST_IN_RUNTIME
#include "internal/pycore_interp.h"
#endif

/* The eval loop's own step after it takes a thread's asynchronous exception: withdraw
   the request and recompute the "look at the slow path" flag as the eval loop computes
   it, since it would otherwise stay set and slow every Python loop of the process down.
   Requires the interpreter lock. */
void celltext_withdraw_async_exception_request(PyThreadState* ts) {
#if CELLTEXT_ASYNC_EXCEPTION_REQUEST_IN_RUNTIME
    /* 3.8: one ceval state for the runtime. */
    (void)ts;
    struct _ceval_runtime_state* ceval = &_PyRuntime.ceval;
    ceval->pending.async_exc = 0;
    _Py_atomic_store_relaxed(&ceval->eval_breaker,
                             _Py_atomic_load_relaxed(&ceval->gil_drop_request) |
                                 _Py_atomic_load_relaxed(&ceval->signals_pending) |
                                 _Py_atomic_load_relaxed(&ceval->pending.calls_to_do) |
                                 ceval->pending.async_exc);
#else
    /* 3.9 and 3.10: the request and the flag belong to the interpreter; signals and
       pending calls count only for the threads that may handle them. */
    PyInterpreterState* interp = ts->interp;
    struct _ceval_runtime_state* ceval = &_PyRuntime.ceval;
    struct _ceval_state* ceval2 = &interp->ceval;
    ceval2->pending.async_exc = 0;
    _Py_atomic_store_relaxed(&ceval2->eval_breaker,
                             _Py_atomic_load_relaxed(&ceval2->gil_drop_request) |
                                 (_Py_atomic_load_relaxed(&ceval->signals_pending) &&
                                  _Py_ThreadCanHandleSignals(interp)) |
                                 (_Py_atomic_load_relaxed(&ceval2->pending.calls_to_do) &&
                                  _Py_ThreadCanHandlePendingCalls()) |
                                 ceval2->pending.async_exc);
#endif
}
