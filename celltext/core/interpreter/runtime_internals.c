/* The few interpreter internals that the public C API does not reach. Kept in C because
   the interpreter's internal headers are C-only; declared for the rest of the seam in
   threads.hpp and frames.hpp. The only file of the extension that is built as part of
   the core. */
#define Py_BUILD_CORE 1
#include "celltext/core/interpreter/compat.hpp"
#include "internal/pycore_pystate.h"
#if !CELLTEXT_ASYNC_EXCEPTION_REQUEST_IN_RUNTIME
#include "internal/pycore_interp.h"
#endif
#if CELLTEXT_EVAL_BREAKER_PER_THREAD
#include "internal/pycore_ceval.h"
#endif
#if !CELLTEXT_FRAME_OBJECT_STACK
#include "internal/pycore_frame.h"
#endif
#if CELLTEXT_INTERPRETER_FRAME_HEADER
#include "internal/pycore_interpframe.h"
#endif
#if CELLTEXT_FRAME_STACK_REFS
#include "internal/pycore_stackref.h"
#endif
#if CELLTEXT_MONITORING_EVENTS_API
#include "internal/pycore_instruments.h"
/* frames.hpp leaves sys.settrace's tool out of the events it fires. */
_Static_assert(PY_MONITORING_SYS_TRACE_ID == 7, "sys.settrace's monitoring tool moved");
#endif
#if CELLTEXT_MONITORING_EVENTS_FROM_EVAL_LOOP_ONLY
#include "internal/pycore_instruments.h"
/* frames.hpp calls sys.setprofile's function itself and leaves sys.settrace's out. */
_Static_assert(PY_MONITORING_SYS_PROFILE_ID == 6 && PY_MONITORING_SYS_TRACE_ID == 7,
               "the legacy monitoring tools moved");

static const int frame_monitoring_events[] = {
    PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RETURN, PY_MONITORING_EVENT_PY_UNWIND};

unsigned celltext_frame_local_event_tools(PyFrameObject* f, int event);

unsigned celltext_frame_event_tools(PyThreadState* ts, PyFrameObject* f, int which) {
    const int event = frame_monitoring_events[which];
    return (ts->interp->monitors.tools[event] | celltext_frame_local_event_tools(f, event)) &
           ~((1u << PY_MONITORING_SYS_PROFILE_ID) | (1u << PY_MONITORING_SYS_TRACE_ID));
}

PyObject* celltext_frame_event_callback(PyThreadState* ts, int which, int tool) {
    return ts->interp->monitoring_callables[tool][frame_monitoring_events[which]];
}
#endif

/* The eval loop's own step after it takes a thread's asynchronous exception: withdraw
   the request, since the "look at the slow path" flag would otherwise stay set and slow
   every Python loop of the process down. Requires the interpreter lock. */
static void withdraw_async_exception_request(PyThreadState* ts) {
#if CELLTEXT_EVAL_BREAKER_PER_THREAD
    /* 3.13: one request bit of the thread's own eval breaker. */
    _Py_unset_eval_breaker_bit(ts, _PY_ASYNC_EXCEPTION_BIT);
#elif CELLTEXT_EVAL_BREAKER_COUNTS_COLLECTION
    /* 3.12: the interpreter's flag is still computed from its requests, which now include
       the main thread's own pending calls and a scheduled collection. */
    PyInterpreterState* interp = ts->interp;
    struct _ceval_runtime_state* ceval = &_PyRuntime.ceval;
    struct _ceval_state* ceval2 = &interp->ceval;
    ceval2->pending.async_exc = 0;
    _Py_atomic_store_relaxed(
        &ceval2->eval_breaker,
        _Py_atomic_load_relaxed(&ceval2->gil_drop_request) |
            (_Py_atomic_load_relaxed(&ceval->signals_pending) &&
             _Py_ThreadCanHandleSignals(interp)) |
            _Py_atomic_load_relaxed(&ceval2->pending.calls_to_do) |
            (_Py_IsMainThread() && _Py_IsMainInterpreter(interp) &&
             _Py_atomic_load_relaxed(&ceval->pending_mainthread.calls_to_do)) |
            ceval2->pending.async_exc | _Py_atomic_load_relaxed(&ceval2->gc_scheduled));
#elif CELLTEXT_ASYNC_EXCEPTION_REQUEST_IN_RUNTIME
    /* 3.8: one ceval state for the runtime; the flag is recomputed as the eval loop
       computes it. */
    (void)ts;
    struct _ceval_runtime_state* ceval = &_PyRuntime.ceval;
    ceval->pending.async_exc = 0;
    _Py_atomic_store_relaxed(&ceval->eval_breaker,
                             _Py_atomic_load_relaxed(&ceval->gil_drop_request) |
                                 _Py_atomic_load_relaxed(&ceval->signals_pending) |
                                 _Py_atomic_load_relaxed(&ceval->pending.calls_to_do) |
                                 ceval->pending.async_exc);
#else
    /* 3.9 to 3.11: the request and the flag belong to the interpreter; signals and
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

PyObject* celltext_take_async_exception(PyThreadState* ts) {
#if CELLTEXT_EVAL_BREAKER_PER_THREAD
    /* 3.13: the request bit first, then the exception, as the eval loop takes them; the
       slot is exchanged atomically, since the posting thread may not hold the lock. */
    if (!_Py_eval_breaker_bit_is_set(ts, _PY_ASYNC_EXCEPTION_BIT)) return NULL;
    withdraw_async_exception_request(ts);
    return (PyObject*)_Py_atomic_exchange_ptr((void*)&ts->async_exc, NULL);
#else
    PyObject* posted = ts->async_exc;
    if (posted == NULL) return NULL;
    ts->async_exc = NULL;
    withdraw_async_exception_request(ts);
    return posted;
#endif
}

