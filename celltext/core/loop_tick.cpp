/*
 * Runs the tick's slow path, restarting the shared countdown before any step can fail.
 */
#include "celltext/core/loop_tick.hpp"

#include "celltext/core/interpreter/threads.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext {

int run_loop_tick() noexcept {
    loop_tick_detail::countdown = loop_tick_detail::TICKS_BETWEEN_SLOW_PATHS;
    if (Py_MakePendingCalls() < 0 && PyErr_Occurred()) return -1;
    interpreter::thread_state* thread = interpreter::current_thread();
    interpreter::let_other_threads_run();
    // Taken after the interpreter lock was let go, so an exception another thread posted meanwhile
    // is raised now.
    owned_ref posted = interpreter::take_async_exception(thread);
    if (posted) {
        PyErr_SetNone(posted.get());
        return -1;
    }
    return 0;
}

}  // namespace celltext
