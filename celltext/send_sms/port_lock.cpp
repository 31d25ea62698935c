#include "celltext/send_sms/port_lock.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <utility>

#include "celltext/core/greenlets.hpp"
#include "celltext/core/interpreter/exceptions.hpp"
#include "celltext/core/interpreter/threads.hpp"

namespace celltext {

// One port's lock, reentrant as _thread.RLock is (its owner and how many times the owner
// holds it), and how many threads hold it or wait for it. The owner is a thread and the
// greenlet running on it: `greenlet` is the greenlet that holds the lock, null for a
// thread's main greenlet (and for every thread where greenlet is not imported), and
// `watch` a weak reference to it, whose callback lets the lock go if the greenlet is freed
// while holding it; so `greenlet` never outlives the object it names.
struct port_lock_entry {
    PyThread_type_lock lock = nullptr;
    unsigned long owner = 0;
    const PyObject* greenlet = nullptr;
    PyObject* watch = nullptr;
    unsigned long depth = 0;
    Py_ssize_t users = 0;
};

namespace {

constexpr const char* ENTRY_NAME = "celltext.send_sms port lock";

// The table (a dict of key to capsule of port_lock_entry). Every step below that reads or
// changes it runs no Python code for a str key (its hash is cached and compared in C), so
// under the interpreter lock each is atomic. A key made from another object may run
// __hash__ and __eq__, and so let other threads run in the middle; the worst that can come
// of it is a send that does not wait, as before locks.
PyObject* table = nullptr;

// Set in a child made by fork: its table is its parent's, whose held locks belong to
// threads that the child does not have. A flag rather than a pid read at every call: the
// handler runs in the child before anything else.
bool forked = false;
// Counts the tables made, so that a lock can tell whether the table is still the one its
// entry was put in.
unsigned long table_generation = 0;
bool fork_handler_installed = false;
void after_fork_in_child() noexcept { forked = true; }

// Entries that no thread uses any more, kept for the next port to save making a lock; their
// locks are free. A child may use them too: they were free when it was made.
constexpr int SPARE_ENTRIES = 8;
PyObject* spare[SPARE_ENTRIES] = {};
int spare_count = 0;

borrowed_ref current_table() noexcept {
    if (table != nullptr && !forked) return table;
    if (!fork_handler_installed) {
        if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
            PyErr_SetString(PyExc_RuntimeError, "cannot watch for fork");
            return {};
        }
        fork_handler_installed = true;
    }
    owned_ref fresh = owned_ref::steal(PyDict_New());
    if (!fresh) return {};
    replace_slot(table, fresh);
    ++table_generation;
    forked = false;
    return table;
}

port_lock_entry* entry_of(borrowed_ref capsule) noexcept {
    return static_cast<port_lock_entry*>(PyCapsule_GetPointer(capsule.get(), ENTRY_NAME));
}

// Entries live in the interpreter's memory, made and ended by hand: the C++ library's own
// operator new would make the extension file need libstdc++, which costs every process
// about a millisecond more to load it.
void delete_entry(PyObject* capsule) noexcept {
    port_lock_entry* entry = entry_of(capsule);
    Py_CLEAR(entry->watch);
    PyThread_free_lock(entry->lock);
    entry->~port_lock_entry();
    PyMem_Free(entry);
}

owned_ref new_entry() noexcept {
    if (spare_count > 0) return owned_ref::steal(spare[--spare_count]);
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (lock == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "can't allocate lock");
        return {};
    }
    void* memory = PyMem_Malloc(sizeof(port_lock_entry));
    if (memory == nullptr) {
        PyThread_free_lock(lock);
        PyErr_NoMemory();
        return {};
    }
    port_lock_entry* entry = new (memory) port_lock_entry;
    entry->lock = lock;
    owned_ref capsule = owned_ref::steal(PyCapsule_New(entry, ENTRY_NAME, delete_entry));
    if (!capsule) {
        PyThread_free_lock(entry->lock);
        entry->~port_lock_entry();
        PyMem_Free(entry);
    }
    return capsule;
}

