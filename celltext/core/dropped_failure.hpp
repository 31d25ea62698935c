// Failures of bookkeeping that a call can do without (a note, a remembered PIN, a timer's
// cancellation): an Exception is dropped, anything else (KeyboardInterrupt, SystemExit)
// must reach the caller.
#pragma once

#include <Python.h>

namespace celltext {

// 0 when the pending exception was an Exception and is gone; -1 with it still set otherwise.
inline int drop_unless_base() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

}  // namespace celltext
