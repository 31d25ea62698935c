#include "celltext/send_sms/port_notes.hpp"

#include <utility>

#include "celltext/core/dropped_failure.hpp"
#include "celltext/core/greenlets.hpp"
#include "celltext/core/interned.hpp"
#include "celltext/core/interpreter/exceptions.hpp"

namespace celltext {

// The probe opens each candidate; a send's connect may fail to open its port too.
interned step_opening("opening the port");

namespace {

interned s_no_port("no serial port found: "), s_nothing_listed("serial_ports() returned no port");

// What a listing collects: a list [notes, searched, probed], notes a list of str once there
// are any, searched what serial_ports() searched (a str) and probed how many candidates it
// probed (an int) once it ran (None before). The search's note is made only if a send
// raises with it, not on every search.
enum : Py_ssize_t { STATE_NOTES, STATE_SEARCHED, STATE_PROBED, STATE_SIZE };

// The listings of one thread's send_sms calls that are collecting, oldest first, each with
// the greenlet that made it (null for the thread's main greenlet). Greenlets switch in the
// middle of listings, which then end in any order: each listing takes its own state out
// wherever it stands, and a greenlet's serial_ports() finds the newest listing of its own
// greenlet. The record owns a reference to each state, and its listing another one, so no
// state is ever reached once gone. A greenlet named here is alive: one freed on its thread
// ends its listings on the way out (GreenletExit), and one that outlives its thread leaves
// the record of a thread that no code runs on any more. Kept in the interpreter's
// thread-specific storage (no TLS segment of the extension file's own); made with the
// first listing and let go with the last, to the one spare record that the next thread
// to list takes (so that a send allocates nothing for it, and no ended thread keeps one).
struct open_listing {
    const PyObject* greenlet;
    PyObject* state;
};
struct open_listings {
    Py_ssize_t count;
    Py_ssize_t capacity;
    open_listing* items;
};
Py_tss_t slot = Py_tss_NEEDS_INIT;
open_listings* spare_listings = nullptr;

open_listings* thread_listings() noexcept {
    return PyThread_tss_is_created(&slot) ? static_cast<open_listings*>(PyThread_tss_get(&slot))
                                          : nullptr;
}

// Gives up this thread's record once it holds no listing: kept as the spare, or freed.
void let_go(open_listings* listings) noexcept {
    if (PyThread_tss_get(&slot) == listings) PyThread_tss_set(&slot, nullptr);
    if (spare_listings == nullptr) {
        spare_listings = listings;
        return;
    }
    PyMem_Free(listings->items);
    PyMem_Free(listings);
}

// Records `state` for `greenlet`: false (nothing recorded, no exception set) when memory
// or the slot cannot be had.
bool record_listing(const PyObject* greenlet, PyObject* state) noexcept {
    if (!PyThread_tss_is_created(&slot) && PyThread_tss_create(&slot) != 0) return false;
    open_listings* listings = thread_listings();
    if (listings == nullptr) {
        listings = spare_listings;
        spare_listings = nullptr;
        if (listings == nullptr)
            listings = static_cast<open_listings*>(PyMem_Calloc(1, sizeof(open_listings)));
        if (listings == nullptr) return false;
        if (PyThread_tss_set(&slot, listings) != 0) {
            let_go(listings);
            return false;
        }
    }
    if (listings->count == listings->capacity) {
        const Py_ssize_t capacity = listings->capacity + 4;
        void* items = PyMem_Realloc(listings->items, capacity * sizeof(open_listing));
        if (items == nullptr) {
            if (listings->count == 0) let_go(listings);
            return false;
        }
        listings->items = static_cast<open_listing*>(items);
        listings->capacity = capacity;
    }
    listings->items[listings->count++] = {greenlet, new_ref(state).release()};
    return true;
}

// Takes `state` out of the record, which lets go of its reference; runs no code.
void forget_listing(PyObject* state) noexcept {
    open_listings* listings = thread_listings();
    if (listings == nullptr) return;
    for (Py_ssize_t k = listings->count - 1; k >= 0; --k) {
        if (listings->items[k].state != state) continue;
        for (Py_ssize_t next = k + 1; next < listings->count; ++next)
            listings->items[next - 1] = listings->items[next];
        --listings->count;
        Py_DECREF(state);  // its listing keeps another reference
        break;
    }
    if (listings->count == 0) let_go(listings);
}

// The state of the newest listing of the running greenlet on this thread, if one
// collects (borrowed: read anew after any code has run).
PyObject* current_state() noexcept {
    const open_listings* listings = thread_listings();
    if (listings == nullptr) return nullptr;
    owned_ref greenlet;
    if (greenlets::running(greenlet) < 0) {
        PyErr_Clear();  // collects nothing, as without a state
        return nullptr;
    }
    for (Py_ssize_t k = listings->count - 1; k >= 0; --k) {
        if (listings->items[k].greenlet == greenlet.get()) return listings->items[k].state;
    }
    return nullptr;
}

// The texts joined with ": " between them, made at its final size in one go (a note is
// made for every port passed over, also in searches that then find a device).
owned_ref joined(borrowed_ref first, borrowed_ref second, borrowed_ref third,
                 borrowed_ref fourth) noexcept {
    PyObject* parts[] = {first.get(), second.get(), third.get(), fourth.get()};
    Py_ssize_t length = Py_ssize_t{2} * 3;  // three ": " between four texts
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

// What a failure's note says, read in the order that an except clause writing
// f"{port}: {step}: {type(e).__name__}: {e}" reads it: (port text, step, class name,
// message). A port that
// is a str is its own text. A built-in class stands for its name, which cannot change and
// is read without running code when the note is made (note_of); any other class's name is
// read now, as the note would read it.
owned_ref failure_parts(borrowed_ref port, borrowed_ref step, borrowed_ref exception) noexcept {
    owned_ref port_text = PyUnicode_CheckExact(port.get())
                              ? owned_ref::borrow(port)
                              : owned_ref::steal(PyObject_Str(port.get()));
    if (!port_text) return {};
    PyTypeObject* type = Py_TYPE(exception.get());
    owned_ref type_name = owned_ref::borrow(reinterpret_cast<PyObject*>(type));
    if (Py_TYPE(type) != &PyType_Type || (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE)) {
        type_name = owned_ref::steal(PyObject_GetAttr(type_name.get(), s_name.get()));
        if (type_name && !PyUnicode_Check(type_name.get()))
            type_name = owned_ref::steal(PyObject_Str(type_name.get()));
        if (!type_name) return {};
    }
    owned_ref message = owned_ref::steal(PyObject_Str(exception.get()));
    if (!message) return {};
    owned_ref parts = owned_ref::steal(PyTuple_New(4));
    if (!parts) return {};
    PyTuple_SET_ITEM(parts.get(), 0, port_text.release());
    PyTuple_SET_ITEM(parts.get(), 1, new_ref(step).release());
    PyTuple_SET_ITEM(parts.get(), 2, type_name.release());
    PyTuple_SET_ITEM(parts.get(), 3, message.release());
    return parts;
}

// The note "<port>: <step>: <class name>: <str(exception)>" of failure_parts().
owned_ref note_of(borrowed_ref parts) noexcept {
    if (!parts) return {};
    owned_ref type_name = owned_ref::borrow(PyTuple_GET_ITEM(parts.get(), 2));
    if (!PyUnicode_Check(type_name.get()))
        type_name = owned_ref::steal(PyObject_GetAttr(type_name.get(), s_name.get()));
    if (!type_name) return {};
    return joined(PyTuple_GET_ITEM(parts.get(), 0), PyTuple_GET_ITEM(parts.get(), 1), type_name,
                  PyTuple_GET_ITEM(parts.get(), 3));
}

// Adds `note` to the list in `holder` at `index` (None until the first note).
int append(PyObject* holder, Py_ssize_t index, owned_ref note) noexcept {
    if (!note) return drop_unless_base();
    PyObject* list = PyList_GET_ITEM(holder, index);
    if (list == Py_None) {
        list = PyList_New(0);
        if (list == nullptr) return drop_unless_base();
        PyList_SetItem(holder, index, list);  // takes the new list, drops None
    }
    return PyList_Append(list, note.get()) < 0 ? drop_unless_base() : 0;
}

}  // namespace

int port_notes::add(owned_ref note) noexcept {
    if (!note) return drop_unless_base();
    if (join_failures() < 0) return -1;
    return add_joined(std::move(note));
}

int port_notes::add_joined(owned_ref note) noexcept {
    if (!notes_) {
        notes_ = owned_ref::steal(PyList_New(0));
        if (!notes_) return drop_unless_base();
    }
    return PyList_Append(notes_.get(), note.get()) < 0 ? drop_unless_base() : 0;
}

int port_notes::add_failure(borrowed_ref port, borrowed_ref step, borrowed_ref exception) noexcept {
    // The texts are read now; they are joined only if the search finds no device.
    owned_ref parts = failure_parts(port, step, exception);
    if (!parts) return drop_unless_base();
    if (!failures_) {
        failures_ = owned_ref::steal(PyList_New(0));
        if (!failures_) return drop_unless_base();
    }
    return PyList_Append(failures_.get(), parts.get()) < 0 ? drop_unless_base() : 0;
}

int port_notes::join_failures() noexcept {
    if (!failures_) return 0;
    owned_ref failures = std::move(failures_);
    const Py_ssize_t count = PyList_GET_SIZE(failures.get());
    for (Py_ssize_t k = 0; k < count; ++k) {
        owned_ref note = note_of(PyList_GET_ITEM(failures.get(), k));
        if (!note) {
            if (drop_unless_base() < 0) return -1;
            continue;
        }
        if (add_joined(std::move(note)) < 0) return -1;
    }
    return 0;
}

int port_notes::add_false_modem(borrowed_ref port) noexcept {
    return add(owned_ref::steal(PyUnicode_FromFormat("%S: its modem tests false", port.get())));
}

int port_notes::add_passed_over(borrowed_ref port, borrowed_ref step, owned_ref reason) noexcept {
    if (!reason) return drop_unless_base();
    return add(
        owned_ref::steal(PyUnicode_FromFormat("%S: %U: %U", port.get(), step.get(), reason.get())));
}

void port_notes::attach(borrowed_ref exception) noexcept {
    if (join_failures() < 0) PyErr_Clear();
    if (ports_ == 0) {
        owned_ref search = searched_ ? owned_ref::steal(PyUnicode_FromFormat(
                                           "searched %S, probed %zd candidate%s", searched_.get(),
                                           probed_, probed_ == 1 ? "" : "s"))
                                     : owned_ref::borrow(s_nothing_listed);
        owned_ref note =
            search ? owned_ref::steal(PyUnicode_Concat(s_no_port.get(), search.get())) : owned_ref();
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

port_notes::listing::listing(port_notes& notes) noexcept : notes_(notes) {
    // Without a greenlet, a record or a state the listing collects nothing; the search
    // goes on.
    owned_ref greenlet;
    if (greenlets::running(greenlet) < 0) {
        PyErr_Clear();
        return;
    }
    owned_ref state = owned_ref::steal(PyList_New(STATE_SIZE));
    if (!state) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t k = 0; k < STATE_SIZE; ++k)
        PyList_SET_ITEM(state.get(), k, new_ref(Py_None).release());
    if (record_listing(greenlet.get(), state.get())) state_ = std::move(state);
}

port_notes::listing::~listing() {
    if (!state_) return;
    // What serial_ports added runs no code when dropped, so a pending exception is safe.
    owned_ref state = std::move(state_);
    forget_listing(state.get());
    owned_ref probed = owned_ref::borrow(PyList_GET_ITEM(state.get(), STATE_NOTES));
    owned_ref searched = owned_ref::borrow(PyList_GET_ITEM(state.get(), STATE_SEARCHED));
    PyObject* probed_count = PyList_GET_ITEM(state.get(), STATE_PROBED);
    if (searched.get() != Py_None && PyLong_CheckExact(probed_count)) {
        // Made by searched() from a Py_ssize_t, so it converts back.
        notes_.probed_ = PyLong_AsSsize_t(probed_count);
        notes_.searched_ = std::move(searched);
    }
    // A listing runs before any port is tried, so its notes are the first ones.
    if (probed.get() != Py_None) notes_.notes_ = std::move(probed);
}

bool port_notes::collecting() noexcept { return current_state() != nullptr; }

int port_notes::probe_failed(borrowed_ref port, borrowed_ref exception) noexcept {
    if (current_state() == nullptr) return 0;
    owned_ref parts = failure_parts(port, step_opening, exception);
    owned_ref note = note_of(parts);
    if (!note) return drop_unless_base();
    // Read again: making the note ran code, in which greenlets may have switched.
    PyObject* state = current_state();
    return state == nullptr ? 0 : append(state, STATE_NOTES, std::move(note));
}

void port_notes::searched(borrowed_ref what, Py_ssize_t candidates) noexcept {
    PyObject* state = current_state();
    if (state == nullptr) return;
    PyObject* count = PyLong_FromSsize_t(candidates);
    if (count == nullptr) {
        PyErr_Clear();
        return;
    }
    PyList_SetItem(state, STATE_PROBED, count);  // takes it, drops what was there
    PyList_SetItem(state, STATE_SEARCHED, new_ref(what).release());
}

}  // namespace celltext
