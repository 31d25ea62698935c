// The greenlet that runs on this thread, and a wait that lets this thread's other greenlets
// run through gevent's hub. A program that never imports greenlet pays one look into
// sys.modules per question: celltext imports neither greenlet nor gevent itself.
#pragma once

#include <algorithm>

#include "celltext/core/owned_ref.hpp"

namespace celltext::greenlets {

// The running greenlet when the program has imported greenlet and it is not its thread's
// main greenlet; empty otherwise (the thread stands for its main greenlet, which lives
// and dies with it). 0, or -1 with the exception set.
int running(owned_ref& greenlet) noexcept;

// The running greenlet of one native call, as running() gives it, asked once: a C
// function's frames run on one greenlet from its start to its end (a switch suspends the
// whole C stack of a greenlet), so the answer cannot change while the call runs, even if
// greenlet is imported meanwhile. Saves a look into sys.modules per port. Held borrowed:
// the greenlet is alive whenever its call runs (its thread's state holds the running one),
// and a reference from its own C stack would keep a suspended greenlet from ever being
// freed.
class of_this_call {
  public:
    // As running(): 0, or -1 with the exception set.
    int get(borrowed_ref& greenlet) noexcept {
        if (!known_) {
            owned_ref found;
            if (running(found) < 0) return -1;
            greenlet_ = found.get();
            known_ = true;
        }
        greenlet = greenlet_;
        return 0;
    }

  private:
    borrowed_ref greenlet_;
    bool known_ = false;
};

// Lets this thread's other greenlets run for about `seconds`, through gevent's sleep:
// 1 once back, 0 when this thread has no gevent hub (nothing was done), or -1 with the
// exception that the wait raised (GreenletExit, gevent.Timeout, KeyboardInterrupt, or
// gevent's refusal to block inside the hub itself).
int pause_in_hub(double seconds) noexcept;

// Tries `try_take` (true once it took what it waits for) between pauses in gevent's hub, so
// that this thread's other greenlets (a holder among them, perhaps) run meanwhile: from a
// mere turn for the others up to a fraction of a send's 2 s. 1 once taken, 0 when this
// thread has no hub (the caller waits its own way), -1 with the exception a pause raised.
template <class Try>
int take_in_hub(Try&& try_take) noexcept {
    constexpr double FIRST_PAUSE = 0.0, SECOND_PAUSE = 0.001, LONGEST_PAUSE = 0.02;
    for (double pause = FIRST_PAUSE;;) {
        const int paused = pause_in_hub(pause);
        if (paused <= 0) return paused;
        if (try_take()) return 1;
        pause = pause == FIRST_PAUSE ? SECOND_PAUSE : std::min(2 * pause, LONGEST_PAUSE);
    }
}

}  // namespace celltext::greenlets