// Keeps an entry that nothing else refers to, and whose lock is free, for the next port.
void keep_spare(owned_ref entry, const port_lock_entry* own) noexcept {
    if (Py_REFCNT(entry.get()) == 1 && own->users == 0 && spare_count < SPARE_ENTRIES)
        spare[spare_count++] = entry.release();
}

// A greenlet that holds a port and is freed without having run to the end of its send
// lets the port go here. A greenlet freed on its own thread is first made to raise
// GreenletExit, which lets the port go on the way out; this is for one whose thread has
// ended, whose greenlets are freed without running again.
PyObject* holder_freed(PyObject* capsule, PyObject* reference) noexcept {
    port_lock_entry* entry = entry_of(capsule);
    if (entry == nullptr) return nullptr;
    if (entry->watch == reference && entry->depth > 0) {
        entry->watch = nullptr;
        entry->greenlet = nullptr;
        entry->owner = 0;
        entry->depth = 0;
        PyThread_release_lock(entry->lock);
        Py_DECREF(reference);  // ours, and the last: nothing touches it after its callback
    }
    Py_RETURN_NONE;
}

PyMethodDef holder_freed_method = {"holder_freed", holder_freed, METH_O, nullptr};

// Records `greenlet` (empty for a thread's main greenlet) as the holder of the entry in
// `capsule`: 0, or -1 with the exception set. The reference and its callback refer to the
// entry until the lock is let go.
int record_holder(borrowed_ref capsule, port_lock_entry* entry, borrowed_ref greenlet) noexcept {
    if (!greenlet) return 0;
    owned_ref callback = owned_ref::steal(PyCFunction_New(&holder_freed_method, capsule.get()));
    if (!callback) return -1;
    entry->watch = PyWeakref_NewRef(greenlet.get(), callback.get());
    if (entry->watch == nullptr) return -1;
    entry->greenlet = greenlet.get();
    return 0;
}

bool holds(const port_lock_entry* entry, unsigned long thread, borrowed_ref greenlet) noexcept {
    return entry->depth > 0 && entry->owner == thread && entry->greenlet == greenlet.get();
}

// Waits until this thread and greenlet hold the entry's lock. On a thread with gevent's
// hub the wait sleeps in the hub, so that the thread's other greenlets (the holder among
// them, perhaps) run meanwhile; elsewhere it blocks the thread, as for any thread. Without
// a hub a wait for another greenlet of the same thread could never end: it is refused.
// 0, or -1 with the exception set (the lock not held).
int take_lock(port_lock_entry* entry, unsigned long thread, borrowed_ref port) noexcept {
    if (PyThread_acquire_lock(entry->lock, NOWAIT_LOCK)) return 0;
    const int in_hub = greenlets::take_in_hub(
        [entry] { return PyThread_acquire_lock(entry->lock, NOWAIT_LOCK) != 0; });
    if (in_hub != 0) return in_hub > 0 ? 0 : -1;
    if (entry->depth > 0 && entry->owner == thread) {
        PyErr_Format(PyExc_RuntimeError,
                     "port %R is held by another greenlet of this thread, which cannot run "
                     "while this one waits for it without gevent's hub",
                     port.get());
        return -1;
    }
    return interpreter::acquire_lock_interruptibly(entry->lock);
}

// The port's text for a str, so that equal names share a lock whatever their class;
// (port,) otherwise, which compares and hashes as the port does but never equals a str.
owned_ref key_of(borrowed_ref port) noexcept {
    if (PyUnicode_CheckExact(port.get())) return owned_ref::borrow(port);
    if (PyUnicode_Check(port.get())) return owned_ref::steal(PyUnicode_FromObject(port.get()));
    return owned_ref::steal(PyTuple_Pack(1, port.get()));
}

}  // namespace

