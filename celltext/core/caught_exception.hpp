// The work of an `except` clause written in C++: take the pending exception up, make it
// the one being handled while the handler runs, then drop it or raise it again.
#pragma once

#include "celltext/core/interpreter/exceptions.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext {

class caught_exception {
  public:
    // `thread` is the calling thread: its pending exception is caught, and its record of
    // the exception being handled is used.
    explicit caught_exception(interpreter::thread_state* thread) noexcept : thread_(thread) {}
    caught_exception(const caught_exception&) = delete;
    caught_exception& operator=(const caught_exception&) = delete;
    // A handler that is left early gives the handled exception back.
    ~caught_exception() { end_handling(); }

    // Takes the pending exception (which must be set), normalised and with its
    // __traceback__ attached, as the interpreter does before running a handler.
    void catch_pending() noexcept;

    // The caught exception (borrowed: the handler keeps it alive until it ends).
    borrowed_ref exception() const noexcept {
        return handling_ ? interpreter::handled_exception(thread_) : interpreter::exception_value(held_);
    }

    bool matches(borrowed_ref classes) const noexcept {
        return PyErr_GivenExceptionMatches(type_seen_.get(), classes.get()) != 0;
    }

    // Makes this exception the one that sys.exc_info() reports: it moves into the
    // thread's record, and what the record held is kept until end_handling() puts it back
    // (and takes the exception back).
    void begin_handling() noexcept;
    void end_handling() noexcept;

    // Both end the handling first. reraise() sets the caught exception again, unchanged
    // (same object, same traceback); drop() lets it go.
    void reraise() noexcept;
    void drop() noexcept;

  private:
    // The exception while the thread's record does not hold it; the record's own while
    // it does.
    interpreter::exception_parts held_;
    borrowed_ref type_seen_;  // the exception's class, kept alive by whichever holds it
    interpreter::thread_state* thread_;
    bool handling_ = false;
};

}  // namespace celltext
