#include "celltext/core/greenlets.hpp"

#include <utility>

#include "celltext/core/calls.hpp"
#include "celltext/core/interned.hpp"

namespace celltext::greenlets {

namespace {

interned s_greenlet("greenlet"), s_getcurrent("getcurrent"), s_parent("parent"), s_gevent("gevent"),
    s_hub_local("gevent._hub_local"), s_get_hub_if_exists("get_hub_if_exists"), s_sleep("sleep");

// Found once the program has imported them, and kept for the life of the process.
PyObject* getcurrent = nullptr;
PyObject* get_hub_if_exists = nullptr;
PyObject* gevent_sleep = nullptr;

// module.attribute if sys.modules has the module; null without an exception otherwise.
PyObject* imported(const interned& module_name, const interned& attribute) noexcept {
    PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name.get());
    if (module == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* found = PyObject_GetAttr(module, attribute.get());
    if (found == nullptr) PyErr_Clear();  // a module of another make under that name
    return found;
}

}  // namespace

int running(owned_ref& greenlet) noexcept {
    greenlet.reset();
    if (getcurrent == nullptr) {
        getcurrent = imported(s_greenlet, s_getcurrent);
        if (getcurrent == nullptr) return 0;
    }
    owned_ref current = call(getcurrent);
    if (!current) return -1;
    // Only a main greenlet has no parent.
    owned_ref parent = owned_ref::steal(PyObject_GetAttr(current.get(), s_parent.get()));
    if (!parent) return -1;
    if (parent.get() != Py_None) greenlet = std::move(current);
    return 0;
}

int pause_in_hub(double seconds) noexcept {
    if (get_hub_if_exists == nullptr || gevent_sleep == nullptr) {
        PyObject* sleep = imported(s_gevent, s_sleep);
        PyObject* hub = sleep != nullptr ? imported(s_hub_local, s_get_hub_if_exists) : nullptr;
        if (hub == nullptr) {
            Py_XDECREF(sleep);
            return 0;
        }
        gevent_sleep = sleep;
        get_hub_if_exists = hub;
    }
    owned_ref hub = call(get_hub_if_exists);
    if (!hub) return -1;
    if (hub.get() == Py_None) return 0;
    owned_ref pause = owned_ref::steal(PyFloat_FromDouble(seconds));
    if (!pause) return -1;
    return call(gevent_sleep, pause) ? 1 : -1;
}

}  // namespace celltext::greenlets
