#include "celltext/core/interpreter/code_objects.hpp"

#include <opcode.h>

namespace celltext::interpreter {

namespace {

// The raise: of something that is no exception, which fails with TypeError at once. The
// frames never run any instruction; the raise is for programs that run the code object
// itself (exec(), eval(), a function rebuilt from it), which would otherwise run off the
// end of the bytecode. It needs no constants or names, and one stack slot. Where it comes
// right after the first instruction, no line instruction can be reached, so the
// interpreter refuses a debugger's jump from a frame that stands at one rather than
// accept a move that these frames cannot make (compat.hpp).
constexpr int RAISE_STACK_SIZE = 1;

// The instructions: the first, at the code's first line, and one NOP for each listed line,
// which is never executed (3.8 and 3.9 count a frame's f_lasti in bytes of them), with
// the raise (line_instruction() says where each line's stands). From 3.11 the first is a
// RESUME, so that a frame standing at any of them counts as started.
owned_ref encode_instructions(const line_table& lines) noexcept {
    constexpr int most = line_table::MAX_LINES + 1 + FIRST_INSTRUCTION_CACHE + RAISE_INSTRUCTIONS;
    unsigned char bytes[2 * most];
    int size = 0;
    auto add = [&bytes, &size](int opcode, int argument) noexcept {
        bytes[size++] = static_cast<unsigned char>(opcode);
        bytes[size++] = static_cast<unsigned char>(argument);
    };
    auto add_raise = [&add]() noexcept {
        add(BUILD_TUPLE, 0);
        add(RAISE_VARARGS, 1);  // TypeError: exceptions must derive from BaseException
    };
#if CELLTEXT_CODE_STARTS_WITH_RESUME
    add(RESUME, 0);  // oparg 0: the start of a function
    for (int n = 0; n < FIRST_INSTRUCTION_CACHE; ++n) add(CACHE, 0);
#else
    add(NOP, 0);
#endif
    if (CELLTEXT_RAISE_AFTER_START) add_raise();
    for (int n = 1; n <= lines.count(); ++n) add(NOP, 0);
    if (!CELLTEXT_RAISE_AFTER_START) add_raise();
    return owned_ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), size));
}

// The line of instruction i: the line at position n of the table for that line's
// instruction; the first line for the first instruction and the raise.
int instruction_line(const line_table& lines, int i) noexcept {
    const int n = CELLTEXT_RAISE_AFTER_START ? i - RAISE_INSTRUCTIONS : i;
    return n >= 1 && n <= lines.count() ? lines.line_at(n) : lines.first_line();
}

// The lines of the instructions as the code's line table.
owned_ref encode_line_table(const line_table& lines) noexcept {
    constexpr int most = line_table::MAX_LINES + 1 + RAISE_INSTRUCTIONS;
    char bytes[3 * most];
    int size = 0;
    const int instructions = lines.count() + 1 + RAISE_INSTRUCTIONS;
    int previous = lines.first_line();
#if CELLTEXT_LINE_TABLE_LNOTAB
    // co_lnotab: (byte offset step, line step) pairs, for the instructions after the
    // first; line steps are signed.
    for (int n = 1; n < instructions; ++n) {
        const int line = instruction_line(lines, n);
        bytes[size++] = 2;
        bytes[size++] = static_cast<char>(static_cast<signed char>(line - previous));
        previous = line;
    }
#elif CELLTEXT_LOCATION_TABLE
    // The location table (PEP 657): for each instruction from the first, an entry of the
    // "no column" kind (1 1101 xxx: xxx + 1 code units, the first instruction's with its
    // cache), then its line step as a signed varint (sign in the low bit, 6 bits a byte,
    // 0x40 while more follow).
    for (int n = 0; n < instructions; ++n) {
        const int line = instruction_line(lines, n);
        const int step = line - previous;
        unsigned value =
            step < 0 ? (static_cast<unsigned>(-step) << 1) | 1u : static_cast<unsigned>(step) << 1;
        const int units = n == 0 ? 1 + FIRST_INSTRUCTION_CACHE : 1;
        bytes[size++] = static_cast<char>(0x80 | (13 << 3) | (units - 1));
        for (; value >= 64; value >>= 6) bytes[size++] = static_cast<char>(0x40 | (value & 63));
        bytes[size++] = static_cast<char>(value);
        previous = line;
    }
#else
    // co_linetable (PEP 626): (byte length, line step) pairs, one for each instruction
    // from the first; line steps are signed.
    for (int n = 0; n < instructions; ++n) {
        const int line = instruction_line(lines, n);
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
                           int flags, const char* docstring) noexcept {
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
#if CELLTEXT_CODE_DOCSTRING_CONSTANT
    // As the compiler makes a function's code: flagged, with the docstring first.
    owned_ref constants = docstring ? owned_ref::steal(Py_BuildValue("(s)", docstring))
                                    : owned_ref::borrow(empty_tuple.get());
    if (!constants) return {};
    if (docstring) flags |= CO_HAS_DOCSTRING;
#else
    (void)docstring;  // the function object alone holds it
    borrowed_ref constants = empty_tuple;
#endif
#if CELLTEXT_CODE_QUALNAME_AND_EXCEPTION_TABLE
    owned_ref no_handlers = owned_ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!no_handlers) return {};
#if CELLTEXT_CODE_CONSTRUCTOR_UNSTABLE
    PyCodeObject* code = PyUnstable_Code_NewWithPosOnlyArgs(
#else
    PyCodeObject* code = PyCode_NewWithPosOnlyArgs(
#endif
        argument_count, 0, 0, static_cast<int>(count), RAISE_STACK_SIZE, flags, instructions.get(),
        constants.get(), empty_tuple.get(), names.get(), empty_tuple.get(), empty_tuple.get(),
        filename.get(), code_name.get(), code_name.get(), lines.first_line(), line_bytes.get(),
        no_handlers.get());
    return owned_ref::steal(reinterpret_cast<PyObject*>(code));
#else
    return owned_ref::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argument_count, 0, 0, static_cast<int>(count), RAISE_STACK_SIZE, flags, instructions.get(),
        constants.get(), empty_tuple.get(), names.get(), empty_tuple.get(), empty_tuple.get(),
        filename.get(), code_name.get(), lines.first_line(), line_bytes.get())));
#endif
}

}  // namespace celltext::interpreter
