// The greenlet that runs on this thread, and a wait that lets this thread's other greenlets
// run through gevent's hub. A program that never imports greenlet pays one look into
// sys.modules per question: celltext imports neither greenlet nor gevent itself.
#pragma once

#include "celltext/core/owned_ref.hpp"

namespace celltext::greenlets {

// The running greenlet when the program has imported greenlet and it is not its thread's
// main greenlet; empty otherwise (the thread stands for its main greenlet, which lives
// and dies with it). 0, or -1 with the exception set.
int running(owned_ref& greenlet) noexcept;

// Lets this thread's other greenlets run for about `seconds`, through gevent's sleep:
// 1 once back, 0 when this thread has no gevent hub (nothing was done), or -1 with the
// exception that the wait raised (GreenletExit, gevent.Timeout, KeyboardInterrupt, or
// gevent's refusal to block inside the hub itself).
int pause_in_hub(double seconds) noexcept;

}  // namespace celltext::greenlets
