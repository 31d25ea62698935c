// A frame of one of the extension's own code objects, on the current thread's frame
// stack for as long as the native code that it stands for runs. It gives callers and
// tracebacks the function name, file name, current line and locals of that code.
//
// A function frame (CO_NEWLOCALS) keeps the locals that the function has bound in its
// locals mapping, current at every binding: whoever reads the running frame's f_locals
// (a debugger stopped in code that the function called, a traceback printer, a profiler)
// sees exactly the bound names with their values, as for a Python function.
#pragma once

#include "celltext/core/interpreter.hpp"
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
    // its code's first line. A code object with CO_NEWLOCALS gets a mapping of its own at
    // its first binding (`locals` is ignored); otherwise `locals` is the mapping. Returns
    // -1 with the exception set on failure.
    // `lines` is the table the code object was made with; it outlives the frame.
    int enter(borrowed_ref code, const line_table& lines, borrowed_ref globals, borrowed_ref locals,
              borrowed_ref builtins) noexcept;
    // Takes the frame off the thread's stack. Idempotent.
    void leave() noexcept;

    void set_line(int line) noexcept { set_line(lines_->at(line)); }
    // The same, for a line whose offset was worked out from the frame's constant table.
    void set_line(frame_line at) noexcept {
        line_ = at.line;
        interpreter::set_frame_line(frame(), at.offset, at.line);
    }
    int line() const noexcept { return line_; }

    // Puts an entry for this frame, at its current line, at the head of the pending
    // exception's traceback, unless the newest entry already belongs to this frame.
    void add_traceback() noexcept;
    // add_traceback(), then null: the usual way out of a failed step.
    PyObject* fail() noexcept {
        add_traceback();
        return nullptr;
    }

    // Runs `step` (0, or -1 with an exception set) with the pending failure set aside, so
    // that the failure stays the exception whatever the step does.
    template <class Step>
    void keeping_failure(Step step) noexcept {
        PyObject *type, *value, *traceback;
        interpreter::take_pending(thread_, &type, &value, &traceback);
        if (step() < 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }

    // Binds the local variable at position `k` of the code object's local names; the value
    // it held before is released now. -1 with the exception set on failure.
    int bind(int k, borrowed_ref value) noexcept {
        PyObject* mapping = locals_mapping();
        if (mapping == nullptr) return -1;
        return PyDict_SetItem(mapping, local_names_[k], value.get());
    }

    PyFrameObject* frame() const noexcept { return reinterpret_cast<PyFrameObject*>(frame_.get()); }
    PyObject* globals() const noexcept { return frame()->f_globals; }
    PyObject* builtins() const noexcept { return interpreter::frame_builtins(frame()); }
    // The thread the frame runs on (set by enter()).
    PyThreadState* thread() const noexcept { return thread_; }

  private:
    // The frame's locals mapping, made at the first binding (borrowed; the frame holds it).
    PyObject* locals_mapping() noexcept;

    PyThreadState* thread_ = nullptr;
    owned_ref frame_;
    bool on_stack_ = false;
    int line_ = 0;
    const line_table* lines_ = nullptr;
    PyObject* const* local_names_ = nullptr;  // the code object's co_varnames, borrowed
};

// A code object for native code: no bytecode, but the given line table, so that a frame
// of it can report each of the table's lines.
owned_ref make_code_object(borrowed_ref filename, const char* name, const line_table& lines,
                           int argcount, const char* const* varnames, size_t count,
                           int flags) noexcept;
template <size_t N>
owned_ref make_code_object(borrowed_ref filename, const char* name, const line_table& lines,
                           int argcount, const char* const (&varnames)[N], int flags) noexcept {
    return make_code_object(filename, name, lines, argcount, varnames, N, flags);
}

}  // namespace celltext
