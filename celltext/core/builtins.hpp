// The interpreter's builtins module.
#pragma once

#include "celltext/core/owned_ref.hpp"

namespace celltext {

// The dictionary of the `builtins` module (borrowed; the module is kept once found), or
// null with an exception set.
borrowed_ref builtins_dict() noexcept;

}  // namespace celltext
