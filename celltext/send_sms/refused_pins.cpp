/*
 * Keeps one process-wide dict from port text to a set of PIN hashes, made by note_refusal on the
 * first refusal it records. has_refused_pins answers from that dict alone, clearing any lookup
 * error, so a caller can skip refused_before for ports with nothing recorded. refused_before and
 * note_refusal both key by key_of and hash the PIN's str through hash_of, so a number and its
 * digits as text match the same entry.
 */
#include "celltext/send_sms/refused_pins.hpp"

#include <string.h>

#include "celltext/core/dropped_failure.hpp"

namespace celltext {

namespace {

// {port text: set of PIN hashes}.
PyObject* table = nullptr;

owned_ref key_of(borrowed_ref port) noexcept {
    // An exact str is the key itself; a str subclass becomes a plain str. Any other port gives no
    // key and sets no exception.
    if (PyUnicode_CheckExact(port.get())) return owned_ref::borrow(port);
    if (PyUnicode_Check(port.get())) return owned_ref::steal(PyUnicode_FromObject(port.get()));
    return {};
}

// The PIN's hash as the driver sends it (its str: 1234 and "1234" are the same PIN).
owned_ref hash_of(borrowed_ref pin) noexcept {
    owned_ref text = owned_ref::steal(PyObject_Str(pin.get()));
    if (!text) return {};
    const Py_hash_t hash = PyObject_Hash(text.get());
    if (hash == -1 && PyErr_Occurred()) return {};
    return owned_ref::steal(PyLong_FromSsize_t(hash));
}

bool refuses_pin(borrowed_ref exception) noexcept {
    // Walks the whole MRO and compares only the part after the last dot, so
    // "mod.errors.IncorrectPinError" or any subclass of it counts.
    PyObject* bases = Py_TYPE(exception.get())->tp_mro;
    if (bases == nullptr || !PyTuple_Check(bases)) return false;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(bases); ++k) {
        const char* name = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bases, k))->tp_name;
        const char* dot = strrchr(name, '.');
        if (strcmp(dot != nullptr ? dot + 1 : name, "IncorrectPinError") == 0) return true;
    }
    return false;
}

}  // namespace

bool has_refused_pins(borrowed_ref port) noexcept {
    if (table == nullptr || !PyUnicode_Check(port.get())) return false;
    owned_ref key = key_of(port);
    if (!key) {
        PyErr_Clear();
        return false;
    }
    PyObject* found = PyDict_GetItemWithError(table, key.get());
    // A missing port and a failed lookup both answer false.
    if (found == nullptr) PyErr_Clear();
    return found != nullptr;
}

int refused_before(borrowed_ref port, borrowed_ref pin) noexcept {
    if (table == nullptr) return 0;
    owned_ref key = key_of(port);
    if (!key) return drop_unless_base();
    owned_ref hashes = owned_ref::borrow(PyDict_GetItemWithError(table, key.get()));
    if (!hashes) return drop_unless_base();
    owned_ref hash = hash_of(pin);
    if (!hash) return drop_unless_base();
    const int found = PySet_Contains(hashes.get(), hash.get());
    return found < 0 ? drop_unless_base() : found;
}

int note_refusal(borrowed_ref port, borrowed_ref pin, borrowed_ref exception) noexcept {
    if (!pin || !refuses_pin(exception)) return 0;
    owned_ref key = key_of(port);
    // A port that is not str is not remembered, and the call answers 0.
    if (!key) return PyErr_Occurred() ? drop_unless_base() : 0;
    owned_ref hash = hash_of(pin);
    if (!hash) return drop_unless_base();
    if (table == nullptr) {
        table = PyDict_New();
        if (table == nullptr) return drop_unless_base();
    }
    owned_ref hashes = owned_ref::borrow(PyDict_GetItemWithError(table, key.get()));
    // The port's first refusal: its set is made and stored before the hash is added.
    if (!hashes) {
        if (PyErr_Occurred()) return drop_unless_base();
        hashes = owned_ref::steal(PySet_New(nullptr));
        if (!hashes || PyDict_SetItem(table, key.get(), hashes.get()) < 0)
            return drop_unless_base();
    }
    return PySet_Add(hashes.get(), hash.get()) < 0 ? drop_unless_base() : 0;
}

}  // namespace celltext
