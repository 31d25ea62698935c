// A frame of one of the extension's own code objects, on the current thread's frame
// stack for as long as the native code that it stands for runs. It gives callers and
// tracebacks the function name, file name, current line and locals of that code.
//
// A function frame (CO_NEWLOCALS) holds its locals here and puts them into its locals
// mapping only for those who show locals: the traceback entries made for it, and the
// debuggers and profilers that trace the thread (while a hook is set, every binding goes
// to the mapping at once). A local once put there is kept current there, so the mapping
// never holds a value that the function has let go of. Dict stores for every binding
// were most of the function's own cost per probed port.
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
    // its code's first line. A code object with CO_NEWLOCALS has its locals held by this
    // object and gets a mapping when they are first shown (`locals` is ignored); otherwise
    // `locals` is the mapping. Returns -1 with the exception set on failure.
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
        owned_ref previous = owned_ref::borrow(value);
        held_[k].swap(previous);
        bound_ |= bit(k);
        if ((published_ & bit(k)) != 0 || interpreter::tracing(thread_)) return show(k);
        return 0;
    }

    PyFrameObject* frame() const noexcept { return reinterpret_cast<PyFrameObject*>(frame_.get()); }
    PyObject* globals() const noexcept { return frame()->f_globals; }
    PyObject* builtins() const noexcept { return interpreter::frame_builtins(frame()); }
    // The thread the frame runs on (set by enter()).
    PyThreadState* thread() const noexcept { return thread_; }

    // The most locals a frame holds; code objects declare no more (make_code_object).
    static constexpr size_t MAX_HELD_LOCALS = 8;

  private:
    static constexpr unsigned bit(int k) noexcept { return 1u << k; }
    PyObject* locals_mapping() noexcept;
    // Puts the bound locals that the mapping lacks into it; from then on they are kept
    // current there. 0, or -1 with the exception set.
    int publish_locals() noexcept;
    int show(int k) noexcept;

    PyThreadState* thread_ = nullptr;
    owned_ref frame_;
    bool on_stack_ = false;
    int line_ = 0;
    const line_table* lines_ = nullptr;
    // The held locals: the code object's local names (borrowed from it), their values,
    // which of them are bound, and which of those the mapping shows.
    PyObject* const* held_names_ = nullptr;
    int held_count_ = 0;
    owned_ref held_[MAX_HELD_LOCALS];
    unsigned bound_ = 0, published_ = 0;
};

// A code object for native code: no bytecode, but the given line table, so that a frame
// of it can report each of the table's lines.
owned_ref make_code_object(borrowed_ref filename, const char* name, const line_table& lines,
                           int argcount, const char* const* varnames, size_t count,
                           int flags) noexcept;
template <size_t N>
owned_ref make_code_object(borrowed_ref filename, const char* name, const line_table& lines,
                           int argcount, const char* const (&varnames)[N], int flags) noexcept {
    static_assert(N <= running_frame::MAX_HELD_LOCALS, "more locals than a frame holds");
    return make_code_object(filename, name, lines, argcount, varnames, N, flags);
}

}  // namespace celltext
