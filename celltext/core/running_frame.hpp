// A frame of one of the extension's own code objects, on the current thread's frame
// stack for as long as the native code that it stands for runs. It gives callers and
// tracebacks the function name, file name, current line and locals of that code.
#pragma once

#include <initializer_list>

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
    // its code's first line. A code object with CO_NEWLOCALS gets a fresh locals mapping
    // (`locals` is ignored); otherwise `locals` is the mapping. Returns -1 with the
    // exception set on failure.
    // `lines` is the table the code object was made with; it outlives the frame.
    int enter(borrowed_ref code, const line_table& lines, borrowed_ref globals, borrowed_ref locals,
              borrowed_ref builtins) noexcept;
    // Takes the frame off the thread's stack. Idempotent.
    void leave() noexcept;

    void set_line(int line) noexcept {
        line_ = line;
        interpreter::set_frame_line(frame(), lines_->offset(line), line);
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

    // Binds or unbinds a local variable in the frame's locals mapping, where traceback
    // printers and debuggers look for it. -1 with the exception set on failure.
    int bind(PyObject* name, borrowed_ref value) noexcept;
    void unbind(PyObject* name) noexcept;

    PyFrameObject* frame() const noexcept { return reinterpret_cast<PyFrameObject*>(frame_.get()); }
    PyObject* globals() const noexcept { return frame()->f_globals; }
    PyObject* builtins() const noexcept { return interpreter::frame_builtins(frame()); }

  private:
    PyThreadState* thread_ = nullptr;
    owned_ref frame_;
    bool on_stack_ = false;
    int line_ = 0;
    const line_table* lines_ = nullptr;
};

// A code object for native code: no bytecode, but the given line table, so that a frame
// of it can report each of the table's lines.
owned_ref make_code_object(borrowed_ref filename, const char* name, const line_table& lines,
                           int argcount, std::initializer_list<const char*> varnames,
                           int flags) noexcept;

}  // namespace celltext
