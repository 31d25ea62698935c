#include "celltext/core/running_frame.hpp"

namespace celltext {

int running_frame::enter(borrowed_ref code, const line_table& lines, borrowed_ref globals,
                         borrowed_ref locals, borrowed_ref builtins) noexcept {
    thread_ = interpreter::current_thread();
    lines_ = &lines;
    auto* co = reinterpret_cast<PyCodeObject*>(code.get());
    const bool new_locals = (co->co_flags & CO_NEWLOCALS) != 0;
    frame_ = owned_ref::steal(reinterpret_cast<PyObject*>(
        interpreter::new_frame(thread_, co, globals.get(), new_locals ? nullptr : locals.get())));
    if (!frame_) return -1;
    if (new_locals) local_names_ = &PyTuple_GET_ITEM(co->co_varnames, 0);
    if (builtins && interpreter::frame_builtins(frame()) != builtins.get())
        interpreter::replace_frame_builtins(frame(), builtins.get());
    set_line(co->co_firstlineno);
    interpreter::push_frame(thread_, frame());
    on_stack_ = true;
    return 0;
}

void running_frame::leave() noexcept {
    if (!on_stack_) return;
    on_stack_ = false;
    interpreter::pop_frame(thread_, frame());
}

void running_frame::add_traceback() noexcept {
    PyObject* traceback = interpreter::pending_traceback(thread_);
    const bool ours = traceback != nullptr && PyTraceBack_Check(traceback) &&
                      interpreter::traceback_frame(traceback) == frame();
    if (!ours) interpreter::push_traceback_entry(thread_, frame(), lines_->reported_line(line_));
}

PyObject* running_frame::locals_mapping() noexcept {
    if (PyObject* mapping = interpreter::frame_locals(frame())) return mapping;
    owned_ref mapping = owned_ref::steal(PyDict_New());
    if (!mapping) return nullptr;
    interpreter::set_frame_locals(frame(), mapping.get());
    return mapping.get();  // the frame holds it now
}

owned_ref make_code_object(borrowed_ref filename, const char* name, const line_table& lines,
                           int argcount, const char* const* varnames, size_t count,
                           int flags) noexcept {
    owned_ref names = owned_ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!names) return {};
    for (size_t i = 0; i < count; ++i) {
        PyObject* s = PyUnicode_InternFromString(varnames[i]);
        if (s == nullptr) return {};
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), s);
    }
    owned_ref empty_bytes = owned_ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    owned_ref empty_tuple = owned_ref::steal(PyTuple_New(0));
    owned_ref line_bytes = lines.encode();
    owned_ref code_name = owned_ref::steal(PyUnicode_InternFromString(name));
    if (!empty_bytes || !empty_tuple || !line_bytes || !code_name) return {};
    return owned_ref::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, 0, 0, flags, empty_bytes.get(), empty_tuple.get(), empty_tuple.get(),
        names.get(), empty_tuple.get(), empty_tuple.get(), filename.get(), code_name.get(),
        lines.first_line(), line_bytes.get())));
}

}  // namespace celltext
