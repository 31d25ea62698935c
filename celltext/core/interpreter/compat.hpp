// The interpreter seam: every detail of the CPython release that the extension depends
// on is named here once and used only by the files of this folder. The rest of the
// extension reads as plain C API.
//
// Each feature macro below names one difference between releases, with the interpreter
// change behind it; a new release is supported by settling these, not by editing the
// code that uses the seam.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x03080000 || PY_VERSION_HEX >= 0x03090000
#error "celltext is built for CPython 3.8"
#endif

// 3.8: the fast-call protocol is provisional (underscore names, _Py_TPFLAGS_HAVE_VECTORCALL).
#define CELLTEXT_PROVISIONAL_VECTORCALL 1
// 3.8: the thread's exception being handled is a (type, value, traceback) triple.
#define CELLTEXT_HANDLED_EXCEPTION_TRIPLE 1
// 3.8: the pending exception is the thread state's curexc_type/value/traceback triple.
#define CELLTEXT_PENDING_EXCEPTION_TRIPLE 1
// 3.8: frame objects are the thread's frame stack (ts->frame, f_back); a running frame is
// marked by f_executing and has no value stack top.
#define CELLTEXT_FRAME_OBJECT_STACK 1
// 3.8: a code object's line table is co_lnotab: (byte offset step, line step) pairs.
#define CELLTEXT_LINE_TABLE_LNOTAB 1
// 3.8: recursion is counted up in recursion_depth, with the overflowed flag after an error.
#define CELLTEXT_RECURSION_DEPTH_COUNTER 1
// 3.8: the request for an asynchronous exception lives in the runtime's ceval state.
#define CELLTEXT_ASYNC_EXCEPTION_REQUEST_IN_RUNTIME 1
// 3.8: the interpreter lock exists only once threads were initialised.
#define CELLTEXT_LOCK_MADE_ON_DEMAND 1
// 3.8: an extension's full name while it loads is only in _Py_PackageContext.
#define CELLTEXT_PACKAGE_CONTEXT_VARIABLE 1
// 3.8: code objects carry CO_NOFREE.
#define CELLTEXT_CODE_FLAG_NOFREE 1
