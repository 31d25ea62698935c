#include "celltext/send_sms/driver_timers.hpp"

#include "celltext/core/calls.hpp"
#include "celltext/core/dropped_failure.hpp"
#include "celltext/core/interned.hpp"
#include "celltext/core/interpreter/code_objects.hpp"

namespace celltext {

namespace {

interned s_threading("threading"), s_enumerate("enumerate"), s_timer("Timer"),
    s_function("function"), s_cancel("cancel"), s_wait("waitForNetworkCoverage"),
    s_f_code("f_code"), s_f_back("f_back"), s_f_locals("f_locals");

// Failures of the bookkeeping itself are dropped, unless they are of the kind that must
// reach the caller (KeyboardInterrupt, SystemExit).
int forgiving(int status) noexcept { return status == 0 ? 0 : drop_unless_base(); }

// The started threads that are threading.Timer objects, as a new list (empty when
// threading was never imported: then there are none). Empty with the exception set.
owned_ref live_timers() noexcept {
    owned_ref threading = owned_ref::steal(PyImport_GetModule(s_threading.get()));
    if (!threading) return PyErr_Occurred() ? owned_ref() : owned_ref::steal(PyList_New(0));
    owned_ref enumerate = owned_ref::steal(PyObject_GetAttr(threading.get(), s_enumerate.get()));
    if (!enumerate) return {};
    owned_ref enumerated = call(enumerate);
    if (!enumerated) return {};
    // A list of our own: the checks below run Python code, during which threads come and go.
    owned_ref threads = owned_ref::steal(PySequence_List(enumerated.get()));
    if (!threads) return {};
    owned_ref timer_class = owned_ref::steal(PyObject_GetAttr(threading.get(), s_timer.get()));
    owned_ref timers = owned_ref::steal(PyList_New(0));
    if (!timer_class || !timers) return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(threads.get()); ++i) {
        PyObject* thread = PyList_GET_ITEM(threads.get(), i);
        const int is_timer = PyObject_IsInstance(thread, timer_class.get());
        if (is_timer < 0) return {};
        if (is_timer && PyList_Append(timers.get(), thread) < 0) return {};
    }
    return timers;
}

// Whether the list, or the tuple, holds that very object.
bool list_holds(PyObject* list, PyObject* item) noexcept {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (PyList_GET_ITEM(list, i) == item) return true;
    return false;
}
bool tuple_holds(PyObject* tuple, PyObject* item) noexcept {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i)
        if (PyTuple_GET_ITEM(tuple, i) == item) return true;
    return false;
}

// The code of each waitForNetworkCoverage function defined in the modem's class or one of
// its bases, as a new list. A class written in C has none. Empty with the exception set.
owned_ref wait_codes(borrowed_ref modem) noexcept {
    owned_ref codes = owned_ref::steal(PyList_New(0));
    if (!codes) return {};
    PyObject* bases = Py_TYPE(modem.get())->tp_mro;
    if (bases == nullptr || !PyTuple_Check(bases)) return codes;
    owned_ref keep = owned_ref::borrow(bases);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        if (!PyType_Check(base) || !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(base),
                                                      Py_TPFLAGS_HEAPTYPE))
            continue;
        PyObject* namespace_ = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
        if (namespace_ == nullptr) continue;
        PyObject* wait = PyDict_GetItemWithError(namespace_, s_wait.get());
        if (wait == nullptr) {
            if (PyErr_Occurred()) return {};
            continue;
        }
        if (PyFunction_Check(wait) && PyList_Append(codes.get(), PyFunction_GET_CODE(wait)) < 0)
            return {};
    }
    return codes;
}

