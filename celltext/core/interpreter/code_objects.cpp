#include "celltext/core/interpreter/code_objects.hpp"

#if !CELLTEXT_LINE_TABLE_LNOTAB
#include <opcode.h>
#endif

namespace celltext::interpreter {

namespace {

// The instructions: none on 3.8 and 3.9, where the line table stands on its own; from
// 3.10, one NOP for each line, which is never executed.
owned_ref encode_instructions(const line_table& lines) noexcept {
#if CELLTEXT_LINE_TABLE_LNOTAB
    (void)lines;
    return owned_ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
#else
    char bytes[2 * (line_table::MAX_LINES + 1)];
    for (int n = 0; n <= lines.count(); ++n) {
        bytes[2 * n] = NOP;
        bytes[2 * n + 1] = 0;
    }
    return owned_ref::steal(PyBytes_FromStringAndSize(bytes, 2 * (lines.count() + 1)));
#endif
}

// The table as the code's line table: instruction n (from 1) reports the line at
// position n of the table, the instruction before them the first line.
owned_ref encode_line_table(const line_table& lines) noexcept {
    char bytes[2 * (line_table::MAX_LINES + 1)];
    int size = 0;
#if CELLTEXT_LINE_TABLE_LNOTAB
    // co_lnotab: (byte offset step, line step) pairs, for the instructions after the
    // first; line steps are signed.
    int previous = lines.first_line();
    for (int n = 1; n <= lines.count(); ++n) {
        bytes[size++] = 2;
        bytes[size++] = static_cast<char>(static_cast<signed char>(lines.line_at(n) - previous));
        previous = lines.line_at(n);
    }
#else
    // co_linetable (PEP 626): (byte length, line step) pairs, one for each instruction
    // from the first; line steps are signed.
    int previous = lines.first_line();
    for (int n = 0; n <= lines.count(); ++n) {
        const int line = n == 0 ? lines.first_line() : lines.line_at(n);
        bytes[size++] = 2;
        bytes[size++] = static_cast<char>(static_cast<signed char>(line - previous));
        previous = line;
    }
#endif
    return owned_ref::steal(PyBytes_FromStringAndSize(bytes, size));
}

}  // namespace

owned_ref make_code_object(borrowed_ref filename, const char* name, const line_table& lines,
                           int argument_count, const char* const* local_names, size_t count,
                           int flags) noexcept {
    owned_ref names = owned_ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!names) return {};
    for (size_t i = 0; i < count; ++i) {
        PyObject* s = PyUnicode_InternFromString(local_names[i]);
        if (s == nullptr) return {};
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), s);  // takes the reference
    }
    owned_ref instructions = encode_instructions(lines);
    owned_ref empty_tuple = owned_ref::steal(PyTuple_New(0));
    owned_ref line_bytes = encode_line_table(lines);
    owned_ref code_name = owned_ref::steal(PyUnicode_InternFromString(name));
    if (!instructions || !empty_tuple || !line_bytes || !code_name) return {};
    return owned_ref::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argument_count, 0, 0, 0, 0, flags, instructions.get(), empty_tuple.get(),
        empty_tuple.get(), names.get(), empty_tuple.get(), empty_tuple.get(), filename.get(),
        code_name.get(), lines.first_line(), line_bytes.get())));
}

}  // namespace celltext::interpreter
