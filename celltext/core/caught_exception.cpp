/*
 * Carries an except clause through its steps: the pending exception is taken and normalised,
 * swapped with the thread's handled-exception record while handling, then raised again or
 * released.
 */
#include "celltext/core/caught_exception.hpp"

#include <utility>

namespace celltext {

void caught_exception::catch_pending() noexcept {
    held_ = interpreter::take_pending(thread_);
    interpreter::normalize(held_);
    // The class is kept here because, while handling, held_ holds the record's earlier exception
    // instead of the caught one.
    type_seen_ = interpreter::exception_type(held_);
}

void caught_exception::begin_handling() noexcept {
    if (handling_) return;
    handling_ = true;
    interpreter::exchange_handled_exception(thread_, held_);
}

void caught_exception::end_handling() noexcept {
    if (!handling_) return;
    handling_ = false;
    interpreter::exchange_handled_exception(thread_, held_);
}

void caught_exception::reraise() noexcept {
    end_handling();
    interpreter::restore_pending(thread_, std::move(held_));
}

void caught_exception::drop() noexcept {
    end_handling();
    held_ = {};
}

}  // namespace celltext
