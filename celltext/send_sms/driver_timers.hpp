// The driver's network-coverage wait starts a threading.Timer for its whole timeout and
// never cancels it. The timer thread is not a daemon, so a program that has sent its
// message would sit idle for up to the timeout before it can exit. After the wait, the
// timer that the wait itself left running is cancelled, and no other: a started
// threading.Timer that appeared during the wait, whose function is a closure made by a
// waitForNetworkCoverage function defined in the modem's class or one of its bases, and
// that no such wait still running (in any thread) holds. A program's own timers run on,
// wherever their function is defined; so does the timer that another thread's wait, still
// in progress, counts on for its timeout. A driver that cancels its own timer leaves
// nothing to do.
#pragma once

#include "celltext/core/owned_ref.hpp"

namespace celltext {

class leftover_driver_timers {
  public:
    // Notes the timers that exist before the wait. 0, or -1 with an exception set that
    // does not derive from Exception (a failure to look is no reason to fail the step,
    // but then nothing is cancelled afterwards: no timer can be told apart as the wait's).
    int note_existing() noexcept;
    // Cancels the wait's own timer among those that have appeared since note_existing().
    // 0, or -1 as there. Must not be called while an exception is pending.
    int cancel_new(borrowed_ref modem) noexcept;

  private:
    owned_ref existing_;  // a list of the Timer objects found before the wait
};

}  // namespace celltext
