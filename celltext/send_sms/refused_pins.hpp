// PINs that a port's modem refused. A SIM blocks after three wrong PINs, and a program that
// retries a send in a loop would block it within three calls: once the modem on a port has
// answered a PIN with IncorrectPinError, no send of this process gives that PIN to that
// port again. Another PIN is tried as usual.
//
// Only a keyed hash of each PIN is kept (the interpreter's hash of its str, keyed per
// process), never the PIN, in a table that Python code cannot reach, keyed by the port's
// text (ports that are not str are not remembered).
#pragma once

#include "celltext/core/owned_ref.hpp"

namespace celltext {

// True when some PIN was refused on `port` before: only then is refused_before() needed.
bool has_refused_pins(borrowed_ref port) noexcept;
// 1 when `pin` was refused on `port` before, 0 when not (or when that cannot be told),
// -1 with the exception set when telling it raised what may not be dropped.
int refused_before(borrowed_ref port, borrowed_ref pin) noexcept;
// `exception`, raised by connect with `pin` on `port`, refuses the PIN (its class, or one
// of its bases, is named IncorrectPinError): it is remembered. 0, or -1 with the exception
// set when remembering it raised what may not be dropped.
int note_refusal(borrowed_ref port, borrowed_ref pin, borrowed_ref exception) noexcept;

}  // namespace celltext
