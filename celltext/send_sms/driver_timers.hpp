// The driver's network-coverage wait starts a threading.Timer for its whole timeout and
// never cancels it. The timer thread is not a daemon, so a program that has sent its
// message would sit idle for up to the timeout before it can exit. Around the wait, the
// timers that the wait itself left running are cancelled, and nothing else: only a
// threading.Timer that appeared during the wait and whose function comes from the
// package of the modem's class (or of one of its bases). A driver that cancels its own
// timer leaves nothing to do.
#pragma once

#include "celltext/core/owned_ref.hpp"

namespace celltext {

class leftover_driver_timers {
  public:
    // Notes the timers that exist before the wait. 0, or -1 with an exception set that
    // does not derive from Exception (a failure to look is no reason to fail the step).
    int note_existing() noexcept;
    // Cancels the driver's timers that have appeared since note_existing(). 0, or -1 as
    // there. Must not be called while an exception is pending.
    int cancel_new(borrowed_ref modem) noexcept;

  private:
    owned_ref existing_;  // a list of the Timer objects found before, or empty for none
};

}  // namespace celltext
