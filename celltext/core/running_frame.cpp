#include "celltext/core/running_frame.hpp"

#include "celltext/core/interpreter/code_objects.hpp"
#include "celltext/core/interpreter/tracebacks.hpp"

namespace celltext {

int running_frame::enter(borrowed_ref code, const line_table& lines, borrowed_ref globals,
                         borrowed_ref locals, borrowed_ref builtins) noexcept {
    thread_ = interpreter::current_thread();
    lines_ = &lines;
    const bool own_locals = interpreter::code_has_own_locals(code);
    frame_ = interpreter::new_frame(thread_, code, globals, own_locals ? borrowed_ref() : locals);
    if (!frame_) return -1;
    interpreter::frame_uses_builtins(frame(), builtins);
    globals_ = globals;
    builtins_ = builtins;
    set_line(interpreter::code_first_line(code));
    if (interpreter::push_frame(thread_, frame()) < 0) return -1;
    on_stack_ = true;
    if (interpreter::profile_frame_start(thread_, frame()) < 0) {
        if (interpreter::REFUSED_START_UNWINDS) {
            // The frame fails at its first line, and its profiler and tools hear it unwind.
            add_traceback();
            leave(nullptr);
            return -1;
        }
        // It ends unreported.
        on_stack_ = false;
        interpreter::pop_frame(thread_, frame());
        return -1;
    }
    return 0;
}

int running_frame::leave(borrowed_ref result) noexcept {
    if (!on_stack_) return 0;
    on_stack_ = false;
    const int profiled = interpreter::profile_frame_return(thread_, frame(), result);
    if (profiled < 0 && result && interpreter::REFUSED_RETURN_UNWINDS) {
        // The frame fails where it returns, and the tools hear it unwind; an exception
        // raised meanwhile replaces the profiler's.
        add_traceback();
        interpreter::profile_frame_return(thread_, frame(), nullptr);
    }
    interpreter::pop_frame(thread_, frame());
    return profiled;
}

void running_frame::add_traceback() noexcept {
    borrowed_ref traceback = interpreter::pending_traceback(thread_);
    const bool ours = traceback && PyTraceBack_Check(traceback.get()) &&
                      interpreter::traceback_frame(traceback) == frame();
    if (ours) return;
    // A debugger's jump accepted meanwhile (from a callee's 'line' event) moved the
    // frame's instruction: back to the step, so that the entry's line and the line of
    // its instruction (tb_lasti, which the traceback module reads) are the step's.
    restate_line();
    interpreter::push_traceback_entry(thread_, frame(), lines_->reported_line(line_));
}

bool running_frame::begin_handler(caught_exception& caught, borrowed_ref classes) noexcept {
    add_traceback();
    if (classes && !pending_matches(classes)) return false;
    caught.catch_pending();
    caught.begin_handling();
    return true;
}

}  // namespace celltext