#if !CELLTEXT_FRAME_OBJECT_STACK
/* From 3.11: the thread's chain of interpreter frames, and the interpreter frame that a
   frame object made by PyFrame_New holds inside itself. */

static inline struct _PyInterpreterFrame** current_frame_slot(PyThreadState* ts) {
#if CELLTEXT_CURRENT_FRAME_IN_CFRAME
    return &ts->cframe->current_frame;
#else
    return &ts->current_frame;
#endif
}

static inline PyCodeObject* frame_code(_PyInterpreterFrame* frame) {
#if CELLTEXT_FRAME_EXECUTABLE
    return _PyFrame_GetCode(frame);
#else
    return frame->f_code;
#endif
}

/* The bytes of a frame record that hold something: its specials, locals and stack. */
static inline size_t frame_record_size(const _PyInterpreterFrame* frame) {
#if CELLTEXT_FRAME_STACK_REFS
    return (size_t)((const char*)frame->stackpointer - (const char*)frame);
#else
    return offsetof(_PyInterpreterFrame, localsplus) + (size_t)frame->stacktop * sizeof(PyObject*);
#endif
}

/* A record copied elsewhere; from 3.14 its stack top points into the record itself. */
static inline void move_frame_record(_PyInterpreterFrame* to, const _PyInterpreterFrame* from) {
    memcpy(to, from, frame_record_size(from));
#if CELLTEXT_FRAME_STACK_REFS
    to->stackpointer = to->localsplus + (from->stackpointer - from->localsplus);
#endif
}

