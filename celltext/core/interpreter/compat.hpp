// The interpreter seam: every detail of the CPython release that the extension depends
// on is named here once and used only by the files of this folder. The rest of the
// extension reads as plain C API.
//
// Each feature macro below names one difference between releases, with the interpreter
// change behind it; a new release is supported by settling these, not by editing the
// code that uses the seam.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x03080000 || PY_VERSION_HEX >= 0x03100000
#error "celltext is built for CPython 3.8 to 3.15"
#endif
#ifdef Py_GIL_DISABLED
#error "celltext is not built for the free-threaded interpreter"
#endif

// Invariants of the seam (what linking a frame assumes of the thread's chain, say): checked
// in debug and sanitizer builds, for which CMake defines CELLTEXT_DEBUG (their NDEBUG would
// silence assert()), and a fatal error when broken.
#ifdef CELLTEXT_DEBUG
#define CELLTEXT_ASSERT(condition) \
    ((condition) ? (void)0 : Py_FatalError("celltext: broken invariant: " #condition))
#else
#define CELLTEXT_ASSERT(condition) ((void)0)
#endif

#define CELLTEXT_PY_AT_LEAST(major, minor) (PY_VERSION_HEX >= (((major) << 24) | ((minor) << 16)))

// 3.8: the fast-call protocol is provisional (underscore names); public from 3.9.
#define CELLTEXT_PROVISIONAL_VECTORCALL (!CELLTEXT_PY_AT_LEAST(3, 9))
// To 3.10: the thread's exception being handled is a (type, value, traceback) triple;
// from 3.11 it is the exception alone (exc_info->exc_value).
#define CELLTEXT_HANDLED_EXCEPTION_TRIPLE (!CELLTEXT_PY_AT_LEAST(3, 11))
// To 3.11: the pending exception is the thread state's curexc_type/value/traceback triple;
// from 3.12 it is one normalised exception (current_exception), its traceback its own.
#define CELLTEXT_PENDING_EXCEPTION_TRIPLE (!CELLTEXT_PY_AT_LEAST(3, 12))
// To 3.10: frame objects are the thread's frame stack (ts->frame, f_back). From 3.11 the
// stack is a chain of interpreter frame records, a frame object only a view of one.
#define CELLTEXT_FRAME_OBJECT_STACK (!CELLTEXT_PY_AT_LEAST(3, 11))
// 3.11, 3.12: the chain's head is in the thread's C frame (tstate->cframe->current_frame);
// 3.13 dropped _PyCFrame and keeps it in tstate->current_frame.
#define CELLTEXT_CURRENT_FRAME_IN_CFRAME \
    (CELLTEXT_PY_AT_LEAST(3, 11) && !CELLTEXT_PY_AT_LEAST(3, 13))
// 3.11, 3.12: an interpreter frame records its last instruction (prev_instr); 3.13 records
// the one executing (instr_ptr). Either is the instruction whose line the frame reports.
#define CELLTEXT_FRAME_PREV_INSTR \
    (CELLTEXT_PY_AT_LEAST(3, 11) && !CELLTEXT_PY_AT_LEAST(3, 13))
// 3.11: an interpreter frame holds its function as PyFunctionObject* f_func; 3.12 as
// PyObject* f_funcobj.
#define CELLTEXT_FRAME_FUNC_TYPED \
    (CELLTEXT_PY_AT_LEAST(3, 11) && !CELLTEXT_PY_AT_LEAST(3, 12))
// 3.13: an interpreter frame holds its code as f_executable (any executable object), no
// longer as PyCodeObject* f_code.
#define CELLTEXT_FRAME_EXECUTABLE (CELLTEXT_PY_AT_LEAST(3, 13))
// 3.14: the interpreter frame record and its helpers (_PyFrame_GetCode, the last
// instruction) moved from pycore_frame.h to pycore_interpframe.h.
#define CELLTEXT_INTERPRETER_FRAME_HEADER (CELLTEXT_PY_AT_LEAST(3, 14))
// 3.14: an interpreter frame holds its code (f_executable), its function (f_funcobj) and
// its fast locals (localsplus) as tagged stack references (_PyStackRef), made and closed
// with the interpreter's PyStackRef_* helpers, not as PyObject*.
#define CELLTEXT_FRAME_STACK_REFS (CELLTEXT_PY_AT_LEAST(3, 14))
// 3.15: the thread state remembers the frame that a remote profiler saw last
// (last_profiled_frame); a frame taken off the chain must not stay there.
#define CELLTEXT_LAST_PROFILED_FRAME (CELLTEXT_PY_AT_LEAST(3, 15))
// 3.14: a Python function evaluates its annotations on request, through __annotate__
// (None, or a callable given the format), which __annotations__ calls when it has none.
#define CELLTEXT_FUNCTION_ANNOTATE (CELLTEXT_PY_AT_LEAST(3, 14))
// 3.15: an __annotate__ that gives no dict is reported as "__annotate__() must return a
// dict, not T"; 3.14 said "__annotate__ returned non-dict of type 'T'".
#define CELLTEXT_ANNOTATE_MUST_RETURN_WORDING (CELLTEXT_PY_AT_LEAST(3, 15))
// 3.14: a function's code that has a docstring says so (CO_HAS_DOCSTRING) and holds it
// as its first constant, where a function made from the code takes its __doc__ from.
#define CELLTEXT_CODE_DOCSTRING_CONSTANT (CELLTEXT_PY_AT_LEAST(3, 14))
// 3.11: a code object keeps the names of all its fast locals (variables, cells, free
// variables) in one tuple, co_localsplusnames; co_varnames is made from it on request.
#define CELLTEXT_CODE_LOCALSPLUS_NAMES (CELLTEXT_PY_AT_LEAST(3, 11))
// 3.8, 3.9: a running frame is marked by f_executing and has no value stack top
// (f_stacktop); 3.10 keeps its state in f_state and its stack depth in f_stackdepth.
#define CELLTEXT_FRAME_EXECUTING_FLAG (!CELLTEXT_PY_AT_LEAST(3, 10))
// 3.8, 3.9: a code object's line table is co_lnotab, (byte offset step, line step) pairs;
// a frame's f_lasti counts bytes, and its f_lineno counts only while a trace function is
// set on it. 3.10 (PEP 626): co_linetable, (length, line step) pairs; f_lasti counts code
// units, and a non-zero f_lineno always counts.
#define CELLTEXT_LINE_TABLE_LNOTAB (!CELLTEXT_PY_AT_LEAST(3, 10))
// 3.11 (PEP 657): co_linetable is a location table (lines and columns), of which these code
// objects use the "no column" entries.
#define CELLTEXT_LOCATION_TABLE (CELLTEXT_PY_AT_LEAST(3, 11))
// 3.11: a frame whose last instruction comes before its code's first RESUME counts as not
// yet started (incomplete) and frame walkers skip it, so the code starts with a RESUME.
#define CELLTEXT_CODE_STARTS_WITH_RESUME (CELLTEXT_PY_AT_LEAST(3, 11))
// 3.11: the raise that a code object has for programs that run it comes right after its
// first instruction, which leaves the line instructions unreachable: the interpreter then
// refuses a debugger's jump from a frame standing at one ("can't jump from unreachable
// code"), as 3.12 refuses it to a Python frame in the middle of a call (3.11 and 3.13
// accept it there, and fail when the call returns). Up to 3.10 the raise comes last: 3.10
// accepts such a jump of a Python frame, and would refuse one from unreachable code.
#define CELLTEXT_RAISE_AFTER_START (CELLTEXT_PY_AT_LEAST(3, 11))
// 3.15: RESUME is followed by an inline cache entry (one code unit, CACHE in the code
// object's bytes), which the interpreter fills when it prepares the code.
#define CELLTEXT_RESUME_CACHE (CELLTEXT_PY_AT_LEAST(3, 15))
// 3.11: code objects are made with a qualified name and an exception table.
#define CELLTEXT_CODE_QUALNAME_AND_EXCEPTION_TABLE (CELLTEXT_PY_AT_LEAST(3, 11))
// 3.12: the code object constructor moved to the unstable API tier.
#define CELLTEXT_CODE_CONSTRUCTOR_UNSTABLE (CELLTEXT_PY_AT_LEAST(3, 12))
// 3.8, 3.9: after a RecursionError the thread stays "overflowed", with 50 more levels
// allowed and a fatal error beyond, until its depth drops well below the limit. 3.10
// allows the extra levels only while the error itself is being made.
#define CELLTEXT_RECURSION_OVERFLOWED_FLAG (!CELLTEXT_PY_AT_LEAST(3, 10))
// 3.12: Python frames count against their own limit (py_recursion_remaining, the one that
// sys.setrecursionlimit sets), C calls (Py_EnterRecursiveCall) against a fixed C limit.
#define CELLTEXT_SEPARATE_PYTHON_RECURSION (CELLTEXT_PY_AT_LEAST(3, 12))
// 3.11: PyThreadState_EnterTracing/LeaveTracing pause tracing around a trace or profile
// function; before, the eval loop raised ts->tracing and cleared use_tracing itself, which
// 3.10 keeps in the thread's C frame (ts->cframe->use_tracing).
#define CELLTEXT_TRACING_PAUSE_API (CELLTEXT_PY_AT_LEAST(3, 11))
#define CELLTEXT_USE_TRACING_IN_CFRAME \
    (CELLTEXT_PY_AT_LEAST(3, 10) && !CELLTEXT_PY_AT_LEAST(3, 11))
// 3.13: sys.monitoring events can be fired from C for code that the eval loop does not
// run (PyMonitoring_FirePyStartEvent...); profile functions (sys.setprofile) and cProfile
// hear them as from a Python frame. 3.12 drives both by sys.monitoring too, without a way
// to fire its events from outside the eval loop: there a frame start reaches the profile
// function only by calling it directly, and cProfile not at all.
#define CELLTEXT_MONITORING_EVENTS_API (CELLTEXT_PY_AT_LEAST(3, 13))
// 3.12 alone: sys.monitoring tools (cProfile among them) hear frame events only from the
// eval loop; a frame of the extension's calls their registered callbacks itself.
#define CELLTEXT_MONITORING_EVENTS_FROM_EVAL_LOOP_ONLY \
    (CELLTEXT_PY_AT_LEAST(3, 12) && !CELLTEXT_MONITORING_EVENTS_API)
// 3.11: a frame whose 'call' event fails (the profile function, from 3.12 a PY_START
// callback, raises) fails at its first instruction: a traceback entry, and the frame unwinds
// ('return' to the profile function, PY_UNWIND to tools). Before, it ends with neither.
#define CELLTEXT_REFUSED_START_UNWINDS (CELLTEXT_PY_AT_LEAST(3, 11))
// 3.12: so does a frame whose PY_RETURN event fails (the profile function's 'return' among
// them), at its return; before, a refused 'return' ends the frame with no entry.
#define CELLTEXT_REFUSED_RETURN_UNWINDS (CELLTEXT_PY_AT_LEAST(3, 12))
// 3.12: sys.monitoring tools can also switch events on for one code object alone
// (set_local_events), kept in the code's _co_monitoring->local_monitors.
#define CELLTEXT_MONITORING_LOCAL_EVENTS (CELLTEXT_PY_AT_LEAST(3, 12))
// 3.8: the request for an asynchronous exception lives in the runtime's ceval state;
// 3.9 moved it, with the eval breaker, into the interpreter's.
#define CELLTEXT_ASYNC_EXCEPTION_REQUEST_IN_RUNTIME (!CELLTEXT_PY_AT_LEAST(3, 9))
// 3.12: the eval breaker also counts a scheduled collection and the main thread's own
// pending calls.
#define CELLTEXT_EVAL_BREAKER_COUNTS_COLLECTION (CELLTEXT_PY_AT_LEAST(3, 12))
// 3.13: a Python function's unexpected-keyword error suggests the closest parameter name.
#define CELLTEXT_KEYWORD_SUGGESTIONS (CELLTEXT_PY_AT_LEAST(3, 13))
// 3.11 (PEP 678): exceptions carry notes, added by BaseException.add_note into __notes__,
// which tracebacks show; before, __notes__ is only an attribute like any other.
#define CELLTEXT_EXCEPTION_ADD_NOTE (CELLTEXT_PY_AT_LEAST(3, 11))
// 3.13: the eval breaker moved into the thread state, and the posted exception is taken
// with an atomic exchange.
#define CELLTEXT_EVAL_BREAKER_PER_THREAD (CELLTEXT_PY_AT_LEAST(3, 13))
// 3.8: the interpreter lock exists only once threads were initialised; from 3.9 it always
// does (and PyEval_ThreadsInitialized is deprecated).
#define CELLTEXT_LOCK_MADE_ON_DEMAND (!CELLTEXT_PY_AT_LEAST(3, 9))
// 3.8: the call that names the current interpreter is private (_PyInterpreterState_Get);
// 3.9 made it public.
#define CELLTEXT_INTERPRETER_GET_PRIVATE (!CELLTEXT_PY_AT_LEAST(3, 9))
// To 3.11: an extension's full name while it loads is in _Py_PackageContext; 3.12 made it
// the import system's own (a thread-local of import.c).
#define CELLTEXT_PACKAGE_CONTEXT_VARIABLE (!CELLTEXT_PY_AT_LEAST(3, 12))
// To 3.10: code objects carry CO_NOFREE (3.11 dropped the flag).
#define CELLTEXT_CODE_FLAG_NOFREE (!CELLTEXT_PY_AT_LEAST(3, 11))
// 3.13: the compiler removes the common leading indentation of docstrings.
#define CELLTEXT_DOCSTRINGS_DEDENTED (CELLTEXT_PY_AT_LEAST(3, 13))
