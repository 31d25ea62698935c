// References to Python objects.
//
// Ownership rules (the only place they are written down):
//  - `owned_ref` holds one strong reference, or none (empty), and drops it when it is
//    destroyed or reassigned. Copying adds a reference; moving hands it over.
//  - `borrowed_ref` holds no reference. It is valid only while some owner keeps the
//    object alive, and never drops anything.
//  - `process_ref` holds a reference for the rest of the process: set once, never
//    dropped (not even at exit, when the interpreter may already be gone).
//  - A function that returns a new reference returns `owned_ref`; one that returns a
//    borrowed reference returns `borrowed_ref`. An empty `owned_ref` (or a null
//    `borrowed_ref` from a lookup that can fail) means "failed, exception set"; code
//    checks it and returns null or -1 at once.
//  - A reference enters an `owned_ref` only by a named call:
//      owned_ref::steal(p)   takes over the new reference that a C API call returned;
//      owned_ref::borrow(p)  adds a reference to an object someone else owns.
//  - A reference leaves only by `release()`, which hands it to the caller (to return it
//    to the interpreter, or to give it to an API that steals, such as PyList_SET_ITEM).
//  - A borrowed item of a dictionary, list or other container (PyDict_GetItemWithError)
//    lives only as long as the container keeps it. Any call that can run Python code
//    (a call, an attribute access, a comparison, dropping a reference) may change the
//    container and free the item: take it with owned_ref::borrow before such a call.
// No other file calls Py_DECREF or Py_INCREF directly; C records that hold references
// (type slots, frames) change them through clear_slot and replace_slot.
#pragma once

#include <Python.h>

#include <utility>

namespace celltext {

class borrowed_ref {
  public:
    constexpr borrowed_ref() noexcept = default;
    constexpr borrowed_ref(PyObject* p) noexcept : p_(p) {}  // NOLINT: implicit by design

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

class owned_ref {
  public:
    constexpr owned_ref() noexcept = default;
    owned_ref(const owned_ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    owned_ref(owned_ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~owned_ref() { Py_XDECREF(p_); }

    owned_ref& operator=(const owned_ref& other) noexcept {
        owned_ref copy(other);
        swap(copy);
        return *this;
    }
    owned_ref& operator=(owned_ref&& other) noexcept {
        owned_ref moved(std::move(other));
        swap(moved);
        return *this;
    }

    static owned_ref steal(PyObject* p) noexcept { return owned_ref(p); }
    static owned_ref borrow(borrowed_ref p) noexcept {
        Py_XINCREF(p.get());
        return owned_ref(p.get());
    }

    PyObject* get() const noexcept { return p_; }
    // A borrowed view lives no longer than this owner, so none is taken from a temporary,
    // whose reference is dropped at the end of the full expression.
    borrowed_ref borrowed() const& noexcept { return borrowed_ref(p_); }
    borrowed_ref borrowed() const&& = delete;
    explicit operator bool() const noexcept { return p_ != nullptr; }
    operator borrowed_ref() const& noexcept { return borrowed_ref(p_); }  // NOLINT
    operator borrowed_ref() const&& = delete;

    // Hands the reference to the caller; this object becomes empty.
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // Drops the reference now (the object may run arbitrary code while it is freed,
    // so the slot is emptied first).
    void reset() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        Py_XDECREF(p);
    }
    void swap(owned_ref& other) noexcept { std::swap(p_, other.p_); }

  private:
    explicit owned_ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Empties a strong-reference slot of a C record (tp_clear, tp_dealloc) and drops what it
// held; the slot is null before the object's destructor can run.
inline void clear_slot(PyObject*& slot) noexcept {
    PyObject* held = slot;
    slot = nullptr;
    owned_ref::steal(held).reset();
}
// Puts a new strong reference into a slot of a C record, dropping what it held.
inline void replace_slot(PyObject*& slot, borrowed_ref value) noexcept {
    PyObject* held = slot;
    slot = owned_ref::borrow(value).release();
    owned_ref::steal(held).reset();
}

// A fresh reference to None, True or False and similar immortal-in-practice singletons.
inline owned_ref new_ref(borrowed_ref p) noexcept { return owned_ref::borrow(p); }

// An object kept for the rest of the process once set. Its destructor is trivial on
// purpose: it runs after the interpreter has finalised, when no reference may be dropped.
class process_ref {
  public:
    constexpr process_ref() noexcept = default;
    process_ref(const process_ref&) = delete;
    process_ref& operator=(const process_ref&) = delete;

    // Keeps `value` unless an object is kept already (then `value` is dropped).
    void keep(owned_ref value) noexcept {
        if (p_ == nullptr) p_ = value.release();
    }
    // The kept object; the first call that finds none keeps what `make()` returns (an
    // owned_ref). Borrowed, or null with the exception set when `make` fails.
    template <typename Make>
    borrowed_ref get_or_keep(Make make) noexcept {
        if (p_ == nullptr) {
            owned_ref made = make();
            if (!made) return {};
            keep(std::move(made));
        }
        return borrowed_ref(p_);
    }
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    operator borrowed_ref() const noexcept { return borrowed_ref(p_); }  // NOLINT

  private:
    PyObject* p_ = nullptr;
};

}  // namespace celltext
