// Code objects for native code: the names, file, first line, argument count, local names
// and flags that frames and tracebacks show, and a line table through which a frame can
// report each line of a line_table.
#pragma once

#include <cstddef>

#include "celltext/core/interpreter/compat.hpp"
#include "celltext/core/line_table.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext::interpreter {

#if CELLTEXT_CODE_FLAG_NOFREE
// The flags of a function's code and of a module's code (67 and 64).
constexpr int FUNCTION_CODE_FLAGS = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;
constexpr int MODULE_CODE_FLAGS = CO_NOFREE;
#else
// The flags of a function's code and of a module's code (3 and 0).
constexpr int FUNCTION_CODE_FLAGS = CO_OPTIMIZED | CO_NEWLOCALS;
constexpr int MODULE_CODE_FLAGS = 0;
#endif

// From 3.13 the compiler removes the common indentation of docstrings; native functions
// that stand for Python ones give theirs as the compiler would.
constexpr bool DOCSTRINGS_DEDENTED = CELLTEXT_DOCSTRINGS_DEDENTED;

// The two instructions of the raise that fails with TypeError should a program run a code
// object itself.
constexpr int RAISE_INSTRUCTIONS = 2;
// The code units of the first instruction's inline cache, which follow it.
constexpr int FIRST_INSTRUCTION_CACHE = CELLTEXT_RESUME_CACHE ? 1 : 0;

// The instruction (counted in code units from 0) at which a frame stands to report the
// line at position `index` of its code's line table: the first for the first line, else
// the line's own (after the raise where that comes right after the first).
constexpr int line_instruction(int index) noexcept {
    return index == 0 || !CELLTEXT_RAISE_AFTER_START
               ? index
               : FIRST_INSTRUCTION_CACHE + RAISE_INSTRUCTIONS + index;
}

// A code object with no constants or names, whose instructions are one for each line of
// `lines`, for its frames to stand at, and a raise that fails with TypeError should a
// program run the code object itself. `local_names` are its variable names, the first
// `argument_count` of them its parameters, each a fast local of its frames (co_nlocals
// is their count). `docstring`, a function's (null for none), is kept in the code object
// where the interpreter's own keeps it. Empty with the exception set.
owned_ref make_code_object(borrowed_ref filename, const char* name, const line_table& lines,
                           int argument_count, const char* const* local_names, size_t count,
                           int flags, const char* docstring = nullptr) noexcept;
template <size_t N>
owned_ref make_code_object(borrowed_ref filename, const char* name, const line_table& lines,
                           int argument_count, const char* const (&local_names)[N], int flags,
                           const char* docstring = nullptr) noexcept {
    return make_code_object(filename, name, lines, argument_count, local_names, N, flags,
                            docstring);
}

// Fields of a code object (borrowed where objects).
inline PyCodeObject* as_code(borrowed_ref code) noexcept {
    return reinterpret_cast<PyCodeObject*>(code.get());
}
inline borrowed_ref code_name(borrowed_ref code) noexcept { return as_code(code)->co_name; }
inline int code_first_line(borrowed_ref code) noexcept { return as_code(code)->co_firstlineno; }
inline Py_ssize_t code_argument_count(borrowed_ref code) noexcept {
    return as_code(code)->co_argcount;
}
// The variable names, a tuple whose first code_argument_count() items are the parameters.
// Where the code object keeps the names of all its fast locals instead, those are the
// variable names of these code objects (which have no cell or free variables).
inline borrowed_ref code_local_names(borrowed_ref code) noexcept {
#if CELLTEXT_CODE_LOCALSPLUS_NAMES
    return as_code(code)->co_localsplusnames;
#else
    return as_code(code)->co_varnames;
#endif
}
// The constants of any code object (a Python function's included), or null when `code` is
// not a code object.
inline borrowed_ref code_constants(borrowed_ref code) noexcept {
    return PyCode_Check(code.get()) ? as_code(code)->co_consts : nullptr;
}
// True for a function's code: its frames keep locals of their own (in their fast-local
// slots) instead of a given mapping.
inline bool code_has_own_locals(borrowed_ref code) noexcept {
    return (as_code(code)->co_flags & CO_NEWLOCALS) != 0;
}

}  // namespace celltext::interpreter
