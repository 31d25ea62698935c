/*
 * Runs when a tick is due: pending calls, a brief release of the interpreter lock, then any
 * exception posted for this thread.
 */
#include "celltext/send_sms/loop_tick.hpp"

#include "celltext/core/interpreter.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext::loop_tick_detail {

int run_slow_path() noexcept {
    countdown = TICK_INTERVAL;
    if (Py_MakePendingCalls() < 0 && PyErr_Occurred()) return -1;
    PyThreadState* thread = interpreter::current_thread();
    if (PyEval_ThreadsInitialized()) {
        // Releasing and at once retaking the lock gives threads waiting for it their turn.
        PyThreadState* saved = PyEval_SaveThread();
        PyEval_AcquireThread(saved);
    }
    owned_ref posted = owned_ref::steal(interpreter::take_async_exception(thread));
    if (posted) {
        PyErr_SetNone(posted.get());
        return -1;
    }
    return 0;
}

}  // namespace celltext::loop_tick_detail
