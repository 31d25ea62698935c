#include "celltext/core/interpreter/code_objects.hpp"

namespace celltext::interpreter {

namespace {

// The table as the code's line table: entry n (from 1) moves one instruction on and to
// the line at position n of the table.
owned_ref encode_line_table(const line_table& lines) noexcept {
#if CELLTEXT_LINE_TABLE_LNOTAB
    // co_lnotab: (byte offset step, line step) pairs; line steps are signed.
    char bytes[2 * line_table::MAX_LINES];
    int previous = lines.first_line();
    for (int n = 0; n < lines.count(); ++n) {
        const int line = lines.line_at(n + 1);
        bytes[2 * n] = 2;
        bytes[2 * n + 1] = static_cast<char>(static_cast<signed char>(line - previous));
        previous = line;
    }
    return owned_ref::steal(PyBytes_FromStringAndSize(bytes, 2 * lines.count()));
#endif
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
    owned_ref empty_bytes = owned_ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    owned_ref empty_tuple = owned_ref::steal(PyTuple_New(0));
    owned_ref line_bytes = encode_line_table(lines);
    owned_ref code_name = owned_ref::steal(PyUnicode_InternFromString(name));
    if (!empty_bytes || !empty_tuple || !line_bytes || !code_name) return {};
    return owned_ref::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argument_count, 0, 0, 0, 0, flags, empty_bytes.get(), empty_tuple.get(),
        empty_tuple.get(), names.get(), empty_tuple.get(), empty_tuple.get(), filename.get(),
        code_name.get(), lines.first_line(), line_bytes.get())));
}

}  // namespace celltext::interpreter
