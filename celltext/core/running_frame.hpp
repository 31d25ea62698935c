// A frame of one of the extension's own code objects, on the current thread's frame
// stack for as long as the native code that it stands for runs. It gives callers and
// tracebacks the function name, file name, current line and locals of that code.
//
// A function frame keeps the locals that the function has bound, current at every
// binding (interpreter::bind_local): whoever reads the running frame's f_locals (a debugger
// stopped in code that the function called, a traceback printer, a profiler) sees exactly
// the bound names with their values, as for a Python function.
#pragma once

#include "celltext/core/caught_exception.hpp"
#include "celltext/core/interpreter/exceptions.hpp"
#include "celltext/core/interpreter/frames.hpp"
#include "celltext/core/line_table.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext {

class running_frame {
  public:
    running_frame() noexcept = default;
    running_frame(const running_frame&) = delete;
    running_frame& operator=(const running_frame&) = delete;
    ~running_frame() { leave(); }

    // Makes the frame and makes it the thread's current frame, marked as executing, at
    // its code's first line, and tells a profiler so (a profiler that refuses it makes it
    // fail as the eval loop makes a Python frame fail). A function's frame keeps locals of
    // its own (`locals` is ignored); otherwise `locals` is the mapping. The code looks
    // names up in `globals` and `builtins` (not null). Returns -1 with the exception set
    // on failure. `lines` is the table the code object was made with; it outlives the
    // frame.
    int enter(borrowed_ref code, const line_table& lines, borrowed_ref globals, borrowed_ref locals,
              borrowed_ref builtins) noexcept;
    // Takes the frame off the thread's stack, telling a profiler that it returns
    // `result`, or that it fails when `result` is empty (the exception pending). 0, or -1
    // with the profiler's exception set (where the eval loop makes a refused return the
    // frame's failure, with its traceback entry). Idempotent.
    int leave(borrowed_ref result) noexcept;
    // The same for a frame that returns None, or fails when an exception is pending.
    int leave() noexcept { return leave(PyErr_Occurred() ? nullptr : Py_None); }
    // The usual way out: `result`, or empty with the exception set when the function or
    // the profiler failed (a failed function's traceback gets the frame's entry first).
    owned_ref finish(owned_ref result) noexcept {
        if (!result) {
            add_traceback();
            leave(nullptr);
            return {};
        }
        if (leave(result) < 0) return {};
        return result;
    }

    void set_line(int line) noexcept { set_line(lines_->at(line)); }
    // The same, for a line whose position was worked out from the frame's constant table.
    void set_line(frame_line at) noexcept {
        line_ = at.line;
        interpreter::set_frame_line(frame(), at.index, at.line);
    }
    int line() const noexcept { return line_; }
    // Sets the current line again, so that the frame shows it whatever a debugger's jump
    // made of it meanwhile (from 3.10 the interpreter accepts some jumps asked of a
    // running frame).
    void restate_line() noexcept { set_line(line_); }

    // Puts an entry for this frame, at its current line, at the head of the pending
    // exception's traceback, unless the newest entry already belongs to this frame.
    void add_traceback() noexcept;
    // add_traceback(), then empty: the usual way out of a failed step.
    owned_ref fail() noexcept {
        add_traceback();
        return {};
    }

    // Runs `step` (0, or -1 with an exception set) with the pending failure set aside, so
    // that the failure stays the exception whatever the step does.
    template <class Step>
    void keeping_failure(Step step) noexcept {
        interpreter::keeping_pending(thread_, step);
    }

    // True when the pending exception is an instance of `classes` (as an `except` clause
    // tests it, without normalising it).
    bool pending_matches(borrowed_ref classes) const noexcept {
        return PyErr_GivenExceptionMatches(interpreter::pending_type(thread_).get(),
                                           classes.get()) != 0;
    }

    // The start of an `except` or `finally` clause for the step that failed at the current
    // line: the pending exception gets this frame's traceback entry; then, if it is an
    // instance of `classes` (any exception when `classes` is null), it is caught into
    // `caught` and becomes the exception being handled, and the result is true. An
    // exception that does not match stays pending (false), to leave the function.
    bool begin_handler(caught_exception& caught, borrowed_ref classes = borrowed_ref()) noexcept;

    // Binds the local variable at position `k` of the code object's local names; the value
    // it held before is released now. -1 with the exception set on failure.
    int bind(int k, borrowed_ref value) noexcept {
        return interpreter::bind_local(frame(), k, value);
    }

    interpreter::frame_object* frame() const noexcept { return interpreter::as_frame(frame_); }
    // The namespaces that the frame was entered with, which it holds while it lives.
    borrowed_ref globals() const noexcept { return globals_; }
    borrowed_ref builtins() const noexcept { return builtins_; }
    // The thread the frame runs on (set by enter()).
    interpreter::thread_state* thread() const noexcept { return thread_; }

  private:
    interpreter::thread_state* thread_ = nullptr;
    owned_ref frame_;
    bool on_stack_ = false;
    int line_ = 0;
    const line_table* lines_ = nullptr;
    borrowed_ref globals_;
    borrowed_ref builtins_;
};

}  // namespace celltext
