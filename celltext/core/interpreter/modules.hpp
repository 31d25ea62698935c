// Module creation details: the definition API level and the package context.
#pragma once

#include "celltext/core/interpreter/compat.hpp"

namespace celltext::interpreter {

// The module-definition API level that PyModule_Create2 is given.
constexpr int MODULE_API_VERSION = 1013;

// The full name under which the import system is loading an extension file right now,
// or null outside such a load. From 3.12 no public means reads it: it is always null
// there, and the full name is known only as the one that PyModule_Create2 gives a module
// whose definition's name is the last part of it (which also uses it up).
inline const char* package_context() noexcept {
#if CELLTEXT_PACKAGE_CONTEXT_VARIABLE
    return _Py_PackageContext;
#else
    return nullptr;
#endif
}

}  // namespace celltext::interpreter
