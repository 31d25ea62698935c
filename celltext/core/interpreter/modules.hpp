// Module creation details: the definition API level and the package context.
#pragma once

#include "celltext/core/interpreter/compat.hpp"

namespace celltext::interpreter {

// The module-definition API level that PyModule_Create2 is given.
constexpr int MODULE_API_VERSION = 1013;

// The full name under which the import system is loading an extension file right now,
// or null outside such a load.
inline const char* package_context() noexcept {
#if CELLTEXT_PACKAGE_CONTEXT_VARIABLE
    return _Py_PackageContext;
#else
    return nullptr;  // FIXME
#endif
}

}  // namespace celltext::interpreter
