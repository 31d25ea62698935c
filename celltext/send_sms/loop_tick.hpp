// The tick at the end of each iteration of a long native loop: it gives signal handlers,
// pending calls, other threads and asynchronous exceptions their chance, as the
// interpreter's own loops do between instructions.
#pragma once

namespace celltext {

namespace loop_tick_detail {
constexpr int TICK_INTERVAL = 20;
// Shared by every loop that ticks; changed only while holding the interpreter lock.
inline int countdown = TICK_INTERVAL;
int run_slow_path() noexcept;
}  // namespace loop_tick_detail

// Counts the countdown down: true at every 21st tick, when run_loop_tick() is due.
inline bool loop_tick_due() noexcept { return --loop_tick_detail::countdown < 0; }
// Runs pending calls, lets other threads take the interpreter lock, and raises an
// exception that another thread posted for this one: 0, or -1 with the exception set.
inline int run_loop_tick() noexcept { return loop_tick_detail::run_slow_path(); }

// A tick: run_loop_tick() when it is due.
inline int loop_tick() noexcept { return loop_tick_due() ? run_loop_tick() : 0; }

}  // namespace celltext