// True when `function` is a closure made by one of those waits: its code is one of the
// constants of a wait's code.
bool made_by_a_wait(PyObject* function, PyObject* codes) noexcept {
    if (!PyFunction_Check(function) || PyFunction_GET_CLOSURE(function) == nullptr) return false;
    PyObject* code = PyFunction_GET_CODE(function);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(codes); ++i) {
        borrowed_ref constants = interpreter::code_constants(PyList_GET_ITEM(codes, i));
        if (constants && PyTuple_Check(constants.get()) && tuple_holds(constants.get(), code))
            return true;
    }
    return false;
}

// Replaces with None each of `candidates` that a frame running one of the waits refers
// to, on any thread: such a wait is still in progress and its timer is its timeout.
// 0, or -1 with the exception set.
int drop_held_by_running_waits(PyObject* candidates, PyObject* codes) noexcept {
    owned_ref current_frames = owned_ref::borrow(PySys_GetObject("_current_frames"));
    if (!current_frames) {
        PyErr_SetString(PyExc_AttributeError, "module 'sys' has no attribute '_current_frames'");
        return -1;
    }
    owned_ref by_thread = call(current_frames);
    if (!by_thread) return -1;
    owned_ref tops = owned_ref::steal(PyMapping_Values(by_thread.get()));
    if (!tops) return -1;
    for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tops.get()); ++t) {
        owned_ref frame = owned_ref::borrow(PyList_GET_ITEM(tops.get(), t));
        while (frame.get() != Py_None) {
            owned_ref code = owned_ref::steal(PyObject_GetAttr(frame.get(), s_f_code.get()));
            if (!code) return -1;
            if (list_holds(codes, code.get())) {
                owned_ref locals =
                    owned_ref::steal(PyObject_GetAttr(frame.get(), s_f_locals.get()));
                if (!locals) return -1;
                owned_ref values = owned_ref::steal(PyMapping_Values(locals.get()));
                if (!values) return -1;
                for (Py_ssize_t v = 0; v < PyList_GET_SIZE(values.get()); ++v) {
                    PyObject* value = PyList_GET_ITEM(values.get(), v);
                    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(candidates); ++c) {
                        if (PyList_GET_ITEM(candidates, c) != value) continue;
                        if (PyList_SetItem(candidates, c, new_ref(Py_None).release()) < 0)
                            return -1;
                    }
                }
            }
            frame = owned_ref::steal(PyObject_GetAttr(frame.get(), s_f_back.get()));
            if (!frame) return -1;
        }
    }
    return 0;
}

int cancel_wait_timer(PyObject* existing, borrowed_ref modem) noexcept {
    owned_ref codes = wait_codes(modem);
    if (!codes) return -1;
    if (PyList_GET_SIZE(codes.get()) == 0) return 0;  // no wait of the driver's kind
    owned_ref timers = live_timers();
    if (!timers) return -1;
    owned_ref candidates = owned_ref::steal(PyList_New(0));
    if (!candidates) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(timers.get()); ++i) {
        PyObject* timer = PyList_GET_ITEM(timers.get(), i);
        if (list_holds(existing, timer)) continue;
        owned_ref function = owned_ref::steal(PyObject_GetAttr(timer, s_function.get()));
        if (!function) return -1;
        if (made_by_a_wait(function.get(), codes.get()) &&
            PyList_Append(candidates.get(), timer) < 0)
            return -1;
    }
    if (PyList_GET_SIZE(candidates.get()) == 0) return 0;
    if (drop_held_by_running_waits(candidates.get(), codes.get()) < 0) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates.get()); ++i) {
        owned_ref timer = owned_ref::borrow(PyList_GET_ITEM(candidates.get(), i));
        if (timer.get() != Py_None && !call_method(timer, s_cancel)) return -1;
    }
    return 0;
}

}  // namespace

int leftover_driver_timers::note_existing() noexcept {
    existing_ = live_timers();
    return existing_ ? 0 : forgiving(-1);
}

int leftover_driver_timers::cancel_new(borrowed_ref modem) noexcept {
    if (!existing_) return 0;  // what was there before is unknown
    return forgiving(cancel_wait_timer(existing_.get(), modem));
}

}  // namespace celltext
