// The tick at the end of each iteration of a long native loop: it gives signal handlers,
// pending calls, other threads and asynchronous exceptions their chance, as the
// interpreter's own loops do between instructions.
#pragma once

namespace celltext {

namespace loop_tick_detail {
// The slow path runs at every 21st tick: the countdown starts at 20 and the tick that
// takes it below zero runs it and starts the countdown again.
constexpr int TICKS_BETWEEN_SLOW_PATHS = 20;
// Shared by every loop that ticks; changed only while holding the interpreter lock.
inline int countdown = TICKS_BETWEEN_SLOW_PATHS;
}  // namespace loop_tick_detail

// Counts the tick: true when the slow path is due (run_loop_tick()).
inline bool loop_tick_due() noexcept { return --loop_tick_detail::countdown < 0; }
// The slow path: runs pending calls, lets other threads take the interpreter lock, and
// raises an exception that another thread posted for this one. 0, or -1 with the
// exception set.
int run_loop_tick() noexcept;

// A tick: the slow path when it is due.
inline int loop_tick() noexcept { return loop_tick_due() ? run_loop_tick() : 0; }

}  // namespace celltext
