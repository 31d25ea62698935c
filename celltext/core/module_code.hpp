// What module code does with names: global lookups and imports, done the way the
// interpreter does them for Python module code.
#pragma once

#include "celltext/core/interned.hpp"
#include "celltext/core/owned_ref.hpp"
#include "celltext/core/running_frame.hpp"

namespace celltext {

// load_global() once the module's dictionary did not give `name`: the builtins' value,
// or empty with the exception set.
owned_ref load_global_after_miss(borrowed_ref builtins, borrowed_ref name) noexcept;
// The value of global `name`: the module's dictionary first, then the builtins. Empty
// with NameError "name '...' is not defined" when neither has it. The usual case is
// inline: the loops that read globals for every port or candidate keep it in place
// whatever the link-time inliner makes of the rest.
inline owned_ref load_global(borrowed_ref globals, borrowed_ref builtins,
                             borrowed_ref name) noexcept {
    PyObject* value = PyDict_GetItemWithError(globals.get(), name.get());
    if (value != nullptr) return owned_ref::borrow(value);
    return load_global_after_miss(builtins, name);
}
// The same, for the globals and builtins of the frame that reads it.
inline owned_ref load_global(const running_frame& frame, const interned& name) noexcept {
    return load_global(frame.globals(), frame.builtins(), name);
}

// builtins["__import__"](name, globals, None, fromlist, 0), looked up at each call.
// `fromlist` may be null for a plain import. Empty with the exception set on failure.
owned_ref import_module(borrowed_ref builtins, borrowed_ref name, borrowed_ref globals,
                        borrowed_ref fromlist) noexcept;

// `from module import name`: the attribute, or ImportError
// "cannot import name 'name' from 'module' (file)".
owned_ref import_from(borrowed_ref module, borrowed_ref name) noexcept;

}  // namespace celltext
