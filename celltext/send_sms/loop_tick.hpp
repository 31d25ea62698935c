// The tick at the end of each iteration of a long native loop: it gives signal handlers,
// pending calls, other threads and asynchronous exceptions their chance, as the
// interpreter's own loops do between instructions.
#pragma once

namespace celltext {

// Counts down one process-wide countdown (shared by every loop that ticks); every 21st
// tick runs pending calls, lets other threads take the interpreter lock, and raises an
// exception that another thread posted for this one. 0, or -1 with the exception set.
int loop_tick() noexcept;

}  // namespace celltext
