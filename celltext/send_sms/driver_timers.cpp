#include "celltext/send_sms/driver_timers.hpp"

#include "celltext/core/calls.hpp"
#include "celltext/core/interned.hpp"

namespace celltext {

namespace {

interned s_threading("threading"), s_active("_active"), s_timer("Timer"),
    s_function("function"), s_mro("__mro__"), s_cancel("cancel");

// Failures of the bookkeeping itself are dropped, unless they are of the kind that must
// reach the caller (KeyboardInterrupt, SystemExit).
int forgiving(int status) noexcept {
    if (status == 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

// The live timers: calls `visit(timer)` for each threading.Timer among the running
// threads (those that have started; a timer does not run its function before it has).
// 0, or -1 with the exception set.
template <class Visit>
int for_each_timer(Visit visit) noexcept {
    owned_ref threading = owned_ref::steal(PyImport_GetModule(s_threading.get()));
    if (!threading) return PyErr_Occurred() ? -1 : 0;  // not imported: no timers
    owned_ref active = owned_ref::steal(PyObject_GetAttr(threading.get(), s_active.get()));
    owned_ref timer_class = owned_ref::steal(PyObject_GetAttr(threading.get(), s_timer.get()));
    if (!active || !timer_class) return -1;
    if (!PyDict_Check(active.get()) || PyDict_GET_SIZE(active.get()) == 0) return 0;
    // A snapshot: visiting runs Python code, during which threads come and go.
    owned_ref threads = owned_ref::steal(PyDict_Values(active.get()));
    if (!threads) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(threads.get()); ++i) {
        PyObject* thread = PyList_GET_ITEM(threads.get(), i);
        const int is_timer = PyObject_IsInstance(thread, timer_class.get());
        if (is_timer < 0) return -1;
        if (is_timer && visit(thread) < 0) return -1;
    }
    return 0;
}

// The top-level package of a module name: its text up to the first dot.
owned_ref top_package(PyObject* module_name) noexcept {
    if (!PyUnicode_Check(module_name)) return {};
    const Py_ssize_t dot =
        PyUnicode_FindChar(module_name, '.', 0, PyUnicode_GET_LENGTH(module_name), 1);
    if (dot == -2) return {};
    if (dot == -1) return owned_ref::borrow(module_name);
    return owned_ref::steal(PyUnicode_Substring(module_name, 0, dot));
}

// 1 when `function` was defined in the package of the modem's class or of one of its
// bases, 0 when not, -1 with the exception set.
int from_driver(PyObject* function, PyObject* modem) noexcept {
    owned_ref module = owned_ref::steal(PyObject_GetAttr(function, s_module.get()));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();  // a callable without a module is nobody's
        return 0;
    }
    owned_ref package = top_package(module.get());
    if (!package) return PyErr_Occurred() ? -1 : 0;
    owned_ref bases = owned_ref::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(modem)), s_mro.get()));
    if (!bases) return -1;
    if (!PyTuple_Check(bases.get())) return 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases.get(), i);
        if (base == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
        owned_ref base_module = owned_ref::steal(PyObject_GetAttr(base, s_module.get()));
        if (!base_module) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            continue;
        }
        owned_ref base_package = top_package(base_module.get());
        if (!base_package) {
            if (PyErr_Occurred()) return -1;
            continue;
        }
        const int same = PyObject_RichCompareBool(package.get(), base_package.get(), Py_EQ);
        if (same != 0) return same;
    }
    return 0;
}

}  // namespace

int leftover_driver_timers::note_existing() noexcept {
    existing_.reset();
    return forgiving(for_each_timer([this](PyObject* timer) noexcept {
        if (!existing_) {
            existing_ = owned_ref::steal(PyList_New(0));
            if (!existing_) return -1;
        }
        return PyList_Append(existing_.get(), timer);
    }));
}

int leftover_driver_timers::cancel_new(borrowed_ref modem) noexcept {
    return forgiving(for_each_timer([this, modem](PyObject* timer) noexcept {
        if (existing_) {
            const int known = PySequence_Contains(existing_.get(), timer);
            if (known < 0) return -1;
            if (known) return 0;
        }
        owned_ref function = owned_ref::steal(PyObject_GetAttr(timer, s_function.get()));
        if (!function) return -1;
        const int ours = from_driver(function.get(), modem.get());
        if (ours <= 0) return ours;
        return call_method(timer, s_cancel) ? 0 : -1;
    }));
}

}  // namespace celltext
