// What the bodies of both modules of this file do alike: the module spec that the import
// system's bootstrap makes, and the attributes every module gets before its body's frame.
#pragma once

#include "celltext/core/owned_ref.hpp"

namespace celltext {

// The import bootstrap module (importlib._bootstrap, which the interpreter holds as
// _frozen_importlib), fetched at first use and kept; null with an exception set.
borrowed_ref import_bootstrap() noexcept;
// The module spec that importlib._bootstrap._spec_from_module makes for `module`, with
// _initializing set to True; empty with an exception set.
owned_ref spec_from_module(borrowed_ref module) noexcept;

// The attributes that every module of this file gets before its body's frame is entered,
// written in this order: __builtins__ (the builtins module's dictionary, only when the
// module has none), __loader__ (the finder type), __spec__ (spec_from_module), __doc__
// (None) and __file__. 0, or -1 with the exception set.
int write_module_attributes(borrowed_ref module, borrowed_ref file) noexcept;

}  // namespace celltext
