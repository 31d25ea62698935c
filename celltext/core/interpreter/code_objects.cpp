#include "celltext/core/interpreter/code_objects.hpp"

#if !CELLTEXT_LINE_TABLE_LNOTAB
#include <opcode.h>
#endif

namespace celltext::interpreter {

namespace {

// The instructions: none on 3.8 and 3.9, where the line table stands on its own; from
// 3.10, one NOP for each line, which is never executed. From 3.11 the first is a RESUME
// instead, so that a frame standing at any of them counts as started.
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
#if CELLTEXT_CODE_STARTS_WITH_RESUME
    bytes[0] = static_cast<char>(RESUME);  // oparg 0: the start of a function
#endif
    return owned_ref::steal(PyBytes_FromStringAndSize(bytes, 2 * (lines.count() + 1)));
#endif
}

// The table as the code's line table: instruction n (from 1) reports the line at
// position n of the table, the instruction before them the first line.
owned_ref encode_line_table(const line_table& lines) noexcept {
    char bytes[3 * (line_table::MAX_LINES + 1)];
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
#elif CELLTEXT_LOCATION_TABLE
    // The location table (PEP 657): for each instruction from the first, an entry of the
    // "no column" kind (1 1101 000: one code unit), then its line step as a signed
    // varint (sign in the low bit, 6 bits a byte, 0x40 while more follow).
    int previous = lines.first_line();
    for (int n = 0; n <= lines.count(); ++n) {
        const int line = n == 0 ? lines.first_line() : lines.line_at(n);
        const int step = line - previous;
        unsigned value =
            step < 0 ? (static_cast<unsigned>(-step) << 1) | 1u : static_cast<unsigned>(step) << 1;
        bytes[size++] = static_cast<char>(0x80 | (13 << 3));
        for (; value >= 64; value >>= 6) bytes[size++] = static_cast<char>(0x40 | (value & 63));
        bytes[size++] = static_cast<char>(value);
        previous = line;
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
#if CELLTEXT_CODE_QUALNAME_AND_EXCEPTION_TABLE
    owned_ref no_handlers = owned_ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!no_handlers) return {};
#if CELLTEXT_CODE_CONSTRUCTOR_UNSTABLE
    PyCodeObject* code = PyUnstable_Code_NewWithPosOnlyArgs(
#else
    PyCodeObject* code = PyCode_NewWithPosOnlyArgs(
#endif
        argument_count, 0, 0, static_cast<int>(count), 0, flags, instructions.get(),
        empty_tuple.get(), empty_tuple.get(), names.get(), empty_tuple.get(), empty_tuple.get(),
        filename.get(), code_name.get(), code_name.get(), lines.first_line(), line_bytes.get(),
        no_handlers.get());
    return owned_ref::steal(reinterpret_cast<PyObject*>(code));
#else
    return owned_ref::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argument_count, 0, 0, static_cast<int>(count), 0, flags, instructions.get(), empty_tuple.get(),
        empty_tuple.get(), names.get(), empty_tuple.get(), empty_tuple.get(), filename.get(),
        code_name.get(), lines.first_line(), line_bytes.get())));
#endif
}

}  // namespace celltext::interpreter
