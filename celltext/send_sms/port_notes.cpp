#include "celltext/send_sms/port_notes.hpp"

#include <utility>

#include "celltext/core/interned.hpp"
#include "celltext/core/interpreter/exceptions.hpp"

namespace celltext {

namespace {

interned s_name("__name__"), s_no_port("no serial port found: "),
    s_nothing_listed("serial_ports() returned no port");

// The listing of this thread's innermost send_sms call, if one collects. The references
// are owned by the slots; a listing takes them when it ends. Objects rather than a pointer
// to the listing, so that coroutines of one thread that switch stacks in the middle of a
// listing can only misplace notes, never reach a listing that is gone.
struct collector {
    bool active = false;
    PyObject* notes = nullptr;   // list of str, made with the first note
    PyObject* search = nullptr;  // str
};
thread_local collector current;

// Drops a failure to make a note if it is an Exception: 0, else -1 with it still set.
int drop_unless_base() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

// The texts joined with ": " between them, made at its final size in one go (a note is
// made for every port passed over, also in searches that then find a device).
owned_ref joined(borrowed_ref first, borrowed_ref second, borrowed_ref third) noexcept {
    PyObject* parts[] = {first.get(), second.get(), third.get()};
    Py_ssize_t length = 2 * 2;
    Py_UCS4 widest = ':';
    for (PyObject* part : parts) {
        if (PyUnicode_READY(part) < 0) return {};
        length += PyUnicode_GET_LENGTH(part);
        if (PyUnicode_MAX_CHAR_VALUE(part) > widest) widest = PyUnicode_MAX_CHAR_VALUE(part);
    }
    owned_ref text = owned_ref::steal(PyUnicode_New(length, widest));
    if (!text) return {};
    Py_ssize_t at = 0;
    for (PyObject* part : parts) {
        if (at > 0) {
            PyUnicode_WRITE(PyUnicode_KIND(text.get()), PyUnicode_DATA(text.get()), at++, ':');
            PyUnicode_WRITE(PyUnicode_KIND(text.get()), PyUnicode_DATA(text.get()), at++, ' ');
        }
        const Py_ssize_t size = PyUnicode_GET_LENGTH(part);
        if (PyUnicode_CopyCharacters(text.get(), at, part, 0, size) < 0) return {};
        at += size;
    }
    return text;
}

// "<port>: <class name>: <str(exception)>", as an except clause would write it with
// f"{port}: {type(e).__name__}: {e}".
owned_ref failure_note(borrowed_ref port, borrowed_ref exception) noexcept {
    owned_ref port_text = owned_ref::steal(PyObject_Str(port.get()));
    if (!port_text) return {};
    owned_ref type_name = owned_ref::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), s_name.get()));
    if (!type_name) return {};
    if (!PyUnicode_Check(type_name.get())) {
        type_name = owned_ref::steal(PyObject_Str(type_name.get()));
        if (!type_name) return {};
    }
    owned_ref message = owned_ref::steal(PyObject_Str(exception.get()));
    if (!message) return {};
    return joined(port_text, type_name, message);
}

int append(PyObject*& list, owned_ref note) noexcept {
    if (!note) return drop_unless_base();
    if (list == nullptr) {
        list = PyList_New(0);
        if (list == nullptr) return drop_unless_base();
    }
    return PyList_Append(list, note.get()) < 0 ? drop_unless_base() : 0;
}

}  // namespace

int port_notes::add(owned_ref note) noexcept {
    PyObject* list = notes_.release();
    const int result = append(list, std::move(note));
    notes_ = owned_ref::steal(list);
    return result;
}

int port_notes::add_failure(borrowed_ref port, borrowed_ref exception) noexcept {
    return add(failure_note(port, exception));
}

int port_notes::add_false_modem(borrowed_ref port) noexcept {
    return add(owned_ref::steal(PyUnicode_FromFormat("%S: its modem tests false", port.get())));
}

void port_notes::attach(borrowed_ref exception) noexcept {
    if (ports_ == 0) {
        owned_ref note = owned_ref::steal(
            PyUnicode_Concat(s_no_port.get(), search_ ? search_.get() : s_nothing_listed.get()));
        if (add(std::move(note)) < 0) PyErr_Clear();
    }
    if (!notes_) return;
    const Py_ssize_t count = PyList_GET_SIZE(notes_.get());
    for (Py_ssize_t k = 0; k < count; ++k) {
        if (interpreter::add_note(exception, PyList_GET_ITEM(notes_.get(), k)) < 0) {
            PyErr_Clear();
            return;
        }
    }
}

port_notes::listing::listing(port_notes& notes) noexcept
    : notes_(notes),
      was_collecting_(current.active),
      saved_notes_(current.notes),
      saved_search_(current.search) {
    current = collector{true, nullptr, nullptr};
}

port_notes::listing::~listing() {
    owned_ref probed = owned_ref::steal(current.notes);
    owned_ref search = owned_ref::steal(current.search);
    current = collector{was_collecting_, saved_notes_, saved_search_};
    if (search) notes_.search_ = std::move(search);
    // A listing runs before any port is tried, so its notes are the first ones.
    if (probed) notes_.notes_ = std::move(probed);
}

bool port_notes::collecting() noexcept { return current.active; }

int port_notes::probe_failed(borrowed_ref port, borrowed_ref exception) noexcept {
    if (!current.active) return 0;
    return append(current.notes, failure_note(port, exception));
}

void port_notes::searched(borrowed_ref what, Py_ssize_t candidates) noexcept {
    if (!current.active) return;
    PyObject* text = PyUnicode_FromFormat("searched %S, probed %zd candidate%s", what.get(),
                                          candidates, candidates == 1 ? "" : "s");
    if (text == nullptr) {
        PyErr_Clear();
        return;
    }
    owned_ref::steal(current.search).reset();
    current.search = text;
}

}  // namespace celltext
