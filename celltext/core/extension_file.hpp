// Where the extension file was loaded from.
#pragma once

#include "celltext/core/owned_ref.hpp"

namespace celltext {

// The directory of the loaded extension file, "/", and `relative`: the value that a
// module of this file uses as __file__, spec origin and code file name. The directory
// is asked of the dynamic loader once per process. Empty with an exception on failure.
owned_ref module_file_value(const char* relative) noexcept;

}  // namespace celltext
