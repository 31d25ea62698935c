// Modules of the interpreter that the extension fetches once and keeps: the builtins
// module and any other one named.
#pragma once

#include "celltext/core/owned_ref.hpp"

namespace celltext {

// The module `name`, kept in `slot` from the first call that finds it: the object that
// sys.modules holds under that name, else the result of importing it. Taking what
// sys.modules holds imports no parent package. Borrowed, or null with an exception set.
borrowed_ref kept_module(process_ref& slot, const char* name) noexcept;

// The `builtins` module (borrowed; kept once found), or null with an exception set.
borrowed_ref builtins_module() noexcept;
// The dictionary of the `builtins` module (borrowed; the module is kept once found), or
// null with an exception set.
borrowed_ref builtins_dict() noexcept;

}  // namespace celltext