int celltext_link_frame(PyThreadState* ts, PyFrameObject* f) {
    /* Linked, the record is the thread's: frame.clear() refuses it as a running frame,
       the collector leaves its slots alone (the thread's own frames are roots), and
       frames found through the chain (a callee's f_back) are this very object. It moves
       out of the frame object meanwhile, as a running Python frame's lives outside its
       object: greenlet, while a greenlet is switched away, keeps its own links in the
       object's storage of every complete frame on the greenlet's chain, and would
       overwrite a record kept there. */
    _PyInterpreterFrame* own = f->f_frame;
    CELLTEXT_ASSERT(own == (_PyInterpreterFrame*)f->_f_frame_data &&
                    own->owner == FRAME_OWNED_BY_FRAME_OBJECT && own->previous == NULL);
    const size_t size = frame_record_size(own);
    _PyInterpreterFrame* frame = (_PyInterpreterFrame*)PyMem_Malloc(size);
    if (frame == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    move_frame_record(frame, own);
    frame->owner = FRAME_OWNED_BY_THREAD;
    frame->frame_obj = f;
    frame->previous = *current_frame_slot(ts);
    f->f_frame = frame;
    *current_frame_slot(ts) = frame;
    return 0;
}

static inline void forget_profiled_frame(PyThreadState* ts, _PyInterpreterFrame* frame) {
#if CELLTEXT_LAST_PROFILED_FRAME
    /* As the eval loop pops a frame: a remote profiler's cache must not keep its address. */
    _PyThreadState_UpdateLastProfiledFrame(ts, frame, frame->previous);
#else
    (void)ts;
    (void)frame;
#endif
}

PyFrameObject* celltext_unlink_frame(PyThreadState* ts, PyFrameObject* f, PyFrameObject* back) {
    /* The frame object owns its record again, as the interpreter leaves a frame object
       that outlives its call; `back` becomes its f_back, which nothing else can find once
       the record is off the chain. Returns what f_back held, for the caller to drop once
       the frame is consistent (dropping it may run any code). */
    _PyInterpreterFrame* frame = f->f_frame;
    CELLTEXT_ASSERT(*current_frame_slot(ts) == frame && frame->frame_obj == f &&
                    frame->owner == FRAME_OWNED_BY_THREAD);
    forget_profiled_frame(ts, frame);
    *current_frame_slot(ts) = frame->previous;
    _PyInterpreterFrame* own = (_PyInterpreterFrame*)f->_f_frame_data;
    move_frame_record(own, frame);
    PyMem_Free(frame);
    own->previous = NULL;
    own->frame_obj = NULL;
    own->owner = FRAME_OWNED_BY_FRAME_OBJECT;
    f->f_frame = own;
    PyFrameObject* held = f->f_back;
    f->f_back = back;
    return held;
}

#if CELLTEXT_MONITORING_LOCAL_EVENTS
unsigned celltext_frame_local_event_tools(PyFrameObject* f, int event) {
    /* What sys.monitoring.set_local_events switched on for the frame's code alone, which
       the eval loop adds to what is on for all code when it instruments the code. The
       table's own size says which events it covers (3.15 widened it), with no name for
       the count to follow across releases. */
    const _PyCoMonitoringData* data = frame_code(f->f_frame)->_co_monitoring;
    if (data == NULL || event < 0 || (size_t)event >= sizeof data->local_monitors.tools) return 0;
    return data->local_monitors.tools[event];
}
#endif

void celltext_set_frame_instruction(PyFrameObject* f, int index) {
    _PyInterpreterFrame* frame = f->f_frame;
#if CELLTEXT_FRAME_PREV_INSTR
    frame->prev_instr = _PyCode_CODE(frame_code(frame)) + index;
#else
    frame->instr_ptr = _PyCode_CODE(frame_code(frame)) + index;
#endif
    /* A non-zero f_lineno would be reported instead of the table's line. */
    f->f_lineno = 0;
}

int celltext_frame_last_instruction_bytes(PyFrameObject* f) {
    return _PyInterpreterFrame_LASTI(f->f_frame) * (int)sizeof(_Py_CODEUNIT);
}

void celltext_bind_frame_local(PyFrameObject* f, int k, PyObject* value) {
    /* The slot holds the new value before the old one is dropped, which may run any
       code (a finaliser that looks at the frame). */
#if CELLTEXT_FRAME_STACK_REFS
    /* 3.14: the slots are tagged stack references, made and closed by the interpreter's
       own helpers, which tag an immortal value instead of counting it. */
    _PyStackRef* slot = &f->f_frame->localsplus[k];
    _PyStackRef held = *slot;
    *slot = PyStackRef_FromPyObjectNew(value);
    PyStackRef_XCLOSE(held);
#else
    PyObject** slot = &f->f_frame->localsplus[k];
    PyObject* held = *slot;
    Py_INCREF(value);
    *slot = value;
    Py_XDECREF(held);
#endif
}

void celltext_frame_use_builtins(PyFrameObject* f, PyObject* builtins) {
    /* The record borrows its builtins from the function that PyFrame_New made for it,
       which is this frame's alone: both change. */
    _PyInterpreterFrame* frame = f->f_frame;
    if (frame->f_builtins == builtins) return;
#if CELLTEXT_FRAME_FUNC_TYPED
    PyFunctionObject* function = frame->f_func;
#elif CELLTEXT_FRAME_STACK_REFS
    PyFunctionObject* function = _PyFrame_GetFunction(frame);
#else
    PyFunctionObject* function = (PyFunctionObject*)frame->f_funcobj;
#endif
    CELLTEXT_ASSERT(function->func_builtins == frame->f_builtins);
    PyObject* held = function->func_builtins;
    Py_INCREF(builtins);
    function->func_builtins = builtins;
    frame->f_builtins = builtins;
    Py_XDECREF(held);
}
#endif
