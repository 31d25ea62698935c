/* The few interpreter internals that the public C API does not reach. Kept in C because
   the interpreter's internal headers are C-only; declared for the rest of the seam in
   threads.hpp. The only file of the extension that is built as part of the core. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include "internal/pycore_pystate.h"

#if PY_VERSION_HEX < 0x03080000 || PY_VERSION_HEX >= 0x03090000
#error "written against the CPython 3.8 runtime state"
#endif

/* The eval loop's own step after it takes a thread's asynchronous exception: withdraw
   the request and recompute the "look at the slow path" flag, which would otherwise stay
   set and slow every Python loop of the process down. Requires the interpreter lock. */
void celltext_withdraw_async_exception_request(void) {
    struct _ceval_runtime_state* ceval = &_PyRuntime.ceval;
    ceval->pending.async_exc = 0;
    _Py_atomic_store_relaxed(&ceval->eval_breaker,
                             _Py_atomic_load_relaxed(&ceval->gil_drop_request) |
                                 _Py_atomic_load_relaxed(&ceval->signals_pending) |
                                 _Py_atomic_load_relaxed(&ceval->pending.calls_to_do) |
                                 ceval->pending.async_exc);
}