int port_lock::acquire(borrowed_ref port, greenlets::of_this_call& caller) noexcept {
    release();
    borrowed_ref greenlet;
    if (caller.get(greenlet) < 0) return -1;
    owned_ref key = key_of(port);
    if (!key) return -1;
    owned_ref in = owned_ref::borrow(current_table());
    if (!in) return -1;
    PyObject* found = nullptr;
    generation_ = table_generation;
    str_key_ = PyUnicode_CheckExact(key.get());
    if (str_key_) {
        // Looking a str up runs no code, so one step can offer a free entry and take the
        // port's own if it has one; the offer goes back to the spares if not taken.
        owned_ref fresh = new_entry();
        if (!fresh) return -1;
        found = PyDict_SetDefault(in.get(), key.get(), fresh.get());
        if (found != fresh.get()) {
            // Read the entry before the reference moves: argument order is unspecified.
            const port_lock_entry* offered = entry_of(fresh);
            keep_spare(std::move(fresh), offered);
        }
    } else {
        found = PyDict_GetItemWithError(in.get(), key.get());
        if (found == nullptr && !PyErr_Occurred()) {
            owned_ref fresh = new_entry();
            if (!fresh) return -1;
            found = PyDict_SetDefault(in.get(), key.get(), fresh.get());
        }
    }
    if (found == nullptr) {
        // Not hashable (or its comparison failed): sent through without a lock.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
        return 0;
    }
    // Counted as a user before anything else can run, so the entry stays while we wait.
    entry_ = owned_ref::borrow(found);
    own_ = entry_of(entry_);
    ++own_->users;
    key_ = std::move(key);
    const unsigned long me = PyThread_get_thread_ident();
    if (holds(own_, me, greenlet)) {
        ++own_->depth;  // a send started again on the same thread and greenlet goes through
    } else {
        if (take_lock(own_, me, port) < 0) {
            release();  // not held: only gives up the entry
            return -1;
        }
        own_->owner = me;
        own_->depth = 1;
        if (record_holder(entry_, own_, greenlet) < 0) {
            held_ = true;
            release();
            return -1;
        }
    }
    held_ = true;
    return 0;
}

void port_lock::forget() noexcept {
    owned_ref key = std::move(key_);
    owned_ref entry = std::move(entry_);
    port_lock_entry* own = own_;
    own_ = nullptr;
    if (--own->users > 0 || table == nullptr) return;
    // No thread holds or waits for it: the table lets the port go, unless the entry was
    // replaced meanwhile (or belongs to the parent of this process).
    owned_ref in = owned_ref::borrow(table);
    if (str_key_ && generation_ == table_generation) {
        // An entry leaves the table only once it has no users, and a str key's lookups
        // run no code: the port's entry in the table it was put in is still this one.
        if (PyDict_DelItem(in.get(), key.get()) < 0) PyErr_Clear();
        keep_spare(std::move(entry), own);
        return;
    }
    PyObject* found = PyDict_GetItemWithError(in.get(), key.get());
    if (found == entry.get() && own->users == 0) {
        if (PyDict_DelItem(in.get(), key.get()) < 0) PyErr_Clear();
        keep_spare(std::move(entry), own);
    }
    if (found == nullptr) PyErr_Clear();
}

void port_lock::release() noexcept {
    if (!entry_) return;
    if (held_) {
        held_ = false;
        if (--own_->depth == 0) {
            own_->owner = 0;
            // A weak reference runs no code when freed.
            own_->greenlet = nullptr;
            Py_CLEAR(own_->watch);
            PyThread_release_lock(own_->lock);
        }
    }
    interpreter::keeping_pending(interpreter::current_thread(), [this]() noexcept {
        forget();
        return 0;
    });
}

void port_lock::take(port_lock& other) noexcept {
    release();
    key_ = std::move(other.key_);
    entry_ = std::move(other.entry_);
    own_ = other.own_;
    other.own_ = nullptr;
    generation_ = other.generation_;
    str_key_ = other.str_key_;
    held_ = other.held_;
    other.held_ = false;
}

}  // namespace celltext
