// Module creation details: the definition API level, the package context, and which
// interpreter is asking.
#pragma once

#include "celltext/core/interpreter/compat.hpp"

namespace celltext::interpreter {

// The module-definition API level that PyModule_Create2 is given.
constexpr int MODULE_API_VERSION = 1013;

#if !CELLTEXT_PACKAGE_CONTEXT_VARIABLE
// From 3.12 no public means reads the package context before a module is made; the full
// name is known only as the one that PyModule_Create2 gives a module whose definition's
// name is the last part of it. The entry point notes that name here.
inline const char* noted_package_context = nullptr;
#endif

// The full name under which the import system is loading (or, from 3.12, last loaded
// under an outer package) this extension file, or null.
inline const char* package_context() noexcept {
#if CELLTEXT_PACKAGE_CONTEXT_VARIABLE
    return _Py_PackageContext;
#else
    return noted_package_context;
#endif
}

// Notes the full name that a newly made module was given, when the import system gave
// it one under an outer package (`full_name` lives as long as the process).
inline void note_created_module_name(const char* full_name) noexcept {
#if CELLTEXT_PACKAGE_CONTEXT_VARIABLE
    (void)full_name;  // the interpreter's own variable says it
#else
    noted_package_context = full_name;
#endif
}

// The extension keeps its state (the finder on sys.meta_path, kept modules and code
// objects, interned names, its static types) for one interpreter: the main one, whose
// objects it holds. Every entry point that another interpreter can reach (the module
// initialisation, the finder's methods) calls this first, before it touches any of that
// state: 0 in the main interpreter, else -1 with an ImportError set.
inline int refuse_other_interpreters() noexcept {
#if CELLTEXT_INTERPRETER_GET_PRIVATE
    PyInterpreterState* current = _PyInterpreterState_Get();
#else
    PyInterpreterState* current = PyInterpreterState_Get();
#endif
    if (current == PyInterpreterState_Main()) return 0;
    PyErr_SetString(PyExc_ImportError,
                    "celltext supports only the main interpreter, not a sub-interpreter");
    return -1;
}

}  // namespace celltext::interpreter
